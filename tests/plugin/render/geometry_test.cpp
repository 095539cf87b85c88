// The output size and origin that frame set-up asks for, and the shadow offset behind them.
#include <gtest/gtest.h>

#include "plugin/render/shadow_offset.h"
#include "tests/fixture/plugin_fixture.h"

namespace vmx::testing {
namespace {

using GeometryTest = EffectTest;

// The two offsets are rounded separately and their sizes added, so a shift to the left grows the
// output as much as one to the right. The first case moves 4.33 pixels across and 2.5 down: 100 +
// 4 + 1 gives 105, and 80 + 3 + 1 gives 84.
TEST_F(GeometryTest, OutputGrowsByTheWholeOffsetOnePixelAndTheBlur) {
    struct Case {
        const char* what;
        Controls controls;
        int32_t inW, inH;
        Ratio across, down;
        int32_t width, height, originX, originY;
    };
    // Blur adds twice its scaled amount to the size but once to the origin, which is truncated:
    // 2.5 adds 5 to the width and 2 to the origin. The shift reaches the origin when it points
    // left or up. In the {30, 12} case 5.196 up plus a blur of 1.667 is 6.86, which comes out as
    // 6.
    const Case cases[] = {
        {"angle 120, distance 5", {120, 5, 0, 0}, 100, 80, {1, 1}, {1, 1}, 105, 84, 0, 0},
        {"with blur 5", {120, 5, 5, 0}, 100, 80, {1, 1}, {1, 1}, 115, 94, 5, 5},
        {"angle 0 moves up", {0, 5, 0, 0}, 100, 80, {1, 1}, {1, 1}, 101, 86, 0, 5},
        {"angle 270 moves left", {270, 5, 0, 0}, 100, 80, {1, 1}, {1, 1}, 106, 81, 5, 0},
        {"no shift at all", {120, 0, 0, 0}, 100, 80, {1, 1}, {1, 1}, 101, 81, 0, 0},
        {"blur 2.5 truncates the origin", {120, 0, 2.5, 0}, 100, 80, {1, 1}, {1, 1}, 106, 86, 2, 2},
        {"half resolution", {120, 5, 0, 0}, 50, 40, {1, 2}, {1, 2}, 53, 42, 0, 0},
        {"half resolution with blur", {120, 5, 5, 0}, 50, 40, {1, 2}, {1, 2}, 58, 47, 2, 2},
        // Each axis by its own factor: vx by the horizontal one, vy by the vertical one, the
        // blur's growth by their mean.
        {"1/2 across, 1/3 down", {120, 5, 0, 0}, 100, 80, {1, 2}, {1, 3}, 103, 82, 0, 0},
        {"1/3 across, 1/2 down", {120, 5, 0, 0}, 100, 80, {1, 3}, {1, 2}, 102, 82, 0, 0},
        {"2/5 across, 3/7 down, blur 5", {120, 5, 5, 0}, 100, 80, {2, 5}, {3, 7}, 107, 86, 2, 2},
        {"5/6 across, 1/2 down, blur 2.5", {30, 12, 2.5, 0}, 100, 80, {5, 6}, {1, 2}, 109, 89, 1, 6},
        {"3/4 across, 2/9 down, to the left", {210, 40, 0, 0}, 100, 80, {3, 4}, {2, 9}, 116, 89, 15, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host::OwnedWorld input = host_.MakeWorld(c.inW, c.inH);
        const HostOutput out = FrameSetup(*input, c.controls, c.across, c.down);
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.height, c.height);
        EXPECT_EQ(out.originX, c.originX);
        EXPECT_EQ(out.originY, c.originY);
    }
}

// The size meets the limit after multiplication by the denominator. At 1/2, an input of 14999
// gives 15000, and twice that is exactly 30000, so it stays; an input of 15000 gives 15001, twice
// that is 30002, and the width becomes 30000 itself, not half of it.
TEST_F(GeometryTest, TheLimitIsThirtyThousandWhateverTheDownsample) {
    struct Case {
        int32_t inW;
        uint32_t den;
        int32_t width;
    };
    // Distance 0 and blur 0: the computed width is the input's plus one.
    const Case cases[] = {{30000, 1, 30000}, {29999, 1, 30000}, {29998, 1, 29999},
                          {15000, 2, 30000}, {14999, 2, 15000}, {10000, 3, 30000}, {9999, 3, 10000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.inW << " at 1/" << c.den);
        host::OwnedWorld wide = host_.MakeWorld(c.inW, 1);
        EXPECT_EQ(FrameSetup(*wide, {120, 0, 0, 0}, {1, c.den}, {1, 1}).width, c.width);
        // The same numbers on the other axis, with the denominator moved to the vertical factor,
        // so a limit that read the wrong factor would show here.
        host::OwnedWorld tall = host_.MakeWorld(1, c.inW);
        const HostOutput out = FrameSetup(*tall, {120, 0, 0, 0}, {1, 1}, {1, c.den});
        EXPECT_EQ(out.height, c.width);
        EXPECT_EQ(out.originY, 0);
    }
}

TEST_F(GeometryTest, ShadowOffsetsRoundHalvesAwayFromZero) {
    struct Case {
        double angle, distance;
        Ratio across, down;
        Fixed16 offsetX, offsetY;
    };
    const Case cases[] = {
        {120, 5, {1, 1}, {1, 1}, 283779, 163840},  // 2.5 pixels down exactly
        {120, 5, {1, 2}, {1, 2}, 141890, 81920},
        {0, 5, {1, 1}, {1, 1}, 0, -327680},
        {90, 5, {1, 1}, {1, 1}, 327680, 0},
        {180, 5, {1, 1}, {1, 1}, 0, 327680},
        {270, 1.5, {1, 1}, {1, 1}, -98304, 0},
        // Each axis by its own factor.
        {120, 5, {1, 2}, {1, 3}, 141890, 54613},
        {120, 5, {1, 3}, {1, 2}, 94593, 81920},
        {120, 5, {2, 5}, {3, 7}, 113512, 70217},
        {30, 12, {5, 6}, {1, 2}, 327680, -340535},
        {210, 40, {3, 4}, {2, 9}, -983040, 504496},
    };
    host::HostScope scope(host_);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.angle << " " << c.distance << " at " << c.across.num << "/"
                                          << c.across.den << " across, " << c.down.num << "/" << c.down.den
                                          << " down");
        HostInput in = host_.NewInput();
        in.downsampleX = c.across;
        in.downsampleY = c.down;
        // Angle and distance go in as fixed-point numbers, the angle in degrees, while the
        // downsample factors are read from the input record set just above.
        const ShadowOffset offset = ComputeShadowOffset(&in, ToFixed(c.angle), ToFixed(c.distance));
        EXPECT_EQ(offset.offsetX, c.offsetX);
        EXPECT_EQ(offset.offsetY, c.offsetY);
    }
}

}  // namespace
}  // namespace vmx::testing
