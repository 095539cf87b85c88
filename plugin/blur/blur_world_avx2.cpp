// The blur driver's AVX2 path, both passes fused while the rows are in cache; the plain
// path (BlurWorldPlain with the passes of tent_rows.cpp and tent_columns.cpp) is the
// reference, and every byte here is its byte.
//
// Each block of sixteen world rows is filtered along the rows straight from the world's
// alpha bytes into a ring of intermediate rows, and as soon as the rows an output row needs
// are there, the column pass writes that row back into the world. Wide worlds go in vertical
// strips sized to the core's cache, each block's row walk carried from strip to strip.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "plugin/blur/blur_world.h"
#include "plugin/blur/pass_plan.h"
#include "plugin/blur/segment_walk.h"
#include "plugin/blur/tent_blur.h"
#include "plugin/blur/tent_rows.h"
#include "simd/vector_switch.h"

namespace vmx {
namespace {

// What a step of segment `index` reads and whether it emits (the walk of RunSegment).
struct SegmentKind {
    bool head, centre, tail, emit, idle;
};

inline SegmentKind KindOf(int index, bool shortSpan) {
    switch (index) {
        case 0:
            return {true, false, false, false, false};
        case 1:
        case 4:
            return {false, false, false, false, true};
        case 2:
            return {true, true, false, false, false};
        case 3:
            return {false, true, false, false, false};
        case 5:
            return {true, false, false, true, false};
        case 6:
            return {true, true, false, true, false};
        case 7:
        case 9:
            return {false, false, false, true, false};
        case 8:
            return {!shortSpan, true, !shortSpan, true, false};
        case 10:
            return {false, true, true, true, false};
        default:
            return {false, false, true, true, false};
    }
}

// A stretch of column steps of one segment, with the ring rows its cursors start on and the
// world row of its first output.
struct ColumnRun {
    int32_t segment;
    int32_t count;
    int32_t head, centre, tail;  // ring row indices
    uint8_t* world;
};

struct ColumnContext {
    const uint16_t* ring;
    int32_t ringRows;
    int32_t width;
    ptrdiff_t worldRowBytes;
    int32_t gainMultiplier;
    ColumnAccumulator* scratch;
};

VMX_AVX2 inline __m256i Widen16(const uint16_t* p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// (floor(sum / 256) * g + 2^19) >> 20 limited to 255, as TentColumnOutput.
VMX_AVX2 inline __m256i ColumnBytes(__m256i sum, __m256i gain) {
    __m256i v = _mm256_mullo_epi32(_mm256_srai_epi32(sum, 8), gain);
    v = _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(524288)), 20);
    return _mm256_min_epi32(v, _mm256_set1_epi32(255));
}

// G vectors of eight neighbouring columns walk down one run with their sums in registers.
template <int G, bool Head, bool Centre, bool Tail, bool Emit>
VMX_AVX2 inline __attribute__((always_inline)) void ColumnSteps(const ColumnContext& cx, const ColumnRun& run,
                                                                int32_t x, __m256i* slope, __m256i* sum) {
    const ptrdiff_t pitch = cx.width;
    const uint16_t* begin = cx.ring + x;
    const uint16_t* end = begin + cx.ringRows * pitch;
    const uint16_t* h = begin + run.head * pitch;
    const uint16_t* c = begin + run.centre * pitch;
    const uint16_t* t = begin + run.tail * pitch;
    uint8_t* w = run.world + 4 * static_cast<ptrdiff_t>(x);
    const __m256i gain = _mm256_set1_epi32(cx.gainMultiplier);
    const __m256i alpha = _mm256_set1_epi32(0xFF);
    for (int32_t i = 0; i < run.count; ++i) {
        for (int g = 0; g < G; ++g) {
            __m256i s = slope[g];
            if constexpr (Head) s = _mm256_add_epi32(s, Widen16(h + 8 * g));
            if constexpr (Centre) {
                const __m256i v = Widen16(c + 8 * g);
                s = _mm256_sub_epi32(s, _mm256_add_epi32(v, v));
            }
            if constexpr (Tail) s = _mm256_add_epi32(s, Widen16(t + 8 * g));
            slope[g] = s;
            sum[g] = _mm256_add_epi32(sum[g], s);
            if constexpr (Emit) {
                auto* pixels = reinterpret_cast<__m256i*>(w + 32 * g);
                _mm256_storeu_si256(
                    pixels, _mm256_blendv_epi8(_mm256_loadu_si256(pixels), ColumnBytes(sum[g], gain), alpha));
            }
        }
        if constexpr (Head) {
            h += pitch;
            if (h == end) h = begin;
        }
        if constexpr (Centre) {
            c += pitch;
            if (c == end) c = begin;
        }
        if constexpr (Tail) {
            t += pitch;
            if (t == end) t = begin;
        }
        if constexpr (Emit) w += cx.worldRowBytes;
    }
}

template <int G>
VMX_AVX2 inline __attribute__((always_inline)) void ColumnRunOf(const ColumnContext& cx, const ColumnRun& run,
                                                                bool shortSpan, int32_t x, __m256i* slope,
                                                                __m256i* sum) {
    switch (run.segment) {
        case 0:
            ColumnSteps<G, true, false, false, false>(cx, run, x, slope, sum);
            break;
        case 1:
        case 4: {
            const __m256i n = _mm256_set1_epi32(run.count);
            for (int g = 0; g < G; ++g) sum[g] = _mm256_add_epi32(sum[g], _mm256_mullo_epi32(slope[g], n));
            break;
        }
        case 2:
            ColumnSteps<G, true, true, false, false>(cx, run, x, slope, sum);
            break;
        case 3:
            ColumnSteps<G, false, true, false, false>(cx, run, x, slope, sum);
            break;
        case 5:
            ColumnSteps<G, true, false, false, true>(cx, run, x, slope, sum);
            break;
        case 6:
            ColumnSteps<G, true, true, false, true>(cx, run, x, slope, sum);
            break;
        case 7:
        case 9:
            ColumnSteps<G, false, false, false, true>(cx, run, x, slope, sum);
            break;
        case 8:
            if (shortSpan) {
                ColumnSteps<G, false, true, false, true>(cx, run, x, slope, sum);
            } else {
                ColumnSteps<G, true, true, true, true>(cx, run, x, slope, sum);
            }
            break;
        case 10:
            ColumnSteps<G, false, true, true, true>(cx, run, x, slope, sum);
            break;
        default:
            ColumnSteps<G, false, false, true, true>(cx, run, x, slope, sum);
            break;
    }
}

// Columns [x, x + 8G) through every run, their accumulators loaded and stored once.
template <int G>
VMX_AVX2 void ColumnGroup(const ColumnContext& cx, const ColumnRun* runs, int32_t runCount, bool shortSpan,
                          int32_t x) {
    auto* block = reinterpret_cast<__m256i*>(cx.scratch + x);
    __m256i slope[G], sum[G];
    for (int g = 0; g < G; ++g) {
        slope[g] = _mm256_loadu_si256(block + 2 * g);
        sum[g] = _mm256_loadu_si256(block + 2 * g + 1);
    }
    for (int32_t k = 0; k < runCount; ++k) ColumnRunOf<G>(cx, runs[k], shortSpan, x, slope, sum);
    for (int g = 0; g < G; ++g) {
        _mm256_storeu_si256(block + 2 * g, slope[g]);
        _mm256_storeu_si256(block + 2 * g + 1, sum[g]);
    }
}

// The columns beyond the last whole group of eight, one at a time.
void ColumnRest(const ColumnContext& cx, const ColumnRun* runs, int32_t runCount, bool shortSpan, int32_t x) {
    const ptrdiff_t pitch = cx.width;
    for (int32_t k = 0; k < runCount; ++k) {
        const ColumnRun& run = runs[k];
        const SegmentKind kind = KindOf(run.segment, shortSpan);
        for (int32_t col = x; col < cx.width; ++col) {
            auto slope = static_cast<uint32_t>(cx.scratch[col].slope);
            auto sum = static_cast<uint32_t>(cx.scratch[col].sum);
            if (kind.idle) {
                sum += slope * static_cast<uint32_t>(run.count);
            } else {
                int32_t h = run.head, c = run.centre, t = run.tail;
                uint8_t* w = run.world + 4 * static_cast<ptrdiff_t>(col);
                for (int32_t i = 0; i < run.count; ++i) {
                    if (kind.head) slope += cx.ring[h * pitch + col];
                    if (kind.centre) slope -= 2u * cx.ring[c * pitch + col];
                    if (kind.tail) slope += cx.ring[t * pitch + col];
                    sum += slope;
                    if (kind.emit) {
                        *w = TentColumnOutput(sum, cx.gainMultiplier);
                        w += cx.worldRowBytes;
                    }
                    if (kind.head && ++h == cx.ringRows) h = 0;
                    if (kind.centre && ++c == cx.ringRows) c = 0;
                    if (kind.tail && ++t == cx.ringRows) t = 0;
                }
            }
            cx.scratch[col].slope = static_cast<int32_t>(slope);
            cx.scratch[col].sum = static_cast<int32_t>(sum);
        }
    }
}

// The column pass written straight into the world's alpha bytes, run in stages behind the
// row pass. Each stage gathers the steps whose head row is ready into runs of one segment,
// then walks each group of columns down all of them, so a group's accumulators go through
// memory once per stage instead of once per row. The scratch holds, for each whole group of
// eight columns, their eight slopes and then their eight sums; the rest a record per column.
class WorldColumnPass {
  public:
    // columns pixels from `pixels` on in every world row; the ring rows are `columns` wide.
    WorldColumnPass(const uint16_t* ring, int32_t ringRows, uint8_t* pixels, int32_t columns,
                    ptrdiff_t rowBytes, const PassPlan& plan, ColumnAccumulator* scratch)
        : cx_{ring, ringRows, columns, rowBytes, plan.gainMultiplier, scratch},
          plan_(plan),
          shortSpan_(plan.shortSpan != 0),
          out_(pixels) {
        std::memset(scratch, 0, sizeof(ColumnAccumulator) * static_cast<size_t>(columns));
        remaining_ = SegmentCount(plan_, 0, shortSpan_);
    }

