// The driver's two ways through the world once its buffers exist; blur.cpp chooses.
#pragma once

#include <cstdint>

#include "blur/tent_columns.h"
#include "shell/host_interface.h"

namespace vmx {

// Extracts the complemented alpha, blurs the plane with BlurAlphaPlanes, writes it back.
void BlurWorldPlain(PixelWorld* world, uint8_t* alphaPlane, uint8_t* intermediatePlane,
                    ColumnAccumulator* scratch, Fixed16 blurAmount, Fixed16 intensity);

// The same bytes with the AVX2 passes, fused while the data is in cache: each block of
// sixteen rows is filtered straight from the world's alpha bytes, and each output row of the
// column pass goes back into the world as soon as it is made. Wide worlds go in vertical
// strips; the alpha plane keeps each block's row walk between strips.
void BlurWorldFusedAvx2(PixelWorld* world, uint8_t* alphaPlane, uint8_t* intermediatePlane,
                        ColumnAccumulator* scratch, Fixed16 blurAmount, Fixed16 intensity);

// The fused row pass's emission, exposed so that tests can check it against the exact
// quotient: outputs[i] = floor(256 * sums[i] / radius^2) for sums from 0 to 255 radius^2
// and a radius from 2 to 50. Call only when UseAvx2() holds.
void WorldRowOutputsAvx2(const uint32_t* sums, uint16_t* outputs, int32_t count, int32_t radius);

}  // namespace vmx
