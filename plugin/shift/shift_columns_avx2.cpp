// The column pass of the shift engine's AVX2 path, for 8-bit worlds and whole parts 0 and
// -1 (every fractional shift).
//
// Walking one column at a time costs a cache line and a TLB entry for every pixel, since
// the pixels of a column are a row apart. So the pass walks w neighbouring columns at once
// (w = 16: one cache line per row), in place: with the samples of out(i) at rows i and i + 1
// (whole part -1; whole part 0 is the same walk from the bottom row up, weights exchanged),
// ascending rows never read a pixel that is already rewritten.
//
// The rows are cut into w segments, and slot t shifts segment t mod w of columns t .. t+w-1.
// Each column is so finished in its own slot, right before its Progress call, while the
// columns after it are partly done:
//
//     slot:      t-3  t-2  t-1   t        (w = 4; S0..S3 the segments)
//     column t:  S1   S2   S3   S0  -> finished, Progress(t)
//     column t+1:     S2   S3   S0  -> 3 of 4 done
//     column t+2:          S3   S0  -> 2 of 4 done
//     column t+3:               S0  -> 1 of 4 done
//
// If that Progress stops the work, the later columns must go back to what they were. For
// each segment a column has done before its own slot, the scratch line keeps the original
// pixel of the segment's first row and the lowest bit of every original channel. That is
// enough: out = (D * x + K + 32768) >> 16 with the other sample's part K known and D, the
// larger of the two weights, at least 32768, leaves at most two candidates for x, and they
// differ in their lowest bit. So a segment is rebuilt from its output, onward from its first
// row when the next row's weight is the larger, else back from the row after it.
// w(w - 1)/2 segments are kept at a time, 4 bits a pixel: 16 lanes fit a frame's scratch line.
#include <algorithm>
#include <cstring>

#include "plugin/shift/shift.h"
#include "plugin/shift/shift_avx2.h"
#include "plugin/shift/shift_passes.h"

namespace vmx {
namespace {

using shift_avx2::LoadPixel;
using shift_avx2::StorePixel;
using shift_avx2::Weight;

constexpr int kMaxLanes = 16;

// Rows ahead that the walk asks for. The loop's arithmetic fills the reorder window after a
// few rows, so without it only a few of the row-apart loads would be in flight at a time.
constexpr int kPrefetchRows = 24;

// The column pass in walk order: out(i) = mix(S(i) weighted p, S(i + 1) weighted 65536 - p),
// S(height) the zero pixel. Walk row i is at first + i * step.
struct Walk {
    uint8_t* first;
    ptrdiff_t step;
    int32_t width;
    int32_t height;
    uint32_t p;

