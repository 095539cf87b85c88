// The arithmetic of the shift engine's AVX2 path, shared by its row and column passes.
//
// With d = lower - upper (9-bit signed) and p the weight of the lower sample,
//
//     (p * lower + (65536 - p) * upper + 32768) >> 16  =  upper + ((p * d + 32768) >> 16)
//                                                      =  lower + ((w * d + 32768) >> 16),
//
// the second form with w = p - 65536. Taking the first form for p < 32768 and the second
// for the others keeps the weight w in a signed 16-bit lane. The lanes then build the
// rounded term from one high-half multiply: with D = 64 * d (one multiply-add of the
// interleaved bytes), mulhi(w, D) = floor(w * d / 1024) and rounding that at 6 bits,
// (h * 512 + 16384) >> 15 = (h + 32) >> 6, gives floor((w * d + 32768) / 65536) exactly,
// as nested floors of divisions by powers of two compose. The term lies within -255..255,
// so its low byte added to the base byte modulo 256 is the result, bit for bit.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "simd/vector_switch.h"

namespace vmx::shift_avx2 {

inline uint32_t LoadPixel(const uint8_t* at) {
    uint32_t pixel;
    std::memcpy(&pixel, at, 4);
    return pixel;
}

inline void StorePixel(uint8_t* at, uint32_t pixel) {
    std::memcpy(at, &pixel, 4);
}

// One pixel by the formula, for the few pixels where a vector does not fit.
inline uint32_t MixPixel(uint32_t p, uint32_t lower, uint32_t upper) {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t a = (lower >> shift) & 0xFF;
        const uint32_t b = (upper >> shift) & 0xFF;
        out |= ((p * a + (65536u - p) * b + 32768u) >> 16) << shift;
    }
    return out;
}

// The weight as the lanes need it, for p from 0 to 65536.
struct Weight {
    __m256i w;            // p or p - 65536, whichever fits a signed 16-bit lane
    __m256i lowerIsBase;  // all ones when the result is lower plus the term (p >= 32768)
};

VMX_AVX2 inline Weight MakeWeight(uint32_t p) {
    const bool lowerIsBase = p >= 32768;
    const int32_t w = lowerIsBase ? static_cast<int32_t>(p) - 65536 : static_cast<int32_t>(p);
    return Weight{_mm256_set1_epi16(static_cast<int16_t>(w)), _mm256_set1_epi8(lowerIsBase ? -1 : 0)};
}

// The rounded term of 16 interleaved (lower, upper) byte pairs, in 16-bit lanes.
VMX_AVX2 inline __m256i Term16(__m256i pairs, const Weight& weight) {
    const __m256i plus64minus64 = _mm256_set1_epi16(static_cast<int16_t>(0xC040));
    const __m256i high = _mm256_mulhi_epi16(weight.w, _mm256_maddubs_epi16(pairs, plus64minus64));
    return _mm256_mulhrs_epi16(high, _mm256_set1_epi16(512));
}

// 32 bytes (8 pixels) at a time; unpack and pack stay within 128-bit halves, so the byte
// order comes back as it went in. The pack cannot saturate, as only the low bytes are kept.
VMX_AVX2 inline __m256i Mix8x32(__m256i lower, __m256i upper, const Weight& weight) {
    const __m256i lowBytes = _mm256_set1_epi16(0xFF);
    const __m256i low = _mm256_and_si256(Term16(_mm256_unpacklo_epi8(lower, upper), weight), lowBytes);
    const __m256i high = _mm256_and_si256(Term16(_mm256_unpackhi_epi8(lower, upper), weight), lowBytes);
    const __m256i base = _mm256_blendv_epi8(upper, lower, weight.lowerIsBase);
    return _mm256_add_epi8(base, _mm256_packus_epi16(low, high));
}

// 16 bytes (4 pixels): the lower half of the same lanes.
VMX_AVX2 inline __m128i Mix8x16(__m128i lower, __m128i upper, const Weight& weight) {
    return _mm256_castsi256_si128(
        Mix8x32(_mm256_zextsi128_si256(lower), _mm256_zextsi128_si256(upper), weight));
}

}  // namespace vmx::shift_avx2
