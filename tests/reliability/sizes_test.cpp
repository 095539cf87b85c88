// Sizes and their arithmetic: what the host accepts and refuses, byte counts that overflow 32
// bits, the 30000 output limit on each axis at several downsample factors, the shift engine's
// 32767 limit and blur radii larger than the layer, whole frames checked pixel by pixel
// against the direct evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "host/checked_size.h"
#include "tests/plugin/blur/blur_reference.h"
#include "tests/plugin/render/reference_frame.h"
#include "tests/reliability/session.h"

namespace vmx::reliability {
namespace {

using testing::ReferenceInput;
using testing::ReferencePixel;
using testing::ReferenceSettings;

struct WorldSize {
    int32_t width, height, flags;
    ErrorCode code;
    int32_t rowBytes;  // when made
};

// Within a 32-bit count or not, every size is either made whole or refused before a byte is
// allocated.
TEST(HostSizes, WorldsAreMadeWholeOrRefusedWithNothingAllocated) {
    const WorldSize kSizes[] = {
        {0, 5, 0, ErrNone, 0},
        {5, 0, 0, ErrNone, 64},
        {1, 1, 0, ErrNone, 64},
        {1, 1, WorldFlagDeep, ErrNone, 64},
        {30000, 1, 0, ErrNone, 120000},
        {-1, 1, 0, ErrBadArgument, 0},
        {1, INT32_MIN, 0, ErrBadArgument, 0},
        {1, 1, 2, ErrBadArgument, 0},          // an unknown flag
        {INT32_MAX, 1, 0, ErrOutOfMemory, 0},  // the row alone overflows 32 bits
        {536870912, 1, 0, ErrOutOfMemory, 0},  // 2^31 bytes a row
        {268435456, 1, WorldFlagDeep, ErrOutOfMemory, 0},
        {65536, 65536, 0, ErrOutOfMemory, 0},            // 2^34 bytes: 0 in 32 bits
        {46341, 46341, 0, ErrOutOfMemory, 0},            // the pixel count overflows 31 bits
        {30000, 30000, WorldFlagDeep, ErrNone, 240000},  // the largest deep output, 7.2e9 bytes
    };
    host::Host host;
    for (const WorldSize& s : kSizes) {
        SCOPED_TRACE(::testing::Message() << s.width << " x " << s.height << " flags " << s.flags);
        host::OwnedWorld world;
        EXPECT_EQ(host.TryMakeWorld(s.width, s.height, s.flags, &world), s.code);
        EXPECT_EQ(host.LiveWorlds(), s.code == ErrNone ? 1u : 0u);
        if (s.code == ErrNone) {
            EXPECT_EQ(world->rowBytes, s.rowBytes);
            EXPECT_EQ(world->width, s.width);
            EXPECT_EQ(world->height, s.height);
        } else {
            EXPECT_FALSE(world);
            EXPECT_THROW(host.MakeWorld(s.width, s.height, s.flags), std::invalid_argument);
        }
    }
    EXPECT_EQ(host.LiveWorlds(), 0u);
}

// 2^32 bytes, which a 32-bit count would take for 0: the last pixel lies where it should and
// belongs to the world.
TEST(HostSizes, AWorldOfFourGibibytesReachesItsLastPixel) {
    host::Host host;
    host::OwnedWorld world = host.MakeWorld(32768, 32768);
    EXPECT_EQ(world->rowBytes, 131072);
    world.At8(32767, 32767) = Pixel8{1, 2, 3, 4};
    world.At8(0, 0) = Pixel8{5, 6, 7, 8};
    const uint8_t* last = world->pixels + (uint64_t{1} << 32) - 4;
    EXPECT_EQ(last[0], 1);
    EXPECT_EQ(last[3], 4);
    EXPECT_EQ(world->pixels[0], 5);
}

TEST(HostSizes, HandlesBeyondTheLimitAreRefusedAndLargeOnesAreWhole) {
    host::Host host;
    host::HostScope scope(host);
    HostInput in = host.NewInput();
    EXPECT_EQ(in.utils->NewHandle(host::kMaxBlockBytes + 1), nullptr);
    EXPECT_EQ(in.utils->NewHandle(UINT64_MAX), nullptr);
    EXPECT_EQ(host.LiveHandles(), 0u);
    const uint64_t size = (uint64_t{1} << 32) + 3;
    HostHandle handle = in.utils->NewHandle(size);
    ASSERT_NE(handle, nullptr);
    auto* bytes = static_cast<uint8_t*>(in.utils->LockHandle(handle));
    bytes[size - 1] = 0xAB;
    bytes[0] = 0xCD;
    EXPECT_EQ(bytes[size - 1], 0xAB);
    in.utils->DisposeHandle(handle);
    EXPECT_EQ(host.LiveHandles(), 0u);
}

TEST(HostSizes, ARowPaddingThatOverflowsThePitchIsRefused) {
    host::Host host;
    host.SetRowPadding(INT32_MAX - 10);
    host::OwnedWorld world;
    EXPECT_EQ(host.TryMakeWorld(1, 1, 0, &world), ErrOutOfMemory);
    host.SetRowPadding(INT32_MAX - 63);
    EXPECT_EQ(host.TryMakeWorld(0, 1, 0, &world), ErrNone);  // no pixels, a pitch that just fits
    EXPECT_EQ(world->rowBytes, INT32_MAX - 63);
}

struct FrameCase {
    const char* name;
    int32_t width, height;
    Controls controls;
    uint32_t downsampleX, downsampleY;
    int32_t askedWidth, askedHeight;  // 0: not worked out here; the pixels are still checked
    int32_t originX, originY;
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

Controls Flat(double blur = 0) {
    return Controls{120, 0, blur, 0, {255, 40, 80, 120}};
}

// No distance and no blur: the output is the layer plus one pixel each way, limited to 30000
// where the denominator times the width exceeds it (30000 itself, whatever the factor).
const FrameCase kFrames[] = {
    {"EmptyWidth", 0, 7, Flat(), 1, 1, 1, 8, 0, 0},
    {"EmptyHeight", 7, 0, Flat(), 1, 1, 8, 1, 0, 0},
    {"OnePixel", 1, 1, Flat(), 1, 1, 2, 2, 0, 0},
    {"WidthJustWithinTheLimit", 29999, 1, Flat(), 1, 1, 30000, 2, 0, 0},
    {"WidthOverTheLimit", 30000, 1, Flat(), 1, 1, 30000, 2, 0, 0},
    {"HeightOverTheLimit", 1, 30000, Flat(), 1, 1, 2, 30000, 0, 0},
    {"HalfWidthAtTheLimit", 14999, 1, Flat(), 2, 2, 15000, 2, 0, 0},
    {"HalfWidthOverTheLimit", 15000, 1, Flat(), 2, 2, 30000, 2, 0, 0},
    {"HalfHeightOverTheLimit", 1, 15000, Flat(), 2, 2, 2, 30000, 0, 0},
    {"ThirdWidthAtTheLimit", 9999, 2, Flat(), 3, 3, 10000, 3, 0, 0},
    {"ThirdWidthOverTheLimit", 10000, 1, Flat(), 3, 3, 30000, 2, 0, 0},
    {"HalfWidthOnlyOverTheLimit", 15000, 1, Flat(), 2, 1, 30000, 2, 0, 0},
    {"BlurredWidthOverTheLimit", 30000, 1, Flat(2), 1, 1, 30000, 6, 2, 2},
    {"HalfBlurredHeightOverTheLimit", 1, 30000, Flat(3), 2, 2, 5, 30000, 1, 1},
    // Radii far beyond the layer: every tap but a few lands outside it.
    {"RadiusFiftyOnOnePixel", 1, 1, Controls{45, 2.5, 50, 600, {255, 1, 2, 3}}, 1, 1, 0, 0, 0, 0},
    {"RadiusTwentyFiveAtHalfResolution", 3, 2, Controls{200, 3.3, 50, 0, {255, 9, 8, 7}}, 2, 2, 0, 0, 0, 0},
    {"RadiusEightOnFiveByFour", 5, 4, Controls{300, 1.2, 7.7, 100, {255, 50, 60, 70}}, 1, 1, 0, 0, 0, 0},
};

class FrameSizesTest : public ::testing::TestWithParam<FrameCase> {
  protected:
    FrameSizesTest() : effect_(host_, EntryPoint()) { EXPECT_EQ(effect_.ParamsSetup().code, ErrNone); }