    uint8_t* At(int32_t row, int32_t column) const {
        return first + static_cast<ptrdiff_t>(row) * step + static_cast<ptrdiff_t>(column) * 4;
    }
};

// Whole part -1: rows top-down with p = f. Whole part 0: out(y) mixes S(y - 1) and S(y),
// which is the same walk from the bottom row up with the weights exchanged. (An empty world
// has no bottom row to start from, and nothing to walk.)
Walk WalkOf(const PixelWorld& world, Fixed16 shift) {
    const LineSplit split = SplitShift(shift);
    const ptrdiff_t step = ColumnStep(world, 4);
    if (split.whole == -1 || world.height == 0) {
        return Walk{world.pixels, step, world.width, world.height, split.fraction};
    }
    uint8_t* const bottom = world.pixels + static_cast<ptrdiff_t>(world.height - 1) * step;
    return Walk{bottom, -step, world.width, world.height, 65536u - split.fraction};
}

struct Segment {
    int32_t begin;
    int32_t end;
};

int32_t SegmentRows(int32_t height, int lanes) {
    return (height + lanes - 1) / lanes;
}

Segment SegmentOf(int32_t height, int lanes, int index) {
    const int32_t rows = SegmentRows(height, lanes);
    const int32_t begin = std::min(height, index * rows);
    return Segment{begin, std::min(height, begin + rows)};
}

int Modulo(int32_t value, int lanes) {
    const int rest = static_cast<int>(value % lanes);
    return rest < 0 ? rest + lanes : rest;
}

// What is kept of one segment of one column, in 32-bit words: the original pixel of the
// segment's first row, then the lowest bit of each channel, 8 rows a word: byte c of the
// word holds channel c's bits, the first row in its top bit. (That order costs the walk one
// doubling and one merge per row, in the lanes where the bytes already lie.)
int32_t KeptWords(int32_t segmentRows) {
    return 1 + (segmentRows + 7) / 8;
}

uint32_t KeptWord(const uint8_t* kept, int32_t index) {
    return LoadPixel(kept + static_cast<ptrdiff_t>(index) * 4);
}

// The row's 4 bits, channel c in bit c.
uint32_t KeptLowBits(const uint8_t* kept, int32_t row) {
    const uint32_t bits = (KeptWord(kept, 1 + row / 8) >> (7 - row % 8)) & 0x01010101u;
    return (bits | bits >> 7 | bits >> 14 | bits >> 21) & 0xFu;
}

// Where each column's kept segments lie in the scratch line. A column keeps one more
// segment in every slot from its first to the one before its own; the segments a finished
// column gives up serve the columns that keep one more in the same slot.
class KeptSegments {
  public:
    KeptSegments(int lanes, int32_t segmentRows, uint8_t* scratch)
        : lanes_(lanes), blockBytes_(static_cast<ptrdiff_t>(KeptWords(segmentRows)) * 4), scratch_(scratch) {
        for (int id = lanes * (lanes - 1) / 2 - 1; id >= 0; --id) {
            free_[freeCount_++] = id;
        }
    }

    uint8_t* Take(int32_t column, int k) {
        const int id = free_[--freeCount_];
        owner_[Slot(column)][k] = id;
        return scratch_ + id * blockBytes_;
    }
    const uint8_t* Of(int32_t column, int k) const {
        return scratch_ + owner_[Slot(column)][k] * blockBytes_;
    }
    void GiveUp(int32_t column) {
        for (int k = 0; k < lanes_ - 1; ++k) {
            free_[freeCount_++] = owner_[Slot(column)][k];
        }
    }

  private:
    int Slot(int32_t column) const { return static_cast<int>(column % lanes_); }