    // Makes every step whose head row lies below sourceRowsReady.
    VMX_AVX2 void Advance(int32_t sourceRowsReady) {
        ColumnRun runs[kSegments];
        int32_t runCount = 0;
        while (segment_ < kSegments) {
            const SegmentKind kind = KindOf(segment_, shortSpan_);
            int32_t n = remaining_;
            if (n > 0 && kind.head) n = std::min(n, sourceRowsReady - headRows_);
            if (n > 0) {
                runs[runCount++] = {segment_, n, head_, centre_, tail_, out_};
                if (kind.head) {
                    head_ = (head_ + n) % cx_.ringRows;
                    headRows_ += n;
                }
                if (kind.centre) centre_ = (centre_ + n) % cx_.ringRows;
                if (kind.tail) tail_ = (tail_ + n) % cx_.ringRows;
                if (kind.emit) out_ += n * cx_.worldRowBytes;
                remaining_ -= n;
            }
            if (remaining_ > 0) break;
            if (++segment_ < kSegments) remaining_ = SegmentCount(plan_, segment_, shortSpan_);
        }
        if (runCount == 0) return;
        const int32_t vectors = cx_.width / 8;
        int32_t v = 0;
        for (; v + 4 <= vectors; v += 4) ColumnGroup<4>(cx_, runs, runCount, shortSpan_, 8 * v);
        for (; v < vectors; ++v) ColumnGroup<1>(cx_, runs, runCount, shortSpan_, 8 * v);
        if (8 * vectors < cx_.width) ColumnRest(cx_, runs, runCount, shortSpan_, 8 * vectors);
    }

