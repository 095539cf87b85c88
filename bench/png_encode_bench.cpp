// The PNG writer's settings on a 1920 x 1080 composite, and the compressors on its strips.
#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "bench/bench_files.h"
#include "bench/title_card.h"
#include "png/png_io.h"
#include "cli/output_file.h"
#include "png/png_rows.h"

namespace {

namespace fs = std::filesystem;
using namespace vmx;
using namespace vmx::bench;
using vmx::renderer::WritePngFile;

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

}  // namespace
