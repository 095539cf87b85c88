// The inner shadow as a frei0r filter: a thin front end on our host that loads the unchanged
// plug-in file, sets it up as vmx-render does (host::Session), renders every frame with
// host::RenderFrame and composites with host::Composite, so that equal settings give the same
// bytes as vmx-render.
//
// Names and layout are fixed with the other front ends (the contract): the plug-in file is,
// first found, $VMX_INNER_SHADOW_PLUGIN, <this library's folder>/../vellumark/, then
// <this library's folder>/../ (the build tree). Nine parameters: the plug-in's five declared
// controls, normalised to 0..1 over their declared ranges (the angle over one turn), then
// Opacity, Multiply, Draft quality and Layer only.
//
// What frei0r's header promises and the real hosts break, and how this library copes:
//  - "f0r_init and f0r_deinit must not be called more than once", "no concurrent calls":
//    ffmpeg calls them once per filter instance, from the thread that opens the filter, and
//    unloads and reloads the library within one process. Init is counted under a lock and a
//    deinit too many is ignored; the last deinit sets the plug-in down, unloads it and joins
//    the host's worker threads (an instance still alive keeps its plug-in until destroyed).
//    Whatever a call needs is loaded again on demand, so nothing depends on the order.
//  - "f0r_get_plugin_info is called once after init": melt asks before init and from worker
//    threads on every frame. It is answered from constants, loading nothing.
//    f0r_get_param_info comes before f0r_init and before any instance (GStreamer's scan), so
//    the plug-in's declaration is read lazily, once per load of this library, under a lock,
//    and its strings stay until the library is unloaded.
//  - Instances live on after f0r_deinit: melt calls it before it destroys its instances. Each
//    instance holds the loaded plug-in it was made with and stays usable until f0r_destruct.
//  - "For one effect instance only one thread is allowed to execute" update and the parameter
//    calls: melt's threads=N calls f0r_update on one instance from N threads at once, each
//    with a horizontal strip of width x (height / N), the size it constructed the instance
//    with. The instance's lock serialises them, so every strip is a whole, untorn frame of its
//    own; different instances render in parallel through the one loaded plug-in, whose frame
//    commands may run concurrently.
//  - "Width and height must be integer multiples of 8", "frames aligned to 16 bytes": hosts
//    pass any size and whatever their buffers give. Any size the plug-in accepts is rendered,
//    stride width x 4, and frames are read and written a byte at a time as far as alignment
//    goes (memcpy words). A new size is a new instance (f0r_construct is told it). ffmpeg 5.1
//    hands over its own frame buffers, whose rows are padded to 64 bytes: at a width that is
//    not a multiple of 16 the rows are not width x 4 apart, which nothing here can see, and the
//    frame is read skewed. When the process is ffmpeg, such an instance says once how to pad
//    to a multiple of 16 and crop back, as tests/video renders.
//  - time: ffmpeg passes milliseconds and sometimes garbage; it is not used. Hosts animate by
//    setting parameters.
//  - Values outside 0..1: hosts scale or interpolate past the ends, and people type pixels or
//    degrees. They are kept as set (and read back so) and clamped when mapped, NaN to the
//    range's start; the first frame that uses one says so, once per instance and parameter.
//  - A plug-in file that cannot be loaded or set up is a load failure, said in one line:
//    f0r_init gives 0 and f0r_construct no instance. GStreamer then has no element and ffmpeg
//    refuses the filter (it takes only a negative f0r_init as failure, but not a null
//    instance). melt takes neither: it ignores f0r_init and updates a null instance into
//    frames it never filled, so inside MLT the instance passes frames through instead.
//  - No error channel for frames: a frame that fails (out of memory, a plug-in error, a shadow
//    layer the plug-in would cut off at its size limit) gives the input frame unchanged and one
//    line on standard error, once per instance.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/library.h"
#include "platform/process.h"
#include "host/boundary_text.h"
#include "host/composite.h"
#include "host/composite_depth.h"
#include "host/controls.h"
#include "host/frame.h"
#include "host/parallel.h"
#include "host/param_values.h"
#include "host/rgba_rows.h"
#include "host/session.h"
#include "host/world_rows.h"

