// Normalised values as the bridges get them, against the decimal rule the renderer applies to
// the same number: a one-unit slip in 16.16 would not show in a picture, only in the bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "host/param_values.h"

namespace vmx::host {
namespace {

constexpr Fixed16 kUnit = Fixed16One;

// The exact decimal of v x factor for v in [0, 1): glibc prints a double's exact expansion,
// and the digits are multiplied as a string, so no binary rounding comes in between.
std::string ExactProduct(double v, int factor) {
    char text[1200];
    const int length = std::snprintf(text, sizeof text, "%.1100f", v);
    // "0." then the fraction's digits; multiply them from the last, the carry is the whole part.
    std::string fraction(text + 2, text + length);
    int carry = 0;
    for (size_t i = fraction.size(); i-- > 0;) {
        const int t = (fraction[i] - '0') * factor + carry;
        fraction[i] = static_cast<char>('0' + t % 10);
        carry = t / 10;
    }
    return std::to_string(carry) + "." + fraction;
}

TEST(FixedFromNormalizedTest, EqualsTheDecimalRuleOnNamedCases) {
    struct Case {
        double v;
        Fixed16 min, max;
        const char* decimal;  // min + v x (max - min), exactly or as far as it matters
    };
    const double half = std::ldexp(1.0, -17);  // half a 16.16 unit over a 0..1 range
    const Case cases[] = {
        {0.04, 0, 300 * kUnit, "12.000000000000000249800180540660221595317125320434570312500"},
        {5.0 / 300, 0, 300 * kUnit, "4.99999999999999993061106096092771622352302074432373046875"},
        {120.0 / 360, 0, 360 * kUnit, "119.999999999999993338661852249060757458209991455078125"},
        {0.1, 0, 600 * kUnit, "60.0000000000000033306690738754696212708950042724609375"},
        {0.6, 0, 100 * kUnit, "59.999999999999997779553950749686919152736663818359375"},
        {1.0 / 3, 0, 50 * kUnit, "16.66666666666666574148081281236954964697360992431640625"},
        {half, 0, kUnit, "0.00000762939453125"},                            // half: away from zero
        {std::nextafter(half, 0.0), 0, kUnit, "0.0000076293945312499999"},  // just below half
        {3 * half, 0, kUnit, "0.00002288818359375"},
        {1 - half, -kUnit, 0, "-0.00000762939453125"},  // a negative half: away from zero
        {0.5, -10 * kUnit, 10 * kUnit, "0"},
        {0.25, -10 * kUnit, 10 * kUnit, "-5"},
        {1.0, 0, 300 * kUnit, "300"},
        {0.0, 0, 300 * kUnit, "0"},
        {0.0, 7 * kUnit, 300 * kUnit, "7"},
        {-0.25, 0, 300 * kUnit, "0"},  // clamped
        {1.5, 0, 300 * kUnit, "300"},
        {std::numeric_limits<double>::infinity(), 0, 50 * kUnit, "50"},
        {-std::numeric_limits<double>::infinity(), 0, 50 * kUnit, "0"},
        {std::numeric_limits<double>::quiet_NaN(), 5 * kUnit, 50 * kUnit, "5"},
        {std::numeric_limits<double>::denorm_min(), 0, 300 * kUnit, "0"},
        {std::nextafter(1.0, 0.0), INT32_MIN, INT32_MAX, "32767.99998474121"},
    };
    for (const Case& c : cases) {
        const std::optional<Fixed16> expected = ParseFixed(c.decimal);
        ASSERT_TRUE(expected.has_value()) << c.decimal;
        EXPECT_EQ(FixedFromNormalized(c.v, c.min, c.max), *expected)
            << c.v << " over " << c.min << ".." << c.max;
    }
}

TEST(FixedFromNormalizedTest, EqualsTheDecimalRuleOnRandomValues) {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const int range : {1, 50, 100, 300, 360, 600, 32767}) {
        for (int i = 0; i < 2000; ++i) {
            // Whole steps of 2^-20, where a half unit is hit exactly, and the doubles nearest to
            // a half unit, a hair above or below it, where a product in doubles rounds wrongly.
            const uint64_t k = random() % (static_cast<uint64_t>(range) << 16);
            const double v = i % 3 == 0   ? unit(random)
                             : i % 3 == 1 ? std::ldexp(double(random() % (1u << 20)), -20)
                                          : (double(k) + 0.5) / (double(range) * 65536);
            const std::string decimal = ExactProduct(v, range);
            const std::optional<Fixed16> expected = ParseFixed(decimal);
            ASSERT_TRUE(expected.has_value()) << decimal;
            ASSERT_EQ(FixedFromNormalized(v, 0, range * kUnit), *expected)
                << v << " x " << range << " = " << decimal;
        }
    }
}

// A host's double, written as the decimal a user typed, gives what vmx-render parses from it.
TEST(FixedFromValueTest, EqualsTheDecimalsOfTheSameNumbers) {
    for (const char* decimal : {"0", "5", "7.3", "0.1", "2.5", "-45", "200.5", "33.3", "299.99999", "0.0000076294"}) {
        SCOPED_TRACE(decimal);
        EXPECT_EQ(FixedFromValue(std::strtod(decimal, nullptr), -300 * kUnit, 300 * kUnit), ParseFixed(decimal).value());
    }
    // Halves of 1/65536 are exact in binary and round away from zero, as ParseFixed does.
    EXPECT_EQ(FixedFromValue(0.5 / 65536, 0, kUnit), 1);
    EXPECT_EQ(FixedFromValue(-0.5 / 65536, -kUnit, kUnit), -1);
    EXPECT_EQ(FixedFromValue(301, 0, 300 * kUnit), 300 * kUnit);
    EXPECT_EQ(FixedFromValue(-1, 0, 300 * kUnit), 0);
    EXPECT_EQ(FixedFromValue(std::nan(""), 5, 300 * kUnit), 5);
    EXPECT_EQ(FixedFromValue(1e300, INT32_MIN, INT32_MAX), INT32_MAX);
}

// Angles past what a Fixed16 holds (about 32768 degrees either way) come back into it by whole
// turns, to the nearest value inside; those inside stay as they are.
TEST(AngleTest, PastTheRangeWholeTurnsBringTheAngleToTheNearestValueInside) {
    constexpr int64_t kTurn = 360 * int64_t{kUnit};
    struct Case {
        const char* degrees;
        const char* taken;
    };
    const Case cases[] = {
        {"0", "0"},
        {"-7200.5", "-7200.5"},
        {"32767.9999847412109375", "32767.9999847412109375"},  // INT32_MAX units
        {"-32768", "-32768"},                                  // INT32_MIN
        {"32768", "32408"},
        {"40000", "32440"},
        {"-40000", "-32440"},
        {"-32768.0000152587890625", "-32408.0000152587890625"},
        {"40000.00000762939453125", "32440.0000152587890625"},  // half a unit rounds away from zero first
        {"70368744177663.5", "32703.5"},                        // near the largest ParseUnits takes, 2^46
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.degrees);
        const std::optional<int64_t> units = ParseUnits(c.degrees);
        ASSERT_TRUE(units.has_value());
        const Fixed16 taken = AngleInRange(*units);
        EXPECT_EQ(taken, ParseFixed(c.taken).value());
        EXPECT_EQ((*units - taken) % kTurn, 0) << "by whole turns";
        EXPECT_EQ(AngleFromValue(std::strtod(c.degrees, nullptr)), taken);
    }
    EXPECT_FALSE(ParseUnits("70368744177664").has_value());
    EXPECT_EQ(ParseUnits("-70368744177663.99"), -int64_t{70368744177663} * kUnit - 64881);

