// SubPixelShift: the two passes over a world, one scratch line borrowed from the host for
// both, and a Progress call after every line.
#include <algorithm>

#include "plugin/shift/shift.h"
#include "plugin/shift/shift_passes.h"

namespace vmx {
namespace {

// Zero width or height passes, so an empty world still goes through the passes, whose loops then
// do nothing.
bool WithinLimits(const PixelWorld& world) {
    return world.width >= 0 && world.height >= 0 && world.width <= ShiftMaxLength &&
           world.height <= ShiftMaxLength;
}

ErrorCode ClearScratch(const HostInput& in, PixelWorld* scratch) {
    return in.utils->FillWorld(in.effectRef, nullptr, nullptr, scratch);
}

// Rows go first and columns work on their result. An error in the row pass skips the columns, and
// the rows already shifted stay shifted.
ErrorCode RunPasses(const HostInput& in, Fixed16 shiftX, Fixed16 shiftY, const LineProgress& progress,
                    PixelWorld* world, PixelWorld* scratch) {
    const ShiftPaths paths = ChooseShiftPaths(*world, shiftX, shiftY);
    if (ErrorCode err = ClearScratch(in, scratch)) {
        return err;
    }
    if (ErrorCode err = paths.rows(world, shiftX, scratch, progress)) {
        return err;
    }
    // The row pass may have left pixels in the scratch line; filling it again gives the column
    // pass the same start.
    if (ErrorCode err = ClearScratch(in, scratch)) {
        return err;
    }
    // Column progress carries on where the rows ended: with base 10 and a height of 3, rows report
    // 10 to 12 and columns start at 13.
    return paths.columns(world, shiftY, scratch, progress.After(world->height));
}

}  // namespace

// The host's return code goes back unchanged, and a non-zero one stops the pass that reported.
ErrorCode LineProgress::Report(int32_t line) const {
    // Modular on purpose: a caller's base near the 32-bit limit wraps instead of overflowing.
    const auto count = static_cast<int32_t>(base + line);
    return in->interact->Progress(in->effectRef, count, total);
}

ErrorCode ShiftRowsPlain(PixelWorld* world, Fixed16 shift, PixelWorld* scratch,
                         const LineProgress& progress) {
    for (int32_t row = 0; row < world->height; ++row) {
        if (shift != 0) {
            if (ErrorCode err = ShiftRow(world, shift, static_cast<int16_t>(row), scratch)) {
                return err;
            }
        }
        // Reported even for a zero shift, so the progress count does not depend on which shifts
        // are zero.
        if (ErrorCode err = progress.Report(row)) {
            return err;
        }
    }
    return ErrNone;
}

ErrorCode ShiftColumnsPlain(PixelWorld* world, Fixed16 shift, PixelWorld* scratch,
                            const LineProgress& progress) {
    for (int32_t column = 0; column < world->width; ++column) {
        if (shift != 0) {
            if (ErrorCode err = ShiftColumn(world, shift, static_cast<int16_t>(column), scratch)) {
                return err;
            }
        }
        if (ErrorCode err = progress.Report(column)) {
            return err;
        }
    }
    return ErrNone;
}

ErrorCode SubPixelShift(HostInput* in, Fixed16 shiftX, Fixed16 shiftY, int32_t progressBase,
                        int32_t progressTotal, PixelWorld* world) {
    // Comes before the argument checks: two zero shifts succeed even with null pointers, and
    // report no progress.
    if (shiftX == 0 && shiftY == 0) {
        return ErrNone;
    }
    if (in == nullptr || world == nullptr || !WithinLimits(*world)) {
        return ErrBadArgument;
    }
    // A 16-bit world needs 8-byte scratch pixels; the deep flag asks the host for them.
    const int32_t scratchFlags = world->flags & WorldFlagDeep;
    // One row serves both directions, so it is sized by the longer side: a 1920 x 1080 world gets
    // 1921 pixels.
    const int32_t scratchWidth = std::max(world->width, world->height) + 1;
    PixelWorld scratch{};
    if (ErrorCode err = in->utils->NewWorld(in->effectRef, scratchWidth, 1, scratchFlags, &scratch)) {
        return err;
    }
    const LineProgress progress{in, progressBase, progressTotal};
    // The result is held rather than returned, so that the scratch world is disposed of after a
    // failed pass too.
    const ErrorCode pending = RunPasses(*in, shiftX, shiftY, progress, world, &scratch);
    const ErrorCode disposed = in->utils->DisposeWorld(in->effectRef, &scratch);
    // A pass's error outranks one from the disposal.
    return pending != ErrNone ? pending : disposed;
}

}  // namespace vmx
