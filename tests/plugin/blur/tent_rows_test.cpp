/*
 * Checks the horizontal pass, which turns 8-bit samples into 16-bit intermediates, and the
 * division it rests on. The expected output is floor(256 * S / r^2), where S is the tent-weighted
 * sum, so 255 under a complete window becomes 65280. The reciprocal is tested first, then the
 * scalar and AVX2 output steps over the full range of sums, and then whole rows through RowPass,
 * which takes the short or the normal variant as the plan says. Callers of the pass supply r * r
 * as the divisor, separately from the plan.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "plugin/blur/blur_world.h"
#include "plugin/blur/tent_rows.h"
#include "tests/plugin/blur/blur_reference.h"

namespace vmx {
namespace {

using blurtest::EqualPlan;
using blurtest::PlanOf;
using blurtest::RowClosedForm;
using blurtest::TentSum;

// Marks output samples before a pass, so that a write beyond the row or the count shows up.
constexpr uint16_t kUntouched = 0xBEEF;

// Either variant, as the blur driver picks it by the plan.
void RowPass(const uint8_t* source, uint16_t* destination, int32_t rows, int32_t sourceRowBytes,
             int32_t destinationRowBytes, const PassPlan& plan, int32_t divisor) {
    (plan.shortSpan ? TentRows8To16Short : TentRows8To16)(source, destination, rows, sourceRowBytes,
                                                        destinationRowBytes, plan, divisor);
}

// One row through the pass; returns its n outputs.
std::vector<uint16_t> FilterRow(const std::vector<uint8_t>& row, int32_t r) {
    const auto n = static_cast<int32_t>(row.size());
    std::vector<uint16_t> out(row.size(), kUntouched);
    // Pitches are in bytes on both sides: n for the 8-bit source and 2 * n for the 16-bit
    // destination.
    RowPass(row.data(), out.data(), 1, n, 2 * n, EqualPlan(n, r), r * r);
    return out;
}

TEST(DivisorReciprocal, ExamplesForTheSystemsDivisors) {
    struct Case {
        int32_t divisor, multiplier, shift;
    };
    // For 9, L is 4 and floor(2^35 / 9) + 1 is 3817748708; subtracting 2^32 gives -477218588, with
    // shift 3. The multiplier for 4 is -2147483647, that is 2^31 + 1 - 2^32.
    const Case cases[] = {
        {4, 1 - 2147483647 - 1, 1}, {9, -477218588, 3}, {25, -1546188226, 4}, {2500, -776530087, 11}};
    for (const Case& c : cases) {
        const DivisorReciprocal rc = MakeDivisorReciprocal(c.divisor);
        EXPECT_EQ(rc.multiplier, c.multiplier) << c.divisor;
        EXPECT_EQ(rc.shift, c.shift) << c.divisor;
        EXPECT_EQ(rc.sign, 0);
    }
}

// multiplier = floor(2^(L+31) / a) + 1 - 2^32 and shift = L - 1, L = ceil(log2 a) but at
// least 1, evaluated exactly in integers for every magnitude below 2^22, either sign.
TEST(DivisorReciprocal, EqualsTheExactFormulaForEveryMagnitudeBelow2To22) {
    for (uint32_t a = 1; a < (1u << 22); ++a) {
        // Counts up to the smallest power of two not below a, which is ceil(log2 a) without
        // floating point: 9 gives 4, and 8 gives 3.
        int32_t bits = 0;
        while ((1ull << bits) < a) ++bits;
        // Only a = 1 needs this; it then gets multiplier 1 and shift 0.
        if (bits < 1) bits = 1;
        // The largest power here is 2^53, so the 64-bit arithmetic is exact. The quotient lies
        // between 2^31 and 2^32, and subtracting 2^32 brings the result into the int32_t range.
        const auto multiplier =
            static_cast<int32_t>(static_cast<int64_t>((1ull << (bits + 31)) / a) + 1 - (int64_t{1} << 32));
        const DivisorReciprocal positive = MakeDivisorReciprocal(static_cast<int32_t>(a));
        const DivisorReciprocal negative = MakeDivisorReciprocal(-static_cast<int32_t>(a));
        // A negative divisor must share the multiplier and shift of its magnitude and differ only
        // in sign, which is -1 instead of 0.
        if (positive.multiplier != multiplier || positive.shift != bits - 1 || positive.sign != 0 ||
            negative.multiplier != multiplier || negative.shift != bits - 1 || negative.sign != -1) {
            FAIL() << "divisor " << a << ": " << positive.multiplier << " / " << positive.shift
                   << ", expected " << multiplier << " / " << bits - 1;
        }
    }
}

// Every sum the pass can meet.
TEST(TentRowOutput, IsTheExactQuotientForEverySumOfEveryRadius) {
    for (int32_t r = 2; r <= 50; ++r) {
        const int32_t d = r * r;
        const DivisorReciprocal rc = MakeDivisorReciprocal(d);
        // 255 * d is the sum of a complete window of full samples. At radius 50 it is 637500, and
        // 256 times that is 163200000, so the unsigned 32-bit product below cannot overflow.
        for (uint32_t s = 0; s <= static_cast<uint32_t>(255 * d); ++s) {
            const auto expected = static_cast<uint16_t>(256u * s / static_cast<uint32_t>(d));
            if (TentRowOutput(s, rc) != expected) {
                FAIL() << "r " << r << " sum " << s << ": " << TentRowOutput(s, rc) << ", expected "
                       << expected;
            }
        }
    }
}

// The vector driver's emission, with its own multiplier and scaled sums, over every sum of
// every radius; a count that is not a multiple of its 16 lanes checks the last block too.
TEST(WorldRowOutputs, IsTheExactQuotientForEverySumOfEveryRadius) {
    // The kernel itself, whatever VMX_NO_SIMD says to the driver. Where the processor cannot
    // run it, the engine must never choose it.
    if (!__builtin_cpu_supports("avx2")) {
        // The return matters as much as the check: the direct kernel call below would execute
        // instructions this processor lacks.
        EXPECT_EQ(ChooseBlurWorldPath(), &BlurWorldPlain);
        return;
    }
    for (int32_t r = 2; r <= 50; ++r) {
        const auto d = static_cast<uint32_t>(r * r);
        // One entry for each sum from 0 to 255 * d. Radius 2 gives 1021 entries, which leaves 13
        // for the last block of 16.
        std::vector<uint32_t> sums(255 * d + 1);
        for (size_t s = 0; s < sums.size(); ++s) sums[s] = static_cast<uint32_t>(s);
        // The extra element is a guard behind the count passed to the kernel; it must still hold
        // the marker afterwards.
        std::vector<uint16_t> fast(sums.size() + 1, kUntouched);
        WorldRowOutputsAvx2(sums.data(), fast.data(), static_cast<int32_t>(sums.size()), r);
        // Each sum was stored at its own index, so the value also locates its output.
        for (uint32_t s : sums) {
            if (fast[s] != 256u * s / d) FAIL() << "r " << r << " sum " << s << ": " << fast[s];
        }
        EXPECT_EQ(fast.back(), kUntouched) << "r " << r << ": wrote past the count";
    }
}

TEST(TentRows8To16, Examples) {
    struct Case {
        std::vector<uint8_t> row;
        int32_t r;
        std::vector<uint16_t> expected;
    };
    // Samples beyond the row count as zero and the divisor stays r * r. A lone 255 at radius 2 has
    // weight 2 of 4, giving 32640. The pair 255, 0 at radius 5 gets 5/25 and 4/25 of 65280, giving
    // 13056 and 10444, the latter cut down from 10444.8.
    const std::vector<Case> cases = {
        {{0, 0, 0, 0, 255, 255, 255, 255}, 2, {0, 0, 0, 16320, 48960, 65280, 65280, 48960}},
        {{0, 0, 0, 0, 255, 255, 255, 255}, 3, {0, 0, 7253, 21760, 43520, 58026, 58026, 43520}},
        {{255, 255, 255, 255, 255, 255}, 2, {48960, 65280, 65280, 65280, 65280, 48960}},
        {{255, 255, 255, 255, 255, 255, 255, 255},
         3,
         {43520, 58026, 65280, 65280, 65280, 65280, 58026, 43520}},
        {{255, 255, 255}, 2, {48960, 65280, 48960}},
        {{255}, 2, {32640}},
        {{255, 255}, 5, {23500, 23500}},
        {{255, 0}, 5, {13056, 10444}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FilterRow(c.row, c.r), c.expected) << "r " << c.r << " N " << c.row.size();
}

TEST(TentRows8To16, NoRowsWritesNothing) {
    const PassPlan plan = EqualPlan(8, 2);
    const std::vector<uint8_t> row(8, 255);
    // A negative row count must behave like zero, not as a large unsigned number.
    for (int32_t rows : {0, -3}) {
        std::vector<uint16_t> out(8, kUntouched);
        RowPass(row.data(), out.data(), rows, 8, 16, plan, 4);
        EXPECT_EQ(out, std::vector<uint16_t>(8, kUntouched));
    }
}

// Eleven rows of n samples with padded, odd pitches; row 0 is all 255, row 1 a step, the rest
// random. The whole destination is checked, padding included.
TEST(TentRows8To16, EveryOutputIsTheClosedFormOverTheDomain) {
    std::mt19937 random(777);
    std::uniform_int_distribution<int> byte(0, 255);
    const int32_t rows = 11;
    for (const blurtest::SpanCase& c : blurtest::DomainCases(333)) {
        // The output runs from position a up to but not including n + b along the source, so its
        // length can differ from n. Spans without output are skipped.
        const int32_t length = c.n + c.b - c.a;
        if (length <= 0) continue;
        const PassPlan plan = PlanOf({.sourceStart = 0,
                                      .sourceEnd = c.n,
                                      .destinationStart = c.a,
                                      .destinationEnd = c.n + c.b,
                                      .radius = c.r});
        const int32_t sourceRowBytes = c.n + 5;
        const int32_t destinationRowBytes = 2 * length + 7;  // odd: the last byte is not a sample
        std::vector<uint8_t> source(static_cast<size_t>(sourceRowBytes * rows));
        std::vector<std::vector<int64_t>> lines(rows, std::vector<int64_t>(static_cast<size_t>(c.n)));
        for (int32_t y = 0; y < rows; ++y) {
            for (int32_t x = 0; x < sourceRowBytes; ++x) {
                int v = byte(random);
                if (y == 0) v = 255;
                // The step continues at 255 into the source padding, so reading past sample n
                // would raise the sums near the end of the row.
                if (y == 1) v = x >= c.n / 2 ? 255 : 0;
                source[static_cast<size_t>(y * sourceRowBytes + x)] = static_cast<uint8_t>(v);
                // The reference line ends at n samples, which keeps the padding out of the
                // expected sums.
                if (x < c.n) lines[y][x] = v;
            }
        }
        // The odd byte pitch 2 * length + 7 halves to length + 3 samples, so each row is followed
        // by three samples that must keep the marker.
        const int32_t pitch = destinationRowBytes >> 1;
        std::vector<uint16_t> out(static_cast<size_t>(pitch * rows), kUntouched);
        RowPass(source.data(), out.data(), rows, sourceRowBytes, destinationRowBytes, plan, c.r * c.r);
        for (int32_t y = 0; y < rows; ++y) {
            for (int32_t x = 0; x < pitch; ++x) {
                // Output x belongs to source position a + x, so a shifts the window and not the
                // source data.
                const uint16_t expected =
                    x < length ? RowClosedForm(TentSum(lines[y], c.r, c.a + x), c.r) : kUntouched;
                ASSERT_EQ(out[static_cast<size_t>(y * pitch + x)], expected)
                    << "r " << c.r << " N " << c.n << " a " << c.a << " b " << c.b << " row " << y << " x "
                    << x;
            }
        }
    }
}

TEST(TentRows8To16, NegativeSourcePitchWalksUpwards) {
    const int32_t n = 37, r = 4, rows = 9;
    std::vector<uint8_t> source(static_cast<size_t>(n * rows));
    // Neighbouring rows differ by 37 * 37 mod 251 = 114 at the same x, so the nine rows are
    // distinct and a wrong row order cannot pass unnoticed.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 37 % 251);
    const PassPlan plan = EqualPlan(n, r);
    std::vector<uint16_t> up(static_cast<size_t>(n * rows)), down(up.size());
    // With a negative pitch the pointer must start at the last row in memory. The destination
    // pitch stays positive, so output row y matches row rows - 1 - y of the downward run.
    RowPass(source.data() + (rows - 1) * n, up.data(), rows, -n, 2 * n, plan, r * r);
    RowPass(source.data(), down.data(), rows, n, 2 * n, plan, r * r);
    for (int32_t y = 0; y < rows; ++y) {
        for (int32_t x = 0; x < n; ++x) ASSERT_EQ(up[y * n + x], down[(rows - 1 - y) * n + x]);
    }
}

}  // namespace
}  // namespace vmx
