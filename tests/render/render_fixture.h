// The loaded plug-in, an effect instance on our host, and frames built from control values.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/frame.h"
#include "host/host.h"
#include "host/loader.h"

namespace vmx::testing {

struct Controls {
    double angle = 120, distance = 5, blur = 5, intensity = 0;
    Pixel8 colour{255, 0, 0, 0};
};

inline Fixed16 ToFixed(double value) {
    return static_cast<Fixed16>(std::trunc(value * 65536.0 + (value < 0 ? -0.5 : 0.5)));
}

class EffectTest : public ::testing::Test {
protected:
    EffectTest()
        : plugin_(host::Plugin::Open(VMX_PLUGIN_FILE)), effect_(host_, plugin_.EntryPoint(plugin_.Effects().at(0))) {
        host_.SetIterateThreads(1);
        host_.KeepLogs(true);
        EXPECT_EQ(effect_.GlobalSetup().code, ErrNone);
        EXPECT_EQ(effect_.ParamsSetup().code, ErrNone);
    }

    ~EffectTest() override {
        effect_.GlobalSetdown();
        EXPECT_EQ(host_.LiveHandles(), 0u);
    }

    std::vector<ParamRecord> Values(const Controls& c) const {
        std::vector<ParamRecord> values = host_.DeclaredParams();
        host::SetColour(values.at(0), c.colour);
        host::SetValue(values.at(1), ToFixed(c.angle));
        host::SetValue(values.at(2), ToFixed(c.distance));
        host::SetValue(values.at(3), ToFixed(c.blur));
        host::SetValue(values.at(4), ToFixed(c.intensity));
        return values;
    }

    host::Frame Render(const PixelWorld& input, const Controls& c, int32_t quality = 1, uint32_t downsample = 1) {
        host::FrameRequest request;
        request.input = &input;
        request.params = Values(c);
        request.quality = quality;
        request.downsampleX = Ratio{1, downsample};
        request.downsampleY = Ratio{1, downsample};
        return host::RenderFrame(effect_, request);
    }

    // Frame set-up alone: the output size and origin it asks for.
    HostOutput FrameSetup(const PixelWorld& input, const Controls& c, Ratio dsx = {1, 1}, Ratio dsy = {1, 1}) {
        std::vector<ParamRecord> values = Values(c);
        ParamRecord layer{};
        layer.type = ParamTypeLayer;
        layer.u.layer = input;
        ParamRecord* params[6] = {&layer, &values[0], &values[1], &values[2], &values[3], &values[4]};
        HostInput in = host_.NewInput();
        in.downsampleX = dsx;
        in.downsampleY = dsy;
        HostOutput out{};
        EXPECT_EQ(effect_.Command(CmdFrameSetup, in, out, params, nullptr), ErrNone);
        return out;
    }

    mutable host::Host host_;
    host::Plugin plugin_;
    host::Effect effect_;
};

}  // namespace vmx::testing
