// The alpha blur engine's entry for the render.
#pragma once

#include "plugin/shell/host_interface.h"

namespace vmx {

// The blur's planes are addressed through 16-bit rectangles.
constexpr int32_t kBlurMaxSide = 32767;

// Replaces the alpha of every pixel of an 8-bit world by a tent blur of its complement
// (255 - alpha) with the radius from blurAmount (pixels, Fixed16, 2 to 50) and the gain
// 1 + intensity / 100 (intensity in percent, Fixed16, 0 to 600), limited to 255. Red,
// green and blue stay. Uses three host buffers for the call; when one cannot be had the
// user is told, the world is left as it was and the result is 4. An empty world (width or
// height 0) is left alone with result 0 and no host call; a world wider or taller than
// kBlurMaxSide is left alone with ErrBadArgument and no host call.
ErrorCode BlurInvertedAlpha(HostInput* in, HostOutput* out, Fixed16 blurAmount, Fixed16 intensity,
                            PixelWorld* world);

}  // namespace vmx