  private:
    ColumnContext cx_;
    PassPlan plan_;
    bool shortSpan_;
    uint8_t* out_;
    int32_t segment_ = 0;
    int32_t remaining_ = 0;
    int32_t head_ = 0, centre_ = 0, tail_ = 0;
    int32_t headRows_ = 0;
};

// Row pass: sixteen world rows at once, one per 16-bit lane, read straight from the world's
// alpha bytes. A row's running sums are serial along the row, so the lanes hold rows, not
// positions. The head cursor transposes eight positions of the sixteen rows at a time into a
// ring (position p, row i at ring[16 * (p mod 256) + i]); centre and tail trail it by at
// most 2r positions and read the same ring. Outputs collect eight positions at a time and
// are transposed back into the intermediate rows.
constexpr int32_t kRows = 16;
constexpr int32_t kRingPositions = 256;
constexpr int32_t kRingMask = kRingPositions - 1;
// The fill for positions p..p+7 overwrites p-256..p-249, so no cursor may trail the head by
// more than 240 positions. The row pass here only runs the plan for a whole line (equal
// spans), in which the head leads by at most 2r: r - 1 head-only steps, one output of the
// head alone and r of head and centre before the tail starts, or fewer when the line is at
// most 2r long. So every radius the blur has fits, and the row kernel needs no other path.
constexpr int32_t kMaxCursorLag = kRingPositions - 16;
static_assert(2 * kMaxBlurRadius <= kMaxCursorLag);
// Sixteen row streams are more than the hardware follows: the fill asks for its own lines
// this many positions ahead.
constexpr int32_t kPrefetchAhead = 64;

inline int32_t Positive(int32_t count) {
    return count > 0 ? count : 0;
}

// floor(256 * s / r^2) for every sum s from 0 to 255 r^2 as the high half of one unsigned
// 32x32-bit product: q = (s * 2^t * m) >> 32 with m = ceil(2^(40 - t) / r^2) and t the least
// that keeps m below 2^32. The error s * 2^t * (m - 2^(40-t) / r^2) / 2^32 stays below
// 255 r^2 * 2^t / 2^32, less than the 1 / r^2 that separates a quotient from the next for
// every radius the blur has. The sums are kept scaled by 2^t (below 2^32 too), so the
// slopes enter them shifted.
struct WorldRowDivision {
    __m256i multiplier;
    __m128i slopeShift;  // 16 - t: a slope in the high half of a 32-bit lane, shifted down
    int32_t scaleBits;   // t
};

VMX_AVX2 inline WorldRowDivision MakeWorldRowDivision(int32_t r) {
    const auto d = static_cast<uint64_t>(r) * static_cast<uint64_t>(r);
    int32_t t = 0;
    uint64_t m = 0;
    for (;; ++t) {
        m = ((uint64_t{1} << (40 - t)) + d - 1) / d;
        if (m < (uint64_t{1} << 32)) break;
    }
    return {_mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(m))), _mm_cvtsi32_si128(16 - t), t};
}

