#include "host/param_values.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/ascii.h"
#include "host/controls.h"

namespace vmx::host {

std::optional<int64_t> ParseUnits(std::string_view text) {
    constexpr int64_t kWholeLimit = int64_t{1} << 46;  // the value stays below 2^62
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    if (whole.empty() && fraction.empty()) return std::nullopt;
    if (!std::all_of(whole.begin(), whole.end(), IsDigit) ||
        !std::all_of(fraction.begin(), fraction.end(), IsDigit))
        return std::nullopt;

    int64_t magnitude = 0;
    for (char c : whole) {
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude >= kWholeLimit) return std::nullopt;
    }
    // The fraction times 65536, digit by digit from the last: the carry out of the first digit
    // is the whole part of the product and the digits left behind are its fraction, of which
    // only the first decides the rounding (5 or more: half or above, away from zero).
    int64_t carry = 0;
    int firstDigit = 0;
    for (size_t i = fraction.size(); i-- > 0;) {
        const int64_t t = (fraction[i] - '0') * int64_t{65536} + carry;
        firstDigit = static_cast<int>(t % 10);
        carry = t / 10;
    }
    magnitude = magnitude * 65536 + carry + (firstDigit >= 5 && !fraction.empty() ? 1 : 0);
    return negative ? -magnitude : magnitude;
}

std::optional<Fixed16> ParseFixed(std::string_view text) {
    const std::optional<int64_t> value = ParseUnits(text);
    if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
    return static_cast<Fixed16>(*value);
}

Fixed16 FixedFromNormalized(double v, Fixed16 min, Fixed16 max) {
    if (std::isnan(v) || v <= 0) return min;
    if (v >= 1) return max;
    // v is mantissa x 2^-shift exactly, so the value is n / 2^shift with integer n; the
    // product of a 53-bit mantissa and a 33-bit span needs more than 64 bits.
    __extension__ using Int128 = __int128;
    int exponent = 0;
    const double fraction = std::frexp(v, &exponent);
    const auto mantissa = static_cast<int64_t>(std::ldexp(fraction, 53));
    const int shift = 53 - exponent;  // at least 53, as v < 1
    const int64_t span = int64_t{max} - min;
    // Past 2^86 the product (below 2^85) is less than a quarter unit from min.
    if (shift >= 87) return min;
    const Int128 n = (Int128{min} << shift) + Int128{mantissa} * span;
    const Int128 half = Int128{1} << (shift - 1);
    const Int128 rounded = n >= 0 ? (n + half) >> shift : -((-n + half) >> shift);
    return static_cast<Fixed16>(rounded);
}

Fixed16 FixedFromValue(double v, Fixed16 min, Fixed16 max) {
    if (std::isnan(v)) return min;
    const double scaled = v * 65536.0;  // exact: a power of two
    if (scaled <= min) return min;
    if (scaled >= max) return max;
    return static_cast<Fixed16>(std::llround(scaled));
}

Fixed16 AngleInRange(int64_t units) {
    constexpr int64_t kTurn = kAngleTurn;
    if (units > INT32_MAX)
        return static_cast<Fixed16>(units - (units - INT32_MAX + kTurn - 1) / kTurn * kTurn);
    if (units < INT32_MIN)
        return static_cast<Fixed16>(units + (INT32_MIN - units + kTurn - 1) / kTurn * kTurn);
    return static_cast<Fixed16>(units);
}

Fixed16 AngleFromValue(double degrees) {
    if (!std::isfinite(degrees)) return 0;
    const double scaled = degrees * 65536.0;  // exact: a power of two
    if (std::abs(scaled) < 0x1p62) return AngleInRange(std::llround(scaled));
    // Past 2^46 degrees a double is a whole number of them: less whole turns (exactly, as
    // fmod is), then moved as far out again by whole turns, it reaches the same value.
    const int64_t rest = std::llround(std::fmod(degrees, 360.0) * 65536.0);
    constexpr int64_t kFarTurns = int64_t{kAngleTurn} * 200;  // beyond the range from anywhere in a turn
    return AngleInRange(degrees > 0 ? rest + kFarTurns : rest - kFarTurns);
}

std::string FormatFixed(Fixed16 value) {
    char text[64];
    for (int places = 0; places <= 10; ++places) {
        std::snprintf(text, sizeof text, "%.*f", places, value / 65536.0);
        if (ParseFixed(text) == value) break;
    }
    return text;
}

}  // namespace vmx::host
