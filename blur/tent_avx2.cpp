// AVX2 paths of the blur engine; the plain paths in tent_rows.cpp and tent_columns.cpp are
// the reference, and every function here gives their bytes exactly.
//
// Row pass: 8 or 16 rows at once, one per 32-bit lane. A row's running sums are serial
// along the row, so the lanes hold rows, not positions. The head cursor transposes eight
// positions of the block at a time into a small ring (position p, row i at
// ring[rows * (p mod 256) + i]); centre and tail trail the head by at most 2r positions
// and read the same ring. Outputs collect eight positions at a time and are transposed
// back.
//
// Column pass: eight neighbouring columns per vector, with their accumulators kept in
// blocks of eight slopes followed by eight sums.
#include "blur/tent_avx2.h"

#include <immintrin.h>

#include <algorithm>
#include <climits>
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

int32_t Positive(int32_t count) {
    return count > 0 ? count : 0;
}

// floor(256 * sum / divisor) limited to 65280, as TentRowOutput. With m' = multiplier + 2^32
// (below 2^32 for every divisor of 2 or more) the plain emission's multiply-high, add and
// shift come to floor(n * m' / 2^(shift + 32)), one unsigned 64-bit product per lane, for
// every n = 256 * sum in the pass's domain (0 to 2^31 - 1).
struct RowDivision {
    __m256i multiplier;  // m' in every lane
    __m128i evenShift;   // shift + 32: the quotient lands in the low half of the product
    __m128i oddShift;    // shift: the quotient lands in the high half
};

inline RowDivision MakeRowDivision(const DivisorReciprocal& rc) {
    return {_mm256_set1_epi32(rc.multiplier), _mm_cvtsi32_si128(rc.shift + 32), _mm_cvtsi32_si128(rc.shift)};
}

inline __m256i RowQuotients(__m256i sum, const RowDivision& division) {
    const __m256i n = _mm256_slli_epi32(sum, 8);
    const __m256i even = _mm256_srl_epi64(_mm256_mul_epu32(n, division.multiplier), division.evenShift);
    const __m256i odd =
        _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(n, 32), division.multiplier), division.oddShift);
    return _mm256_min_epi32(_mm256_blend_epi32(even, odd, 0xAA), _mm256_set1_epi32(65280));
}

// Lanes hold 0 to 65280: the saturating pack keeps them as they are.
inline __m128i Pack16(__m256i q) {
    return _mm_packus_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
}

// 8x8 bytes: rows s, s + pitch, ... (8 bytes each) to four vectors of two positions each.
inline void Transpose8x8Bytes(const uint8_t* s, ptrdiff_t pitch, __m128i out[4]) {
    __m128i a[8];
    for (int i = 0; i < 8; ++i) a[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i * pitch));
    const __m128i t0 = _mm_unpacklo_epi8(a[0], a[1]);
    const __m128i t1 = _mm_unpacklo_epi8(a[2], a[3]);
    const __m128i t2 = _mm_unpacklo_epi8(a[4], a[5]);
    const __m128i t3 = _mm_unpacklo_epi8(a[6], a[7]);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1);
    const __m128i u1 = _mm_unpackhi_epi16(t0, t1);
    const __m128i u2 = _mm_unpacklo_epi16(t2, t3);
    const __m128i u3 = _mm_unpackhi_epi16(t2, t3);
    out[0] = _mm_unpacklo_epi32(u0, u2);  // positions 0, 1
    out[1] = _mm_unpackhi_epi32(u0, u2);  // 2, 3
    out[2] = _mm_unpacklo_epi32(u1, u3);  // 4, 5
    out[3] = _mm_unpackhi_epi32(u1, u3);  // 6, 7
}

