// The Mask and Mix step after the composite, as vmx-render and the OpenFX bridge apply it: a
// pixel's result is
//     source + (effect - source) x mix x mask
// on each of its four bytes alike, where effect is the composite (or the shadow layer) and
// source the picture before it. mask is 0 to 1 (255 at 8 bits), or 1 - mask when inverted;
// mix is 0 to 1. Mix 0 or mask 0 gives the source's bytes, mix 1 with mask 1 the effect's.
#pragma once

#include <cstdint>
#include <vector>

#include "plugin/shell/host_interface.h"

namespace vmx::host {

// At 8 bits the weight of the effect is the integer mask x mix, mask 0..255 and mix in 16.16
// (0..65536), so that no rounding happens before the last one.
inline constexpr uint32_t kMixWeightFull = 255u * Fixed16One;

inline uint32_t MixWeight(uint8_t mask, Fixed16 mix) {
    const uint32_t m = mix <= 0 ? 0u : mix >= Fixed16One ? uint32_t{Fixed16One} : static_cast<uint32_t>(mix);
    return mask * m;
}

// (source x (full - w) + effect x w + full / 2) / full: the exact value rounded to the nearest
// level, halves up. The sum stays below 2^32.
inline uint8_t MixByte(uint8_t source, uint8_t effect, uint32_t weight) {
    static_assert(uint64_t{255} * kMixWeightFull + kMixWeightFull / 2 <= UINT32_MAX);
    return static_cast<uint8_t>((source * (kMixWeightFull - weight) + effect * weight + kMixWeightFull / 2) /
                                kMixWeightFull);
}

// The deeper depths' arithmetic, weight from 0 to 1; exact at both ends.
template <typename Math>
Math MixValue(Math source, Math effect, Math weight) {
    return source * (Math(1) - weight) + effect * weight;
}

// pixels pixels of four bytes each: effect is overwritten with the result. mask holds one level
// a pixel; nullptr is 255 everywhere (before inverting).
void MaskMixRow(uint8_t* effect, const uint8_t* source, const uint8_t* mask, int64_t pixels, Fixed16 mix,
                bool invert);

// A mask as one 8-bit level a pixel, top row first.
struct MaskPlane {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> levels;
    const uint8_t* Row(int32_t y) const { return levels.data() + static_cast<size_t>(y) * width; }
};

// Worlds of one size, and mask of that size too or nullptr (else std::invalid_argument). Rows are shared out
// over up to threads of the host's workers (0: the machine's cores).
void MaskMix(PixelWorld& effect, const PixelWorld& source, const MaskPlane* mask, Fixed16 mix, bool invert,
             int threads = 1);

}  // namespace vmx::host
