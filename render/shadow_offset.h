// Where the shadow's copy of the layer goes, shared by frame set-up and the render.
#pragma once

#include "shell/host_interface.h"

namespace vmx {

// The shadow's displacement in Fixed16 pixels of the downsampled picture, y down.
struct ShadowOffset {
    Fixed16 offsetX;
    Fixed16 offsetY;
};

// The mean of the horizontal and vertical downsample factors.
double MeanDownsample(const HostInput* in);

// Distance along Angle (0 up, 90 right), scaled by each axis's downsample factor.
ShadowOffset ComputeShadowOffset(const HostInput* in, Fixed16 angle, Fixed16 distance);

// A double to Fixed16-range integer, halves away from zero, truncating; values beyond the
// 32-bit range (which the declared parameter ranges never produce) are held at its ends.
int32_t RoundHalfAway(double value);

// Raw Fixed16 to a double, as the host's values are read.
inline double FromFixed(Fixed16 value) { return value * 1.52587890625e-05; }

}  // namespace vmx