// 8x8 words: e[k] holds position k of eight rows; row i goes to d + i * pitch.
inline void Transpose8x8WordsAndStore(const __m128i e[8], uint16_t* d, ptrdiff_t pitch) {
    const __m128i a0 = _mm_unpacklo_epi16(e[0], e[1]);
    const __m128i a1 = _mm_unpackhi_epi16(e[0], e[1]);
    const __m128i a2 = _mm_unpacklo_epi16(e[2], e[3]);
    const __m128i a3 = _mm_unpackhi_epi16(e[2], e[3]);
    const __m128i a4 = _mm_unpacklo_epi16(e[4], e[5]);
    const __m128i a5 = _mm_unpackhi_epi16(e[4], e[5]);
    const __m128i a6 = _mm_unpacklo_epi16(e[6], e[7]);
    const __m128i a7 = _mm_unpackhi_epi16(e[6], e[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2);  // rows 0, 1 of positions 0-3
    const __m128i b1 = _mm_unpackhi_epi32(a0, a2);  // rows 2, 3
    const __m128i b2 = _mm_unpacklo_epi32(a4, a6);  // rows 0, 1 of positions 4-7
    const __m128i b3 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b4 = _mm_unpacklo_epi32(a1, a3);  // rows 4, 5 of positions 0-3
    const __m128i b5 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7);
    const __m128i b7 = _mm_unpackhi_epi32(a5, a7);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi64(b0, b2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + pitch), _mm_unpackhi_epi64(b0, b2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * pitch), _mm_unpacklo_epi64(b1, b3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * pitch), _mm_unpackhi_epi64(b1, b3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * pitch), _mm_unpacklo_epi64(b4, b6));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 5 * pitch), _mm_unpackhi_epi64(b4, b6));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 6 * pitch), _mm_unpacklo_epi64(b5, b7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 7 * pitch), _mm_unpackhi_epi64(b5, b7));
}

// V vectors of eight rows each.
template <int V>
struct RowBlockStepper {
    static constexpr int32_t kRows = 8 * V;
    alignas(32) uint8_t ring[kRingPositions * kRows];
    alignas(32) uint16_t pending[8 * kRows];  // [output position mod 8][row]
    const uint8_t* source;
    ptrdiff_t sourceRowBytes;
    uint16_t* destination;
    ptrdiff_t destinationPitch;
    int32_t headReads;  // samples per row that the head reads: the fill never goes beyond
    int32_t filled;     // positions transposed so far
    int32_t head, centre, tail, outputs;
    __m256i slope[V], sum[V];
    RowDivision division;

    // Transposes positions at..at+7 of every row into the ring.
    void Fill(int32_t at) {
        uint8_t* slot = ring + kRows * (at & kRingMask);
        if (at + 8 <= headReads) {
            __m128i low[4];
            Transpose8x8Bytes(source + at, sourceRowBytes, low);
            if constexpr (V == 1) {
                for (int k = 0; k < 4; ++k)
                    _mm_store_si128(reinterpret_cast<__m128i*>(slot + 16 * k), low[k]);
            } else {
                __m128i high[4];
                Transpose8x8Bytes(source + at + 8 * sourceRowBytes, sourceRowBytes, high);
                for (int k = 0; k < 4; ++k) {
                    _mm_store_si128(reinterpret_cast<__m128i*>(slot + 32 * k),
                                    _mm_unpacklo_epi64(low[k], high[k]));
                    _mm_store_si128(reinterpret_cast<__m128i*>(slot + 32 * k + 16),
                                    _mm_unpackhi_epi64(low[k], high[k]));
                }
            }
            return;
        }
        for (int32_t p = at; p < headReads; ++p) {
            for (int32_t i = 0; i < kRows; ++i) slot[kRows * (p - at) + i] = source[i * sourceRowBytes + p];
        }
    }

    const uint8_t* Slot(int32_t position) const { return ring + kRows * (position & kRingMask); }

