// Whole frames through the loaded plug-in, pixel by pixel against the direct evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>

#include "tests/plugin/render/reference_frame.h"
#include "tests/fixture/plugin_fixture.h"

namespace vmx::testing {
namespace {

// A soft-edged disc with some noise, so every alpha value between 0 and 255 occurs.
host::OwnedWorld SoftLayer(host::Host& host, int32_t width, int32_t height, uint32_t seed, ReferenceInput* reference) {
    // The pixels and the reference alpha are filled in the same loop, so the plug-in and the
    // direct evaluation start from identical coverage.
    host::OwnedWorld world = host.MakeWorld(width, height);
    std::mt19937 random(seed);
    reference->width = width;
    reference->height = height;
    reference->alpha.assign(static_cast<size_t>(width) * height, 0);
    const double cx = width * 0.45, cy = height * 0.55, radius = std::min(width, height) * 0.35;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double edge = radius - std::hypot(x - cx, y - cy);
            // The edge ramps over 2.5 pixels, from 1.25 outside the radius to 1.25 inside. Noise
            // of 0 to 25 on top of at most 230 keeps the sum within 255, so the cast below cannot
            // overflow.
            const double soft = std::clamp(edge / 2.5 + 0.5, 0.0, 1.0) * 230 + (random() % 26);
            const auto alpha = static_cast<uint8_t>(soft);
            // The layer's colours are not recorded in the reference, so a result that depended on
            // them would fail the comparison.
            world.At8(x, y) = Pixel8{alpha, static_cast<uint8_t>(random()), 7, 9};
            reference->alpha[static_cast<size_t>(y) * width + x] = alpha;
        }
    }
    return world;
}

int32_t RoundHalfAwayForTest(double value) { return static_cast<int32_t>(std::trunc(value + (value < 0 ? -0.5 : 0.5))); }

struct Case {
    Controls controls;
    int32_t quality;
    uint32_t downsample;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << "angle " << c.controls.angle << " distance " << c.controls.distance << " blur " << c.controls.blur
        << " intensity " << c.controls.intensity << " quality " << c.quality << " at 1/" << c.downsample;
}

class FramesTest : public EffectTest, public ::testing::WithParamInterface<Case> {};

TEST_P(FramesTest, MatchesTheDirectEvaluation) {
    const Case& c = GetParam();
    const int32_t width = c.downsample == 1 ? 29 : 15;
    const int32_t height = c.downsample == 1 ? 21 : 11;
    ReferenceInput input;
    host::OwnedWorld layer = SoftLayer(host_, width, height, 7 + c.downsample, &input);
    const host::Frame frame = Render(*layer, c.controls, c.quality, c.downsample);
    // Stops here on an error, because the output world is read from now on.
    ASSERT_EQ(frame.code, ErrNone) << frame.message;

    const double ds = 1.0 / c.downsample;
    // Angle 0 points up and grows clockwise. For 120 degrees and distance 5, a is -30 degrees, so
    // vx is about 4.33 and vy about -2.5.
    const double a = (90 - c.controls.angle) * 0.017453292519943295;
    const double vx = (1 * (std::cos(a) * c.controls.distance)) / c.downsample;
    const double vy = (1 * (std::sin(a) * c.controls.distance)) / c.downsample;
    const int32_t offsetX = RoundHalfAwayForTest(vx * 65536);
    // Rows count downwards while vy points up, hence the negation. It comes after the rounding; in
    // the example above the copy moves 2.5 rows down.
    const int32_t offsetY = -RoundHalfAwayForTest(vy * 65536);

    ReferenceSettings s;
    s.outputWidth = frame.output->width;
    s.outputHeight = frame.output->height;
    // Division and remainder both truncate towards zero, so whole part and fraction have the same
    // sign and add up to the offset: -1.5 pixels splits into -1 and -0.5.
    s.placeX = frame.originX + offsetX / 65536;
    s.placeY = frame.originY + offsetY / 65536;
    // Only quality 1 places the copy between pixels. The other qualities drop the fraction, so an
    // offset of 2.5 is drawn at 2.
    if (c.quality == 1) {
        s.fractionX = offsetX % 65536;
        s.fractionY = offsetY % 65536;
    }
    // Whether to blur is decided on the full-size amount, but the radius comes from the
    // downsampled one. Testing the scaled amount instead would skip the blur for tiny values at
    // 1/4.
    if (ToFixed(c.controls.blur) != 0) {
        s.radius = ReferenceRadius(RoundHalfAwayForTest(ds * c.controls.blur * 65536));
        s.gain = ReferenceGain(ToFixed(c.controls.intensity));
    }
    s.red = c.controls.colour.red;
    s.green = c.controls.colour.green;
    s.blue = c.controls.colour.blue;
    const std::vector<ReferencePixel> expected = RenderReference(input, s);

    int mismatches = 0;
    for (int32_t y = 0; y < s.outputHeight; ++y) {
        for (int32_t x = 0; x < s.outputWidth; ++x) {
            const Pixel8 got = frame.output.At8(x, y);
            const ReferencePixel want = expected[static_cast<size_t>(y) * s.outputWidth + x];
            if (got.alpha != want.alpha || got.red != want.red || got.green != want.green || got.blue != want.blue) {
                // Counts every differing pixel but reports just the first five. The message shows
                // alpha only, so equal numbers in it mean that a colour channel differs.
                if (++mismatches <= 5)
                    ADD_FAILURE() << "pixel " << x << "," << y << ": alpha " << int{got.alpha} << " want "
                                  << int{want.alpha};
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// The inner braces hold angle, distance, blur, intensity and optionally the colour; quality and
// the downsample divisor follow. Together the rows cover whole and fractional offsets, no blur, no
// distance, and high gain.
const Case kCases[] = {
    {{120, 5, 5, 0}, 1, 1},
    {{120, 5, 5, 0}, 0, 1},
    {{0, 3, 0, 0, {255, 40, 80, 120}}, 1, 1},
    {{45, 7.3, 2.5, 50}, 1, 1},
    {{200, 12.7, 10, 600, {0, 255, 255, 255}}, 1, 1},
    {{300, 1.2, 1, 100}, 1, 1},
    {{90, 0, 3, 0}, 1, 1},
    {{135, 2.2, 50, 0}, 1, 1},   // a radius far larger than the layer
    {{330, 4.5, 7.7, 250}, 0, 1},
    {{-45, 300, 4, 0}, 1, 1},    // the copy lands outside the layer's own area
    {{120, 5, 5, 0}, 1, 2},
    {{45, 7.3, 2.5, 50}, 1, 2},
    {{250, 9.9, 13, 300}, 1, 2},
    {{10, 3, 0, 0}, 0, 2},
    // Quality 2 is not high: drawn as draft.
    {{300, 2.7, 3, 40}, 2, 1},
    {{60, 4.4, 0, 0}, 2, 1},
    // A raw Blur of 1 (1/65536 pixel) blurs at radius 2 and keeps the blurred alpha.
    {{120, 5, 1.0 / 65536, 0}, 1, 1},
    {{75, 3.3, 1.0 / 65536, 300, {255, 30, 60, 90}}, 0, 2},
    // At 1/4 that amount rounds to 0: still blurred, at radius 2.
    {{120, 5, 1.0 / 65536, 0}, 1, 4},
};

INSTANTIATE_TEST_SUITE_P(ParameterSets, FramesTest, ::testing::ValuesIn(kCases));

}  // namespace
}  // namespace vmx::testing
