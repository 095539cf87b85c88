// The host's own world operations on a frame-sized world, as the render calls them.
#include <benchmark/benchmark.h>

#include <chrono>

#include "host/host.h"

namespace {

using namespace vmx::host;

ErrorCode KeepColour(void* user, int32_t, int32_t, const Pixel8*, Pixel8* out) {
    const auto* colour = static_cast<const Pixel8*>(user);
    out->red = colour->red;
    out->green = colour->green;
    out->blue = colour->blue;
    return ErrNone;
}

void BM_HostOp(benchmark::State& state, int op) {
    const auto width = static_cast<int32_t>(state.range(0));
    const auto height = static_cast<int32_t>(state.range(1));
    Host host;
    host.SetIterateThreads(static_cast<int>(state.range(2)));
    HostScope scope(host);
    OwnedWorld source = host.MakeWorld(width, height);
    OwnedWorld destination = host.MakeWorld(width, height);
    HostInput in = host.NewInput();
    const HostRect whole{0, 0, width, height};
    Pixel8 colour{255, 1, 2, 3};
    for (auto _ : state) {
        ErrorCode code = ErrNone;
        switch (op) {
            case 0:
                code = in.utils->FillWorld(in.effectRef, nullptr, nullptr, destination.get());
                break;
            case 1:
                code = in.utils->CopyWorld(in.effectRef, source.get(), destination.get(), &whole, &whole);
                break;
            default:
                code = in.utils->Iterate8(&in, 0, height, nullptr, nullptr, &colour, KeepColour,
                                          destination.get());
                break;
        }
        if (code != ErrNone) state.SkipWithError("host operation failed");
        benchmark::ClobberMemory();
    }
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(width) * height / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void FrameSizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"", "", "threads"});
    for (const int threads : {0, 1}) b->Args({3851, 2171, threads});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Where threads start to pay: fills and copies from 256 KiB to a UHD frame on a fixed number
// of threads (0: the host's own choice).
void ThresholdSizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"", "", "threads"});
    for (const auto& [width, height] : {std::pair{256, 256}, std::pair{512, 512}, std::pair{1024, 1024},
                                        std::pair{1931, 1091}, std::pair{3851, 2171}})
        for (const int threads : {1, 2, 4, 8, 15, 0}) b->Args({width, height, threads});
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK_CAPTURE(BM_HostOp, FillWorld, 0)->Apply(FrameSizes);
BENCHMARK_CAPTURE(BM_HostOp, CopyWorld, 1)->Apply(FrameSizes);
BENCHMARK_CAPTURE(BM_HostOp, Iterate8, 2)->Apply(FrameSizes);

}  // namespace

namespace {
BENCHMARK_CAPTURE(BM_HostOp, FillThreshold, 0)->Apply(ThresholdSizes);
BENCHMARK_CAPTURE(BM_HostOp, CopyThreshold, 1)->Apply(ThresholdSizes);
}  // namespace

namespace {

// The colouring's Iterate8 over a UHD output after the caller has worked alone for gap_us,
// as it follows the plug-in's single-threaded passes in a render (untimed): the workers'
// wake-up is in the figure.
void BM_IterateAfterGap(benchmark::State& state) {
    const auto gap = std::chrono::microseconds(state.range(0));
    Host host;
    HostScope scope(host);
    OwnedWorld destination = host.MakeWorld(3855, 2174);
    HostInput in = host.NewInput();
    Pixel8 colour{255, 1, 2, 3};
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto end = std::chrono::steady_clock::now() + gap;
             std::chrono::steady_clock::now() < end;) {
        }
        state.ResumeTiming();
        if (in.utils->Iterate8(&in, 0, destination->height, nullptr, nullptr, &colour, KeepColour,
                               destination.get()) != ErrNone)
            state.SkipWithError("Iterate8 failed");
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_IterateAfterGap)
    ->ArgNames({"gap_us"})
    ->Arg(0)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
