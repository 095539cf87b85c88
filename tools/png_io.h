// PNG files in and out. Reading goes through libpng's full interface so that nothing is
// gamma-corrected: every file is read as 8-bit straight RGBA (16-bit channels scaled by
// rounding, grey and palette expanded, tRNS turned into alpha, opaque where the file has no
// alpha), delivered in the host's pixel order (alpha, red, green, blue). Writing is our own
// small encoder on zlib, so that the compression of one image can use every core, 8-bit RGBA
// (output_file.h puts the file in place).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vmx::tool {

// A file or image the tool cannot use; the message says what and why, without the file name
// (the caller puts it in front).
class ImageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The host accepts no image beyond this on either axis (the plug-in's outputs stop there).
inline constexpr uint32_t kMaxImageSide = 30000;

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& file);  // throws ImageError

// A PNG held in memory: the header is read on construction, the pixels by Decode.
class PngDecoder {
  public:
    explicit PngDecoder(std::vector<uint8_t> bytes);  // throws ImageError
    ~PngDecoder();
    PngDecoder(const PngDecoder&) = delete;
    PngDecoder& operator=(const PngDecoder&) = delete;

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }

    // Rows of Width() pixels, 4 bytes each in alpha, red, green, blue order, rowBytes apart.
    // Call once. Throws ImageError.
    void Decode(uint8_t* pixels, ptrdiff_t rowBytes);

  private:
    struct Io;
    std::vector<uint8_t> bytes_;
    std::unique_ptr<Io> io_;
    int32_t width_ = 0, height_ = 0;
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

// The PNG file: 8-bit RGBA, one filter on every row, the rows in strips deflated in parallel
// into one zlib stream (one IDAT chunk per strip).
std::vector<uint8_t> EncodePng(const uint8_t* pixels, ptrdiff_t rowBytes, int32_t width, int32_t height,
                               const PngWriteSettings& settings);

}  // namespace vmx::tool
