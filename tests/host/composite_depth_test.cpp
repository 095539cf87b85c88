// The composite at every depth against the 8-bit one it extends: 8 bits straight is
// host::Composite's bytes, and every deeper depth lands within one 8-bit step of the 8-bit
// result for the same pixel, straight and premultiplied, over a rectangle of rows only.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "host/composite_depth.h"
#include "host/host.h"

namespace vmx::host {
namespace {

struct Case {
    Fixed16 opacity;
    Blend blend;
};
constexpr Case kCases[] = {{100 * Fixed16One, Blend::Normal},
                           {37 * Fixed16One + Fixed16One / 2, Blend::Normal},
                           {100 * Fixed16One, Blend::Multiply},
                           {60 * Fixed16One, Blend::Multiply}};

Pixel8 RandomPixel(std::mt19937& random) {
    const auto byte = [&] { return static_cast<uint8_t>(random()); };
    const uint32_t pick = random() % 4;
    const uint8_t alpha = pick == 0 ? 0 : pick == 1 ? 255 : byte();
    return Pixel8{alpha, byte(), byte(), byte()};
}

TEST(CompositeDepth, EightBitsStraightIsTheWorldCompositeByteForByte) {
    std::mt19937 random(7);
    constexpr int32_t kWidth = 37, kHeight = 11;
    for (const Case& c : kCases) {
        Host host;
        OwnedWorld layer = host.MakeWorld(kWidth, kHeight), shadow = host.MakeWorld(kWidth + 6, kHeight + 6);
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) layer.At8(x, y) = RandomPixel(random);
        for (int32_t y = 0; y < kHeight + 6; ++y)
            for (int32_t x = 0; x < kWidth + 6; ++x) shadow.At8(x, y) = RandomPixel(random);
        std::vector<uint8_t> rgba(size_t{kWidth} * kHeight * 4);
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                const Pixel8 p = layer.At8(x, y);
                uint8_t* q = &rgba[(size_t(y) * kWidth + x) * 4];
                q[0] = p.red, q[1] = p.green, q[2] = p.blue, q[3] = p.alpha;
            }
        Composite(*layer, *shadow, 3, 3, c.opacity, c.blend, 1);
        const SampleRows<uint8_t> rows{rgba.data(), kWidth * 4, 4, 3};
        CompositeRect(rows, PixelRect{0, 0, kWidth, kHeight}, LayerPlacement{shadow.get(), 3, 3}, c.opacity,
                      c.blend, false, 1);
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                const Pixel8 p = layer.At8(x, y);
                const uint8_t* q = &rgba[(size_t(y) * kWidth + x) * 4];
                ASSERT_EQ((std::vector<int>{q[0], q[1], q[2], q[3]}),
                          (std::vector<int>{p.red, p.green, p.blue, p.alpha}))
                    << "pixel " << x << ", " << y;
            }
    }
}

// A deep sample in 8-bit steps, and the 8-bit straight composite's colour as the same sample
// (premultiplied by the alpha when the deep one is).
template <typename T>
double InEightBitSteps(T value) {
    return 255.0 * double(value) / kSampleOne<T>;
}

double AsSample(uint8_t colour, uint8_t alpha, bool premultiplied) {
    return premultiplied ? colour * (alpha / 255.0) : colour;
}

template <typename T>
void HoldAgainstEightBits(bool premultiplied) {
    std::mt19937 random(11);
    for (const Case& c : kCases)
        for (int i = 0; i < 20000; ++i) {
            const Pixel8 shadow = RandomPixel(random);
            const auto alpha8 = static_cast<uint8_t>(1 + random() % 255);
            const auto colour8 = static_cast<uint8_t>(random());
            // A deep sample that is exactly an 8-bit one, so both composites start alike.
            const T alpha = static_cast<T>(alpha8 / 255.0 * kSampleOne<T>);
            const double straight = colour8 / 255.0 * kSampleOne<T>;
            T deep[4] = {
                static_cast<T>(premultiplied ? straight * (double(alpha) / kSampleOne<T>) : straight), 0, 0,
                alpha};
            if constexpr (!std::is_same_v<T, float>) deep[0] = static_cast<T>(std::lround(double(deep[0])));
            CompositeSample(deep, alpha, shadow, c.opacity, c.blend, premultiplied);
            uint8_t eight[4] = {colour8, 0, 0, alpha8};
            CompositeSample(eight, alpha8, shadow, c.opacity, c.blend, false);
            ASSERT_NEAR(InEightBitSteps(deep[0]), AsSample(eight[0], alpha8, premultiplied), 1.0)
                << "colour " << int(colour8) << " alpha " << int(alpha8) << " shadow " << int(shadow.red)
                << "/" << int(shadow.alpha);
        }
}

