// The frame commands: parameter set-up, frame set-up and render.
#pragma once

#include "plugin/render/geometry.h"
#include "plugin/render/params.h"
#include "plugin/render/shadow_offset.h"
#include "plugin/shell/host_interface.h"

namespace vmx {

// Where the input's extent goes in the output, both clipped to the output.
struct CopyRectangles {
    HostRect source;
    HostRect destination;
};

// Everything the render derives from its records before it touches a pixel.
struct RenderPlan {
    ShadowOffset offset{};
    int32_t wholeX = 0, wholeY = 0;        // truncated toward zero
    Fixed16 fractionX = 0, fractionY = 0;  // with the sign of their offset
    Fixed16 blurAmount = 0;                // pixels of the downsampled picture
    bool highQuality = false;
    bool blurred = false;
    int32_t progressTotal = 0;
    CopyRectangles copy{};
};

// The input's extent moved by (dx, dy), clipped to a width x height output.
CopyRectangles PlaceLayer(const HostRect& extent, int32_t dx, int32_t dy, int32_t width, int32_t height);

RenderPlan PlanRender(const HostInput* in, ParamRecord* params[], const PixelWorld* output);

// Builds one inner-shadow frame in the output world that frame set-up sized.
ErrorCode Render(HostInput* in, HostOutput* out, ParamRecord* params[], PixelWorld* output);

}  // namespace vmx
