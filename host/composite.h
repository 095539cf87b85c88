// The composite of a shadow layer with the layer it belongs to, as every front end on this
// host shows it (the renderer, the bridges), so that equal settings give equal bytes.
#pragma once

#include <cstdint>

#include "plugin/shell/host_interface.h"

namespace vmx::host {

enum class Blend { Normal, Multiply };

// The shadow inside the layer, in place: for each layer pixel (x, y) the shadow's alpha s0 is
// that of the layer world's pixel (x + originX, y + originY) (0 outside it), s is
// s0 x opacity / 100 rounded half up, and
//   normal:   colour = (shadow x s + layer x (255 - s)) / 255, rounded;
//   multiply: colour = layer x (shadow x s + 255 x (255 - s)) / 255^2, rounded;
// the layer's alpha stays as it is, and a pixel whose layer alpha is 0 keeps all four bytes
// (programs that drop alpha show its colour). opacity is per cent in 16.16.
// Rows are shared out over up to threads of the host's workers (0: the machine's cores).
void Composite(PixelWorld& layer, const PixelWorld& shadow, int32_t originX, int32_t originY, Fixed16 opacity,
               Blend blend, int threads = 1);

}  // namespace vmx::host
