// PNG files in and out. Every file is read as 8-bit straight RGBA with no gamma applied
// (16-bit channels scaled by rounding, grey and palette expanded, tRNS turned into alpha,
// opaque where the file has no alpha), delivered in the host's pixel order (alpha, red,
// green, blue). libpng reads the signature and every chunk up to the image data; for the
// common layouts (8-bit RGB and RGBA without tRNS, not interlaced, deflate's full window) the
// image data then goes to ISA-L's inflater and our own row unfiltering (png_rows.h), a few
// rows at a time, while a check of our own walks the deflate stream as zlib does (dynamic
// codes complete, faults named in zlib's words), and the chunks from there to IEND are checked
// by the rules libpng applies. Past the image's last byte libpng reads on only until a step
// needs room for output, within its 8 KiB read, and refuses what it meets there and data that
// ends there; the fast path follows it, but for two cases: a wrong Adler-32 is always refused
// (libpng lets it pass when it reads it later), and so is a stream that ends after more data
// than the image holds (libpng reads it when one of its later reads makes no output). Every
// other layout is libpng's to the end. Writing is our own small encoder on
// zlib, so that the compression of one image can use every core, 8-bit RGBA (output_file.h
// puts the file in place).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vmx::png {

// A file or image the tool cannot use; the message says what and why, without the file name
// (the caller puts it in front).
class ImageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The host accepts no image beyond this on either axis (the plug-in's outputs stop there).
inline constexpr uint32_t kMaxImageSide = 30000;

// Reads a file to its end in chunks, never asking its size (pipes and devices have none);
// more than limit bytes is refused. checkStart, when given, sees the first chunk (up to its
// whole size) and may throw to stop there. Throws ImageError.
std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& file, size_t limit = size_t{1} << 30,
                                   const std::function<void(const std::vector<uint8_t>&)>& checkStart = {});

// A PNG read as a stream: the signature and the header are checked from the first bytes and
// read on construction, the pixels by Decode; reading stops at IEND. Only a chunk of the
// file is held at a time, so FIFOs, pipes and /dev/stdin work and a huge file that is not a
// PNG is refused at once. Throws ImageError.
// Who decodes the image data: the fast path where the layout allows it, or libpng always
// (the tests and benchmarks hold the two against each other).
enum class PngReader { Fastest, Libpng };
// 8-bit samples always, or a 16-bit file's at 16 bits (Decode then gives red, green, blue,
// alpha in the machine's byte order, 8 bytes a pixel; opaque where the file has no alpha).
enum class PngSamples { Eight, AsStored };

class PngDecoder {
  public:
    explicit PngDecoder(std::vector<uint8_t> bytes, PngReader reader = PngReader::Fastest,
                        PngSamples samples = PngSamples::Eight);
    // Bytes that stay the caller's and must outlive the decoder; none is read past their end.
    explicit PngDecoder(std::span<const uint8_t> bytes, PngReader reader = PngReader::Fastest,
                        PngSamples samples = PngSamples::Eight);
    explicit PngDecoder(const std::filesystem::path& file, PngReader reader = PngReader::Fastest,
                        PngSamples samples = PngSamples::Eight);
    // Read from where it stands, not closed.
    explicit PngDecoder(int descriptor, PngReader reader = PngReader::Fastest,
                        PngSamples samples = PngSamples::Eight);
    ~PngDecoder();
    PngDecoder(const PngDecoder&) = delete;
    PngDecoder& operator=(const PngDecoder&) = delete;

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    // Whether Decode takes the fast path.
    bool Fast() const { return fast_; }
    // Whether the file holds an alpha channel or a tRNS chunk (else Decode's alpha is 255).
    bool HasAlpha() const { return hasAlpha_; }
    // The bits of each sample Decode gives: 8, or 16 (PngSamples::AsStored on a 16-bit file).
    int Bits() const { return bits_; }
    // An upper estimate of what the decoder itself holds while it decodes (libpng's rows and
    // state, the read buffer, the row pointers), not counting the pixels it decodes into.
    uint64_t WorkingBytes() const { return workingBytes_; }

    // Rows of Width() pixels, 4 bytes each in alpha, red, green, blue order, rowBytes apart.
    // Call once. Throws ImageError.
    void Decode(uint8_t* pixels, ptrdiff_t rowBytes);

    struct Io;  // where the bytes come from (png_source.h)

  private:
    void ReadHeader(PngReader reader, PngSamples samples);
    void DecodeFast(uint8_t* pixels, ptrdiff_t rowBytes);
    std::vector<uint8_t> bytes_;
    std::unique_ptr<Io> io_;
    int32_t width_ = 0, height_ = 0;
    bool fast_ = false;
    bool hasAlpha_ = false;
    int bits_ = 8;
    int bytesPerPixel_ = 4;  // of the stored rows, on the fast path
    uint64_t workingBytes_ = 0;
};

enum class PngFilter { None, Sub };

struct PngWriteSettings {
    int level = 2;  // zlib level 0 to 9
    PngFilter filter = PngFilter::Sub;
    int threads = 0;  // strips compressed at once; 0: the machine's cores
    // The oFFs chunk, in pixels, when set: where the image's top-left corner lies.
    std::optional<std::pair<int32_t, int32_t>> offset;
    bool sync = true;  // written files: durable before WritePngFile returns (output_file.h)
};

// The rows of each strip the encoder deflates on its own. They follow the image alone, never
// the threads, so that every machine and every --jobs writes the same file.
int32_t PngRowsPerStrip(int32_t width, int32_t height);

// The PNG file: 8-bit RGBA, one filter on every row, the rows in strips deflated in parallel
// into one zlib stream (one IDAT chunk per strip).
std::vector<uint8_t> EncodePng(const uint8_t* pixels, ptrdiff_t rowBytes, int32_t width, int32_t height,
                               const PngWriteSettings& settings);

// The same at 16 bits: rows of red, green, blue, alpha samples in the machine's byte order.
std::vector<uint8_t> EncodePng16(const uint16_t* rgba, ptrdiff_t rowBytes, int32_t width, int32_t height,
                                 const PngWriteSettings& settings);

}  // namespace vmx::png
