/*
 * Filters each row on its own with two running sums, and scales every output through a reciprocal
 * instead of a division. The reciprocal is built once per pass and copied into a fresh RowStepper
 * for each row, which WalkSegments drives through the shared plan.
 */
#include "plugin/blur/tent_rows.h"

#include <cmath>

#include "plugin/blur/segment_walk.h"

namespace vmx {

// For divisor 9, bits is 4, shift 3 and multiplier -477218588. TentRowOutput then turns n = 900
// into p = -100, and (900 - 100) >> 3 gives 100.
DivisorReciprocal MakeDivisorReciprocal(int32_t divisor) {
    DivisorReciprocal rc{};
    rc.sign = divisor < 0 ? -1 : 0;
    // Absolute value without signed overflow: for -9 the sum is -10, and flipping its bits gives
    // 9.
    const uint32_t magnitude =
        (static_cast<uint32_t>(divisor) + static_cast<uint32_t>(rc.sign)) ^ static_cast<uint32_t>(rc.sign);
    int32_t bits = 32 - std::countl_zero(magnitude - 1);
    // Magnitude 1 yields 0 bits, which would make the shift -1; with 1 bit the shift is 0 and the
    // multiplier 1.
    if (bits < 1) bits = 1;
    rc.shift = bits - 1;
    if (magnitude == 0) {
        // Outside the domain (divisor 0); keep the conversion below defined.
        rc.multiplier = 1;
        return rc;
    }
    // floor(2^(bits+31) / magnitude) + 1 - 2^32 lies in (-2^31, 1]: it fits, and for every
    // magnitude below 2^22 the double evaluation is exact.
    const double m = std::floor(std::pow(2.0, bits + 31) / magnitude) + 1.0 - std::pow(2.0, 32);
    rc.multiplier = static_cast<int32_t>(m);
    return rc;
}

namespace {

struct RowStepper {
    const uint8_t* head;
    const uint8_t* centre;
    const uint8_t* tail;
    uint16_t* out;
    uint32_t slope;
    uint32_t sum;
    DivisorReciprocal rc;

    template <bool Head, bool Centre, bool Tail, bool Emit>
    void Steps(int32_t count) {
        for (int32_t i = 0; i < count; ++i) {
            if constexpr (Head) slope += *head++;
            // The slope may wrap below zero; the sum still comes out right modulo 2^32.
            if constexpr (Centre) slope -= 2u * *centre++;
            if constexpr (Tail) slope += *tail++;
            // The sum takes the slope already updated by this step's samples, and the output
            // follows, so a step's own reads count in its result.
            sum += slope;
            if constexpr (Emit) *out++ = TentRowOutput(sum, rc);
        }
    }
    void Idle(int32_t count) {
        if (count > 0) sum += slope * static_cast<uint32_t>(count);
    }
};

template <bool Short>
void WalkRows(const uint8_t* source, uint16_t* destination, int32_t rows, int32_t sourceRowBytes,
              int32_t destinationPitch, const PassPlan& plan, const DivisorReciprocal& rc) {
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* row = source + static_cast<ptrdiff_t>(y) * sourceRowBytes;
        // Zero sums and cursors back at the row's start keep one row from leaking into the next.
        RowStepper step{row, row, row, destination + static_cast<ptrdiff_t>(y) * destinationPitch, 0, 0, rc};
        WalkSegments<Short>(plan, step);
    }
}

}  // namespace

void TentRows8To16(const uint8_t* source, uint16_t* destination, int32_t rows, int32_t sourceRowBytes,
                   int32_t destinationRowBytes, const PassPlan& plan, int32_t divisor) {
    WalkRows<false>(source, destination, rows, sourceRowBytes, destinationRowBytes >> 1, plan,
                    MakeDivisorReciprocal(divisor));
}

void TentRows8To16Short(const uint8_t* source, uint16_t* destination, int32_t rows, int32_t sourceRowBytes,
                        int32_t destinationRowBytes, const PassPlan& plan, int32_t divisor) {
    WalkRows<true>(source, destination, rows, sourceRowBytes, destinationRowBytes >> 1, plan,
                   MakeDivisorReciprocal(divisor));
}

}  // namespace vmx
