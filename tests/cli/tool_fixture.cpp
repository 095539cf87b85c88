#include "tests/cli/tool_fixture.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/files.h"
#include "platform/process.h"

namespace vmx::testing {
namespace {

// The C runtime's stream for a file name in the path's own characters.
std::FILE* OpenStream(const std::filesystem::path& file, const char* mode) {
#ifdef _WIN32
    return _wfopen(file.c_str(), mode[0] == 'r' ? L"rb" : L"wb");
#else
    return std::fopen(file.c_str(), mode);
#endif
}

int Channels(int colourType) {
    switch (colourType) {
        case PNG_COLOR_TYPE_GRAY:
        case PNG_COLOR_TYPE_PALETTE:
            return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        case PNG_COLOR_TYPE_RGB:
            return 3;
        default:
            return 4;
    }
}

std::vector<uint8_t> PackRow(const PngLayout& layout, int32_t y) {
    const int channels = Channels(layout.colourType);
    const size_t count = static_cast<size_t>(layout.width) * channels;
    const uint16_t* samples = layout.samples.data() + static_cast<size_t>(y) * count;
    std::vector<uint8_t> row((count * layout.bitDepth + 7) / 8, 0);
    for (size_t i = 0; i < count; ++i) {
        if (layout.bitDepth == 16) {
            row[2 * i] = static_cast<uint8_t>(samples[i] >> 8);
            row[2 * i + 1] = static_cast<uint8_t>(samples[i]);
        } else if (layout.bitDepth == 8) {
            row[i] = static_cast<uint8_t>(samples[i]);
        } else {
            const size_t bit = i * layout.bitDepth;
            row[bit / 8] |= static_cast<uint8_t>(samples[i] << (8 - layout.bitDepth - bit % 8));
        }
    }
    return row;
}

}  // namespace

void WritePng(const std::filesystem::path& file, const PngLayout& layout) {
    std::FILE* stream = OpenStream(file, "wb");
    if (stream == nullptr) throw std::runtime_error("cannot create " + file.string());
    // libpng is C; an exception from its error callback would cross it, so errors longjmp.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<std::vector<uint8_t>> rows;
    for (int32_t y = 0; y < layout.height; ++y) rows.push_back(PackRow(layout, y));
    std::vector<png_bytep> pointers;
    for (auto& row : rows) pointers.push_back(row.data());
    std::vector<png_color> colours;
    std::vector<png_byte> alphas;
    for (const Rgba& c : layout.palette) {
        colours.push_back(png_color{c.r, c.g, c.b});
        alphas.push_back(c.a);
    }
    // Opaque entries at the end need no tRNS entry; a short tRNS is the common form.
    while (!alphas.empty() && alphas.back() == 255) alphas.pop_back();
    png_color_16 key{};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(stream);
        throw std::runtime_error("libpng could not write " + file.string());
    }
    png_init_io(png, stream);
    png_set_IHDR(png, info, static_cast<png_uint_32>(layout.width), static_cast<png_uint_32>(layout.height),
                 layout.bitDepth, layout.colourType,
                 layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (layout.colourType == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
        if (!alphas.empty()) png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
    }
    if (layout.key) {
        if (layout.key->size() == 1) {
            key.gray = (*layout.key)[0];
        } else {
            key.red = (*layout.key)[0];
            key.green = (*layout.key)[1];
            key.blue = (*layout.key)[2];
        }
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_write_info(png, info);
    if (layout.interlaced) png_set_interlace_handling(png);
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(stream);
}

void WritePicture(const std::filesystem::path& file, const Picture& picture) {
    PngLayout layout;
    layout.width = picture.width;
    layout.height = picture.height;
    for (const Rgba& p : picture.pixels) layout.samples.insert(layout.samples.end(), {p.r, p.g, p.b, p.a});
    WritePng(file, layout);
}

void WriteFlatPng(const std::filesystem::path& file, int32_t width, int32_t height) {
    std::FILE* stream = OpenStream(file, "wb");
    ASSERT_NE(stream, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_byte> row(static_cast<size_t>(width) * 4);
    for (size_t i = 0; i < row.size(); i += 4)
        row[i] = 40, row[i + 1] = 90, row[i + 2] = 160, row[i + 3] = 200;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, stream);
        png_set_compression_level(png, 1);
        png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                     PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int32_t y = 0; y < height; ++y) png_write_row(png, row.data());
        png_write_end(png, info);
    } else {
        ADD_FAILURE() << "cannot write " << file;
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(stream);
}

Picture ReadPicture(const std::filesystem::path& file) {
    std::FILE* stream = OpenStream(file, "rb");
    if (stream == nullptr) throw std::runtime_error("cannot open " + file.string());
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Picture picture;
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(stream);
        throw std::runtime_error("cannot read " + file.string());
    }
    png_init_io(png, stream);
    png_read_info(png, info);
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB_ALPHA || png_get_bit_depth(png, info) != 8)
        png_error(png, "not 8-bit RGBA");
    picture.width = static_cast<int32_t>(png_get_image_width(png, info));
    picture.height = static_cast<int32_t>(png_get_image_height(png, info));
    picture.pixels.resize(static_cast<size_t>(picture.width) * picture.height);
    for (int32_t y = 0; y < picture.height; ++y)
        rows.push_back(reinterpret_cast<png_bytep>(&picture.At(0, y)));
    png_read_image(png, rows.data());
    png_read_end(png, info);
    png_int_32 x = 0, y = 0;
    int unit = 0;
    if (png_get_oFFs(png, info, &x, &y, &unit) != 0 && unit == PNG_OFFSET_PIXEL) picture.offset = {x, y};
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(stream);
    return picture;
}

