// Driving one frame the way the compositing host does: frame set-up, an output world of the
// size it asked for, then render.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/loader.h"
#include "shell/host_interface.h"

namespace vmx::host {

struct FrameRequest {
    const PixelWorld* input = nullptr;
    // The five controls in declaration order. Empty: the records the host holds from
    // parameter set-up (sent first when there are none), that is their defaults.
    std::vector<ParamRecord> params;
    int32_t quality = 1;
    Ratio downsampleX{1, 1};
    Ratio downsampleY{1, 1};
};

struct Frame {
    ErrorCode code = ErrNone;
    std::string message;
    bool showsMessage = false;
    bool hostRefused = false;  // the message is the host's: it would not run or make this frame
    OwnedWorld output;         // empty when the frame failed before the render
    int32_t originX = 0, originY = 0;
};

// Sets the effect up first when it is not. A frame set-up that asks for a width or height
// that is not positive gives ErrBadArgument with a message that says so, and no render.
Frame RenderFrame(Effect& effect, const FrameRequest& request);

// Why a frame failed, in one line for the user: the host's own words and the code when the
// host refused it, else the plug-in's code and the message it showed.
std::string FailureReason(const Frame& frame);

// The value of a declared control, for building requests: slider and angle values are
// Fixed16, a colour its Pixel8.
void SetValue(ParamRecord& param, Fixed16 value);
void SetColour(ParamRecord& param, Pixel8 colour);

}  // namespace vmx::host
