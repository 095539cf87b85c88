// Rows of RGBA bytes (red first, as the bridges' hosts hand them over) to and from rows of a
// world's pixels (alpha first). A pixel's bytes R, G, B, A read as a little-endian word and
// turned left by 8 bits are A, R, G, B: with memcpy words and the width by value (a store could
// otherwise alias a bound read again for every pixel) the loops compile to vector shifts.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "plugin/shell/host_interface.h"

namespace vmx::host {

static_assert(std::endian::native == std::endian::little, "the pixel conversion reads RGBA bytes as words");

namespace rgba_detail {

inline uint32_t LoadWord(const void* p) {
    uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

inline void StoreWord(void* p, uint32_t word) {
    std::memcpy(p, &word, sizeof word);
}

}  // namespace rgba_detail

inline void RgbaToWorldRow(const uint8_t* from, Pixel8* to, int64_t width) {
    for (int64_t x = 0; x < width; ++x) rgba_detail::StoreWord(to + x, std::rotl(rgba_detail::LoadWord(from + x * 4), 8));
}

inline void WorldToRgbaRow(const Pixel8* from, uint8_t* to, int64_t width) {
    for (int64_t x = 0; x < width; ++x) rgba_detail::StoreWord(to + x * 4, std::rotr(rgba_detail::LoadWord(from + x), 8));
}

// The alpha alone, colour 0: what the plug-in reads of a layer.
inline void RgbaAlphaToWorldRow(const uint8_t* from, Pixel8* to, int64_t width) {
    for (int64_t x = 0; x < width; ++x) rgba_detail::StoreWord(to + x, rgba_detail::LoadWord(from + x * 4) >> 24);
}

}  // namespace vmx::host
