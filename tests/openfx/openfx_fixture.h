// What the OpenFX tests share: the built bundle loaded by our test host, pictures at every
// depth and layout, and the reference, our host driving the plug-in directly with the same
// functions vmx-render uses (host::RenderFrame, host::Composite) on the same picture.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/session.h"
#include "tests/bridges/reference_render.h"
#include "tests/fixture/same_frame.h"
#include "tests/openfx/ofx_host.h"

namespace vmx::ofx_test {

using Bytes = std::vector<uint8_t>;

// RGBA bytes, top row first, as vmx-render reads a PNG: soft-edged alpha, colour gradients.
Bytes TestPicture(int32_t width, int32_t height, uint32_t seed = 1);

using testing::Settings;
std::string Describe(const Settings& s);

// The settings set by name on an instance, as a user types them.
void Apply(Effect& instance, const Settings& s);

host::Session& ReferenceSession();

// What vmx-render writes for this picture (RGBA, top row first): the composite, or with
// --layer the shadow layer cropped to the frame; downsample factors as the plug-in takes them.
Bytes Reference(const Bytes& rgba, int32_t width, int32_t height, const Settings& s,
                Ratio downsampleX = {1, 1}, Ratio downsampleY = {1, 1});

// The picture as a host holds it at a depth (8-bit values widened: x 257, / 255), with
// bounds (x0, y0) to (x0 + width, y0 + height); premultiplied when asked.
Picture ToPicture(const Bytes& rgba, int32_t width, int32_t height, const std::string& depth,
                  bool premultiply = false, int padding = 0, bool downward = false, int x0 = 0, int y0 = 0);

// A picture's pixels as 8-bit levels (doubles), top row first, over the given rectangle.
std::vector<double> Levels(const Picture& picture, OfxRectI area);
Bytes Bytes8(const Picture& picture, OfxRectI area);

// The reference's levels premultiplied (for comparing with a premultiplied render).
std::vector<double> Premultiplied(const Bytes& rgba);

// The largest difference between two level lists, and where.
std::string Worst(const std::vector<double>& got, const std::vector<double>& want, int32_t width,
                  double* worst);

// The built bundle's binary, found as a host finds it under the build's OFX folder.
std::filesystem::path BuiltBinary();

// A test host with the bundle loaded and described, and one instance of it.
struct Loaded {
    std::unique_ptr<Host> host;
    Effect* instance = nullptr;
    explicit Loaded(Host::Options options = {}, const std::filesystem::path& binary = BuiltBinary());
    ~Loaded();
    bool Ok() const { return instance != nullptr; }
};

// One whole-frame render of a width x height picture whose region of definition is its bounds.
struct Rendered {
    OfxStatus status;
    Picture output;
};
Rendered RenderWhole(Loaded& loaded, const Picture& source, int32_t width, int32_t height, double scale = 1.0,
                     int draft = -1, const Picture* mask = nullptr);

// The Source's whole region in a 4 x 3 grid of tiles rendered on eight threads at once through
// one instance, each tile handed only the Source and the Mask (when given) that its regions of
// interest asked for, clipped to the pictures; the tiles are copied into tiled (the Source's
// bounds and depth). The number of renders that failed.
int RenderTiles(Loaded& loaded, const Picture& source, const Picture* mask, Picture* tiled);

}  // namespace vmx::ofx_test
