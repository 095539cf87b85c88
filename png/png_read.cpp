// The reference path: every PNG opened through libpng, which reads the signature and the
// chunks up to the image data, and decodes the image itself wherever the fast decoder
// (png_read_fast.cpp) does not take it. Also the whole-file reader.
#include "png/png_io.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "png/png_source.h"

namespace vmx::png {
namespace {

std::string SizeText(uint64_t width, uint64_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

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

int OpenForReading(const std::filesystem::path& file) {
    std::error_code error;
    if (std::filesystem::is_directory(file, error)) throw ImageError("is a folder, not a PNG file");
    if (platform::NamesDeviceOrPipe(file)) throw ImageError("names a Windows device or pipe, not a PNG file");
    const int descriptor = platform::Open(file, platform::kOpenRead);
    if (descriptor < 0) throw ImageError(std::string("cannot open: ") + std::strerror(errno));
    return descriptor;
}

}  // namespace

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& file, size_t limit,
                                   const std::function<void(const std::vector<uint8_t>&)>& checkStart) {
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
        if (at == 0 && readError == 0 && checkStart) {
            try {
                checkStart(bytes);
            } catch (...) {
                platform::Close(descriptor);
                throw;
            }
        }
        if (got < static_cast<ptrdiff_t>(kReadChunk)) break;
    }
    platform::Close(descriptor);
    if (readError != 0) throw ImageError(ReadErrorText(readError));
    if (bytes.size() > limit) throw ImageError("the file is larger than " + std::to_string(limit) + " bytes");
    return bytes;
}

PngDecoder::PngDecoder(std::vector<uint8_t> bytes, PngReader reader, PngSamples samples)
    : bytes_(std::move(bytes)), io_(std::make_unique<Io>()) {
    io_->data = bytes_.data();
    io_->size = bytes_.size();
    ReadHeader(reader, samples);
}

PngDecoder::PngDecoder(std::span<const uint8_t> bytes, PngReader reader, PngSamples samples)
    : io_(std::make_unique<Io>()) {
    io_->data = bytes.data();
    io_->size = bytes.size();
    ReadHeader(reader, samples);
}

PngDecoder::PngDecoder(const std::filesystem::path& file, PngReader reader, PngSamples samples)
    : io_(std::make_unique<Io>()) {
    io_->descriptor = OpenForReading(file);
    io_->ownsDescriptor = true;
    ReadHeader(reader, samples);
}

PngDecoder::PngDecoder(int descriptor, PngReader reader, PngSamples samples) : io_(std::make_unique<Io>()) {
    io_->descriptor = descriptor;
    ReadHeader(reader, samples);
}

void PngDecoder::ReadHeader(PngReader reader, PngSamples samples) {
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
    // png_read_info stops right after the first IDAT's header; the fast path goes on from there,
    // for streams with deflate's full window: zlib refuses a distance past a smaller one,
    // which ISA-L does not check.
    fast_ = reader == PngReader::Fastest && png_get_bit_depth(io.png, io.info) == 8 &&
            (colourType == PNG_COLOR_TYPE_RGB || colourType == PNG_COLOR_TYPE_RGBA) &&
            png_get_interlace_type(io.png, io.info) == PNG_INTERLACE_NONE &&
            png_get_valid(io.png, io.info, PNG_INFO_tRNS) == 0 &&
            std::memcmp(io.chunkHeader + 4, "IDAT", 4) == 0 && PeekWindowBits(io) == 15;
    bytesPerPixel_ = colourType == PNG_COLOR_TYPE_RGBA ? 4 : 3;
    if (fast_) workingBytes_ += FastPathBytes(width, bytesPerPixel_);

    bits_ = samples == PngSamples::AsStored && png_get_bit_depth(io.png, io.info) == 16 ? 16 : 8;
    png_set_expand(io.png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    if (bits_ == 8) png_set_scale_16(io.png);  // 16 to 8 bits, rounded
    if ((colourType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(io.png);
    if (bits_ == 16) {
        png_set_swap(io.png);  // the machine's byte order
        if (!hasAlpha) png_set_filler(io.png, 0xFFFF, PNG_FILLER_AFTER);
    } else if (hasAlpha) {
        png_set_swap_alpha(io.png);  // RGBA to the host's ARGB
    } else {
        png_set_filler(io.png, 0xFF, PNG_FILLER_BEFORE);
    }
    png_set_interlace_handling(io.png);
    png_read_update_info(io.png, io.info);
    if (png_get_rowbytes(io.png, io.info) != size_t{width} * (bits_ == 16 ? 8 : 4) ||
        png_get_bit_depth(io.png, io.info) != bits_)
        png_error(io.png, "unexpected pixel layout after conversion");
    width_ = static_cast<int32_t>(width);
    height_ = static_cast<int32_t>(height);
    hasAlpha_ = hasAlpha;
}

PngDecoder::~PngDecoder() = default;

void PngDecoder::Decode(uint8_t* pixels, ptrdiff_t rowBytes) {
    if (fast_) {
        DecodeFast(pixels, rowBytes);
        return;
    }
    Io& io = *io_;
    std::vector<png_bytep> rows(static_cast<size_t>(height_));
    for (int32_t y = 0; y < height_; ++y) rows[static_cast<size_t>(y)] = pixels + y * rowBytes;
    if (setjmp(png_jmpbuf(io.png))) io.Fail();
    png_read_image(io.png, rows.data());
    // Reading stops at IEND: whatever follows it is never read.
    png_read_end(io.png, nullptr);
}

}  // namespace vmx::png
