#include "host/composite.h"

#include <algorithm>
#include <thread>

#include "host/composite_rows.h"
#include "host/parallel.h"
#include "simd/vector_switch.h"

namespace vmx::host {

void CompositeRowsPlain(PixelWorld& layer, const PixelWorld& shadow, int32_t originX, int32_t originY,
                        Fixed16 opacity, Blend blend, int32_t firstRow, int32_t endRow) {
    const ColumnSpan columns = ShadowColumns(layer, shadow, originX);
    for (int32_t y = firstRow; y < endRow; ++y) {
        const Pixel8* shadowRow = ShadowRow(shadow, y, originY);
        if (shadowRow == nullptr) continue;
        Pixel8* out = RowOf<Pixel8>(layer, y);
        for (int32_t x = columns.first; x < columns.end; ++x)
            CompositePixel(out[x], shadowRow[int64_t{x} + originX], opacity, blend);
    }
}

CompositeRows ChooseCompositeRows(Fixed16 opacity) {
    if (opacity < 0 || opacity > kFullOpacity || !UseAvx2()) return CompositeRowsPlain;
    return CompositeRowsAvx2;
}

void Composite(PixelWorld& layer, const PixelWorld& shadow, int32_t originX, int32_t originY, Fixed16 opacity,
               Blend blend, int threads) {
    const int32_t height = layer.height;
    if (height <= 0 || layer.width <= 0) return;
    const CompositeRows rows = ChooseCompositeRows(opacity);
    const int wanted =
        threads > 0 ? threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Below a few hundred thousand pixels a thread costs more than it saves.
    const int count =
        static_cast<int>(std::clamp<int64_t>(int64_t{layer.width} * height / 262144, 1, wanted));
    constexpr int32_t kRowsPerTask = 8;
    ParallelFor((height + kRowsPerTask - 1) / kRowsPerTask, count, [&](int64_t task) {
        const auto first = static_cast<int32_t>(task * kRowsPerTask);
        rows(layer, shadow, originX, originY, opacity, blend, first, std::min(height, first + kRowsPerTask));
    });
}

}  // namespace vmx::host
