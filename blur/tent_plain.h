// The plain passes, for the vector paths' leftovers (rows beyond a block of eight) and for
// the driver's plain path. Pitches are in elements of the plane they step through.
#pragma once

#include <cstdint>

#include "blur/pass_plan.h"
#include "blur/tent_columns.h"
#include "blur/tent_rows.h"

namespace vmx {

void TentRowsPlain(const uint8_t* source, uint16_t* destination, int32_t rows, int32_t sourceRowBytes,
                   int32_t destinationPitch, const PassPlan& plan, const DivisorReciprocal& rc,
                   bool shortSpan);

void TentColumnsPlain(const uint16_t* source, uint8_t* destination, int32_t columns, int32_t sourcePitch,
                      int32_t destinationRowBytes, const PassPlan& plan, ColumnAccumulator* scratch,
                      bool shortSpan);

}  // namespace vmx
