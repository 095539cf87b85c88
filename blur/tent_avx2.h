// The AVX2 paths of the blur engine. Call them only when UseAvx2() holds; each gives the
// same bytes as the plain path for the same arguments.
#pragma once

#include <cstdint>

#include "blur/pass_plan.h"
#include "blur/tent_columns.h"
#include "blur/tent_rows.h"

namespace vmx {

// Whether the row kernel can run this plan: a divisor of 2 or more, and cursors close
// enough together for its window of transposed samples.
bool TentRowsAvx2Applies(const PassPlan& plan, const DivisorReciprocal& rc);

// A block of 8 or 16 rows at once, one row per vector lane. destinationPitch is in elements.
void TentRowBlockAvx2(const uint8_t* source, int32_t sourceRowBytes, uint16_t* destination,
                      int32_t destinationPitch, const PassPlan& plan, const DivisorReciprocal& rc,
                      bool shortSpan, int32_t rows);

// The column pass, eight columns per vector, run in stages: each Advance makes every step
// whose head row lies below the rows of the source written so far, so the pass can follow
// the row pass closely while its rows are still in cache. With worldAlpha set, every
// output row is also written into the alpha bytes (every fourth byte) of the world row
// worldRowBytes apart as soon as it is made.
struct ColumnPassAvx2 {
    const uint16_t* source;
    uint8_t* destination;
    int32_t columns;
    int32_t sourcePitch;  // elements
    int32_t destinationRowBytes;
    const PassPlan* plan;
    ColumnAccumulator* scratch;
    bool shortSpan;
    uint8_t* worldAlpha;  // or null
    int32_t worldRowBytes;
    // Rows after which the source and the destination start again at their first row
    // (0: none), for planes used as rings of the rows in flight.
    int32_t sourceRingRows;
    int32_t destinationRingRows;
    // Progress, set by StartColumnsAvx2.
    const uint16_t* head;
    const uint16_t* centre;
    const uint16_t* tail;
    uint8_t* out;
    uint8_t* world;
    int32_t headRows;
    int32_t segment;
    int32_t remaining;
};
void StartColumnsAvx2(ColumnPassAvx2* pass);
void AdvanceColumnsAvx2(ColumnPassAvx2* pass, int32_t sourceRowsReady);

// The whole column pass at once.
void TentColumnsAvx2(const uint16_t* source, uint8_t* destination, int32_t columns, int32_t sourcePitch,
                     int32_t destinationRowBytes, const PassPlan& plan, ColumnAccumulator* scratch,
                     bool shortSpan);

// planeRow[x] = 255 - worldRow[4x] for x below width.
void ExtractInvertedAlphaAvx2(const uint8_t* worldRow, uint8_t* planeRow, int32_t width);

// The row pass's emission in vector form, exposed so that tests can check it against the
// exact quotient for every sum.
void TentRowOutputsAvx2(const uint32_t* sums, uint16_t* outputs, int32_t count, const DivisorReciprocal& rc);

}  // namespace vmx