    static __m256i Widen(const uint8_t* slot, int k) {
        return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(slot + 8 * k)));
    }

    // Stores `count` pending outputs, starting at output position `first`, into the rows.
    void Flush(int32_t first, int32_t count) {
        if (count == 8) {
            for (int g = 0; g < V; ++g) {
                __m128i e[8];
                for (int k = 0; k < 8; ++k) {
                    e[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(pending + kRows * k + 8 * g));
                }
                Transpose8x8WordsAndStore(e, destination + 8 * g * destinationPitch + first,
                                          destinationPitch);
            }
            return;
        }
        for (int32_t k = 0; k < count; ++k) {
            for (int32_t i = 0; i < kRows; ++i)
                destination[i * destinationPitch + first + k] = pending[kRows * k + i];
        }
    }

    template <bool Head, bool Centre, bool Tail, bool Emit>
    void Steps(int32_t count) {
        __m256i s[V], u[V];
        for (int k = 0; k < V; ++k) {
            s[k] = slope[k];
            u[k] = sum[k];
        }
        int32_t h = head, c = centre, t = tail, o = outputs, f = filled;
        const RowDivision d = division;
        for (int32_t i = 0; i < count; ++i) {
            const uint8_t* hs = nullptr;
            const uint8_t* cs = nullptr;
            const uint8_t* ts = nullptr;
            if constexpr (Head) {
                if (h == f) {
                    Fill(f);
                    f += 8;
                }
                hs = Slot(h++);
            }
            if constexpr (Centre) cs = Slot(c++);
            if constexpr (Tail) ts = Slot(t++);
            uint16_t* outputSlot = pending + kRows * (o & 7);
            for (int k = 0; k < V; ++k) {
                if constexpr (Head || Centre || Tail) {
                    __m256i step = _mm256_setzero_si256();
                    if constexpr (Head) step = Widen(hs, k);
                    if constexpr (Tail) step = _mm256_add_epi32(step, Widen(ts, k));
                    if constexpr (Centre) {
                        const __m256i v = Widen(cs, k);
                        step = _mm256_sub_epi32(step, _mm256_add_epi32(v, v));
                    }
                    s[k] = _mm256_add_epi32(s[k], step);
                }
                u[k] = _mm256_add_epi32(u[k], s[k]);
                if constexpr (Emit) {
                    _mm_store_si128(reinterpret_cast<__m128i*>(outputSlot + 8 * k),
                                    Pack16(RowQuotients(u[k], d)));
                }
            }
            if constexpr (Emit) {
                if ((o & 7) == 7) Flush(o - 7, 8);
                ++o;
            }
        }
        for (int k = 0; k < V; ++k) {
            slope[k] = s[k];
            sum[k] = u[k];
        }
        head = h;
        centre = c;
        tail = t;
        outputs = o;
        filled = f;
    }

    void Idle(int32_t count) {
        for (int k = 0; k < V; ++k)
            sum[k] = _mm256_add_epi32(sum[k], _mm256_mullo_epi32(slope[k], _mm256_set1_epi32(count)));
    }
};

template <int V>
void RunRowBlock(const uint8_t* source, int32_t sourceRowBytes, uint16_t* destination,
                 int32_t destinationPitch, const PassPlan& plan, const DivisorReciprocal& rc,
                 bool shortSpan) {
    RowBlockStepper<V> step;
    step.source = source;
    step.sourceRowBytes = sourceRowBytes;
    step.destination = destination;
    step.destinationPitch = destinationPitch;
    step.headReads = Positive(plan.leadHead) + Positive(plan.skipHeadCentre) + Positive(plan.outHead) +
                     Positive(plan.outHeadCentre) + (shortSpan ? 0 : Positive(plan.outMiddle));
    step.filled = 0;
    step.head = step.centre = step.tail = step.outputs = 0;
    for (int k = 0; k < V; ++k) step.slope[k] = step.sum[k] = _mm256_setzero_si256();
    step.division = MakeRowDivision(rc);
    if (shortSpan) {
        WalkSegments<true>(plan, step);
    } else {
        WalkSegments<false>(plan, step);
    }
    step.Flush(step.outputs & ~7, step.outputs & 7);
}

inline __m256i ColumnOutputs(__m256i sum, __m256i gain) {
    __m256i v = _mm256_mullo_epi32(_mm256_srai_epi32(sum, 8), gain);
    v = _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(524288)), 20);
    return _mm256_min_epi32(v, _mm256_set1_epi32(255));
}

// The low byte of each lane, in lane order, in the low 8 bytes.
inline __m128i LowBytes(__m256i v) {
    const __m256i gathered =
        _mm256_shuffle_epi8(v, _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
    return _mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(gathered, _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1)));
}

// Eight neighbouring columns per vector, walking down the source rows one step at a time.
struct ColumnStepperAvx2 {
    const uint16_t* head;
    const uint16_t* centre;
    const uint16_t* tail;
    ptrdiff_t sourcePitch;
    uint8_t* out;
    ptrdiff_t outRowBytes;
    ColumnAccumulator* scratch;
    int32_t columns;
    int32_t blocks;  // whole groups of eight columns; the rest use scratch[c] as it is
    int32_t gainMultiplier;

    int32_t* Block(int32_t b) const { return reinterpret_cast<int32_t*>(scratch) + 16 * b; }