    int lanes_;
    ptrdiff_t blockBytes_;
    uint8_t* scratch_;
    int owner_[kMaxLanes][kMaxLanes - 1] = {};
    int free_[kMaxLanes * (kMaxLanes - 1) / 2] = {};
    int freeCount_ = 0;
};

// One slot t: lane 0 is column t (negative in the first slots). keep[lane] is where
// a lane that is not finished in this slot keeps its segment (null for lane 0 and for lanes
// outside the world). below is the original that lane 0 reads under its segment, which it
// rewrote in its first slot.
struct SlotPlan {
    Segment rows;
    uint8_t* keep[kMaxLanes];
    bool belowFromKeep;
    uint32_t below;
};

// The loads, stores, mixes and kept bits of one row of a slot's lanes.
template <int Lanes>
struct LaneRow;

template <>
struct LaneRow<16> {
    struct Vector {
        __m256i low, high;
    };
    VMX_AVX2 static Vector Load(const uint8_t* at) {
        return Vector{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)),
                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32))};
    }
    VMX_AVX2 static void Store(uint8_t* at, Vector v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v.low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 32), v.high);
    }
    VMX_AVX2 static Vector Mix(Vector lower, Vector upper, const Weight& w) {
        return Vector{shift_avx2::Mix8x32(lower.low, upper.low, w),
                      shift_avx2::Mix8x32(lower.high, upper.high, w)};
    }
    VMX_AVX2 static Vector Zero() { return Vector{_mm256_setzero_si256(), _mm256_setzero_si256()}; }
    VMX_AVX2 static Vector WithFirst(Vector v, uint32_t pixel) {
        return Vector{_mm256_insert_epi32(v.low, static_cast<int32_t>(pixel), 0), v.high};
    }
    // Shifts the kept bits up one row and puts the low bits of v's pixels below them.
    VMX_AVX2 static Vector AddLowBits(Vector bits, Vector v) {
        return Vector{AddLowBits8(bits.low, v.low), AddLowBits8(bits.high, v.high)};
    }
    VMX_AVX2 static Vector ShiftRows(Vector bits, int rows) {
        const __m128i count = _mm_cvtsi32_si128(rows);
        return Vector{_mm256_sll_epi32(bits.low, count), _mm256_sll_epi32(bits.high, count)};
    }
    VMX_AVX2 static void ToWords(Vector v, uint32_t* words) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(words), v.low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + 8), v.high);
    }
    using Mask = Vector;
    VMX_AVX2 static Mask FirstLanes(int count) { return Mask{FirstLanes8(count), FirstLanes8(count - 8)}; }
    VMX_AVX2 static Vector Load(const uint8_t* at, const Mask& m) {
        return Vector{_mm256_maskload_epi32(reinterpret_cast<const int*>(at), m.low),
                      _mm256_maskload_epi32(reinterpret_cast<const int*>(at + 32), m.high)};
    }
    VMX_AVX2 static void Store(uint8_t* at, const Mask& m, Vector v) {
        _mm256_maskstore_epi32(reinterpret_cast<int*>(at), m.low, v.low);
        _mm256_maskstore_epi32(reinterpret_cast<int*>(at + 32), m.high, v.high);
    }

    // All ones in 32-bit lanes 0 .. count - 1.
    VMX_AVX2 static __m256i FirstLanes8(int count) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }

    // Per byte: the kept bits doubled, bit 0 of v's byte below them.
    VMX_AVX2 static __m256i AddLowBits8(__m256i bits, __m256i v) {
        return _mm256_or_si256(_mm256_add_epi8(bits, bits), _mm256_and_si256(v, _mm256_set1_epi8(1)));
    }
};

template <>
struct LaneRow<8> {
    using Vector = __m256i;
    VMX_AVX2 static Vector Load(const uint8_t* at) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    }
    VMX_AVX2 static void Store(uint8_t* at, Vector v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v);
    }
    VMX_AVX2 static Vector Mix(Vector lower, Vector upper, const Weight& w) {
        return shift_avx2::Mix8x32(lower, upper, w);
    }
    VMX_AVX2 static Vector Zero() { return _mm256_setzero_si256(); }
    VMX_AVX2 static Vector WithFirst(Vector v, uint32_t pixel) {
        return _mm256_insert_epi32(v, static_cast<int32_t>(pixel), 0);
    }
    VMX_AVX2 static Vector AddLowBits(Vector bits, Vector v) { return LaneRow<16>::AddLowBits8(bits, v); }
    VMX_AVX2 static Vector ShiftRows(Vector bits, int rows) {
        return _mm256_sll_epi32(bits, _mm_cvtsi32_si128(rows));
    }
    VMX_AVX2 static void ToWords(Vector v, uint32_t* words) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(words), v);
    }
    using Mask = Vector;
    VMX_AVX2 static Mask FirstLanes(int count) { return LaneRow<16>::FirstLanes8(count); }
    VMX_AVX2 static Vector Load(const uint8_t* at, const Mask& m) {
        return _mm256_maskload_epi32(reinterpret_cast<const int*>(at), m);
    }
    VMX_AVX2 static void Store(uint8_t* at, const Mask& m, Vector v) {
        _mm256_maskstore_epi32(reinterpret_cast<int*>(at), m, v);
    }
};

