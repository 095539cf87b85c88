#include "cli/render_job.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "host/boundary_text.h"
#include "host/checked_size.h"
#include "host/composite.h"
#include "host/composite_depth.h"
#include "host/frame.h"
#include "host/mask_mix.h"
#include "host/region.h"
#include "host/world_rows.h"
#include "png/png_io.h"
#include "cli/image_ops.h"
#include "cli/memory_budget.h"
#include "cli/output_file.h"
#include "cli/plate_files.h"
#include "png/png_io.h"
#include "cli/stop.h"
#include "platform/files.h"

namespace vmx::renderer {
namespace {

namespace fs = std::filesystem;

std::string Name(const fs::path& file) {
    return platform::Utf8(file);
}

std::string InputName(const fs::path& file) {
    return file == "-" ? "standard input" : platform::Utf8(file);
}

struct FrameInput {
    int32_t width = 0, height = 0;
};

// Frame set-up alone, so that an input whose output the plug-in cannot make is refused before
// a pixel is allocated.
HostOutput AskFrameSetup(Session& session, const FrameTask& task, const std::vector<ParamRecord>& controls,
                         const RenderOptions& options, int32_t width, int32_t height) {
    HostOutput out{};
    const ErrorCode code =
        host::AskOutputSize(session.GetHost(), session.GetEffect(), controls, options.quality,
                            Ratio{1, static_cast<uint32_t>(options.downsample)}, width, height, out);
    if (code != ErrNone) {
        std::string reason =
            InputName(task.input) + ": the plug-in's frame set-up failed with code " + std::to_string(code);
        if ((out.outFlags & OutFlagShowMessage) != 0 && out.message[0] != '\0')
            reason += ": " + OneLine(host::FieldText(out.message));
        throw FrameError(reason);
    }
    return out;
}

FrameInput CheckOutputSize(Session& session, const FrameTask& task, const std::vector<ParamRecord>& controls,
                           const RenderOptions& options, FrameInput original, FrameInput reduced) {
    const HostOutput out = AskFrameSetup(session, task, controls, options, reduced.width, reduced.height);
    const auto fits = [&](int32_t extent, bool across) {
        if (extent <= 0) return false;
        return !host::HeldAtLimit(extent, options.downsample, [&] {
            const int32_t side = across ? reduced.width : reduced.height;
            if (side <= 0) return extent;
            const HostOutput smaller =
                AskFrameSetup(session, task, controls, options, across ? side - 1 : reduced.width,
                              across ? reduced.height : side - 1);
            return across ? smaller.width : smaller.height;
        });
    };
    if (!fits(out.width, true) || !fits(out.height, false))
        throw FrameError(InputName(task.input) + ": the image is " + std::to_string(original.width) + " x " +
                         std::to_string(original.height) +
                         " pixels; at these settings its shadow layer would pass " +
                         "the plug-in's limit of " + std::to_string(host::kOutputSideLimit) + " pixels on each axis");
    host::WorldLayout layout;
    if (host::ComputeWorldLayout(out.width, out.height, 4, 0, &layout) != ErrNone ||
        host::ComputeWorldLayout(reduced.width, reduced.height, 4, 0, &layout) != ErrNone ||
        !host::CheckedMul(uint64_t(original.width) * 4, static_cast<uint64_t>(original.height)))
        throw FrameError(InputName(task.input) + ": the image is larger than the host can hold");
    return FrameInput{out.width, out.height};
}

// The --mask file for a frame, its header read: the same size as the frame, or refused.
std::unique_ptr<png::PngDecoder> OpenMask(const RenderOptions& options, const FrameTask& task,
                                          FrameInput original) {
    if (options.mask.empty()) return nullptr;
    std::error_code error;
    if (fs::equivalent(options.mask, task.output, error))
        throw FrameError(Name(task.output) + ": is the mask file itself; it is not overwritten");
    std::unique_ptr<png::PngDecoder> decoder;
    try {
        decoder = std::make_unique<png::PngDecoder>(fs::path(options.mask));
    } catch (const png::ImageError& e) {
        throw FrameError(options.mask + ": " + e.what());
    }
    if (decoder->Width() != original.width || decoder->Height() != original.height)
        throw FrameError(options.mask + ": the mask is " + std::to_string(decoder->Width()) + " x " +
                         std::to_string(decoder->Height()) + " pixels, the frame " + InputName(task.input) +
                         " is " + std::to_string(original.width) + " x " + std::to_string(original.height));
    return decoder;
}

// Rec. 709's weights in ten-thousandths: a grey pixel keeps its level.
uint8_t GreyLevel(Pixel8 p) {
    return static_cast<uint8_t>((2126u * p.red + 7152u * p.green + 722u * p.blue + 5000u) / 10000u);
}

// The mask's levels at the frame's (reduced) size: its alpha, or its grey level when the file
// has no alpha, reduced as the input is.
host::MaskPlane DecodeMask(host::Host& host, png::PngDecoder& decoder, const std::string& name, int32_t n,
                           FrameInput reduced) {
    const int32_t width = decoder.Width(), height = decoder.Height();
    std::vector<Pixel8> full(static_cast<size_t>(width) * static_cast<size_t>(height));
    try {
        decoder.Decode(reinterpret_cast<uint8_t*>(full.data()), ptrdiff_t{width} * 4);
    } catch (const png::ImageError& e) {
        throw FrameError(name + ": " + e.what());
    }
    if (!decoder.HasAlpha())
        for (Pixel8& p : full) p.alpha = GreyLevel(p);
    host::MaskPlane plane{reduced.width, reduced.height, {}};
    plane.levels.resize(static_cast<size_t>(reduced.width) * static_cast<size_t>(reduced.height));
    if (n == 1) {
        for (size_t i = 0; i < full.size(); ++i) plane.levels[i] = full[i].alpha;
        return plane;
    }
    host::OwnedWorld small = host.MakeWorld(reduced.width, reduced.height);
    Downsample(full.data(), width, width, height, n, *small);
    for (int32_t y = 0; y < reduced.height; ++y)
        for (int32_t x = 0; x < reduced.width; ++x)
            plane.levels[static_cast<size_t>(y) * reduced.width + x] = small.At8(x, y).alpha;
    return plane;
}

bool MasksOrMixes(const RenderOptions& options) {
    return !options.mask.empty() || !options.mix.Empty();
}

// A frame whose header is read and whose output size is known: all that is needed to tell
// its memory before anything large is allocated.
struct OpenedFrame {
    std::unique_ptr<png::PngDecoder> decoder, mask;
    std::unique_ptr<PlateReader> plate;  // an input in one of the library's formats
    bool atDepth = false;                // made as a plate (plate.h) rather than as the 8-bit world alone
    FrameInput original, reduced, output;
    std::vector<ParamRecord> controls;
    int32_t bandMargin = 0;  // rows a band's world holds beyond its share
    uint64_t decoderBytes = 0;
    FrameMemory memory;
};

// A frame at its own depth: the plate, with all its channels, lives throughout; the file
// written is assembled in memory beside a copy at the output's depth.
FrameMemory WithPlate(FrameMemory memory, const OpenedFrame& frame, const RenderOptions& options) {
    if (!frame.atDepth) return memory;
    const uint64_t samples = uint64_t(frame.original.width) * uint64_t(frame.original.height) * 8 * 4;
    const uint64_t written =
        options.layer ? uint64_t(frame.output.width) * uint64_t(frame.output.height) * 16 : samples;
    memory.plate = samples;
    memory.encoding = std::max(memory.encoding, 2 * written);
    return memory;
}

int EncodeThreads(int threads) {
    return std::max(1, threads > 0 ? threads : static_cast<int>(std::thread::hardware_concurrency()));
}

OpenedFrame OpenFrame(Session& session, const RenderOptions& options, const FrameTask& task, int threads) {
    std::error_code error;
    if (fs::equivalent(task.input, task.output, error))
        throw FrameError(Name(task.output) + ": is the input file itself; it is not overwritten");

    // A PNG is never typed: reading a terminal would only wait.
    if (task.input == "-" && platform::IsTerminal(platform::kStandardInput))
        throw FrameError("standard input is a terminal; give a file or pipe a PNG into it");
    OpenedFrame frame;
    try {
        if (task.input != "-" && IsPlateName(Name(task.input))) {
            frame.plate = std::make_unique<PlateReader>(task.input);
        } else {
            // A 16-bit PNG stays at 16 bits unless 8 are asked for.
            const png::PngSamples samples = options.depth == Depth::U8 ? png::PngSamples::Eight
                                                                       : png::PngSamples::AsStored;
            frame.decoder =
                task.input == "-"
                    ? std::make_unique<png::PngDecoder>(platform::kStandardInput, png::PngReader::Fastest, samples)
                    : std::make_unique<png::PngDecoder>(task.input, png::PngReader::Fastest, samples);
        }
    } catch (const png::ImageError& e) {
        throw FrameError(InputName(task.input) + ": " + e.what());
    }
    const int32_t n = options.downsample;
    frame.atDepth = frame.plate != nullptr || (frame.decoder && frame.decoder->Bits() == 16) ||
                    IsPlateName(Name(task.output)) || (options.depth && *options.depth != Depth::U8);
    if (frame.atDepth && n != 1)
        throw FrameError(InputName(task.input) +
                         ": --downsample makes previews of 8-bit PNGs written as PNG only, not of plates at "
                         "their own depth or in other formats");
    if (frame.atDepth && MasksOrMixes(options))
        throw FrameError(
            InputName(task.input) +
            ": --mask and --mix take 8-bit PNGs written as PNG only, not plates at their own depth "
            "or in other formats");
    frame.original = frame.plate ? FrameInput{frame.plate->Width(), frame.plate->Height()}
                                 : FrameInput{frame.decoder->Width(), frame.decoder->Height()};
    frame.reduced = FrameInput{(frame.original.width + n - 1) / n, (frame.original.height + n - 1) / n};
    frame.controls = ControlsAt(options, session.Declared(), task.number);
    frame.output = CheckOutputSize(session, task, frame.controls, options, frame.original, frame.reduced);
    frame.mask = OpenMask(options, task, frame.original);
    const Ratio ratio{1, static_cast<uint32_t>(n)};
    const host::ShadowReach reach = host::ReachOf(frame.controls, options.quality, ratio, ratio);
    frame.bandMargin = reach.top + reach.bottom;
    const int bands = host::ChooseBands(frame.output.height, frame.output.width, reach,
                                        session.GetHost().FrameThreads());
    frame.decoderBytes = frame.decoder ? frame.decoder->WorkingBytes() : 0;
    frame.memory = EstimateFrameMemory(frame.original.width, frame.original.height, frame.output.width,
                                       frame.output.height, n, options.layer, EncodeThreads(threads),
                                       frame.decoderBytes, bands, frame.bandMargin, MasksOrMixes(options));
    frame.memory = WithPlate(frame.memory, frame, options);
    return frame;
}

// The same frame's estimate in fewer bands.
FrameMemory InBands(const OpenedFrame& frame, const RenderOptions& options, int threads, int bands) {
    return WithPlate(
        EstimateFrameMemory(frame.original.width, frame.original.height, frame.output.width,
                            frame.output.height, options.downsample, options.layer, EncodeThreads(threads),
                            frame.decoderBytes, bands, frame.bandMargin, MasksOrMixes(options)),
        frame, options);
}

bool IsExrName(const FrameTask& task) {
    std::string extension = platform::Utf8(task.output.extension());
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".exr" || extension == ".sxr" || extension == ".mxr";
}

// The depth the output is written at: --depth, else the input's; a PNG holds 8 or 16 bits,
// an EXR half or float.
Depth OutputDepth(const RenderOptions& options, const FrameTask& task, Depth input) {
    const Depth depth = options.depth.value_or(input);
    const bool deep = depth == Depth::Half || depth == Depth::Float;
    if (!IsPlateName(Name(task.output)) && deep) return Depth::U16;
    if (IsExrName(task) && !deep) return Depth::Half;
    return depth;
}

// EXR's colour is premultiplied and PNG's straight; the other formats keep the plate's.
bool OutputPremultiplied(const FrameTask& task, bool plate) {
    if (IsExrName(task)) return true;
    if (!IsPlateName(Name(task.output))) return false;
    return plate;
}

void WritePlate(const RenderOptions& options, const FrameTask& task, Plate& plate, Depth depth, int threads) {
    // Divided by the alpha before samples get fewer bits, multiplied after they get more.
    const bool premultiplied = OutputPremultiplied(task, plate.premultiplied);
    if (!premultiplied) SetPremultiplied(plate, false);
    if (plate.depth != depth) ConvertDepth(plate, depth);
    SetPremultiplied(plate, premultiplied);
    if (IsPlateName(Name(task.output))) {
        WritePlateFile(task.output, plate, PlateWriteSettings{options.compression, threads, options.sync});
        return;
    }
    png::PngWriteSettings settings;
    settings.level = options.pngLevel;
    settings.filter = options.pngFilter;
    settings.threads = threads;
    settings.sync = options.sync;
    if (plate.x != 0 || plate.y != 0) settings.offset = std::make_pair(plate.x, plate.y);
    if (plate.depth == Depth::U8) {
        std::vector<uint8_t> pixels(size_t(plate.width) * size_t(plate.height) * 4);
        PlateToWorldPixels(plate, pixels.data(), ptrdiff_t{plate.width} * 4);
        WritePngFile(task.output, pixels.data(), ptrdiff_t{plate.width} * 4, plate.width, plate.height, settings);
        return;
    }
    WritePng16File(task.output, plate, settings);
}

// The alpha of the plate as the plug-in takes it, in the world's alpha bytes.
void FillAlpha(Plate& plate, PixelWorld& world) {
    ForSamples(plate.depth, [&](auto sample) {
        using T = decltype(sample);
        const host::SampleRows<T> rows = plate.Rows<T>();
        for (int32_t y = 0; y < plate.height; ++y) {
            const T* from = rows.Row(y);
            Pixel8* to = host::RowOf<Pixel8>(world, y);
            for (int32_t x = 0; x < plate.width; ++x) {
                const T* p = from + ptrdiff_t{x} * plate.channels;
                to[x] = Pixel8{plate.alpha < 0 ? uint8_t{255} : host::Alpha8(p[plate.alpha]), 0, 0, 0};
            }
        }
    });
}

int32_t LayerOrigin(const FrameTask& task, int64_t plate, int32_t origin) {
    const int64_t at = plate - int64_t{origin};
    if (at < INT32_MIN + 1 || at > INT32_MAX)
        throw FrameError(InputName(task.input) + ": the shadow layer would lie at " + std::to_string(at) +
                         ", beyond what a file's position can hold");
    return static_cast<int32_t>(at);
}

// The frame at its own depth: the plate read whole, its alpha drawn on by the plug-in, the
// composite (or the layer) at the plate's depth, written at the output's.
void FinishPlate(Session& session, const RenderOptions& options, const FrameTask& task, OpenedFrame& opened,
                 int threads, const std::function<ErrorCode(int32_t, int32_t)>& progress) {
    const FrameInput size = opened.original;
    host::OwnedWorld layer;
    const ErrorCode made = session.GetHost().TryMakeWorld(size.width, size.height, 0, &layer);
    if (made != ErrNone)
        throw FrameError(InputName(task.input) + ": the host cannot make a " + std::to_string(size.width) + " x " +
                         std::to_string(size.height) + " layer (code " + std::to_string(made) + ")");
    Plate plate;
    try {
        if (opened.plate) {
            plate = opened.plate->Read(options.depth, threads);
            opened.plate.reset();
            FillAlpha(plate, *layer);
        } else if (opened.decoder->Bits() == 16) {
            plate.depth = Depth::U16;
            plate.width = size.width;
            plate.height = size.height;
            plate.Allocate();
            opened.decoder->Decode(plate.samples.data(), plate.RowBytes());
            opened.decoder.reset();
            FillAlpha(plate, *layer);
            if (options.depth) ConvertDepth(plate, *options.depth);
        } else {
            opened.decoder->Decode(layer->pixels, layer->rowBytes);
            opened.decoder.reset();
            plate = PlateOfWorld(*layer);
            if (options.depth) ConvertDepth(plate, *options.depth);
        }
    } catch (const png::ImageError& e) {
        throw FrameError(InputName(task.input) + ": " + e.what());
    }

    host::FrameRequest request;
    request.input = layer.get();
    request.params = opened.controls;
    request.quality = options.quality;
    request.downsampleX = request.downsampleY = Ratio{1, 1};
    request.maxBands = opened.memory.bands;
    request.progress = progress;
    host::Frame frame = host::RenderFrame(session.GetEffect(), request);
    if (frame.code != ErrNone) throw FrameError(InputName(task.input) + ": " + host::FailureReason(frame));
    layer = host::OwnedWorld();

    const Depth depth = OutputDepth(options, task, plate.depth);
    try {
        if (options.layer) {
            Plate shadow;
            shadow.depth = depth;
            shadow.width = frame.output->width;
            shadow.height = frame.output->height;
            shadow.premultiplied = OutputPremultiplied(task, plate.premultiplied);
            shadow.x = LayerOrigin(task, plate.x, frame.originX);
            shadow.y = LayerOrigin(task, plate.y, frame.originY);
            shadow.meta = plate.meta;
            shadow.display = host::PixelRect{0, 0, plate.width, plate.height};
            plate = Plate();
            shadow.Allocate();
            ForSamples(depth, [&](auto sample) {
                using T = decltype(sample);
                host::LayerRect(shadow.Rows<T>(), host::PixelRect{0, 0, shadow.width, shadow.height},
                                host::LayerPlacement{frame.output.get(), 0, 0}, shadow.premultiplied, threads);
            });
            WritePlate(options, task, shadow, depth, threads);
        } else {
            const auto opacity = static_cast<Fixed16>(
                options.opacity.Empty() ? 100 * Fixed16One : options.opacity.At(task.number));
            ForSamples(plate.depth, [&](auto sample) {
                using T = decltype(sample);
                host::CompositeRect(plate.Rows<T>(), host::PixelRect{0, 0, plate.width, plate.height},
                                    host::LayerPlacement{frame.output.get(), frame.originX, frame.originY}, opacity,
                                    options.blend, plate.premultiplied, threads);
            });
            WritePlate(options, task, plate, depth, threads);
        }
    } catch (const png::ImageError& e) {
        throw FrameError(Name(task.output) + ": " + e.what());
    }
}

void FinishFrame(Session& session, const RenderOptions& options, const FrameTask& task, OpenedFrame& opened,
                 int threads, const std::function<ErrorCode(int32_t, int32_t)>& progress = {}) {
    if (opened.atDepth) return FinishPlate(session, options, task, opened, threads, progress);
    const int32_t n = options.downsample;
    const FrameInput original = opened.original, reduced = opened.reduced;
    host::Host& host = session.GetHost();
    host::OwnedWorld layer;
    const ErrorCode made = host.TryMakeWorld(reduced.width, reduced.height, 0, &layer);
    if (made != ErrNone)
        throw FrameError(InputName(task.input) + ": the host cannot make a " + std::to_string(reduced.width) +
                         " x " + std::to_string(reduced.height) + " layer (code " + std::to_string(made) +
                         ")");
    try {
        if (n == 1) {
            opened.decoder->Decode(layer->pixels, layer->rowBytes);
        } else {
            std::vector<Pixel8> full(static_cast<size_t>(original.width) *
                                     static_cast<size_t>(original.height));
            opened.decoder->Decode(reinterpret_cast<uint8_t*>(full.data()), ptrdiff_t{original.width} * 4);
            Downsample(full.data(), original.width, original.width, original.height, n, *layer);
        }
    } catch (const png::ImageError& e) {
        throw FrameError(InputName(task.input) + ": " + e.what());
    }
    opened.decoder.reset();

    host::FrameRequest request;
    request.input = layer.get();
    request.params = opened.controls;
    request.quality = options.quality;
    request.downsampleX = request.downsampleY = Ratio{1, static_cast<uint32_t>(n)};
    request.maxBands = opened.memory.bands;
    request.progress = progress;
    host::Frame frame = host::RenderFrame(session.GetEffect(), request);
    if (frame.code != ErrNone) throw FrameError(InputName(task.input) + ": " + host::FailureReason(frame));

    png::PngWriteSettings settings;
    settings.level = options.pngLevel;
    settings.filter = options.pngFilter;
    settings.threads = threads;
    settings.sync = options.sync;
    try {
        if (options.layer) {
            // A PNG offset is a signed 32-bit number other than INT32_MIN, so every origin but
            // INT32_MIN has one.
            if (frame.originX == INT32_MIN || frame.originY == INT32_MIN)
                throw FrameError(InputName(task.input) + ": the plug-in placed the input at (" +
                                 std::to_string(frame.originX) + ", " + std::to_string(frame.originY) +
                                 ") in its layer, an offset that a PNG file cannot hold");
            settings.offset = std::make_pair(-frame.originX, -frame.originY);
            WritePngFile(task.output, frame.output->pixels, frame.output->rowBytes, frame.output->width,
                         frame.output->height, settings);
        } else {
            const auto opacity = static_cast<Fixed16>(
                options.opacity.Empty() ? 100 * Fixed16One : options.opacity.At(task.number));
            // Without --mask and --mix the composite is written as it is, byte for byte.
            host::OwnedWorld source;
            if (MasksOrMixes(options)) {
                source = host.MakeWorld(layer->width, layer->height);
                for (int32_t y = 0; y < layer->height; ++y)
                    std::memcpy(host::RowOf<Pixel8>(*source, y), host::RowOf<const Pixel8>(*layer, y),
                                size_t(layer->width) * sizeof(Pixel8));
            }
            host::Composite(*layer, *frame.output, frame.originX, frame.originY, opacity, options.blend,
                            threads);
            if (source) {
                std::optional<host::MaskPlane> mask;
                if (opened.mask) mask = DecodeMask(host, *opened.mask, options.mask, n, reduced);
                const auto mix = static_cast<Fixed16>(options.mix.Empty() ? int64_t{Fixed16One}
                                                                          : options.mix.At(task.number));
                host::MaskMix(*layer, *source, mask ? &*mask : nullptr, mix, options.maskInvert, threads);
            }
            WritePngFile(task.output, layer->pixels, layer->rowBytes, layer->width, layer->height, settings);
        }
    } catch (const png::ImageError& e) {
        throw FrameError(Name(task.output) + ": " + e.what());
    }
}

template <typename Step>
auto ReportingMemory(const FrameTask& task, Step step) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        throw FrameError(InputName(task.input) + ": not enough memory for this frame");
    }
}

