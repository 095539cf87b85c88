// The composite at every depth: the 8-bit shadow layer over a picture of 8-bit, 16-bit or
// float samples, straight or premultiplied, over a rectangle of its pixels, so that a band or
// a tile composites what a whole frame does. 8 bits straight (or opaque) is host::Composite's
// integer arithmetic exactly; 8 bits premultiplied carries the same integers through the
// alpha; 16 bits and float work in floating point. Half samples are composited as float.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/composite.h"
#include "host/composite_rows.h"
#include "host/parallel.h"

namespace vmx::host {

template <typename T>
inline constexpr bool kSampleType =
    std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, float>;

// The value of a full sample: 255, 65535 or 1.
template <typename T>
inline constexpr double kSampleOne = std::is_same_v<T, uint8_t>    ? 255.0
                                     : std::is_same_v<T, uint16_t> ? 65535.0
                                                                   : 1.0;

// The nearest whole number to v, halves up, for v from 0 to 2^31 (NaN: 0), as glibc's lround
// gives it: v less its whole part is exact there, and so is the comparison with a half. Not
// the C library's, which need not be exact (mingw-w64's rounds 0.49999997 up to 1), and
// without a call, so that rows of it vectorise.
template <typename F>
int32_t RoundHalfUp(F v) {
    if (!(v > 0)) return 0;
    const auto whole = static_cast<int32_t>(v);
    return whole + (v - static_cast<F>(whole) >= F(0.5) ? 1 : 0);
}

// A value of 0..1 as a byte, the product with 255 in F's own arithmetic: clamped to 0..1
// first, NaN as 0.
template <typename F>
uint8_t UnitByte(F v) {
    return static_cast<uint8_t>(RoundHalfUp((v > 0 ? std::min(v, F(1)) : F(0)) * F(255)));
}

// An alpha sample as the plug-in sees it: nearest 8-bit value, halves up; float clamped to
// 0..1 first, NaN as 0.
template <typename T>
uint8_t Alpha8(T a) {
    static_assert(kSampleType<T>);
    if constexpr (std::is_same_v<T, uint8_t>) {
        return a;
    } else if constexpr (std::is_same_v<T, uint16_t>) {
        return static_cast<uint8_t>((uint32_t{a} * 255 + 32767) / 65535);
    } else {
        return UnitByte(a);
    }
}

// The alpha of width RGBA float pixels as world pixels (alpha first, colour 0), each as Alpha8
// gives it; four at a time in the same float operations (a row of them is 16 bytes a pixel to
// read, and the scalar loop could not keep up with the memory).
inline void FloatAlphaToWorldRow(const float* rgba, Pixel8* to, int64_t width) {
    int64_t x = 0;
#if defined(__SSE2__)
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), scale = _mm_set1_ps(255.0f),
                 half = _mm_set1_ps(0.5f);
    for (; x + 4 <= width; x += 4) {
        const float* p = rgba + x * 4;
        const __m128 a01 = _mm_shuffle_ps(_mm_loadu_ps(p), _mm_loadu_ps(p + 4), _MM_SHUFFLE(3, 3, 3, 3));
        const __m128 a23 = _mm_shuffle_ps(_mm_loadu_ps(p + 8), _mm_loadu_ps(p + 12), _MM_SHUFFLE(3, 3, 3, 3));
        const __m128 a = _mm_shuffle_ps(a01, a23, _MM_SHUFFLE(2, 0, 2, 0));
        // max(a, 0) is 0 for NaN and -0 too, as Alpha8's a > 0 test is.
        const __m128 v = _mm_mul_ps(_mm_min_ps(_mm_max_ps(a, zero), one), scale);
        const __m128i whole = _mm_cvttps_epi32(v);
        const __m128i up = _mm_castps_si128(_mm_cmpge_ps(_mm_sub_ps(v, _mm_cvtepi32_ps(whole)), half));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x), _mm_sub_epi32(whole, up));  // up is -1
    }
#endif
    for (; x < width; ++x) {
        const uint32_t word = Alpha8(rgba[x * 4 + 3]);
        std::memcpy(to + x, &word, sizeof word);
    }
}

// v in units of the sample (0..kSampleOne), rounded and clamped for integer samples.
template <typename T>
T SampleFromUnit(double v) {
    if constexpr (std::is_same_v<T, float>) {
        return static_cast<float>(v);
    } else {
        return static_cast<T>(RoundHalfUp(std::clamp(v, 0.0, kSampleOne<T>)));
    }
}

// The shadow's alpha in the composite: s0 x opacity / 100, rounded half up.
inline uint32_t ShadowWeight(uint8_t alpha, Fixed16 opacity) {
    return static_cast<uint32_t>((alpha * int64_t{opacity} + kFullOpacity / 2) / kFullOpacity);
}

