#include "host/frame.h"

#include <array>
#include <utility>

#include "host/boundary_text.h"
#include "host/controls.h"
#include "host/region.h"

namespace vmx::host {
namespace {

Frame Failed(ErrorCode code, const HostOutput& out) {
    Frame frame;
    frame.code = code;
    frame.message = FieldText(out.message);
    frame.showsMessage = (out.outFlags & OutFlagShowMessage) != 0;
    return frame;
}

// The host would not run or make this frame; the message is its own.
Frame Refused(ErrorCode code, std::string message) {
    Frame frame;
    frame.code = code;
    frame.hostRefused = true;
    frame.message = std::move(message);
    return frame;
}

}  // namespace

Frame RenderFrame(Effect& effect, const FrameRequest& request) {
    Host& host = effect.GetHost();
    if (request.input == nullptr) return Refused(ErrBadArgument, "a frame needs an input layer");
    std::vector<ParamRecord> controls = request.params;
    if (controls.empty()) {
        controls = host.DeclaredParams();
        if (controls.empty()) {
            const CommandResult setup = effect.ParamsSetup();
            if (setup.code != ErrNone) return Failed(setup.code, setup.output);
            controls = host.DeclaredParams();
        }
    } else if (!effect.IsSetUp()) {
        const CommandResult setup = effect.GlobalSetup();
        if (setup.code != ErrNone) return Failed(setup.code, setup.output);
    }
    if (controls.size() != kControlCount)
        return Refused(ErrBadArgument,
                       "a frame needs the five controls, got " + std::to_string(controls.size()));

    ParamRecord layer{};
    layer.type = ParamTypeLayer;
    layer.u.layer = *request.input;
    std::array<ParamRecord*, kControlCount + 1> params{};
    params[0] = &layer;
    for (size_t i = 0; i < kControlCount; ++i) params[i + 1] = &controls[i];

    HostInput in = host.NewInput();
    in.quality = request.quality;
    in.downsampleX = request.downsampleX;
    in.downsampleY = request.downsampleY;
    HostOutput out{};
    const ErrorCode setupCode = effect.Command(CmdFrameSetup, in, out, params.data(), nullptr);
    if (setupCode != ErrNone) return Failed(setupCode, out);
    if (out.width <= 0 || out.height <= 0)
        return Refused(ErrBadArgument, "frame set-up asked for a " + std::to_string(out.width) + " x " +
                                           std::to_string(out.height) + " output");
    OwnedWorld output;
    // The render writes every pixel of it.
    const ErrorCode made = host.TryMakeWorld(out.width, out.height, 0, &output, WorldFill::Unwritten);
    if (made != ErrNone)
        return Refused(made, "host cannot make a " + std::to_string(out.width) + " x " +
                                 std::to_string(out.height) + " output");

    RegionRequest region;
    region.input = request.input;
    region.controls = std::move(controls);
    region.quality = request.quality;
    region.downsampleX = request.downsampleX;
    region.downsampleY = request.downsampleY;
    region.layout = FrameLayout{out.width, out.height, out.originX, out.originY};
    // At the limit the plug-in cuts the shadow off at the output's edge: such a frame is left
    // to one call.
    const bool atLimit = int64_t{out.width} * request.downsampleX.den >= kOutputSideLimit ||
                         int64_t{out.height} * request.downsampleY.den >= kOutputSideLimit;
    region.bands = atLimit ? 1 : request.bands;
    region.maxBands = request.maxBands;
    region.progress = request.progress;
    region.fillInput = request.fillInput;
    if (request.finish) {
        // Without a column split every piece of a frame is a band of whole rows.
        region.finish = [&request, &output, &out](const HostRect& piece, const PixelWorld&, int threads) {
            return request.finish(*output, out.originX, out.originY, piece.top, piece.bottom, threads);
        };
    }
    const RegionOutcome outcome =
        RenderRegion(effect, region, HostRect{0, 0, out.width, out.height}, output.get());

    Frame frame;
    frame.code = outcome.code;
    frame.message = outcome.message;
    frame.showsMessage = outcome.showsMessage;
    frame.hostRefused = outcome.hostRefused;
    frame.renders = outcome.renders;
    frame.output = std::move(output);
    frame.originX = out.originX;
    frame.originY = out.originY;
    return frame;
}

std::string FailureReason(const Frame& frame) {
    if (frame.hostRefused) return frame.message + " (code " + std::to_string(frame.code) + ")";
    std::string reason = "the plug-in failed with code " + std::to_string(frame.code);
    if (frame.showsMessage && !frame.message.empty()) reason += ": " + OneLine(frame.message);
    return reason;
}

void SetValue(ParamRecord& param, Fixed16 value) {
    if (param.type == ParamTypeAngle) {
        param.u.angle.value = value;
    } else {
        param.u.slider.value = value;
    }
}

void SetColour(ParamRecord& param, Pixel8 colour) {
    param.u.color.value = colour;
}

ErrorCode AskOutputSize(Host& host, Effect& effect, const std::vector<ParamRecord>& controls, int32_t quality,
                        Ratio downsample, int32_t width, int32_t height, HostOutput& out) {
    std::vector<ParamRecord> values = controls;
    ParamRecord layer{};
    layer.type = ParamTypeLayer;
    layer.u.layer.width = width;
    layer.u.layer.height = height;
    layer.u.layer.extent = HostRect{0, 0, width, height};
    std::array<ParamRecord*, kControlCount + 1> params{&layer};
    for (size_t i = 0; i < kControlCount && i < values.size(); ++i) params[i + 1] = &values[i];
    HostInput in = host.NewInput();
    in.quality = quality;
    in.downsampleX = in.downsampleY = downsample;
    out = HostOutput{};
    return effect.Command(CmdFrameSetup, in, out, params.data(), nullptr);
}

bool HeldAtLimit(int32_t extent, int64_t factor, const std::function<int32_t()>& extentOfSmaller) {
    const int64_t full = int64_t{extent} * factor;
    if (full != kOutputSideLimit) return full > kOutputSideLimit;
    return extentOfSmaller() >= extent;
}

}  // namespace vmx::host