#pragma GCC visibility push(default)
extern "C" {
#include <frei0r.h>
}
#pragma GCC visibility pop

namespace vmx::frei0r {
namespace {

namespace fs = std::filesystem;
using host::Blend;

// The plug-in's controls first, at their host::ControlIndex, then the bridge's own.
enum Param : int { kOpacity = host::kControlCount, kMultiply, kDraft, kLayerOnly, kParamCount };
constexpr Fixed16 kFullOpacity = 100 * Fixed16One;

// What a user sets, as frei0r values.
struct Values {
    f0r_param_color_t colour{0, 0, 0};
    std::array<double, kParamCount> numbers{};  // the colour's is not used
};

// The loaded plug-in, shared by the instances made while it was loaded.
struct Engine {
    std::unique_ptr<host::Session> session;
    std::string failure;    // why there is no session
    bool reported = false;  // the failure was said (under the library's lock)
};

// What 0..1 spans for a numeric control: the plug-in's declared range (one turn for the
// angle), or the bridge's own for opacity.
struct Span {
    std::string name;
    Fixed16 min = 0, max = 0;
    const char* unit = "";
};
using Spans = std::array<Span, kParamCount>;  // the colour's and the switches' are not used

struct ParamText {
    std::string name, explanation;
    int type = F0R_PARAM_DOUBLE;
};

// What f0r_get_param_info tells: built from the first engine of this load of the library.
struct Declaration {
    std::array<ParamText, kParamCount> params;
};

// Never the current folder: a plug-in file found there would run its code in the host.
fs::path LibraryFolder() {
    const fs::path file = platform::ModuleFileOf(reinterpret_cast<const void*>(&f0r_construct));
    if (file.empty())
        throw std::runtime_error("the frei0r bridge cannot tell where its own file is, so not where the plug-in file is; "
                                 "name it with VMX_INNER_SHADOW_PLUGIN");
    return file.parent_path();
}

fs::path PluginFile() {
    if (const auto chosen = platform::Environment("VMX_INNER_SHADOW_PLUGIN"); chosen && !chosen->empty())
        return platform::PathFromUtf8(*chosen);
    const fs::path folder = LibraryFolder();
    const fs::path installed = folder / ".." / "vellumark" / VMX_PLUGIN_FILE_NAME;
    const fs::path built = folder / ".." / VMX_PLUGIN_FILE_NAME;
    std::error_code error;
    return fs::exists(installed, error) || !fs::exists(built, error) ? installed : built;
}

// The host program, for what it gets wrong: ffmpeg's frame rows, MLT's null instances.
bool RunsInFfmpeg() {
    static const bool ffmpeg = [] {
        const fs::path exe = platform::ProgramFile();
        return exe.stem() == "ffmpeg" || platform::ProgramName() == "ffmpeg";
    }();
    return ffmpeg;
}

bool RunsInMlt() {
    static const bool mlt = platform::ProcessDefines("mlt_factory_init");
    return mlt;
}

std::shared_ptr<Engine> LoadEngine() {
    auto engine = std::make_shared<Engine>();
    try {
        engine->session = std::make_unique<host::Session>(PluginFile(), fs::path(), "the frei0r bridge");
    } catch (const std::exception& error) {
        engine->failure = error.what();
    }
    return engine;
}

double Normalised(Fixed16 value, Fixed16 min, Fixed16 max) {
    return max == min ? 0.0 : (double(value) - min) / (double(max) - min);
}

Spans SpansOf(const Engine& engine) {
    Spans spans;
    spans[kOpacity] = {"Opacity", 0, kFullOpacity, "per cent"};
    if (engine.session == nullptr) return spans;
    for (const host::Control& control : host::kControls) {
        const ParamRecord& declared = engine.session->Declared()[control.index];
        if (control.type == ParamTypeAngle)
            spans[control.index] = {host::FieldText(declared.name), 0, host::kAngleTurn, control.unit};
        else if (control.type == ParamTypeSlider)
            spans[control.index] = {host::FieldText(declared.name), declared.u.slider.validMin,
                                    declared.u.slider.validMax, control.unit};
    }
    return spans;
}

std::string SpanText(const Span& span) {
    return host::FormatFixed(span.min) + " to " + host::FormatFixed(span.max) + " " + span.unit;
}

// The declared defaults as frei0r values (those of the bridge's own controls without a plug-in).
Values Defaults(const Engine& engine, const Spans& spans) {
    Values values;
    values.numbers[kOpacity] = 1.0;
    if (engine.session == nullptr) return values;
    for (const host::Control& control : host::kControls) {
        const ParamRecord& declared = engine.session->Declared()[control.index];
        const Span& span = spans[control.index];
        if (control.type == ParamTypeColor) {
            const Pixel8 colour = declared.u.color.value;
            values.colour = {colour.red / 255.0f, colour.green / 255.0f, colour.blue / 255.0f};
        } else {
            const Fixed16 value =
                control.type == ParamTypeAngle ? declared.u.angle.value : declared.u.slider.value;
            values.numbers[control.index] = Normalised(value, span.min, span.max);
        }
    }
    return values;
}

Declaration Declare(const Engine& engine) {
    Declaration d;
    auto& p = d.params;
    const Spans spans = SpansOf(engine);
    // Without a plug-in there is no declaration to name the controls: its English names.
    static constexpr const char* kNames[] = {"Color", "Angle", "Distance", "Blur", "Intensity"};
    for (const host::Control& control : host::kControls) {
        const size_t i = control.index;
        const int type = control.type == ParamTypeColor ? F0R_PARAM_COLOR : F0R_PARAM_DOUBLE;
        if (engine.session == nullptr)
            p[i] = {kNames[i], "not available: the plug-in file did not load", type};
        else if (control.type == ParamTypeColor)
            p[i] = {host::FieldText(engine.session->Declared()[i].name), control.meaning, type};
        else
            p[i] = {spans[i].name, std::string(control.meaning) + ": 0..1 is " + SpanText(spans[i]), type};
    }
    p[kOpacity] = {spans[kOpacity].name,
                   "the shadow's opacity in the composite: 0..1 is " + SpanText(spans[kOpacity]),
                   F0R_PARAM_DOUBLE};
    p[kMultiply] = {"Multiply", "multiply the shadow into the layer's colour instead of covering it (normal)",
                    F0R_PARAM_BOOL};
    p[kDraft] = {"Draft quality",
                 "place the shadow to whole pixels (quality 0) instead of a fraction of a pixel",
                 F0R_PARAM_BOOL};
    p[kLayerOnly] = {"Layer only", "output the shadow layer cropped to the frame instead of the composite",
                     F0R_PARAM_BOOL};
    return d;
}

void SayLine(const std::string& text) {
    std::fprintf(stderr, "vmx_inner_shadow: %s\n", text.c_str());
}

// Process-wide state of one load of this library. A function-local static, so that it goes
// before the host's worker pool at unloading.
struct Library {
    std::mutex mutex;
    int inits = 0;
    std::shared_ptr<Engine> engine;            // loaded on demand, dropped at the last deinit
    std::unique_ptr<Declaration> declaration;  // kept until unloading: hosts keep its strings
    std::string lastReported;                  // a load that fails again the same way is not said again

