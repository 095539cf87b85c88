#include "plugin/render/render.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "plugin/blur/blur.h"
#include "plugin/render/shadow_offset.h"
#include "plugin/shift/shift.h"

namespace vmx {
namespace {

// The pixel functions run once per output pixel, so each reads and writes its pixel as one
// 4-byte word: with three byte stores the host's loop over a frame took about 12% longer.
constexpr uint32_t kAlphaBits = std::bit_cast<uint32_t>(Pixel8{0xFF, 0, 0, 0});

uint32_t Word(const Pixel8* pixel) {
    uint32_t word;
    std::memcpy(&word, pixel, sizeof word);
    return word;
}

ErrorCode ColorizePixel(void* user, int32_t /*x*/, int32_t /*y*/, const Pixel8* /*in*/, Pixel8* out) {
    const uint32_t pixel = (Word(out) & kAlphaBits) | (Word(static_cast<const Pixel8*>(user)) & ~kAlphaBits);
    std::memcpy(out, &pixel, sizeof pixel);
    return ErrNone;
}

ErrorCode ColorizeInvertPixel(void* user, int32_t /*x*/, int32_t /*y*/, const Pixel8* /*in*/, Pixel8* out) {
    const uint32_t pixel = (~Word(out) & kAlphaBits) | (Word(static_cast<const Pixel8*>(user)) & ~kAlphaBits);
    std::memcpy(out, &pixel, sizeof pixel);
    return ErrNone;
}

int32_t Saturate(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

CopyRectangles PlaceLayer(const HostRect& extent, int32_t dx, int32_t dy, int32_t width, int32_t height) {
    CopyRectangles r;
    r.source = extent;
    r.destination = HostRect{Saturate(int64_t{extent.left} + dx), Saturate(int64_t{extent.top} + dy),
                             Saturate(int64_t{extent.right} + dx), Saturate(int64_t{extent.bottom} + dy)};
    // Clip to the output, moving the same side of the source by the same amount.
    HostRect& s = r.source;
    HostRect& d = r.destination;
    if (d.right > width) {
        s.right = Saturate(int64_t{s.right} + width - d.right);
        d.right = width;
    }
    if (d.bottom > height) {
        s.bottom = Saturate(int64_t{s.bottom} + height - d.bottom);
        d.bottom = height;
    }
    if (d.top < 0) {
        s.top = Saturate(int64_t{s.top} - d.top);
        d.top = 0;
    }
    if (d.left < 0) {
        s.left = Saturate(int64_t{s.left} - d.left);
        d.left = 0;
    }
    return r;
}

RenderPlan PlanRender(const HostInput* in, ParamRecord* params[], const PixelWorld* output) {
    RenderPlan plan;
    const int32_t width = output->width;
    const int32_t height = output->height;
    plan.highQuality = in->quality == 1;
    plan.blurred = params[ParamBlur]->u.slider.value != 0;
    plan.progressTotal = height + (plan.blurred ? width + height : 0) + (plan.highQuality ? width + height : 0);

    plan.offset = ComputeShadowOffset(in, params[ParamAngle]->u.angle.value, params[ParamDistance]->u.slider.value);
    // The copy takes the offset truncated toward zero; the fraction keeps the offset's sign.
    plan.wholeX = plan.offset.offsetX / Fixed16One;
    plan.wholeY = plan.offset.offsetY / Fixed16One;
    plan.fractionX = plan.offset.offsetX - Fixed16One * plan.wholeX;
    plan.fractionY = plan.offset.offsetY - Fixed16One * plan.wholeY;
    plan.blurAmount = RoundHalfAway(MeanDownsample(in) * FromFixed(params[ParamBlur]->u.slider.value) * 65536.0);

    plan.copy = PlaceLayer(params[ParamInput]->u.layer.extent, Saturate(int64_t{in->originX} + plan.wholeX),
                           Saturate(int64_t{in->originY} + plan.wholeY), width, height);
    return plan;
}

ErrorCode Render(HostInput* in, HostOutput* out, ParamRecord* params[], PixelWorld* output) {
    // The pipeline works on Pixel8 worlds; a deep output is refused before it is touched.
    if ((output->flags & WorldFlagDeep) != 0) return ErrBadArgument;
    const HostUtilities* utilities = in->utils;

    ErrorCode result = utilities->FillWorld(in->effectRef, nullptr, nullptr, output);
    if (result != ErrNone) return result;

    const RenderPlan plan = PlanRender(in, params, output);
    result = utilities->CopyWorld(in->effectRef, &params[ParamInput]->u.layer, output, &plan.copy.source,
                                  &plan.copy.destination);
    if (result != ErrNone) return result;

    const int32_t lineSteps = output->width + output->height;
    int32_t progressBase = 0;
    if (plan.highQuality) {
        result = SubPixelShift(in, plan.fractionX, plan.fractionY, 0, plan.progressTotal, output);
        if (result != ErrNone) return result;
        progressBase += lineSteps;
    }
    if (plan.blurred) {
        result = BlurInvertedAlpha(in, out, plan.blurAmount, params[ParamIntensity]->u.slider.value, output);
        if (result != ErrNone) return result;
        progressBase += lineSteps;  // the blur reports nothing but keeps its share
    }
    Pixel8 colour = params[ParamColor]->u.color.value;
    return utilities->Iterate8(in, progressBase, plan.progressTotal, nullptr, nullptr, &colour,
                               plan.blurred ? ColorizePixel : ColorizeInvertPixel, output);
}

}  // namespace vmx
