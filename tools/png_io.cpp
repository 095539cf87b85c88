#include "tools/png_io.h"

#include <png.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace vmx::tool {
namespace {

std::string SizeText(uint64_t width, uint64_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

// libpng reports errors through this and never returns to its caller: the message is kept
// and control goes back to the setjmp of the call that is running.
struct ErrorSink {
    char message[256] = {};
    char warning[256] = {};  // the last one: libpng often says what is wrong there, then gives up
};

[[noreturn]] void OnPngError(png_structp png, png_const_charp message) {
    auto* sink = static_cast<ErrorSink*>(png_get_error_ptr(png));
    std::snprintf(sink->message, sizeof sink->message, "%s", message != nullptr ? message : "unknown error");
    png_longjmp(png, 1);
}

// Ancillary-chunk complaints (a bad CRC in a text chunk, an odd colour profile) do not stop
// a picture from being read; the pixels are what counts here. The last one is kept to explain
// an error that follows it.
void OnPngWarning(png_structp png, png_const_charp message) {
    auto* sink = static_cast<ErrorSink*>(png_get_error_ptr(png));
    std::snprintf(sink->warning, sizeof sink->warning, "%s", message != nullptr ? message : "");
}

uint32_t BigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& file) {
    std::error_code error;
    if (std::filesystem::is_directory(file, error)) throw ImageError("is a folder, not a PNG file");
    std::FILE* stream = std::fopen(file.c_str(), "rb");
    if (stream == nullptr) throw ImageError(std::string("cannot open: ") + std::strerror(errno));
    std::vector<uint8_t> bytes;
    uint8_t block[1 << 16];
    size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, stream)) > 0) bytes.insert(bytes.end(), block, block + got);
    const bool failed = std::ferror(stream) != 0;
    const int readErrno = errno;
    std::fclose(stream);
    if (failed) throw ImageError(std::string("cannot read: ") + std::strerror(readErrno));
    return bytes;
}

struct PngDecoder::Io {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ErrorSink sink;
    const uint8_t* data = nullptr;
    size_t size = 0, position = 0;
    bool truncated = false;

    ~Io() {
        if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }

    static void Read(png_structp png, png_bytep out, size_t count) {
        auto* io = static_cast<Io*>(png_get_io_ptr(png));
        if (count > io->size - io->position) {
            io->truncated = true;
            png_error(png, "the file ends early");
        }
        std::memcpy(out, io->data + io->position, count);
        io->position += count;
    }

    [[noreturn]] void Fail() const {
        if (truncated) throw ImageError("truncated PNG: the file ends before the image does");
        std::string text = std::string("corrupt PNG: ") + sink.message;
        if (sink.warning[0] != '\0') text += std::string(" (") + sink.warning + ")";
        throw ImageError(text);
    }
};