TEST(CompositeDepth, DeeperDepthsAreWithinOneEightBitStepOfTheEightBitComposite) {
    HoldAgainstEightBits<uint16_t>(false);
    HoldAgainstEightBits<uint16_t>(true);
    HoldAgainstEightBits<float>(false);
    HoldAgainstEightBits<float>(true);
}

// A rectangle's composite, which looks its weights up and walks the shadow a row at a time, is
// each pixel's own CompositeSample bit for bit, inside the shadow, at its edges and outside it;
// NaN, infinite and negative samples included.
template <typename T>
void HoldRectangleAgainstPixels(bool premultiplied) {
    constexpr int32_t kWidth = 23, kHeight = 9;
    std::mt19937 random(5);
    Host host;
    OwnedWorld shadow = host.MakeWorld(15, 6);
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 15; ++x) shadow.At8(x, y) = RandomPixel(random);
    std::vector<T> picture(size_t{kWidth} * kHeight * 4);
    for (T& sample : picture) {
        if constexpr (std::is_same_v<T, float>) {
            const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -0.0f, -0.25f, 1.5f};
            sample = random() % 8 == 0 ? odd[random() % 5] : float(random() % 1000) / 999.0f;
        } else {
            sample = static_cast<T>(random());
        }
    }
    for (const Case& c : kCases) {
        std::vector<T> whole = picture, each = picture;
        const SampleRows<T> rows{reinterpret_cast<uint8_t*>(whole.data()), kWidth * 4 * sizeof(T), 4, 3};
        const LayerPlacement placement{shadow.get(), -4, 2};  // over columns 4..18, rows -2..3
        CompositeRect(rows, PixelRect{1, 0, kWidth - 1, kHeight}, placement, c.opacity, c.blend, premultiplied, 1);
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 1; x < kWidth - 1; ++x) {
                T* p = each.data() + (size_t(y) * kWidth + size_t(x)) * 4;
                const int64_t lx = x - 4, ly = y + 2;
                const Pixel8 under = lx >= 0 && lx < 15 && ly < 6 ? shadow.At8(int32_t(lx), int32_t(ly)) : Pixel8{};
                CompositeSample(p, p[3], under, c.opacity, c.blend, premultiplied);
            }
        ASSERT_EQ(std::memcmp(whole.data(), each.data(), whole.size() * sizeof(T)), 0)
            << "opacity " << c.opacity << (premultiplied ? " premultiplied" : "");
    }
}

TEST(CompositeDepth, ARectanglesCompositeIsEachPixelsBitForBit) {
    for (const bool premultiplied : {false, true}) {
        HoldRectangleAgainstPixels<uint8_t>(premultiplied);
        HoldRectangleAgainstPixels<uint16_t>(premultiplied);
        HoldRectangleAgainstPixels<float>(premultiplied);
    }
}

// Samples round to the nearest whole number, halves up, on every system: a float alpha or a
// colour to the plug-in's byte (in float or in double, as the bridges hand them over) and a
// deep result to its 16-bit or 8-bit sample, checked at every rounding boundary, a thousand
// steps either side, and outside the range. The reference is worked in long double, where the
// sum with a half is exact; a C library's lround need not be (mingw-w64's rounds 0.49999997
// and 0.49999999999999994 up to 1).
template <typename F, typename Bits>
void HoldRoundingAtBoundaries(double top, const std::function<long double(F)>& scaled,
                              const std::function<int64_t(F)>& rounded, int stride = 1) {
    for (int k = 0; k <= static_cast<int>(top); k += stride) {
        const F boundary = static_cast<F>((k + 0.5) / static_cast<double>(scaled(F(1))));
        const auto bits = std::bit_cast<Bits>(boundary);
        for (Bits step = bits - 1000; step != bits + 1000; ++step) {
            const F v = std::bit_cast<F>(step);
            const long double s = scaled(v);
            const auto want = static_cast<int64_t>(std::floor(std::clamp<long double>(s, 0, top) + 0.5L));
            ASSERT_EQ(rounded(v), want) << static_cast<double>(v);
        }
    }
}

