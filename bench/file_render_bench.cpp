// vmx-render's work for one frame file, end to end (read, decode, render, composite, encode,
// write), beside a plain decode and encode of the same file with the same PNG settings, and
// the render alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "bench/bench_files.h"
#include "bench/title_card.h"
#include "host/composite.h"
#include "host/frame.h"
#include "png/png_io.h"
#include "cli/output_file.h"
#include "cli/plugin_controls.h"
#include "cli/render_job.h"

namespace {

namespace fs = std::filesystem;
using namespace vmx;
using namespace vmx::renderer;
using namespace vmx::bench;

// Decode and encode with exactly what vmx-render does around the render, on a file the
// renderer wrote (a sequence's frames are often its own outputs) or libpng wrote.
void BM_PngDecodeEncode(benchmark::State& state) {
    const auto width = static_cast<int32_t>(state.range(0)), height = static_cast<int32_t>(state.range(1));
    const fs::path input = PictureFile(width, height, static_cast<int>(state.range(2)),
                                       static_cast<int>(state.range(3))),
                   output = Scratch() / "plain.png";
    png::PngWriteSettings settings;
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (auto _ : state) {
        png::PngDecoder decoder(input);
        decoder.Decode(pixels.data(), ptrdiff_t{width} * 4);
        WritePngFile(output, pixels.data(), ptrdiff_t{width} * 4, width, height, settings);
    }
    state.counters["in_bytes"] = static_cast<double>(fs::file_size(input));
    state.counters["out_bytes"] = static_cast<double>(fs::file_size(output));
}
BENCHMARK(BM_PngDecodeEncode)->Apply(DecodeEncodeCases);

void BM_RenderFileEndToEnd(benchmark::State& state) {
    const auto width = static_cast<int32_t>(state.range(0)), height = static_cast<int32_t>(state.range(1));
    const RenderOptions options =
        Options(static_cast<int32_t>(state.range(2)), static_cast<int>(state.range(3)));
    const FrameTask task{1, InputFile(width, height), Scratch() / "frame.png"};
    RendererSession().GetHost().SetIterateThreads(0);
    for (auto _ : state) RenderFile(RendererSession(), options, task);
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
    Session& session = RendererSession();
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
        host::Composite(*layer, *frame.output, frame.originX, frame.originY, 100 * Fixed16One, Blend::Normal,
                        0);
        benchmark::DoNotOptimize(layer->pixels);
    }
}
BENCHMARK(BM_RenderAndComposite)->Apply(FrameSizesAndBlurs);

}  // namespace
