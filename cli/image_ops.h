// The reduced input of a preview, made on the host's side of the effect before frame set-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin/shell/host_interface.h"

namespace vmx::renderer {

// The reduced picture of a 1/factor preview: ceil(width / factor) x ceil(height / factor).
// Each reduced pixel averages the block's pixels that lie inside the image: alpha rounded
// half up, (sum + count / 2) / count; colour weighted by alpha (the premultiplied mean, turned
// straight again), rounded the same way; a block with no alpha at all takes the plain mean of
// its colours so that fully transparent areas keep their colour.
void Downsample(const Pixel8* source, ptrdiff_t sourceStride, int32_t width, int32_t height, int32_t factor,
                PixelWorld& reduced);

}  // namespace vmx::renderer
