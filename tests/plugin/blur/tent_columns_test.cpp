/*
 * Checks the vertical pass, which turns 16-bit intermediate samples into 8-bit output with a gain,
 * using a tent window over each column. ColumnPass selects the short or the normal variant from
 * the plan, so the tests reach both through one call. FilterColumn runs a single column for
 * hand-worked values, while RunColumns runs a padded block with a chosen scratch fill.
 * Intermediate samples range from 0 to 65280, which is 255 times 256, and the expected bytes come
 * from literals or from the closed form.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "plugin/blur/tent_columns.h"
#include "tests/plugin/blur/blur_reference.h"

namespace vmx {
namespace {

using blurtest::ColumnClosedForm;
using blurtest::EqualPlan;
using blurtest::PlanOf;
using blurtest::TentSum;

// Fills the output before a pass, so that bytes the pass must leave alone can be compared
// afterwards.
constexpr uint8_t kUntouched = 0xC3;

// Either variant, as the blur driver picks it by the plan.
void ColumnPass(const uint16_t* source, uint8_t* destination, int32_t columns, int32_t sourceRowBytes,
                int32_t destinationRowBytes, const PassPlan& plan, ColumnAccumulator* scratch) {
    (plan.shortSpan ? TentColumns16To8Short : TentColumns16To8)(source, destination, columns, sourceRowBytes,
                                                              destinationRowBytes, plan, scratch);
}

// One column through the pass.
std::vector<uint8_t> FilterColumn(const std::vector<uint16_t>& column, int32_t r, Fixed16 gain) {
    const auto n = static_cast<int32_t>(column.size());
    std::vector<uint8_t> out(column.size(), kUntouched);
    std::vector<ColumnAccumulator> scratch(1);
    // With one column a source row is one 16-bit sample, 2 bytes, and a destination row is 1 byte;
    // one accumulator is enough for one column.
    ColumnPass(column.data(), out.data(), 1, 2, 1, EqualPlan(n, r, gain), scratch.data());
    return out;
}

TEST(TentColumns16To8, StepEdgeExamples) {
    // This is the radius 2 row result of four 0 samples followed by four 255 samples, so the case
    // continues the first example of the row tests.
    const std::vector<uint16_t> edge = {0, 0, 0, 16320, 48960, 65280, 65280, 48960};
    struct Case {
        Fixed16 gain;
        std::vector<uint8_t> expected;
    };
    // At gain 1, row 3 sums to 2 * 16320 + 48960 = 81600; divided by 4 and then by 256 that is
    // 79.7, expected as 80. At gain 7 the same row saturates at 255, and at gain 1.5 it gives 119.
    const Case cases[] = {{65536, {0, 0, 16, 80, 175, 239, 239, 159}},
                          {458752, {0, 0, 110, 255, 255, 255, 255, 255}},
                          {98304, {0, 0, 24, 119, 255, 255, 255, 239}}};
    for (const Case& c : cases) EXPECT_EQ(FilterColumn(edge, 2, c.gain), c.expected) << c.gain;
}

TEST(TentColumns16To8, UniformFullIntermediateGives255AwayFromTheEndsForEveryRadius) {
    for (int32_t r = 2; r <= 50; ++r) {
        // This length leaves nine rows whose window lies wholly inside the column, whatever the
        // radius: y from 1 to 9 at radius 2, from 49 to 57 at radius 50.
        const int32_t n = 2 * r + 7;
        const std::vector<uint8_t> out =
            FilterColumn(std::vector<uint16_t>(static_cast<size_t>(n), 65280), r, 65536);
        // The window reaches r - 1 rows to either side, so these bounds are exactly the rows that
        // lose no weight at an end. Full input must then come out as 255, with no rounding loss.
        for (int32_t y = r - 1; y <= n - r; ++y)
            ASSERT_EQ(out[static_cast<size_t>(y)], 255) << "r " << r << " y " << y;
        // Row 0 has lost the part of its window above the column, so it must be darker; this shows
        // that the ends are not renormalised.
        ASSERT_LT(out[0], 255) << "r " << r;
    }
}

TEST(TentColumns16To8, NoColumnsWritesNothing) {
    const std::vector<uint16_t> source(64, 65280);
    std::vector<uint8_t> out(64, kUntouched);
    ColumnAccumulator scratch{};
    ColumnPass(source.data(), out.data(), 0, 16, 8, EqualPlan(8, 2), &scratch);
    EXPECT_EQ(out, std::vector<uint8_t>(64, kUntouched));
}

std::vector<uint8_t> RunColumns(const std::vector<uint16_t>& source, int32_t columns, int32_t sourceRowBytes,
                                int32_t destinationRowBytes, int32_t outputRows, const PassPlan& plan,
                                uint8_t scratchFill) {
    // Sized by the full destination pitch, so the padding after each row is part of the result and
    // is compared as well.
    std::vector<uint8_t> out(static_cast<size_t>(destinationRowBytes * outputRows), kUntouched);
    std::vector<ColumnAccumulator> scratch(static_cast<size_t>(columns));
    // Overwrites the accumulators as raw bytes. Running the same input with two different fills
    // shows whether the pass reads state it has not set itself.
    std::memset(scratch.data(), scratchFill, scratch.size() * sizeof(ColumnAccumulator));
    ColumnPass(source.data(), out.data(), columns, sourceRowBytes, destinationRowBytes, plan,
                     scratch.data());
    return out;
}

// Nineteen columns with padded pitches, random intermediate values, the first column full and
// the second a step; the scratch starts clear once and with garbage once, and the pass must not
// care.
TEST(TentColumns16To8, EveryOutputIsTheClosedFormOverTheDomain) {
    std::mt19937 random(4242);
    std::uniform_int_distribution<int> sample(0, 65280);
    const Fixed16 gains[] = {65536, 98304, 131072, 458752};
    const int32_t columns = 19;
    int k = 0;
    for (const blurtest::SpanCase& c : blurtest::DomainCases(150)) {
        // The gains rotate with the case number, and the counter also moves on for cases skipped
        // below, so a case keeps its gain even if the skip condition changes.
        const Fixed16 gain = gains[k++ % 4];
        // The output covers positions a up to but not including n + b, measured along the source.
        // Empty spans are skipped before they can size a buffer.
        const int32_t length = c.n + c.b - c.a;
        if (length <= 0) continue;
        const PassPlan plan = PlanOf({.sourceStart = 0,
                                      .sourceEnd = c.n,
                                      .destinationStart = c.a,
                                      .destinationEnd = c.n + c.b,
                                      .radius = c.r,
                                      .scale = gain});
        const int32_t sourcePitch = columns + 3;
        // 45 bytes halve to 22 samples, the pitch used to fill the source.
        const int32_t sourceRowBytes = 2 * sourcePitch + 1;  // odd: halved to the pitch
        const int32_t destinationRowBytes = columns + 2;
        std::vector<uint16_t> source(static_cast<size_t>(sourcePitch * c.n));
        std::vector<std::vector<int64_t>> lines(columns, std::vector<int64_t>(static_cast<size_t>(c.n)));
        for (int32_t y = 0; y < c.n; ++y) {
            for (int32_t x = 0; x < sourcePitch; ++x) {
                // Drawn even when columns 0 and 1 replace the value, so those patterns do not
                // shift the random values elsewhere.
                int v = sample(random);
                if (x == 0) v = 65280;
                if (x == 1) v = y >= c.n / 2 ? 65280 : 0;
                source[static_cast<size_t>(y * sourcePitch + x)] = static_cast<uint16_t>(v);
                // Only the real columns are recorded. The three padding samples in each source row
                // hold random values and must not influence the output.
                if (x < columns) lines[x][y] = v;
            }
        }
        const std::vector<uint8_t> plain =
            RunColumns(source, columns, sourceRowBytes, destinationRowBytes, length, plan, 0x00);
        const std::vector<uint8_t> garbage =
            RunColumns(source, columns, sourceRowBytes, destinationRowBytes, length, plan, 0x9D);
        ASSERT_EQ(plain, garbage) << "r " << c.r << " N " << c.n << " a " << c.a << " b " << c.b;
        for (int32_t y = 0; y < length; ++y) {
            for (int32_t x = 0; x < destinationRowBytes; ++x) {
                // Output row y sits at source position a + y. The multiplier is taken from the
                // plan, so this compares the pass with its plan; the literal bytes in
                // StepEdgeExamples tie gains to results.
                const uint8_t expected =
                    x < columns ? ColumnClosedForm(TentSum(lines[x], c.r, c.a + y), plan.gainMultiplier)
                                : kUntouched;
                ASSERT_EQ(plain[static_cast<size_t>(y * destinationRowBytes + x)], expected)
                    << "r " << c.r << " N " << c.n << " a " << c.a << " b " << c.b << " gain " << gain
                    << " row " << y << " column " << x;
            }
        }
    }
}

}  // namespace
}  // namespace vmx
