// Depth conversion, premultiplication and the Mask and Mix at every depth, on the images' plain
// records; the composite itself is the host's (host/composite_depth.h).
#include "bridges/openfx/pixels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "host/composite.h"
#include "host/composite_depth.h"
#include "host/mask_mix.h"
#include "host/parallel.h"
#include "host/rgba_rows.h"

namespace vmx::openfx {

// Carries a render's pixels between the host's images, whose rows are addressed by a y that grows
// upward, and 8-bit worlds stored top row first. FillAlpha turns the Source's alpha into a world;
// WriteOutput puts the shadow, alone or composited over the Source, into the Output; MixOutput
// then blends that result back towards the Source, so it has to follow WriteOutput. The passes are
// templates on the sample type and spread their rows over threads. Those that can run out of
// memory collect the failure in an atomic flag and return a message, which is empty on success.
int64_t SampleBytes(Depth depth) {
    // Unknown falls through to 1, in step with ForDepth, whose default case treats it as bytes.
    return depth == Depth::Float ? 4 : depth == Depth::Short ? 2 : 1;
}

namespace {

// The default count is evaluated at each call, so ClearOutside, which passes none, takes whatever
// PixelThreads() gives at that moment.
template <typename Body>
void ForRows(int64_t y1, int64_t y2, int64_t width, const Body& body, int threads = PixelThreads()) {
    host::ForPixelRows(y1, y2, width, threads, body);
}

// body(rows) over area cut into runs of rows, on up to threads threads (0: as many as the
// pixels are worth): each run's passes follow one another while its rows are in the cache.
template <typename Body>
void ForRowRuns(const Rect& area, int threads, const Body& body) {
    constexpr int64_t kRows = 16;
    // Rounds up so a short last run is kept: 40 rows give (40 + 15) / 16 = 3 runs, of 16, 16 and 8
    // rows.
    const int64_t runs = (area.Height() + kRows - 1) / kRows;
    int count = host::ThreadsFor(0, area.Height() * std::max<int64_t>(area.Width(), 1), 1 << 18);
    // A given count only lowers the number: asking for 8 where the pixels are worth 3 still uses
    // 3.
    if (threads > 0) count = std::min(count, threads);
    host::ParallelFor(runs, count, [&](int64_t run) {
        const int64_t y1 = area.y1 + run * kRows;
        // The min ends the last run at the area's edge; without it the body would write rows past
        // y2.
        body(Rect{area.x1, y1, area.x2, std::min(area.y2, y1 + kRows)});
    });
}

using host::Alpha8;

}  // namespace

// Zeroes all four channels of the window's pixels that lie outside keep. With a window of x 0 to
// 10 and a keep of 2 to 8, pixels 0, 1, 8 and 9 of a kept row are cleared. The window must lie
// within the image, since Row does no bounds check.
template <typename T>
void ClearOutside(const ImagePixels& out, const Rect& window, const Rect& keep) {
    // When keep covers the whole window there is nothing to clear, and the test of each pixel is
    // spared.
    if (keep.x1 <= window.x1 && keep.y1 <= window.y1 && keep.x2 >= window.x2 && keep.y2 >= window.y2) return;
    ForRows(window.y1, window.y2, window.Width(), [&](int64_t y) {
        T* row = out.Row<T>(y);
        for (int64_t x = window.x1; x < window.x2; ++x)
            if (!keep.Contains(x, y)) std::fill_n(row + x * 4, 4, T{});
    });
}

// Writes every sample of the window, so nothing the Output held before survives there. With a
// window of x 0 to 100 and a Source of 10 to 90, pixels 0 to 9 and 90 to 99 become zero and the
// rest are copied. Both images must have four channels of type T.
template <typename T>
void CopySource(const ImagePixels& src, const ImagePixels& out, const Rect& window, int threads) {
    const Rect inside = Intersect(window, src.Bounds());
    ForRows(
        window.y1, window.y2, window.Width(),
        [&](int64_t y) {
            T* to = out.Row<T>(y);
            // Rows without Source pixels must leave here: the fills below count on window.x1 <=
            // inside.x1 <= inside.x2 <= window.x2.
            if (y < inside.y1 || y >= inside.y2 || inside.Width() == 0) {
                std::fill_n(to + window.x1 * 4, window.Width() * 4, T{});
                return;
            }
            std::fill(to + window.x1 * 4, to + inside.x1 * 4, T{});
            std::memcpy(to + inside.x1 * 4, src.Row<T>(y) + inside.x1 * 4, size_t(inside.Width()) * 4 * sizeof(T));
            std::fill(to + inside.x2 * 4, to + window.x2 * 4, T{});
        },
        threads);
}

template <typename T>
void FillAlpha(const ImagePixels& src, const Rect& region, PixelWorld& input, int threads) {
    const Rect inside = Intersect(region, src.Bounds());
    ForRows(region.y1, region.y2, region.Width(), [&](int64_t y) {
        // Flips the row and shifts the pointer so that it is indexed by the image's own x. For a
        // region of y 0 to 100, y = 99 goes to world row 0 and y = 0 to row 99.
        Pixel8* to = WorldRow(input, region.y2 - 1 - y) - region.x1;
        if (y < inside.y1 || y >= inside.y2 || inside.Empty()) {
            std::fill(to + region.x1, to + region.x2, Pixel8{0, 0, 0, 0});
            return;
        }
        const T* from = src.Row<T>(y);
        std::fill(to + region.x1, to + inside.x1, Pixel8{0, 0, 0, 0});
        if constexpr (std::is_same_v<T, uint8_t>) {
            host::RgbaAlphaToWorldRow(from + inside.x1 * 4, to + inside.x1, inside.Width());
        } else if constexpr (std::is_same_v<T, float>) {
            host::FloatAlphaToWorldRow(from + inside.x1 * 4, to + inside.x1, inside.Width());
        } else {
            for (int64_t x = inside.x1; x < inside.x2; ++x) {
                // Only 16-bit samples reach this loop. The alpha sits in the word's low byte,
                // which is the pixel's first byte in memory on a little-endian machine.
                const uint32_t word = Alpha8(from[x * 4 + 3]);  // alpha first, colour 0
                std::memcpy(to + x, &word, sizeof word);
            }
        }
        std::fill(to + inside.x2, to + region.x2, Pixel8{0, 0, 0, 0});
    }, threads);
}

template <typename T>
host::SampleRows<T> SamplesOf(const ImagePixels& image) {
    // The base is the address row 0 would have, even when the image does not contain it, so that
    // callers can pass areas in image coordinates. With bounds starting at y1 = 10 and 400 bytes a
    // row, the base lies 4000 bytes before the first row, and y = 10 leads back to it.
    return {reinterpret_cast<uint8_t*>(image.Row<T>(0)), image.RowBytes(), 4, 3};
}

host::PixelRect PixelsOf(const Rect& area) {
    return {area.x1, area.y1, area.x2, area.y2};
}

// The Source's pixels play no part here; only its premultiplication is passed on.
template <typename T>
void WriteLayer(const ImagePixels& out, const Rect& area, const ShadowPlacement& shadow, bool premultiplied,
                int threads) {
    host::LayerRect(SamplesOf<T>(out), PixelsOf(area), shadow, premultiplied, threads);
}

template <typename T>
void WriteComposite(const ImagePixels& src, const ImagePixels& out, const Rect& area, const ShadowPlacement& shadow,
                    const RenderJob& job, bool premultiplied, int threads) {
    ForRowRuns(area, threads, [&](const Rect& rows) {
        // The copy must come first, because CompositeRect is given no Source and works on what the
        // Output holds. Both calls get one thread, as the runs are already spread over the
        // threads.
        CopySource<T>(src, out, rows, 1);
        host::CompositeRect(SamplesOf<T>(out), PixelsOf(rows), shadow, job.opacity, job.blend, premultiplied, 1);
    });
}

namespace {

// The 8-bit Source over area as a world, top row first (its pixels outside the image untouched).
void FillLayer8(const ImagePixels& src, const Rect& area, PixelWorld& world) {
    const Rect inside = Intersect(area, src.Bounds());
    for (int64_t y = inside.y1; y < inside.y2; ++y)
        host::RgbaToWorldRow(src.Row<uint8_t>(y) + inside.x1 * 4,
                             WorldRow(world, area.y2 - 1 - y) + (inside.x1 - area.x1), inside.Width());
}

// 8 bits unpremultiplied: through host::Composite itself, on the Source's pixels as a world, a
// run of rows at a time.
std::string WriteComposite8(const ImagePixels& src, const ImagePixels& out, const Rect& area,
                            const ShadowPlacement& shadow, const RenderJob& job, int threads) {
    // Atomic because several workers may set it. A run that fails leaves its rows unwritten while
    // the others carry on, and the caller learns of it once all are done.
    std::atomic<bool> outOfMemory{false};
    ForRowRuns(area, threads, [&](const Rect& rows) {
        std::unique_ptr<Pixel8[]> pixels;
        try {
            // The memory comes uninitialised, which spares a clear when the Source covers the
            // whole run.
            pixels = std::make_unique_for_overwrite<Pixel8[]>(static_cast<size_t>(rows.Width() * rows.Height()));
        } catch (const std::bad_alloc&) {  // on a worker, where nothing may escape
            outOfMemory.store(true);
            return;
        }
        PixelWorld layer{};
        layer.pixels = reinterpret_cast<uint8_t*>(pixels.get());
        layer.rowBytes = static_cast<int32_t>(rows.Width() * 4);
        layer.width = static_cast<int32_t>(rows.Width());
        layer.height = static_cast<int32_t>(rows.Height());
        layer.extent = HostRect{0, 0, layer.width, layer.height};
        // FillLayer8 writes only where the Source has pixels, so a run it covers in part must be
        // zeroed first or stray memory would be composited.
        if (!(Intersect(rows, src.Bounds()) == rows))  // no image under part of it
            std::memset(pixels.get(), 0, static_cast<size_t>(layer.rowBytes) * rows.Height());
        FillLayer8(src, rows, layer);
        // The run's top left pixel in the shadow layer's coordinates, with y counted downward. For
        // a shadow region with x1 = 5 and y2 = 100 and a run with x1 = 20 and y2 = 84, the origin
        // is (15, 16): the run's top row, y = 83, lies over layer row 100 - 1 - 83 = 16.
        const int64_t originX = rows.x1 - shadow.region.x1;
        const int64_t originY = shadow.region.y2 - rows.y2;
        host::Composite(layer, *shadow.layer, static_cast<int32_t>(originX), static_cast<int32_t>(originY),
                        job.opacity, job.blend, 1);
        for (int64_t y = rows.y1; y < rows.y2; ++y)
            host::WorldToRgbaRow(WorldRow(layer, rows.y2 - 1 - y), out.Row<uint8_t>(y) + rows.x1 * 4, rows.Width());
    });
    return outOfMemory.load() ? "not enough memory for this frame" : std::string();
}

}  // namespace

template <typename T>
std::string WriteOutput(const ImagePixels& src, const ImagePixels& out, const Rect& area,
                        const ShadowPlacement& shadow, const RenderJob& job, int threads) {
    // Opaque images take the same path as unpremultiplied ones.
    const bool premultiplied = src.GetPremult() == Premult::Pre;
    if (job.values.layer != 0) {
        WriteLayer<T>(out, area, shadow, premultiplied, threads);
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        // Of the branches here, only this one allocates, so it is the only one that can return a
        // message.
        if (!premultiplied) return WriteComposite8(src, out, area, shadow, job, threads);
        WriteComposite<T>(src, out, area, shadow, job, true, threads);
    } else {
        WriteComposite<T>(src, out, area, shadow, job, premultiplied, threads);
    }
    return {};
}

template <typename M>
double MaskUnit(M v) {
    if constexpr (std::is_same_v<M, float>) {
        // Bounds the level to 0 to 1: 1.7 gives 1, and -0.2 gives 0.
        return v > 0 ? std::min(double(v), 1.0) : 0.0;  // NaN too
    } else {
        return v / host::kSampleOne<M>;
    }
}

// The mask's levels along row y from x1 on (8-bit levels as the Source's alpha is quantised,
// or 0 to 1); clear outside its bounds, then inverted when asked.
template <typename L>
void MaskRow(const ImagePixels& mask, int64_t y, int64_t x1, int64_t count, bool invert, L* levels) {
    std::fill_n(levels, count, L{});
    const Rect& b = mask.Bounds();
    if (y >= b.y1 && y < b.y2) {
        ForDepth(mask.GetDepth(), [&](auto m) {
            using M = decltype(m);
            const M* row = mask.Row<M>(y);
            const int channels = mask.Channels();
            // Clamped to the mask's own columns, as the mask may be narrower than the row or start
            // elsewhere; levels is indexed from x1, the mask by its own x.
            for (int64_t x = std::max(x1, b.x1); x < std::min(x1 + count, b.x2); ++x) {
                // Takes the last channel: the alpha of an RGBA mask, or the single sample of a
                // one-channel mask.
                const M v = row[x * channels + channels - 1];
                if constexpr (std::is_same_v<L, uint8_t>)
                    levels[x - x1] = Alpha8(v);
                else
                    levels[x - x1] = MaskUnit(v);
            }
        });
    }
    constexpr L kFull = std::is_same_v<L, uint8_t> ? L(255) : L(1);
    // Runs over the whole row after the mask is read, so pixels outside the mask's bounds flip
    // too: their 0 becomes full and the effect shows there, while an 8-bit level of 200 becomes
    // 55.
    if (invert)
        for (int64_t i = 0; i < count; ++i) levels[i] = static_cast<L>(kFull - levels[i]);
}

template <typename T>
T Mixed(T source, T effect, double weight) {
    return host::SampleFromUnit<T>(host::MixValue<double>(source, effect, weight));
}

// Reads the effect from the Output and writes the mix over it, so it may run only once over an
// area; a second pass would apply the weight again.
template <typename T>
std::string MixOutput(const ImagePixels& src, const ImagePixels& out, const Rect& area, const MaskMixJob& mj,
                      int threads) {
    const int64_t n = area.Width();
    const Rect inside = Intersect(area, src.Bounds());
    std::atomic<bool> outOfMemory{false};
    const auto mixRow = [&](int64_t y) {
        // Starts as zeros, so where the Source has no pixels the effect fades towards transparent.
        std::vector<T> source(size_t(n) * 4, T{});
        if (y >= inside.y1 && y < inside.y2 && inside.Width() > 0)
            std::memcpy(source.data() + (inside.x1 - area.x1) * 4, src.Row<T>(y) + inside.x1 * 4,
                        size_t(inside.Width()) * 4 * sizeof(T));
        T* to = out.Row<T>(y) + area.x1 * 4;
        if constexpr (std::is_same_v<T, uint8_t>) {
            std::vector<uint8_t> levels;
            if (mj.mask != nullptr) {
                levels.resize(size_t(n));
                MaskRow(*mj.mask, y, area.x1, n, mj.invert, levels.data());
            }
            host::MaskMixRow(to, source.data(), mj.mask != nullptr ? levels.data() : nullptr, n, mj.mix,
                             false);
        } else {
            // Without a mask the levels stay at 1 and the mix alone sets the weight.
            std::vector<double> levels(size_t(n), 1.0);
            if (mj.mask != nullptr) MaskRow(*mj.mask, y, area.x1, n, mj.invert, levels.data());
            // Fixed point to a fraction: half of Fixed16One gives 0.5, and with a mask level of
            // 0.5 the pixel's weight is 0.25.
            const double mix = mj.mix / double(Fixed16One);
            for (int64_t x = 0; x < n; ++x)
                for (int c = 0; c < 4; ++c)
                    to[x * 4 + c] = Mixed(source[size_t(x * 4 + c)], to[x * 4 + c], mix * levels[size_t(x)]);
        }
    };
    ForRows(
        area.y1, area.y2, n,
        [&](int64_t y) {
            // mixRow makes its own allocations before it first writes to the Output, so a row for
            // which they fail keeps its unmixed pixels.
            try {
                mixRow(y);
            } catch (const std::bad_alloc&) {  // on a worker or the host's thread, where nothing may escape
                outOfMemory.store(true);
            }
        },
        threads);
    return outOfMemory.load() ? "not enough memory for this frame" : std::string();
}

// The three depths a host hands over.
template void ClearOutside<uint8_t>(const ImagePixels&, const Rect&, const Rect&);
// The template bodies live in this source file, so callers elsewhere can link only to the types
// instantiated here. They match the types ForDepth hands out; a depth added there needs its own
// set here.
template void CopySource<uint8_t>(const ImagePixels&, const ImagePixels&, const Rect&, int);
template void FillAlpha<uint8_t>(const ImagePixels&, const Rect&, PixelWorld&, int);
template std::string WriteOutput<uint8_t>(const ImagePixels&, const ImagePixels&, const Rect&, const ShadowPlacement&,
                                          const RenderJob&, int);
template std::string MixOutput<uint8_t>(const ImagePixels&, const ImagePixels&, const Rect&, const MaskMixJob&,
                                       int);
template void ClearOutside<uint16_t>(const ImagePixels&, const Rect&, const Rect&);
template void CopySource<uint16_t>(const ImagePixels&, const ImagePixels&, const Rect&, int);
template void FillAlpha<uint16_t>(const ImagePixels&, const Rect&, PixelWorld&, int);
template std::string WriteOutput<uint16_t>(const ImagePixels&, const ImagePixels&, const Rect&, const ShadowPlacement&,
                                          const RenderJob&, int);
template std::string MixOutput<uint16_t>(const ImagePixels&, const ImagePixels&, const Rect&, const MaskMixJob&,
                                       int);
template void ClearOutside<float>(const ImagePixels&, const Rect&, const Rect&);
template void CopySource<float>(const ImagePixels&, const ImagePixels&, const Rect&, int);
template void FillAlpha<float>(const ImagePixels&, const Rect&, PixelWorld&, int);
template std::string WriteOutput<float>(const ImagePixels&, const ImagePixels&, const Rect&, const ShadowPlacement&,
                                          const RenderJob&, int);
template std::string MixOutput<float>(const ImagePixels&, const ImagePixels&, const Rect&, const MaskMixJob&,
                                       int);

}  // namespace vmx::openfx
