// The Mask and Mix step: the 8-bit formula against the exact value rounded half up, its two
// ends exact, and the whole-world step (inverted masks, threads, sizes that differ).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "host/host.h"
#include "host/mask_mix.h"

namespace vmx::host {
namespace {

// source + (effect - source) x weight / full, rounded to the nearest level with halves up,
// in signed arithmetic: floor((2 x exact + 1) / 2).
uint8_t Exact(int64_t source, int64_t effect, int64_t weight) {
    // The weight lies between 0 and full, so the blend stays between source and effect and the
    // numerator is never negative, which makes the truncating division below a floor.
    const int64_t full = kMixWeightFull;
    // Source 0, effect 255, mask 1 and mix 32768 give weight 32768, exactly half a level: twice is
    // 16711680 + 16711680, and dividing by 2 x 16711680 gives 1, the half rounded up.
    const int64_t twice = 2 * (source * full + (effect - source) * weight) + full;
    return static_cast<uint8_t>(twice / (2 * full));
}

TEST(MaskMix, EachByteIsTheExactValueRoundedHalfUp) {
    // Mask levels and 16.16 mixes whose products fall on halves, near the ends and between.
    const uint8_t masks[] = {0, 1, 2, 127, 128, 200, 254, 255};
    // The last mix, 65536, is 1.0 in 16.16, so with mask 255 the table also reaches full weight.
    const Fixed16 mixes[] = {0, 1, 32768, 21845, 65535, 65536};
    for (uint8_t mask : masks) {
        for (Fixed16 mix : mixes) {
            const uint32_t weight = MixWeight(mask, mix);
            // The weight must be the bare product, with nothing rounded away, because Exact
            // divides by the full weight only at the end. The largest product, 255 x 65536, fits
            // easily in 32 bits.
            ASSERT_EQ(weight, uint32_t{mask} * static_cast<uint32_t>(mix));
            for (int s = 0; s < 256; ++s)
                for (int e = 0; e < 256; ++e)
                    ASSERT_EQ(MixByte(static_cast<uint8_t>(s), static_cast<uint8_t>(e), weight),
                              Exact(s, e, weight))
                        << "source " << s << " effect " << e << " mask " << int{mask} << " mix " << mix;
        }
    }
}

TEST(MaskMix, NoWeightIsTheSourceAndFullWeightTheEffect) {
    for (int s = 0; s < 256; ++s) {
        for (int e = 0; e < 256; ++e) {
            ASSERT_EQ(MixByte(static_cast<uint8_t>(s), static_cast<uint8_t>(e), 0), s);
            ASSERT_EQ(MixByte(static_cast<uint8_t>(s), static_cast<uint8_t>(e), kMixWeightFull), e);
        }
    }
    // Unclamped, this weight would pass full and push the result beyond the effect.
    EXPECT_EQ(MixWeight(255, Fixed16One + 5), kMixWeightFull) << "a mix past 1 is held at 1";
    // A negative mix has to be held at 0 before the unsigned multiplication, where -3 would wrap
    // to a huge weight.
    EXPECT_EQ(MixWeight(255, -3), 0u);
    // EXPECT_EQ compares floats exactly. Computing source + (effect - source) in floats can miss
    // the effect by a last bit, so the ends have to come out as the inputs themselves.
    EXPECT_EQ(MixValue(0.1f, 0.3f, 1.0f), 0.3f);
    EXPECT_EQ(MixValue(0.1f, 0.3f, 0.0f), 0.1f);
}

// gtest builds a new fixture for each test, so the fixed seed gives a test the same bytes on every
// run, whichever tests ran before it.
class MaskMixWorlds : public ::testing::Test {
  protected:
    // Alpha is drawn like the colours, so a colour may well exceed its alpha; the mix has to treat
    // the four channels independently.
    OwnedWorld Random(int32_t w, int32_t h) {
        OwnedWorld world = host_.MakeWorld(w, h);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) world.At8(x, y) = Pixel8{Byte(), Byte(), Byte(), Byte()};
        return world;
    }
    uint8_t Byte() { return static_cast<uint8_t>(random_()); }
    Host host_;
    std::mt19937 random_{7};
};

TEST_F(MaskMixWorlds, EveryPixelTakesItsOwnMaskLevelInvertedWhenAsked) {
    constexpr int32_t w = 700, h = 430;  // large enough to be shared out over threads
    const OwnedWorld source = Random(w, h), effect = Random(w, h);
    MaskPlane mask{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h)};
    for (uint8_t& level : mask.levels) level = Byte();
    for (bool invert : {false, true}) {
        // A null plane stands for no mask. The casts give both list elements one type, which the
        // braced list needs.
        for (const MaskPlane* plane :
             {static_cast<const MaskPlane*>(&mask), static_cast<const MaskPlane*>(nullptr)}) {
            SCOPED_TRACE(std::string(invert ? "inverted" : "plain") + (plane ? " mask" : " no mask"));
            const Fixed16 mix = 40000;
            OwnedWorld one = host_.MakeWorld(w, h), many = host_.MakeWorld(w, h);
            // MaskMix reads the effect from the world it writes to, so each run starts from a
            // fresh copy and the untouched effect remains for working out the expected bytes.
            std::memcpy(one->pixels, effect->pixels, static_cast<size_t>(effect->rowBytes) * h);
            std::memcpy(many->pixels, effect->pixels, static_cast<size_t>(effect->rowBytes) * h);
            MaskMix(*one, *source, plane, mix, invert, 1);
            MaskMix(*many, *source, plane, mix, invert, 8);
            // Byte equality between one thread and eight covers the whole picture, so the slower
            // check against Exact below can sample every seventh row and third column.
            ASSERT_EQ(std::memcmp(one->pixels, many->pixels, static_cast<size_t>(one->rowBytes) * h), 0);
            for (int32_t y = 0; y < h; y += 7) {
                for (int32_t x = 0; x < w; x += 3) {
                    // No mask counts as level 255 everywhere, so inverting it gives 0 and the
                    // result must be the source. A mask level of 200 inverts to 55, for a weight
                    // of 55 x 40000 = 2200000.
                    uint8_t m = plane != nullptr ? mask.Row(y)[x] : 255;
                    if (invert) m = static_cast<uint8_t>(255 - m);
                    const uint32_t weight = uint32_t{m} * mix;
                    const Pixel8 s = source.At8(x, y), e = effect.At8(x, y), got = one.At8(x, y);
                    ASSERT_EQ(got.alpha, Exact(s.alpha, e.alpha, weight)) << x << "," << y;
                    ASSERT_EQ(got.red, Exact(s.red, e.red, weight)) << x << "," << y;
                    ASSERT_EQ(got.green, Exact(s.green, e.green, weight)) << x << "," << y;
                    ASSERT_EQ(got.blue, Exact(s.blue, e.blue, weight)) << x << "," << y;
                }
            }
        }
    }
}

TEST_F(MaskMixWorlds, AMaskOfAnotherSizeIsRefused) {
    const OwnedWorld source = Random(10, 8);
    OwnedWorld effect = Random(10, 8);
    // The 72 levels match 9 x 8, so the mask is sound in itself and only its width disagrees with
    // the worlds.
    const MaskPlane narrow{9, 8, std::vector<uint8_t>(72, 255)};
    EXPECT_THROW(MaskMix(*effect, *source, &narrow, Fixed16One, false), std::invalid_argument);
    // With no mask at all, a source one row taller than the effect must still be refused.
    const OwnedWorld taller = Random(10, 9);
    EXPECT_THROW(MaskMix(*effect, *taller, nullptr, Fixed16One, false), std::invalid_argument);
}

}  // namespace
}  // namespace vmx::host
