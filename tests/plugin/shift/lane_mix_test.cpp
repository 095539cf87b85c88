// The vector path's mixing lanes against the formula itself: every weight with every
// difference of the two samples, and every pair of samples for a table of weights, in every
// byte position of a vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "plugin/shift/shift_avx2.h"
#include "simd/vector_switch.h"

namespace vmx::test {
namespace {

bool HasAvx2() {
    return __builtin_cpu_supports("avx2");
}

uint32_t Formula(uint32_t p, uint32_t lower, uint32_t upper) {
    return (p * lower + (65536u - p) * upper + 32768u) >> 16;
}

struct Pair {
    uint8_t lower;
    uint8_t upper;
};

// Mixes the pairs 32 at a time through the 8-pixel lanes and 16 at a time through the
// 4-pixel lanes (the last group padded with zeros), and returns the first pair that either
// gets wrong, as a message, or an empty string.
VMX_AVX2 std::string FirstWrongMix(uint32_t p, const std::vector<Pair>& pairs) {
    const shift_avx2::Weight weight = shift_avx2::MakeWeight(p);
    for (size_t start = 0; start < pairs.size(); start += 32) {
        std::array<uint8_t, 32> lower{};
        std::array<uint8_t, 32> upper{};
        for (size_t k = 0; k < 32 && start + k < pairs.size(); ++k) {
            lower[k] = pairs[start + k].lower;
            upper[k] = pairs[start + k].upper;
        }
        std::array<uint8_t, 32> wide{};
        std::array<uint8_t, 32> narrow{};
        const __m256i mixed =
            shift_avx2::Mix8x32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lower.data())),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(upper.data())), weight);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(wide.data()), mixed);
        for (size_t half = 0; half < 32; half += 16) {
            const __m128i mixedHalf = shift_avx2::Mix8x16(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower.data() + half)),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper.data() + half)), weight);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(narrow.data() + half), mixedHalf);
        }
        for (size_t k = 0; k < 32; ++k) {
            const uint32_t want = Formula(p, lower[k], upper[k]);
            if (wide[k] != want || narrow[k] != want) {
                return "p " + std::to_string(p) + " lower " + std::to_string(lower[k]) + " upper " +
                       std::to_string(upper[k]) + " byte " + std::to_string(k) + ": 8 lanes " +
                       std::to_string(wide[k]) + ", 4 lanes " + std::to_string(narrow[k]) + ", formula " +
                       std::to_string(want);
            }
        }
    }
    return {};
}

TEST(LaneMix, EveryWeightWithEveryDifference) {
    if (!HasAvx2()) {
        GTEST_SKIP() << "the processor has no AVX2";
    }
    // For each difference the two extreme placements and one at random; the weights run
    // over the whole range the passes use, 65536 included (the column pass's exchanged weight).
    std::mt19937 random(59);
    std::vector<Pair> pairs;
    for (uint32_t p = 0; p <= 65536; ++p) {
        pairs.clear();
        for (int d = -255; d <= 255; ++d) {
            const int lowestUpper = d < 0 ? -d : 0;
            const int highestUpper = d > 0 ? 255 - d : 255;
            const int anyUpper = std::uniform_int_distribution<int>(lowestUpper, highestUpper)(random);
            for (const int upper : {lowestUpper, highestUpper, anyUpper}) {
                pairs.push_back(Pair{static_cast<uint8_t>(upper + d), static_cast<uint8_t>(upper)});
            }
        }
        const std::string wrong = FirstWrongMix(p, pairs);
        ASSERT_EQ(wrong, "");
    }
}

std::vector<Pair> AllPairs() {
    std::vector<Pair> pairs;
    for (int lower = 0; lower < 256; ++lower) {
        for (int upper = 0; upper < 256; ++upper) {
            pairs.push_back(Pair{static_cast<uint8_t>(lower), static_cast<uint8_t>(upper)});
        }
    }
    return pairs;
}

TEST(LaneMix, EveryPairOfSamplesForATableOfWeights) {
    if (!HasAvx2()) {
        GTEST_SKIP() << "the processor has no AVX2";
    }
    // The ends, both sides of a half and of the quarters, the benchmarks' weights, and a few
    // at random.
    std::vector<uint32_t> weights = {0,     1,     2,     255,   256,   16383, 16384, 16385, 32767, 32768,
                                     32769, 49151, 49152, 49153, 19661, 45875, 65279, 65534, 65535, 65536};
    std::mt19937 random(61);
    for (int k = 0; k < 12; ++k) {
        weights.push_back(std::uniform_int_distribution<uint32_t>(0, 65536)(random));
    }
    const std::vector<Pair> pairs = AllPairs();
    // Shuffled, so that every pair also meets other byte positions than its natural one.
    std::vector<Pair> shuffled = AllPairs();
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    for (const uint32_t p : weights) {
        EXPECT_EQ(FirstWrongMix(p, pairs), "");
        EXPECT_EQ(FirstWrongMix(p, shuffled), "");
    }
}

}  // namespace
}  // namespace vmx::test
