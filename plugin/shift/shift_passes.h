// The passes of SubPixelShift and the one place that chooses between the plain path and
// the vector path. A pass shifts every line of one direction and reports each line's
// progress; it stops at the first non-zero code and returns it.
#pragma once

#include <cstdint>

#include "plugin/shell/host_interface.h"
#include "plugin/shift/shift_line.h"

namespace vmx {

// Progress after line k of a pass is base + k, against total.
struct LineProgress {
    const HostInput* in;
    int64_t base;
    int32_t total;

    ErrorCode Report(int32_t line) const;
    LineProgress After(int32_t lines) const { return LineProgress{in, base + lines, total}; }
};

using ShiftPass = ErrorCode (*)(PixelWorld* world, Fixed16 shift, PixelWorld* scratch,
                                const LineProgress& progress);

struct ShiftPaths {
    ShiftPass rows;
    ShiftPass columns;
};

// The plain passes: the resamplers of shift.h, one line at a time.
ErrorCode ShiftRowsPlain(PixelWorld* world, Fixed16 shift, PixelWorld* scratch, const LineProgress& progress);
ErrorCode ShiftColumnsPlain(PixelWorld* world, Fixed16 shift, PixelWorld* scratch,
                            const LineProgress& progress);

// The vector path, for 8-bit worlds on processors with AVX2 only. The row pass takes any
// shift and no scratch; the column pass shifts whose whole part is 0 or -1 (every fractional
// shift). Both leave the world and report progress exactly as the plain passes do.
ErrorCode ShiftRowsAvx2(PixelWorld* world, Fixed16 shift, PixelWorld* scratch, const LineProgress& progress);
ErrorCode ShiftColumnsAvx2(PixelWorld* world, Fixed16 shift, PixelWorld* scratch,
                           const LineProgress& progress);

// How many columns the vector column pass walks together for this height and scratch line:
// the widest of 16, 8 and 4 whose kept data fits, or 0 (then it runs the plain pass).
int ColumnLanesFor(int32_t height, int64_t scratchPixels);

// The passes SubPixelShift runs on world for these shifts.
ShiftPaths ChooseShiftPaths(const PixelWorld& world, Fixed16 shiftX, Fixed16 shiftY);

}  // namespace vmx
