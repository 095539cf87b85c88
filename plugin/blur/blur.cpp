#include "plugin/blur/blur.h"

#include <algorithm>

#include "plugin/blur/blur_world.h"
#include "plugin/shell/messages.h"
#include "plugin/shell/strings.h"

namespace vmx {

ErrorCode BlurInvertedAlpha(HostInput* in, HostOutput* out, Fixed16 blurAmount, Fixed16 intensity,
                            PixelWorld* world) {
    const int32_t width = world->width;
    const int32_t height = world->height;
    if (width <= 0 || height <= 0) return ErrNone;
    // The plain path's rectangle is 16-bit: a longer side would be cut short there but blurred
    // whole by the vector path, so it is refused like the shift refuses it, before a host call.
    if (width > kBlurMaxSide || height > kBlurMaxSide) return ErrBadArgument;
    const HostUtilities* host = in->utils;

    // Up to 32767 pixels a side each size fits 31 bits; 64-bit products all the same.
    const int64_t pixels = static_cast<int64_t>(width) * height;
    HostHandle alphaHandle = host->NewHandle(static_cast<uint64_t>(pixels));
    if (alphaHandle == nullptr) {
        ReportFailure(in, out, StrBlurOutOfMemory);
        return ErrOutOfMemory;
    }
    auto* alphaPlane = static_cast<uint8_t*>(host->LockHandle(alphaHandle));

    HostHandle intermediateHandle = host->NewHandle(static_cast<uint64_t>(pixels * 2));
    if (intermediateHandle == nullptr) {
        ReportFailure(in, out, StrBlurOutOfMemory);
        host->DisposeHandle(alphaHandle);
        return ErrOutOfMemory;
    }
    auto* intermediatePlane = static_cast<uint8_t*>(host->LockHandle(intermediateHandle));

    HostHandle scratchHandle = host->NewHandle(static_cast<uint64_t>(std::max(width, height)) * 8);
    if (scratchHandle == nullptr) {
        ReportFailure(in, out, StrBlurOutOfMemory);
        host->DisposeHandle(alphaHandle);
        host->DisposeHandle(intermediateHandle);
        return ErrOutOfMemory;
    }
    auto* scratch = static_cast<ColumnAccumulator*>(host->LockHandle(scratchHandle));

    ChooseBlurWorldPath()(world, alphaPlane, intermediatePlane, scratch, blurAmount, intensity);

    host->DisposeHandle(alphaHandle);
    host->DisposeHandle(intermediateHandle);
    host->DisposeHandle(scratchHandle);
    return ErrNone;
}

}  // namespace vmx
