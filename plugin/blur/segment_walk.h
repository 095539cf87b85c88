// The order of a pass's segments, shared by every pass and every instruction set.
//
// A stepper provides Steps<head, centre, tail, emit>(count), which makes count window steps
// reading the cursors named, and Idle(count), which applies count steps that read and emit
// nothing in one go (sum += slope * count). Counts of 0 or less are empty segments.
//
// Include this header only from .cpp files and give steppers internal linkage: a file of
// another instruction set instantiates its own copies.
#pragma once

#include "plugin/blur/pass_plan.h"

namespace vmx {

constexpr int kSegments = 12;

// The count of segment `index` (walk order); the short-only ones are empty in a normal walk.
inline int32_t SegmentCount(const PassPlan& plan, int index, bool shortSpan) {
    switch (index) {
        case 0:
            return plan.leadHead;
        case 1:
            return shortSpan ? plan.leadIdle : 0;
        case 2:
            return plan.skipHeadCentre;
        case 3:
            return shortSpan ? plan.skipCentre : 0;
        case 4:
            return shortSpan ? plan.skipIdle : 0;
        case 5:
            return plan.outHead;
        case 6:
            return plan.outHeadCentre;
        case 7:
            return shortSpan ? plan.outIdle : 0;
        case 8:
            return plan.outMiddle;
        case 9:
            return shortSpan ? plan.outIdleLate : 0;
        case 10:
            return plan.outCentreTail;
        default:
            return plan.outTail;
    }
}

// Always inlined: in a walk marked VMX_AVX2 the steppers' AVX2 steps can then be inlined too
// (a function of the plain target cannot take them in).
template <bool Short, class Stepper>
inline __attribute__((always_inline)) void RunSegment(Stepper& step, int index, int32_t count) {
    switch (index) {
        case 0:
            step.template Steps<true, false, false, false>(count);
            break;
        case 1:
            if constexpr (Short) step.Idle(count);
            break;
        case 2:
            step.template Steps<true, true, false, false>(count);
            break;
        case 3:
            if constexpr (Short) step.template Steps<false, true, false, false>(count);
            break;
        case 4:
            if constexpr (Short) step.Idle(count);
            break;
        case 5:
            step.template Steps<true, false, false, true>(count);
            break;
        case 6:
            step.template Steps<true, true, false, true>(count);
            break;
        case 7:
            if constexpr (Short) step.template Steps<false, false, false, true>(count);
            break;
        case 8:
            if constexpr (Short) {
                step.template Steps<false, true, false, true>(count);
            } else {
                step.template Steps<true, true, true, true>(count);
            }
            break;
        case 9:
            if constexpr (Short) step.template Steps<false, false, false, true>(count);
            break;
        case 10:
            step.template Steps<false, true, true, true>(count);
            break;
        default:
            step.template Steps<false, false, true, true>(count);
            break;
    }
}

template <bool Short, class Stepper>
inline void WalkSegments(const PassPlan& plan, Stepper& step) {
    for (int i = 0; i < kSegments; ++i) {
        const int32_t count = SegmentCount(plan, i, Short);
        if (count > 0) RunSegment<Short>(step, i, count);
    }
}

}  // namespace vmx