// What a composite derives from the opacity and the shadow's bytes: the weight s of a shadow
// alpha, and s and a colour byte as fractions of 255. Worked out for each pixel, or looked up
// in tables made once for a rectangle; both give the same values.
struct DirectWeights {
    Fixed16 opacity;
    uint32_t Weight(uint8_t alpha) const { return ShadowWeight(alpha, opacity); }
    template <typename Math>
    Math UnitWeight(uint8_t alpha) const { return Math(Weight(alpha)) / 255; }
    template <typename Math>
    Math Unit(uint8_t value) const { return Math(value) / 255; }
};

template <typename Math>
struct TableWeights {
    Fixed16 opacity;
    uint32_t weights[256];
    Math unitWeights[256], units[256];
    explicit TableWeights(Fixed16 opacity) : opacity(opacity) {
        const DirectWeights direct{opacity};
        for (int v = 0; v < 256; ++v) {
            weights[v] = direct.Weight(static_cast<uint8_t>(v));
            unitWeights[v] = direct.UnitWeight<Math>(static_cast<uint8_t>(v));
            units[v] = direct.Unit<Math>(static_cast<uint8_t>(v));
        }
    }
    uint32_t Weight(uint8_t alpha) const { return weights[alpha]; }
    template <typename M>
    M UnitWeight(uint8_t alpha) const { return unitWeights[alpha]; }
    template <typename M>
    M Unit(uint8_t value) const { return units[value]; }
};

// The arithmetic the composite of a T sample is done in.
template <typename T>
using CompositeMath = std::conditional_t<std::is_same_v<T, float>, float, double>;

// Red, green and blue at p[0..2]; alpha is the pixel's alpha sample (full for an opaque
// picture). A fully transparent pixel keeps its values.
template <typename T, typename Weights>
void CompositeSampleBy(T* p, T alpha, Pixel8 shadow, const Weights& weights, Blend blend, bool premultiplied) {
    static_assert(kSampleType<T>);
    if (alpha == T{0}) return;
    if constexpr (std::is_same_v<T, uint8_t>) {
        if (!premultiplied) {
            Pixel8 pixel{alpha, p[0], p[1], p[2]};
            CompositePixel(pixel, shadow, weights.opacity, blend);
            p[0] = pixel.red, p[1] = pixel.green, p[2] = pixel.blue;
            return;
        }
    }
    const uint8_t colour[3] = {shadow.red, shadow.green, shadow.blue};
    if constexpr (std::is_same_v<T, uint8_t>) {
        const uint32_t s = weights.Weight(shadow.alpha);
        for (int c = 0; c < 3; ++c) {
            const uint32_t layer = p[c];
            p[c] = static_cast<uint8_t>(
                blend == Blend::Normal ? (colour[c] * s * alpha + layer * (255 - s) * 255 + 32512) / 65025
                                       : (layer * (colour[c] * s + 255 * (255 - s)) + 32512) / 65025);
        }
    } else {
        using Math = CompositeMath<T>;
        const Math w = weights.template UnitWeight<Math>(shadow.alpha), one = Math(kSampleOne<T>);
        const Math cover = premultiplied ? Math(alpha) / one : Math(1);
        for (int c = 0; c < 3; ++c) {
            const Math layer = Math(p[c]), shade = weights.template Unit<Math>(colour[c]);
            const Math v = blend == Blend::Normal ? shade * one * cover * w + layer * (1 - w)
                                                  : layer * (shade * w + (1 - w));
            p[c] = SampleFromUnit<T>(v);
        }
    }
}

template <typename T>
void CompositeSample(T* p, T alpha, Pixel8 shadow, Fixed16 opacity, Blend blend, bool premultiplied) {
    CompositeSampleBy(p, alpha, shadow, DirectWeights{opacity}, blend, premultiplied);
}

// A shadow layer pixel: colour at p[0..2], alpha at p[3], premultiplied when asked.
template <typename T>
void LayerSample(T* p, Pixel8 shadow, bool premultiplied) {
    static_assert(kSampleType<T>);
    const uint8_t colour[3] = {shadow.red, shadow.green, shadow.blue};
    for (int c = 0; c < 3; ++c) {
        if constexpr (std::is_same_v<T, uint8_t>) {
            p[c] = premultiplied ? static_cast<uint8_t>((colour[c] * shadow.alpha + 127) / 255) : colour[c];
        } else {
            const double v = colour[c] / 255.0 * (premultiplied ? shadow.alpha / 255.0 : 1.0);
            p[c] = SampleFromUnit<T>(v * kSampleOne<T>);
        }
    }
    if constexpr (std::is_same_v<T, uint8_t>)
        p[3] = shadow.alpha;
    else
        p[3] = SampleFromUnit<T>(shadow.alpha / 255.0 * kSampleOne<T>);
}

