// The row pass of the shift engine's AVX2 path, for 8-bit worlds: the plain resampler's
// steps (copy the row into the scratch line, then compute every output pixel from the copy)
// with the interior run eight pixels at a time.
#include "shift/shift.h"
#include "shift/shift_avx2.h"
#include "shift/shift_passes.h"

namespace vmx {

using shift_avx2::LoadPixel;
using shift_avx2::MixPixel;
using shift_avx2::StorePixel;

__attribute__((target("avx2"))) int32_t ShiftRow8Avx2(PixelWorld* world, Fixed16 shift, int16_t line,
                                                      int16_t scratchRow, PixelWorld* scratch) {
    if (!ValidRowArguments(world, line, scratchRow, scratch)) {
        return ErrBadArgument;
    }
    const LineView row = RowOf(*world, line, 4);
    const int64_t len = row.length;
    if (ScratchCapacity(*scratch, 4) < len) {
        return ShiftScratchTooShort;
    }
    uint8_t* const copy = ScratchLineOf(*scratch, scratchRow);
    uint8_t* const out = row.first;
    std::memcpy(copy, out, static_cast<size_t>(len) * 4);

    const LineSplit split = SplitShift(shift);
    const int64_t n = split.whole;
    const uint32_t f = split.fraction;
    const LineRuns runs = RunsOf(len, n);
    const shift_avx2::Weight weight = shift_avx2::MakeWeight(f);

    std::memset(out, 0, static_cast<size_t>(runs.zeroHeadEnd) * 4);
    int64_t i = runs.zeroHeadEnd;
    for (; i < runs.headEnd; ++i) {
        StorePixel(out + i * 4, MixPixel(f, 0, LoadPixel(copy)));
    }
    // Interior: out(i) mixes copy pixels i - n - 1 and i - n, both inside the line.
    for (; i + 8 <= runs.interiorEnd; i += 8) {
        const uint8_t* source = copy + (i - n - 1) * 4;
        const __m256i lower = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source));
        const __m256i upper = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + 4));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4),
                            shift_avx2::Mix8x32(lower, upper, weight));
    }
    for (; i < runs.interiorEnd; ++i) {
        StorePixel(out + i * 4,
                   MixPixel(f, LoadPixel(copy + (i - n - 1) * 4), LoadPixel(copy + (i - n) * 4)));
    }
    for (; i < runs.tailEnd; ++i) {
        StorePixel(out + i * 4, MixPixel(f, LoadPixel(copy + (len - 1) * 4), 0));
    }
    std::memset(out + i * 4, 0, static_cast<size_t>(len - i) * 4);
    return ShiftDone;
}

ErrorCode ShiftRowsAvx2(PixelWorld* world, Fixed16 shift, PixelWorld* scratch, const LineProgress& progress) {
    for (int32_t row = 0; row < world->height; ++row) {
        if (ErrorCode err = ShiftRow8Avx2(world, shift, static_cast<int16_t>(row), 0, scratch)) {
            return err;
        }
        if (ErrorCode err = progress.Report(row)) {
            return err;
        }
    }
    return ErrNone;
}

}  // namespace vmx
