// AVX2 paths of the blur engine; the plain paths in tent_rows.cpp and tent_columns.cpp are
// the reference, and every function here gives their bytes exactly.
//
// Row pass: eight rows at once, one per 32-bit lane. A row's running sums are serial along
// the row, so the lanes hold rows, not positions. The head cursor transposes eight
// positions of the eight rows at a time into a small ring (position p, row i at
// ring[8 * (p mod 256) + i]); centre and tail trail the head by at most 2r positions and
// read the same ring. Outputs collect eight positions at a time and are transposed back.
//
// Column pass: eight neighbouring columns per vector, with their accumulators kept in
// blocks of eight slopes followed by eight sums.
#include "blur/tent_avx2.h"

#include <immintrin.h>

#include <cstddef>
#include <cstring>

#pragma GCC push_options
#pragma GCC target("avx2")

#include "blur/segment_walk.h"

namespace vmx {
namespace {

constexpr int32_t kRingPositions = 256;
constexpr int32_t kRingMask = kRingPositions - 1;
// The fill for positions p..p+7 overwrites p-256..p-249, so no cursor may trail the head
// by more than 248 positions.
constexpr int32_t kMaxCursorLag = kRingPositions - 16;

int32_t Positive(int32_t count) { return count > 0 ? count : 0; }

// floor(256 * sum / divisor) limited to 65280, as TentRowOutput, for a positive divisor.
inline __m256i RowQuotients(__m256i sum, __m256i multiplier, __m128i shift) {
    const __m256i n = _mm256_slli_epi32(sum, 8);
    const __m256i evenProducts = _mm256_mul_epi32(n, multiplier);
    const __m256i oddProducts = _mm256_mul_epi32(_mm256_srli_epi64(n, 32), multiplier);
    const __m256i high = _mm256_blend_epi32(_mm256_srli_epi64(evenProducts, 32), oddProducts, 0xAA);
    __m256i q = _mm256_sra_epi32(_mm256_add_epi32(high, n), shift);
    q = _mm256_sub_epi32(q, _mm256_srai_epi32(n, 31));
    return _mm256_min_epi32(q, _mm256_set1_epi32(65280));
}

// The low 16 bits of each lane, in lane order.
inline __m128i Low16(__m256i q) {
    const __m256i masked = _mm256_and_si256(q, _mm256_set1_epi32(0xFFFF));
    return _mm_packus_epi32(_mm256_castsi256_si128(masked), _mm256_extracti128_si256(masked, 1));
}

struct RowBlockStepper {
    alignas(32) uint8_t ring[kRingPositions * 8];
    alignas(16) uint16_t pending[8 * 8];  // [output position mod 8][row]
    const uint8_t* source;
    ptrdiff_t sourceRowBytes;
    uint16_t* destination;
    ptrdiff_t destinationPitch;
    int32_t headReads;  // samples per row that the head reads: the fill never goes beyond
    int32_t filled;     // positions transposed so far
    int32_t head, centre, tail, outputs;
    __m256i slope, sum;
    __m256i multiplier;
    __m128i shift;

