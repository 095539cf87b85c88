/*
 * Blends the source picture back into the effect in place, by mask and mix. MaskMix checks the
 * sizes, picks a thread count and hands out bands of rows; MaskMixRow then does each row's
 * arithmetic. Bands share no output rows, so they need no lock and may finish in any order.
 */
#include "host/mask_mix.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "host/parallel.h"
#include "host/world_rows.h"

namespace vmx::host {

void MaskMixRow(uint8_t* effect, const uint8_t* source, const uint8_t* mask, int64_t pixels, Fixed16 mix,
                bool invert) {
    for (int64_t x = 0; x < pixels; ++x) {
        uint8_t m = mask != nullptr ? mask[x] : uint8_t{255};
        // With no mask, inverting gives 0, so the whole row becomes the source.
        if (invert) m = static_cast<uint8_t>(255 - m);
        const uint32_t weight = MixWeight(m, mix);
        // At full weight MixByte would return the effect byte unchanged.
        if (weight == kMixWeightFull) continue;
        for (int c = 0; c < 4; ++c) effect[x * 4 + c] = MixByte(source[x * 4 + c], effect[x * 4 + c], weight);
    }
}

void MaskMix(PixelWorld& effect, const PixelWorld& source, const MaskPlane* mask, Fixed16 mix, bool invert,
             int threads) {
    if (source.width != effect.width || source.height != effect.height ||
        (mask != nullptr && (mask->width != effect.width || mask->height != effect.height)))
        throw std::invalid_argument("the mask, the source and the effect differ in size");
    const int32_t height = effect.height, width = effect.width;
    if (height <= 0 || width <= 0) return;
    const int wanted =
        threads > 0 ? threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // One thread per 262144 pixels: 1920 x 1080 gives 7, if wanted allows it.
    const int count = static_cast<int>(std::clamp<int64_t>(int64_t{width} * height / 262144, 1, wanted));
    constexpr int32_t kRowsPerTask = 8;
    // Rounded up so that leftover rows get a task: 20 rows make 3, the last covering rows 16 to
    // 19.
    ParallelFor((height + kRowsPerTask - 1) / kRowsPerTask, count, [&](int64_t task) {
        const auto first = static_cast<int32_t>(task * kRowsPerTask);
        for (int32_t y = first; y < std::min(height, first + kRowsPerTask); ++y)
            MaskMixRow(RowAddress(effect, y), RowAddress(source, y), mask != nullptr ? mask->Row(y) : nullptr,
                       width, mix, invert);
    });
}

}  // namespace vmx::host