    ~Library() {
        engine.reset();
        host::StopWorkers();
    }

    // Loads the plug-in when it is not loaded, and the declaration the first time.
    std::shared_ptr<Engine> CurrentEngine() {
        std::lock_guard lock(mutex);
        return CurrentEngineLocked();
    }

    std::shared_ptr<Engine> CurrentEngineLocked() {
        if (engine == nullptr) engine = LoadEngine();
        if (declaration == nullptr) declaration = std::make_unique<Declaration>(Declare(*engine));
        return engine;
    }

    // A failed load is tried again at an init when nothing is counted: nothing else can have
    // seen it but refusals. (melt makes its filters twice, each with an init.)
    bool Init() {
        std::lock_guard lock(mutex);
        if (inits == 0 && engine != nullptr && engine->session == nullptr) engine.reset();
        const std::shared_ptr<Engine> current = CurrentEngineLocked();
        if (current->session == nullptr) {
            ReportLocked(*current);
            return false;
        }
        lastReported.clear();
        ++inits;
        return true;
    }

    void Report(Engine& failed) {
        std::lock_guard lock(mutex);
        ReportLocked(failed);
    }

    void ReportLocked(Engine& failed) {
        if (failed.reported) return;
        failed.reported = true;
        if (failed.failure == lastReported) return;
        lastReported = failed.failure;
        SayLine(failed.failure +
                (RunsInMlt() ? " (frames pass through unchanged)" : " (the filter cannot be used)"));
    }

