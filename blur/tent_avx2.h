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

// The column pass, eight columns per vector.
void TentColumnsAvx2(const uint16_t* source, uint8_t* destination, int32_t columns, int32_t sourcePitch,
                     int32_t destinationRowBytes, const PassPlan& plan, ColumnAccumulator* scratch,
                     bool shortSpan);

// The row pass's emission in vector form, exposed so that tests can check it against the
// exact quotient for every sum.
void TentRowOutputsAvx2(const uint32_t* sums, uint16_t* outputs, int32_t count, const DivisorReciprocal& rc);

}  // namespace vmx