    // The doubles a host may hold past 2^46 degrees are whole numbers of degrees, reduced the
    // same way; NaN and infinities turn nowhere.
    for (const double degrees : {1e15, -1e15, 1e300, -1e300, std::ldexp(1.0, 62)}) {
        SCOPED_TRACE(degrees);
        const Fixed16 taken = AngleFromValue(degrees);
        const double rest = std::fmod(degrees, 360.0) * 65536;
        EXPECT_EQ(std::fmod(taken - rest, double(kTurn)), 0.0);
        EXPECT_TRUE(degrees > 0 ? taken > INT32_MAX - kTurn : taken < INT32_MIN + kTurn) << taken;
    }
    for (const double degrees : {std::nan(""), HUGE_VAL, -HUGE_VAL}) EXPECT_EQ(AngleFromValue(degrees), 0);
}

// A host's double and the same number as a user types it give the same angle.
TEST(AngleTest, ADoubleAndItsExactDecimalGiveTheSameAngle) {
    std::mt19937_64 random(29);
    std::uniform_real_distribution<double> near(-1e5, 1e5), far(-7e13, 7e13);
    for (int i = 0; i < 4000; ++i) {
        const double degrees = i % 2 == 0 ? near(random) : far(random);
        char decimal[160];
        std::snprintf(decimal, sizeof decimal, "%.80f", degrees);  // exact: glibc prints every digit
        const std::optional<int64_t> units = ParseUnits(decimal);
        ASSERT_TRUE(units.has_value()) << decimal;
        ASSERT_EQ(AngleFromValue(degrees), AngleInRange(*units)) << decimal;
    }
}

}  // namespace
}  // namespace vmx::host