    // Loads the plug-in only when nothing was declared yet in this load of the library.
    const Declaration& GetDeclaration() {
        {
            std::lock_guard lock(mutex);
            if (declaration != nullptr) return *declaration;
        }
        CurrentEngine();
        std::lock_guard lock(mutex);
        return *declaration;
    }
};

Library& TheLibrary() {
    static Library library;
    return library;
}

bool IsOn(double v) {
    return v >= 0.5;
}

template <typename Number>
std::string Shortest(Number v) {
    if (std::isnan(v)) return "nan";
    char text[64];
    return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
}

void RowToWorld(const unsigned char* from, uint32_t* to, int64_t width) {
    host::RgbaToWorldRow(from, reinterpret_cast<Pixel8*>(to), width);
}

void RowFromWorld(const uint32_t* from, unsigned char* to, int64_t width) {
    host::WorldToRgbaRow(reinterpret_cast<const Pixel8*>(from), to, width);
}

class Instance {
  public:
    Instance(unsigned width, unsigned height, std::shared_ptr<Engine> engine)
        : width_(static_cast<int32_t>(std::min<unsigned>(width, INT32_MAX))),
          height_(static_cast<int32_t>(std::min<unsigned>(height, INT32_MAX))),
          engine_(std::move(engine)),
          spans_(SpansOf(*engine_)),
          values_(Defaults(*engine_, spans_)) {}

    void Set(const void* param, int index) {
        std::lock_guard lock(mutex_);
        if (index == host::ControlColour)
            std::memcpy(&values_.colour, param, sizeof values_.colour);
        else
            std::memcpy(&values_.numbers[static_cast<size_t>(index)], param, sizeof(double));
    }

    void Get(void* param, int index) {
        std::lock_guard lock(mutex_);
        if (index == host::ControlColour)
            std::memcpy(param, &values_.colour, sizeof values_.colour);
        else
            std::memcpy(param, &values_.numbers[static_cast<size_t>(index)], sizeof(double));
    }

    void Update(const unsigned char* in, unsigned char* out) {
        std::lock_guard lock(mutex_);
        std::string failure;
        try {
            failure = engine_->session != nullptr ? Render(*engine_->session, in, out) : engine_->failure;
        } catch (const std::bad_alloc&) {
            failure = "not enough memory for a " + Size() + " frame";
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (failure.empty()) return;
        if (in != out) std::memcpy(out, in, Pixels() * 4);
        if (!reported_ && engine_->session != nullptr) {  // a load failure was said when it was met
            reported_ = true;
            SayLine(failure + " (frames pass through unchanged)");
        }
    }

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }

  private:
    size_t Pixels() const { return static_cast<size_t>(width_) * static_cast<size_t>(height_); }
    std::string Size() const { return std::to_string(width_) + " x " + std::to_string(height_); }

    // A value outside 0..1 is clamped; the first frame that uses it says so.
    Fixed16 Mapped(int index) {
        const auto n = static_cast<size_t>(index);
        const Span& span = spans_[n];
        const double v = values_.numbers[n];
        const Fixed16 used = host::FixedFromNormalized(v, span.min, span.max);
        if (!(v >= 0 && v <= 1) && !warned_[n]) {
            warned_[n] = true;
            const std::string spans = "(0..1 spans " + SpanText(span) + ")";
            SayLine(span.name + " " + Shortest(v) +
                    (std::isnan(v) ? " is not a number " : " is outside 0..1 ") + spans + "; using " +
                    (used == span.min ? "0" : "1") + " (" + host::FormatFixed(used) + " " + span.unit + ")");
        }
        return used;
    }

