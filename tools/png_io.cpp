#include "tools/png_io.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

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
    std::vector<uint8_t> bytes(std::filesystem::file_size(file, error));
    bytes.resize(error ? 0 : std::fread(bytes.data(), 1, bytes.size(), stream));
    // A file that grows while it is read (or whose size is unknown) is read to its end.
    for (uint8_t block[1 << 16]; !std::ferror(stream);) {
        const size_t got = std::fread(block, 1, sizeof block, stream);
        if (got == 0) break;
        bytes.insert(bytes.end(), block, block + got);
    }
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
            throw ImageError("the image is " + SizeText(width, height) +
                             " pixels; the host accepts at most " + std::to_string(kMaxImageSide) +
                             " pixels on each axis");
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
    const bool hasAlpha =
        (colourType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(io.png, io.info, PNG_INFO_tRNS) != 0;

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

void PutBigEndian32(std::vector<uint8_t>& out, uint32_t v) {
    out.insert(out.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                           static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

void PutChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t size) {
    PutBigEndian32(out, static_cast<uint32_t>(size));
    const size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    const uLong crc = crc32(0, out.data() + typeAt, static_cast<uInt>(size + 4));
    PutBigEndian32(out, static_cast<uint32_t>(crc));
}

// One horizontal strip of the image, filtered and deflated on its own: a raw deflate stream
// that ends on a byte boundary without a final block (sync flush), unless it is the last, so
// that the strips in order form one valid zlib stream, as parallel gzip does. Each strip
// starts with an empty window, which costs a little compression at its first rows.
struct Strip {
    int32_t firstRow = 0, rows = 0;
    std::vector<uint8_t> deflated;
    uLong adler = 1;
    size_t rawBytes = 0;
    bool failed = false;
};

void EncodeStrip(Strip& strip, bool last, const uint8_t* pixels, ptrdiff_t rowBytes, int32_t width, int level,
                 int filter) {
    const size_t lineBytes = size_t{1} + static_cast<size_t>(width) * 4;
    std::vector<uint8_t> raw(lineBytes * static_cast<size_t>(strip.rows));
    for (int32_t r = 0; r < strip.rows; ++r) {
        const uint8_t* in = pixels + (strip.firstRow + r) * rowBytes;
        uint8_t* line = raw.data() + lineBytes * static_cast<size_t>(r);
        line[0] = static_cast<uint8_t>(filter);
        uint8_t* out = line + 1;
        // The host's alpha, red, green, blue to RGBA; Sub takes each byte less the same
        // channel of the pixel to its left.
        uint8_t previous[4] = {0, 0, 0, 0};
        for (int32_t x = 0; x < width; ++x, in += 4, out += 4) {
            const uint8_t rgba[4] = {in[1], in[2], in[3], in[0]};
            for (int c = 0; c < 4; ++c) {
                out[c] = filter == 1 ? static_cast<uint8_t>(rgba[c] - previous[c]) : rgba[c];
                previous[c] = rgba[c];
            }
        }
    }
    strip.rawBytes = raw.size();
    strip.adler = adler32(1, raw.data(), static_cast<uInt>(raw.size()));
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        strip.failed = true;
        return;
    }
    strip.deflated.resize(deflateBound(&z, static_cast<uLong>(raw.size())) + 16);
    z.next_in = raw.data();
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = strip.deflated.data();
    z.avail_out = static_cast<uInt>(strip.deflated.size());
    const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    strip.failed = last ? result != Z_STREAM_END : (result != Z_OK || z.avail_in != 0);
    strip.deflated.resize(strip.deflated.size() - z.avail_out);
    deflateEnd(&z);
}

// The zlib header's check bits make the 16-bit value a multiple of 31; the level field is
// only informative.
uint8_t ZlibFlags(int level) {
    const int field = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
    const int flags = field << 6;
    return static_cast<uint8_t>(flags + (31 - (0x78 * 256 + flags) % 31));
}

}  // namespace

std::vector<uint8_t> EncodePng(const uint8_t* pixels, ptrdiff_t rowBytes, int32_t width, int32_t height,
                               const PngWriteSettings& settings) {
    const int filter = settings.filter == PngFilter::Sub ? 1 : 0;
    // Rows of at most 16 MiB raw per strip keep every count within zlib's 32-bit fields.
    const size_t lineBytes = size_t{1} + static_cast<size_t>(width) * 4;
    const int32_t maxRows = static_cast<int32_t>(std::max<size_t>(1, (size_t{16} << 20) / lineBytes));
    const int threads = std::max(
        1, settings.threads > 0 ? settings.threads : static_cast<int>(std::thread::hardware_concurrency()));
    const int32_t wanted = std::max<int32_t>(1, std::min<int32_t>(height, threads * 2));
    int32_t rowsPerStrip = std::min(maxRows, (height + wanted - 1) / std::max(wanted, 1));
    rowsPerStrip = std::max<int32_t>(rowsPerStrip, std::min<int32_t>(height, 16));
    std::vector<Strip> strips;
    for (int32_t row = 0; row < height; row += rowsPerStrip)
        strips.push_back(Strip{row, std::min(rowsPerStrip, height - row), {}, 1, 0, false});
    if (strips.empty()) strips.push_back(Strip{});

    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t i = next.fetch_add(1); i < strips.size(); i = next.fetch_add(1))
            EncodeStrip(strips[i], i + 1 == strips.size(), pixels, rowBytes, width, settings.level, filter);
    };
    std::vector<std::thread> workers;
    for (int t = 1; t < std::min<int>(threads, static_cast<int>(strips.size())); ++t)
        workers.emplace_back(work);
    work();
    for (std::thread& worker : workers) worker.join();

    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    PutBigEndian32(header, static_cast<uint32_t>(width));
    PutBigEndian32(header, static_cast<uint32_t>(height));
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, deflate, adaptive filters, no interlace
    PutChunk(file, "IHDR", header.data(), header.size());
    if (settings.offset) {
        std::vector<uint8_t> offset;
        PutBigEndian32(offset, static_cast<uint32_t>(settings.offset->first));
        PutBigEndian32(offset, static_cast<uint32_t>(settings.offset->second));
        offset.push_back(0);  // unit: pixels
        PutChunk(file, "oFFs", offset.data(), offset.size());
    }
    uLong adler = 1;
    for (size_t i = 0; i < strips.size(); ++i) {
        Strip& strip = strips[i];
        if (strip.failed) throw ImageError("cannot compress the image");
        adler =
            i == 0 ? strip.adler : adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.rawBytes));
        if (i == 0) strip.deflated.insert(strip.deflated.begin(), {0x78, ZlibFlags(settings.level)});
        if (i + 1 == strips.size()) PutBigEndian32(strip.deflated, static_cast<uint32_t>(adler));
        PutChunk(file, "IDAT", strip.deflated.data(), strip.deflated.size());
        std::vector<uint8_t>().swap(strip.deflated);
    }
    PutChunk(file, "IEND", nullptr, 0);
    return file;
}

}  // namespace vmx::tool
