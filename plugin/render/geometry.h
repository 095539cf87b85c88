// The output world that frame set-up asks the host for.
#pragma once

#include "plugin/shell/host_interface.h"

namespace vmx {

// The largest output extent on either axis, in pixels of the full-resolution picture.
inline constexpr int32_t kOutputSizeLimit = 30000;

struct OutputGeometry {
    int32_t width = 0;
    int32_t height = 0;
    int32_t originX = 0;  // where the input's pixel (0, 0) lies in the output
    int32_t originY = 0;
};

OutputGeometry ComputeOutputGeometry(const HostInput* in, ParamRecord* params[]);

ErrorCode FrameSetup(HostInput* in, HostOutput* out, ParamRecord* params[], PixelWorld* output);

}  // namespace vmx
