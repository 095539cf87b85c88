// The renderer's number and keyframe rules, where a one-unit slip in 16.16 would not show in
// a picture.
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/sequence.h"

namespace vmx::renderer {
namespace {

TEST(ParseFixedTest, DecimalsRoundHalfAwayFromZeroExactly) {
    struct Case {
        const char* text;
        std::optional<Fixed16> value;
    };
    const Case cases[] = {
        {"5", 0x50000},
        {"2.5", 0x28000},
        {"-2.5", -0x28000},
        {"+7", 7 * 65536},
        {".5", 0x8000},
        {"3.", 3 * 65536},
        {"0.1", 6554},               // 6553.6
        {"0.00000762939453125", 1},  // exactly half a unit: away from zero
        {"-0.00000762939453125", -1},
        {"0.0000076293945312499999999999", 0},  // just below half, past any double's precision
        {"0.00002288818359375", 2},             // 1.5 units
        {"299.999995", 0x12C0000},
        {"32767.99998", INT32_MAX},
        {"-32768", INT32_MIN},
        {"32768", std::nullopt},
        {"-32768.00001", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"-", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"1.2.3", std::nullopt},
        {" 1", std::nullopt},
        {"nan", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseFixed(c.text), c.value) << '"' << c.text << '"';
}

TEST(ParseFixedTest, FormattingReadsBackToTheSameValue) {
    for (Fixed16 value : {0, 1, -1, 0x50000, 0x28000, 6554, 218453, INT32_MAX, INT32_MIN, 0x12C0000, -98304})
        EXPECT_EQ(ParseFixed(FormatFixed(value)), value) << FormatFixed(value);
    EXPECT_EQ(FormatFixed(0x12C0000), "300");
    EXPECT_EQ(FormatFixed(0x28000), "2.5");
}

TEST(TrackTest, InterpolatesRoundedAndHoldsOutside) {
    const Track track = ParseTrack("--distance", "10@7,0@1,10@4");
    ASSERT_EQ(track.Keys().size(), 3u);
    struct Case {
        int64_t frame;
        Fixed16 value;
    };
    const Case cases[] = {
        {0, 0},      {1, 0},      {2, 218453},  // 655360 / 3 = 218453.33
        {3, 436907},                            // 436906.67
        {4, 655360}, {5, 655360}, {7, 655360}, {1000, 655360},
    };
    for (const Case& c : cases) EXPECT_EQ(track.At(c.frame), c.value) << "frame " << c.frame;

    // Falling lines round the same way, away from zero.
    const Track down = ParseTrack("--angle", "1@0,0@2,-1@4");
    EXPECT_EQ(down.At(1), 32768);
    EXPECT_EQ(down.At(3), -32768);
    const Track tie = ParseTrack("--angle", "0@0,0.000030517578125@4");  // 2 units over 4 frames
    EXPECT_EQ(tie.At(1), 1);                                             // 0.5 rounds up
    const Track negativeTie = ParseTrack("--angle", "0@0,-0.000030517578125@4");
    EXPECT_EQ(negativeTie.At(1), -1);

    // Values past a Fixed16 (an angle that turns on) interpolate as they are, before any turn
    // is taken off, so that the shadow turns at the speed the keys give.
    const Track turning = ParseTrack("--angle", "0@1,80000@3,-60000000000000@4,60000000000000@7");
    EXPECT_EQ(turning.At(2), int64_t{40000} * 65536);
    EXPECT_EQ(turning.At(5), int64_t{-20000000000000} * 65536);
    EXPECT_EQ(turning.At(6), int64_t{20000000000000} * 65536);

    const Track single = ParseTrack("--blur", "3.5");
    EXPECT_FALSE(single.Animated());
    EXPECT_EQ(single.At(0), 0x38000);
    EXPECT_EQ(single.At(99), 0x38000);
}

TEST(PatternTest, FillsTheFrameNumber) {
    EXPECT_EQ(FormatPattern("shots/a/%04d.png", 7), "shots/a/0007.png");
    EXPECT_EQ(FormatPattern("f%d.png", 12345), "f12345.png");
    EXPECT_EQ(FormatPattern("f%02d.png", 12345), "f12345.png");
    EXPECT_EQ(FormatPattern("100%%/%03d-%%d.png", 5), "100%/005-%d.png");
    EXPECT_TRUE(IsPattern("a/%d.png"));
    EXPECT_FALSE(IsPattern("a/100%%.png"));
    EXPECT_THROW(IsPattern("a/%s.png"), UsageError);
    EXPECT_THROW(IsPattern("a/%5d.png"), UsageError);
    EXPECT_THROW(IsPattern("a/%"), UsageError);
}

}  // namespace
}  // namespace vmx::renderer
