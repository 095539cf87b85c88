/*
 * Shrinks a picture by averaging square blocks of pixels. One row of accumulators, an entry per
 * reduced column, is cleared for each reduced row, filled from its source rows, then divided out
 * into that row.
 */
#include "cli/image_ops.h"

#include <algorithm>
#include <vector>

#include "host/world_rows.h"

namespace vmx::renderer {
namespace {

// The count must not be zero. A mean of bytes stays within 255 even after rounding: 5 over 2 gives
// 3.
uint8_t Mean(uint64_t sum, uint64_t count) {
    return static_cast<uint8_t>((sum + count / 2) / count);
}

}  // namespace

void Downsample(const Pixel8* source, ptrdiff_t sourceStride, int32_t width, int32_t height, int32_t factor,
                PixelWorld& reduced) {
    struct Sums {
        uint64_t alpha, red, green, blue, plainRed, plainGreen, plainBlue, count;
    };
    // The caller must size the reduced world to the rounded-up dimensions, since x / factor
    // indexes this unchecked.
    std::vector<Sums> sums(static_cast<size_t>(reduced.width));
    for (int32_t ry = 0; ry < reduced.height; ++ry) {
        std::fill(sums.begin(), sums.end(), Sums{});
        // Clips the bottom block: with height 5 and factor 2, the third covers row 4 alone.
        const int32_t lastY = std::min(height, (ry + 1) * factor);
        for (int32_t y = ry * factor; y < lastY; ++y) {
            const Pixel8* row = source + y * sourceStride;
            for (int32_t x = 0; x < width; ++x) {
                const Pixel8 p = row[x];
                Sums& s = sums[static_cast<size_t>(x / factor)];
                s.alpha += p.alpha;
                s.red += uint64_t{p.red} * p.alpha;
                s.green += uint64_t{p.green} * p.alpha;
                s.blue += uint64_t{p.blue} * p.alpha;
                s.plainRed += p.red;
                s.plainGreen += p.green;
                s.plainBlue += p.blue;
                ++s.count;
            }
        }
        Pixel8* out = host::RowOf<Pixel8>(reduced, ry);
        for (int32_t rx = 0; rx < reduced.width; ++rx) {
            const Sums& s = sums[static_cast<size_t>(rx)];
            Pixel8& p = out[rx];
            p.alpha = Mean(s.alpha, s.count);
            if (s.alpha == 0) {
                p.red = Mean(s.plainRed, s.count);
                p.green = Mean(s.plainGreen, s.count);
                p.blue = Mean(s.plainBlue, s.count);
            } else {
                // Red 200 at alpha 255 beside a fully transparent pixel gives 51000 over 255,
                // still 200.
                p.red = Mean(s.red, s.alpha);
                p.green = Mean(s.green, s.alpha);
                p.blue = Mean(s.blue, s.alpha);
            }
        }
    }
}

}  // namespace vmx::renderer
