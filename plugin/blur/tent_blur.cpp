/*
 * Blurs an 8-bit plane in two passes: rows go into a 16-bit intermediate plane, whose columns then
 * give the 8-bit result. Both axes share one radius but get their own plan, whose shortSpan picks
 * the matching variant of the pass. The row pass runs first because the column pass reads its
 * output.
 */
#include "plugin/blur/tent_blur.h"

#include "plugin/blur/pass_plan.h"
#include "plugin/blur/tent_columns.h"
#include "plugin/blur/tent_rows.h"

namespace vmx {

int32_t BlurRadius(Fixed16 blurAmount) {
    // 65534, not 65535: an amount just 1/65536 above a whole number still rounds down.
    const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(blurAmount) + 65534u) >> 16;
    if (v < 2) return 2;
    return 2 * v > 2 * kMaxBlurRadius ? kMaxBlurRadius : v;
}

Fixed16 BlurGain(Fixed16 intensity) {
    // An intensity of 50 percent is 3276800; the quotient -32768 is subtracted, giving 98304, or
    // 1.5.
    return Fixed16One - static_cast<int32_t>(static_cast<double>(intensity) / -100.0);
}

void TentBlurAlpha(Fixed16 blurAmount, Fixed16 intensity, const Rect16& source, const Rect16& destination,
                   PlaneRef source8, PlaneRef intermediate16, PlaneRef destination8, void* scratch) {
    const int32_t r = BlurRadius(blurAmount);
    // An empty span leaves the plan as it is: all counts 0, so the passes do nothing.
    PassPlan plan{};
    MakePassPlan(source.left, source.right, destination.left, destination.right, r, Fixed16One, &plan);
    auto* intermediate = reinterpret_cast<uint16_t*>(intermediate16.address);
    // All source rows are filtered, not only the destination's, because the column windows reach
    // past each output row.
    const int32_t rows = source.bottom - source.top;
    (plan.shortSpan ? TentRows8To16Short : TentRows8To16)(source8.address, intermediate, rows, source8.rowBytes,
                                                        intermediate16.rowBytes, plan, r * r);

    // Cleared again: for an empty vertical span MakePassPlan returns without writing, and the row
    // counts would otherwise stay in force.
    plan = PassPlan{};
    MakePassPlan(source.top, source.bottom, destination.top, destination.bottom, r, BlurGain(intensity),
                 &plan);
    const int32_t columns = destination.right - destination.left;
    auto* accumulators = static_cast<ColumnAccumulator*>(scratch);
    (plan.shortSpan ? TentColumns16To8Short : TentColumns16To8)(intermediate, destination8.address, columns,
                                                              intermediate16.rowBytes, destination8.rowBytes, plan,
                                                              accumulators);
}

}  // namespace vmx