    host::Host host_;
    host::Effect effect_;
};

int32_t RoundHalfAway(double value) {
    return static_cast<int32_t>(std::trunc(value + (value < 0 ? -0.5 : 0.5)));
}

TEST_P(FrameSizesTest, RendersTheAskedSizeAndMatchesTheDirectEvaluation) {
    const FrameCase& c = GetParam();
    host::OwnedWorld layer = SoftLayer(host_, c.width, c.height, 31);
    host::FrameRequest request;
    request.input = layer.get();
    request.params = ControlValues(host_.DeclaredParams(), c.controls);
    request.downsampleX = Ratio{1, c.downsampleX};
    request.downsampleY = Ratio{1, c.downsampleY};
    const host::Frame frame = host::RenderFrame(effect_, request);
    ASSERT_EQ(frame.code, ErrNone) << frame.message;
    if (c.askedWidth != 0) {
        EXPECT_EQ(frame.output->width, c.askedWidth);
        EXPECT_EQ(frame.output->height, c.askedHeight);
        EXPECT_EQ(frame.originX, c.originX);
        EXPECT_EQ(frame.originY, c.originY);
    }

    ReferenceInput input{c.width, c.height, {}};
    for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x) input.alpha.push_back(layer.At8(x, y).alpha);
    const double a = (90 - c.controls.angle) * 0.017453292519943295;
    const int32_t offsetX = RoundHalfAway(std::cos(a) * c.controls.distance / c.downsampleX * 65536);
    const int32_t offsetY = -RoundHalfAway(std::sin(a) * c.controls.distance / c.downsampleY * 65536);
    ReferenceSettings s;
    s.outputWidth = frame.output->width;
    s.outputHeight = frame.output->height;
    s.placeX = frame.originX + offsetX / 65536;
    s.placeY = frame.originY + offsetY / 65536;
    s.fractionX = offsetX % 65536;
    s.fractionY = offsetY % 65536;
    if (c.controls.blur != 0) {
        const double mean = (1.0 / c.downsampleX + 1.0 / c.downsampleY) * 0.5;
        s.radius = testing::ReferenceRadius(RoundHalfAway(mean * c.controls.blur * 65536));
        s.gain = testing::ReferenceGain(ToFixed(c.controls.intensity));
    }
    s.red = c.controls.colour.red;
    s.green = c.controls.colour.green;
    s.blue = c.controls.colour.blue;
    const std::vector<ReferencePixel> expected = testing::RenderReference(input, s);
    int mismatches = 0;
    for (int32_t y = 0; y < s.outputHeight; ++y) {
        for (int32_t x = 0; x < s.outputWidth; ++x) {
            const Pixel8 got = frame.output.At8(x, y);
            const ReferencePixel want = expected[static_cast<size_t>(y) * s.outputWidth + x];
            if (got.alpha != want.alpha || got.red != want.red || got.green != want.green ||
                got.blue != want.blue)
                if (++mismatches <= 5)
                    ADD_FAILURE() << "pixel " << x << ", " << y << ": alpha " << int{got.alpha} << ", want "
                                  << int{want.alpha};
        }
    }
    EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, FrameSizesTest, ::testing::ValuesIn(kFrames),
                         [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

// Downsample denominators of 0 lie outside what the host sends: frame set-up then asks for
// more than the host makes, and the frame is refused with the size in its message before a
// pixel is allocated.
TEST_F(FrameSizesTest, AnOutputLargerThanTheHostMakesIsRefusedWithAClearMessage) {
    host::OwnedWorld layer = SoftLayer(host_, 4, 4, 1);
    host::FrameRequest request;
    request.input = layer.get();
    request.params = ControlValues(host_.DeclaredParams(), Controls{120, 5, 5, 0});
    request.downsampleX = Ratio{1, 0};
    request.downsampleY = Ratio{1, 0};
    const host::Frame frame = host::RenderFrame(effect_, request);
    EXPECT_EQ(frame.code, ErrOutOfMemory);
    EXPECT_EQ(frame.message, "host cannot make a 2147483647 x 2147483647 output");
    EXPECT_FALSE(frame.output);
    EXPECT_EQ(host_.LiveWorlds(), 1u);
}

// The render never gets more than 30000 pixels a line from our host, but a world beyond the
// shift engine's 32767 is refused by the engine, not walked past its end.
TEST_F(FrameSizesTest, TheShiftRefusesLinesBeyondItsLimit) {
    host::OwnedWorld layer = SoftLayer(host_, 4, 1, 2);
    std::vector<ParamRecord> controls = ControlValues(host_.DeclaredParams(), Controls{90, 0.5, 0, 0});
    ParamRecord input{};
    input.type = ParamTypeLayer;
    input.u.layer = *layer;
    ParamRecord* params[6] = {&input, &controls[0], &controls[1], &controls[2], &controls[3], &controls[4]};
    for (const auto& [width, code] : {std::pair{32767, ErrNone}, std::pair{32768, ErrBadArgument}}) {
        SCOPED_TRACE(width);
        host::OwnedWorld output = host_.MakeWorld(width, 2);
        HostInput in = host_.NewInput();
        HostOutput out{};
        EXPECT_EQ(effect_.Command(CmdRender, in, out, params, output.get()), code);
        if (code == ErrNone) {
            // Half a pixel to the right: the first pixel keeps half the layer's alpha.
            EXPECT_EQ(output.At8(0, 0).alpha, 255 - (layer.At8(0, 0).alpha + 1) / 2);
            EXPECT_EQ(output.At8(width - 1, 1).alpha, 255);
        }
    }
    EXPECT_EQ(host_.LiveWorlds(), 1u);
}

// The 30000 limit compares the denominator times the width in 32 bits, so an absurd factor
// wraps past it: a 32800-wide layer at 1/261849 across with Blur 4 asks for 32805 columns
// (261849 x 32805 is 21853 modulo 2^32). The blur cannot address such a world, at either
// quality and on either path, and refuses it rather than blur it one way or another.
TEST_F(FrameSizesTest, TheBlurRefusesAWorldBeyondItsLimitThatAWrappedFactorAsksFor) {
    host::OwnedWorld layer = SoftLayer(host_, 32800, 1, 5);
    const size_t handles = host_.LiveHandles();
    for (const int32_t quality : {0, 1}) {
        for (const bool plain : {true, false}) {
            SCOPED_TRACE(::testing::Message()
                         << "quality " << quality << (plain ? ", plain path" : ", vector path"));
            blurtest::SimdSwitch path(plain);
            host::FrameRequest request;
            request.input = layer.get();
            request.params = ControlValues(host_.DeclaredParams(), Controls{120, 0, 4, 0});
            request.quality = quality;
            request.downsampleX = Ratio{1, 261849};
            const host::Frame frame = host::RenderFrame(effect_, request);
            ASSERT_TRUE(frame.output);
            EXPECT_EQ(frame.output->width, 32805);
            EXPECT_EQ(frame.code, ErrBadArgument);
        }
    }
    EXPECT_EQ(host_.LiveHandles(), handles);
}

}  // namespace
}  // namespace vmx::reliability
