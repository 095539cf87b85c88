#include "tools/image_ops.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace vmx::tool {
namespace {

Pixel8* Row(PixelWorld& world, int32_t y) {
    return reinterpret_cast<Pixel8*>(world.pixels + static_cast<ptrdiff_t>(y) * world.rowBytes);
}

const Pixel8* Row(const PixelWorld& world, int32_t y) {
    return reinterpret_cast<const Pixel8*>(world.pixels + static_cast<ptrdiff_t>(y) * world.rowBytes);
}

uint8_t Mean(uint64_t sum, uint64_t count) {
    return static_cast<uint8_t>((sum + count / 2) / count);
}

}  // namespace

void Downsample(const Pixel8* source, ptrdiff_t sourceStride, int32_t width, int32_t height, int32_t factor,
                PixelWorld& reduced) {
    struct Sums {
        uint64_t alpha, red, green, blue, plainRed, plainGreen, plainBlue, count;
    };
    std::vector<Sums> sums(static_cast<size_t>(reduced.width));
    for (int32_t ry = 0; ry < reduced.height; ++ry) {
        std::fill(sums.begin(), sums.end(), Sums{});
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
        Pixel8* out = Row(reduced, ry);
        for (int32_t rx = 0; rx < reduced.width; ++rx) {
            const Sums& s = sums[static_cast<size_t>(rx)];
            Pixel8& p = out[rx];
            p.alpha = Mean(s.alpha, s.count);
            if (s.alpha == 0) {
                p.red = Mean(s.plainRed, s.count);
                p.green = Mean(s.plainGreen, s.count);
                p.blue = Mean(s.plainBlue, s.count);
            } else {
                p.red = Mean(s.red, s.alpha);
                p.green = Mean(s.green, s.alpha);
                p.blue = Mean(s.blue, s.alpha);
            }
        }
    }
}

namespace {

void CompositeRows(PixelWorld& layer, const PixelWorld& shadow, int32_t originX, int32_t originY,
                   Fixed16 opacity, Blend blend, int32_t firstRow, int32_t endRow) {
    constexpr int64_t kFull = int64_t{100} * Fixed16One;
    for (int32_t y = firstRow; y < endRow; ++y) {
        Pixel8* out = Row(layer, y);
        const int32_t sy = y + originY;
        const Pixel8* shadowRow = sy >= 0 && sy < shadow.height ? Row(shadow, sy) : nullptr;
        for (int32_t x = 0; x < layer.width; ++x) {
            const int32_t sx = x + originX;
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

}  // namespace vmx::tool
