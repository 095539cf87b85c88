// The passes of SubPixelShift and the one place that chooses between the plain path and
// the vector path. A pass shifts every line of one direction and reports each line's
// progress; it stops at the first non-zero code and returns it.
#pragma once

#include <cstdint>

#include "shell/host_interface.h"
#include "shift/shift_line.h"

namespace vmx {

// Progress after line k of a pass is base + k, against total.
struct LineProgress {
    const HostInput* in;
    int64_t base;
    int32_t total;

    ErrorCode Report(int32_t line) const;
    LineProgress After(int32_t lines) const { return LineProgress{in, base + lines, total}; }
};

using ShiftPass = ErrorCode (*)(PixelWorld* world, Fixed16 shift, PixelWorld* scratch, const LineProgress& progress);

struct ShiftPaths {
    ShiftPass rows;
    ShiftPass columns;
};

// The plain passes: the resamplers of shift.h, one line at a time.
ErrorCode ShiftRowsPlain(PixelWorld* world, Fixed16 shift, PixelWorld* scratch, const LineProgress& progress);
ErrorCode ShiftColumnsPlain(PixelWorld* world, Fixed16 shift, PixelWorld* scratch, const LineProgress& progress);

// True when the processor has AVX2 and VMX_NO_SIMD is not set to something other than "0".
bool VectorShiftAllowed();

// The passes SubPixelShift runs on world for these shifts.
ShiftPaths ChooseShiftPaths(const PixelWorld& world, Fixed16 shiftX, Fixed16 shiftY);

}  // namespace vmx
