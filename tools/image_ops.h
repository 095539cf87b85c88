// What the renderer does to pixels on the host's side of the effect: the reduced input of a
// preview, and the composite of the shadow layer with the layer it belongs to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shell/host_interface.h"
#include "tools/cli.h"

namespace vmx::tool {

// The reduced picture of a 1/factor preview: ceil(width / factor) x ceil(height / factor).
// Each reduced pixel averages the block's pixels that lie inside the image: alpha rounded
// half up, (sum + count / 2) / count; colour weighted by alpha (the premultiplied mean, turned
// straight again), rounded the same way; a block with no alpha at all takes the plain mean of
// its colours so that fully transparent areas keep their colour.
void Downsample(const Pixel8* source, ptrdiff_t sourceStride, int32_t width, int32_t height, int32_t factor,
                PixelWorld& reduced);

// The shadow inside the layer, in place: for each layer pixel (x, y) the shadow's alpha s0 is
// that of the layer world's pixel (x + originX, y + originY) (0 outside it), s is
// s0 x opacity / 100 rounded half up, and
//   normal:   colour = (shadow x s + layer x (255 - s)) / 255, rounded;
//   multiply: colour = layer x (shadow x s + 255 x (255 - s)) / 255^2, rounded;
// the layer's alpha stays as it is. opacity is per cent in 16.16.
// Rows are shared out over up to threads threads (0: the machine's cores).
void Composite(PixelWorld& layer, const PixelWorld& shadow, int32_t originX, int32_t originY, Fixed16 opacity,
               Blend blend, int threads = 1);

}  // namespace vmx::tool
