// How the host drives an effect: the order of commands, the records each one gets, the
// global data handle, and the frame drive, with a small effect of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "host/frame.h"
#include "host/host.h"
#include "host/loader.h"

namespace vmx::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the fake effect saw of one command.
struct Seen {
    int32_t command = -1;
    bool outputClear = false;  // HostOutput all zero, but for the global data handle
    HostHandle inGlobal = nullptr;
    HostHandle outGlobal = nullptr;
    PixelWorld layer{};
    std::vector<ParamRecord> controls;
    int32_t originX = 0, originY = 0, quality = 0;
    Ratio downsampleX{}, downsampleY{};
    PixelWorld output{};
};

// How the fake effect behaves; one at a time per test, guarded for the threaded test.
struct Script {
    std::mutex mutex;
    std::vector<Seen> seen;
    int32_t width = 0, height = 0, originX = 0, originY = 0;  // what frame set-up asks for
    ErrorCode renderCode = ErrNone;
    const char* renderMessage = nullptr;
    bool busyRender = false;              // the render uses host memory, progress and Iterate8
    std::vector<int32_t> declareIndices;  // AddParam's index for each control; empty: -1 for all
};
Script* gScript = nullptr;

bool IsClear(const HostOutput& out) {
    HostOutput expected{};
    expected.globalData = out.globalData;
    return std::memcmp(&expected, &out, sizeof out) == 0;
}

ParamRecord Slider(const char* name, Fixed16 value, Fixed16 maximum) {
    ParamRecord record{};
    record.type = ParamTypeSlider;
    std::strcpy(record.name, name);
    record.u.slider.value = record.u.slider.defaultValue = value;
    record.u.slider.validMax = record.u.slider.sliderMax = maximum;
    return record;
}

ErrorCode PaintColour(void* user, int32_t, int32_t, const Pixel8*, Pixel8* out) {
    *out = *static_cast<const Pixel8*>(user);
    return ErrNone;
}

ErrorCode FakeFilterMain(int32_t command, HostInput* in, HostOutput* out, ParamRecord* params[],
                         PixelWorld* output) {
    Script& script = *gScript;
    Seen seen;
    seen.command = command;
    seen.outputClear = IsClear(*out);
    seen.inGlobal = in->globalData;
    seen.outGlobal = out->globalData;
    seen.quality = in->quality;
    seen.originX = in->originX;
    seen.originY = in->originY;
    seen.downsampleX = in->downsampleX;
    seen.downsampleY = in->downsampleY;
    if (params != nullptr && (command == CmdFrameSetup || command == CmdRender)) {
        seen.layer = params[0]->u.layer;
        for (int i = 1; i <= 5; ++i) seen.controls.push_back(*params[i]);
    }
    if (output != nullptr) seen.output = *output;
    ErrorCode result = ErrNone;
    switch (command) {
        case CmdGlobalSetup: {
            // A context-free call: works only if the host is bound to this thread.
            HostHandle handle = in->utils->NewHandle(8);
            if (handle == nullptr) return ErrOutOfMemory;
            out->globalData = in->globalData = handle;
            break;
        }
        case CmdGlobalSetdown:
            in->utils->DisposeHandle(in->globalData);
            out->globalData = in->globalData = nullptr;
            break;
        case CmdParamsSetup: {
            ParamRecord colour{};
            colour.type = ParamTypeColor;
            std::strcpy(colour.name, "Colour");
            colour.u.color.value = Pixel8{255, 10, 20, 30};
            ParamRecord angle{};
            angle.type = ParamTypeAngle;
            std::strcpy(angle.name, "Angle");
            angle.u.angle.value = 45 << 16;
            const ParamRecord records[] = {colour, angle, Slider("A", 1 << 16, 10 << 16),
                                           Slider("B", 2 << 16, 10 << 16), Slider("C", 3 << 16, 10 << 16)};
            for (size_t i = 0; i < std::size(records); ++i) {
                const int32_t index = i < script.declareIndices.size() ? script.declareIndices[i] : -1;
                if (const ErrorCode code = in->interact->AddParam(in->effectRef, index, &records[i]))
                    return code;
            }
            out->paramCount = 6;
            break;
        }
        case CmdAbout:
            in->utils->Sprintf(out->message, "fake effect %d.%d", 3, 4);
            break;
        case CmdFrameSetup:
            out->width = script.width;
            out->height = script.height;
            out->originX = script.originX;
            out->originY = script.originY;
            break;
        case CmdRender: {
            const Pixel8 colour = params[1]->u.color.value;
            if (script.busyRender) {
                HostHandle scratch = in->utils->NewHandle(static_cast<uint64_t>(output->width) * 4);
                if (scratch == nullptr) return ErrOutOfMemory;
                std::memset(in->utils->LockHandle(scratch), 1, static_cast<size_t>(output->width) * 4);
                for (int32_t row = 0; row < output->height; ++row)
                    if (const ErrorCode code =
                            in->interact->Progress(in->effectRef, row, output->height * 2)) {
                        in->utils->DisposeHandle(scratch);
                        return code;
                    }
                in->utils->DisposeHandle(scratch);
                result = in->utils->Iterate8(in, output->height, output->height * 2, nullptr, nullptr,
                                             const_cast<Pixel8*>(&colour), PaintColour, output);
            } else {
                result = in->utils->FillWorld(in->effectRef, &colour, nullptr, output);
            }
            if (result == ErrNone) result = script.renderCode;
            if (script.renderMessage != nullptr) {
                out->outFlags |= OutFlagShowMessage;
                in->utils->Strcpy(out->message, script.renderMessage);
            }
            break;
        }
        default:
            break;
    }
    std::lock_guard lock(script.mutex);
    script.seen.push_back(seen);
    return result;
}

