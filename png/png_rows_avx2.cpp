// The AVX2 path of png_rows.h. Sub adds each block of pixels to its own shifted copies (a prefix
// sum over 4 pixels), Up is a plain vector add; Average and Paeth depend on the pixel just
// made, so they go a pixel at a time with the pixel's channels side by side in one register.
#include <immintrin.h>

#include <cstring>

#include "png/png_rows.h"
#include "simd/vector_switch.h"

namespace vmx::png {
namespace {

VMX_AVX2 inline __m128i LoadPixel(const uint8_t* at) {
    int32_t v;
    std::memcpy(&v, at, 4);
    return _mm_cvtsi32_si128(v);
}

VMX_AVX2 inline void StorePixel(uint8_t* at, __m128i v) {
    const int32_t bits = _mm_cvtsi128_si32(v);
    std::memcpy(at, &bits, 4);
}

VMX_AVX2 void UnfilterSub(const uint8_t* raw, uint8_t* out, size_t rowLength, int bytesPerPixel) {
    __m128i carry = _mm_setzero_si128();  // the last pixel made, in every pixel's place
    if (bytesPerPixel == 4) {
        for (size_t i = 0; i < rowLength; i += 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
            x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
            x = _mm_add_epi8(x, carry);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), x);
            carry = _mm_shuffle_epi32(x, 0xFF);
        }
        return;
    }
    // Four 3-byte pixels a block; the block's last 4 bytes are made again by the next one.
    const __m128i last = _mm_setr_epi8(9, 10, 11, 9, 10, 11, 9, 10, 11, 9, 10, 11, 9, 10, 11, 9);
    for (size_t i = 0; i < rowLength; i += 12) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 3));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 6));
        x = _mm_add_epi8(x, carry);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), x);
        carry = _mm_shuffle_epi8(x, last);
    }
}

VMX_AVX2 void UnfilterUp(const uint8_t* raw, const uint8_t* prior, uint8_t* out, size_t rowLength) {
    for (size_t i = 0; i < rowLength; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(raw + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prior + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_add_epi8(x, b));
    }
}

// A pixel's 4-byte store also writes the first byte of the next 3-byte pixel, which that
// pixel's own store then puts right.
VMX_AVX2 void UnfilterAverage(const uint8_t* raw, const uint8_t* prior, uint8_t* out, size_t rowLength,
                              size_t bpp) {
    const __m128i one = _mm_set1_epi8(1);
    __m128i a = _mm_setzero_si128();
    for (size_t i = 0; i < rowLength; i += bpp) {
        const __m128i b = LoadPixel(prior + i);
        // The rounded-up mean less the carried bit is the floor of (a + b) / 2.
        const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
        a = _mm_add_epi8(LoadPixel(raw + i), mean);
        StorePixel(out + i, a);
    }
}

VMX_AVX2 void UnfilterPaeth(const uint8_t* raw, const uint8_t* prior, uint8_t* out, size_t rowLength,
                            size_t bpp) {
    __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();  // 16-bit channels
    for (size_t i = 0; i < rowLength; i += bpp) {
        const __m128i b = _mm_cvtepu8_epi16(LoadPixel(prior + i));
        // With p = a + b - c: |p - a| = |b - c|, |p - b| = |a - c|, |p - c| = |(b - c) + (a - c)|.
        const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
        const __m128i pa = _mm_abs_epi16(bc), pb = _mm_abs_epi16(ac),
                      pc = _mm_abs_epi16(_mm_add_epi16(bc, ac));
        const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
        // a wins ties over b, b over c.
        __m128i predicted = _mm_blendv_epi8(c, b, _mm_cmpeq_epi16(pb, smallest));
        predicted = _mm_blendv_epi8(predicted, a, _mm_cmpeq_epi16(pa, smallest));
        const __m128i made = _mm_add_epi8(LoadPixel(raw + i), _mm_packus_epi16(predicted, predicted));
        StorePixel(out + i, made);
        a = _mm_cvtepu8_epi16(made);
        c = b;
    }
}

VMX_AVX2 void UnfilterAvx2(int filter, const uint8_t* raw, const uint8_t* prior, uint8_t* out,
                           size_t rowLength, int bytesPerPixel) {
    const auto bpp = static_cast<size_t>(bytesPerPixel);
    switch (filter) {
        case 1:
            UnfilterSub(raw, out, rowLength, bytesPerPixel);
            break;
        case 2:
            UnfilterUp(raw, prior, out, rowLength);
            break;
        case 3:
            UnfilterAverage(raw, prior, out, rowLength, bpp);
            break;
        case 4:
            UnfilterPaeth(raw, prior, out, rowLength, bpp);
            break;
        default:
            std::memcpy(out, raw, rowLength);
            break;
    }
}

VMX_AVX2 void ToHostAvx2(const uint8_t* row, uint8_t* host, size_t width, int bytesPerPixel) {
    size_t x = 0;
    if (bytesPerPixel == 4) {
        const __m256i order = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1,
                                               2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
        for (; x + 8 <= width; x += 8) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x * 4));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(host + x * 4), _mm256_shuffle_epi8(v, order));
        }
    } else {
        const __m256i order = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1,
                                               2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
        const __m256i opaque = _mm256_set1_epi32(0xFF);
        for (; x + 8 <= width; x += 8) {
            // Four pixels in each half; the row's slack covers the last load's 4 extra bytes.
            const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x * 3));
            const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x * 3 + 12));
            const __m256i v = _mm256_set_m128i(high, low);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(host + x * 4),
                                _mm256_or_si256(_mm256_shuffle_epi8(v, order), opaque));
        }
    }
    const auto bpp = static_cast<size_t>(bytesPerPixel);
    for (; x < width; ++x) {
        const uint8_t* p = row + x * bpp;
        uint8_t* h = host + x * 4;
        h[0] = bpp == 4 ? p[3] : 0xFF;
        h[1] = p[0];
        h[2] = p[1];
        h[3] = p[2];
    }
}

}  // namespace

PngRowPaths Avx2PngRowPaths() {
    return PngRowPaths{UnfilterAvx2, ToHostAvx2};
}

}  // namespace vmx::png
