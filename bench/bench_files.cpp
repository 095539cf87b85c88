#include "bench/bench_files.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bench/title_card.h"
#include "platform/process.h"
#include "cli/output_file.h"

namespace vmx::bench {
namespace {

namespace fs = std::filesystem;
using namespace vmx::renderer;

// A folder of the run's own, removed when the benchmarks end.
struct ScratchFolder {
    fs::path path = fs::temp_directory_path() / ("vmx-tool-bench-" + std::to_string(vmx::platform::ProcessId()));
    ScratchFolder() { fs::create_directories(path); }
    ~ScratchFolder() {
        std::error_code error;
        fs::remove_all(path, error);
    }
};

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

// Sizes, pictures and writers for the decoding benchmarks.
void PictureCases(benchmark::internal::Benchmark* b, std::initializer_list<int> writers) {
    b->ArgNames({"w", "h", "grainy", "writer"})->Unit(benchmark::kMillisecond)->UseRealTime();
    for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{3840, 2160}})
        for (const int picture : {Smooth, Grainy})
            for (const int writer : writers) b->Args({width, height, picture, writer});
}

}  // namespace

fs::path Scratch() {
    static const ScratchFolder folder;
    return folder.path;
}

fs::path InputFile(int32_t width, int32_t height) {
    const fs::path file = Scratch() / ("in-" + std::to_string(width) + "x" + std::to_string(height) + ".png");
    if (!fs::exists(file)) {
        const std::vector<Pixel8> pixels = TitleCard(width, height);
        WritePngFile(file, reinterpret_cast<const uint8_t*>(pixels.data()), ptrdiff_t{width} * 4, width,
                     height, {});
    }
    return file;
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

void DecodeCases(benchmark::internal::Benchmark* b) {
    PictureCases(b, {OurWriter, LibpngRgba, LibpngRgb});
}
void DecodeEncodeCases(benchmark::internal::Benchmark* b) {
    PictureCases(b, {OurWriter, LibpngRgba});
}

Session& RendererSession() {
    static Session session(VMX_PLUGIN_FILE, "");
    return session;
}

RenderOptions Options(int32_t blur, int level) {
    RenderOptions options;
    options.controls[host::ControlBlur] = ParseTrack("--blur", std::to_string(blur));
    options.pngLevel = level;
    return options;
}

}  // namespace vmx::bench
