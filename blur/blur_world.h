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
// eight rows is extracted and row-filtered at once, and each output row of the column pass
// goes back into the world as soon as it is made.
void BlurWorldFusedAvx2(PixelWorld* world, uint8_t* alphaPlane, uint8_t* intermediatePlane,
                        ColumnAccumulator* scratch, Fixed16 blurAmount, Fixed16 intensity);

}  // namespace vmx
