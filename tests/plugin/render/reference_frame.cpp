/*
 * Builds an expected frame on plain vectors, slowly and directly, for comparison with a rendered
 * one. RenderReference keeps one alpha value per output pixel and passes that buffer through
 * placement, row shift, column shift, complement and blur, so each stage works on what the one
 * before it left. ShiftLine and TentAt handle a single line, and columns are copied out and back
 * to use them. ReferenceRadius and ReferenceGain are not called here: a caller uses them to fill
 * in the settings.
 */
#include "tests/plugin/render/reference_frame.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vmx::testing {
namespace {

// One line resampled at position i - shift, with zero outside the line.
std::vector<uint32_t> ShiftLine(const std::vector<uint32_t>& line, int32_t shift) {
    // Rounding down keeps the fraction f from 0 to 65535 for negative shifts too. A shift of
    // -32768 gives whole -1 and f 32768, so each result is half its own value and half the next
    // one's.
    const int64_t whole = static_cast<int64_t>(std::floor(shift / 65536.0));
    const uint64_t f = static_cast<uint64_t>(static_cast<int64_t>(shift) - whole * 65536);
    const auto at = [&](int64_t k) -> uint64_t {
        return k >= 0 && k < static_cast<int64_t>(line.size()) ? line[static_cast<size_t>(k)] : 0;
    };
    std::vector<uint32_t> out(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        const int64_t source = static_cast<int64_t>(i) - whole;
        // The two weights add up to 65536, so the result cannot exceed the larger input. Adding
        // 32768 rounds to nearest before the shift drops the fraction.
        out[i] = static_cast<uint32_t>((f * at(source - 1) + (65536 - f) * at(source) + 32768) >> 16);
    }
    return out;
}

// The weights r - |k| add up to r * r; for r = 2 they are 1, 2, 1. Places outside the line count
// as zero and the sum is not scaled up for them, so values fall off toward the ends.
int64_t TentAt(const std::vector<int64_t>& line, int64_t y, int32_t r) {
    int64_t sum = 0;
    for (int64_t k = -(r - 1); k <= r - 1; ++k) {
        const int64_t i = y + k;
        if (i >= 0 && i < static_cast<int64_t>(line.size())) sum += (r - std::abs(k)) * line[static_cast<size_t>(i)];
    }
    return sum;
}

}  // namespace

int32_t ReferenceRadius(int32_t blurAmount) {
    // Rounds up, except that a single unit above a whole pixel is ignored: 131073 gives 2 and
    // 131074 gives 3. An amount of 0 still gives the smallest radius, 2.
    const int64_t pixels = (static_cast<int64_t>(blurAmount) + 65534) >> 16;
    return static_cast<int32_t>(std::clamp<int64_t>(pixels, 2, 50));
}

// Intensity is a percentage added to a gain of one: 600 percent gives 65536 + 393216, which is
// 7.0.
int32_t ReferenceGain(int32_t intensity) { return 65536 + intensity / 100; }

std::vector<ReferencePixel> RenderReference(const ReferenceInput& input, const ReferenceSettings& s) {
    const int32_t w = s.outputWidth, h = s.outputHeight;
    std::vector<uint32_t> alpha(static_cast<size_t>(w) * h, 0);
    for (int32_t y = 0; y < input.height; ++y) {
        for (int32_t x = 0; x < input.width; ++x) {
            const int32_t ox = x + s.placeX, oy = y + s.placeY;
            // Pixels that land outside the output are dropped, and output pixels without a layer
            // pixel keep the zero they started with.
            if (ox >= 0 && ox < w && oy >= 0 && oy < h)
                alpha[static_cast<size_t>(oy) * w + ox] = input.alpha[static_cast<size_t>(y) * input.width + x];
        }
    }
    if (s.fractionX != 0) {
        for (int32_t y = 0; y < h; ++y) {
            std::vector<uint32_t> row(alpha.begin() + static_cast<ptrdiff_t>(y) * w,
                                      alpha.begin() + static_cast<ptrdiff_t>(y + 1) * w);
            row = ShiftLine(row, s.fractionX);
            std::copy(row.begin(), row.end(), alpha.begin() + static_cast<ptrdiff_t>(y) * w);
        }
    }
    // Must follow the row pass: values are rounded to whole numbers after each pass, so the other
    // order could differ in the last digit.
    if (s.fractionY != 0) {
        for (int32_t x = 0; x < w; ++x) {
            std::vector<uint32_t> column(static_cast<size_t>(h));
            for (int32_t y = 0; y < h; ++y) column[static_cast<size_t>(y)] = alpha[static_cast<size_t>(y) * w + x];
            column = ShiftLine(column, s.fractionY);
            for (int32_t y = 0; y < h; ++y) alpha[static_cast<size_t>(y) * w + x] = column[static_cast<size_t>(y)];
        }
    }
    // Comes after the shift, which fills with transparent zero, and before the blur. Uncovered
    // places therefore become full shadow, while beyond the frame the blur sees none.
    for (uint32_t& a : alpha) a = 255 - a;

    if (s.radius > 0) {
        const int32_t r = s.radius;
        const int64_t r2 = int64_t{r} * r;
        // This is 16 * gain / r2, rounded to nearest. It joins the division by the column weights
        // with the gain; at radius 2 and gain 1.0 it is 262144.
        const int64_t g = (32 * int64_t{s.gain} + r2) / (2 * r2);
        // Holds the row pass with eight extra bits, so that less is lost before the column pass.
        std::vector<int64_t> intermediate(alpha.size());
        for (int32_t y = 0; y < h; ++y) {
            std::vector<int64_t> row(static_cast<size_t>(w));
            for (int32_t x = 0; x < w; ++x) row[static_cast<size_t>(x)] = alpha[static_cast<size_t>(y) * w + x];
            for (int32_t x = 0; x < w; ++x)
                intermediate[static_cast<size_t>(y) * w + x] = 256 * TentAt(row, x, r) / r2;
        }
        for (int32_t x = 0; x < w; ++x) {
            std::vector<int64_t> column(static_cast<size_t>(h));
            for (int32_t y = 0; y < h; ++y) column[static_cast<size_t>(y)] = intermediate[static_cast<size_t>(y) * w + x];
            for (int32_t y = 0; y < h; ++y) {
                // For a uniform 255 at radius 2 the column sum is 261120; shifted by 8 that is
                // 1020, and 1020 * 262144 / 2^20 gives 255 again. A gain above one can go past
                // 255, hence the limit below.
                const int64_t v = (((TentAt(column, y, r) >> 8) * g) + 524288) >> 20;
                alpha[static_cast<size_t>(y) * w + x] = static_cast<uint32_t>(std::min<int64_t>(v, 255));
            }
        }
    }

    std::vector<ReferencePixel> frame(alpha.size());
    for (size_t i = 0; i < alpha.size(); ++i)
        frame[i] = ReferencePixel{static_cast<uint8_t>(alpha[i]), s.red, s.green, s.blue};
    return frame;
}

}  // namespace vmx::testing
