/*
 * Checks MakePassPlan by deriving the same results a second way and comparing them. Hand-written
 * tables pin the counts for chosen spans, then a sweep over radii, lengths and destination offsets
 * classifies each walk step from the cursor positions alone and expects the plan's counts to equal
 * those run lengths. The same plans are then walked over random samples, and the emitted sums must
 * equal directly computed tent sums. Further tests cover the gain multiplier, an empty destination
 * and how far the head cursor runs ahead of the tail. The count arrays share one index order, so a
 * count's position is also its segment number.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "plugin/blur/pass_plan.h"
#include "tests/plugin/blur/blur_reference.h"

namespace vmx {
namespace {

using blurtest::EqualPlan;
using blurtest::GainMultiplierOf;
using blurtest::PlanOf;
using blurtest::PlanSpans;
using blurtest::TentSum;
using blurtest::WalkPlan;

// The twelve counts in walk order.
std::array<int32_t, 12> Counts(const PassPlan& p) {
    // The index in this array is the slot number that RunsOf assigns and the column in the example
    // tables, so a change of order here must be made in both.
    return {p.leadHead,      p.leadIdle, p.skipHeadCentre, p.skipCentre,  p.skipIdle,      p.outHead,
            p.outHeadCentre, p.outIdle,  p.outMiddle,      p.outIdleLate, p.outCentreTail, p.outTail};
}

// The counts straight from the walk's definition: one step per position p from the head's
// first read to the last output, classified by the cursors that lie inside the source and
// by whether it emits. Returns false when a step fits no segment in order.
bool RunsOf(const PlanSpans& spans, std::array<int32_t, 12>* runs) {
    const int32_t s0 = spans.sourceStart, s1 = spans.sourceEnd, d1 = spans.destinationEnd;
    const int32_t d0 = spans.destinationStart, r = spans.radius;
    runs->fill(0);
    auto inside = [&](int64_t i) { return i >= s0 && i < s1; };
    int32_t centreReads = 0;
    int current = 0;
    // The head reads index p + r - 1, so it meets the first sample at p = s0 - (r - 1). With the
    // destination starting no more than r - 1 before the source, no output position lies before
    // this start.
    for (int64_t p = static_cast<int64_t>(s0) - (r - 1); p <= d1 - 1; ++p) {
        // The sum's second difference at p is line[p + r - 1] - 2 * line[p - 1] + line[p - r - 1],
        // which gives the three cursor positions. A cursor outside the source stands for a zero
        // sample and takes no read.
        const bool h = inside(p + r - 1), c = inside(p - 1), t = inside(p - r - 1), e = p >= d0;
        int slot = -1;
        // Combinations without a slot stay at -1 and fail the order check below. A tail read
        // before the first output is one: the tail starts at p = s0 + r + 1, while the destination
        // starts at s0 + r - 1 at the latest.
        if (!e) {
            if (h && !c && !t) slot = 0;
            // Idle steps look alike before and after the centre's run, so the number of centre
            // reads so far tells them apart. For N 2, r 5 the steps p = -2 and -1 come before the
            // centre's first read and count as leadIdle.
            if (!h && !c && !t) slot = centreReads == 0 ? 1 : 4;
            if (h && c && !t) slot = 2;
            if (!h && c && !t) slot = 3;
        } else {
            if (h && !c && !t) slot = 5;
            if (h && c && !t) slot = 6;
            if (!h && !c && !t) slot = centreReads == 0 ? 7 : 9;
            // One slot serves two kinds of step. All three cursors are inside together only when N
            // > 2r, and the centre is alone only when N < 2r, so the two never mix in one plan. At
            // N = 2r neither happens and the count is 0.
            if ((h && c && t) || (!h && c && !t)) slot = 8;
            if (!h && c && t) slot = 10;
            if (!h && !c && t) slot = 11;
        }
        // Slots may be skipped, leaving their count at 0, but never revisited, because a plan
        // holds just one count for each segment.
        if (slot < current) return false;
        current = slot;
        ++(*runs)[static_cast<size_t>(slot)];
        if (c) ++centreReads;
    }
    return true;
}

// Offsets lie within r - 1 on either side. Small radii try all 2r - 1 of them; larger ones use 11
// values, the limits and their neighbours included, which keeps the pairs of start and end at 121.
std::vector<int32_t> OffsetsFor(int32_t r) {
    std::vector<int32_t> offsets;
    if (r <= 8) {
        for (int32_t a = -(r - 1); a <= r - 1; ++a) offsets.push_back(a);
    } else {
        offsets = {-(r - 1), -(r - 2), -(r / 2), -2, -1, 0, 1, 2, r / 2, r - 2, r - 1};
    }
    return offsets;
}

struct PlanCase {
    int32_t n, r;
    uint8_t shortSpan;
    std::array<int32_t, 12> counts;  // walk order
    int32_t gainMultiplier;
};

// For N 8, r 2 the walk runs from p = -1 to 7: one silent head read, one output with the head
// alone, two with head and centre, four with all three cursors and one with centre and tail. The
// emitting counts add up to N, here 1 + 2 + 4 + 1 = 8.
TEST(PassPlan, EqualSpanExamples) {
    //                                   lH lI sHC sC sI oH oHC oI oM oIL oCT oT
    const PlanCase cases[] = {
        {8, 2, 0, {1, 0, 0, 0, 0, 1, 2, 0, 4, 0, 1, 0}, 262144},
        {100, 5, 0, {4, 0, 0, 0, 0, 1, 5, 0, 90, 0, 4, 0}, 41943},
        {7, 3, 0, {2, 0, 0, 0, 0, 1, 3, 0, 1, 0, 2, 0}, 116508},
        {6, 3, 1, {2, 0, 0, 0, 0, 1, 3, 0, 0, 0, 2, 0}, 116508},
        {5, 3, 1, {2, 0, 0, 0, 0, 1, 2, 0, 1, 0, 1, 0}, 116508},
        {4, 2, 1, {1, 0, 0, 0, 0, 1, 2, 0, 0, 0, 1, 0}, 262144},
        {3, 2, 1, {1, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0}, 262144},
        {2, 2, 1, {1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0}, 262144},
        {1, 2, 1, {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 262144},
        {2, 5, 1, {2, 2, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0}, 41943},
        {100, 50, 1, {49, 0, 0, 0, 0, 1, 50, 0, 0, 0, 49, 0}, 419},
        {6, 50, 1, {6, 43, 0, 0, 0, 0, 0, 1, 5, 0, 0, 0}, 419},
    };
    for (const PlanCase& c : cases) {
        const PassPlan plan = EqualPlan(c.n, c.r);
        EXPECT_EQ(Counts(plan), c.counts) << "N " << c.n << " r " << c.r;
        EXPECT_EQ(plan.shortSpan, c.shortSpan) << "N " << c.n << " r " << c.r;
        EXPECT_EQ(plan.gainMultiplier, c.gainMultiplier) << "N " << c.n << " r " << c.r;
    }
}

// In the first case p runs from -2 to 11 and every step emits, giving 3 + 3 + 4 + 3 + 1 = 14
// outputs. In the second the walk stops at p = 7, before the head runs out, so the tail segments
// stay at 0.
TEST(PassPlan, OffsetSpanExamples) {
    struct OffsetCase {
        PlanSpans spans;
        uint8_t shortSpan;
        std::array<int32_t, 12> counts;
    };
    // Radius 3; destinations grown or shrunk by two at both ends.
    const OffsetCase cases[] = {
        {{.sourceEnd = 10, .destinationStart = -2, .destinationEnd = 12, .radius = 3},
         0,
         {0, 0, 0, 0, 0, 3, 3, 0, 4, 0, 3, 1}},
        {{.sourceEnd = 10, .destinationStart = 2, .destinationEnd = 8, .radius = 3},
         0,
         {3, 0, 1, 0, 0, 0, 2, 0, 4, 0, 0, 0}},
        {{.sourceEnd = 4, .destinationStart = -2, .destinationEnd = 6, .radius = 3},
         1,
         {0, 0, 0, 0, 0, 3, 1, 0, 2, 0, 1, 1}},
        {{.sourceEnd = 4, .destinationStart = 1, .destinationEnd = 3, .radius = 3},
         1,
         {3, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0}},
    };
    for (const OffsetCase& c : cases) {
        const PassPlan plan = PlanOf(c.spans);
        EXPECT_EQ(Counts(plan), c.counts) << c.spans.sourceStart << ".." << c.spans.sourceEnd << " -> "
                                          << c.spans.destinationStart << ".." << c.spans.destinationEnd;
        EXPECT_EQ(plan.shortSpan, c.shortSpan);
    }
}

// The multiplier is 16 * scale / r^2 to the nearest integer: 1048576 / 25 = 41943.04 gives 41943,
// while 1048576 / 100 = 10485.76 goes up to 10486.
TEST(PassPlan, GainMultiplierExamples) {
    struct GainCase {
        Fixed16 scale;
        int32_t r, expected;
    };
    const GainCase cases[] = {{65536, 2, 262144}, {65536, 3, 116508},   {65536, 5, 41943},
                              {65536, 10, 10486}, {65536, 50, 419},     {131072, 2, 524288},
                              {131072, 50, 839},  {458752, 2, 1835008}, {458752, 50, 2936}};
    for (const GainCase& c : cases) {
        EXPECT_EQ(EqualPlan(200, c.r, c.scale).gainMultiplier, c.expected) << c.scale << " r " << c.r;
    }
}

TEST(PassPlan, GainMultiplierIsScaleOverRSquaredRoundedForEveryGainAndRadius) {
    for (int32_t r = 2; r <= 50; ++r) {
        // The range matches the driver tests' scale of 65536 + intensity / 100 for intensities
        // from 0 to 600 * 65536, since 65536 + 393216 = 458752.
        for (Fixed16 scale = 65536; scale <= 458752; ++scale) {
            const PassPlan plan = EqualPlan(1, r, scale);
            if (plan.gainMultiplier != GainMultiplierOf(scale, r)) {
                // FAIL returns from the test at the first mismatch, so a wrong formula gives one
                // message instead of one for each of some 19 million plans.
                FAIL() << "scale " << scale << " r " << r << ": " << plan.gainMultiplier;
            }
        }
    }
}

TEST(PassPlan, EmptyDestinationLeavesTheRecordUntouched) {
    const PlanSpans cases[] = {{.sourceEnd = 10, .destinationStart = 5, .destinationEnd = 5, .radius = 3},
                               {.sourceEnd = 10, .destinationStart = 6, .destinationEnd = 4, .radius = 3},
                               {.sourceEnd = 1, .destinationStart = 0, .destinationEnd = 0, .radius = 3}};
    for (const PlanSpans& s : cases) {
        PassPlan plan;
        // A non-zero fill shows up even a stray write of zero, which PlanOf's zeroed record would
        // hide. The copy is made with memcpy because the final memcmp also compares any padding
        // bytes, and assignment need not preserve those.
        std::memset(&plan, 0xA5, sizeof plan);
        PassPlan before;
        std::memcpy(&before, &plan, sizeof plan);
        MakePassPlan(s.sourceStart, s.sourceEnd, s.destinationStart, s.destinationEnd, s.radius, s.scale,
                     &plan);
        EXPECT_EQ(std::memcmp(&plan, &before, sizeof plan), 0)
            << s.destinationStart << ".." << s.destinationEnd;
    }
}

// For every radius, spans from one sample to well past 2r and destination ends anywhere
// (or, for large radii, at a spread of places) within r - 1 of the source's: the counts
// are the walk's run lengths, and the walk over them yields the zero-padded tent sums at
// every destination position without reading outside the line.
TEST(PassPlan, CountsAreTheWalksRunsAndYieldTheTentOverTheWholeDomain) {
    std::mt19937 random(12345);
    std::uniform_int_distribution<int64_t> sample(0, 65535);
    int checked = 0;
    for (int32_t r = 2; r <= 50; ++r) {
        std::vector<int32_t> lengths;
        for (int32_t n = 1; n <= 2 * r + 12; ++n) lengths.push_back(n);
        lengths.push_back(257);
        const std::vector<int32_t> offsets = OffsetsFor(r);
        for (int32_t n : lengths) {
            std::vector<int64_t> line(static_cast<size_t>(n));
            for (auto& v : line) v = sample(random);
            for (int32_t a : offsets) {
                for (int32_t b : offsets) {
                    const int32_t length = n + b - a;
                    if (length <= 0) continue;
                    // Counts may depend only on where the spans lie relative to each other, so
                    // moving both to a negative origin must change nothing.
                    for (int32_t origin : {0, -7}) {
                        const PlanSpans spans{.sourceStart = origin,
                                              .sourceEnd = origin + n,
                                              .destinationStart = origin + a,
                                              .destinationEnd = origin + n + b,
                                              .radius = r};
                        const PassPlan plan = PlanOf(spans);
                        ASSERT_EQ(plan.shortSpan, 2 * r >= n ? 1 : 0);
                        std::array<int32_t, 12> runs{};
                        ASSERT_TRUE(RunsOf(spans, &runs));
                        ASSERT_EQ(Counts(plan), runs) << "r " << r << " N " << n << " a " << a << " b " << b;
                    }
                    // WalkPlan's cursors start at index 0 of the line, so the walked plan has its
                    // source at 0.
                    const PassPlan plan =
                        PlanOf({.sourceEnd = n, .destinationStart = a, .destinationEnd = n + b, .radius = r});
                    const auto sums = WalkPlan(plan, line);
                    ASSERT_TRUE(sums.has_value()) << "r " << r << " N " << n << " a " << a << " b " << b;
                    ASSERT_EQ(sums->size(), static_cast<size_t>(length));
                    for (int32_t j = 0; j < length; ++j) {
                        // Output j belongs to position a + j. Sums must match exactly, as both
                        // sides use 64-bit integers and the walk does no rounding.
                        ASSERT_EQ((*sums)[static_cast<size_t>(j)], TentSum(line, r, a + j))
                            << "r " << r << " N " << n << " a " << a << " b " << b << " output " << j;
                    }
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, 100000);
}

// The driver's vector row pass keeps the samples the head has read in a ring of 256 positions
// and lets the other cursors trail by at most 240 (2 * 50 + a margin): the head never leads by
// more than 2r, for any plan within the planner's domain.
TEST(PassPlan, TheHeadLeadsByAtMostTwiceTheRadius) {
    int checked = 0;
    for (int32_t r = 2; r <= 50; ++r) {
        std::vector<int32_t> lengths;
        for (int32_t n = 1; n <= 2 * r + 12; ++n) lengths.push_back(n);
        for (int32_t n : {257, 4099, 30000}) lengths.push_back(n);
        for (int32_t n : lengths) {
            for (int32_t a : {-(r - 1), -(r / 2), -1, 0, 1, r / 2, r - 1}) {
                for (int32_t b : {-(r - 1), -(r / 2), -1, 0, 1, r / 2, r - 1}) {
                    if (n + b - a <= 0) continue;
                    const PassPlan plan =
                        PlanOf({.sourceEnd = n, .destinationStart = a, .destinationEnd = n + b, .radius = r});
                    // These four segments hold every head read made before the tail first moves.
                    // Afterwards the two either advance together or the head has finished, so
                    // their total is the largest lead; N 100, r 5 gives 4 + 0 + 1 + 5 = 10 = 2r. A
                    // negative count would run no steps, so it is clamped rather than allowed to
                    // cancel real reads.
                    const int32_t lead = std::max(0, plan.leadHead) + std::max(0, plan.skipHeadCentre) +
                                         std::max(0, plan.outHead) + std::max(0, plan.outHeadCentre);
                    ASSERT_LE(lead, 2 * r) << "r " << r << " N " << n << " a " << a << " b " << b;
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, 100000);
}

}  // namespace
}  // namespace vmx
