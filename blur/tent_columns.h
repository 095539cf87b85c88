// The second blur pass: the same tent down every column of the 16-bit intermediate plane,
// times the gain, back to 8 bits limited to 255.
//
// The pass walks the plane row after row and keeps one accumulator pair per column, so it
// reads memory in order; the work per output does not depend on r. Every path (plain,
// AVX2) gives identical bytes.
#pragma once

#include <cstdint>

#include "blur/pass_plan.h"

namespace vmx {

// Running sums of one column. The vector path keeps the same eight bytes per column but
// may order them differently inside the array; only the count and the size are promised.
struct ColumnAccumulator {
    int32_t slope;  // first-order running sum, wraps modulo 2^32
    int32_t sum;    // second-order running sum, at most 65280 * r^2
};

// One output from a column's sum and the plan's gain multiplier g (2^-20 units):
// (floor(sum / 256) * g + 2^19) >> 20, limited to 255.
inline uint8_t TentColumnOutput(uint32_t sum, int32_t gainMultiplier) {
    int32_t v = static_cast<int32_t>(sum) >> 8;
    v = static_cast<int32_t>(static_cast<uint32_t>(v) * static_cast<uint32_t>(gainMultiplier));
    v = static_cast<int32_t>(static_cast<uint32_t>(v) + 524288u) >> 20;
    return static_cast<uint8_t>(v < 255 ? v : 255);
}

// One step of column c: the slope takes the samples the step reads, the sum takes the slope;
// returns the new sum. Rows a step does not read are not touched.
template <bool Head, bool Centre, bool Tail>
inline uint32_t StepColumn(ColumnAccumulator& acc, const uint16_t* head, const uint16_t* centre,
                           const uint16_t* tail, int32_t c) {
    auto slope = static_cast<uint32_t>(acc.slope);
    if constexpr (Head) slope += head[c];
    if constexpr (Centre) slope -= 2u * centre[c];
    if constexpr (Tail) slope += tail[c];
    const uint32_t sum = static_cast<uint32_t>(acc.sum) + slope;
    acc.slope = static_cast<int32_t>(slope);
    acc.sum = static_cast<int32_t>(sum);
    return sum;
}

// Columns longer than 2r (plan.shortSpan 0) and of at most 2r rows (shortSpan 1). Source
// rows are (sourceRowBytes >> 1) elements apart, output rows destinationRowBytes bytes.
// scratch holds at least `columns` records; its content on entry does not matter.
void TentColumns16To8(const uint16_t* source, uint8_t* destination, int32_t columns, int32_t sourceRowBytes,
                      int32_t destinationRowBytes, const PassPlan& plan, ColumnAccumulator* scratch);
void TentColumns16To8Short(const uint16_t* source, uint8_t* destination, int32_t columns,
                           int32_t sourceRowBytes, int32_t destinationRowBytes, const PassPlan& plan,
                           ColumnAccumulator* scratch);

}  // namespace vmx