// The file a frame writes: the composite at the input's size (divided by --downsample), or
// the layer at the size the plug-in's frame set-up asked for.
bool OutputComplete(const RenderOptions& options, const FrameTask& task, const OpenedFrame& frame) {
    const FrameInput& size = options.layer ? frame.output : frame.reduced;
    if (IsPlateName(Name(task.output))) return IsCompletePlate(task.output, size.width, size.height);
    return IsCompletePng(task.output, size.width, size.height);
}

// One frame of a run: with --skip-existing left when its output is complete, else refused when
// it alone passes the budget and started when it fits. Returns whether it was left.
bool RenderBudgeted(Session& session, const RenderOptions& options, const FramePlan& plan,
                    const FrameTask& task, int threads, MemoryBudget& budget,
                    const std::function<ErrorCode(int32_t, int32_t)>& progress) {
    return ReportingMemory(task, [&] {
        OpenedFrame frame = OpenFrame(session, options, task, threads);
        plan.Claim(task);
        if (options.skipExisting && OutputComplete(options, task, frame)) return true;
        // A budget that cannot hold the bands' worlds gets fewer bands, down to one call.
        while (frame.memory.bands > 1 && frame.memory.Peak() > budget.Bytes())
            frame.memory = InBands(frame, options, threads, frame.memory.bands / 2);
        const uint64_t need = frame.memory.Peak();
        if (need > budget.Bytes())
            throw FrameError(InputName(task.input) + ": the frame needs about " + MemoryText(need) +
                             " of memory, more than the memory budget of " + MemoryText(budget.Bytes()) +
                             " (--memory)");
        if (!budget.Admit(need, StopRequested)) throw FrameError(InputName(task.input) + ": stopped");
        struct Admitted {
            MemoryBudget& budget;
            uint64_t bytes;
            ~Admitted() { budget.Release(bytes); }
        } admitted{budget, need};
        FinishFrame(session, options, task, frame, threads, progress);
        return false;
    });
}