    void Fill() {
        uint8_t* slot = ring + 8 * (filled & kRingMask);
        if (filled + 8 <= headReads) {
            const uint8_t* s = source + filled;
            const ptrdiff_t pitch = sourceRowBytes;
            const __m128i a0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
            const __m128i a1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + pitch));
            const __m128i a2 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 2 * pitch));
            const __m128i a3 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 3 * pitch));
            const __m128i a4 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 4 * pitch));
            const __m128i a5 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 5 * pitch));
            const __m128i a6 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 6 * pitch));
            const __m128i a7 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 7 * pitch));
            const __m128i t0 = _mm_unpacklo_epi8(a0, a1);
            const __m128i t1 = _mm_unpacklo_epi8(a2, a3);
            const __m128i t2 = _mm_unpacklo_epi8(a4, a5);
            const __m128i t3 = _mm_unpacklo_epi8(a6, a7);
            const __m128i u0 = _mm_unpacklo_epi16(t0, t1);
            const __m128i u1 = _mm_unpackhi_epi16(t0, t1);
            const __m128i u2 = _mm_unpacklo_epi16(t2, t3);
            const __m128i u3 = _mm_unpackhi_epi16(t2, t3);
            _mm_store_si128(reinterpret_cast<__m128i*>(slot), _mm_unpacklo_epi32(u0, u2));
            _mm_store_si128(reinterpret_cast<__m128i*>(slot + 16), _mm_unpackhi_epi32(u0, u2));
            _mm_store_si128(reinterpret_cast<__m128i*>(slot + 32), _mm_unpacklo_epi32(u1, u3));
            _mm_store_si128(reinterpret_cast<__m128i*>(slot + 48), _mm_unpackhi_epi32(u1, u3));
        } else {
            for (int32_t p = filled; p < headReads; ++p) {
                for (int32_t i = 0; i < 8; ++i) slot[8 * (p - filled) + i] = source[i * sourceRowBytes + p];
            }
        }
        filled += 8;
    }

    __m256i Load(int32_t position) const {
        return _mm256_cvtepu8_epi32(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ring + 8 * (position & kRingMask))));
    }

    // Stores `count` pending outputs, starting at output position `first`, into the rows.
    void Flush(int32_t first, int32_t count) {
        if (count == 8) {
            const auto* e = reinterpret_cast<const __m128i*>(pending);
            const __m128i a0 = _mm_unpacklo_epi16(_mm_load_si128(e + 0), _mm_load_si128(e + 1));
            const __m128i a1 = _mm_unpackhi_epi16(_mm_load_si128(e + 0), _mm_load_si128(e + 1));
            const __m128i a2 = _mm_unpacklo_epi16(_mm_load_si128(e + 2), _mm_load_si128(e + 3));
            const __m128i a3 = _mm_unpackhi_epi16(_mm_load_si128(e + 2), _mm_load_si128(e + 3));
            const __m128i a4 = _mm_unpacklo_epi16(_mm_load_si128(e + 4), _mm_load_si128(e + 5));
            const __m128i a5 = _mm_unpackhi_epi16(_mm_load_si128(e + 4), _mm_load_si128(e + 5));
            const __m128i a6 = _mm_unpacklo_epi16(_mm_load_si128(e + 6), _mm_load_si128(e + 7));
            const __m128i a7 = _mm_unpackhi_epi16(_mm_load_si128(e + 6), _mm_load_si128(e + 7));
            const __m128i b0 = _mm_unpacklo_epi32(a0, a2);  // rows 0, 1 of positions 0-3
            const __m128i b1 = _mm_unpackhi_epi32(a0, a2);  // rows 2, 3
            const __m128i b2 = _mm_unpacklo_epi32(a4, a6);  // rows 0, 1 of positions 4-7
            const __m128i b3 = _mm_unpackhi_epi32(a4, a6);
            const __m128i b4 = _mm_unpacklo_epi32(a1, a3);  // rows 4, 5 of positions 0-3
            const __m128i b5 = _mm_unpackhi_epi32(a1, a3);
            const __m128i b6 = _mm_unpacklo_epi32(a5, a7);
            const __m128i b7 = _mm_unpackhi_epi32(a5, a7);
            uint16_t* d = destination + first;
            const ptrdiff_t pitch = destinationPitch;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi64(b0, b2));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + pitch), _mm_unpackhi_epi64(b0, b2));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * pitch), _mm_unpacklo_epi64(b1, b3));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * pitch), _mm_unpackhi_epi64(b1, b3));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * pitch), _mm_unpacklo_epi64(b4, b6));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 5 * pitch), _mm_unpackhi_epi64(b4, b6));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 6 * pitch), _mm_unpacklo_epi64(b5, b7));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 7 * pitch), _mm_unpackhi_epi64(b5, b7));
            return;
        }
        for (int32_t k = 0; k < count; ++k) {
            for (int32_t i = 0; i < 8; ++i) destination[i * destinationPitch + first + k] = pending[8 * k + i];
        }
    }

    template <bool Head, bool Centre, bool Tail, bool Emit>
    void Steps(int32_t count) {
        __m256i s = slope;
        __m256i u = sum;
        int32_t h = head, c = centre, t = tail, o = outputs;
        for (int32_t i = 0; i < count; ++i) {
            if constexpr (Head || Centre || Tail) {
                __m256i d = _mm256_setzero_si256();
                if constexpr (Head) {
                    if (h == filled) Fill();
                    d = Load(h++);
                }
                if constexpr (Centre) {
                    const __m256i v = Load(c++);
                    d = _mm256_sub_epi32(d, _mm256_add_epi32(v, v));
                }
                if constexpr (Tail) d = _mm256_add_epi32(d, Load(t++));
                s = _mm256_add_epi32(s, d);
            }
            u = _mm256_add_epi32(u, s);
            if constexpr (Emit) {
                _mm_store_si128(reinterpret_cast<__m128i*>(pending + 8 * (o & 7)),
                                Low16(RowQuotients(u, multiplier, shift)));
                if ((o & 7) == 7) Flush(o - 7, 8);
                ++o;
            }
        }
        slope = s;
        sum = u;
        head = h;
        centre = c;
        tail = t;
        outputs = o;
    }

    void Idle(int32_t count) {
        if (count > 0) sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(slope, _mm256_set1_epi32(count)));
    }
};