// The quotients of sixteen scaled sums: a holds rows 0-3 and 8-11, b rows 4-7 and 12-15
// (the order the slopes widen in). Word k of the result holds row kQuotientRow[k].
constexpr int kQuotientRow[kRows] = {0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15};

VMX_AVX2 inline __m256i RowQuotients16(__m256i a, __m256i b, __m256i multiplier) {
    const __m256i pa = _mm256_mul_epu32(a, multiplier);
    const __m256i qa = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), multiplier);
    const __m256i pb = _mm256_mul_epu32(b, multiplier);
    const __m256i qb = _mm256_mul_epu32(_mm256_srli_epi64(b, 32), multiplier);
    // The high halves: rows 0, 2, 1, 3 of each lane's four, below 65536 each.
    const __m256i ra = _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(pa), _mm256_castsi256_ps(qa), _MM_SHUFFLE(3, 1, 3, 1)));
    const __m256i rb = _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(pb), _mm256_castsi256_ps(qb), _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm256_packus_epi32(ra, rb);
}

// e[k] holds eight words of position k in each lane; returns, for j = 0..7, the eight
// positions of word j (low lane) and of word 8 + j (high lane).
VMX_AVX2 inline void Transpose8x8WordLanes(const __m256i e[8], __m256i out[8]) {
    const __m256i a0 = _mm256_unpacklo_epi16(e[0], e[1]);
    const __m256i a1 = _mm256_unpackhi_epi16(e[0], e[1]);
    const __m256i a2 = _mm256_unpacklo_epi16(e[2], e[3]);
    const __m256i a3 = _mm256_unpackhi_epi16(e[2], e[3]);
    const __m256i a4 = _mm256_unpacklo_epi16(e[4], e[5]);
    const __m256i a5 = _mm256_unpackhi_epi16(e[4], e[5]);
    const __m256i a6 = _mm256_unpacklo_epi16(e[6], e[7]);
    const __m256i a7 = _mm256_unpackhi_epi16(e[6], e[7]);
    const __m256i b0 = _mm256_unpacklo_epi32(a0, a2);
    const __m256i b1 = _mm256_unpackhi_epi32(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi32(a4, a6);
    const __m256i b3 = _mm256_unpackhi_epi32(a4, a6);
    const __m256i b4 = _mm256_unpacklo_epi32(a1, a3);
    const __m256i b5 = _mm256_unpackhi_epi32(a1, a3);
    const __m256i b6 = _mm256_unpacklo_epi32(a5, a7);
    const __m256i b7 = _mm256_unpackhi_epi32(a5, a7);
    out[0] = _mm256_unpacklo_epi64(b0, b2);
    out[1] = _mm256_unpackhi_epi64(b0, b2);
    out[2] = _mm256_unpacklo_epi64(b1, b3);
    out[3] = _mm256_unpackhi_epi64(b1, b3);
    out[4] = _mm256_unpacklo_epi64(b4, b6);
    out[5] = _mm256_unpackhi_epi64(b4, b6);
    out[6] = _mm256_unpacklo_epi64(b5, b7);
    out[7] = _mm256_unpackhi_epi64(b5, b7);
}

struct WorldRowBlock {
    alignas(32) uint8_t ring[kRingPositions * kRows];
    alignas(32) uint16_t pending[8 * kRows];  // [output position mod 8][word]
    const uint8_t* source[kRows];             // each row's pixel of the first source sample
    uint16_t* destination[kRows];             // intermediate rows; null past the world's last row
    int32_t outputBase;                       // the output position of each row's first element
    int32_t headReads;  // samples per row that the head reads: the fill never goes beyond
    int32_t filled;     // positions transposed so far
    int32_t head, centre, tail, outputs;
    __m256i slope;       // sixteen 16-bit slopes, |slope| <= 255 r
    __m256i sumA, sumB;  // scaled sums, see RowQuotients16
    WorldRowDivision division;

    // Transposes the complemented alpha of positions at..at+7 of every row into the ring.
    VMX_AVX2 void Fill(int32_t at) {
        if ((at & 15) == 0 && at + kPrefetchAhead < headReads) {
            for (int32_t i = 0; i < kRows; ++i) {
                _mm_prefetch(reinterpret_cast<const char*>(source[i] + 4 * (at + kPrefetchAhead)),
                             _MM_HINT_T0);
            }
        }
        uint8_t* slot = ring + kRows * (at & kRingMask);
        if (at + 8 <= headReads) {
            const __m256i low = _mm256_set1_epi32(0xFF);
            // Within a 128-bit lane: four rows of four positions to four positions of four rows.
            const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4,
                                                   8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
            __m256i quad[4];
            for (int k = 0; k < 4; ++k) {
                __m256i a[4];
                for (int j = 0; j < 4; ++j) {
                    a[j] = _mm256_andnot_si256(
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source[4 * k + j] + 4 * at)),
                        low);
                }
                // Lanes: positions 0-3 and 4-7 of rows 4k..4k+3, row after row.
                const __m256i bytes =
                    _mm256_packus_epi16(_mm256_packus_epi32(a[0], a[1]), _mm256_packus_epi32(a[2], a[3]));
                quad[k] = _mm256_shuffle_epi8(bytes, order);
            }
            const __m256i u0 = _mm256_unpacklo_epi32(quad[0], quad[1]);
            const __m256i u1 = _mm256_unpackhi_epi32(quad[0], quad[1]);
            const __m256i u2 = _mm256_unpacklo_epi32(quad[2], quad[3]);
            const __m256i u3 = _mm256_unpackhi_epi32(quad[2], quad[3]);
            const __m256i w0 = _mm256_unpacklo_epi64(u0, u2);  // positions 0 | 4
            const __m256i w1 = _mm256_unpackhi_epi64(u0, u2);  // 1 | 5
            const __m256i w2 = _mm256_unpacklo_epi64(u1, u3);  // 2 | 6
            const __m256i w3 = _mm256_unpackhi_epi64(u1, u3);  // 3 | 7
            auto* out = reinterpret_cast<__m256i*>(slot);
            _mm256_store_si256(out, _mm256_permute2x128_si256(w0, w1, 0x20));
            _mm256_store_si256(out + 1, _mm256_permute2x128_si256(w2, w3, 0x20));
            _mm256_store_si256(out + 2, _mm256_permute2x128_si256(w0, w1, 0x31));
            _mm256_store_si256(out + 3, _mm256_permute2x128_si256(w2, w3, 0x31));
            return;
        }
        for (int32_t p = at; p < headReads; ++p) {
            for (int32_t i = 0; i < kRows; ++i)
                slot[kRows * (p - at) + i] = static_cast<uint8_t>(~source[i][4 * p]);
        }
    }

    const uint8_t* Slot(int32_t position) const { return ring + kRows * (position & kRingMask); }

    VMX_AVX2 static __m256i Widen(const uint8_t* slot) {
        return _mm256_cvtepu8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(slot)));
    }

    // Stores `count` pending outputs, starting at output position `first`, into the rows.
    VMX_AVX2 void Flush(int32_t first, int32_t count) {
        if (count == 8) {
            __m256i e[8], rows[8];
            for (int k = 0; k < 8; ++k)
                e[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(pending + kRows * k));
            Transpose8x8WordLanes(e, rows);
            for (int j = 0; j < 8; ++j) {
                if (uint16_t* d = destination[kQuotientRow[j]]) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + (first - outputBase)),
                                     _mm256_castsi256_si128(rows[j]));
                }
                if (uint16_t* d = destination[kQuotientRow[8 + j]]) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + (first - outputBase)),
                                     _mm256_extracti128_si256(rows[j], 1));
                }
            }
            return;
        }
        for (int32_t k = 0; k < count; ++k) {
            for (int32_t j = 0; j < kRows; ++j) {
                if (uint16_t* d = destination[kQuotientRow[j]])
                    d[first - outputBase + k] = pending[kRows * k + j];
            }
        }
    }

    VMX_AVX2 void Start(int32_t rowHeadReads) {
        headReads = rowHeadReads;
        filled = 0;
        head = centre = tail = outputs = 0;
        slope = sumA = sumB = _mm256_setzero_si256();
    }

    // What the walk needs to go on later from where it stands: sums, cursors and the ring
    // positions still to be read (from the tail, which trails the others, to the last
    // filled). The walk stops only after a whole group of eight outputs, so nothing is
    // pending.
    static constexpr size_t kSavedHeader = 3 * sizeof(__m256i) + 5 * sizeof(int32_t);
    static constexpr size_t kSavedBytes = kSavedHeader + sizeof(ring);

    void Save(uint8_t* to) const {
        std::memcpy(to, &slope, sizeof(__m256i));
        std::memcpy(to + 32, &sumA, sizeof(__m256i));
        std::memcpy(to + 64, &sumB, sizeof(__m256i));
        const int32_t cursors[5] = {head, centre, tail, outputs, filled};
        std::memcpy(to + 96, cursors, sizeof(cursors));
        for (int32_t p = std::min(tail, std::min(centre, head)); p < filled; ++p)
            std::memcpy(to + kSavedHeader + kRows * (p & kRingMask), Slot(p), kRows);
    }

    void Restore(const uint8_t* from) {
        std::memcpy(&slope, from, sizeof(__m256i));
        std::memcpy(&sumA, from + 32, sizeof(__m256i));
        std::memcpy(&sumB, from + 64, sizeof(__m256i));
        int32_t cursors[5];
        std::memcpy(cursors, from + 96, sizeof(cursors));
        head = cursors[0];
        centre = cursors[1];
        tail = cursors[2];
        outputs = cursors[3];
        filled = cursors[4];
        for (int32_t p = std::min(tail, std::min(centre, head)); p < filled; ++p)
            std::memcpy(ring + kRows * (p & kRingMask), from + kSavedHeader + kRows * (p & kRingMask), kRows);
    }

    template <bool Head, bool Centre, bool Tail, bool Emit>
    VMX_AVX2 void Steps(int32_t count) {
        __m256i s = slope, a = sumA, b = sumB;
        int32_t h = head, c = centre, t = tail, o = outputs, f = filled;
        const __m256i multiplier = division.multiplier;
        const __m128i shift = division.slopeShift;
        const __m256i zero = _mm256_setzero_si256();
        for (int32_t i = 0; i < count; ++i) {
            if constexpr (Head || Centre || Tail) {
                __m256i step = zero;
                if constexpr (Head) {
                    if (h == f) {
                        Fill(f);
                        f += 8;
                    }
                    step = Widen(Slot(h++));
                }
                if constexpr (Tail) step = _mm256_add_epi16(step, Widen(Slot(t++)));
                if constexpr (Centre) {
                    const __m256i v = Widen(Slot(c++));
                    step = _mm256_sub_epi16(step, _mm256_add_epi16(v, v));
                }
                s = _mm256_add_epi16(s, step);
            }
            a = _mm256_add_epi32(a, _mm256_sra_epi32(_mm256_unpacklo_epi16(zero, s), shift));
            b = _mm256_add_epi32(b, _mm256_sra_epi32(_mm256_unpackhi_epi16(zero, s), shift));
            if constexpr (Emit) {
                _mm256_store_si256(reinterpret_cast<__m256i*>(pending + kRows * (o & 7)),
                                   RowQuotients16(a, b, multiplier));
                if ((o & 7) == 7) Flush(o - 7, 8);
                ++o;
            }
        }
        slope = s;
        sumA = a;
        sumB = b;
        head = h;
        centre = c;
        tail = t;
        outputs = o;
        filled = f;
    }

    VMX_AVX2 void Idle(int32_t count) {
        const __m256i zero = _mm256_setzero_si256();
        const __m256i n = _mm256_set1_epi32(count);
        sumA = _mm256_add_epi32(
            sumA,
            _mm256_mullo_epi32(_mm256_sra_epi32(_mm256_unpacklo_epi16(zero, slope), division.slopeShift), n));
        sumB = _mm256_add_epi32(
            sumB,
            _mm256_mullo_epi32(_mm256_sra_epi32(_mm256_unpackhi_epi16(zero, slope), division.slopeShift), n));
    }
};

