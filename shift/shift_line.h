// What the plain and the vector paths of the shift engine share: where a line lies in its
// world, how a shift splits, and how many pixels a scratch row holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shell/host_interface.h"

namespace vmx {

// One row or column: pixel k of the line is at first + k * step.
struct LineView {
    uint8_t* first;
    ptrdiff_t step;
    int32_t length;
};

// shift = whole + fraction / 65536 for every shift: whole rounds toward minus infinity, and
// the arithmetic shift of a 32-bit value always lands in the 16-bit range.
struct LineSplit {
    int16_t whole;
    uint32_t fraction;  // 0 to 65535
};

inline LineSplit SplitShift(Fixed16 shift) {
    return LineSplit{static_cast<int16_t>(shift >> 16), static_cast<uint32_t>(shift) & 0xFFFFu};
}

inline LineView RowOf(const PixelWorld& world, int32_t row, ptrdiff_t pixelSize) {
    return LineView{world.pixels + static_cast<ptrdiff_t>(row) * world.rowBytes, pixelSize, world.width};
}

// Columns step by whole pixels: row bytes rounded down to the pixel size.
inline ptrdiff_t ColumnStep(const PixelWorld& world, ptrdiff_t pixelSize) {
    return world.rowBytes / pixelSize * pixelSize;
}

inline LineView ColumnOf(const PixelWorld& world, int32_t column, ptrdiff_t pixelSize) {
    return LineView{world.pixels + static_cast<ptrdiff_t>(column) * pixelSize, ColumnStep(world, pixelSize),
                    world.height};
}

inline uint8_t* ScratchLineOf(const PixelWorld& scratch, int32_t row) {
    return scratch.pixels + static_cast<ptrdiff_t>(row) * scratch.rowBytes;
}

// The scratch row in bytes, counted in pixels of pixelSize: a scratch of the wrong depth
// then reads as too short instead of being overrun.
inline int64_t ScratchCapacity(const PixelWorld& scratch, ptrdiff_t pixelSize) {
    const int64_t scratchPixel = (scratch.flags & WorldFlagDeep) != 0 ? 8 : 4;
    return scratch.width < 0 ? 0 : scratch.width * scratchPixel / pixelSize;
}

}  // namespace vmx
