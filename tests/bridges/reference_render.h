// What vmx-render writes for a picture, made directly with the host's functions as vmx-render
// calls them (host::RenderFrame, host::Composite), for the bridges' tests to hold their output
// against. Pixels are moved byte by byte here, not as any bridge does it.
#pragma once

#include <cstdint>
#include <vector>

#include "host/session.h"

namespace vmx::testing {

// The settings as vmx-render's option values.
struct ReferenceSettings {
    const uint8_t* colour;  // red, green, blue
    const char* angle;
    const char* distance;
    const char* blur;
    const char* intensity;
    const char* opacity;
    bool multiply, draft, layer;
    Ratio downsampleX{1, 1}, downsampleY{1, 1};
};

// rgba: top row first. The composite, or with layer the shadow layer cropped to the frame.
std::vector<uint8_t> ReferenceRender(host::Session& session, const std::vector<uint8_t>& rgba, int32_t width,
                                     int32_t height, const ReferenceSettings& s);

}  // namespace vmx::testing