template <>
struct LaneRow<4> {
    using Vector = __m128i;
    VMX_AVX2 static Vector Load(const uint8_t* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    }
    VMX_AVX2 static void Store(uint8_t* at, Vector v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v); }
    VMX_AVX2 static Vector Mix(Vector lower, Vector upper, const Weight& w) {
        return shift_avx2::Mix8x16(lower, upper, w);
    }
    VMX_AVX2 static Vector Zero() { return _mm_setzero_si128(); }
    VMX_AVX2 static Vector WithFirst(Vector v, uint32_t pixel) {
        return _mm_insert_epi32(v, static_cast<int32_t>(pixel), 0);
    }
    VMX_AVX2 static Vector AddLowBits(Vector bits, Vector v) {
        return _mm_or_si128(_mm_add_epi8(bits, bits), _mm_and_si128(v, _mm_set1_epi8(1)));
    }
    VMX_AVX2 static Vector ShiftRows(Vector bits, int rows) {
        return _mm_sll_epi32(bits, _mm_cvtsi32_si128(rows));
    }
    VMX_AVX2 static void ToWords(Vector v, uint32_t* words) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(words), v);
    }
    using Mask = Vector;
    VMX_AVX2 static Mask FirstLanes(int count) {
        return _mm_cmpgt_epi32(_mm_set1_epi32(count), _mm_setr_epi32(0, 1, 2, 3));
    }
    VMX_AVX2 static Vector Load(const uint8_t* at, const Mask& m) {
        return _mm_maskload_epi32(reinterpret_cast<const int*>(at), m);
    }
    VMX_AVX2 static void Store(uint8_t* at, const Mask& m, Vector v) {
        _mm_maskstore_epi32(reinterpret_cast<int*>(at), m, v);
    }
};

// The lanes that keep data store word `index` of their segment: pixels (index 0) or low
// bits. In a whole slot those are lanes 1 and up.
template <int Lanes, bool Part>
VMX_AVX2 inline void KeepWords(uint8_t* const (&keep)[Lanes], typename LaneRow<Lanes>::Vector words,
                               int32_t index) {
    alignas(32) uint32_t values[Lanes];
    LaneRow<Lanes>::ToWords(words, values);
    for (int lane = Part ? 0 : 1; lane < Lanes; ++lane) {
        if (!Part || keep[lane] != nullptr) {
            StorePixel(keep[lane] + index * 4, values[lane]);
        }
    }
}

// The loads and stores of one slot: whole, or masked to its first `lanes` lanes at the two
// ends of the pass, where the other lanes would lie outside the world.
template <int Lanes, bool Part>
struct SlotAccess {
    using Row = LaneRow<Lanes>;
    typename Row::Mask mask;

    VMX_AVX2 typename Row::Vector Load(const uint8_t* at) const {
        if constexpr (Part) {
            return Row::Load(at, mask);
        } else {
            return Row::Load(at);
        }
    }
    VMX_AVX2 void Store(uint8_t* at, typename Row::Vector v) const {
        if constexpr (Part) {
            Row::Store(at, mask, v);
        } else {
            Row::Store(at, v);
        }
    }
};

// Shifts the slot's segment of its lanes: one load and one store of the lanes' pixels per
// row. Lane 0 is column firstColumn, keep[lane] the lane's kept segment (or null). Everything
// the loop needs is in locals: its stores go through byte pointers, which could otherwise be
// taken to change the walk's and the slot's own fields.
template <int Lanes, bool Part>
VMX_AVX2 void WalkSlot(const Walk& walk, const SlotPlan& slot, int32_t firstColumn, uint8_t* const* keepOf,
                       int lanes, const Weight& weight) {
    using Row = LaneRow<Lanes>;
    using Vector = typename Row::Vector;
    const int32_t count = slot.rows.end - slot.rows.begin;
    if (count <= 0) {
        return;
    }
    const SlotAccess<Lanes, Part> access{Row::FirstLanes(lanes)};
    uint8_t* keep[Lanes];
    std::copy(keepOf, keepOf + Lanes, keep);
    const Weight w = weight;
    const ptrdiff_t step = walk.step;
    uint8_t* at = walk.At(slot.rows.begin, firstColumn);
    Vector current = access.Load(at);
    KeepWords<Lanes, Part>(keep, current, 0);
    Vector lowBits = Row::Zero();
    int32_t index = 0;
    for (; index + 1 < count; ++index, at += step) {
        // The lanes may straddle two cache lines. Prefetch never faults, even past the world,
        // and its address is reckoned as an integer, for it may lie there.
        const uintptr_t ahead =
            reinterpret_cast<uintptr_t>(at) + static_cast<uintptr_t>(kPrefetchRows * step);
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead + Lanes * 4 - 1), _MM_HINT_T0);
        const Vector next = access.Load(at + step);
        lowBits = Row::AddLowBits(lowBits, current);
        if (index % 8 == 7) {
            KeepWords<Lanes, Part>(keep, lowBits, 1 + index / 8);
        }
        access.Store(at, Row::Mix(current, next, w));
        current = next;
    }
    Vector below = Row::Zero();
    if (slot.rows.end < walk.height) {
        below = access.Load(at + step);
        if (slot.belowFromKeep) {
            below = Row::WithFirst(below, slot.below);
        }
    }
    lowBits = Row::AddLowBits(lowBits, current);
    // The last word's rows move to the tops of their bytes; what the shift carries into the
    // bits below them stands for rows past the segment, which are never read.
    KeepWords<Lanes, Part>(keep, Row::ShiftRows(lowBits, 7 - index % 8), 1 + index / 8);
    access.Store(at, Row::Mix(current, below, w));
}

