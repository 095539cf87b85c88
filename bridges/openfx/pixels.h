// The pixel work of a render: the Source's alpha into the plug-in's input, the shadow layer
// or the composite into the Output at the Source's depth and premultiplication, and the Mask
// and Mix after it. It takes images as plain records and never sees a property handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bridges/openfx/geometry.h"
#include "bridges/openfx/render_job.h"
#include "host/composite_depth.h"
#include "host/host.h"

namespace vmx::openfx {

enum class Depth { Byte, Short, Float, Unknown };
enum class Premult { Opaque, Pre, Un };

int64_t SampleBytes(Depth depth);

// The threads the pixel passes may use: the host's CPUs for us, or 0 (the machine's).
int PixelThreads();

// An image's pixels as the host lays them out: rows may be padded or run downward in memory.
class ImagePixels {
  public:
    Depth GetDepth() const { return depth_; }
    Premult GetPremult() const { return premult_; }
    const Rect& Bounds() const { return bounds_; }
    int Channels() const { return channels_; }
    ptrdiff_t RowBytes() const { return rowBytes_; }

    template <typename T>
    T* Row(int64_t y) const {
        return reinterpret_cast<T*>(data_ + (y - bounds_.y1) * rowBytes_) - bounds_.x1 * channels_;
    }

  protected:
    char* data_ = nullptr;
    ptrdiff_t rowBytes_ = 0;
    Rect bounds_;
    Depth depth_ = Depth::Unknown;
    int channels_ = 4;
    Premult premult_ = Premult::Pre;
};

inline const Pixel8* WorldRow(const PixelWorld& world, int64_t y) {
    return reinterpret_cast<const Pixel8*>(world.pixels + static_cast<ptrdiff_t>(y) * world.rowBytes);
}

inline Pixel8* WorldRow(PixelWorld& world, int64_t y) {
    return reinterpret_cast<Pixel8*>(world.pixels + static_cast<ptrdiff_t>(y) * world.rowBytes);
}

// The shadow over the Output: layer's pixel (0, 0) lies over pixel (region.x1, region.y2 - 1),
// its rows running up the Output; transparent outside the layer.
struct ShadowPlacement {
    const PixelWorld* layer;
    Rect region;
    host::ShadowSpan Row(int64_t y) const { return host::ShadowSpanOf(*layer, region.y2 - 1 - y, -region.x1); }
};

template <typename Fn>
auto ForDepth(Depth depth, const Fn& fn) {
    switch (depth) {
        case Depth::Short:
            return fn(uint16_t{});
        case Depth::Float:
            return fn(float{});
        default:
            return fn(uint8_t{});
    }
}

// The Mask and Mix step after the composite (host/mask_mix.h): the Output over an area becomes
// Source + (Output - Source) x mix x mask, the mask read at the Output's pixel, clear outside
// its bounds and inverted when asked. 8 bits take the host's integer formula itself; the
// deeper depths the same formula in doubles.
struct MaskMixJob {
    const ImagePixels* mask = nullptr;
    bool invert = false;
    Fixed16 mix = Fixed16One;
};

template <typename T>
void ClearOutside(const ImagePixels& out, const Rect& window, const Rect& keep);
// The passes take the threads they may use: 1 inside a band, PixelThreads() over a whole image.
template <typename T>
void CopySource(const ImagePixels& src, const ImagePixels& out, const Rect& window, int threads);
// The Source's alpha over region into every pixel of input, top row first, colour 0 and
// transparent where there is no image.
template <typename T>
void FillAlpha(const ImagePixels& src, const Rect& region, PixelWorld& input, int threads);
// The shadow layer, or its composite over the Source, into area of the Output; the reason when
// it could not.
template <typename T>
std::string WriteOutput(const ImagePixels& src, const ImagePixels& out, const Rect& area,
                        const ShadowPlacement& shadow, const RenderJob& job, int threads);
template <typename T>
std::string MixOutput(const ImagePixels& src, const ImagePixels& out, const Rect& area, const MaskMixJob& mj,
                      int threads);

}  // namespace vmx::openfx
