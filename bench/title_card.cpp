#include "bench/title_card.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace vmx::bench {

std::vector<Pixel8> TitleCard(int32_t width, int32_t height, int grain) {
    std::vector<Pixel8> pixels(static_cast<size_t>(width) * height);
    std::mt19937 random(7);
    const double s = std::min(width / 1920.0, height / 1080.0);
    const double cx = width / 2.0, cy = height / 2.0;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double qx = std::abs(x + 0.5 - cx) - 820 * s + 120 * s,
                         qy = std::abs(y + 0.5 - cy) - 420 * s + 120 * s;
            const double box =
                std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - 120 * s;
            const double ring = std::abs(std::hypot(x + 0.5 - cx + 400 * s, y + 0.5 - cy) - 200 * s) - 45 * s;
            const double bar =
                std::max(std::abs(x + 0.5 - cx - 300 * s) - 220 * s, std::abs(y + 0.5 - cy) - 40 * s);
            const double edge = std::max(box, -std::min(ring, bar));
            const double coverage = std::clamp(0.5 - edge / 1.5, 0.0, 1.0);
            const double t = static_cast<double>(y) / height;
            const int noise = static_cast<int>(random() % static_cast<unsigned>(2 * grain + 1)) - grain;
            const auto channel = [&](double v) {
                return static_cast<uint8_t>(std::clamp(v + noise, 0.0, 255.0));
            };
            pixels[static_cast<size_t>(y) * width + x] =
                Pixel8{static_cast<uint8_t>(coverage * 255 + 0.5), channel(235 - 40 * t),
                       channel(160 - 70 * t), channel(50 + 30 * t)};
        }
    }
    return pixels;
}

void FrameSizesAndBlurs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"w", "h", "blur"})
        ->Args({1920, 1080, 5})
        ->Args({1920, 1080, 50})
        ->Args({3840, 2160, 5})
        ->Args({3840, 2160, 50})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace vmx::bench
