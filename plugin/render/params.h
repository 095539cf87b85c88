// The effect's parameters: their indices in the parameter array and their declarations.
#pragma once

#include "plugin/shell/host_interface.h"

namespace vmx {

// Indices in the parameter array; the declaration order at parameter set-up fixes them.
enum ParamIndex : int {
    ParamInput = 0,  // the input layer, supplied by the host
    ParamColor = 1,
    ParamAngle = 2,
    ParamDistance = 3,
    ParamBlur = 4,
    ParamIntensity = 5,
    ParamCount = 6
};

// Declares the five controls through AddParam and reports the count.
ErrorCode ParamsSetup(HostInput* in, HostOutput* out, ParamRecord* params[], PixelWorld* output);

}  // namespace vmx
