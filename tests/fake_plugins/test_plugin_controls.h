// The five controls the test plug-ins declare, of the same kinds as the real plug-in's, so
// that the renderer and the bridges drive them like the real one.
#pragma once

#include <cstring>

#include "plugin/shell/host_interface.h"

namespace vmx::testing {

inline ErrorCode DeclareTestControls(HostInput* in, HostOutput* out) {
    const int32_t types[] = {ParamTypeColor, ParamTypeAngle, ParamTypeSlider, ParamTypeSlider,
                             ParamTypeSlider};
    const char* names[] = {"Color", "Angle", "Distance", "Blur", "Intensity"};
    for (int i = 0; i < 5; ++i) {
        ParamRecord param;
        std::memset(&param, 0, sizeof param);
        param.type = types[i];
        std::strcpy(param.name, names[i]);
        if (param.type == ParamTypeSlider)
            param.u.slider.validMax = param.u.slider.sliderMax = 100 * Fixed16One;
        const ErrorCode code = in->interact->AddParam(in->effectRef, -1, &param);
        if (code != ErrNone) return code;
    }
    out->paramCount = 6;
    return ErrNone;
}

}  // namespace vmx::testing
