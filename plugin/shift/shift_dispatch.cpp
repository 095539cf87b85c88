// The one place that chooses the passes SubPixelShift runs.
#include "plugin/shift/shift_passes.h"
#include "simd/vector_switch.h"

namespace vmx {

ShiftPaths ChooseShiftPaths(const PixelWorld& world, Fixed16 shiftX, Fixed16 shiftY) {
    ShiftPaths paths{ShiftRowsPlain, ShiftColumnsPlain};
    if ((world.flags & WorldFlagDeep) != 0 || !UseAvx2()) {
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