int32_t HeadReads(const PassPlan& plan) {
    return Positive(plan.leadHead) + Positive(plan.skipHeadCentre) + Positive(plan.outHead) +
           Positive(plan.outHeadCentre) + (plan.shortSpan ? 0 : Positive(plan.outMiddle));
}

// The steps [begin, end) of a walk, counted from its first step; the stepper carries on
// from the state it is in. Marked so that the row steps inline into it.
template <bool Short, class Stepper>
VMX_AVX2 void WalkSegmentRange(const PassPlan& plan, Stepper& step, int32_t begin, int32_t end) {
    int32_t at = 0;
    for (int i = 0; i < kSegments; ++i) {
        const int32_t count = SegmentCount(plan, i, Short);
        if (count <= 0) continue;
        const int32_t from = std::max(at, begin), to = std::min(at + count, end);
        if (from < to) RunSegment<Short>(step, i, to - from);
        at += count;
    }
}

int32_t WalkSteps(const PassPlan& plan) {
    int32_t total = 0;
    for (int i = 0; i < kSegments; ++i) total += Positive(SegmentCount(plan, i, plan.shortSpan != 0));
    return total;
}

}  // namespace

VMX_AVX2 void WorldRowOutputsAvx2(const uint32_t* sums, uint16_t* outputs, int32_t count, int32_t radius) {
    const WorldRowDivision division = MakeWorldRowDivision(radius);
    const __m128i scale = _mm_cvtsi32_si128(division.scaleBits);
    for (int32_t i = 0; i < count; i += kRows) {
        alignas(32) uint32_t lanes[kRows] = {};
        alignas(32) uint16_t words[kRows];
        for (int32_t k = 0; k < kRows && i + k < count; ++k) lanes[k] = sums[i + k];
        const __m256i low = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
        const __m256i high = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes + 8));
        const __m256i a = _mm256_sll_epi32(_mm256_permute2x128_si256(low, high, 0x20), scale);
        const __m256i b = _mm256_sll_epi32(_mm256_permute2x128_si256(low, high, 0x31), scale);
        _mm256_store_si256(reinterpret_cast<__m256i*>(words), RowQuotients16(a, b, division.multiplier));
        for (int32_t k = 0; k < kRows; ++k) {
            if (i + kQuotientRow[k] < count) outputs[i + kQuotientRow[k]] = words[k];
        }
    }
}