// Solves out = (weight * x + known + 32768) >> 16 for x, given x's lowest bit; weight is the
// larger of the two weights, at least 32768, so the lowest bit picks one of two candidates.
struct Solver {
    int64_t weight;
    int64_t otherWeight;
    uint64_t reciprocal;  // floor(2^32 / weight): a multiply instead of a division per channel

    Solver(int64_t w, int64_t other) : weight(w), otherWeight(other), reciprocal((uint64_t{1} << 32) / w) {}

    uint32_t Channel(int64_t known, int64_t out, uint32_t lowestBit) const {
        // The least x with weight * x >= least: the reciprocal's estimate falls short by at
        // most one or two, as least stays below 2^24.
        const int64_t least = out * 65536 - 32768 - known;
        int64_t x = 0;
        if (least > 0) {
            x = static_cast<int64_t>((static_cast<uint64_t>(least) * reciprocal) >> 32);
            while (x * weight < least) {
                ++x;
            }
        }
        if (static_cast<uint32_t>(x & 1) != lowestBit) {
            ++x;
        }
        return static_cast<uint32_t>(x);
    }

    // The pixel whose channels, mixed with `other`, gave `out`.
    uint32_t Pixel(uint32_t other, uint32_t out, uint32_t lowBits) const {
        uint32_t pixel = 0;
        for (int ch = 0; ch < 4; ++ch) {
            const int64_t known = otherWeight * ((other >> (8 * ch)) & 0xFF);
            pixel |= Channel(known, (out >> (8 * ch)) & 0xFF, (lowBits >> ch) & 1u) << (8 * ch);
        }
        return pixel;
    }
};

// Rebuilds the original pixels of one kept segment from the world's output and the kept bits.
void RebuildSegment(const Walk& walk, int32_t column, Segment rows, const uint8_t* kept) {
    if (rows.begin >= rows.end) {
        return;
    }
    const int64_t p = walk.p;
    const int64_t q = 65536 - p;
    if (q > p) {
        // The next row's sample weighs more: from the kept first row onward.
        const Solver solve(q, p);
        uint32_t original = KeptWord(kept, 0);
        for (int32_t row = rows.begin; row < rows.end; ++row) {
            const uint32_t out = LoadPixel(walk.At(row, column));
            StorePixel(walk.At(row, column), original);
            if (row + 1 < rows.end) {
                original = solve.Pixel(original, out, KeptLowBits(kept, row + 1 - rows.begin));
            }
        }
    } else {
        // The row's own sample weighs more: back from the original after the segment.
        const Solver solve(p, q);
        uint32_t next = rows.end < walk.height ? LoadPixel(walk.At(rows.end, column)) : 0;
        for (int32_t row = rows.end - 1; row >= rows.begin; --row) {
            next = solve.Pixel(next, LoadPixel(walk.At(row, column)), KeptLowBits(kept, row - rows.begin));
            StorePixel(walk.At(row, column), next);
        }
    }
}