    Pixel8 MappedColour() {
        const float channels[] = {values_.colour.r, values_.colour.g, values_.colour.b};
        const Pixel8 used{255, host::UnitByte(channels[0]), host::UnitByte(channels[1]), host::UnitByte(channels[2])};
        bool outside = false;
        for (float c : channels) outside = outside || !(c >= 0 && c <= 1);
        if (outside && !warned_[host::ControlColour]) {
            warned_[host::ControlColour] = true;
            const uint8_t bytes[] = {used.red, used.green, used.blue};
            std::string given, clamped, levels;
            for (int i = 0; i < 3; ++i) {
                if (i > 0) given += ", ", clamped += ", ", levels += ", ";
                given += Shortest(channels[i]);
                clamped += Shortest(bytes[i] / 255.0f);
                levels += std::to_string(bytes[i]);
            }
            SayLine(host::FieldText(engine_->session->Declared()[host::ControlColour].name) + " " + given +
                    " is outside 0..1 (0..1 spans 0 to 255 in each channel); using " + clamped + " (" +
                    levels + ")");
        }
        return used;
    }

    // The plug-in holds an output that would pass its size limit at the limit, cutting the
    // shadow off (host::HeldAtLimit, as vmx-render tells them apart). Empty when the layer fits.
    std::string ShadowCutOff(host::Session& session, std::vector<ParamRecord>& controls,
                             int32_t quality) const {
        const auto ask = [&](int32_t width, int32_t height, HostOutput& out) {
            return host::AskOutputSize(session.GetHost(), session.GetEffect(), controls, quality, Ratio{1, 1}, width,
                                       height, out) == ErrNone;
        };
        HostOutput out{};
        if (!ask(width_, height_, out)) return {};  // the render says why
        const auto held = [&](bool across) {
            return host::HeldAtLimit(across ? out.width : out.height, 1, [&] {
                HostOutput smaller{};
                if ((across ? width_ : height_) <= 0 ||
                    !ask(across ? width_ - 1 : width_, across ? height_ : height_ - 1, smaller))
                    return -1;
                return across ? smaller.width : smaller.height;
            });
        };
        if (!held(true) && !held(false)) return {};
        return "the frame is " + Size() +
               " pixels; at these settings its shadow layer would pass the plug-in's limit of " +
               std::to_string(host::kOutputSideLimit) + " pixels on each axis";
    }

