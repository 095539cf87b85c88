/*
 * Opens, reads and writes plates for the renderer, handing the pixels to a codec module that is
 * loaded at first need. The extension decides whether a name is a plate, and a reader checks the
 * file's first bytes against it before the codec sees the file. The module reports failures as
 * text, which becomes png::ImageError here. A reader has the header once constructed and gives its
 * pixels once; Read then lets go of the source, so size and depth must be asked before it. Writing
 * encodes the whole file in memory first.
 */
#include "cli/plate_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/files.h"
#include "platform/library.h"
#include "png/png_io.h"
#include "cli/output_file.h"
#include "cli/plate_codec.h"
#include "cli/plugin_controls.h"

namespace vmx::renderer {
namespace {

namespace fs = std::filesystem;

// Lower case and without the dot, the form Extension returns.
constexpr std::array<std::string_view, 6> kPlateExtensions = {"exr", "sxr", "mxr", "tif", "tiff", "dpx"};

// Either codec is set, or it is null and problem says why.
struct Loaded {
    PlateCodec* codec = nullptr;
    std::string problem;
};

// Loaded once, on first use, and never unloaded: the plates it made may outlive any caller.
const Loaded& Codec() {
    // A static local is initialised once even when several jobs arrive together; the others wait.
    // A failure is kept as well, so later plates get the same message without another attempt to
    // load.
    static const Loaded loaded = [] {
        Loaded l;
        if (!VMX_WITH_OIIO) {
            l.problem = "this vmx-render is built without OpenImageIO and reads and writes PNG only";
            return l;
        }
        std::error_code unknown;
        // The error is not looked at: OwnFile then returns the configured path, and loading that
        // either works or gives the reason.
        const fs::path file = OwnFile(VMX_PLATE_CODEC_FILE_NAME, VMX_INSTALLED_PLATE_CODEC_FILE, unknown);
        std::string why;
        void* module = platform::OpenLibrary(file, &why);
        if (module == nullptr) {
            l.problem = "EXR, TIFF and DPX need " + platform::Utf8(file) +
                        ", the part of vmx-render built with OpenImageIO, and it does not load (" + why + ")";
            return l;
        }
        const auto entry = reinterpret_cast<PlateCodecEntry>(platform::FindSymbol(module, kPlateCodecEntry));
        l.codec = entry != nullptr ? entry(kPlateCodecVersion) : nullptr;
        if (l.codec == nullptr) l.problem = platform::Utf8(file) + " is not the plate module of this vmx-render";
        return l;
    }();
    return loaded;
}

PlateCodec& TheCodec() {
    const Loaded& loaded = Codec();
    if (loaded.codec == nullptr) throw png::ImageError(loaded.problem);
    return *loaded.codec;
}

void Check(const std::string& problem) {
    if (!problem.empty()) throw png::ImageError(problem);
}

std::string Extension(std::string_view name) {
    const size_t dot = name.rfind('.');
    // A dot before a slash belongs to a folder: "shot.v2/plate" has no extension, while
    // "shot.v2/A.EXR" gives "exr".
    if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
    std::string extension(name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// The extension chooses the reader: a file whose first bytes are another format's is foreign.
void CheckSignature(const fs::path& file, const std::vector<uint8_t>& bytes) {
    const std::string extension = Extension(platform::Utf8(file));
    // Contents shorter than the magic number do not match, and are not read past their end.
    const auto starts = [&](std::initializer_list<uint8_t> magic) {
        return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
    };
    if (bytes.empty()) throw png::ImageError("empty file");
    if (extension == "tif" || extension == "tiff") {
        // II is little-endian and MM big-endian; 42 marks classic TIFF and 43 BigTIFF.
        if (!starts({'I', 'I', 42, 0}) && !starts({'M', 'M', 0, 42}) && !starts({'I', 'I', 43, 0}) &&
            !starts({'M', 'M', 0, 43}))
            throw png::ImageError("not a TIFF file");
    } else if (extension == "dpx") {
        // A DPX file's magic number also tells its byte order, so both orders are accepted.
        if (!starts({'S', 'D', 'P', 'X'}) && !starts({'X', 'P', 'D', 'S'}))
            throw png::ImageError("not a DPX file");
    } else if (!starts({0x76, 0x2F, 0x31, 0x01})) {
        throw png::ImageError("not an EXR file");
    }
}

}  // namespace

bool IsPlateName(std::string_view name) {
    const std::string extension = Extension(name);
    return std::find(kPlateExtensions.begin(), kPlateExtensions.end(), extension) != kPlateExtensions.end();
}

// source may read from bytes, so it is declared after them and destroyed before them.
struct PlateReader::State {
    std::vector<uint8_t> bytes;  // a FIFO's or device's contents, read first
    std::unique_ptr<PlateSource> source;
};

PlateReader::PlateReader(const fs::path& file) : state_(std::make_unique<State>()) {
    PlateCodec& codec = TheCodec();
    std::error_code error;
    const bool regular = fs::is_regular_file(file, error);
    const auto check = [&](const std::vector<uint8_t>& start) { CheckSignature(file, start); };
    if (regular) {
        // The first bytes alone; the library reads the file itself by name.
        std::vector<uint8_t> start(4);
        std::ifstream in(file, std::ios::binary);
        if (!in) throw png::ImageError("cannot open it: " + std::string(std::strerror(errno)));
        in.read(reinterpret_cast<char*>(start.data()), 4);
        // A file of two bytes leaves two to check and fails the signature; one of none is reported
        // as empty.
        start.resize(static_cast<size_t>(in.gcount()));
        check(start);
    } else {
        // A FIFO's or a device's contents, read first; one that is no plate stops at its start.
        state_->bytes = png::ReadWholeFile(file, size_t{4} << 30, check);
        check(state_->bytes);
    }
    // The codec keeps a pointer to the bytes, which live in the heap-allocated state and so do not
    // move.
    Check(codec.Open(file, regular ? nullptr : &state_->bytes, &state_->source));
}

PlateReader::~PlateReader() = default;

int32_t PlateReader::Width() const {
    return state_->source->Width();
}

int32_t PlateReader::Height() const {
    return state_->source->Height();
}

Depth PlateReader::FileDepth() const {
    return state_->source->FileDepth();
}

Plate PlateReader::Read(std::optional<Depth> depth, int threads) {
    Plate plate;
    Check(state_->source->Read(depth, threads, &plate));
    // The source goes before the bytes it may point into. A Read that throws reaches neither line.
    state_->source.reset();
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<uint8_t>().swap(state_->bytes);
    return plate;
}

void WritePlateFile(const fs::path& file, const Plate& plate, const PlateWriteSettings& settings) {
    std::vector<uint8_t> bytes;
    // Encoding is finished before the output is touched, so a plate that cannot be encoded leaves
    // an existing file alone.
    Check(TheCodec().Encode(file, plate, settings.compression, settings.threads, &bytes));
    WriteOutputFile(file, bytes, settings.sync);
}

bool IsCompletePlate(const fs::path& file, int32_t width, int32_t height) {
    std::error_code error;
    // symlink_status does not follow a link, so a link to a good plate is still refused.
    if (file == kStandardStream || fs::symlink_status(file, error).type() != fs::file_type::regular) return false;
    try {
        PlateReader reader(file);
        if (reader.Width() != width || reader.Height() != height) return false;
        // The pixels are thrown away; reading them finds a file cut short behind an intact header.
        reader.Read(std::nullopt, 1);
        return true;
    } catch (const std::exception&) {
        // Any failure counts as incomplete, even a codec module that does not load.
        return false;
    }
}

}  // namespace vmx::renderer