class EffectTest : public ::testing::Test {
protected:
    EffectTest() { gScript = &script_; }
    ~EffectTest() override { gScript = nullptr; }

    std::vector<int32_t> Commands() {
        std::vector<int32_t> commands;
        for (const Seen& seen : script_.seen) commands.push_back(seen.command);
        return commands;
    }

    Script script_;
    Host host_;
};

TEST_F(EffectTest, KeepsTheGlobalDataBetweenCommandsAndClearsTheOutputBeforeEach) {
    {
        Effect effect(host_, FakeFilterMain);
        EXPECT_FALSE(effect.IsSetUp());
        EXPECT_EQ(effect.About().Message(), "fake effect 3.4");  // set up first, in the host's order
        ASSERT_TRUE(effect.IsSetUp());
        const HostHandle global = effect.GlobalData();
        EXPECT_EQ(host_.LiveHandles(), 1u);
        ASSERT_EQ(effect.ParamsSetup().code, ErrNone);
        ASSERT_EQ(effect.ParamsSetup().code, ErrNone);  // declared again, not twice over
        EXPECT_EQ(host_.DeclaredParams().size(), 5u);

        HostInput in = host_.NewInput();
        HostOutput out;
        std::memset(&out, 0x77, sizeof out);
        EXPECT_EQ(effect.Command(7, in, out, nullptr, nullptr), ErrNone);
        EXPECT_EQ(in.globalData, global);

        ASSERT_EQ(Commands(),
                  (std::vector<int32_t>{CmdGlobalSetup, CmdAbout, CmdParamsSetup, CmdParamsSetup, 7}));
        for (size_t i = 0; i < script_.seen.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(script_.seen[i].outputClear);
            EXPECT_EQ(script_.seen[i].outGlobal, nullptr);
            EXPECT_EQ(script_.seen[i].inGlobal, i == 0 ? nullptr : global);
        }
        script_.seen.clear();
        // Tear-down happens when the effect goes; the handle comes in both records.
    }
    ASSERT_EQ(Commands(), (std::vector<int32_t>{CmdGlobalSetdown}));
    EXPECT_NE(script_.seen[0].inGlobal, nullptr);
    EXPECT_EQ(script_.seen[0].outGlobal, script_.seen[0].inGlobal);
    EXPECT_EQ(host_.LiveHandles(), 0u);
}

