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
//    stride width x 4, nothing assumes more than the alignment of a uint32_t. A new size is a
//    new instance (f0r_construct is told it). ffmpeg 5.1 hands over its own frame buffers,
//    whose rows are padded to 64 bytes: at a width that is not a multiple of 16 the rows are
//    not width x 4 apart, which nothing here can see, and the frame is read skewed. The
//    README gives the cure (pad to a multiple of 16, crop back); tests/video renders so.
//  - time: ffmpeg passes milliseconds and sometimes garbage; it is not used. Hosts animate by
//    setting parameters.
//  - Values outside 0..1: hosts scale or interpolate past the ends. They are kept as set (and
//    read back so) and clamped when mapped; NaN maps to the range's start.
//  - No error channel: a plug-in that cannot be loaded, or a frame that fails (out of memory,
//    a plug-in error), gives the input frame unchanged and one line on standard error, once
//    per instance.
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "host/boundary_text.h"
#include "host/composite.h"
#include "host/controls.h"
#include "host/frame.h"
#include "host/parallel.h"
#include "host/param_values.h"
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

static_assert(std::endian::native == std::endian::little, "the pixel conversion reads RGBA bytes as words");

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
    std::string failure;  // why there is no session
};

struct ParamText {
    std::string name, explanation;
    int type = F0R_PARAM_DOUBLE;
};

// What f0r_get_param_info tells: built from the first engine of this load of the library.
struct Declaration {
    std::array<ParamText, kParamCount> params;
};

fs::path LibraryFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&f0r_construct), &info) == 0 || info.dli_fname == nullptr) return ".";
    return fs::path(info.dli_fname).parent_path();
}

