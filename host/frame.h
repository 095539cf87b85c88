// Driving one frame the way the compositing host does: frame set-up, an output world of the
// size it asked for, then render.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/loader.h"
#include "plugin/shell/host_interface.h"

namespace vmx::host {

struct FrameRequest {
    // The layer; with fillInput, its size alone (host/region.h's fillInput fills each band's).
    const PixelWorld* input = nullptr;
    // The five controls in declaration order. Empty: the records the host holds from
    // parameter set-up (sent first when there are none), that is their defaults.
    std::vector<ParamRecord> params;
    int32_t quality = 1;
    Ratio downsampleX{1, 1};
    Ratio downsampleY{1, 1};
    // Bands (host/region.h): 0 lets the host choose, at most maxBands when that is positive; n
    // renders exactly n (at most one per row). A frame at the plug-in's size limit is one call.
    int bands = 0;
    int maxBands = 0;
    // The frame's progress, rows done of the output's height, on the calling thread; a
    // non-zero answer stops the frame with that code.
    std::function<ErrorCode(int32_t count, int32_t total)> progress;
    // The output's rows [first, end) are rendered: called on the band's thread (host/region.h's
    // finish, threads as there), with the output world and its origin. A non-empty answer fails
    // the frame.
    std::function<std::string(const PixelWorld& output, int32_t originX, int32_t originY, int32_t first,
                              int32_t end, int threads)>
        finish;
    std::function<void(const HostRect& part, PixelWorld& into, int threads)> fillInput;
};

struct Frame {
    ErrorCode code = ErrNone;
    std::string message;
    bool showsMessage = false;
    bool hostRefused = false;  // the message is the host's: it would not run or make this frame
    OwnedWorld output;         // empty when the frame failed before the render
    int32_t originX = 0, originY = 0;
    int renders = 0;           // plug-in renders (bands) that made it
};

// Sets the effect up first when it is not. A frame set-up that asks for a width or height
// that is not positive gives ErrBadArgument with a message that says so, and no render. The
// render is RenderRegion's over the whole output, in bands when they pay.
Frame RenderFrame(Effect& effect, const FrameRequest& request);

// Why a frame failed, in one line for the user: the host's own words and the code when the
// host refused it, else the plug-in's code and the message it showed.
std::string FailureReason(const Frame& frame);

// Frame set-up alone, on a record of a width x height layer, so that a front end learns the
// output's size before it allocates a pixel. out holds what the plug-in wrote, its message too.
ErrorCode AskOutputSize(Host& host, Effect& effect, const std::vector<ParamRecord>& controls, int32_t quality,
                        Ratio downsample, int32_t width, int32_t height, HostOutput& out);

// The plug-in's outputs stop at this many pixels a side, of the full-resolution picture.
inline constexpr int32_t kOutputSideLimit = 30000;

// The plug-in holds an output that would pass the limit at the limit, cutting the shadow off.
// Whether frame set-up's extent on one axis is such a held one: past the limit (the extent
// times the downsample factor), or at it while the layer one pixel smaller on that axis keeps
// it. extentOfSmaller asks frame set-up for that layer's extent on the axis (negative: it could
// not say, so not held), only when it is needed.
bool HeldAtLimit(int32_t extent, int64_t factor, const std::function<int32_t()>& extentOfSmaller);

// The value of a declared control, for building requests: slider and angle values are
// Fixed16, a colour its Pixel8.
void SetValue(ParamRecord& param, Fixed16 value);
void SetColour(ParamRecord& param, Pixel8 colour);

}  // namespace vmx::host
