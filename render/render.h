// The frame commands: parameter set-up, frame set-up and render.
#pragma once

#include "render/geometry.h"
#include "render/params.h"
#include "shell/host_interface.h"

namespace vmx {

// Builds one inner-shadow frame in the output world that frame set-up sized.
ErrorCode Render(HostInput* in, HostOutput* out, ParamRecord* params[], PixelWorld* output);

}  // namespace vmx