    // The frame through the plug-in into out; the reason when it fails (out then holds the frame
    // as it came when it is in, else what the caller is to overwrite).
    std::string Render(host::Session& session, const unsigned char* in, unsigned char* out) {
        // Bands write their rows of out as they finish, while others still read the rows around
        // theirs: a frame updated in place is read from a copy, any other straight from in.
        const bool inPlace = in == out;
        if (!layer_) {
            // Written whole before it is read, in place; untouched, and so not resident, apart.
            const ErrorCode made =
                session.GetHost().TryMakeWorld(width_, height_, 0, &layer_, host::WorldFill::Unwritten);
            if (made != ErrNone)
                return "the host cannot make a " + Size() + " layer (code " + std::to_string(made) + ")";
        }

        host::FrameRequest request;
        PixelWorld frameSize{};
        frameSize.width = width_, frameSize.height = height_;
        frameSize.extent = HostRect{0, 0, width_, height_};
        request.input = inPlace ? layer_.get() : &frameSize;
        request.params = session.Declared();
        for (const host::Control& control : host::kControls) {
            if (control.type == ParamTypeColor)
                host::SetColour(request.params[control.index], MappedColour());
            else
                host::SetValue(request.params[control.index], Mapped(static_cast<int>(control.index)));
        }
        request.quality = IsOn(values_.numbers[kDraft]) ? 0 : 1;
        const bool layerOnly = IsOn(values_.numbers[kLayerOnly]);
        const Fixed16 opacity = layerOnly ? 0 : Mapped(kOpacity);
        if (std::string cutOff = ShadowCutOff(session, request.params, request.quality); !cutOff.empty())
            return cutOff;

        const unsigned char* source = inPlace ? nullptr : in;  // where the composite reads the layer
        if (inPlace) {
            ToWorld(in, *layer_);
        } else {
            request.fillInput = [&](const HostRect& part, PixelWorld& into, int) {
                for (int32_t y = part.top; y < part.bottom; ++y)
                    RowToWorld(in + static_cast<size_t>(y) * RowBytes() + static_cast<size_t>(part.left) * 4,
                               host::RowOf<uint32_t>(into, y - part.top), part.right - part.left);
            };
        }
        const Blend blend = IsOn(values_.numbers[kMultiply]) ? Blend::Multiply : Blend::Normal;
        // Each band's rows are composited and converted on its own thread as soon as it is done.
        request.finish = [&](const PixelWorld& shadow, int32_t originX, int32_t originY, int32_t first,
                             int32_t end, int threads) -> std::string {
            // The layer rows under output rows [first, end); in 64 bits, as the origin is the
            // plug-in's and may be anything.
            const auto lo = static_cast<int32_t>(std::clamp<int64_t>(int64_t{first} - originY, 0, height_));
            const auto hi = static_cast<int32_t>(std::clamp<int64_t>(int64_t{end} - originY, lo, height_));
            const bool whole = threads != 1;  // one call: the rows go to the workers
            try {
                if (layerOnly)
                    CropToFrame(shadow, originX, originY, lo, hi, whole, out);
                else
                    CompositeToFrame(shadow, originX, originY, opacity, blend, lo, hi, whole, source, out);
            } catch (const std::bad_alloc&) {
                return "not enough memory for a " + Size() + " frame";
            }
            return {};
        };
        host::Frame frame = host::RenderFrame(session.GetEffect(), request);
        if (frame.code != ErrNone) {
            // Bands that finished wrote theirs; the copy still holds the frame as it came.
            if (inPlace) FromWorldRows(*layer_, 0, height_, out);
            return host::FailureReason(frame);
        }
        // Layer rows that no output row lies over: no shadow reaches them.
        const int64_t top = std::clamp<int64_t>(-int64_t{frame.originY}, 0, height_);
        const int64_t bottom = std::clamp<int64_t>(int64_t{frame.output->height} - frame.originY, top, height_);
        const auto clearOrKeep = [&](int64_t first, int64_t end) {
            const auto bytes = static_cast<size_t>(end - first) * RowBytes();
            if (layerOnly)
                std::memset(out + first * RowBytes(), 0, bytes);
            else if (!inPlace)
                std::memcpy(out + first * RowBytes(), in + first * RowBytes(), bytes);
        };
        clearOrKeep(0, top);
        clearOrKeep(bottom, height_);
        return {};
    }

    static constexpr int32_t kRowsPerTask = 16;

    // rows(first, end) over blocks of [begin, end) rows, on the workers when parallel.
    template <typename Rows>
    void ForRowBlocks(int32_t begin, int32_t end, bool parallel, const Rows& rows) const {
        const int64_t tasks = (int64_t{end} - begin + kRowsPerTask - 1) / kRowsPerTask;
        const int threads =
            parallel ? host::ThreadsFor(0, (int64_t{end} - begin) * width_, 1 << 18) : 1;
        host::ParallelFor(tasks, threads, [&](int64_t task) {
            const auto first = static_cast<int32_t>(begin + task * kRowsPerTask);
            rows(first, std::min(end, first + kRowsPerTask));
        });
    }

    template <typename Rows>
    void ForRowBlocks(const Rows& rows) const {
        ForRowBlocks(0, height_, true, rows);
    }

    size_t RowBytes() const { return static_cast<size_t>(width_) * 4; }

    void ToWorld(const unsigned char* in, PixelWorld& world) const {
        ForRowBlocks([&](int32_t first, int32_t end) {
            for (int32_t y = first; y < end; ++y) {
                RowToWorld(in + static_cast<size_t>(y) * RowBytes(), host::RowOf<uint32_t>(world, y), width_);
            }
        });
    }