fs::path PluginFile() {
    if (const char* chosen = std::getenv("VMX_INNER_SHADOW_PLUGIN"); chosen != nullptr && *chosen != '\0')
        return chosen;
    const fs::path folder = LibraryFolder();
    const fs::path installed = folder / ".." / "vellumark" / VMX_PLUGIN_FILE_NAME;
    const fs::path built = folder / ".." / VMX_PLUGIN_FILE_NAME;
    std::error_code error;
    return fs::exists(installed, error) || !fs::exists(built, error) ? installed : built;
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

struct Range {
    Fixed16 min, max;
};

// What 0..1 spans for a numeric control: a slider's declared range, one turn for the angle.
Range NormalisedRange(const ParamRecord& declared) {
    if (declared.type == ParamTypeSlider) return {declared.u.slider.validMin, declared.u.slider.validMax};
    return {0, host::kAngleTurn};
}

// The declared defaults as frei0r values (those of the bridge's own controls without a plug-in).
Values Defaults(const Engine& engine) {
    Values values;
    values.numbers[kOpacity] = 1.0;
    if (engine.session == nullptr) return values;
    for (const host::Control& control : host::kControls) {
        const ParamRecord& declared = engine.session->Declared()[control.index];
        if (control.type == ParamTypeColor) {
            const Pixel8 colour = declared.u.color.value;
            values.colour = {colour.red / 255.0f, colour.green / 255.0f, colour.blue / 255.0f};
            continue;
        }
        const Range range = NormalisedRange(declared);
        const Fixed16 value = control.type == ParamTypeAngle ? declared.u.angle.value : declared.u.slider.value;
        values.numbers[control.index] = Normalised(value, range.min, range.max);
    }
    return values;
}

Declaration Declare(const Engine& engine) {
    Declaration d;
    auto& p = d.params;
    // Without a plug-in there is no declaration to name the controls: its English names.
    static constexpr const char* kNames[] = {"Color", "Angle", "Distance", "Blur", "Intensity"};
    for (const host::Control& control : host::kControls) {
        const int type = control.type == ParamTypeColor ? F0R_PARAM_COLOR : F0R_PARAM_DOUBLE;
        if (engine.session == nullptr) {
            p[control.index] = {kNames[control.index],
                                "not available: the plug-in file did not load, frames pass through unchanged", type};
            continue;
        }
        const ParamRecord& declared = engine.session->Declared()[control.index];
        std::string explanation = control.meaning;
        if (control.type != ParamTypeColor) {
            const Range range = NormalisedRange(declared);
            explanation += ": 0..1 is " + host::FormatFixed(range.min) + " to " + host::FormatFixed(range.max) + " " +
                           control.unit;
        }
        p[control.index] = {host::FieldText(declared.name), explanation, type};
    }
    p[kOpacity] = {"Opacity", "the shadow's opacity in the composite: 0..1 is 0 to 100 per cent",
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

// Process-wide state of one load of this library. A function-local static, so that it goes
// before the host's worker pool at unloading.
struct Library {
    std::mutex mutex;
    int inits = 0;
    std::shared_ptr<Engine> engine;            // loaded on demand, dropped at the last deinit
    std::unique_ptr<Declaration> declaration;  // kept until unloading: hosts keep its strings

    ~Library() {
        engine.reset();
        host::StopWorkers();
    }

    // Loads the plug-in when it is not loaded, and the declaration the first time.
    std::shared_ptr<Engine> CurrentEngine() {
        std::lock_guard lock(mutex);
        if (engine == nullptr) engine = LoadEngine();
        if (declaration == nullptr) declaration = std::make_unique<Declaration>(Declare(*engine));
        return engine;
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

uint8_t ColourByte(float v) {
    if (!(v > 0)) return 0;  // NaN too
    return static_cast<uint8_t>(std::lround(std::min(v, 1.0f) * 255.0f));
}

class Instance {
  public:
    Instance(unsigned width, unsigned height, std::shared_ptr<Engine> engine, const Values& defaults)
        : width_(static_cast<int32_t>(std::min<unsigned>(width, INT32_MAX))),
          height_(static_cast<int32_t>(std::min<unsigned>(height, INT32_MAX))),
          engine_(std::move(engine)),
          values_(defaults) {}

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

    void Update(const uint32_t* in, uint32_t* out) {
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
        if (!reported_) {
            reported_ = true;
            std::fprintf(stderr, "vmx_inner_shadow: %s (frames pass through unchanged)\n", failure.c_str());
        }
    }

  private:
    size_t Pixels() const { return static_cast<size_t>(width_) * static_cast<size_t>(height_); }
    std::string Size() const { return std::to_string(width_) + " x " + std::to_string(height_); }

    // The frame through the plug-in into out; the reason when it fails (out untouched).
    std::string Render(host::Session& session, const uint32_t* in, uint32_t* out) {
        host::Host& host = session.GetHost();
        if (!layer_) {
            const ErrorCode made = host.TryMakeWorld(width_, height_, 0, &layer_);
            if (made != ErrNone)
                return "the host cannot make a " + Size() + " layer (code " + std::to_string(made) + ")";
        }
        ToWorld(in, *layer_);

        const std::vector<ParamRecord>& declared = session.Declared();
        host::FrameRequest request;
        request.input = layer_.get();
        request.params = declared;
        for (const host::Control& control : host::kControls) {
            ParamRecord& param = request.params[control.index];
            if (control.type == ParamTypeColor) {
                host::SetColour(param, Pixel8{255, ColourByte(values_.colour.r), ColourByte(values_.colour.g),
                                              ColourByte(values_.colour.b)});
            } else {
                const Range range = NormalisedRange(declared[control.index]);
                host::SetValue(param, host::FixedFromNormalized(values_.numbers[control.index], range.min, range.max));
            }
        }
        request.quality = IsOn(values_.numbers[kDraft]) ? 0 : 1;

        host::Frame frame = host::RenderFrame(session.GetEffect(), request);
        if (frame.code != ErrNone) return host::FailureReason(frame);
        if (IsOn(values_.numbers[kLayerOnly])) {
            CropToFrame(*frame.output, frame.originX, frame.originY, out);
        } else {
            const Fixed16 opacity = host::FixedFromNormalized(values_.numbers[kOpacity], 0, kFullOpacity);
            host::Composite(*layer_, *frame.output, frame.originX, frame.originY, opacity,
                            IsOn(values_.numbers[kMultiply]) ? Blend::Multiply : Blend::Normal, 0);
            FromWorld(*layer_, out);
        }
        return {};
    }

    // RGBA bytes R,G,B,A read as a little-endian word, rotated left by 8 bits, are the host's
    // A,R,G,B: one rotate per pixel, which the compiler turns into vector shifts.
    template <typename Rows>
    void ForRowBlocks(const Rows& rows) const {
        constexpr int32_t kRowsPerTask = 16;
        const int64_t tasks = (int64_t{height_} + kRowsPerTask - 1) / kRowsPerTask;
        const int threads = host::ThreadsFor(0, static_cast<int64_t>(Pixels()), 1 << 18);
        host::ParallelFor(tasks, threads, [&](int64_t task) {
            const auto first = static_cast<int32_t>(task * kRowsPerTask);
            rows(first, std::min(height_, first + kRowsPerTask));
        });
    }

    void ToWorld(const uint32_t* in, PixelWorld& world) const {
        ForRowBlocks([&](int32_t first, int32_t end) {
            for (int32_t y = first; y < end; ++y) {
                const uint32_t* from = in + static_cast<size_t>(y) * static_cast<size_t>(width_);
                uint32_t* to = host::RowOf<uint32_t>(world, y);
                for (int32_t x = 0; x < width_; ++x) to[x] = std::rotl(from[x], 8);
            }
        });
    }

    void FromWorld(const PixelWorld& world, uint32_t* out) const {
        ForRowBlocks([&](int32_t first, int32_t end) {
            for (int32_t y = first; y < end; ++y) {
                const uint32_t* from = host::RowOf<const uint32_t>(world, y);
                uint32_t* to = out + static_cast<size_t>(y) * static_cast<size_t>(width_);
                for (int32_t x = 0; x < width_; ++x) to[x] = std::rotr(from[x], 8);
            }
        });
    }

    // The shadow layer's pixels at the frame's positions (frame (x, y) is the layer's
    // (x + originX, y + originY)), transparent black outside the layer.
    void CropToFrame(const PixelWorld& shadow, int32_t originX, int32_t originY, uint32_t* out) const {
        // In 64 bits: the origin is the plug-in's and may be anything.
        const int64_t firstX = std::clamp<int64_t>(-int64_t{originX}, 0, width_);
        const int64_t endX = std::clamp<int64_t>(int64_t{shadow.width} - originX, firstX, width_);
        ForRowBlocks([&](int32_t first, int32_t end) {
            for (int32_t y = first; y < end; ++y) {
                uint32_t* to = out + static_cast<size_t>(y) * static_cast<size_t>(width_);
                const int64_t sy = int64_t{y} + originY;
                if (sy < 0 || sy >= shadow.height) {
                    std::fill_n(to, width_, 0u);
                    continue;
                }
                const uint32_t* from = host::RowOf<const uint32_t>(shadow, sy);
                std::fill_n(to, firstX, 0u);
                for (int64_t x = firstX; x < endX; ++x) to[x] = std::rotr(from[x + originX], 8);
                std::fill_n(to + endX, width_ - endX, 0u);
            }
        });
    }

    const int32_t width_, height_;
    const std::shared_ptr<Engine> engine_;  // before layer_: the world goes back to its host first
    std::mutex mutex_;
    Values values_;
    host::OwnedWorld layer_;
    bool reported_ = false;
};

bool ValidIndex(int index) {
    return index >= 0 && index < kParamCount;
}

}  // namespace
}  // namespace vmx::frei0r

using vmx::frei0r::Instance;
using vmx::frei0r::TheLibrary;

int f0r_init() {
    vmx::frei0r::Library& library = TheLibrary();
    std::lock_guard lock(library.mutex);
    ++library.inits;
    return 1;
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
        // The engine's own defaults: the declaration may be that of an earlier engine that failed.
        const vmx::frei0r::Values defaults = vmx::frei0r::Defaults(*engine);
        return new Instance(width, height, std::move(engine), defaults);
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

void f0r_update(f0r_instance_t instance, double /*time*/, const uint32_t* inframe, uint32_t* outframe) {
    if (instance == nullptr || inframe == nullptr || outframe == nullptr) return;
    static_cast<Instance*>(instance)->Update(inframe, outframe);
}
