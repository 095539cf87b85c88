// The alpha blur engine: the whole driver on a host world, each (plain) pass alone, and a
// direct convolution of the same tent as a yardstick. The driver takes its vector path where
// the processor has AVX2; set VMX_NO_SIMD=1 to measure its plain path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "plugin/blur/blur.h"
#include "plugin/blur/pass_plan.h"
#include "plugin/blur/tent_columns.h"
#include "plugin/blur/tent_rows.h"
#include "host/host.h"

namespace {

void SetMegapixels(benchmark::State& state, int64_t width, int64_t height) {
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(width * height) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// A soft-edged layer: opaque discs on a transparent ground, with some noise.
std::vector<uint8_t> LayerAlpha(int32_t width, int32_t height) {
    std::vector<uint8_t> alpha(static_cast<size_t>(width) * height);
    uint32_t noise = 12345;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const int32_t dx = x % 400 - 200, dy = y % 300 - 150;
            const bool inside = dx * dx + dy * dy < 120 * 120;
            alpha[static_cast<size_t>(y) * width + x] =
                inside ? static_cast<uint8_t>(255 - (noise >> 28)) : 0;
        }
    }
    return alpha;
}

void BM_BlurInvertedAlpha(benchmark::State& state) {
    const auto width = static_cast<int32_t>(state.range(0));
    const auto height = static_cast<int32_t>(state.range(1));
    const auto r = static_cast<int32_t>(state.range(2));
    vmx::host::Host host;
    vmx::host::HostScope scope(host);
    HostInput in = host.NewInput();
    HostOutput out{};
    vmx::host::OwnedWorld world = host.MakeWorld(width, height);
    const std::vector<uint8_t> alpha = LayerAlpha(width, height);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) world.At8(x, y).alpha = alpha[static_cast<size_t>(y) * width + x];
    }
    for (auto _ : state) {
        if (vmx::BlurInvertedAlpha(&in, &out, r * 65536, 100 * 65536, world.get()) != ErrNone) {
            state.SkipWithError("BlurInvertedAlpha failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    SetMegapixels(state, width, height);
}

void BM_TentRows8To16(benchmark::State& state) {
    const auto width = static_cast<int32_t>(state.range(0));
    const auto height = static_cast<int32_t>(state.range(1));
    const auto r = static_cast<int32_t>(state.range(2));
    const std::vector<uint8_t> plane = LayerAlpha(width, height);
    std::vector<uint16_t> intermediate(plane.size());
    vmx::PassPlan plan{};
    vmx::MakePassPlan(0, width, 0, width, r, 65536, &plan);
    for (auto _ : state) {
        vmx::TentRows8To16(plane.data(), intermediate.data(), height, width, 2 * width, plan, r * r);
        benchmark::DoNotOptimize(intermediate.data());
        benchmark::ClobberMemory();
    }
    SetMegapixels(state, width, height);
}

void BM_TentColumns16To8(benchmark::State& state) {
    const auto width = static_cast<int32_t>(state.range(0));
    const auto height = static_cast<int32_t>(state.range(1));
    const auto r = static_cast<int32_t>(state.range(2));
    const std::vector<uint8_t> alpha = LayerAlpha(width, height);
    std::vector<uint16_t> intermediate(alpha.size());
    for (size_t i = 0; i < alpha.size(); ++i) intermediate[i] = static_cast<uint16_t>(alpha[i] * 256);
    std::vector<uint8_t> plane(alpha.size());
    std::vector<vmx::ColumnAccumulator> scratch(static_cast<size_t>(std::max(width, height)));
    vmx::PassPlan plan{};
    vmx::MakePassPlan(0, height, 0, height, r, 131072, &plan);
    for (auto _ : state) {
        vmx::TentColumns16To8(intermediate.data(), plane.data(), width, 2 * width, width, plan,
                              scratch.data());
        benchmark::DoNotOptimize(plane.data());
        benchmark::ClobberMemory();
    }
    SetMegapixels(state, width, height);
}

// The same blur as 2r - 1 multiply-adds per sample and axis, with a bounds test per tap.
void DirectTentBlur(const std::vector<uint8_t>& plane, std::vector<uint16_t>& intermediate,
                    std::vector<uint8_t>& out, int32_t width, int32_t height, int32_t r,
                    int32_t gainMultiplier) {
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = plane.data() + static_cast<size_t>(y) * width;
        for (int32_t x = 0; x < width; ++x) {
            int32_t t = 0;
            for (int32_t k = -(r - 1); k <= r - 1; ++k) {
                if (x + k >= 0 && x + k < width) t += (r - std::abs(k)) * row[x + k];
            }
            intermediate[static_cast<size_t>(y) * width + x] = static_cast<uint16_t>(256 * t / (r * r));
        }
    }
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            int32_t u = 0;
            for (int32_t k = -(r - 1); k <= r - 1; ++k) {
                if (y + k >= 0 && y + k < height) {
                    u += (r - std::abs(k)) * intermediate[static_cast<size_t>(y + k) * width + x];
                }
            }
            const int32_t v = ((u >> 8) * gainMultiplier + 524288) >> 20;
            out[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::min(v, 255));
        }
    }
}

void BM_DirectTentBlur(benchmark::State& state) {
    const auto width = static_cast<int32_t>(state.range(0));
    const auto height = static_cast<int32_t>(state.range(1));
    const auto r = static_cast<int32_t>(state.range(2));
    const std::vector<uint8_t> plane = LayerAlpha(width, height);
    std::vector<uint16_t> intermediate(plane.size());
    std::vector<uint8_t> out(plane.size());
    vmx::PassPlan plan{};
    vmx::MakePassPlan(0, height, 0, height, r, 131072, &plan);
    for (auto _ : state) {
        DirectTentBlur(plane, intermediate, out, width, height, r, plan.gainMultiplier);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetMegapixels(state, width, height);
}

void BlurSizes(benchmark::internal::Benchmark* b) {
    for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
        for (int r : {2, 5, 50}) b->Args({w, h, r});
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_BlurInvertedAlpha)->Apply(BlurSizes);
BENCHMARK(BM_TentRows8To16)->Apply(BlurSizes);
BENCHMARK(BM_TentColumns16To8)->Apply(BlurSizes);
BENCHMARK(BM_DirectTentBlur)->Apply(BlurSizes);

}  // namespace
