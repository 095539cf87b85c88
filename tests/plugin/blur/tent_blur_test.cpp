/*
 * Checks the tent blur of an 8-bit alpha plane, from its two parameter conversions up to the
 * complete two-pass result. BlurPlane allocates the buffers and runs TentBlurAlpha in place, and
 * the tests compare what comes back with hand-worked planes or with ReferenceBlur. ReferenceBlur
 * recomputes the same result from closed forms, rows first and then columns, because the rounding
 * after the row step feeds into the column step. The random planes come from a fixed seed, so a
 * failure repeats.
 */
#include <gtest/gtest.h>

#include <vector>

#include "plugin/blur/tent_blur.h"
#include "tests/plugin/blur/blur_reference.h"

namespace vmx {
namespace {

using blurtest::ColumnClosedForm;
using blurtest::GainMultiplierOf;
using blurtest::RowClosedForm;
using blurtest::TentSum;

// The radius is clamped to 2..50, and negative amounts give 2. Rounding up ignores an excess of a
// single 1/65536: 131073 (2 pixels and one unit) stays at 2, while 131074 becomes 3.
TEST(BlurRadius, RoundsUpToWholePixelsWithinTwoToFifty) {
    struct Case {
        Fixed16 amount;
        int32_t radius;
    };
    const Case cases[] = {{0, 2},           {65536, 2},           {131072, 2},         {131073, 2},
                          {131074, 3},      {163840, 3},          {327680, 5},         {360448, 6},
                          {50 * 65536, 50}, {51 * 65536, 50},     {60 * 65536, 50},    {-65536, 2},
                          {-1, 2},          {49 * 65536 + 1, 49}, {49 * 65536 + 2, 50}};
    for (const Case& c : cases) EXPECT_EQ(BlurRadius(c.amount), c.radius) << c.amount;
}

// The hundredth is truncated in 16.16 units: 99 adds nothing, 100 adds one unit. An intensity of
// 600 gives 458752, a gain of 7.
TEST(BlurGain, IsOnePlusIntensityOverOneHundred) {
    struct Case {
        Fixed16 intensity, gain;
    };
    const Case cases[] = {{0, 65536},          {99, 65536},           {100, 65537},
                          {50 * 65536, 98304}, {100 * 65536, 131072}, {600 * 65536, 458752}};
    for (const Case& c : cases) EXPECT_EQ(BlurGain(c.intensity), c.gain) << c.intensity;
}

// The plane blurred in place, as the driver does it: source and destination are one plane.
std::vector<uint8_t> BlurPlane(std::vector<uint8_t> plane, int32_t width, int32_t height, Fixed16 amount,
                               Fixed16 intensity) {
    // The intermediate holds one 16-bit sample per pixel, hence the doubled size here and the
    // doubled row pitch in the call below.
    std::vector<uint8_t> intermediate(static_cast<size_t>(width * height * 2));
    std::vector<uint8_t> scratch(static_cast<size_t>(std::max(width, height) * 8));
    const Rect16 rect{
        .top = 0, .left = 0, .bottom = static_cast<int16_t>(height), .right = static_cast<int16_t>(width)};
    TentBlurAlpha(amount, intensity, rect, rect, PlaneRef{.address = plane.data(), .rowBytes = width},
                  PlaneRef{.address = intermediate.data(), .rowBytes = 2 * width},
                  PlaneRef{.address = plane.data(), .rowBytes = width}, scratch.data());
    return plane;
}

TEST(TentBlurAlpha, PlaneExamples) {
    const std::vector<uint8_t> opaque6(36, 255);
    // At radius 2 the weights are 1, 2, 1 over 4 and pixels outside the plane count as zero. An
    // edge keeps 3/4 of 255, which is 191, and a corner keeps 9/16, which is 143.
    const std::vector<uint8_t> r2 = {143, 191, 191, 191, 191, 143, 191, 255, 255, 255, 255, 191,
                                     191, 255, 255, 255, 255, 191, 191, 255, 255, 255, 255, 191,
                                     191, 255, 255, 255, 255, 191, 143, 191, 191, 191, 191, 143};
    std::vector<uint8_t> dot(49, 0);
    dot[24] = 255;
    EXPECT_EQ(BlurPlane(opaque6, 6, 6, 2 * 65536, 0), r2);
    // Radius 3 weighs 1, 2, 3, 2, 1 over 9. The corner keeps 6/9 in both directions, giving 113,
    // and the next pixel 8/9 by 6/9, giving 151.
    const std::vector<uint8_t> r3 = BlurPlane(opaque6, 6, 6, 3 * 65536, 0);
    EXPECT_EQ(std::vector<uint8_t>(r3.begin(), r3.begin() + 6),
              (std::vector<uint8_t>{113, 151, 170, 170, 151, 113}));
    EXPECT_EQ(BlurPlane(std::vector<uint8_t>(6, 255), 3, 2, 65536, 0),
              (std::vector<uint8_t>{143, 191, 143, 143, 191, 143}));
    // A single full pixel spreads over 3 by 3 pixels. At gain 7 the corner is 110, not 7 times the
    // rounded 16, so the gain has to act before the final rounding; the centre saturates at 255.
    for (const auto& [intensity, block] :
         {std::pair<Fixed16, std::vector<uint8_t>>{0, {16, 32, 16, 32, 64, 32, 16, 32, 16}},
          {600 * 65536, {110, 222, 110, 222, 255, 222, 110, 222, 110}}}) {
        const std::vector<uint8_t> out = BlurPlane(dot, 7, 7, 65536, intensity);
        for (int32_t y = 0; y < 7; ++y) {
            for (int32_t x = 0; x < 7; ++x) {
                const bool near = std::abs(x - 3) <= 1 && std::abs(y - 3) <= 1;
                EXPECT_EQ(out[static_cast<size_t>(y * 7 + x)],
                          near ? block[static_cast<size_t>((y - 2) * 3 + x - 2)] : 0)
                    << x << "," << y << " intensity " << intensity;
            }
        }
    }
}

// The two-dimensional closed form: rows to floor(256 T / r^2), then columns with the gain.
std::vector<uint8_t> ReferenceBlur(const std::vector<uint8_t>& plane, int32_t width, int32_t height,
                                   int32_t r, Fixed16 gain) {
    // Indexed by column first, so that a finished column can go straight to TentSum as one line.
    std::vector<std::vector<int64_t>> columns(static_cast<size_t>(width),
                                              std::vector<int64_t>(static_cast<size_t>(height)));
    for (int32_t y = 0; y < height; ++y) {
        const std::vector<int64_t> row(plane.begin() + y * width, plane.begin() + (y + 1) * width);
        for (int32_t x = 0; x < width; ++x) columns[x][y] = RowClosedForm(TentSum(row, r, x), r);
    }
    std::vector<uint8_t> out(plane.size());
    for (int32_t x = 0; x < width; ++x) {
        for (int32_t y = 0; y < height; ++y) {
            out[static_cast<size_t>(y * width + x)] =
                ColumnClosedForm(TentSum(columns[x], r, y), GainMultiplierOf(gain, r));
        }
    }
    return out;
}

TEST(TentBlurAlpha, RandomPlanesMatchTheClosedForm) {
    std::mt19937 random(99);
    std::uniform_int_distribution<int> byte(0, 255);
    const int32_t sizes[][2] = {{1, 1},  {1, 30}, {30, 1},    {7, 5},  {9, 17},
                                {33, 8}, {64, 3}, {101, 120}, {4, 100}};
    for (const auto& size : sizes) {
        const int32_t w = size[0], h = size[1];
        for (int32_t r : {2, 3, 7, 16, 50}) {
            // Ties a different intensity to each radius: 74 for 2, 592 for 16, and 1850 mod 601 =
            // 47 for 50.
            const Fixed16 intensity = (r * 37 % 601) * 65536;
            std::vector<uint8_t> plane(static_cast<size_t>(w * h));
            // About half the samples are forced to 255, so high sums and saturation occur often.
            for (auto& v : plane) v = static_cast<uint8_t>(byte(random) < 128 ? 255 : byte(random));
            const std::vector<uint8_t> expected = ReferenceBlur(plane, w, h, r, BlurGain(intensity));
            ASSERT_EQ(BlurPlane(plane, w, h, r * 65536, intensity), expected) << w << "x" << h << " r " << r;
        }
    }
}

}  // namespace
}  // namespace vmx
