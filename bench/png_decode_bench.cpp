// The PNG reader on files of the title card that the renderer or libpng wrote: the fast path,
// libpng alone, a named file, the inflaters it was chosen from, and the least a reader on
// libdeflate would cost.
#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench/bench_files.h"
#include "png/png_io.h"
#include "png/png_rows.h"

namespace {

namespace fs = std::filesystem;
using namespace vmx;
using namespace vmx::bench;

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

}  // namespace
