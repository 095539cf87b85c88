// The one place that chooses the passes SubPixelShift runs.
#include <cstdlib>

#include "shift/shift_passes.h"

namespace vmx {

bool VectorShiftAllowed() {
    const char* noSimd = std::getenv("VMX_NO_SIMD");
    if (noSimd != nullptr && noSimd[0] != '\0' && !(noSimd[0] == '0' && noSimd[1] == '\0')) {
        return false;
    }
    return __builtin_cpu_supports("avx2");
}

ShiftPaths ChooseShiftPaths(const PixelWorld&, Fixed16, Fixed16) {
    return ShiftPaths{ShiftRowsPlain, ShiftColumnsPlain};
}

}  // namespace vmx
