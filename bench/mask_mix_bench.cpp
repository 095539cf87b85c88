// The Mask and Mix step alone on a 1920 x 1080 frame: with a mask of random levels or none (mix
// alone), on one thread and on the front ends' choice (threads:0). It costs what a masked
// render adds to the composite.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/title_card.h"
#include "host/host.h"
#include "host/mask_mix.h"

namespace {

using namespace vmx::host;

void BM_MaskMix(benchmark::State& state) {
    constexpr int32_t width = 1920, height = 1080;
    const bool masked = state.range(0) != 0;
    const int threads = static_cast<int>(state.range(1));
    Host host;
    const std::vector<Pixel8> card = vmx::bench::TitleCard(width, height);
    OwnedWorld source = host.MakeWorld(width, height), effect = host.MakeWorld(width, height);
    std::mt19937 random(9);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) source.At8(x, y) = card[static_cast<size_t>(y) * width + x];
    MaskPlane mask{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height)};
    for (uint8_t& level : mask.levels) level = static_cast<uint8_t>(random());
    for (auto _ : state) {
        state.PauseTiming();
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) effect.At8(x, y) = Pixel8{200, 30, 40, 50};
        state.ResumeTiming();
        MaskMix(*effect, *source, masked ? &mask : nullptr, 40000, false, threads);
        benchmark::DoNotOptimize(effect->pixels);
    }
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(width) * height / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MaskMix)
    ->ArgNames({"mask", "threads"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
