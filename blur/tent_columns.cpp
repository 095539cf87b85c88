#include "blur/tent_columns.h"

#include <cstring>

#include "blur/segment_walk.h"
#include "blur/simd.h"
#include "blur/tent_avx2.h"
#include "blur/tent_plain.h"

namespace vmx {
namespace {

struct ColumnStepper {
    const uint16_t* head;
    const uint16_t* centre;
    const uint16_t* tail;
    ptrdiff_t sourcePitch;
    uint8_t* out;
    ptrdiff_t outRowBytes;
    ColumnAccumulator* acc;
    int32_t columns;
    int32_t gainMultiplier;

    template <bool Head, bool Centre, bool Tail, bool Emit>
    void Steps(int32_t count) {
        for (int32_t i = 0; i < count; ++i) {
            for (int32_t c = 0; c < columns; ++c) {
                const uint32_t sum = StepColumn<Head, Centre, Tail>(acc[c], head, centre, tail, c);
                if constexpr (Emit) out[c] = TentColumnOutput(sum, gainMultiplier);
            }
            if constexpr (Head) head += sourcePitch;
            if constexpr (Centre) centre += sourcePitch;
            if constexpr (Tail) tail += sourcePitch;
            if constexpr (Emit) out += outRowBytes;
        }
    }
    void Idle(int32_t count) {
        if (count <= 0) return;
        for (int32_t c = 0; c < columns; ++c) {
            acc[c].sum =
                static_cast<int32_t>(static_cast<uint32_t>(acc[c].sum) +
                                     static_cast<uint32_t>(acc[c].slope) * static_cast<uint32_t>(count));
        }
    }
};

void TentColumns(const uint16_t* source, uint8_t* destination, int32_t columns, int32_t sourceRowBytes,
                 int32_t destinationRowBytes, const PassPlan& plan, ColumnAccumulator* scratch,
                 bool shortSpan) {
    const int32_t sourcePitch = sourceRowBytes >> 1;
    if (UseAvx2()) {
        TentColumnsAvx2(source, destination, columns, sourcePitch, destinationRowBytes, plan, scratch,
                        shortSpan);
    } else {
        TentColumnsPlain(source, destination, columns, sourcePitch, destinationRowBytes, plan, scratch,
                         shortSpan);
    }
}

}  // namespace

void TentColumnsPlain(const uint16_t* source, uint8_t* destination, int32_t columns, int32_t sourcePitch,
                      int32_t destinationRowBytes, const PassPlan& plan, ColumnAccumulator* scratch,
                      bool shortSpan) {
    if (columns <= 0) return;
    std::memset(scratch, 0, sizeof(ColumnAccumulator) * static_cast<size_t>(columns));
    ColumnStepper step{source,      source,      source,
                       sourcePitch, destination, destinationRowBytes,
                       scratch,     columns,     plan.gainMultiplier};
    if (shortSpan) {
        WalkSegments<true>(plan, step);
    } else {
        WalkSegments<false>(plan, step);
    }
}

void TentColumns16To8(const uint16_t* source, uint8_t* destination, int32_t columns, int32_t sourceRowBytes,
                      int32_t destinationRowBytes, const PassPlan& plan, ColumnAccumulator* scratch) {
    TentColumns(source, destination, columns, sourceRowBytes, destinationRowBytes, plan, scratch, false);
}

void TentColumns16To8Short(const uint16_t* source, uint8_t* destination, int32_t columns,
                           int32_t sourceRowBytes, int32_t destinationRowBytes, const PassPlan& plan,
                           ColumnAccumulator* scratch) {
    TentColumns(source, destination, columns, sourceRowBytes, destinationRowBytes, plan, scratch, true);
}

}  // namespace vmx
