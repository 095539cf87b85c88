#include "tools/png_io.h"

#include <fcntl.h>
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

namespace {

constexpr size_t kReadChunk = size_t{1} << 16;
constexpr size_t kMaxChunkBytes = size_t{8} << 20;

std::string ReadErrorText(int error) {
    return std::string("cannot read: ") + std::strerror(error);
}

// read(2) until count bytes or the end; what was read, or -1 with errno set.
ptrdiff_t ReadFully(int descriptor, uint8_t* out, size_t count) {
    size_t got = 0;
    while (got < count) {
        const ssize_t n = ::read(descriptor, out + got, count - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<ptrdiff_t>(got);
}

int OpenForReading(const std::filesystem::path& file) {
    std::error_code error;
    if (std::filesystem::is_directory(file, error)) throw ImageError("is a folder, not a PNG file");
    int descriptor = -1;
    do {
        descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) throw ImageError(std::string("cannot open: ") + std::strerror(errno));
    return descriptor;
}

}  // namespace

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& file, size_t limit) {
    const int descriptor = OpenForReading(file);
    // The size is never asked for: pipes, FIFOs and devices have none, and a file's may lie.
    std::vector<uint8_t> bytes;
    int readError = 0;
    while (true) {
        const size_t at = bytes.size();
        if (at > limit) break;
        bytes.resize(at + kReadChunk);
        const ptrdiff_t got = ReadFully(descriptor, bytes.data() + at, kReadChunk);
        if (got < 0) readError = errno;
        bytes.resize(at + static_cast<size_t>(std::max<ptrdiff_t>(got, 0)));
        if (got < static_cast<ptrdiff_t>(kReadChunk)) break;
    }
    ::close(descriptor);
    if (readError != 0) throw ImageError(ReadErrorText(readError));
    if (bytes.size() > limit) throw ImageError("the file is larger than " + std::to_string(limit) + " bytes");
    return bytes;
}

// Where libpng's bytes come from: a block of memory, or a descriptor read a chunk at a time
// as libpng asks, so that only the chunk in hand is held and reading stops at IEND.
struct PngDecoder::Io {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ErrorSink sink;
    const uint8_t* data = nullptr;  // memory, or the chunk buffer's start
    size_t size = 0, position = 0;
    int descriptor = -1;
    bool ownsDescriptor = false;
    std::vector<uint8_t> buffer;
    bool ended = false;  // the descriptor has no more bytes
    int readError = 0;
    bool truncated = false;

    ~Io() {
        if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        if (ownsDescriptor) ::close(descriptor);
    }

    // Makes at least count unread bytes available if the source has them; how many there are.
    size_t Fill(size_t count) {
        if (descriptor < 0 || size - position >= count || ended || readError != 0) return size - position;
        const size_t kept = size - position;
        if (kept != 0) std::memmove(buffer.data(), buffer.data() + position, kept);
        size = kept;
        position = 0;
        if (buffer.size() < std::max(count, kReadChunk)) buffer.resize(std::max(count, kReadChunk));
        data = buffer.data();
        while (size < count && !ended) {
            const ptrdiff_t got = ReadFully(descriptor, buffer.data() + size, buffer.size() - size);
            if (got < 0) {
                readError = errno;
                break;
            }
            if (got == 0) ended = true;
            size += static_cast<size_t>(got);
        }
        return size - position;
    }

    static void Read(png_structp png, png_bytep out, size_t count) {
        auto* io = static_cast<Io*>(png_get_io_ptr(png));
        while (count > 0) {
            // Large requests (a chunk's data) go through the buffer in pieces.
            const size_t available = io->Fill(std::min(count, kReadChunk));
            if (available == 0) {
                if (io->readError == 0) io->truncated = true;
                png_error(png, io->readError != 0 ? "read error" : "the file ends early");
            }
            const size_t step = std::min(available, count);
            std::memcpy(out, io->data + io->position, step);
            io->position += step;
            out += step;
            count -= step;
        }
    }

