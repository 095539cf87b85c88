// The segment plan that lets a tent pass walk a line without bounds tests.
//
// A pass runs a window of three cursors (head, centre, tail, r samples apart) along a line.
// Near the ends some cursors lie outside it; instead of testing positions per sample, the
// pass walks fixed segments, each reading a fixed subset of the cursors, whose lengths are
// computed here once per pass. One plan serves every line of a pass.
#pragma once

#include <cstdint>

#include "plugin/shell/host_interface.h"

namespace vmx {

// Counts of window steps, in record order; the walk takes outHead before outHeadCentre.
// Fields marked short are 0 in a normal plan.
struct PassPlan {
    int32_t leadHead;        // before the first output: head only
    int32_t leadIdle;        // short: before the first output, nothing read, centre not started
    int32_t skipHeadCentre;  // before the first output: head and centre
    int32_t skipCentre;      // short: before the first output: centre only
    int32_t skipIdle;        // short: before the first output, nothing read, after skipCentre
    int32_t outHeadCentre;   // outputs reading head and centre
    int32_t outHead;         // outputs reading the head only
    int32_t outIdle;         // short: outputs reading nothing, between head and centre
    int32_t outMiddle;       // outputs: head, centre and tail (normal); centre only (short)
    int32_t outIdleLate;     // short: outputs reading nothing, between centre and tail
    int32_t outCentreTail;   // outputs reading centre and tail
    int32_t outTail;         // outputs reading the tail only
    int32_t gainMultiplier;  // scale / r^2 in units of 2^-20, used by the column pass
    uint8_t shortSpan;       // 1 when 2r >= span: the short variant of a pass must run
};

// Plans one axis: source span [sourceStart, sourceEnd), destination span
// [destinationStart, destinationEnd), radius and a Fixed16 scale. Each end of the
// destination must lie within radius - 1 of the same end of the source; the radius is at
// least 1. An empty destination leaves the record untouched.
void MakePassPlan(int32_t sourceStart, int32_t sourceEnd, int32_t destinationStart, int32_t destinationEnd,
                  int32_t radius, Fixed16 scale, PassPlan* plan);

}  // namespace vmx