inline __m256i ColumnOutputs(__m256i sum, __m256i gain) {
    __m256i v = _mm256_mullo_epi32(_mm256_srai_epi32(sum, 8), gain);
    v = _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(524288)), 20);
    return _mm256_min_epi32(v, _mm256_set1_epi32(255));
}

// The low byte of each lane, in lane order, in the low 8 bytes.
inline __m128i LowBytes(__m256i v) {
    const __m256i gathered = _mm256_shuffle_epi8(
        v, _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1, -1, -1,
                            -1, -1, -1, -1, -1, -1, -1, -1, -1));
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(gathered, _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1)));
}

template <bool World>
struct ColumnStepperAvx2 {
    const uint16_t* head;
    const uint16_t* centre;
    const uint16_t* tail;
    ptrdiff_t sourcePitch;
    uint8_t* out;
    ptrdiff_t outRowBytes;
    uint8_t* world;
    ptrdiff_t worldRowBytes;
    ColumnAccumulator* scratch;
    int32_t columns;
    int32_t blocks;  // whole groups of eight columns; the rest use scratch[c] as it is
    int32_t gainMultiplier;

    int32_t* Block(int32_t b) const { return reinterpret_cast<int32_t*>(scratch) + 16 * b; }

    template <bool Head, bool Centre, bool Tail, bool Emit>
    void Steps(int32_t count) {
        const __m256i gain = _mm256_set1_epi32(gainMultiplier);
        const __m256i alphaBytes = _mm256_set1_epi32(0xFF);
        for (int32_t i = 0; i < count; ++i) {
            for (int32_t b = 0; b < blocks; ++b) {
                const int32_t x = 8 * b;
                auto* slopes = reinterpret_cast<__m256i*>(Block(b));
                __m256i s = _mm256_loadu_si256(slopes);
                if constexpr (Head) {
                    s = _mm256_add_epi32(
                        s, _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(head + x))));
                }
                if constexpr (Centre) {
                    const __m256i v =
                        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(centre + x)));
                    s = _mm256_sub_epi32(s, _mm256_add_epi32(v, v));
                }
                if constexpr (Tail) {
                    s = _mm256_add_epi32(
                        s, _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tail + x))));
                }
                const __m256i u = _mm256_add_epi32(_mm256_loadu_si256(slopes + 1), s);
                _mm256_storeu_si256(slopes, s);
                _mm256_storeu_si256(slopes + 1, u);
                if constexpr (Emit) {
                    const __m256i v = ColumnOutputs(u, gain);
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), LowBytes(v));
                    if constexpr (World) {
                        auto* pixels = reinterpret_cast<__m256i*>(world + 4 * x);
                        _mm256_storeu_si256(pixels, _mm256_blendv_epi8(_mm256_loadu_si256(pixels), v, alphaBytes));
                    }
                }
            }
            for (int32_t c = 8 * blocks; c < columns; ++c) {
                auto slope = static_cast<uint32_t>(scratch[c].slope);
                if constexpr (Head) slope += head[c];
                if constexpr (Centre) slope -= 2u * centre[c];
                if constexpr (Tail) slope += tail[c];
                const uint32_t sum = static_cast<uint32_t>(scratch[c].sum) + slope;
                scratch[c].slope = static_cast<int32_t>(slope);
                scratch[c].sum = static_cast<int32_t>(sum);
                if constexpr (Emit) {
                    out[c] = TentColumnOutput(sum, gainMultiplier);
                    if constexpr (World) world[4 * c] = out[c];
                }
            }
            if constexpr (Head) head += sourcePitch;
            if constexpr (Centre) centre += sourcePitch;
            if constexpr (Tail) tail += sourcePitch;
            if constexpr (Emit) {
                out += outRowBytes;
                if constexpr (World) world += worldRowBytes;
            }
        }
    }

    void Idle(int32_t count) {
        if (count <= 0) return;
        const __m256i n = _mm256_set1_epi32(count);
        for (int32_t b = 0; b < blocks; ++b) {
            auto* slopes = reinterpret_cast<__m256i*>(Block(b));
            _mm256_storeu_si256(slopes + 1, _mm256_add_epi32(_mm256_loadu_si256(slopes + 1),
                                                             _mm256_mullo_epi32(_mm256_loadu_si256(slopes), n)));
        }
        for (int32_t c = 8 * blocks; c < columns; ++c) {
            scratch[c].sum = static_cast<int32_t>(static_cast<uint32_t>(scratch[c].sum) +
                                                  static_cast<uint32_t>(scratch[c].slope) * static_cast<uint32_t>(count));
        }
    }
};