TEST_F(EffectTest, AFailedSetUpKeepsNoStateAndCanBeRepeated) {
    Effect effect(host_, FakeFilterMain);
    host_.FailCall(Op::NewHandle, 1);
    EXPECT_EQ(effect.GlobalSetup().code, ErrOutOfMemory);
    EXPECT_FALSE(effect.IsSetUp());
    EXPECT_EQ(effect.GlobalSetup().code, ErrNone);
    EXPECT_TRUE(effect.IsSetUp());
    EXPECT_EQ(effect.GlobalSetdown().code, ErrNone);
    EXPECT_FALSE(effect.IsSetUp());
    EXPECT_EQ(host_.LiveHandles(), 0u);
}

// A declaration at an index, even the control's own position, is refused as a host refuses
// it; the code ends the plug-in's parameter set-up, and the count stays unwritten.
TEST_F(EffectTest, ParameterSetUpFailsWhenAControlIsDeclaredAtAnIndex) {
    struct Case {
        const char* what;
        std::vector<int32_t> indices;
        ErrorCode code;
        size_t declared;
    };
    const Case cases[] = {
        {"every control appended", {-1, -1, -1, -1, -1}, ErrNone, 5},
        {"each at its own position", {1, 2, 3, 4, 5}, ErrBadArgument, 0},
        {"the third at its own position", {-1, -1, 3, -1, -1}, ErrBadArgument, 2},
        {"the first at the input layer's", {0}, ErrBadArgument, 0},
        {"the last past the end", {-1, -1, -1, -1, 6}, ErrBadArgument, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script_.declareIndices = c.indices;
        Effect effect(host_, FakeFilterMain);
        ASSERT_EQ(effect.GlobalSetup().code, ErrNone);
        const CommandResult params = effect.ParamsSetup();
        EXPECT_EQ(params.code, c.code);
        EXPECT_EQ(params.output.paramCount, c.code == ErrNone ? 6 : 0);
        EXPECT_EQ(host_.DeclaredParams().size(), c.declared);
        EXPECT_EQ(effect.GlobalSetdown().code, ErrNone);
    }
}

TEST_F(EffectTest, RenderFrameSendsFrameSetUpThenRenderIntoAWorldOfTheAskedSize) {
    script_.width = 9;
    script_.height = 7;
    script_.originX = 2;
    script_.originY = 3;
    Effect effect(host_, FakeFilterMain);
    OwnedWorld input = host_.MakeWorld(5, 4);

    FrameRequest request;
    request.input = input.get();
    request.quality = 0;
    request.downsampleX = Ratio{1, 2};
    request.downsampleY = Ratio{1, 3};
    Frame frame = RenderFrame(effect, request);
    ASSERT_EQ(frame.code, ErrNone) << frame.message;
    EXPECT_FALSE(frame.showsMessage);
    EXPECT_EQ(frame.originX, 2);
    EXPECT_EQ(frame.originY, 3);
    ASSERT_TRUE(frame.output);
    EXPECT_EQ(frame.output->width, 9);
    EXPECT_EQ(frame.output->height, 7);
    for (int32_t y = 0; y < 7; ++y)
        for (int32_t x = 0; x < 9; ++x) ASSERT_EQ(frame.output.At8(x, y).green, 20);

    // Without controls of its own the request uses the declared defaults.
    ASSERT_EQ(Commands(), (std::vector<int32_t>{CmdGlobalSetup, CmdParamsSetup, CmdFrameSetup, CmdRender}));
    for (const Seen* seen : {&script_.seen[2], &script_.seen[3]}) {
        EXPECT_EQ(seen->layer.pixels, input->pixels);
        EXPECT_EQ(seen->layer.width, 5);
        EXPECT_EQ(seen->quality, 0);
        EXPECT_EQ(seen->downsampleX.den, 2u);
        EXPECT_EQ(seen->downsampleY.den, 3u);
        ASSERT_EQ(seen->controls.size(), 5u);
        EXPECT_EQ(seen->controls[0].type, ParamTypeColor);
        EXPECT_EQ(seen->controls[1].u.angle.value, 45 << 16);
        EXPECT_EQ(seen->controls[4].u.slider.value, 3 << 16);
    }
    const Seen& render = script_.seen[3];
    EXPECT_EQ(render.originX, 2);
    EXPECT_EQ(render.originY, 3);
    EXPECT_EQ(render.output.pixels, frame.output->pixels);

    // The caller's own values.
    std::vector<ParamRecord> controls = host_.DeclaredParams();
    SetValue(controls[1], 90 << 16);
    SetValue(controls[2], 7 << 16);
    SetColour(controls[0], Pixel8{255, 1, 99, 3});
    request.params = controls;
    script_.seen.clear();
    frame = RenderFrame(effect, request);
    ASSERT_EQ(frame.code, ErrNone);
    EXPECT_EQ(frame.output.At8(8, 6).green, 99);
    ASSERT_EQ(Commands(), (std::vector<int32_t>{CmdFrameSetup, CmdRender}));
    EXPECT_EQ(script_.seen[0].controls[1].u.angle.value, 90 << 16);
    EXPECT_EQ(script_.seen[0].controls[2].u.slider.value, 7 << 16);
}

TEST_F(EffectTest, RenderFrameRefusesSizesThatAreNotPositive) {
    Effect effect(host_, FakeFilterMain);
    OwnedWorld input = host_.MakeWorld(5, 4);
    FrameRequest request;
    request.input = input.get();
    for (const auto& [width, height] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{-3, 4}}) {
        SCOPED_TRACE(::testing::Message() << width << " x " << height);
        script_.width = width;
        script_.height = height;
        script_.seen.clear();
        const Frame frame = RenderFrame(effect, request);
        EXPECT_EQ(frame.code, ErrBadArgument);
        EXPECT_THAT(frame.message, HasSubstr(std::to_string(width) + " x " + std::to_string(height)));
        EXPECT_FALSE(frame.output);
        const std::vector<int32_t> commands = Commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), CmdRender), 0);
    }
    EXPECT_EQ(host_.LiveWorlds(), 1u);  // the input only
}

