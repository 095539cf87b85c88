// Parameter values as people write them and as the plug-in takes them (16.16), converted in
// one place so that every front end on this host turns equal settings into equal values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/shell/host_interface.h"

namespace vmx::host {

// A decimal number in units of 1/65536, rounded half away from zero, exactly (no binary
// floating point on the way). nullopt when the text is not a decimal number or its whole part
// is 2^46 or more.
std::optional<int64_t> ParseUnits(std::string_view text);

// ParseUnits as 16.16 fixed point: nullopt also when the value does not fit a Fixed16.
std::optional<Fixed16> ParseFixed(std::string_view text);

// min + v x (max - min) as 16.16, the exact product of the binary fraction v rounded half away
// from zero, so that it equals ParseFixed of the same number written as a decimal. v below 0
// (or -infinity) gives min, above 1 (or +infinity) max; NaN gives min.
Fixed16 FixedFromNormalized(double v, Fixed16 min, Fixed16 max);

// A value in the control's own units (a double a host keeps) as 16.16, the exact binary value
// rounded half away from zero, held within [min, max]; NaN gives min. Equal to ParseFixed of the
// same number written as a decimal, for every decimal a double holds to 17 digits.
Fixed16 FixedFromValue(double v, Fixed16 min, Fixed16 max);

// An angle in units of 1/65536 degree as the plug-in takes it: unchanged within a Fixed16's
// range, beyond it moved by whole turns of 360 degrees to the nearest value inside.
Fixed16 AngleInRange(int64_t units);

// An angle in degrees (a double a host keeps) as the plug-in takes it: AngleInRange of its
// exact value rounded half away from zero, so equal to AngleInRange(ParseUnits) of the same
// number written as a decimal. NaN and infinities, which turn nowhere, give 0.
Fixed16 AngleFromValue(double degrees);

// Fixed16 shown as the shortest decimal that converts back to the same value.
std::string FormatFixed(Fixed16 value);

}  // namespace vmx::host
