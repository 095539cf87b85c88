// What the plain and the vector paths of the shift engine share: where a line lies in its
// world, how a shift splits, and how many pixels a scratch row holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "plugin/shell/host_interface.h"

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

// The output positions of a line split into five runs by where their two samples
// S(i - n - 1) and S(i - n) fall, so that pixel loops need no bounds test:
//
//     i:   0 ...  n-1 |  n   | n+1 ... n+len-1 | n+len | n+len+1 ... len-1
//          zero       | head | interior        | tail  | zero
//
// head has only S(0) on the upper side, tail only S(len - 1) on the lower side; each run is
// clipped to 0..len-1 and may be empty. Each field is where its run ends.
struct LineRuns {
    int64_t zeroHeadEnd, headEnd, interiorEnd, tailEnd;
};

inline LineRuns RunsOf(int64_t len, int64_t n) {
    const auto clip = [len](int64_t i) { return std::clamp<int64_t>(i, 0, len); };
    const int64_t headEnd = clip(n + 1);
    const int64_t interiorEnd = std::max(headEnd, clip(n + len));
    return LineRuns{clip(n), headEnd, interiorEnd, std::max(interiorEnd, clip(n + len + 1))};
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

inline bool ValidWorld(const PixelWorld* world) {
    return world != nullptr && world->width >= 0 && world->height >= 0;
}

inline bool ValidScratchRow(const PixelWorld* scratch, int32_t scratchRow) {
    return ValidWorld(scratch) && scratchRow >= 0 && scratchRow < scratch->height;
}

// A resampler works only on a line and a scratch row that exist.
inline bool ValidRowArguments(const PixelWorld* world, int32_t line, int32_t scratchRow,
                              const PixelWorld* scratch) {
    return ValidWorld(world) && line >= 0 && line < world->height && ValidScratchRow(scratch, scratchRow);
}

inline bool ValidColumnArguments(const PixelWorld* world, int32_t line, int32_t scratchRow,
                                 const PixelWorld* scratch) {
    return ValidWorld(world) && line >= 0 && line < world->width && ValidScratchRow(scratch, scratchRow);
}

}  // namespace vmx
