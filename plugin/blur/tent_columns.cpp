/*
 * Runs the tent down all columns at once, keeping a slope and a sum per column in the caller's
 * scratch. WalkColumns clears that scratch and sets up a ColumnStepper, and WalkSegments then
 * drives it through the plan's segments. Each window step updates the whole line of accumulators
 * before the row cursors move.
 */
#include "plugin/blur/tent_columns.h"

#include <cstring>

#include "plugin/blur/segment_walk.h"

namespace vmx {
namespace {

// One step of column c: the slope takes the samples the step reads, the sum takes the slope;
// returns the new sum. Rows a step does not read are not touched.
template <bool Head, bool Centre, bool Tail>
inline uint32_t StepColumn(ColumnAccumulator& acc, const uint16_t* head, const uint16_t* centre,
                           const uint16_t* tail, int32_t c) {
    // Unsigned arithmetic lets the slope go below zero and wrap without undefined behaviour. With
    // r = 2, a lone sample of 256 makes the sum run 256, 512, 256, 0: the head adds it, the centre
    // takes it off twice two steps later, and the tail cancels the rest.
    auto slope = static_cast<uint32_t>(acc.slope);
    if constexpr (Head) slope += head[c];
    if constexpr (Centre) slope -= 2u * centre[c];
    if constexpr (Tail) slope += tail[c];
    const uint32_t sum = static_cast<uint32_t>(acc.sum) + slope;
    acc.slope = static_cast<int32_t>(slope);
    acc.sum = static_cast<int32_t>(sum);
    return sum;
}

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
            // A cursor moves only in steps that read it, after all columns have used its row. This
            // is what spaces the three cursors r rows apart, though they start together.
            if constexpr (Head) head += sourcePitch;
            if constexpr (Centre) centre += sourcePitch;
            if constexpr (Tail) tail += sourcePitch;
            if constexpr (Emit) out += outRowBytes;
        }
    }
    void Idle(int32_t count) {
        // A negative count would turn into a huge unsigned factor below.
        if (count <= 0) return;
        for (int32_t c = 0; c < columns; ++c) {
            // With nothing read the slope stays constant, so count steps collapse into one
            // product: slope 3 over 4 steps adds 12.
            acc[c].sum =
                static_cast<int32_t>(static_cast<uint32_t>(acc[c].sum) +
                                     static_cast<uint32_t>(acc[c].slope) * static_cast<uint32_t>(count));
        }
    }
};

}  // namespace

namespace {

template <bool Short>
void WalkColumns(const uint16_t* source, uint8_t* destination, int32_t columns, int32_t sourceRowBytes,
                 int32_t destinationRowBytes, const PassPlan& plan, ColumnAccumulator* scratch) {
    // Must precede the memset, where a negative count would become an enormous size.
    if (columns <= 0) return;
    std::memset(scratch, 0, sizeof(ColumnAccumulator) * static_cast<size_t>(columns));
    // All cursors start on the first source row; the plan's leading segments delay the centre and
    // the tail.
    ColumnStepper step{source,
                       source,
                       source,
                       sourceRowBytes >> 1,
                       destination,
                       destinationRowBytes,
                       scratch,
                       columns,
                       plan.gainMultiplier};
    WalkSegments<Short>(plan, step);
}

}  // namespace

void TentColumns16To8(const uint16_t* source, uint8_t* destination, int32_t columns, int32_t sourceRowBytes,
                      int32_t destinationRowBytes, const PassPlan& plan, ColumnAccumulator* scratch) {
    WalkColumns<false>(source, destination, columns, sourceRowBytes, destinationRowBytes, plan, scratch);
}

void TentColumns16To8Short(const uint16_t* source, uint8_t* destination, int32_t columns, int32_t sourceRowBytes,
                           int32_t destinationRowBytes, const PassPlan& plan, ColumnAccumulator* scratch) {
    WalkColumns<true>(source, destination, columns, sourceRowBytes, destinationRowBytes, plan, scratch);
}

}  // namespace vmx
