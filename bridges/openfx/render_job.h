// What crosses from the protocol to the pixel work: the parameter values at one time and what
// one render needs beyond the images.
#pragma once

#include "bridges/openfx/geometry.h"
#include "host/composite.h"

namespace vmx::openfx {

using host::Blend;

constexpr Fixed16 kFullOpacity = 100 * Fixed16One;

// The parameter values at one time, in the parameters' own units.
struct Values {
    double colour[3]{};
    double angle = 0, distance = 0, blur = 0, intensity = 0, opacity = 100;
    int blend = 0, quality = 0, layer = 0;
    double mix = 1;
    int maskInvert = 0, maskApply = 1;
};

// What one render needs beyond the images.
struct RenderJob {
    Rect window, rod;
    Values values;
    Fixed16 opacity = kFullOpacity;
    Blend blend = Blend::Normal;
};

}  // namespace vmx::openfx
