// The geometry of a render: rectangles of pixels, canonical coordinates as pixels at a render
// scale, the scale as the plug-in's downsample factors, and how far the shadow reads. Plain
// numbers in, plain records out; the protocol reads them from the host.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bridges/openfx/ofx_api.h"
#include "host/controls.h"
#include "host/region.h"

namespace vmx::openfx {

struct Rect {
    int64_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    int64_t Width() const { return std::max<int64_t>(0, x2 - x1); }
    int64_t Height() const { return std::max<int64_t>(0, y2 - y1); }
    bool Empty() const { return Width() == 0 || Height() == 0; }
    bool Contains(int64_t x, int64_t y) const { return x >= x1 && x < x2 && y >= y1 && y < y2; }
    bool operator==(const Rect&) const = default;
};

Rect Intersect(const Rect& a, const Rect& b);

// A canonical edge as pixels; a host's "infinite" region stays far but finite.
int64_t PixelEdge(double canonical, double scale, bool up);

// The render scale and the pixel aspect ratio as the plug-in's downsample factors: pixels of
// height 1 in the full-scale picture are the plug-in's pixels, so x is scaled by 1 / ratio.
struct Scale {
    double x = 1, y = 1;  // canonical to pixel
    Ratio ratioX{1, 1}, ratioY{1, 1};
};

// The simplest fraction within 1e-9 of v (0.5 is 1/2, as vmx-render's --downsample 2 gives).
Ratio RatioOf(double v);

// The scale, or why the host's render scale cannot be one (a ratio that cannot be is 1).
std::string ScaleOf(double sx, double sy, double aspect, Scale* scale);

// The Source's region of definition in pixels, or why it cannot be one.
std::string PixelRod(const OfxRectD& rod, const Scale& scale, Rect* pixels);

// The plug-in's frame for a render: the Source's region of definition as a layer, its top row
// first (layer (lx, ly) is Source (rod.x1 + lx, rod.y2 - 1 - ly)), whose output is larger by
// what frame set-up adds to any layer.
struct WindowFrame {
    Rect rod;
    host::FrameLayout layout;

    // A Source rectangle's pixels in the frame's output, and back.
    HostRect OutputOf(const Rect& source) const;
    Rect SourceOfOutput(const HostRect& output) const;
    // The Source's pixels under a rectangle of the layer.
    Rect SourceOfLayer(const HostRect& layer) const;
    // The Source's pixels that rendering area (Source pixels) reads, within the region of
    // definition: the region renderer's own reach, on the side the shadow comes from.
    Rect SourceRead(const host::RegionRequest& request, const Rect& area) const;
};

// The frame from frame set-up's answers for a one-pixel layer (across: its width and origin x;
// down: its height and origin y), or why the host cannot render one that large.
std::string FrameOfRod(const Rect& rod, const HostOutput& across, const HostOutput& down, WindowFrame* frame);

}  // namespace vmx::openfx
