// The driver's plain path: the complemented alpha into a packed plane, the two passes there,
// the plane back into the alpha bytes.
#include "plugin/blur/blur_world.h"
#include "plugin/blur/tent_blur.h"

namespace vmx {

void BlurWorldPlain(PixelWorld* world, uint8_t* alphaPlane, uint8_t* intermediatePlane,
                    ColumnAccumulator* scratch, Fixed16 blurAmount, Fixed16 intensity) {
    const int32_t width = world->width;
    const int32_t height = world->height;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* pixel = world->pixels + static_cast<ptrdiff_t>(y) * world->rowBytes;
        uint8_t* plane = alphaPlane + static_cast<ptrdiff_t>(y) * width;
        for (int32_t x = 0; x < width; ++x) plane[x] = static_cast<uint8_t>(~pixel[4 * x]);
    }
    const Rect16 rect{0, 0, static_cast<int16_t>(height), static_cast<int16_t>(width)};
    TentBlurAlpha(blurAmount, intensity, rect, rect, PlaneRef{alphaPlane, width},
                  PlaneRef{intermediatePlane, 2 * width}, PlaneRef{alphaPlane, width}, scratch);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* pixel = world->pixels + static_cast<ptrdiff_t>(y) * world->rowBytes;
        const uint8_t* plane = alphaPlane + static_cast<ptrdiff_t>(y) * width;
        for (int32_t x = 0; x < width; ++x) pixel[4 * x] = plane[x];
    }
}

}  // namespace vmx
