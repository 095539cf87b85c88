// What vmx-render should write, evaluated directly: the output geometry from its closed form,
// the shadow layer from the reference frame, the preview reduction and the composite.
#pragma once

#include <string>
#include <vector>

#include "tests/cli/tool_fixture.h"
#include "tests/plugin/render/reference_frame.h"

namespace vmx::testing {

struct Look {
    // Decimal values that are exact in 16.16, so that the test and the program agree on them.
    double angle = 120, distance = 5, blur = 5, intensity = 0;
    Rgba colour{0, 0, 0, 255};
    bool draft = false;
    int downsample = 1;
    std::vector<std::string> Arguments() const;  // the options that ask for this look
};

struct ExpectedLayer {
    int32_t width = 0, height = 0;
    int32_t originX = 0, originY = 0;  // where input pixel (0, 0) lies in the layer
    std::vector<ReferencePixel> pixels;
    const ReferencePixel& At(int32_t x, int32_t y) const {
        return pixels[static_cast<size_t>(y) * width + x];
    }
};

// The reduced picture of a 1/factor preview.
Picture Reduce(const Picture& picture, int factor);

// The shadow layer the plug-in makes for an input (already reduced) at a look.
ExpectedLayer ExpectLayer(const Picture& input, const Look& look);

enum class TestBlend { Normal, Multiply };

// The composite, opacity in per cent; fully transparent pixels stay as they are.
Picture ExpectComposite(const Picture& input, const ExpectedLayer& layer, double opacity, TestBlend blend);

}  // namespace vmx::testing