    [[noreturn]] void Fail() const {
        if (readError != 0) throw ImageError(ReadErrorText(readError));
        if (truncated) throw ImageError("truncated PNG: the file ends before the image does");
        std::string text = std::string("corrupt PNG: ") + sink.message;
        if (sink.warning[0] != '\0') text += std::string(" (") + sink.warning + ")";
        throw ImageError(text);
    }
};

PngDecoder::PngDecoder(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)), io_(std::make_unique<Io>()) {
    io_->data = bytes_.data();
    io_->size = bytes_.size();
    ReadHeader();
}

PngDecoder::PngDecoder(const std::filesystem::path& file) : io_(std::make_unique<Io>()) {
    io_->descriptor = OpenForReading(file);
    io_->ownsDescriptor = true;
    ReadHeader();
}

PngDecoder::PngDecoder(int descriptor) : io_(std::make_unique<Io>()) {
    io_->descriptor = descriptor;
    ReadHeader();
}

void PngDecoder::ReadHeader() {
    Io& io = *io_;
    // The signature and the header's size are checked from the first 24 bytes, before
    // libpng or anyone else reads on or allocates for the image.
    const size_t head = io.Fill(24);
    if (io.readError != 0) throw ImageError(ReadErrorText(io.readError));
    const uint8_t* const bytes = io.data + io.position;
    if (head == 0) throw ImageError("empty file, not a PNG");
    const size_t signature = std::min<size_t>(head, 8);
    if (png_sig_cmp(bytes, 0, signature) != 0) throw ImageError("not a PNG file");
    if (head < 8) throw ImageError("truncated PNG: the file ends inside the signature");
    if (head >= 24 && std::memcmp(bytes + 12, "IHDR", 4) == 0) {
        const uint32_t width = BigEndian32(bytes + 16), height = BigEndian32(bytes + 20);
        if (width > kMaxImageSide || height > kMaxImageSide)
            throw ImageError("the image is " + SizeText(width, height) +
                             " pixels; the host accepts at most " + std::to_string(kMaxImageSide) +
                             " pixels on each axis");
    }

    io.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io.sink, OnPngError, OnPngWarning);
    if (io.png == nullptr) throw ImageError("not enough memory to read a PNG");
    io.info = png_create_info_struct(io.png);
    if (io.info == nullptr) throw ImageError("not enough memory to read a PNG");
    if (setjmp(png_jmpbuf(io.png))) io.Fail();

    png_set_read_fn(io.png, &io, Io::Read);
    png_set_user_limits(io.png, kMaxImageSide, kMaxImageSide);
    // Whatever libpng was built with: an ancillary chunk (or its decompressed text or profile)
    // beyond this is skipped with a warning, so no chunk makes the reader hold more.
    png_set_chunk_malloc_max(io.png, kMaxChunkBytes);
    png_set_chunk_cache_max(io.png, 1000);
    png_read_info(io.png, io.info);
    const png_uint_32 width = png_get_image_width(io.png, io.info);
    const png_uint_32 height = png_get_image_height(io.png, io.info);
    const int colourType = png_get_color_type(io.png, io.info);
    const bool hasAlpha =
        (colourType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(io.png, io.info, PNG_INFO_tRNS) != 0;
    // libpng's own buffers hold rows as stored, up to 8 bytes a pixel at 16-bit RGBA.
    workingBytes_ = (uint64_t{256} << 10) + kMaxChunkBytes;
    workingBytes_ += 3 * (uint64_t{png_get_rowbytes(io.png, io.info)} + uint64_t{width} * 8 + 64);
    workingBytes_ += uint64_t{height} * sizeof(png_bytep);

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
    // Reading stops at IEND: whatever follows it is never read.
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

// What one thread keeps from strip to strip: the filtered rows, the deflate buffer and zlib's
// state are made once, so that a frame's memory is a few buffers per thread and the strips'
// exact compressed bytes, whatever the number of strips.
struct StripScratch {
    std::vector<uint8_t> raw, out;
    z_stream z{};
    bool ready = false;
    StripScratch() = default;
    StripScratch(const StripScratch&) = delete;
    StripScratch& operator=(const StripScratch&) = delete;
    ~StripScratch() {
        if (ready) deflateEnd(&z);
    }
};

void EncodeStrip(Strip& strip, bool last, const uint8_t* pixels, ptrdiff_t rowBytes, int32_t width, int level,
                 int filter, StripScratch& scratch) {
    const size_t lineBytes = size_t{1} + static_cast<size_t>(width) * 4;
    std::vector<uint8_t>& raw = scratch.raw;
    raw.resize(lineBytes * static_cast<size_t>(strip.rows));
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
    z_stream& z = scratch.z;
    const int started =
        scratch.ready ? deflateReset(&z) : deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (started != Z_OK) {
        strip.failed = true;
        return;
    }
    scratch.ready = true;
    scratch.out.resize(
        std::max<size_t>(scratch.out.size(), deflateBound(&z, static_cast<uLong>(raw.size())) + 16));
    z.next_in = raw.data();
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = scratch.out.data();
    z.avail_out = static_cast<uInt>(scratch.out.size());
    const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    strip.failed = last ? result != Z_STREAM_END : (result != Z_OK || z.avail_in != 0);
    strip.deflated.assign(scratch.out.data(), scratch.out.data() + (scratch.out.size() - z.avail_out));
}

// The zlib header's check bits make the 16-bit value a multiple of 31; the level field is
// only informative.
uint8_t ZlibFlags(int level) {
    const int field = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
    const int flags = field << 6;
    return static_cast<uint8_t>(flags + (31 - (0x78 * 256 + flags) % 31));
}

}  // namespace