PngDecoder::PngDecoder(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)), io_(std::make_unique<Io>()) {
    if (bytes_.empty()) throw ImageError("empty file, not a PNG");
    const size_t signature = std::min<size_t>(bytes_.size(), 8);
    if (png_sig_cmp(bytes_.data(), 0, signature) != 0) throw ImageError("not a PNG file");
    if (bytes_.size() < 8) throw ImageError("truncated PNG: the file ends inside the signature");
    // The header's size is checked before libpng or anyone else allocates for it.
    if (bytes_.size() >= 24 && std::memcmp(bytes_.data() + 12, "IHDR", 4) == 0) {
        const uint32_t width = BigEndian32(bytes_.data() + 16), height = BigEndian32(bytes_.data() + 20);
        if (width > kMaxImageSide || height > kMaxImageSide)
            throw ImageError("the image is " + SizeText(width, height) + " pixels; the host accepts at most " +
                             std::to_string(kMaxImageSide) + " pixels on each axis");
    }

    Io& io = *io_;
    io.data = bytes_.data();
    io.size = bytes_.size();
    io.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io.sink, OnPngError, OnPngWarning);
    if (io.png == nullptr) throw ImageError("not enough memory to read a PNG");
    io.info = png_create_info_struct(io.png);
    if (io.info == nullptr) throw ImageError("not enough memory to read a PNG");
    if (setjmp(png_jmpbuf(io.png))) io.Fail();

    png_set_read_fn(io.png, &io, Io::Read);
    png_set_user_limits(io.png, kMaxImageSide, kMaxImageSide);
    png_read_info(io.png, io.info);
    const png_uint_32 width = png_get_image_width(io.png, io.info);
    const png_uint_32 height = png_get_image_height(io.png, io.info);
    const int colourType = png_get_color_type(io.png, io.info);
    const bool hasAlpha = (colourType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(io.png, io.info, PNG_INFO_tRNS) != 0;

    png_set_expand(io.png);    // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    png_set_scale_16(io.png);  // 16 to 8 bits, rounded
    if ((colourType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(io.png);
    if (hasAlpha) {
        png_set_swap_alpha(io.png);  // RGBA to the host's ARGB
    } else {
        png_set_filler(io.png, 0xFF, PNG_FILLER_BEFORE);
    }
    png_set_interlace_handling(io.png);
    png_read_update_info(io.png, io.info);
    if (png_get_rowbytes(io.png, io.info) != size_t{width} * 4 || png_get_bit_depth(io.png, io.info) != 8)
        png_error(io.png, "unexpected pixel layout after conversion");
    width_ = static_cast<int32_t>(width);
    height_ = static_cast<int32_t>(height);
}

PngDecoder::~PngDecoder() = default;

void PngDecoder::Decode(uint8_t* pixels, ptrdiff_t rowBytes) {
    Io& io = *io_;
    std::vector<png_bytep> rows(static_cast<size_t>(height_));
    for (int32_t y = 0; y < height_; ++y) rows[static_cast<size_t>(y)] = pixels + y * rowBytes;
    if (setjmp(png_jmpbuf(io.png))) io.Fail();
    png_read_image(io.png, rows.data());
    png_read_end(io.png, nullptr);
}

namespace {

std::atomic<uint64_t> temporaryCount{0};

struct WriteState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ErrorSink sink;
    ~WriteState() {
        if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    }
};

// Returns false with the sink's message when libpng gave up.
bool EncodeTo(std::FILE* stream, WriteState& state, const std::vector<png_bytep>& rows, int32_t width,
              int32_t height, const PngWriteSettings& settings) {
    if (setjmp(png_jmpbuf(state.png))) return false;
    png_init_io(state.png, stream);
    png_set_IHDR(state.png, state.info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(state.png, settings.level);
    // Fast levels: one cheap filter keeps zlib's work small; see the README's speed notes.
    png_set_filter(state.png, PNG_FILTER_TYPE_BASE, settings.level == 0 ? PNG_FILTER_NONE : PNG_FILTER_SUB);
    if (settings.offset)
        png_set_oFFs(state.png, state.info, settings.offset->first, settings.offset->second, PNG_OFFSET_PIXEL);
    png_write_info(state.png, state.info);
    png_set_swap_alpha(state.png);  // the host's ARGB to RGBA
    png_write_image(state.png, const_cast<png_bytepp>(rows.data()));
    png_write_end(state.png, state.info);
    return true;
}

}  // namespace

void CheckOutputFolder(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return;
    if (std::filesystem::exists(folder, error)) throw ImageError("cannot write: " + folder.string() + " is not a folder");
    throw ImageError("cannot write: the folder " + folder.string() + " does not exist");
}

void WritePngFile(const std::filesystem::path& file, const uint8_t* pixels, ptrdiff_t rowBytes, int32_t width,
                  int32_t height, const PngWriteSettings& settings) {
    CheckOutputFolder(file);
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    std::string hidden = ".";
    hidden.append(file.filename().string()).append(".part-").append(std::to_string(::getpid()));
    hidden.append("-").append(std::to_string(temporaryCount.fetch_add(1)));
    const std::filesystem::path temporary = folder / hidden;
    std::FILE* stream = std::fopen(temporary.c_str(), "wbx");
    if (stream == nullptr)
        throw ImageError("cannot write into " + folder.string() + ": " + std::strerror(errno));
    std::vector<char> buffer(size_t{1} << 20);
    std::setvbuf(stream, buffer.data(), _IOFBF, buffer.size());

    std::string failure;
    {
        WriteState state;
        state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state.sink, OnPngError, OnPngWarning);
        if (state.png != nullptr) state.info = png_create_info_struct(state.png);
        if (state.png == nullptr || state.info == nullptr) {
            failure = "not enough memory to write a PNG";
        } else {
            std::vector<png_bytep> rows(static_cast<size_t>(height));
            for (int32_t y = 0; y < height; ++y)
                rows[static_cast<size_t>(y)] = const_cast<png_bytep>(pixels + y * rowBytes);
            if (!EncodeTo(stream, state, rows, width, height, settings))
                failure = std::string("cannot encode the PNG: ") + state.sink.message;
        }
    }
    if (failure.empty() && std::fflush(stream) != 0) failure = std::string("cannot write: ") + std::strerror(errno);
    if (std::fclose(stream) != 0 && failure.empty()) failure = std::string("cannot write: ") + std::strerror(errno);
    if (failure.empty() && std::rename(temporary.c_str(), file.c_str()) != 0)
        failure = std::string("cannot put the file in place: ") + std::strerror(errno);
    if (!failure.empty()) {
        std::remove(temporary.c_str());
        throw ImageError(failure);
    }
}

}  // namespace vmx::tool
