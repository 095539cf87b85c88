// Conversions between Fixed16 values and doubles, shared by the plug-in's folders.
#pragma once

#include <cstdint>

#include "plugin/shell/host_interface.h"

namespace vmx {

inline double FromFixed(Fixed16 value) { return value * 1.52587890625e-05; }

// Truncates toward zero. Values beyond the 32-bit range, which the declared parameter ranges
// never produce, are held at its ends (and NaN gives 0) instead of being undefined.
inline int32_t TruncateToInt32(double value) {
    if (!(value > -2147483649.0)) return value != value ? 0 : INT32_MIN;
    if (!(value < 2147483648.0)) return INT32_MAX;
    return static_cast<int32_t>(value);
}

// Adds a half with the value's sign and truncates: halves go away from zero.
inline int32_t RoundHalfAway(double value) { return TruncateToInt32(value + (value < 0 ? -0.5 : 0.5)); }

}  // namespace vmx
