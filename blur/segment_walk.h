// The order of a pass's segments, shared by every pass and every instruction set.
//
// A stepper provides Steps<head, centre, tail, emit>(count), which makes count window steps
// reading the cursors named, and Idle(count), which applies count steps that read and emit
// nothing in one go (sum += slope * count). Counts of 0 or less are empty segments.
//
// Include this header only from .cpp files and give steppers internal linkage: a file of
// another instruction set instantiates its own copies.
#pragma once

#include "blur/pass_plan.h"

namespace vmx {

template <bool Short, class Stepper>
inline void WalkSegments(const PassPlan& plan, Stepper& step) {
    step.template Steps<true, false, false, false>(plan.leadHead);
    if constexpr (Short) step.Idle(plan.leadIdle);
    step.template Steps<true, true, false, false>(plan.skipHeadCentre);
    if constexpr (Short) {
        step.template Steps<false, true, false, false>(plan.skipCentre);
        step.Idle(plan.skipIdle);
    }
    step.template Steps<true, false, false, true>(plan.outHead);
    step.template Steps<true, true, false, true>(plan.outHeadCentre);
    if constexpr (Short) {
        step.template Steps<false, false, false, true>(plan.outIdle);
        step.template Steps<false, true, false, true>(plan.outMiddle);
        step.template Steps<false, false, false, true>(plan.outIdleLate);
    } else {
        step.template Steps<true, true, true, true>(plan.outMiddle);
    }
    step.template Steps<false, true, true, true>(plan.outCentreTail);
    step.template Steps<false, false, true, true>(plan.outTail);
}

}  // namespace vmx
