// vmx-render's work for one frame file, end to end (read, decode, render, composite, encode,
// write), beside a plain decode and encode of the same file with the same PNG settings, the
// render alone, the PNG writer's settings, and sequences at several job counts.
#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "bench/title_card.h"
#include "host/composite.h"
#include "host/frame.h"
#include "renderer/output_file.h"
#include "png/png_io.h"
#include "png/png_rows.h"
#include "renderer/render_job.h"
#include "renderer/plugin_controls.h"

namespace {

namespace fs = std::filesystem;
using namespace vmx;
using namespace vmx::renderer;
using vmx::bench::TitleCard;

// A folder of the run's own, removed when the benchmarks end.
struct ScratchFolder {
    fs::path path = fs::temp_directory_path() / ("vmx-tool-bench-" + std::to_string(vmx::platform::ProcessId()));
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

// The pictures the PNG coder is timed on: the title card without grain (long runs, small
// files) and with a camera's grain of ±12 (short matches, large files).
enum Picture { Smooth = 0, Grainy = 1 };
// Who wrote the file: the renderer's own writer (Sub rows, level 2, one IDAT a strip), or
// libpng with its adaptive choice among all five filters at zlib's default level, as most
// other programs write, in RGBA or RGB.
enum Writer { OurWriter = 0, LibpngRgba = 1, LibpngRgb = 2 };

void WriteWithLibpng(const fs::path& file, const std::vector<Pixel8>& pixels, int32_t width, int32_t height,
                     bool alpha) {
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot write " + file.string());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const int channels = alpha ? 4 : 3;
    std::vector<uint8_t> row(static_cast<size_t>(width) * channels);
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, out);
        png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                     alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
        png_write_info(png, info);
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                const Pixel8& p = pixels[static_cast<size_t>(y) * width + x];
                uint8_t* at = row.data() + static_cast<size_t>(x) * channels;
                at[0] = p.red;
                at[1] = p.green;
                at[2] = p.blue;
                if (alpha) at[3] = p.alpha;
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, info);
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
}

fs::path PictureFile(int32_t width, int32_t height, int picture, int writer) {
    const fs::path file = Scratch() / ("picture-" + std::to_string(width) + "x" + std::to_string(height) +
                                       "-" + std::to_string(picture) + "-" + std::to_string(writer) + ".png");
    if (!fs::exists(file)) {
        const std::vector<Pixel8> pixels = TitleCard(width, height, picture == Smooth ? 0 : 12);
        if (writer == OurWriter) {
            WritePngFile(file, reinterpret_cast<const uint8_t*>(pixels.data()), ptrdiff_t{width} * 4, width,
                         height, {});
        } else {
            WriteWithLibpng(file, pixels, width, height, writer == LibpngRgba);
        }
    }
    return file;
}

// Sizes, pictures and writers for the decoding benchmarks.
void PictureCases(benchmark::internal::Benchmark* b, std::initializer_list<int> writers) {
    b->ArgNames({"w", "h", "grainy", "writer"})->Unit(benchmark::kMillisecond)->UseRealTime();
    for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{3840, 2160}})
        for (const int picture : {Smooth, Grainy})
            for (const int writer : writers) b->Args({width, height, picture, writer});
}

void DecodeCases(benchmark::internal::Benchmark* b) {
    PictureCases(b, {OurWriter, LibpngRgba, LibpngRgb});
}
void DecodeEncodeCases(benchmark::internal::Benchmark* b) {
    PictureCases(b, {OurWriter, LibpngRgba});
}

Session& SharedSession() {
    static Session session(VMX_PLUGIN_FILE, "");
    return session;
}

RenderOptions Options(int32_t blur, int level) {
    RenderOptions options;
    options.controls[host::ControlBlur] = ParseTrack("--blur", std::to_string(blur));
    options.pngLevel = level;
    return options;
}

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
        host::Composite(*layer, *frame.output, frame.originX, frame.originY, 100 * Fixed16One, Blend::Normal,
                        0);
        benchmark::DoNotOptimize(layer->pixels);
    }
}
BENCHMARK(BM_RenderAndComposite)->Apply(vmx::bench::FrameSizesAndBlurs);