uint64_t WorldBytes(int32_t width, int32_t height) {
    host::WorldLayout layout;
    if (host::ComputeWorldLayout(width, height, 4, 0, &layout) != ErrNone) return UINT64_MAX / 8;
    return host::BlockFootprint(layout.bytes);
}

}  // namespace

FrameMemory EstimateFrameMemory(int32_t width, int32_t height, int32_t outputWidth, int32_t outputHeight,
                                int32_t downsample, bool layer, int threads, uint64_t decoderBytes, int bands,
                                int32_t bandMargin, bool masked) {
    FrameMemory m;
    const int32_t reducedWidth = (width + downsample - 1) / downsample;
    const int32_t reducedHeight = (height + downsample - 1) / downsample;
    m.decoding = decoderBytes + (downsample > 1 ? uint64_t(width) * uint64_t(height) * 4 : 0);
    m.inputWorld = WorldBytes(reducedWidth, reducedHeight);
    m.outputWorld = WorldBytes(outputWidth, outputHeight);
    // The blur's planes: the inverted alpha, a 16-bit intermediate and a column accumulator
    // of 8 bytes per pixel of the longer side; the shift's scratch line of deep pixels. Bands
    // run at once, each with these for its own world, and the world itself.
    m.bands = std::max(1, std::min(bands, outputHeight));
    const int32_t bandHeight =
        m.bands == 1 ? outputHeight : std::min(outputHeight, (outputHeight + m.bands - 1) / m.bands + bandMargin);
    const uint64_t pixels = uint64_t(outputWidth) * uint64_t(bandHeight);
    const uint64_t side = static_cast<uint64_t>(std::max(outputWidth, bandHeight));
    // A band also wakes a thread, whose stack and heap the process holds while it renders:
    // 1 MiB for them, measured on the resident test's frames.
    const uint64_t perBand = host::BlockFootprint(pixels) + host::BlockFootprint(pixels * 2) +
                             host::BlockFootprint(side * 8) + host::BlockFootprint((side + 1) * 8) +
                             (m.bands > 1 ? WorldBytes(outputWidth, bandHeight) + (uint64_t{1} << 20) : 0);
    m.plugin = perBand * static_cast<uint64_t>(m.bands);
    // The encoder (png/png_write.cpp): the deflated strips and the file assembled from them,
    // each at most deflateBound of the raw rows, and per thread a strip being filtered, its
    // deflate buffer and zlib's state (about 270 KiB at every level).
    const int32_t imageWidth = layer ? outputWidth : reducedWidth;
    const int32_t imageHeight = layer ? outputHeight : reducedHeight;
    const uint64_t line = 1 + uint64_t(imageWidth) * 4;
    const uint64_t raw = line * uint64_t(imageHeight);
    const uint64_t rowsPerStrip = static_cast<uint64_t>(png::PngRowsPerStrip(imageWidth, imageHeight));
    const uint64_t strips = (uint64_t(imageHeight) + rowsPerStrip - 1) / std::max<uint64_t>(rowsPerStrip, 1);
    const uint64_t bound = raw + raw / 1000 + (strips + 1) * 64;
    m.encoding = 2 * bound + uint64_t(threads) * (2 * rowsPerStrip * line + (uint64_t{512} << 10));
    // The input kept for the mix, the mask's levels, and the mask decoded at full size with a
    // decoder like the input's (and its reduction).
    if (masked && !layer)
        m.masking = 2 * m.inputWorld + uint64_t(reducedWidth) * uint64_t(reducedHeight) + decoderBytes +
                    uint64_t(width) * uint64_t(height) * 4;
    return m;
}

