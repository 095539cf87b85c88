// A build without OpenImageIO (the Windows one): the plate formats are known by name, so that
// each gets one line saying why it is not read or written, rather than a wrong format's bytes.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "png/png_io.h"
#include "renderer/plate_files.h"

namespace vmx::renderer {

namespace {

constexpr std::array<std::string_view, 8> kPlateExtensions = {"exr", "sxr", "mxr", "tif", "tiff", "dpx", "cin", "hdr"};

[[noreturn]] void Refuse() {
    throw png::ImageError(
        "this vmx-render is built without OpenImageIO and reads and writes PNG only; EXR, TIFF and DPX need "
        "the Linux build");
}

}  // namespace

struct PlateReader::State {};

bool PlateLibraryPresent() {
    return false;
}

bool IsPlateName(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return false;
    std::string extension(name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(kPlateExtensions.begin(), kPlateExtensions.end(), extension) != kPlateExtensions.end();
}

PlateReader::PlateReader(const std::filesystem::path&) {
    Refuse();
}

PlateReader::~PlateReader() = default;

int32_t PlateReader::Width() const {
    Refuse();
}

int32_t PlateReader::Height() const {
    Refuse();
}

Depth PlateReader::FileDepth() const {
    Refuse();
}

Plate PlateReader::Read(std::optional<Depth>, int) {
    Refuse();
}

void WritePlateFile(const std::filesystem::path&, const Plate&, const PlateWriteSettings&) {
    Refuse();
}

bool IsCompletePlate(const std::filesystem::path&, int32_t, int32_t) {
    return false;
}

}  // namespace vmx::renderer
