// What the file benchmarks share: PNG files of the title card, written once into a scratch
// folder of the run's own, the cases they are timed on, and vmx-render's session and options.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>

#include "cli/plugin_controls.h"
#include "cli/render_job.h"

namespace vmx::bench {

// A folder of the run's own, removed when the benchmarks end.
std::filesystem::path Scratch();

// The input file of a size, written once with the renderer's default settings.
std::filesystem::path InputFile(int32_t width, int32_t height);

// The pictures the PNG coder is timed on: the title card without grain (long runs, small
// files) and with a camera's grain of ±12 (short matches, large files).
enum Picture { Smooth = 0, Grainy = 1 };
// Who wrote the file: the renderer's own writer (Sub rows, level 2, one IDAT a strip), or
// libpng with its adaptive choice among all five filters at zlib's default level, as most
// other programs write, in RGBA or RGB.
enum Writer { OurWriter = 0, LibpngRgba = 1, LibpngRgb = 2 };

std::filesystem::path PictureFile(int32_t width, int32_t height, int picture, int writer);

// Sizes, pictures and writers for the decoding benchmarks: every writer, or the renderer's and
// libpng's RGBA.
void DecodeCases(benchmark::internal::Benchmark* b);
void DecodeEncodeCases(benchmark::internal::Benchmark* b);

// One vmx-render session for the whole run.
renderer::Session& RendererSession();

// vmx-render's options with this Blur and PNG level, every other control at its default.
renderer::RenderOptions Options(int32_t blur, int level);

}  // namespace vmx::bench
