#include "host/composite.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "host/world_rows.h"

namespace vmx::host {
namespace {

void CompositeRows(PixelWorld& layer, const PixelWorld& shadow, int32_t originX, int32_t originY,
                   Fixed16 opacity, Blend blend, int32_t firstRow, int32_t endRow) {
    constexpr int64_t kFull = int64_t{100} * Fixed16One;
    for (int32_t y = firstRow; y < endRow; ++y) {
        Pixel8* out = RowOf<Pixel8>(layer, y);
        // Any origin the plug-in asked for, INT32_MAX included: the sums are taken in 64 bits.
        const int64_t sy = int64_t{y} + originY;
        const Pixel8* shadowRow =
            sy >= 0 && sy < shadow.height ? RowOf<const Pixel8>(shadow, sy) : nullptr;
        for (int32_t x = 0; x < layer.width; ++x) {
            const int64_t sx = int64_t{x} + originX;
            Pixel8 colour{0, 0, 0, 0};
            if (shadowRow != nullptr && sx >= 0 && sx < shadow.width) colour = shadowRow[sx];
            const uint32_t s = static_cast<uint32_t>((colour.alpha * int64_t{opacity} + kFull / 2) / kFull);
            const uint32_t rest = 255 - s;
            Pixel8& p = out[x];
            if (blend == Blend::Normal) {
                p.red = static_cast<uint8_t>((colour.red * s + p.red * rest + 127) / 255);
                p.green = static_cast<uint8_t>((colour.green * s + p.green * rest + 127) / 255);
                p.blue = static_cast<uint8_t>((colour.blue * s + p.blue * rest + 127) / 255);
            } else {
                p.red = static_cast<uint8_t>((p.red * (colour.red * s + 255 * rest) + 32512) / 65025);
                p.green = static_cast<uint8_t>((p.green * (colour.green * s + 255 * rest) + 32512) / 65025);
                p.blue = static_cast<uint8_t>((p.blue * (colour.blue * s + 255 * rest) + 32512) / 65025);
            }
        }
    }
}

}  // namespace

void Composite(PixelWorld& layer, const PixelWorld& shadow, int32_t originX, int32_t originY, Fixed16 opacity,
               Blend blend, int threads) {
    const int32_t height = layer.height;
    const int wanted =
        threads > 0 ? threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Below a few hundred thousand pixels a thread costs more than it saves.
    const int count =
        static_cast<int>(std::clamp<int64_t>(int64_t{layer.width} * height / 262144, 1, wanted));
    const int32_t rows = (height + count - 1) / count;
    std::vector<std::thread> workers;
    for (int t = 1; t < count; ++t)
        workers.emplace_back([&, t] {
            CompositeRows(layer, shadow, originX, originY, opacity, blend, std::min(height, t * rows),
                          std::min(height, (t + 1) * rows));
        });
    CompositeRows(layer, shadow, originX, originY, opacity, blend, 0, std::min(height, rows));
    for (std::thread& worker : workers) worker.join();
}

}  // namespace vmx::host
