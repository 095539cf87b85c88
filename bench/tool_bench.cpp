// vmx-render's work for one frame file, end to end (read, decode, render, composite, encode,
// write), beside a plain decode and encode of the same file with the same PNG settings, the
// render alone, the PNG writer's settings, and sequences at several job counts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/title_card.h"
#include "host/composite.h"
#include "host/frame.h"
#include "tools/png_io.h"
#include "tools/render_job.h"
#include "tools/session.h"

namespace {

namespace fs = std::filesystem;
using namespace vmx;
using namespace vmx::tool;
using vmx::bench::TitleCard;

// A folder of the run's own, removed when the benchmarks end.
struct ScratchFolder {
    fs::path path = fs::temp_directory_path() / ("vmx-tool-bench-" + std::to_string(::getpid()));
    ScratchFolder() { fs::create_directories(path); }
    ~ScratchFolder() {
        std::error_code error;
        fs::remove_all(path, error);
    }
};

fs::path Scratch() {
    static const ScratchFolder folder;
    return folder.path;
}

// The input file of a size, written once with the renderer's default settings.
fs::path InputFile(int32_t width, int32_t height) {
    const fs::path file = Scratch() / ("in-" + std::to_string(width) + "x" + std::to_string(height) + ".png");
    if (!fs::exists(file)) {
        const std::vector<Pixel8> pixels = TitleCard(width, height);
        WritePngFile(file, reinterpret_cast<const uint8_t*>(pixels.data()), ptrdiff_t{width} * 4, width,
                     height, {});
    }
    return file;
}

Session& SharedSession() {
    static Session session(VMX_PLUGIN_FILE, "");
    return session;
}

RenderOptions Options(int32_t blur, int level) {
    RenderOptions options;
    options.controls[SlotBlur] = ParseTrack("--blur", std::to_string(blur));
    options.pngLevel = level;
    return options;
}

// Decode and encode with exactly what vmx-render does around the render.
void BM_PngDecodeEncode(benchmark::State& state) {
    const auto width = static_cast<int32_t>(state.range(0)), height = static_cast<int32_t>(state.range(1));
    const fs::path input = InputFile(width, height), output = Scratch() / "plain.png";
    PngWriteSettings settings;
    settings.level = static_cast<int>(state.range(2));
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (auto _ : state) {
        PngDecoder decoder(ReadWholeFile(input));
        decoder.Decode(pixels.data(), ptrdiff_t{width} * 4);
        WritePngFile(output, pixels.data(), ptrdiff_t{width} * 4, width, height, settings);
    }
}
BENCHMARK(BM_PngDecodeEncode)
    ->ArgNames({"w", "h", "level"})
    ->Args({1920, 1080, 2})
    ->Args({3840, 2160, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RenderFileEndToEnd(benchmark::State& state) {
    const auto width = static_cast<int32_t>(state.range(0)), height = static_cast<int32_t>(state.range(1));
    const RenderOptions options =
        Options(static_cast<int32_t>(state.range(2)), static_cast<int>(state.range(3)));
    const FrameTask task{1, InputFile(width, height), Scratch() / "frame.png"};
    SharedSession().GetHost().SetIterateThreads(0);
    for (auto _ : state) RenderFile(SharedSession(), options, task);
}
BENCHMARK(BM_RenderFileEndToEnd)
    ->ArgNames({"w", "h", "blur", "level"})
    ->Args({1920, 1080, 5, 2})
    ->Args({1920, 1080, 50, 2})
    ->Args({3840, 2160, 5, 2})
    ->Args({3840, 2160, 50, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The render's part of a frame: the frame through the plug-in and the composite, on a layer
// already decoded.
void BM_RenderAndComposite(benchmark::State& state) {
    const auto width = static_cast<int32_t>(state.range(0)), height = static_cast<int32_t>(state.range(1));
    Session& session = SharedSession();
    session.GetHost().SetIterateThreads(0);
    const RenderOptions options = Options(static_cast<int32_t>(state.range(2)), 2);
    const std::vector<Pixel8> card = TitleCard(width, height);
    host::OwnedWorld layer = session.GetHost().MakeWorld(width, height);
    host::FrameRequest request;
    request.input = layer.get();
    request.params = ControlsAt(options, session.Declared(), 1);
    for (auto _ : state) {
        state.PauseTiming();
        for (int32_t y = 0; y < height; ++y)
            std::copy_n(card.data() + static_cast<size_t>(y) * width, width, &layer.At8(0, y));
        state.ResumeTiming();
        host::Frame frame = host::RenderFrame(session.GetEffect(), request);
        host::Composite(*layer, *frame.output, frame.originX, frame.originY, 100 * Fixed16One, Blend::Normal, 0);
        benchmark::DoNotOptimize(layer->pixels);
    }
}
BENCHMARK(BM_RenderAndComposite)->Apply(vmx::bench::FrameSizesAndBlurs);

// Writing a 1920 x 1080 composite at a zlib level, a row filter (0: none, 1: sub) and a number
// of compression threads (0: every core).
void BM_PngWriteSettings(benchmark::State& state) {
    static const std::vector<Pixel8> card = TitleCard(1920, 1080);
    PngWriteSettings settings;
    settings.level = static_cast<int>(state.range(0));
    settings.filter = state.range(1) == 0 ? PngFilter::None : PngFilter::Sub;
    settings.threads = static_cast<int>(state.range(2));
    const fs::path output = Scratch() / "settings.png";
    for (auto _ : state)
        WritePngFile(output, reinterpret_cast<const uint8_t*>(card.data()), 1920 * 4, 1920, 1080, settings);
    state.counters["bytes"] = static_cast<double>(fs::file_size(output));
}
BENCHMARK(BM_PngWriteSettings)
    ->ArgNames({"level", "sub", "threads"})
    ->ArgsProduct({{1, 2, 3, 6}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Reading alone, for the share of decoding in the end-to-end time.
void BM_PngDecode(benchmark::State& state) {
    const auto width = static_cast<int32_t>(state.range(0)), height = static_cast<int32_t>(state.range(1));
    const fs::path input = InputFile(width, height);
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (auto _ : state) {
        PngDecoder decoder(ReadWholeFile(input));
        decoder.Decode(pixels.data(), ptrdiff_t{width} * 4);
    }
}
BENCHMARK(BM_PngDecode)
    ->ArgNames({"w", "h"})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A sequence of 1920 x 1080 frames at Blur 5, jobs at a time (0: every core).
void BM_SequenceJobs(benchmark::State& state) {
    constexpr int kFrames = 24;
    Session& session = SharedSession();
    RenderOptions options = Options(5, 2);
    options.jobs = static_cast<int>(state.range(0));
    FramePlan plan;
    plan.sequence = false;  // no progress bar
    const fs::path input = InputFile(1920, 1080);
    for (int n = 1; n <= kFrames; ++n)
        plan.tasks.push_back(FrameTask{n, input, Scratch() / ("seq-" + std::to_string(n) + ".png")});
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

}  // namespace
