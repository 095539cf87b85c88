// The composite alone, on a frame-sized title card and a shadow layer of the render's size;
// simd:0 sets VMX_NO_SIMD for the plain kernel, threads:0 is the front ends' choice.
#include <benchmark/benchmark.h>

#include <random>
#include <utility>
#include <vector>

#include "bench/title_card.h"
#include "host/composite.h"
#include "host/host.h"
#include "simd/switch_scope.h"

namespace {

using namespace vmx::host;

void BM_Composite(benchmark::State& state) {
    const auto width = static_cast<int32_t>(state.range(0)), height = static_cast<int32_t>(state.range(1));
    const Blend blend = state.range(2) == 0 ? Blend::Normal : Blend::Multiply;
    const int threads = static_cast<int>(state.range(3));
    const vmx::VectorSwitchScope path(state.range(4) == 0);
    Host host;
    const std::vector<Pixel8> card = vmx::bench::TitleCard(width, height);
    OwnedWorld layer = host.MakeWorld(width, height);
    OwnedWorld shadow = host.MakeWorld(width + 15, height + 14);
    std::mt19937 random(5);
    for (int32_t y = 0; y < shadow->height; ++y)
        for (int32_t x = 0; x < shadow->width; ++x)
            shadow.At8(x, y) = Pixel8{static_cast<uint8_t>(random()), 30, 40, 50};
    for (auto _ : state) {
        state.PauseTiming();
        for (int32_t y = 0; y < height; ++y)
            std::copy_n(card.data() + static_cast<size_t>(y) * width, width, &layer.At8(0, y));
        state.ResumeTiming();
        Composite(*layer, *shadow, 7, 7, 100 * Fixed16One, blend, threads);
        benchmark::DoNotOptimize(layer->pixels);
    }
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(width) * height / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Composite)
    ->ArgNames({"", "", "multiply", "threads", "simd"})
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}})
            for (const int multiply : {0, 1})
                for (const int threads : {1, 0})
                    for (const int simd : {0, 1}) b->Args({w, h, multiply, threads, simd});
    })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