// Writing a 1920 x 1080 composite at a zlib level, a row filter (0: none, 1: sub) and a number
// of compression threads (0: every core).
void BM_PngWriteSettings(benchmark::State& state) {
    static const std::vector<Pixel8> card = TitleCard(1920, 1080);
    png::PngWriteSettings settings;
    settings.level = static_cast<int>(state.range(0));
    settings.filter = state.range(1) == 0 ? png::PngFilter::None : png::PngFilter::Sub;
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

// Reading alone, as vmx-render reads an input file (a chunk at a time from its descriptor).
void BM_PngDecode(benchmark::State& state) {
    const auto width = static_cast<int32_t>(state.range(0)), height = static_cast<int32_t>(state.range(1));
    const fs::path input =
        PictureFile(width, height, static_cast<int>(state.range(2)), static_cast<int>(state.range(3)));
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (auto _ : state) {
        png::PngDecoder decoder(input);
        decoder.Decode(pixels.data(), ptrdiff_t{width} * 4);
    }
    state.counters["bytes"] = static_cast<double>(fs::file_size(input));
}
BENCHMARK(BM_PngDecode)->Apply(DecodeCases);

// The same files through libpng alone, the reader's other path and what the fast one is
// measured against.
void BM_PngDecodeLibpng(benchmark::State& state) {
    const auto width = static_cast<int32_t>(state.range(0)), height = static_cast<int32_t>(state.range(1));
    const fs::path input =
        PictureFile(width, height, static_cast<int>(state.range(2)), static_cast<int>(state.range(3)));
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (auto _ : state) {
        png::PngDecoder decoder(input, png::PngReader::Libpng);
        decoder.Decode(pixels.data(), ptrdiff_t{width} * 4);
    }
}
BENCHMARK(BM_PngDecodeLibpng)->Apply(DecodeCases);

// Any PNG file named by VMX_BENCH_PNG (the reference picture, say), on both readers
// (range 0: the fast path where it applies, 1: libpng); skipped when it is not set.
void BM_PngDecodeFile(benchmark::State& state) {
    const char* named = std::getenv("VMX_BENCH_PNG");
    if (named == nullptr || *named == '\0') {
        state.SkipWithError("VMX_BENCH_PNG names no file");
        return;
    }
    const fs::path input = named;
    const png::PngReader reader = state.range(0) == 0 ? png::PngReader::Fastest : png::PngReader::Libpng;
    std::vector<uint8_t> pixels;
    for (auto _ : state) {
        png::PngDecoder decoder(input, reader);
        pixels.resize(size_t(decoder.Width()) * size_t(decoder.Height()) * 4);
        decoder.Decode(pixels.data(), ptrdiff_t{decoder.Width()} * 4);
    }
}
BENCHMARK(BM_PngDecodeFile)->ArgName("libpng")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The inflaters on the image data of the same files (every IDAT's contents, joined), into
// one buffer for the whole image or batch by batch as the reader goes: zlib (libpng's),
// libdeflate (whole buffers only) and ISA-L, whole and streamed in 128 KiB batches.
enum Inflater { Zlib = 0, Libdeflate = 1, IsalWhole = 2, IsalStreamed = 3 };

std::vector<uint8_t> ImageDataOf(const fs::path& file) {
    const std::vector<uint8_t> bytes = png::ReadWholeFile(file);
    std::vector<uint8_t> joined;
    for (size_t at = 8; at + 12 <= bytes.size();) {
        const size_t length = (size_t{bytes[at]} << 24) | (size_t{bytes[at + 1]} << 16) |
                              (size_t{bytes[at + 2]} << 8) | bytes[at + 3];
        if (std::memcmp(bytes.data() + at + 4, "IDAT", 4) == 0)
            joined.insert(joined.end(), bytes.begin() + static_cast<ptrdiff_t>(at + 8),
                          bytes.begin() + static_cast<ptrdiff_t>(at + 8 + length));
        at += 12 + length;
    }
    return joined;
}

void BM_InflateImageData(benchmark::State& state) {
    const auto width = static_cast<int32_t>(state.range(0)), height = static_cast<int32_t>(state.range(1));
    const int channels = state.range(3) == LibpngRgb ? 3 : 4;
    std::vector<uint8_t> in = ImageDataOf(
        PictureFile(width, height, static_cast<int>(state.range(2)), static_cast<int>(state.range(3))));
    const size_t filtered = static_cast<size_t>(height) * (size_t{1} + static_cast<size_t>(width) * channels);
    constexpr size_t kBatch = size_t{128} << 10;
    const auto inflater = static_cast<Inflater>(state.range(4));
    std::vector<uint8_t> out(inflater == IsalStreamed || inflater == Zlib ? kBatch : filtered);
    libdeflate_decompressor* libdeflate = libdeflate_alloc_decompressor();
    auto isal = std::make_unique<inflate_state>();
    size_t made = 0;
    for (auto _ : state) {
        made = 0;
        if (inflater == Zlib) {
            z_stream z{};
            inflateInit(&z);
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(in.size());
            int result = Z_OK;
            while (result == Z_OK) {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                result = inflate(&z, Z_NO_FLUSH);
                made += out.size() - z.avail_out;
            }
            inflateEnd(&z);
        } else if (inflater == Libdeflate) {
            libdeflate_zlib_decompress(libdeflate, in.data(), in.size(), out.data(), out.size(), &made);
        } else {
            isal_inflate_init(isal.get());
            isal->crc_flag = ISAL_ZLIB;
            isal->next_in = in.data();
            isal->avail_in = static_cast<uint32_t>(in.size());
            while (isal->block_state != ISAL_BLOCK_FINISH) {
                isal->next_out = out.data();
                isal->avail_out = static_cast<uint32_t>(out.size());
                if (isal_inflate(isal.get()) < 0) break;
                made += out.size() - isal->avail_out;
            }
        }
    }
    libdeflate_free_decompressor(libdeflate);
    if (made != filtered) state.SkipWithError("the stream did not inflate to the image");
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(filtered) * state.iterations() / 1e6,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InflateImageData)->Apply([](benchmark::internal::Benchmark* b) {
    b->ArgNames({"w", "h", "grainy", "writer", "inflater"})->Unit(benchmark::kMillisecond)->UseRealTime();
    for (const int picture : {Smooth, Grainy})
        for (const int writer : {OurWriter, LibpngRgba})
            for (const int inflater : {Zlib, Libdeflate, IsalWhole, IsalStreamed})
                b->Args({1920, 1080, picture, writer, inflater});
});

// The least a reader on libdeflate would cost on the same files: the file read whole, its
// image data joined and inflated into one buffer for the whole image, the rows unfiltered
// and turned into the host's order by the fast path's own row code. No check of the stream
// and no judgement of faults: libdeflate takes streams that zlib refuses (the unused half of
// a one-bit code, distance codes 30 and 31), so a reader on it would still need the check.
void BM_PngDecodeLibdeflateWhole(benchmark::State& state) {
    const auto width = static_cast<int32_t>(state.range(0)), height = static_cast<int32_t>(state.range(1));
    const int channels = state.range(3) == LibpngRgb ? 3 : 4;
    const fs::path input =
        PictureFile(width, height, static_cast<int>(state.range(2)), static_cast<int>(state.range(3)));
    const size_t rowLength = static_cast<size_t>(width) * channels, line = rowLength + 1;
    std::vector<uint8_t> filtered(line * static_cast<size_t>(height) + png::kPngRowSlack);
    std::vector<uint8_t> rows(2 * (rowLength + png::kPngRowSlack));
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    const png::PngRowPaths paths = png::ChoosePngRowPaths();
    libdeflate_decompressor* libdeflate = libdeflate_alloc_decompressor();
    bool whole = true;
    for (auto _ : state) {
        const std::vector<uint8_t> stream = ImageDataOf(input);
        size_t made = 0;
        whole = libdeflate_zlib_decompress(libdeflate, stream.data(), stream.size(), filtered.data(),
                                           line * static_cast<size_t>(height), &made) == LIBDEFLATE_SUCCESS;
        std::fill(rows.begin(), rows.end(), 0);
        uint8_t *prior = rows.data(), *current = rows.data() + rowLength + png::kPngRowSlack;
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* row = filtered.data() + static_cast<size_t>(y) * line;
            paths.unfilter(row[0], row + 1, prior, current, rowLength, channels);
            paths.toHost(current, pixels.data() + static_cast<size_t>(y) * width * 4,
                         static_cast<size_t>(width), channels);
            std::swap(prior, current);
        }
    }
    libdeflate_free_decompressor(libdeflate);
    std::vector<uint8_t> want(pixels.size());
    png::PngDecoder(input).Decode(want.data(), ptrdiff_t{width} * 4);
    if (!whole || pixels != want) state.SkipWithError("other pixels than the reader's");
}
BENCHMARK(BM_PngDecodeLibdeflateWhole)->Apply(DecodeCases);

// The compressors on the encoder's own strips (Sub rows of a 1920 x 1080 picture, as
// PngRowsPerStrip cuts them), one thread: zlib (the writer's) at levels 1 to 9, ISA-L's
// igzip at its levels 0 to 3 with a sync flush after each strip as the writer needs, and
// libdeflate at levels 1 to 12 on whole strips (its compressor always ends a strip with a
// final block, so its strips cannot be joined into the one stream a PNG holds: for
// comparison only).
enum Deflater { ZlibDeflate = 0, IsalDeflate = 1, LibdeflateDeflate = 2 };

void BM_DeflateStrips(benchmark::State& state) {
    constexpr int32_t kWidth = 1920, kHeight = 1080;
    const std::vector<Pixel8> card = TitleCard(kWidth, kHeight, state.range(0) == Smooth ? 0 : 12);
    const size_t line = 1 + size_t{kWidth} * 4;
    std::vector<uint8_t> raw(line * kHeight);
    for (int32_t y = 0; y < kHeight; ++y) {
        uint8_t* out = raw.data() + y * line;
        *out++ = 1;
        uint8_t previous[4] = {};
        for (int32_t x = 0; x < kWidth; ++x) {
            const Pixel8& p = card[static_cast<size_t>(y) * kWidth + x];
            const uint8_t rgba[4] = {p.red, p.green, p.blue, p.alpha};
            for (int c = 0; c < 4; ++c) {
                *out++ = static_cast<uint8_t>(rgba[c] - previous[c]);
                previous[c] = rgba[c];
            }
        }
    }
    const size_t stripBytes = line * static_cast<size_t>(png::PngRowsPerStrip(kWidth, kHeight));
    const auto deflater = static_cast<Deflater>(state.range(1));
    const int level = static_cast<int>(state.range(2));
    std::vector<uint8_t> out(raw.size() + raw.size() / 8 + 65536);
    std::vector<uint8_t> levelBuffer(ISAL_DEF_LVL3_DEFAULT);
    libdeflate_compressor* libdeflate =
        deflater == LibdeflateDeflate ? libdeflate_alloc_compressor(level) : nullptr;
    size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (size_t at = 0; at < raw.size(); at += stripBytes) {
            const size_t size = std::min(stripBytes, raw.size() - at);
            const bool last = at + size == raw.size();
            if (deflater == ZlibDeflate) {
                z_stream z{};
                deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
                z.next_in = raw.data() + at;
                z.avail_in = static_cast<uInt>(size);
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
                total += out.size() - z.avail_out;
                deflateEnd(&z);
            } else if (deflater == IsalDeflate) {
                isal_zstream z;
                isal_deflate_init(&z);
                z.level = static_cast<uint32_t>(level);
                z.level_buf = levelBuffer.data();
                z.level_buf_size = static_cast<uint32_t>(levelBuffer.size());
                z.flush = SYNC_FLUSH;
                z.end_of_stream = last ? 1 : 0;
                z.next_in = raw.data() + at;
                z.avail_in = static_cast<uint32_t>(size);
                z.next_out = out.data();
                z.avail_out = static_cast<uint32_t>(out.size());
                if (isal_deflate(&z) != COMP_OK) state.SkipWithError("isal_deflate failed");
                total += out.size() - z.avail_out;
            } else {
                total +=
                    libdeflate_deflate_compress(libdeflate, raw.data() + at, size, out.data(), out.size());
            }
        }
    }
    if (libdeflate != nullptr) libdeflate_free_compressor(libdeflate);
    state.counters["bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_DeflateStrips)->Apply([](benchmark::internal::Benchmark* b) {
    b->ArgNames({"grainy", "deflater", "level"})->Unit(benchmark::kMillisecond)->UseRealTime();
    for (const int picture : {Smooth, Grainy}) {
        for (const int level : {1, 2, 3, 4, 6, 9}) b->Args({picture, ZlibDeflate, level});
        for (const int level : {0, 1, 2, 3}) b->Args({picture, IsalDeflate, level});
        for (const int level : {1, 2, 4, 6, 9}) b->Args({picture, LibdeflateDeflate, level});
    }
});

// A sequence of 1920 x 1080 frames at Blur 5, jobs at a time (0: every core).
void BM_SequenceJobs(benchmark::State& state) {
    constexpr int kFrames = 24;
    Session& session = SharedSession();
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
    Session& session = SharedSession();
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