std::vector<uint8_t> FileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

int LineCount(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

Picture SoftPicture(int32_t width, int32_t height, uint32_t seed) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    std::mt19937 random(seed);
    const double cx = width * 0.45, cy = height * 0.55, radius = std::min(width, height) * 0.36;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double edge = radius - std::hypot(x - cx, y - cy);
            const double soft = std::clamp(edge / 2.5 + 0.5, 0.0, 1.0) * 230 + (random() % 26);
            picture.pixels.push_back(Rgba{static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                                          static_cast<uint8_t>(random()), static_cast<uint8_t>(soft)});
        }
    }
    return picture;
}

ToolTest::ToolTest() {
    dir_ = platform::MakeTemporaryFolder("vmx-tools-");
    if (dir_.empty()) throw std::runtime_error("cannot make a temporary folder");
}

TestFile::operator std::string() const {
    return platform::Utf8(*this);
}

TestFile ToolTest::Path(const std::string& name) const {
    return dir_ / platform::PathFromUtf8(name);
}

ToolTest::~ToolTest() {
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
}

std::optional<std::filesystem::path> FindOnPath(const std::string& program) {
#ifdef _WIN32
    constexpr char kSeparator = ';';
#else
    constexpr char kSeparator = ':';
#endif
    std::stringstream folders(platform::Environment("PATH").value_or("/usr/bin:/bin"));
    for (std::string folder; std::getline(folders, folder, kSeparator);) {
        const std::filesystem::path candidate =
            platform::PathFromUtf8(folder.empty() ? "." : folder) / platform::PathFromUtf8(program);
        if (platform::IsExecutable(candidate)) return candidate;
    }
    return std::nullopt;
}

FifoWriter::FifoWriter(std::filesystem::path fifo, std::vector<uint8_t> bytes, std::chrono::seconds patience)
    : thread_([this, fifo = std::move(fifo), bytes = std::move(bytes), patience] { Feed(fifo, bytes, patience); }) {}

bool FifoWriter::Finish() {
    over_ = true;
    if (thread_.joinable()) thread_.join();
    return delivered_;
}

void FifoWriter::Feed(const std::filesystem::path& fifo, const std::vector<uint8_t>& bytes,
                      std::chrono::seconds patience) {
    // A reader that has gone answers EPIPE; its SIGPIPE stays with this thread and ends with it.
    platform::BlockBrokenPipeOnThisThread();
    auto deadline = std::chrono::steady_clock::now() + patience;
    int fd = -1;
    // Without a reader a non-blocking open fails at once (ENXIO); it is tried until one comes.
    while (fd < 0) {
        if (over_ || std::chrono::steady_clock::now() > deadline) return;
        fd = platform::Open(fifo, platform::kOpenWrite | platform::kOpenNonBlocking);
        if (fd < 0 && errno != ENXIO) return;
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    size_t at = 0;
    deadline = std::chrono::steady_clock::now() + patience;
    while (at < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        if (platform::WaitWritable(fd, 50) <= 0) continue;
        const ptrdiff_t put = platform::Write(fd, bytes.data() + at, bytes.size() - at);
        if (put < 0 && errno != EAGAIN) break;
        if (put > 0) {
            at += static_cast<size_t>(put);
            deadline = std::chrono::steady_clock::now() + patience;
        }
    }
    platform::Close(fd);
    delivered_ = at == bytes.size();
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::filesystem::path& dir, char* const* environment) {
    const platform::ChildStreams streams{{}, dir / ".stdout", dir / ".stderr"};
    std::vector<std::string> entries;
    for (char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) entries.push_back(*entry);
    const int64_t child =
        platform::StartChild(platform::PathFromUtf8(program), args, streams, environment != nullptr ? &entries : nullptr);
    if (child < 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(errno));
    RunResult result;
    result.exitCode = platform::WaitChild(child);
    const auto text = [](const std::filesystem::path& file) {
        const std::vector<uint8_t> bytes = FileBytes(file);
        return std::string(bytes.begin(), bytes.end());
    };
    result.out = text(streams.output);
    result.err = text(streams.error);
    return result;
}

RunResult ToolTest::Run(const std::vector<std::string>& args) const {
    return RunProgram(VMX_RENDER_PROGRAM, args, dir_);
}

void ToolTest::RunOk(const std::vector<std::string>& args) const {
    const RunResult result = Run(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
}

}  // namespace vmx::testing
