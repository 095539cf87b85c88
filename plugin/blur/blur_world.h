// The driver's two ways through the world once its buffers exist, and the one function that
// chooses between them. Both give the same bytes.
#pragma once

#include <cstdint>

#include "plugin/blur/tent_columns.h"
#include "plugin/shell/host_interface.h"

namespace vmx {

// Blurs the complemented alpha of an 8-bit world into its alpha bytes, with the three host
// buffers of BlurInvertedAlpha: the alpha plane (width * height bytes), the intermediate
// plane (twice that) and the scratch (max(width, height) records).
using BlurWorldPath = void (*)(PixelWorld* world, uint8_t* alphaPlane, uint8_t* intermediatePlane,
                               ColumnAccumulator* scratch, Fixed16 blurAmount, Fixed16 intensity);

// Extracts the complemented alpha into the alpha plane, blurs it there with TentBlurAlpha,
// writes it back.
void BlurWorldPlain(PixelWorld* world, uint8_t* alphaPlane, uint8_t* intermediatePlane,
                    ColumnAccumulator* scratch, Fixed16 blurAmount, Fixed16 intensity);

// The same bytes with AVX2, both passes fused while the data is in cache: each block of
// sixteen rows is filtered straight from the world's alpha bytes, and each output row of the
// column pass goes back into the world as soon as it is made. Wide worlds go in vertical
// strips; the alpha plane keeps each block's row walk between strips. Only where UseAvx2().
void BlurWorldAvx2(PixelWorld* world, uint8_t* alphaPlane, uint8_t* intermediatePlane,
                   ColumnAccumulator* scratch, Fixed16 blurAmount, Fixed16 intensity);

// The vector row pass's emission, exposed so that tests can check it against the exact
// quotient: outputs[i] = floor(256 * sums[i] / radius^2) for sums from 0 to 255 radius^2
// and a radius from 2 to 50. Only where UseAvx2().
void WorldRowOutputsAvx2(const uint32_t* sums, uint16_t* outputs, int32_t count, int32_t radius);

// BlurWorldAvx2 where UseAvx2() holds, else BlurWorldPlain.
BlurWorldPath ChooseBlurWorldPath();

}  // namespace vmx
