#include "host/param_values.h"

#include <algorithm>
#include <cstdio>

namespace vmx::host {
namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::optional<Fixed16> ParseFixed(std::string_view text) {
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
        if (magnitude > 32768) return std::nullopt;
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
    const int64_t value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<Fixed16>(value);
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