FrameMemory EstimateFileMemory(Session& session, const RenderOptions& options, const FrameTask& task,
                               int threads) {
    return ReportingMemory(task, [&] { return OpenFrame(session, options, task, threads).memory; });
}

bool OutputIsComplete(Session& session, const RenderOptions& options, const FrameTask& task) {
    return ReportingMemory(
        task, [&] { return OutputComplete(options, task, OpenFrame(session, options, task, 1)); });
}

void RenderFile(Session& session, const RenderOptions& options, const FrameTask& task, int threads) {
    ReportingMemory(task, [&] {
        OpenedFrame frame = OpenFrame(session, options, task, threads);
        FinishFrame(session, options, task, frame, threads);
    });
}

size_t RenderAll(Session& session, const RenderOptions& options, const FramePlan& plan, Console& console,
                 size_t* skipped) {
    const size_t total = plan.Count();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    MemoryBudget budget(options.memory ? *options.memory : DefaultMemoryBudget());
    // Blocks the host keeps for reuse lie outside the frames' accounts: a small share.
    host::SetBlockCacheLimit(std::min<uint64_t>(uint64_t{512} << 20, budget.Bytes() / 16));
    size_t jobs = std::min<size_t>(options.jobs > 0 ? static_cast<size_t>(options.jobs) : cores, total);
    if (options.jobs == 0 && jobs > 1) {
        // As many as the first frame's estimate fits into the budget (beside other frames, in one
        // call); a FIFO is not opened twice.
        session.GetHost().SetFrameThreads(1);
        const FrameTask first = plan.Task(0);
        std::error_code error;
        if (fs::is_regular_file(first.input, error)) {
            try {
                const uint64_t need = EstimateFileMemory(session, options, first, 0).Peak();
                jobs = std::clamp<size_t>(static_cast<size_t>(budget.Bytes() / std::max<uint64_t>(need, 1)),
                                          1, jobs);
            } catch (const std::exception&) {
                // The frame reports its own failure when its turn comes.
            }
        }
    }
    // Each frame spreads its rows and its compression over threads as well; share the cores
    // out between the jobs.
    const int threadsPerJob = jobs > 1 ? static_cast<int>(std::max<size_t>(1, cores / jobs)) : 0;
    session.GetHost().SetIterateThreads(threadsPerJob);
    // Bands only for one job at a time: beside other jobs they cost more than they gave
    // (BM_SequenceJobs at 2, 4 and 8 jobs fell by 8 to 15 % with them).
    session.GetHost().SetFrameThreads(jobs > 1 ? 1 : 0);
    std::function<ErrorCode(int32_t, int32_t)> frameProgress;
    if (!plan.sequence && console.ShowsProgress())
        frameProgress = [&console](int32_t count, int32_t total) {
            console.Progress(count, total, "rendering");
            return ErrorCode{ErrNone};
        };

    std::atomic<size_t> next{0}, done{0}, failed{0}, kept{0};
    const std::string of = " of " + std::to_string(total) + " frames";
    if (plan.sequence) console.Progress(0, static_cast<int64_t>(total), "0" + of);
    const auto work = [&] {
        for (size_t i = next.fetch_add(1); i < total; i = next.fetch_add(1)) {
            if (StopRequested()) break;
            try {
                if (RenderBudgeted(session, options, plan, plan.Task(i), threadsPerJob, budget, frameProgress))
                    kept.fetch_add(1);
            } catch (const std::exception& e) {
                failed.fetch_add(1);
                if (!StopRequested()) console.Error(e.what());
            }
            const size_t finished = done.fetch_add(1) + 1;
            if (plan.sequence)
                console.Progress(static_cast<int64_t>(finished), static_cast<int64_t>(total),
                                 std::to_string(finished) + of);
        }
    };
    std::vector<std::thread> workers;
    for (size_t j = 1; j < jobs; ++j) workers.emplace_back(work);
    work();
    for (std::thread& worker : workers) worker.join();
    if (skipped != nullptr) *skipped = kept.load();
    return failed.load();
}

}  // namespace vmx::renderer
