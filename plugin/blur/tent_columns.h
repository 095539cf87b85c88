// The second blur pass: the same tent down every column of the 16-bit intermediate plane,
// times the gain, back to 8 bits limited to 255.
//
// The pass walks the plane row after row and keeps one accumulator pair per column, so it
// reads memory in order; the work per output does not depend on r. The driver's vector path
// (blur_world_avx2.cpp) gives the same bytes.
#pragma once

#include <cstdint>

#include "plugin/blur/pass_plan.h"

namespace vmx {

// Running sums of one column. The vector path keeps the same eight bytes per column but
// orders them differently inside the array; only the count and the size are promised.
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

// The pass for columns longer than 2r (plan.shortSpan 0); TentColumns16To8Short for columns
// of at most 2r rows, the variant matching the plan as in the first pass. Source rows are
// (sourceRowBytes >> 1) elements apart, output rows destinationRowBytes bytes. scratch holds
// at least `columns` records; its content on entry does not matter.
void TentColumns16To8(const uint16_t* source, uint8_t* destination, int32_t columns, int32_t sourceRowBytes,
                      int32_t destinationRowBytes, const PassPlan& plan, ColumnAccumulator* scratch);
void TentColumns16To8Short(const uint16_t* source, uint8_t* destination, int32_t columns, int32_t sourceRowBytes,
                           int32_t destinationRowBytes, const PassPlan& plan, ColumnAccumulator* scratch);

}  // namespace vmx
