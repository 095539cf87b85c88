// The first blur pass: a tent filter of radius r along every row of an 8-bit plane, written
// as 256 * T / r^2 (rounded down, 0 to 65280) into the 16-bit intermediate plane.
//
// T(y) = sum over k of (r - |k|) * a[y + k], samples beyond the row counting as 0. The
// tent comes from two running sums fed with +1, -2, +1 at the head, centre and tail
// cursors, and the division by r^2 is a multiplication by a reciprocal, so the work per
// sample does not depend on r. The driver's vector path (blur_world_avx2.cpp) gives the
// same bytes.
#pragma once

#include <bit>
#include <cstdint>

#include "plugin/blur/pass_plan.h"

namespace vmx {

// Division by a fixed divisor as a multiply-high, add and shift.
struct DivisorReciprocal {
    int32_t multiplier;
    int32_t shift;  // 0 to 31
    int32_t sign;   // 0 for a positive divisor, -1 for a negative one
};

DivisorReciprocal MakeDivisorReciprocal(int32_t divisor);

// One output of the pass from the running sum: 256 * sum / divisor, limited to 65280.
inline uint16_t TentRowOutput(uint32_t sum, const DivisorReciprocal& rc) {
    const auto n = static_cast<int32_t>(sum << 8);
    const auto p = static_cast<int32_t>((static_cast<int64_t>(n) * rc.multiplier) >> 32);
    int32_t q = static_cast<int32_t>(static_cast<uint32_t>(p) + static_cast<uint32_t>(n)) >> rc.shift;
    if (n < 0) q += 1;
    q = (q ^ rc.sign) - rc.sign;
    return static_cast<uint16_t>(q < 65280 ? q : 65280);
}

// The pass for rows longer than 2r (plan.shortSpan 0); TentRows8To16Short for rows of at most
// 2r samples. outMiddle counts different steps in the two, so the variant must match the
// plan. Row i starts i * sourceRowBytes bytes after source; output row i starts
// i * (destinationRowBytes >> 1) elements after destination. rows below 1 write nothing.
void TentRows8To16(const uint8_t* source, uint16_t* destination, int32_t rows, int32_t sourceRowBytes,
                   int32_t destinationRowBytes, const PassPlan& plan, int32_t divisor);
void TentRows8To16Short(const uint8_t* source, uint16_t* destination, int32_t rows, int32_t sourceRowBytes,
                        int32_t destinationRowBytes, const PassPlan& plan, int32_t divisor);

}  // namespace vmx