TEST_F(EffectTest, RenderFrameReturnsTheRendersCodeAndMessage) {
    script_.width = script_.height = 3;
    script_.renderCode = ErrOutOfMemory;
    script_.renderMessage = "out of memory";
    Effect effect(host_, FakeFilterMain);
    OwnedWorld input = host_.MakeWorld(2, 2);
    FrameRequest request;
    request.input = input.get();
    const Frame frame = RenderFrame(effect, request);
    EXPECT_EQ(frame.code, ErrOutOfMemory);
    EXPECT_EQ(frame.message, "out of memory");
    EXPECT_TRUE(frame.showsMessage);
}

TEST_F(EffectTest, FramesRenderConcurrentlyFromSeveralThreads) {
    script_.width = 64;
    script_.height = 48;
    script_.busyRender = true;
    host_.SetIterateThreads(2);
    Effect effect(host_, FakeFilterMain);
    ASSERT_EQ(effect.ParamsSetup().code, ErrNone);
    OwnedWorld input = host_.MakeWorld(8, 8);
    host_.ResetCounts();

    constexpr int kThreads = 8;
    constexpr int kFrames = 12;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kFrames; ++i) {
                FrameRequest request;
                request.input = input.get();
                request.params = host_.DeclaredParams();
                SetColour(request.params[0],
                          Pixel8{255, static_cast<uint8_t>(t), static_cast<uint8_t>(i), 0});
                const Frame frame = RenderFrame(effect, request);
                bool good = frame.code == ErrNone && frame.output && frame.output->width == 64;
                for (int32_t y = 0; good && y < 48; ++y)
                    for (int32_t x = 0; good && x < 64; ++x)
                        good = frame.output.At8(x, y).red == t && frame.output.At8(x, y).green == i;
                if (!good) ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_THAT(failures, ::testing::Each(0));
    constexpr uint64_t frames = kThreads * kFrames;
    EXPECT_EQ(host_.CallCount(Op::NewHandle), frames);
    EXPECT_EQ(host_.CallCount(Op::Iterate8), frames);
    EXPECT_EQ(host_.CallCount(Op::Progress), frames * 48);
    EXPECT_EQ(host_.TotalCalls(), frames * (48 + 4));
    EXPECT_EQ(host_.LiveHandles(), 1u);  // the global data only
    EXPECT_EQ(host_.LiveWorlds(), 1u);   // the input only
}

}  // namespace
}  // namespace vmx::host
