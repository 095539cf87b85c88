// Where the shadow's copy of the layer goes, shared by frame set-up and the render.
#pragma once

#include "plugin/shell/fixed16.h"
#include "plugin/shell/host_interface.h"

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

}  // namespace vmx
