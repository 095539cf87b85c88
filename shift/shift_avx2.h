// The arithmetic of the shift engine's AVX2 path, shared by its row and column passes.
//
// With d = lower - upper (9-bit signed) and p the weight of the lower sample,
//
//     (p * lower + (65536 - p) * upper + 32768) >> 16  =  upper + ((p * d + 32768) >> 16)
//
// and the right-hand term is built in 16-bit lanes: the high half of the 32-bit product p * d
// is mulhi(p, d) plus d when p >= 32768 (mulhi reads p as signed), and the rounding carry is
// the top bit of the low half, mullo(p, d). The result is the plain formula's, bit for bit.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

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

// The weight in both forms the lanes need.
struct Weight {
    __m256i p;       // p as 16-bit lanes (read as signed by mulhi)
    __m256i pIsBig;  // all ones when p >= 32768
};

__attribute__((target("avx2"))) inline Weight MakeWeight(uint32_t p) {
    return Weight{_mm256_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(p))),
                  _mm256_set1_epi16(p >= 32768 ? static_cast<int16_t>(-1) : 0)};
}

__attribute__((target("avx2"))) inline __m256i Mix16(__m256i lower, __m256i upper, const Weight& w) {
    const __m256i d = _mm256_sub_epi16(lower, upper);
    __m256i high = _mm256_add_epi16(_mm256_mulhi_epi16(w.p, d), _mm256_and_si256(w.pIsBig, d));
    high = _mm256_add_epi16(high, _mm256_srli_epi16(_mm256_mullo_epi16(w.p, d), 15));
    return _mm256_add_epi16(upper, high);
}

// 32 bytes (8 pixels) at a time; unpack and pack stay within 128-bit halves, so the byte
// order comes back as it went in.
__attribute__((target("avx2"))) inline __m256i Mix8x32(__m256i lower, __m256i upper, const Weight& w) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i low = Mix16(_mm256_unpacklo_epi8(lower, zero), _mm256_unpacklo_epi8(upper, zero), w);
    const __m256i high = Mix16(_mm256_unpackhi_epi8(lower, zero), _mm256_unpackhi_epi8(upper, zero), w);
    return _mm256_packus_epi16(low, high);
}

// 16 bytes (4 pixels).
__attribute__((target("avx2"))) inline __m128i Mix8x16(__m128i lower, __m128i upper, const Weight& w) {
    const __m256i mixed = Mix16(_mm256_cvtepu8_epi16(lower), _mm256_cvtepu8_epi16(upper), w);
    return _mm_packus_epi16(_mm256_castsi256_si128(mixed), _mm256_extracti128_si256(mixed, 1));
}

}  // namespace vmx::shift_avx2