    template <bool Head, bool Centre, bool Tail, bool Emit>
    void Steps(int32_t count) {
        const __m256i gain = _mm256_set1_epi32(gainMultiplier);
        for (int32_t i = 0; i < count; ++i) {
            for (int32_t b = 0; b < blocks; ++b) {
                const int32_t x = 8 * b;
                auto* slopes = reinterpret_cast<__m256i*>(Block(b));
                __m256i s = _mm256_loadu_si256(slopes);
                if constexpr (Head) {
                    s = _mm256_add_epi32(s, _mm256_cvtepu16_epi32(
                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(head + x))));
                }
                if constexpr (Centre) {
                    const __m256i v =
                        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(centre + x)));
                    s = _mm256_sub_epi32(s, _mm256_add_epi32(v, v));
                }
                if constexpr (Tail) {
                    s = _mm256_add_epi32(s, _mm256_cvtepu16_epi32(
                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail + x))));
                }
                const __m256i u = _mm256_add_epi32(_mm256_loadu_si256(slopes + 1), s);
                _mm256_storeu_si256(slopes, s);
                _mm256_storeu_si256(slopes + 1, u);
                if constexpr (Emit) {
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), LowBytes(ColumnOutputs(u, gain)));
                }
            }
            for (int32_t c = 8 * blocks; c < columns; ++c) {
                const uint32_t sum = StepColumn<Head, Centre, Tail>(scratch[c], head, centre, tail, c);
                if constexpr (Emit) out[c] = TentColumnOutput(sum, gainMultiplier);
            }
            if constexpr (Head) head += sourcePitch;
            if constexpr (Centre) centre += sourcePitch;
            if constexpr (Tail) tail += sourcePitch;
            if constexpr (Emit) out += outRowBytes;
        }
    }

    void Idle(int32_t count) {
        const __m256i n = _mm256_set1_epi32(count);
        for (int32_t b = 0; b < blocks; ++b) {
            auto* slopes = reinterpret_cast<__m256i*>(Block(b));
            _mm256_storeu_si256(slopes + 1,
                                _mm256_add_epi32(_mm256_loadu_si256(slopes + 1),
                                                 _mm256_mullo_epi32(_mm256_loadu_si256(slopes), n)));
        }
        for (int32_t c = 8 * blocks; c < columns; ++c) {
            scratch[c].sum =
                static_cast<int32_t>(static_cast<uint32_t>(scratch[c].sum) +
                                     static_cast<uint32_t>(scratch[c].slope) * static_cast<uint32_t>(count));
        }
    }
};

}  // namespace

void TentRowBlockAvx2(const uint8_t* source, int32_t sourceRowBytes, uint16_t* destination,
                      int32_t destinationPitch, const PassPlan& plan, const DivisorReciprocal& rc,
                      bool shortSpan, int32_t rows) {
    if (rows == 16) {
        RunRowBlock<2>(source, sourceRowBytes, destination, destinationPitch, plan, rc, shortSpan);
    } else {
        RunRowBlock<1>(source, sourceRowBytes, destination, destinationPitch, plan, rc, shortSpan);
    }
}

void TentColumnsAvx2(const uint16_t* source, uint8_t* destination, int32_t columns, int32_t sourcePitch,
                     int32_t destinationRowBytes, const PassPlan& plan, ColumnAccumulator* scratch,
                     bool shortSpan) {
    if (columns <= 0) return;
    std::memset(scratch, 0, sizeof(ColumnAccumulator) * static_cast<size_t>(columns));
    ColumnStepperAvx2 step{
        source,  source,  source,      sourcePitch,        destination, destinationRowBytes,
        scratch, columns, columns / 8, plan.gainMultiplier};
    if (shortSpan) {
        WalkSegments<true>(plan, step);
    } else {
        WalkSegments<false>(plan, step);
    }
}

void TentRowOutputsAvx2(const uint32_t* sums, uint16_t* outputs, int32_t count, const DivisorReciprocal& rc) {
    int32_t i = 0;
    if (rc.sign == 0 && rc.multiplier <= 0) {
        const RowDivision division = MakeRowDivision(rc);
        for (; i + 8 <= count; i += 8) {
            const __m256i sum = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(outputs + i), Pack16(RowQuotients(sum, division)));
        }
    }
    for (; i < count; ++i) outputs[i] = TentRowOutput(sums[i], rc);
}

}  // namespace vmx

#pragma GCC pop_options

namespace vmx {

// Always true for the blur's own calls (divisor r^2 of 4 to 2500, and a head at most 2r ahead
// in any plan within the planner's domain), but the row pass takes any divisor but 0 and a
// plan of any radius, which the plain path serves. A question about the plan alone, compiled
// for every processor.
bool TentRowsAvx2Applies(const PassPlan& plan, const DivisorReciprocal& rc) {
    const auto positive = [](int32_t count) { return std::max(count, 0); };
    const int32_t lead = positive(plan.leadHead) + positive(plan.skipHeadCentre) + positive(plan.outHead) +
                         positive(plan.outHeadCentre);
    // A divisor of 1 has m' = 2^32 + 1, which no lane holds.
    return rc.sign == 0 && rc.multiplier <= 0 && lead <= kMaxCursorLag;
}

}  // namespace vmx
