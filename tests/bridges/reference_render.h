// What vmx-render writes for a picture, made directly with the host's functions as vmx-render
// calls them (host::RenderFrame, host::Composite), for the bridges' tests to hold their output
// against. Pixels are moved byte by byte here, not as any bridge does it.
#pragma once

#include <cstdint>
#include <vector>

#include "host/session.h"

namespace vmx::testing {

// One setting of the nine parameters, as vmx-render's option values; each bridge's tests turn
// it into that bridge's values.
struct Settings {
    uint8_t colour[3] = {0, 0, 0};
    const char* angle = "120";
    const char* distance = "5";
    const char* blur = "5";
    const char* intensity = "0";
    const char* opacity = "100";
    bool multiply = false, draft = false, layer = false;
};

// A frame with soft-edged alpha in a square about (centreX, centreY), as fractions of the
// frame, and colour gradients: RGBA bytes, top row first.
std::vector<uint8_t> SoftSquare(int32_t width, int32_t height, uint32_t seed, double centreX, double centreY,
                                double halfSide);

// The settings the bridges' banded frames are held to one call's over: Distance 0, 12 and 300,
// Blur 0, 5 and 50, high and draft, each with the layer alone or the composite, at two angles
// and Intensity 0 or 600 in turn.
std::vector<Settings> BandSettings();

// RGBA bytes, top row first, with an opaque border three pixels wide: shadow on every edge.
void OpaqueBorder(std::vector<uint8_t>& rgba, int32_t width, int32_t height);

// rgba: top row first. The composite, or with layer the shadow layer cropped to the frame.
std::vector<uint8_t> ReferenceRender(host::Session& session, const std::vector<uint8_t>& rgba, int32_t width,
                                     int32_t height, const Settings& s, Ratio downsampleX = {1, 1},
                                     Ratio downsampleY = {1, 1});

}  // namespace vmx::testing
