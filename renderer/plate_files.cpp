/*
 * Reads and writes image plates through a codec module that is loaded at run time. The first use
 * finds and loads the module, and the outcome, codec or problem text, is kept for the rest of the
 * process. The codec reports failures as strings, which become png::ImageError here. A reader
 * opens its source on construction, answers size and depth from it, then gives up source and
 * buffer once the pixels are read. Writing encodes in memory first, so a failed encode leaves the
 * target file untouched.
 */
#include "renderer/plate_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include <sys/stat.h>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include "png/png_io.h"
#include "renderer/output_file.h"
#include "renderer/plate_codec.h"

namespace vmx::renderer {
namespace {

namespace fs = std::filesystem;

// Lower case and without the dot, since IsPlateName lowers a name's extension before comparing.
constexpr std::array<std::string_view, 6> kPlateExtensions = {"exr", "sxr", "mxr", "tif", "tiff", "dpx"};

// The module beside the program, or where an install put it (<prefix>/lib/vellumark).
fs::path CodecFile() {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    const fs::path folder = error ? fs::path(".") : program.parent_path();
    const fs::path beside = folder / VMX_PLATE_CODEC_FILE_NAME;
    const fs::path installed = folder / ".." / "lib" / "vellumark" / VMX_PLATE_CODEC_FILE_NAME;
    // When neither file exists the path beside the program is returned, so that is the one the
    // load error names.
    return !fs::exists(beside, error) && fs::exists(installed, error) ? installed : beside;
}

// Either codec is set or problem says why it is not; TheCodec relies on this.
struct Loaded {
    PlateCodec* codec = nullptr;
    std::string problem;
};

// Loaded once, on first use, and never unloaded: the plates it made may outlive any caller.
const Loaded& Codec() {
    // A failed load is kept too: later calls repeat the same problem without trying again.
    // Concurrent first callers wait for this initialiser.
    static const Loaded loaded = [] {
        Loaded l;
#if defined(_WIN32)
        l.problem = "this vmx-render is built without OpenImageIO and reads and writes PNG only";
#else
        const fs::path file = CodecFile();
        // RTLD_NOW makes an unresolved function fail here, where it can be reported, and not at a
        // later call.
        void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char* why = ::dlerror();
            l.problem = "EXR, TIFF and DPX need " + file.string() +
                        ", the part of vmx-render built with OpenImageIO, and it does not load (" +
                        (why != nullptr ? why : "no reason given") + ")";
            return l;
        }
        const auto entry = reinterpret_cast<PlateCodecEntry>(::dlsym(module, kPlateCodecEntry));
        l.codec = entry != nullptr ? entry(kPlateCodecVersion) : nullptr;
        if (l.codec == nullptr) l.problem = file.string() + " is not the plate module of this vmx-render";
#endif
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

}  // namespace

bool IsPlateName(std::string_view name) {
    const size_t dot = name.rfind('.');
    // A dot inside a folder name is no extension: in "shot.v2/frame" a slash follows the last dot,
    // so the answer is false.
    if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return false;
    std::string extension(name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(kPlateExtensions.begin(), kPlateExtensions.end(), extension) != kPlateExtensions.end();
}

// Members are destroyed in reverse order, so source goes before the bytes it was opened on.
struct PlateReader::State {
    std::vector<uint8_t> bytes;  // a FIFO's or device's contents, read first
    std::unique_ptr<PlateSource> source;
};

PlateReader::PlateReader(const fs::path& file) : state_(std::make_unique<State>()) {
    PlateCodec& codec = TheCodec();
    std::error_code error;
    const bool regular = fs::is_regular_file(file, error);
    if (!regular) {
        if (!fs::exists(file, error)) throw png::ImageError("no such file");
        // A stream's size is unknown beforehand, so emptiness is checked after reading.
        state_->bytes = png::ReadWholeFile(file);
        if (state_->bytes.empty()) throw png::ImageError("empty file");
    } else if (fs::file_size(file, error) == 0) {
        throw png::ImageError("empty file");
    }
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
    // Ends the reader's use: Width, Height, FileDepth and Read all need source. It is released
    // before the bytes it was given, and the swap frees their memory, which clear() need not do.
    state_->source.reset();
    std::vector<uint8_t>().swap(state_->bytes);
    return plate;
}

void WritePlateFile(const fs::path& file, const Plate& plate, const PlateWriteSettings& settings) {
    std::vector<uint8_t> bytes;
    Check(TheCodec().Encode(file, plate, settings.compression, settings.threads, &bytes));
    WriteOutputFile(file, bytes, settings.sync);
}

bool IsCompletePlate(const fs::path& file, int32_t width, int32_t height) {
    struct stat target {};
    if (file == kStandardStream || ::lstat(file.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
    try {
        PlateReader reader(file);
        if (reader.Width() != width || reader.Height() != height) return false;
        // The pixels are dropped; only reading without an exception matters, as a cut-off file can
        // still have a good header.
        reader.Read(std::nullopt, 1);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace vmx::renderer