    void FromWorldRows(const PixelWorld& world, int32_t first, int32_t end, unsigned char* out) const {
        for (int32_t y = first; y < end; ++y)
            RowFromWorld(host::RowOf<uint32_t>(world, y), out + static_cast<size_t>(y) * RowBytes(), width_);
    }

    // The composite of layer rows [begin, end) a block at a time, each block converted from the
    // frame in (or copied out of the layer when in is null; other bands may still be reading
    // either), composited and converted to RGBA while it is in the cache: the composite of rows
    // first..end of the layer is that of a world of them.
    void CompositeToFrame(const PixelWorld& shadow, int32_t originX, int32_t originY, Fixed16 opacity,
                          Blend blend, int32_t begin, int32_t end, bool parallel, const unsigned char* in,
                          unsigned char* out) const {
        std::atomic<bool> outOfMemory{false};
        ForRowBlocks(begin, end, parallel, [&](int32_t first, int32_t last) {
            std::unique_ptr<uint32_t[]> block;
            try {
                block = std::make_unique_for_overwrite<uint32_t[]>(static_cast<size_t>(last - first) * RowBytes() / 4);
            } catch (const std::bad_alloc&) {  // perhaps on a worker, where nothing may escape
                outOfMemory.store(true);
                return;
            }
            PixelWorld rows{};
            rows.pixels = reinterpret_cast<uint8_t*>(block.get());
            rows.rowBytes = static_cast<int32_t>(RowBytes());
            rows.width = width_;
            rows.height = last - first;
            rows.extent = HostRect{0, 0, rows.width, rows.height};
            for (int32_t y = first; y < last; ++y) {
                uint32_t* row = block.get() + static_cast<size_t>(y - first) * width_;
                if (in != nullptr)
                    RowToWorld(in + static_cast<size_t>(y) * RowBytes(), row, width_);
                else
                    std::memcpy(row, host::RowOf<const uint32_t>(*layer_, y), RowBytes());
            }
            const auto rowsOriginY = static_cast<int32_t>(std::min<int64_t>(int64_t{originY} + first, INT32_MAX));
            host::Composite(rows, shadow, originX, rowsOriginY, opacity, blend, 1);
            FromWorldRows(rows, 0, last - first, out + static_cast<size_t>(first) * RowBytes());
        });
        if (outOfMemory.load()) throw std::bad_alloc();
    }

    // The shadow layer's pixels at the frame's rows [begin, end) (frame (x, y) is the layer's
    // (x + originX, y + originY)), transparent black outside the layer.
    void CropToFrame(const PixelWorld& shadow, int32_t originX, int32_t originY, int32_t begin, int32_t end,
                     bool parallel, unsigned char* out) const {
        // In 64 bits: the origin is the plug-in's and may be anything.
        const int64_t firstX = std::clamp<int64_t>(-int64_t{originX}, 0, width_);
        const int64_t endX = std::clamp<int64_t>(int64_t{shadow.width} - originX, firstX, width_);
        ForRowBlocks(begin, end, parallel, [&](int32_t first, int32_t last) {
            for (int32_t y = first; y < last; ++y) {
                unsigned char* to = out + static_cast<size_t>(y) * RowBytes();
                const int64_t sy = int64_t{y} + originY;
                if (sy < 0 || sy >= shadow.height) {
                    std::memset(to, 0, RowBytes());
                    continue;
                }
                const uint32_t* from = host::RowOf<const uint32_t>(shadow, sy);
                std::memset(to, 0, static_cast<size_t>(firstX) * 4);
                if (endX > firstX) RowFromWorld(from + (firstX + originX), to + firstX * 4, endX - firstX);
                std::memset(to + endX * 4, 0, static_cast<size_t>(width_ - endX) * 4);
            }
        });
    }

