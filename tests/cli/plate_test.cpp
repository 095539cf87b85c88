// A plate's samples between depths and between straight and premultiplied colour, as
// vmx-render converts them when the output's depth or format asks for it.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "cli/plate.h"

namespace vmx::renderer {
namespace {

// T has to be the type the plate holds for that depth, as the copy takes sizeof(T) bytes a sample;
// Half goes in as float. The number of samples sets the channels, and alpha is the index of the
// alpha channel, -1 for none.
template <typename T>
Plate OnePixel(Depth depth, std::vector<T> samples, int32_t alpha = 3) {
    Plate plate;
    plate.depth = depth;
    plate.width = 1;
    plate.height = 1;
    plate.channels = static_cast<int32_t>(samples.size());
    plate.alpha = alpha;
    plate.Allocate();
    std::memcpy(plate.samples.data(), samples.data(), samples.size() * sizeof(T));
    return plate;
}

template <typename T>
std::vector<T> SamplesOf(const Plate& plate) {
    std::vector<T> out(plate.samples.size() / sizeof(T));
    std::memcpy(out.data(), plate.samples.data(), plate.samples.size());
    return out;
}

TEST(PlateDepth, IntegersScaleExactlyAndFloatIsClampedOnTheWayToIntegers) {
    // Going up multiplies by 257, so 255 lands on 65535 and the way back loses nothing.
    Plate eight = OnePixel<uint8_t>(Depth::U8, {0, 1, 128, 255});
    ConvertDepth(eight, Depth::U16);
    EXPECT_EQ(SamplesOf<uint16_t>(eight), (std::vector<uint16_t>{0, 257, 128 * 257, 65535}));
    ConvertDepth(eight, Depth::U8);
    EXPECT_EQ(SamplesOf<uint8_t>(eight), (std::vector<uint8_t>{0, 1, 128, 255}));

    // Going down rounds to the nearest: 128 / 257 is 0.498 and gives 0, 129 / 257 is 0.502 and
    // gives 1.
    Plate sixteen = OnePixel<uint16_t>(Depth::U16, {128, 129, 32895, 65535});
    ConvertDepth(sixteen, Depth::U8);
    EXPECT_EQ(SamplesOf<uint8_t>(sixteen), (std::vector<uint8_t>{0, 1, 128, 255}));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Negative values and NaN become 0, 7.0 is held at full scale, and 0.5 * 65535 = 32767.5
    // rounds up to 32768.
    Plate floats = OnePixel<float>(Depth::Float, {-0.5F, nan, 0.5F, 7.0F});
    ConvertDepth(floats, Depth::U16);
    EXPECT_EQ(SamplesOf<uint16_t>(floats), (std::vector<uint16_t>{0, 0, 32768, 65535}));

    Plate half = OnePixel<float>(Depth::Half, {0.25F, 2.0F, -1.0F, 1.0F});
    ConvertDepth(half, Depth::Float);
    EXPECT_EQ(half.depth, Depth::Float);
    EXPECT_EQ(SamplesOf<float>(half), (std::vector<float>{0.25F, 2.0F, -1.0F, 1.0F}));
}

TEST(PlateAlpha, PremultipliedAndBackKeepsColourAndLeavesTransparentAndOtherChannels) {
    // Alpha 16384 is about a quarter: 32768 becomes 8192, and 8192 * 65535 / 16384 = 32767.5
    // rounds back up to 32768. The fifth channel, 777, is no colour and stays.
    Plate plate = OnePixel<uint16_t>(Depth::U16, {65535, 32768, 1000, 16384, 777});
    plate.premultiplied = false;
    SetPremultiplied(plate, true);
    EXPECT_EQ(SamplesOf<uint16_t>(plate), (std::vector<uint16_t>{16384, 8192, 250, 16384, 777}));
    SetPremultiplied(plate, false);
    EXPECT_EQ(SamplesOf<uint16_t>(plate), (std::vector<uint16_t>{65535, 32768, 1000, 16384, 777}));

    // With alpha 0 there is nothing to divide by, so the colour stays as stored.
    Plate clear = OnePixel<float>(Depth::Float, {0.3F, 0.2F, 0.1F, 0.0F});
    clear.premultiplied = true;
    SetPremultiplied(clear, false);
    EXPECT_EQ(SamplesOf<float>(clear), (std::vector<float>{0.3F, 0.2F, 0.1F, 0.0F}));

    // Without an alpha channel only the flag changes.
    Plate opaque = OnePixel<uint8_t>(Depth::U8, {10, 20, 30}, -1);
    SetPremultiplied(opaque, true);
    EXPECT_TRUE(opaque.premultiplied);
    EXPECT_EQ(SamplesOf<uint8_t>(opaque), (std::vector<uint8_t>{10, 20, 30}));
}

}  // namespace
}  // namespace vmx::renderer