TEST(CompositeDepth, SamplesRoundToTheNearestOnEverySystem) {
    // The byte of a 0..1 value: its product with 255 in its own type, then rounded.
    HoldRoundingAtBoundaries<float, uint32_t>(
        255, [](float v) { return static_cast<long double>(std::min(v, 1.0f) * 255.0f); },
        [](float v) { return static_cast<int64_t>(UnitByte(v)); });
    HoldRoundingAtBoundaries<float, uint32_t>(
        255, [](float v) { return static_cast<long double>(std::min(v, 1.0f) * 255.0f); },
        [](float v) { return static_cast<int64_t>(Alpha8(v)); });
    HoldRoundingAtBoundaries<double, uint64_t>(
        255, [](double v) { return static_cast<long double>(std::min(v, 1.0) * 255.0); },
        [](double v) { return static_cast<int64_t>(UnitByte(v)); });
    // A deep result in units of the sample.
    HoldRoundingAtBoundaries<double, uint64_t>(
        65535, [](double v) { return static_cast<long double>(v); },
        [](double v) { return static_cast<int64_t>(SampleFromUnit<uint16_t>(v)); }, 97);
    HoldRoundingAtBoundaries<double, uint64_t>(
        255, [](double v) { return static_cast<long double>(v); },
        [](double v) { return static_cast<int64_t>(SampleFromUnit<uint8_t>(v)); });
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
    for (const float v : {0.0f, -0.0f, 1e-45f, 1.0f, 1.0000001f, 2.0f, -1.0f, kInf, -kInf, kNan})
        EXPECT_EQ(UnitByte(v), v > 0 ? (v >= 1 ? 255 : 0) : 0) << v;
    EXPECT_EQ(SampleFromUnit<uint16_t>(-3.0), 0);
    EXPECT_EQ(SampleFromUnit<uint16_t>(70000.0), 65535);
}

// A row of float alphas, four at a time, is each alpha's Alpha8: at the rounding boundaries, at
// NaN, infinities, negative zero, denormals and values past 1, in rows that four does not divide.
TEST(CompositeDepth, AFloatRowsAlphaIsEachPixelsAlpha8) {
    std::vector<float> alphas = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(), -0.0f, 0.0f, 1e-45f, -1e-45f,
                                 1.0f, 1.0000001f, 3.0f, -0.5f};
    for (int k = 0; k <= 255; ++k) {
        const auto bits = std::bit_cast<uint32_t>((static_cast<float>(k) + 0.5f) / 255.0f);
        for (uint32_t step = bits - 3; step != bits + 4; ++step) alphas.push_back(std::bit_cast<float>(step));
    }
    for (const size_t width : {alphas.size(), alphas.size() - 1, alphas.size() - 2, size_t{3}}) {
        std::vector<float> rgba(width * 4, 0.25f);
        for (size_t i = 0; i < width; ++i) rgba[i * 4 + 3] = alphas[i];
        std::vector<Pixel8> row(width, Pixel8{7, 7, 7, 7});
        FloatAlphaToWorldRow(rgba.data(), row.data(), static_cast<int64_t>(width));
        for (size_t i = 0; i < width; ++i) {
            const Pixel8 want{Alpha8(alphas[i]), 0, 0, 0};
            ASSERT_EQ(std::memcmp(&row[i], &want, sizeof want), 0) << "alpha " << alphas[i] << " at " << i;
        }
    }
}

TEST(CompositeDepth, OnlyTheRectangleAndOnlyUnderTheShadowChange) {
    constexpr int32_t kWidth = 20, kHeight = 12;
    Host host;
    OwnedWorld shadow = host.MakeWorld(8, 8);
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x) shadow.At8(x, y) = Pixel8{200, 10, 20, 30};
    std::vector<float> plate(size_t{kWidth} * kHeight * 5);
    for (size_t i = 0; i < plate.size(); ++i) plate[i] = 0.25F + float(i % 7) * 0.1F;
    for (size_t i = 3; i < plate.size(); i += 5) plate[i] = 0.75F;
    plate[(size_t{5} * kWidth + 5) * 5 + 3] = 0;  // transparent under the shadow
    const std::vector<float> before = plate;
    const SampleRows<float> rows{reinterpret_cast<uint8_t*>(plate.data()), kWidth * 5 * 4, 5, 3};
    // The shadow lies over pixels (2..9, 2..9); the rectangle takes rows 4 to 7 alone.
    CompositeRect(rows, PixelRect{0, 4, kWidth, 8}, LayerPlacement{shadow.get(), -2, -2}, 100 * Fixed16One,
                  Blend::Normal, true, 2);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
            for (int c = 0; c < 5; ++c) {
                const size_t i = (size_t(y) * kWidth + x) * 5 + size_t(c);
                const bool changes = y >= 4 && y < 8 && x >= 2 && x < 10 && c < 3 && !(x == 5 && y == 5);
                if (changes)
                    EXPECT_NE(plate[i], before[i]) << x << ", " << y << " channel " << c;
                else
                    EXPECT_EQ(std::memcmp(&plate[i], &before[i], sizeof(float)), 0)
                        << x << ", " << y << " channel " << c;
            }
}

}  // namespace
}  // namespace vmx::host