// A picture's pixels: pixel (x, y) starts at Row(y) + x * stride samples (rows may run down
// in memory), red, green and blue first; alpha is the sample of the alpha, -1 for none.
template <typename T>
struct SampleRows {
    uint8_t* origin = nullptr;  // where pixel (0, 0) would be
    ptrdiff_t rowBytes = 0;
    int32_t stride = 4;
    int32_t alpha = 3;
    T* Row(int64_t y) const { return reinterpret_cast<T*>(origin + static_cast<ptrdiff_t>(y) * rowBytes); }
};

struct PixelRect {
    int64_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // right and bottom exclusive
};

// The shadow layer's pixels along one picture row: pixels[x + shift] for picture x in
// [first, end), transparent elsewhere.
struct ShadowSpan {
    const Pixel8* pixels = nullptr;
    int64_t shift = 0, first = 0, end = 0;
};

// The part of layer row ly over a picture row whose x is the layer's x - originX.
inline ShadowSpan ShadowSpanOf(const PixelWorld& layer, int64_t ly, int64_t originX) {
    if (ly < 0 || ly >= layer.height) return {};
    const int64_t first = -originX, end = int64_t{layer.width} - originX;
    if (first >= end) return {};
    return {RowOf<const Pixel8>(layer, ly), originX, first, end};
}

// The shadow layer's pixel over picture pixel (x, y) when the layer's pixel (originX,
// originY) lies over the picture's (0, 0): transparent outside the layer.
struct LayerPlacement {
    const PixelWorld* layer = nullptr;
    int64_t originX = 0, originY = 0;
    ShadowSpan Row(int64_t y) const { return ShadowSpanOf(*layer, y + originY, originX); }
};

// body(y) for every row of [y1, y2), shared out over as many of the host's workers as the
// rows' pixels are worth, at most maxThreads of them (0: no bound but the machine's).
template <typename Body>
void ForPixelRows(int64_t y1, int64_t y2, int64_t width, int maxThreads, const Body& body) {
    constexpr int64_t kRowsPerTask = 16;
    const int64_t rows = std::max<int64_t>(0, y2 - y1);
    int count = ThreadsFor(0, rows * std::max<int64_t>(width, 1), 1 << 18);
    if (maxThreads > 0) count = std::min(count, maxThreads);
    ParallelFor((rows + kRowsPerTask - 1) / kRowsPerTask, count, [&](int64_t task) {
        for (int64_t y = y1 + task * kRowsPerTask; y < std::min(y2, y1 + (task + 1) * kRowsPerTask); ++y)
            body(y);
    });
}

// pixel(p, shadow pixel) for every pixel of rect, row by row, the shadow transparent outside
// its layer; on at most maxThreads threads (0: any).
template <typename T, typename Shadow, typename Pixel>
void ForShadowedPixels(const SampleRows<T>& picture, PixelRect rect, const Shadow& shadow, int maxThreads,
                       const Pixel& pixel) {
    ForPixelRows(rect.y1, rect.y2, rect.x2 - rect.x1, maxThreads, [&](int64_t y) {
        T* row = picture.Row(y);
        const ShadowSpan under = shadow.Row(y);
        const int64_t first = std::clamp(under.first, rect.x1, rect.x2);
        const int64_t end = std::clamp(under.end, first, rect.x2);
        for (int64_t x = rect.x1; x < first; ++x) pixel(row + x * picture.stride, Pixel8{0, 0, 0, 0});
        for (int64_t x = first; x < end; ++x) pixel(row + x * picture.stride, under.pixels[x + under.shift]);
        for (int64_t x = end; x < rect.x2; ++x) pixel(row + x * picture.stride, Pixel8{0, 0, 0, 0});
    });
}

// The composite over rect of picture, in place; shadow.Row(y) gives the shadow layer's pixels
// along each row (LayerPlacement, or a caller's own placement); on at most maxThreads threads
// (0: any).
template <typename T, typename Shadow>
void CompositeRect(const SampleRows<T>& picture, PixelRect rect, const Shadow& shadow, Fixed16 opacity,
                   Blend blend, bool premultiplied, int maxThreads = 0) {
    const T full = static_cast<T>(kSampleOne<T>);
    const TableWeights<CompositeMath<T>> weights(opacity);
    const int32_t alpha = picture.alpha;
    ForShadowedPixels(picture, rect, shadow, maxThreads, [&](T* p, Pixel8 under) {
        CompositeSampleBy(p, alpha < 0 ? full : p[alpha], under, weights, blend, premultiplied);
    });
}

// The shadow layer itself over rect of picture (four samples a pixel, alpha last).
template <typename T, typename Shadow>
void LayerRect(const SampleRows<T>& picture, PixelRect rect, const Shadow& shadow, bool premultiplied,
               int maxThreads = 0) {
    ForShadowedPixels(picture, rect, shadow, maxThreads,
                      [&](T* p, Pixel8 under) { LayerSample(p, under, premultiplied); });
}

}  // namespace vmx::host
