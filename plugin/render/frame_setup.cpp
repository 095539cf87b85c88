#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "plugin/render/geometry.h"
#include "plugin/render/params.h"
#include "plugin/render/shadow_offset.h"

namespace vmx {
namespace {

// The nearest whole pixel, halves rounding up: 2.5 gives 3, -2.5 gives -2.
int32_t NearestWholePixel(Fixed16 offset) {
    return static_cast<int32_t>((static_cast<int64_t>(offset) + 32768) >> 16);
}

int32_t LimitExtent(int32_t extent, uint32_t denominator) {
    // The product wraps as the 32-bit host arithmetic does; the limit is 30000 itself.
    return denominator * static_cast<uint32_t>(extent) > static_cast<uint32_t>(kOutputSizeLimit)
               ? kOutputSizeLimit
               : extent;
}

}  // namespace

OutputGeometry ComputeOutputGeometry(const HostInput* in, ParamRecord* params[]) {
    const PixelWorld& layer = params[ParamInput]->u.layer;
    const double blur = FromFixed(params[ParamBlur]->u.slider.value);
    const double growth = MeanDownsample(in) * (blur + blur);
    const ShadowOffset offset =
        ComputeShadowOffset(in, params[ParamAngle]->u.angle.value, params[ParamDistance]->u.slider.value);
    const int32_t jx = NearestWholePixel(offset.offsetX);
    const int32_t jy = NearestWholePixel(offset.offsetY);

    OutputGeometry geometry;
    geometry.width = TruncateToInt32(static_cast<double>(int64_t{layer.width} + std::abs(int64_t{jx}) + 1) + growth);
    geometry.height = TruncateToInt32(static_cast<double>(int64_t{layer.height} + std::abs(int64_t{jy}) + 1) + growth);
    geometry.width = LimitExtent(geometry.width, in->downsampleX.den);
    geometry.height = LimitExtent(geometry.height, in->downsampleY.den);
    // A copy that moves left or up pushes the origin right or down by as many pixels.
    geometry.originX = TruncateToInt32(growth * 0.5 + (jx > 0 ? 0 : -static_cast<double>(jx)));
    geometry.originY = TruncateToInt32(growth * 0.5 + (jy > 0 ? 0 : -static_cast<double>(jy)));
    return geometry;
}

ErrorCode FrameSetup(HostInput* in, HostOutput* out, ParamRecord* params[], PixelWorld* /*output*/) {
    const OutputGeometry geometry = ComputeOutputGeometry(in, params);
    out->width = geometry.width;
    out->height = geometry.height;
    out->originX = geometry.originX;
    out->originY = geometry.originY;
    return ErrNone;
}

}  // namespace vmx
