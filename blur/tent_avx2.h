// The AVX2 paths of the blur engine. Call them only when UseAvx2() holds; each gives the
// same bytes as the plain path for the same arguments.
#pragma once

#include <cstdint>

#include "blur/pass_plan.h"
#include "blur/tent_columns.h"
#include "blur/tent_rows.h"

namespace vmx {

// Whether the row kernel can run this plan: a positive divisor, and cursors close enough
// together for its window of transposed samples.
bool TentRowsAvx2Applies(const PassPlan& plan, const DivisorReciprocal& rc);

// Eight rows at once, one per vector lane. destinationPitch is in elements.
void TentRowBlock8Avx2(const uint8_t* source, int32_t sourceRowBytes, uint16_t* destination,
                       int32_t destinationPitch, const PassPlan& plan, const DivisorReciprocal& rc, bool shortSpan);

// The column pass, eight columns per vector. With worldAlpha set, every output row is also
// written at once into the alpha bytes (every fourth byte) of the world row
// worldRowBytes apart, while it is still in cache.
void TentColumnsAvx2(const uint16_t* source, uint8_t* destination, int32_t columns, int32_t sourcePitch,
                     int32_t destinationRowBytes, const PassPlan& plan, ColumnAccumulator* scratch, bool shortSpan,
                     uint8_t* worldAlpha, int32_t worldRowBytes);

// planeRow[x] = 255 - worldRow[4x] for x below width.
void ExtractInvertedAlphaAvx2(const uint8_t* worldRow, uint8_t* planeRow, int32_t width);

// The row pass's emission in vector form, exposed so that tests can check it against the
// exact quotient for every sum.
void TentRowOutputsAvx2(const uint32_t* sums, uint16_t* outputs, int32_t count, const DivisorReciprocal& rc);

}  // namespace vmx