    const int32_t width_, height_;
    const std::shared_ptr<Engine> engine_;  // before layer_: the world goes back to its host first
    const Spans spans_;
    std::mutex mutex_;
    Values values_;
    host::OwnedWorld layer_;
    bool reported_ = false;
    std::bitset<kParamCount> warned_;
};

bool ValidIndex(int index) {
    return index >= 0 && index < kParamCount;
}

// ffmpeg 5.1 hands frei0r filters frames whose rows are padded to 64 bytes.
void AdviseFfmpegPadding(const Instance& instance) {
    if (!RunsInFfmpeg() || instance.Width() % 16 == 0) return;
    const std::string width = std::to_string(instance.Width()), height = std::to_string(instance.Height());
    SayLine("ffmpeg reads and writes a frame " + width +
            " pixels wide skewed (rows padded to 64 bytes); pad it to a multiple of 16 and crop back: "
            "format=rgba,pad=w=ceil(iw/16)*16:h=ih:color=black@0,frei0r=vmx_inner_shadow:...,crop=" +
            width + ":" + height + ":0:0");
}

}  // namespace
}  // namespace vmx::frei0r

using vmx::frei0r::Instance;
using vmx::frei0r::TheLibrary;

int f0r_init() {
    try {
        return TheLibrary().Init() ? 1 : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

void f0r_deinit() {
    vmx::frei0r::Library& library = TheLibrary();
    std::shared_ptr<vmx::frei0r::Engine> last;
    {
        std::lock_guard lock(library.mutex);
        if (library.inits == 0 || --library.inits > 0) return;
        last.swap(library.engine);
    }
    last.reset();  // sets the plug-in down and unloads it unless an instance still holds it
    vmx::host::StopWorkers();
}

void f0r_get_plugin_info(f0r_plugin_info_t* info) {
    if (info == nullptr) return;
    info->name = "Vellumark Inner Shadow";
    info->author = "the Vellumark Layer Effects developers";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = VMX_VERSION_MAJOR;
    info->minor_version = VMX_VERSION_MINOR;
    info->num_params = vmx::frei0r::kParamCount;
    info->explanation =
        "An inner shadow inside the frame's alpha, as the Vellumark Inner Shadow plug-in renders it";
}

void f0r_get_param_info(f0r_param_info_t* info, int param_index) {
    if (info == nullptr || !vmx::frei0r::ValidIndex(param_index)) return;
    try {
        const vmx::frei0r::ParamText& text =
            TheLibrary().GetDeclaration().params[static_cast<size_t>(param_index)];
        info->name = text.name.c_str();
        info->type = text.type;
        info->explanation = text.explanation.c_str();
    } catch (const std::exception&) {
        info->name = "";
        info->type = F0R_PARAM_DOUBLE;
        info->explanation = "";
    }
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
    try {
        vmx::frei0r::Library& library = TheLibrary();
        std::shared_ptr<vmx::frei0r::Engine> engine = library.CurrentEngine();
        if (engine->session == nullptr) {
            library.Report(*engine);
            // MLT would update a null instance into frames it never filled.
            if (!vmx::frei0r::RunsInMlt()) return nullptr;
        }
        // The engine's own defaults: the declaration may be that of an earlier engine that failed.
        auto* instance = new Instance(width, height, std::move(engine));
        vmx::frei0r::AdviseFfmpegPadding(*instance);
        return instance;
    } catch (const std::exception&) {
        return nullptr;
    }
}

void f0r_destruct(f0r_instance_t instance) {
    delete static_cast<Instance*>(instance);
}

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
    if (instance == nullptr || param == nullptr || !vmx::frei0r::ValidIndex(param_index)) return;
    static_cast<Instance*>(instance)->Set(param, param_index);
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
    if (instance == nullptr || param == nullptr || !vmx::frei0r::ValidIndex(param_index)) return;
    static_cast<Instance*>(instance)->Get(param, param_index);
}

// The frame pointers are taken as bytes: hosts give any address.
void f0r_update(f0r_instance_t instance, double /*time*/, const uint32_t* inframe, uint32_t* outframe) {
    if (instance == nullptr || inframe == nullptr || outframe == nullptr) return;
    static_cast<Instance*>(instance)->Update(reinterpret_cast<const unsigned char*>(inframe),
                                             reinterpret_cast<unsigned char*>(outframe));
}
