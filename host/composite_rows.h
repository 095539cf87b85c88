// The composite's row kernels and the one place that chooses between them; apart from
// Composite itself, for the tests that hold the vector kernel against the plain one.
#pragma once

#include <cstdint>

#include "host/composite.h"
#include "host/world_rows.h"

namespace vmx::host {

// The rows [firstRow, endRow) of Composite's work.
using CompositeRows = void (*)(PixelWorld& layer, const PixelWorld& shadow, int32_t originX, int32_t originY,
                               Fixed16 opacity, Blend blend, int32_t firstRow, int32_t endRow);

void CompositeRowsPlain(PixelWorld& layer, const PixelWorld& shadow, int32_t originX, int32_t originY,
                        Fixed16 opacity, Blend blend, int32_t firstRow, int32_t endRow);
// Needs AVX2, and an opacity from 0 to 100 per cent (where its shortcuts for the shadow's
// strength are exact).
void CompositeRowsAvx2(PixelWorld& layer, const PixelWorld& shadow, int32_t originX, int32_t originY,
                       Fixed16 opacity, Blend blend, int32_t firstRow, int32_t endRow);

// The vector kernel where UseAvx2() (simd/vector_switch.h) and the opacity allow it.
CompositeRows ChooseCompositeRows(Fixed16 opacity);

inline constexpr int64_t kFullOpacity = int64_t{100} * Fixed16One;

// The columns [first, end) of a layer row whose shadow pixel lies inside the shadow world;
// everywhere else the shadow's strength is 0 and the layer stays as it is.
struct ColumnSpan {
    int32_t first, end;
};

inline ColumnSpan ShadowColumns(const PixelWorld& layer, const PixelWorld& shadow, int32_t originX) {
    const int64_t first = int64_t{0} > -int64_t{originX} ? 0 : -int64_t{originX};
    const int64_t end = int64_t{shadow.width} - originX < layer.width ? int64_t{shadow.width} - originX
                                                                      : int64_t{layer.width};
    if (first >= end) return ColumnSpan{0, 0};
    return ColumnSpan{static_cast<int32_t>(first), static_cast<int32_t>(end)};
}

// The shadow row under layer row y, or nullptr; any origin, INT32_MAX included, in 64 bits.
inline const Pixel8* ShadowRow(const PixelWorld& shadow, int32_t y, int32_t originY) {
    const int64_t sy = int64_t{y} + originY;
    if (sy < 0 || sy >= shadow.height) return nullptr;
    return RowOf<const Pixel8>(shadow, sy);
}

// One pixel, as both kernels take it. A fully transparent layer pixel keeps its colour:
// programs that drop alpha show it.
inline void CompositePixel(Pixel8& p, Pixel8 colour, Fixed16 opacity, Blend blend) {
    if (p.alpha == 0) return;
    const auto s = static_cast<uint32_t>((colour.alpha * int64_t{opacity} + kFullOpacity / 2) / kFullOpacity);
    const uint32_t rest = 255 - s;
    if (blend == Blend::Normal) {
        p.red = static_cast<uint8_t>((colour.red * s + p.red * rest + 127) / 255);
        p.green = static_cast<uint8_t>((colour.green * s + p.green * rest + 127) / 255);
        p.blue = static_cast<uint8_t>((colour.blue * s + p.blue * rest + 127) / 255);
    } else {
        p.red = static_cast<uint8_t>((p.red * (colour.red * s + 255 * rest) + 32512) / 65025);
        p.green = static_cast<uint8_t>((p.green * (colour.green * s + 255 * rest) + 32512) / 65025);
        p.blue = static_cast<uint8_t>((p.blue * (colour.blue * s + 255 * rest) + 32512) / 65025);
    }
}

}  // namespace vmx::host
