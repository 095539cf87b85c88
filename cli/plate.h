// A plate as a pipeline holds it: its samples at their own depth, its channels (red, green and
// blue first, alpha and any others after), whether its colour is premultiplied, the position of
// its pixels (the data window) and what its file says besides (plate_files.h keeps that).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "host/composite_depth.h"

namespace vmx::renderer {

// The depth a plate is written at. Half samples are held in memory as float.
enum class Depth { U8, U16, Half, Float };

std::optional<Depth> ParseDepth(std::string_view text);  // 8, 16, half, float
const char* DepthName(Depth depth);

// The file's own description, carried from the reader to the writer (plate_files.cpp's).
struct PlateMeta;

struct Plate {
    Depth depth = Depth::U8;
    int32_t width = 0, height = 0;
    int32_t channels = 4;
    int32_t alpha = 3;  // -1: opaque, no alpha channel
    bool premultiplied = false;
    int32_t x = 0, y = 0;  // where the first pixel lies (the data window's origin)
    // The display window of a plate without meta (from a PNG); empty: the pixels' own.
    host::PixelRect display;
    std::vector<uint8_t> samples;
    std::shared_ptr<const PlateMeta> meta;  // empty: a plain RGBA picture

    size_t SampleBytes() const { return depth == Depth::U8 ? 1 : depth == Depth::U16 ? 2 : 4; }
    ptrdiff_t RowBytes() const { return ptrdiff_t{width} * channels * static_cast<ptrdiff_t>(SampleBytes()); }
    void Allocate() { samples.assign(static_cast<size_t>(RowBytes()) * static_cast<size_t>(height), 0); }
    template <typename T>
    host::SampleRows<T> Rows() {
        return {samples.data(), RowBytes(), channels, alpha};
    }
};

// Calls fn with a sample of the type a plate of this depth holds in memory.
template <typename Fn>
auto ForSamples(Depth depth, const Fn& fn) {
    switch (depth) {
        case Depth::U8:
            return fn(uint8_t{});
        case Depth::U16:
            return fn(uint16_t{});
        default:
            return fn(float{});
    }
}

// The plate's samples at another depth: integers scaled exactly (8 to 16 bits by 257) or
// rounded, float clamped to 0..1 on the way to integers; half and float share float samples.
void ConvertDepth(Plate& plate, Depth depth);

// The colour premultiplied by the alpha, or divided by it (where the alpha is not 0).
void SetPremultiplied(Plate& plate, bool premultiplied);

// An 8-bit straight RGBA plate of a world's pixels (alpha, red, green, blue).
Plate PlateOfWorld(const PixelWorld& world);

// Rows of 8-bit alpha, red, green, blue (straight) of an 8-bit plate, rowBytes apart.
void PlateToWorldPixels(const Plate& plate, uint8_t* pixels, ptrdiff_t rowBytes);

}  // namespace vmx::renderer
