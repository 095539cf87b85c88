// A direct evaluation of a whole inner-shadow frame from the closed forms, written apart
// from the plug-in's code: the layer's alpha placed at the whole-pixel offset, resampled by
// the fraction along rows and then columns, complemented, blurred by an explicit tent
// convolution with the gain, and coloured.
#pragma once

#include <cstdint>
#include <vector>

namespace vmx::testing {

struct ReferenceInput {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> alpha;  // row-major, width * height
};

struct ReferenceSettings {
    int32_t outputWidth = 0, outputHeight = 0;
    int32_t placeX = 0, placeY = 0;          // where input pixel (0, 0) lands in the output
    int32_t fractionX = 0, fractionY = 0;    // Fixed16, |f| < 1 pixel; 0 without high quality
    int32_t radius = 0;                      // 0: no blur
    int32_t gain = 65536;                    // Fixed16
    uint8_t red = 0, green = 0, blue = 0;
};

struct ReferencePixel {
    uint8_t alpha, red, green, blue;
};

std::vector<ReferencePixel> RenderReference(const ReferenceInput& input, const ReferenceSettings& settings);

// The radius and gain rules for a blur amount and an intensity, both Fixed16.
int32_t ReferenceRadius(int32_t blurAmount);
int32_t ReferenceGain(int32_t intensity);

}  // namespace vmx::testing