// The column pass follows the row pass block by block: an output row needs intermediate
// rows up to r - 1 below it, so as soon as a block of rows is filtered, every column step
// whose head row is ready runs, and the output row goes straight into the world. The row
// pass has read a world row's alpha before the column pass replaces it (that row lies r - 1
// or more above the rows ready), so the bytes are those of the two passes run one after the
// other.
//
// Only the rows in flight are kept, so that they stay in cache: the intermediate plane
// serves as a ring of intermediate rows. The column window reaches 2r rows back from the
// next head row, and the row pass writes a block of 16 ahead of it.
VMX_AVX2 void BlurWorldAvx2(PixelWorld* world, uint8_t* alphaPlane, uint8_t* intermediatePlane,
                            ColumnAccumulator* scratch, Fixed16 blurAmount, Fixed16 intensity) {
    const int32_t width = world->width;
    const int32_t height = world->height;
    const int32_t r = BlurRadius(blurAmount);
    PassPlan rowPlan{};
    MakePassPlan(0, width, 0, width, r, Fixed16One, &rowPlan);
    PassPlan columnPlan{};
    MakePassPlan(0, height, 0, height, r, BlurGain(intensity), &columnPlan);
    auto* ring = reinterpret_cast<uint16_t*>(intermediatePlane);
    const int32_t ringRows = std::min(height, 2 * r + kRows);
    auto worldRow = [world](int32_t y) {
        return world->pixels + static_cast<ptrdiff_t>(y) * world->rowBytes;
    };

    // Vertical strips keep the rows in flight small enough for the core's own cache. Each
    // block's row walk stops at a strip's right edge and goes on from there in the next
    // strip, its state kept in the otherwise unused alpha plane, so a strip reads no world
    // column that an earlier one has already blurred.
    // Per column a strip keeps about 4 (r + 32) bytes of world rows and 2 (2r + 16) bytes of
    // ring in flight; its width holds that near 320 KB.
    const int32_t stripTarget = std::max(256, 327680 / (8 * r + 160));
    const int32_t blocks = (height + kRows - 1) / kRows;
    // A world of a few rows has too little alpha plane for its blocks' states (4 KB each): it
    // goes in one strip.
    const bool roomForState =
        static_cast<int64_t>(blocks) * static_cast<int64_t>(WorldRowBlock::kSavedBytes) <=
        static_cast<int64_t>(width) * height;
    const int32_t strips = rowPlan.shortSpan == 0 && roomForState && width > stripTarget
                               ? (width + stripTarget - 1) / stripTarget
                               : 1;
    const int32_t stripWidth = strips == 1 ? width : ((width + strips - 1) / strips + 7) / 8 * 8;
    const int32_t headReads = HeadReads(rowPlan);
    const int32_t totalSteps = WalkSteps(rowPlan);
    const int32_t leadSteps = totalSteps - width;
    WorldRowBlock rows;
    rows.division = MakeWorldRowDivision(r);
    for (int32_t x0 = 0; x0 < width; x0 += stripWidth) {
        const int32_t x1 = std::min(width, x0 + stripWidth);
        const int32_t columnsWide = x1 - x0;
        const bool first = x0 == 0, last = x1 == width;
        const int32_t begin = first ? 0 : leadSteps + x0;
        const int32_t end = last ? totalSteps : leadSteps + x1;
        WorldColumnPass columns(ring, ringRows, world->pixels + 4 * static_cast<ptrdiff_t>(x0), columnsWide,
                                world->rowBytes, columnPlan, scratch + x0);
        rows.outputBase = x0;
        for (int32_t y = 0; y < height; y += kRows) {
            const int32_t valid = std::min(kRows, height - y);
            for (int32_t i = 0; i < kRows; ++i) {
                rows.source[i] = worldRow(y + std::min(i, valid - 1));
                rows.destination[i] =
                    i < valid ? ring + static_cast<ptrdiff_t>((y + i) % ringRows) * columnsWide : nullptr;
            }
            uint8_t* state = alphaPlane + static_cast<ptrdiff_t>(y / kRows) * WorldRowBlock::kSavedBytes;
            if (first) {
                rows.Start(headReads);
            } else {
                rows.Restore(state);
            }
            if (rowPlan.shortSpan) {
                WalkSegmentRange<true>(rowPlan, rows, begin, end);
            } else {
                WalkSegmentRange<false>(rowPlan, rows, begin, end);
            }
            if (last) {
                rows.Flush(rows.outputs & ~7, rows.outputs & 7);
            } else {
                rows.Save(state);
            }
            columns.Advance(y + valid);
        }
        columns.Advance(height);
    }
}

}  // namespace vmx
