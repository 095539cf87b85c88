// The row pass of the shift engine's AVX2 path, for 8-bit worlds and any shift. Each row is
// resampled in place, eight pixels at a time, in the order that reads every source pixel
// before it is rewritten: out(i) takes the pixels at i - n - 1 and i - n, so a whole part
// n >= 0 walks the row from its end down, and n < 0 from its start up. The scratch line is
// not needed.
//
// Left to the processor's own prefetch, the pass waits on memory for much of a frame-sized
// world (a third of its time at 3840 x 2160); so the walk asks for the row two ahead as it
// goes, a cache line for every 16 pixels.
#include <cstring>

#include "plugin/shift/shift.h"
#include "plugin/shift/shift_avx2.h"
#include "plugin/shift/shift_passes.h"

namespace vmx {
namespace {

using shift_avx2::LoadPixel;
using shift_avx2::MixPixel;
using shift_avx2::StorePixel;

constexpr int kPrefetchRows = 2;

// Prefetch never faults, even past the world, and its address is reckoned as an integer,
// for it may lie there.
inline void PrefetchAhead(const uint8_t* at, ptrdiff_t ahead) {
    _mm_prefetch(
        reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(at) + static_cast<uintptr_t>(ahead)),
        _MM_HINT_T0);
}

// Eight output pixels from i on; their sources start at pixel i - n - 1.
VMX_AVX2 inline void MixEight(uint8_t* row, int64_t i, int64_t n, const shift_avx2::Weight& weight) {
    const uint8_t* source = row + (i - n - 1) * 4;
    const __m256i lower = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source));
    const __m256i upper = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + i * 4), shift_avx2::Mix8x32(lower, upper, weight));
}

// ahead: the bytes from this row to the one to prefetch.
VMX_AVX2 void ShiftRowInPlace(uint8_t* row, int64_t len, Fixed16 shift, ptrdiff_t ahead) {
    const LineSplit split = SplitShift(shift);
    const int64_t n = split.whole;
    const uint32_t f = split.fraction;
    const LineRuns runs = RunsOf(len, n);
    const shift_avx2::Weight weight = shift_avx2::MakeWeight(f);
    const auto interior = [row, n, f](int64_t i) {
        StorePixel(row + i * 4, MixPixel(f, LoadPixel(row + (i - n - 1) * 4), LoadPixel(row + (i - n) * 4)));
    };
    if (n >= 0) {
        // Runs: zero, head, interior up to the row's end (the tail lies past it).
        int64_t i = runs.interiorEnd;
        for (; i - 16 >= runs.headEnd; i -= 16) {
            PrefetchAhead(row + (i - 16) * 4, ahead);
            MixEight(row, i - 8, n, weight);
            MixEight(row, i - 16, n, weight);
        }
        for (; i - 8 >= runs.headEnd; i -= 8) {
            MixEight(row, i - 8, n, weight);
        }
        for (; i > runs.headEnd; --i) {
            interior(i - 1);
        }
        for (i = runs.zeroHeadEnd; i < runs.headEnd; ++i) {
            StorePixel(row + i * 4, MixPixel(f, 0, LoadPixel(row)));
        }
        std::memset(row, 0, static_cast<size_t>(runs.zeroHeadEnd) * 4);
    } else {
        // Runs: interior from the row's start (the head lies before it), tail, zero.
        int64_t i = 0;
        for (; i + 16 <= runs.interiorEnd; i += 16) {
            PrefetchAhead(row + i * 4, ahead);
            MixEight(row, i, n, weight);
            MixEight(row, i + 8, n, weight);
        }
        for (; i + 8 <= runs.interiorEnd; i += 8) {
            MixEight(row, i, n, weight);
        }
        for (; i < runs.interiorEnd; ++i) {
            interior(i);
        }
        for (; i < runs.tailEnd; ++i) {
            StorePixel(row + i * 4, MixPixel(f, LoadPixel(row + (len - 1) * 4), 0));
        }
        std::memset(row + i * 4, 0, static_cast<size_t>(len - i) * 4);
    }
}

}  // namespace

ErrorCode ShiftRowsAvx2(PixelWorld* world, Fixed16 shift, PixelWorld*, const LineProgress& progress) {
    const ptrdiff_t ahead = kPrefetchRows * static_cast<ptrdiff_t>(world->rowBytes);
    for (int32_t row = 0; row < world->height; ++row) {
        ShiftRowInPlace(RowOf(*world, row, 4).first, world->width, shift, ahead);
        if (ErrorCode err = progress.Report(row)) {
            return err;
        }
    }
    return ErrNone;
}

}  // namespace vmx