int32_t PngRowsPerStrip(int32_t width, int32_t height) {
    // About 256 KiB raw a strip (at least 16 rows, at most 16 MiB so that every count fits
    // zlib's 32-bit fields) gives a 1080p frame 32 strips, enough for the cores, and costs
    // about 0.2 % of the file against one stream.
    const size_t lineBytes = size_t{1} + static_cast<size_t>(std::max(width, 0)) * 4;
    const int32_t maxRows = static_cast<int32_t>(std::max<size_t>(1, (size_t{16} << 20) / lineBytes));
    const int32_t targetRows = static_cast<int32_t>(std::max<size_t>(16, (size_t{256} << 10) / lineBytes));
    return std::max<int32_t>(1, std::min({maxRows, targetRows, height}));
}

std::vector<uint8_t> EncodePng(const uint8_t* pixels, ptrdiff_t rowBytes, int32_t width, int32_t height,
                               const PngWriteSettings& settings) {
    const int filter = settings.filter == PngFilter::Sub ? 1 : 0;
    const int32_t rowsPerStrip = PngRowsPerStrip(width, height);
    const int threads = std::max(
        1, settings.threads > 0 ? settings.threads : static_cast<int>(std::thread::hardware_concurrency()));
    std::vector<Strip> strips;
    for (int32_t row = 0; row < height; row += rowsPerStrip)
        strips.push_back(Strip{row, std::min(rowsPerStrip, height - row), {}, 1, 0, false});
    if (strips.empty()) strips.push_back(Strip{});

    std::atomic<size_t> next{0};
    const auto work = [&] {
        StripScratch scratch;
        for (size_t i = next.fetch_add(1); i < strips.size(); i = next.fetch_add(1))
            EncodeStrip(strips[i], i + 1 == strips.size(), pixels, rowBytes, width, settings.level, filter,
                        scratch);
    };
    std::vector<std::thread> workers;
    for (int t = 1; t < std::min<int>(threads, static_cast<int>(strips.size())); ++t)
        workers.emplace_back(work);
    work();
    for (std::thread& worker : workers) worker.join();

    // Reserved whole, so that the file never holds two copies of itself while it grows.
    size_t fileBytes = 8 + 25 + 21 + 12 + 6;
    for (const Strip& strip : strips) fileBytes += strip.deflated.size() + 12;
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    file.reserve(fileBytes);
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
