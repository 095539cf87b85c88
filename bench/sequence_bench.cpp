// Sequences at several job counts, and what durable outputs cost.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_files.h"
#include "bench/title_card.h"
#include "png/png_io.h"
#include "cli/output_file.h"
#include "cli/plugin_controls.h"
#include "cli/render_job.h"

namespace {

namespace fs = std::filesystem;
using namespace vmx;
using namespace vmx::renderer;
using namespace vmx::bench;

// A sequence of 1920 x 1080 frames at Blur 5, jobs at a time (0: every core).
void BM_SequenceJobs(benchmark::State& state) {
    constexpr int kFrames = 24;
    Session& session = RendererSession();
    RenderOptions options = Options(5, 2);
    options.jobs = static_cast<int>(state.range(0));
    std::vector<FrameTask> tasks;
    const fs::path input = InputFile(1920, 1080);
    for (int n = 1; n <= kFrames; ++n)
        tasks.push_back(FrameTask{n, input, Scratch() / ("seq-" + std::to_string(n) + ".png")});
    const FramePlan plan = FramePlan::FromTasks(std::move(tasks), false);  // no progress bar
    Console quiet(false);
    for (auto _ : state) {
        if (RenderAll(session, options, plan, quiet) != 0) state.SkipWithError("a frame failed");
    }
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(kFrames) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SequenceJobs)
    ->ArgName("jobs")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The cost of durable outputs: the same sequence as BM_SequenceJobs, each file synced before
// its rename and its folder after (sync 1, the default), or neither (sync 0, --no-sync).
void BM_SequenceSync(benchmark::State& state) {
    constexpr int kFrames = 24;
    Session& session = RendererSession();
    RenderOptions options = Options(5, 2);
    options.jobs = static_cast<int>(state.range(0));
    options.sync = state.range(1) != 0;
    std::vector<FrameTask> tasks;
    const fs::path input = InputFile(1920, 1080);
    for (int n = 1; n <= kFrames; ++n)
        tasks.push_back(FrameTask{n, input, Scratch() / ("sync-" + std::to_string(n) + ".png")});
    const FramePlan plan = FramePlan::FromTasks(std::move(tasks), false);
    Console quiet(false);
    for (auto _ : state) {
        if (RenderAll(session, options, plan, quiet) != 0) state.SkipWithError("a frame failed");
    }
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(kFrames) * state.iterations(), benchmark::Counter::kIsRate);
}
// One encoded 1920 x 1080 composite put in place, with the syncs (1) or without (0): the
// per-file cost of durability alone.
void BM_WriteOutputSync(benchmark::State& state) {
    static const std::vector<Pixel8> card = TitleCard(1920, 1080);
    static const std::vector<uint8_t> encoded =
        png::EncodePng(reinterpret_cast<const uint8_t*>(card.data()), 1920 * 4, 1920, 1080, {});
    const fs::path output = Scratch() / "durable.png";
    for (auto _ : state) WriteOutputFile(output, encoded, state.range(0) != 0);
    state.counters["bytes"] = static_cast<double>(encoded.size());
}
BENCHMARK(BM_WriteOutputSync)->ArgName("sync")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_SequenceSync)
    ->ArgNames({"jobs", "sync"})
    ->ArgsProduct({{1, 4, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
