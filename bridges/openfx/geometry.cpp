// Rectangles, scales and reach: the arithmetic of regions of definition and interest and of
// render windows, kept apart from the host's property calls.
#include "bridges/openfx/geometry.h"

#include <cmath>
#include <cstdio>

namespace vmx::openfx {
namespace {

std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

}  // namespace

// Disjoint inputs give an inverted rectangle rather than a zeroed one; Width, Height and Empty
// count it as empty, but comparing it with Rect{} does not.
Rect Intersect(const Rect& a, const Rect& b) {
    return {std::max(a.x1, b.x1), std::max(a.y1, b.y1), std::min(a.x2, b.x2), std::min(a.y2, b.y2)};
}

int64_t PixelEdge(double canonical, double scale, bool up) {
    constexpr double kFar = 1 << 30;
    // The clamp keeps infinite edges within the range of the integer cast. NaN would pass through
    // it, so PixelRod rejects NaN first.
    const double v = std::clamp(canonical * scale, -kFar, kFar);
    return static_cast<int64_t>(up ? std::ceil(v) : std::floor(v));
}

// Builds continued-fraction convergents p1/q1 until one is close enough. For 0.75 the whole parts
// 0, 1, 3 give 0/1, 1/1, 3/4.
Ratio RatioOf(double v) {
    // The negated test also catches NaN.
    if (!(v > 0) || v > 1e6) return {1, 1};
    int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double rest = v;
    for (int step = 0; step < 40; ++step) {
        const double whole = std::floor(rest);
        const int64_t p2 = static_cast<int64_t>(whole) * p1 + p0, q2 = static_cast<int64_t>(whole) * q1 + q0;
        // Leaving before the assignment keeps the last convergent that fits the 32-bit fields of
        // Ratio.
        if (p2 > INT32_MAX || q2 > UINT32_MAX) break;
        p0 = p1, q0 = q1, p1 = p2, q1 = q2;
        if (std::abs(double(p1) / double(q1) - v) < 1e-9 || rest - whole < 1e-12) break;
        rest = 1 / (rest - whole);
    }
    // A v below 1e-9 is already matched by 0/1, and a zero factor is no use as a scale.
    if (q1 == 0 || p1 == 0) return {1, 1};
    return {static_cast<int32_t>(p1), static_cast<uint32_t>(q1)};
}

std::string ScaleOf(double sx, double sy, double aspect, Scale* scale) {
    // An unusable aspect counts as square pixels, while an unusable render scale is an error.
    if (!(aspect > 0) || !std::isfinite(aspect)) aspect = 1;
    scale->x = sx / aspect;
    scale->y = sy;
    if (!(sx > 0 && sy > 0 && std::isfinite(scale->x) && std::isfinite(scale->y)))
        return "the host's render scale (" + Number(sx) + ", " + Number(sy) +
               ") is not a positive finite number";
    scale->ratioX = RatioOf(scale->x);
    scale->ratioY = RatioOf(scale->y);
    return {};
}

// Edges round outward so partly covered pixels are kept: at scale 0.5, x from 10.2 to 20.3 becomes
// 5 to 11.
std::string PixelRod(const OfxRectD& rod, const Scale& scale, Rect* pixels) {
    if (std::isnan(rod.x1) || std::isnan(rod.y1) || std::isnan(rod.x2) || std::isnan(rod.y2))
        return "the host's region of definition of the Source (" + Number(rod.x1) + ", " + Number(rod.y1) +
               ", " + Number(rod.x2) + ", " + Number(rod.y2) + ") is not a rectangle of numbers";
    *pixels = {PixelEdge(rod.x1, scale.x, false), PixelEdge(rod.y1, scale.y, false),
               PixelEdge(rod.x2, scale.x, true), PixelEdge(rod.y2, scale.y, true)};
    return {};
}

// Source y grows upward and output y downward, so y2 yields the top. With rod {0, 0, 100, 50} and
// origin (3, 4), source {10, 5, 20, 15} becomes left 13, top 39, right 23, bottom 49.
HostRect WindowFrame::OutputOf(const Rect& source) const {
    return HostRect{static_cast<int32_t>(source.x1 - rod.x1 + layout.originX),
                    static_cast<int32_t>(rod.y2 - source.y2 + layout.originY),
                    static_cast<int32_t>(source.x2 - rod.x1 + layout.originX),
                    static_cast<int32_t>(rod.y2 - source.y1 + layout.originY)};
}

// Exact inverse of OutputOf; that example's output maps back to {10, 5, 20, 15}.
Rect WindowFrame::SourceOfOutput(const HostRect& output) const {
    const int64_t left = rod.x1 - layout.originX, bottom = rod.y2 + layout.originY;
    return {left + output.left, bottom - output.bottom, left + output.right, bottom - output.top};
}

// Layer coordinates start at the rod's top-left corner, so the layout origin plays no part.
Rect WindowFrame::SourceOfLayer(const HostRect& layer) const {
    return {rod.x1 + layer.left, rod.y2 - layer.bottom, rod.x1 + layer.right, rod.y2 - layer.top};
}

Rect WindowFrame::SourceRead(const host::RegionRequest& request, const Rect& area) const {
    const HostRect layer = host::LayerRectFor(request, OutputOf(area));
    const HostRect held{std::max(layer.left, 0), std::max(layer.top, 0),
                        static_cast<int32_t>(std::min<int64_t>(layer.right, rod.Width())),
                        static_cast<int32_t>(std::min<int64_t>(layer.bottom, rod.Height()))};
    // Nothing of the layer is read, so the result is the zero Rect, not a flipped, inverted one.
    if (held.left >= held.right || held.top >= held.bottom) return {};
    return SourceOfLayer(held);
}

std::string FrameOfRod(const Rect& rod, const HostOutput& across, const HostOutput& down, WindowFrame* frame) {
    // A one-pixel layer's output size less that pixel is what set-up adds: a rod 100 wide with
    // across.width 7 gives 106.
    const int64_t width = rod.Width() + across.width - 1, height = rod.Height() + down.height - 1;
    // Half the range: every output coordinate of a window, and its reach, stays a 32-bit number.
    if (width > INT32_MAX / 2 || height > INT32_MAX / 2)
        return "a region of definition of " + std::to_string(rod.Width()) + " x " + std::to_string(rod.Height()) +
               " pixels is more than the host renders";
    frame->rod = rod;
    frame->layout = host::FrameLayout{static_cast<int32_t>(width), static_cast<int32_t>(height), across.originX,
                                      down.originY};
    return {};
}

}  // namespace vmx::openfx
