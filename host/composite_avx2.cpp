// The composite's vector kernel: eight pixels at a time, the same integers as the plain one.
#include <immintrin.h>

#include "host/composite_rows.h"
#include "simd/vector_switch.h"

namespace vmx::host {
namespace {

// floor(x / 255) for x up to 65152: (x * 0x8081) >> 23.
VMX_AVX2 inline __m256i Divide255(__m256i x) {
    return _mm256_srli_epi16(_mm256_mulhi_epu16(x, _mm256_set1_epi16(static_cast<short>(0x8081))), 7);
}

// floor(t / 65025) for eight t below 2^24: exact in single precision, as t is, and the
// correctly rounded quotient lies nearer to it than any integer does below 256.
VMX_AVX2 inline __m256i Divide65025(__m256i t) {
    return _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(t), _mm256_set1_ps(65025.0F)));
}

VMX_AVX2 inline __m256i Multiply16(__m256i p, __m256i inner) {
    const __m256i low = _mm256_mullo_epi16(p, inner);
    const __m256i high = _mm256_mulhi_epu16(p, inner);
    const __m256i half = _mm256_set1_epi32(32512);
    const __m256i first = Divide65025(_mm256_add_epi32(_mm256_unpacklo_epi16(low, high), half));
    const __m256i second = Divide65025(_mm256_add_epi32(_mm256_unpackhi_epi16(low, high), half));
    return _mm256_packus_epi32(first, second);
}

// Sixteen channels widened to 16 bits: layer p, shadow c, strength s and 255 - s.
VMX_AVX2 inline __m256i MixHalf(__m256i p, __m256i c, __m256i s, __m256i rest, Blend blend) {
    if (blend == Blend::Normal) {
        const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(c, s), _mm256_mullo_epi16(p, rest));
        return Divide255(_mm256_add_epi16(sum, _mm256_set1_epi16(127)));
    }
    const __m256i inner =
        _mm256_add_epi16(_mm256_mullo_epi16(c, s), _mm256_mullo_epi16(_mm256_set1_epi16(255), rest));
    return Multiply16(p, inner);
}

// Eight pixels: layer p, shadow c; every channel of a pixel but its alpha, where the layer
// is not fully transparent.
VMX_AVX2 inline __m256i Mix(__m256i p, __m256i c, __m256i opacity, Blend blend) {
    const __m256i lowByte = _mm256_set1_epi32(0xFF);
    // s = floor((alpha x opacity + 50 %) / 100 %): 16 bits off, then a division by 100
    // that is exact up to the largest quotient, 25550.
    const __m256i num = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_and_si256(c, lowByte), opacity),
                                         _mm256_set1_epi32(static_cast<int>(kFullOpacity / 2)));
    const __m256i s =
        _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_srli_epi32(num, 16), _mm256_set1_epi32(5243)), 19);
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12, 0, 0, 0, 0, 4,
                                            4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12);
    const __m256i sBytes = _mm256_shuffle_epi8(s, spread);
    const __m256i restBytes = _mm256_xor_si256(sBytes, _mm256_set1_epi8(static_cast<char>(0xFF)));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i low =
        MixHalf(_mm256_unpacklo_epi8(p, zero), _mm256_unpacklo_epi8(c, zero),
                _mm256_unpacklo_epi8(sBytes, zero), _mm256_unpacklo_epi8(restBytes, zero), blend);
    const __m256i high =
        MixHalf(_mm256_unpackhi_epi8(p, zero), _mm256_unpackhi_epi8(c, zero),
                _mm256_unpackhi_epi8(sBytes, zero), _mm256_unpackhi_epi8(restBytes, zero), blend);
    const __m256i mixed = _mm256_packus_epi16(low, high);
    const __m256i keep = _mm256_or_si256(_mm256_cmpeq_epi32(_mm256_and_si256(p, lowByte), zero), lowByte);
    return _mm256_blendv_epi8(mixed, p, keep);
}

VMX_AVX2 void MixRow(Pixel8* out, const Pixel8* shadow, int32_t count, Fixed16 opacity, Blend blend) {
    const __m256i opacityLanes = _mm256_set1_epi32(opacity);
    int32_t x = 0;
    for (; x + 8 <= count; x += 8) {
        auto* at = reinterpret_cast<__m256i*>(out + x);
        const __m256i p = _mm256_loadu_si256(at);
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shadow + x));
        _mm256_storeu_si256(at, Mix(p, c, opacityLanes, blend));
    }
    for (; x < count; ++x) CompositePixel(out[x], shadow[x], opacity, blend);
}

}  // namespace

void CompositeRowsAvx2(PixelWorld& layer, const PixelWorld& shadow, int32_t originX, int32_t originY,
                       Fixed16 opacity, Blend blend, int32_t firstRow, int32_t endRow) {
    const ColumnSpan columns = ShadowColumns(layer, shadow, originX);
    if (columns.first >= columns.end) return;
    for (int32_t y = firstRow; y < endRow; ++y) {
        const Pixel8* shadowRow = ShadowRow(shadow, y, originY);
        if (shadowRow == nullptr) continue;
        MixRow(RowOf<Pixel8>(layer, y) + columns.first, shadowRow + (int64_t{columns.first} + originX),
               columns.end - columns.first, opacity, blend);
    }
}

}  // namespace vmx::host
