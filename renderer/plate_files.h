// EXR, TIFF, DPX and the other formats OpenImageIO reads and writes, as plates at their own
// depth. PNG stays with our own codec (png/). Builds without OpenImageIO (the Windows one)
// know the names and refuse them with one line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "renderer/plate.h"

namespace vmx::renderer {

// Whether this build reads and writes the library's formats.
bool PlateLibraryPresent();

// Whether a file of this name is the library's to read or write: its extension is one the
// library handles, or, in a build without it, one of the plate formats.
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
void WritePlateFile(const std::filesystem::path& file, const Plate& plate, const PlateWriteSettings& settings);

// Whether file is a regular file, not a link, that the library reads to its end as a
// width x height plate.
bool IsCompletePlate(const std::filesystem::path& file, int32_t width, int32_t height);

}  // namespace vmx::renderer