template <bool World>
void WalkColumns(ColumnStepperAvx2<World>& step, const PassPlan& plan, bool shortSpan) {
    if (shortSpan) {
        WalkSegments<true>(plan, step);
    } else {
        WalkSegments<false>(plan, step);
    }
}

}  // namespace

bool TentRowsAvx2Applies(const PassPlan& plan, const DivisorReciprocal& rc) {
    const int32_t lead = Positive(plan.leadHead) + Positive(plan.skipHeadCentre) + Positive(plan.outHead) +
                         Positive(plan.outHeadCentre);
    return rc.sign == 0 && rc.multiplier != 0 && lead <= kMaxCursorLag;
}

void TentRowBlock8Avx2(const uint8_t* source, int32_t sourceRowBytes, uint16_t* destination,
                       int32_t destinationPitch, const PassPlan& plan, const DivisorReciprocal& rc, bool shortSpan) {
    RowBlockStepper step;
    step.source = source;
    step.sourceRowBytes = sourceRowBytes;
    step.destination = destination;
    step.destinationPitch = destinationPitch;
    step.headReads = Positive(plan.leadHead) + Positive(plan.skipHeadCentre) + Positive(plan.outHead) +
                     Positive(plan.outHeadCentre) + (shortSpan ? 0 : Positive(plan.outMiddle));
    step.filled = 0;
    step.head = step.centre = step.tail = step.outputs = 0;
    step.slope = step.sum = _mm256_setzero_si256();
    step.multiplier = _mm256_set1_epi32(rc.multiplier);
    step.shift = _mm_cvtsi32_si128(rc.shift);
    if (shortSpan) {
        WalkSegments<true>(plan, step);
    } else {
        WalkSegments<false>(plan, step);
    }
    step.Flush(step.outputs & ~7, step.outputs & 7);
}

void TentColumnsAvx2(const uint16_t* source, uint8_t* destination, int32_t columns, int32_t sourcePitch,
                     int32_t destinationRowBytes, const PassPlan& plan, ColumnAccumulator* scratch, bool shortSpan,
                     uint8_t* worldAlpha, int32_t worldRowBytes) {
    if (columns <= 0) return;
    std::memset(scratch, 0, sizeof(ColumnAccumulator) * static_cast<size_t>(columns));
    if (worldAlpha != nullptr) {
        ColumnStepperAvx2<true> step{source,      source,        source,  sourcePitch, destination,
                                     destinationRowBytes, worldAlpha, worldRowBytes, scratch, columns,
                                     columns / 8, plan.gainMultiplier};
        WalkColumns(step, plan, shortSpan);
    } else {
        ColumnStepperAvx2<false> step{source,  source,  source,  sourcePitch, destination, destinationRowBytes,
                                      nullptr, 0,       scratch, columns,     columns / 8, plan.gainMultiplier};
        WalkColumns(step, plan, shortSpan);
    }
}

void ExtractInvertedAlphaAvx2(const uint8_t* worldRow, uint8_t* planeRow, int32_t width) {
    const __m256i alpha = _mm256_set1_epi32(0xFF);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const auto* p = reinterpret_cast<const __m256i*>(worldRow + 4 * x);
        const __m256i a = _mm256_and_si256(_mm256_loadu_si256(p), alpha);
        const __m256i b = _mm256_and_si256(_mm256_loadu_si256(p + 1), alpha);
        const __m256i c = _mm256_and_si256(_mm256_loadu_si256(p + 2), alpha);
        const __m256i d = _mm256_and_si256(_mm256_loadu_si256(p + 3), alpha);
        const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
        const __m256i inOrder = _mm256_permutevar8x32_epi32(bytes, order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(planeRow + x),
                            _mm256_xor_si256(inOrder, _mm256_set1_epi32(-1)));
    }
    for (; x < width; ++x) planeRow[x] = static_cast<uint8_t>(~worldRow[4 * x]);
}

void TentRowOutputsAvx2(const uint32_t* sums, uint16_t* outputs, int32_t count, const DivisorReciprocal& rc) {
    if (rc.sign != 0) {
        for (int32_t i = 0; i < count; ++i) outputs[i] = TentRowOutput(sums[i], rc);
        return;
    }
    const __m256i multiplier = _mm256_set1_epi32(rc.multiplier);
    const __m128i shift = _mm_cvtsi32_si128(rc.shift);
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i sum = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(outputs + i), Low16(RowQuotients(sum, multiplier, shift)));
    }
    for (; i < count; ++i) outputs[i] = TentRowOutput(sums[i], rc);
}

}  // namespace vmx

#pragma GCC pop_options