// Puts every column after `finished` back as it was before the pass. Their segments are
// rebuilt from the walk's last row back, so that the row after a segment is an original.
void RestoreAfter(const Walk& walk, const KeptSegments& kept, int lanes, int32_t finished) {
    for (int lane = 1; lane < lanes && finished + lane < walk.width; ++lane) {
        const int32_t column = finished + lane;
        const int32_t firstSlot = column - lanes + 1;
        const int keptCount = lanes - lane;  // slots firstSlot .. finished
        for (int segment = lanes - 1; segment >= 0; --segment) {
            const int k = Modulo(segment - firstSlot, lanes);
            if (k < keptCount) {
                RebuildSegment(walk, column, SegmentOf(walk.height, lanes, segment), kept.Of(column, k));
            }
        }
    }
}

template <int Lanes>
VMX_AVX2 ErrorCode WalkColumns(const Walk& walk, uint8_t* scratch, const LineProgress& progress) {
    const Weight weight = shift_avx2::MakeWeight(walk.p);
    KeptSegments kept(Lanes, SegmentRows(walk.height, Lanes), scratch);
    for (int32_t t = -(Lanes - 1); t < walk.width; ++t) {
        SlotPlan slot{};
        const int segment = Modulo(t, Lanes);
        slot.rows = SegmentOf(walk.height, Lanes, segment);
        if (t >= 0) {
            // Column t did segment + 1 first, in slot t - Lanes + 1, and kept it as k = 0.
            slot.belowFromKeep = slot.rows.end < walk.height;
            if (slot.belowFromKeep) {
                slot.below = KeptWord(kept.Of(t, 0), 0);
            }
            kept.GiveUp(t);
        }
        int lanesFrom = 0;
        int lanesTo = Lanes;
        for (int lane = 0; lane < Lanes; ++lane) {
            const int32_t column = t + lane;
            if (column < 0) {
                lanesFrom = lane + 1;
            } else if (column >= walk.width) {
                lanesTo = std::min(lanesTo, lane);
            } else if (lane > 0) {
                slot.keep[lane] = kept.Take(column, Lanes - 1 - lane);
            }
        }
        if (lanesFrom == 0 && lanesTo == Lanes) {
            WalkSlot<Lanes, false>(walk, slot, t, slot.keep, Lanes, weight);
        } else if (lanesFrom < lanesTo) {
            // Vector lane v is slot lane lanesFrom + v, so that no lane lies before column 0.
            uint8_t* keep[Lanes] = {};
            std::copy(slot.keep + lanesFrom, slot.keep + lanesTo, keep);
            WalkSlot<Lanes, true>(walk, slot, t + lanesFrom, keep, lanesTo - lanesFrom, weight);
        }
        if (t >= 0) {
            if (ErrorCode err = progress.Report(t)) {
                RestoreAfter(walk, kept, Lanes, t);
                return err;
            }
        }
    }
    return ErrNone;
}

}  // namespace

int ColumnLanesFor(int32_t height, int64_t scratchPixels) {
    for (const int lanes : {16, 8, 4}) {
        const int64_t words =
            static_cast<int64_t>(lanes) * (lanes - 1) / 2 * KeptWords(SegmentRows(height, lanes));
        if (words <= scratchPixels) {
            return lanes;
        }
    }
    return 0;
}

ErrorCode ShiftColumnsAvx2(PixelWorld* world, Fixed16 shift, PixelWorld* scratch,
                           const LineProgress& progress) {
    const int64_t capacity = scratch->height > 0 ? ScratchCapacity(*scratch, 4) : 0;
    const int lanes = ColumnLanesFor(world->height, capacity);
    if (lanes == 0) {
        return ShiftColumnsPlain(world, shift, scratch, progress);
    }
    const Walk walk = WalkOf(*world, shift);
    uint8_t* const keep = ScratchLineOf(*scratch, 0);
    switch (lanes) {
        case 16:
            return WalkColumns<16>(walk, keep, progress);
        case 8:
            return WalkColumns<8>(walk, keep, progress);
        default:
            return WalkColumns<4>(walk, keep, progress);
    }
}

}  // namespace vmx
