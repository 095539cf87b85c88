// EXR, TIFF and DPX plates at their own depth, read and written through OpenImageIO in the
// module vmx-plate-io (plate_codec.h), loaded on first use. PNG stays with our own codec
// (png/). Where the module is missing (a build without OpenImageIO, the Windows one) these
// names are refused with one line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/plate.h"

namespace vmx::renderer {

// Whether a file of this name is a plate, the library's to read or write: .exr, .sxr, .mxr,
// .tif, .tiff or .dpx, in any case.
bool IsPlateName(std::string_view name);

// A plate file whose header is read; the pixels are read by Read. Throws png::ImageError
// with the reason (without the file's name).
class PlateReader {
  public:
    explicit PlateReader(const std::filesystem::path& file);
    ~PlateReader();
    PlateReader(const PlateReader&) = delete;
    PlateReader& operator=(const PlateReader&) = delete;

    int32_t Width() const;
    int32_t Height() const;
    Depth FileDepth() const;
    // The plate at depth (its own when empty), read to the file's end on up to threads threads.
    Plate Read(std::optional<Depth> depth, int threads);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

struct PlateWriteSettings {
    std::string compression;  // empty: the input's, or the format's default
    int threads = 0;
    bool sync = true;
};

// The plate as a file of the format its name says, put in place as output_file.h says.
// Throws png::ImageError.
void WritePlateFile(const std::filesystem::path& file, const Plate& plate,
                    const PlateWriteSettings& settings);

// Whether file is a regular file, not a link, that the library reads to its end as a
// width x height plate.
bool IsCompletePlate(const std::filesystem::path& file, int32_t width, int32_t height);

}  // namespace vmx::renderer
