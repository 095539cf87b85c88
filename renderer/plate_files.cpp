#include "renderer/plate_files.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include "host/boundary_text.h"
#include "png/png_io.h"
#include "renderer/output_file.h"

namespace vmx::renderer {

struct PlateMeta {
    OIIO::ImageSpec spec;
    std::string format;  // the library's name of the file's format: openexr, tiff, dpx, ...
};

namespace {

namespace fs = std::filesystem;

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// The library's messages may run over several lines and name the file; the first line is the
// reason, the caller names the file.
std::string Reason(std::string text, std::string_view fallback) {
    if (const size_t end = text.find('\n'); end != std::string::npos) text.resize(end);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.pop_back();
    return text.empty() ? std::string(fallback) : host::OneLine(text);
}

Depth DepthOf(OIIO::TypeDesc type) {
    if (type == OIIO::TypeDesc::UINT8) return Depth::U8;
    if (type == OIIO::TypeDesc::UINT16) return Depth::U16;
    if (type == OIIO::TypeDesc::HALF) return Depth::Half;
    return Depth::Float;
}

OIIO::TypeDesc StoredType(Depth depth) {
    switch (depth) {
        case Depth::U8:
            return OIIO::TypeDesc::UINT8;
        case Depth::U16:
            return OIIO::TypeDesc::UINT16;
        case Depth::Half:
            return OIIO::TypeDesc::HALF;
        default:
            return OIIO::TypeDesc::FLOAT;
    }
}

OIIO::TypeDesc MemoryType(Depth depth) {
    return depth == Depth::Half ? OIIO::TypeDesc::FLOAT : StoredType(depth);
}

// Red, green and blue, bare or as a layer's ("beauty.R").
bool IsChannel(const std::string& name, char letter) {
    const size_t dot = name.rfind('.');
    const std::string tail = Lower(dot == std::string::npos ? name : name.substr(dot + 1));
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    return tail == std::string(1, lower) || (lower == 'r' && tail == "red") || (lower == 'g' && tail == "green") ||
           (lower == 'b' && tail == "blue");
}

std::string ChannelList(const OIIO::ImageSpec& spec) {
    std::string list;
    for (const std::string& name : spec.channelnames) list += (list.empty() ? "" : ", ") + name;
    return list;
}

const std::map<std::string, std::vector<std::string>>& Extensions() {
    static const std::map<std::string, std::vector<std::string>> map = OIIO::get_extension_map();
    return map;
}

std::string Extension(std::string_view name) {
    const size_t dot = name.rfind('.');
    const size_t slash = name.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return Lower(name.substr(dot + 1));
}

}  // namespace

bool PlateLibraryPresent() {
    return true;
}

bool IsPlateName(std::string_view name) {
    const std::string extension = Extension(name);
    if (extension.empty() || extension == "png") return false;
    for (const auto& [format, extensions] : Extensions())
        if (std::find(extensions.begin(), extensions.end(), extension) != extensions.end()) return true;
    return false;
}

struct PlateReader::State {
    std::vector<uint8_t> bytes;  // a FIFO's or device's contents, read first
    std::unique_ptr<OIIO::Filesystem::IOMemReader> proxy;
    std::unique_ptr<OIIO::ImageInput> input;
    OIIO::ImageSpec spec;
};

PlateReader::PlateReader(const fs::path& file) : state_(std::make_unique<State>()) {
    OIIO::ImageSpec config;
    // The samples as the file holds them: a straight TIFF is not premultiplied on the way in.
    config.attribute("oiio:UnassociatedAlpha", 1);
    std::error_code error;
    if (!fs::is_regular_file(file, error)) {
        state_->bytes = png::ReadWholeFile(file);
        state_->proxy = std::make_unique<OIIO::Filesystem::IOMemReader>(state_->bytes.data(), state_->bytes.size());
    }
    if (!fs::exists(file, error) && state_->proxy == nullptr) throw png::ImageError("no such file");
    state_->input = OIIO::ImageInput::open(file.string(), &config, state_->proxy.get());
    if (!state_->input) throw png::ImageError(Reason(OIIO::geterror(), "not a file the library can read"));
    const OIIO::ImageSpec& spec = state_->input->spec();
    state_->spec = spec;
    if (spec.deep) throw png::ImageError("holds deep samples, which vmx-render does not take");
    if (spec.depth > 1) throw png::ImageError("is a volume, not a picture");
    if (spec.width <= 0 || spec.height <= 0 || spec.width > int(png::kMaxImageSide) ||
        spec.height > int(png::kMaxImageSide))
        throw png::ImageError("the image is " + std::to_string(spec.width) + " x " + std::to_string(spec.height) +
                              " pixels; at most " + std::to_string(png::kMaxImageSide) + " on each axis are taken");
    if (spec.nchannels < 3 || !IsChannel(spec.channelnames[0], 'R') || !IsChannel(spec.channelnames[1], 'G') ||
        !IsChannel(spec.channelnames[2], 'B'))
        throw png::ImageError("its channels are " + ChannelList(spec) +
                              "; vmx-render needs red, green and blue as the first three");
    if (spec.alpha_channel >= 0 && spec.alpha_channel < 3)
        throw png::ImageError("its alpha is among red, green and blue");
}

PlateReader::~PlateReader() = default;

int32_t PlateReader::Width() const {
    return state_->spec.width;
}

int32_t PlateReader::Height() const {
    return state_->spec.height;
}

Depth PlateReader::FileDepth() const {
    return DepthOf(state_->spec.channelformat(0));
}

Plate PlateReader::Read(std::optional<Depth> depth, int threads) {
    const OIIO::ImageSpec& spec = state_->spec;
    Plate plate;
    plate.depth = depth.value_or(FileDepth());
    plate.width = spec.width;
    plate.height = spec.height;
    plate.channels = spec.nchannels;
    plate.alpha = spec.alpha_channel;
    plate.x = spec.x;
    plate.y = spec.y;
    auto meta = std::make_shared<PlateMeta>();
    meta->spec = spec;
    meta->format = state_->input->format_name();
    // EXR's colour is premultiplied by definition; a TIFF says which it holds.
    plate.premultiplied = meta->format == "openexr" ||
                          (meta->format == "tiff" && spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0);
    plate.Allocate();
    state_->input->threads(threads);
    if (!state_->input->read_image(0, 0, 0, spec.nchannels, MemoryType(plate.depth), plate.samples.data()) ||
        state_->input->has_error())
        throw png::ImageError(Reason(state_->input->geterror(), "the pixels cannot be read"));
    state_->input->close();
    plate.meta = std::move(meta);
    return plate;
}

namespace {

// The library's description of the plate to write: the input's, with the plate's size,
// position, channels and depth, and the alpha's convention of the plate.
OIIO::ImageSpec SpecOf(const Plate& plate, const std::string& format, const PlateWriteSettings& settings) {
    const OIIO::TypeDesc type = StoredType(plate.depth);
    OIIO::ImageSpec spec;
    if (plate.meta) {
        spec = plate.meta->spec;
    } else {
        spec = OIIO::ImageSpec(plate.width, plate.height, plate.channels, type);
        spec.full_x = plate.x;
        spec.full_y = plate.y;
    }
    const bool sameFormat = plate.meta && plate.meta->format == format;
    const bool sameDepth = plate.meta && DepthOf(plate.meta->spec.channelformat(0)) == plate.depth;
    if (!plate.meta || spec.nchannels != plate.channels) {
        spec.nchannels = plate.channels;
        spec.channelnames = {"R", "G", "B"};
        if (plate.channels == 4) spec.channelnames.emplace_back("A");
        spec.alpha_channel = plate.alpha;
        spec.z_channel = -1;
        spec.channelformats.clear();
        spec.format = type;
    } else if (!sameDepth) {
        spec.set_format(type);
        spec.channelformats.clear();
    }
    if (!sameDepth || !sameFormat) spec.erase_attribute("oiio:BitsPerSample");
    spec.width = plate.width;
    spec.height = plate.height;
    spec.x = plate.x;
    spec.y = plate.y;
    if (!plate.meta) {
        spec.full_width = plate.width;
        spec.full_height = plate.height;
    }
    spec.tile_width = spec.tile_height = spec.tile_depth = 0;
    if (!sameFormat) spec.erase_attribute("compression");
    if (!settings.compression.empty()) spec.attribute("compression", settings.compression);
    spec.attribute("oiio:UnassociatedAlpha", plate.premultiplied ? 0 : 1);
    return spec;
}

std::vector<uint8_t> ReadBack(const fs::path& file) {
    std::vector<uint8_t> bytes = png::ReadWholeFile(file, size_t{1} << 40);
    ::unlink(file.c_str());
    return bytes;
}

}  // namespace

void WritePlateFile(const fs::path& file, const Plate& plate, const PlateWriteSettings& settings) {
    std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(file.string());
    if (!out) throw png::ImageError(Reason(OIIO::geterror(), "the library writes no file of this name"));
    OIIO::ImageSpec spec = SpecOf(plate, out->format_name(), settings);
    std::vector<uint8_t> bytes;
    OIIO::Filesystem::IOVecOutput proxy(bytes);
    // A writer that cannot write into memory writes a private file, read back and removed; the
    // output itself is put in place by WriteOutputFile either way.
    fs::path scratch;
    std::string target = file.string();
    if (out->supports("ioproxy") != 0) {
        out->set_ioproxy(&proxy);
    } else {
        std::string name = (fs::temp_directory_path() / ".vmx-plate-XXXXXX").string();
        const int fd = ::mkstemp(name.data());
        if (fd < 0) throw png::ImageError("cannot make a scratch file in " + fs::temp_directory_path().string());
        ::close(fd);
        ::unlink(name.c_str());
        scratch = name + file.extension().string();
        target = scratch.string();
    }
    out->threads(settings.threads);
    const bool written = out->open(target, spec) &&
                         out->write_image(MemoryType(plate.depth), plate.samples.data()) && out->close();
    if (!written) {
        const std::string reason = Reason(out->geterror(), "the library could not write it");
        if (!scratch.empty()) ::unlink(scratch.c_str());
        throw png::ImageError(reason);
    }
    out.reset();
    WriteOutputFile(file, scratch.empty() ? bytes : ReadBack(scratch), settings.sync);
}

bool IsCompletePlate(const fs::path& file, int32_t width, int32_t height) {
    struct stat target {};
    if (file == kStandardStream || ::lstat(file.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
    try {
        PlateReader reader(file);
        if (reader.Width() != width || reader.Height() != height) return false;
        reader.Read(std::nullopt, 1);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace vmx::renderer
