// The sub-pixel shift engine through our host: both passes, each pass alone, the plain path,
// and a world on ordinary 4 KiB pages, all on 8-bit worlds with fractional shifts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "plugin/shift/shift.h"
#include "platform/memory.h"
#include "simd/switch_scope.h"

namespace {

using vmx::host::Host;

constexpr Fixed16 kShiftX = 0x4CCD;   // +0.3 pixel
constexpr Fixed16 kShiftY = -0xB333;  // -0.7 pixel

void FillPattern(PixelWorld& world) {
    for (int32_t y = 0; y < world.height; ++y) {
        uint8_t* row = world.pixels + static_cast<ptrdiff_t>(y) * world.rowBytes;
        for (int32_t i = 0; i < world.width * 4; ++i) {
            row[i] = static_cast<uint8_t>((i * 7 + y * 13) ^ (i >> 5));
        }
    }
}

void SetRate(benchmark::State& state, int64_t width, int64_t height) {
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(width * height) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// Runs SubPixelShift on world over and over; the host's logs are emptied between runs.
void RunShift(benchmark::State& state, Host& host, PixelWorld* world, Fixed16 shiftX, Fixed16 shiftY) {
    HostInput in = host.NewInput();
    const int32_t total = world->width + world->height;
    for (auto _ : state) {
        const ErrorCode result = vmx::SubPixelShift(&in, shiftX, shiftY, 0, total, world);
        if (result != ErrNone) {
            state.SkipWithError(("SubPixelShift returned " + std::to_string(result)).c_str());
            break;
        }
        benchmark::ClobberMemory();
        state.PauseTiming();
        host.ResetCounts();
        state.ResumeTiming();
    }
    SetRate(state, world->width, world->height);
}

void RunOnHostWorld(benchmark::State& state, Fixed16 shiftX, Fixed16 shiftY) {
    Host host;
    vmx::host::OwnedWorld world =
        host.MakeWorld(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
    FillPattern(*world);
    RunShift(state, host, world.get(), shiftX, shiftY);
}

void BM_SubPixelShift(benchmark::State& state) {
    RunOnHostWorld(state, kShiftX, kShiftY);
}

void BM_SubPixelShiftRows(benchmark::State& state) {
    RunOnHostWorld(state, kShiftX, 0);
}

void BM_SubPixelShiftColumns(benchmark::State& state) {
    RunOnHostWorld(state, 0, kShiftY);
}

void BM_SubPixelShiftPlain(benchmark::State& state) {
    const vmx::VectorSwitchScope plain(true);
    RunOnHostWorld(state, kShiftX, kShiftY);
}

// The same world on pages advised against huge pages, to see what the host's advice buys.
void BM_SubPixelShiftSmallPages(benchmark::State& state) {
    const auto width = static_cast<int32_t>(state.range(0));
    const auto height = static_cast<int32_t>(state.range(1));
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    void* memory = vmx::platform::MapPages(bytes, 4096, false);
    if (memory == nullptr) {
        state.SkipWithError("no memory for the world");
        return;
    }
    PixelWorld world{0,      static_cast<uint8_t*>(memory), width * 4, width,
                     height, HostRect{0, 0, width, height}};
    FillPattern(world);
    Host host;
    RunShift(state, host, &world, kShiftX, kShiftY);
    vmx::platform::UnmapPages(memory, bytes);
}

#define VMX_SHIFT_SIZES ->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_SubPixelShift) VMX_SHIFT_SIZES;
BENCHMARK(BM_SubPixelShiftRows) VMX_SHIFT_SIZES;
BENCHMARK(BM_SubPixelShiftColumns) VMX_SHIFT_SIZES;
BENCHMARK(BM_SubPixelShiftPlain) VMX_SHIFT_SIZES;
BENCHMARK(BM_SubPixelShiftSmallPages) VMX_SHIFT_SIZES;

}  // namespace
