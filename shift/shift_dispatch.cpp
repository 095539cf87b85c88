// The one place that chooses the passes SubPixelShift runs.
#include <cstdlib>
#include <cstring>

#include "shift/shift_passes.h"

namespace vmx {

bool VectorShiftAllowed() {
    const char* noSimd = std::getenv("VMX_NO_SIMD");
    if (noSimd != nullptr && noSimd[0] != '\0' && std::strcmp(noSimd, "0") != 0) {
        return false;
    }
    return __builtin_cpu_supports("avx2");
}

ShiftPaths ChooseShiftPaths(const PixelWorld& world, Fixed16 shiftX, Fixed16 shiftY) {
    ShiftPaths paths{ShiftRowsPlain, ShiftColumnsPlain};
    if ((world.flags & WorldFlagDeep) != 0 || !VectorShiftAllowed()) {
        return paths;
    }
    // A zero shift only reports its lines, which the plain pass does as well as any.
    if (shiftX != 0) {
        paths.rows = ShiftRowsAvx2;
    }
    const int16_t whole = SplitShift(shiftY).whole;
    if (shiftY != 0 && (whole == 0 || whole == -1)) {
        paths.columns = ShiftColumnsAvx2;
    }
    return paths;
}

}  // namespace vmx
