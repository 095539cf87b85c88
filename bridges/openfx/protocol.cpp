// The inner shadow as an OpenFX image effect: a thin front end on our host that loads the
// unchanged plug-in file (host::Session), renders each window as a rectangle of the Source's
// frame with host::RenderRegion and composites with host::Composite, so that equal settings
// give the bytes vmx-render gives.
//
// This file is the protocol: the suites, the descriptors, parameter and property access, the
// messages and the actions in the order a host calls them. The pixel work is pixels.cpp's; the
// regions, scales and the frame a window belongs to are geometry.cpp's; neither sees a
// property handle.
//
// The plug-in file is, first found, $VMX_INNER_SHADOW_PLUGIN, then Contents/Resources/ of the
// bundle this binary sits in (<bundle>/Contents/Linux-x86-64/<name>.ofx).
//
// Pictures: the plug-in works on 8-bit worlds whose rows run top down, and reads nothing of
// its input but the alpha. The Source's alpha is quantised to 8 bits (nearest, halves up;
// float clamped to 0..1 first, NaN as 0), rows flipped, and the shadow layer it draws is
// composited onto the Source at the Source's own depth with vmx-render's formula: 8 bits
// unpremultiplied (or opaque) through host::Composite itself, premultiplied 8 bits in the same
// integer arithmetic carried through the alpha, 16 bits and float in float arithmetic, all of it
// host/composite_depth.h's. The
// Output keeps the Source's premultiplication; the shadow layer alone of an opaque Source is
// unpremultiplied, since it is not opaque. The optional Mask and Mix follow as one more step
// (host/mask_mix.h), so that without them the bytes are the composite's own.
//
// What the reference leaves to hosts, and how this binary copes:
//  - Load, Describe and Unload may come several times in one process; instances may outlive
//    an Unload. Each Load opens the plug-in anew, Unload sets it down and joins the host's
//    worker threads; an instance keeps the plug-in it was made with until it is destroyed.
//  - Render thread safety is "fully safe": a host may render tiles of one instance on many
//    threads at once. A render keeps everything in its own call; the progress display,
//    which the reference allows only once per instance at a time, is shown by whichever
//    render of an instance starts first while none is shown, and the others only poll abort.
//  - The abort check and the progress answer: the frame's progress, on the render's own
//    thread, polls the host's abort (or its progress bar's cancel) and stops every band at
//    its next line. A render given up so returns kOfxStatFailed without a message.
//  - Threads: a render window is rendered in bands (host/region.h), each of which converts
//    its own part of the Source and composites its own rows into the Output while they are
//    in its core's cache. With the host's multithread suite the bands run on its threads, and
//    no more threads of ours run than it has CPUs for us (our own passes are held to that
//    count too); without it, on our workers. A window whose shadow would pass the plug-in's
//    size limit is rendered as pieces under it.
//  - Images: rows may be padded or run downward in memory (negative row bytes); the Source
//    image may cover less than its region of definition (outside it is transparent) and
//    more than the render asked. The plug-in's frame is the Source's whole region of
//    definition; a render window is that frame's rectangle (host::RenderRegion), read from
//    the Source where the shadow reaches it, so a tile sees what a whole frame sees.
//  - A property a host does not set (the draft flag before version 1.4, the render scale of
//    a host without multi-resolution, a clip's pixel aspect ratio) takes its documented
//    default.
//  - Failures: a persistent error on the instance where the host has the message suite's
//    version 2 (cleared by the next render that succeeds), else each reason posted once per
//    instance, since some hosts show every message as a dialog; standard error has it once
//    until a render succeeds again.
//  - The Mask: a host may hand over alpha alone or RGBA at any depth, bounds smaller than the
//    frame (outside is clear), or no image at all (clear everywhere).
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/openfx/ofx_api.h"
#include "bridges/openfx/geometry.h"
#include "bridges/openfx/pixels.h"
#include "bridges/openfx/render_job.h"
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
#include "host/region.h"
#include "host/session.h"

namespace vmx::openfx {
namespace {

namespace fs = std::filesystem;
constexpr const char* kIdentifier = "net.vellumark.InnerShadow";
constexpr const char* kSource = kOfxImageEffectSimpleSourceClipName;
constexpr const char* kOutput = kOfxImageEffectOutputClipName;
constexpr const char* kMask = "Mask";

// The plug-in's five controls (host/controls.h) come first, named as vmx-render's options
// without their dashes; labels, ranges and defaults are read from the plug-in's declaration.
// The composite's own controls follow, as vmx-render's options too, then the Mask and Mix
// controls under the names compositing hosts give them.
enum ParamIndex : size_t {
    kColour,
    kAngle,
    kDistance,
    kBlur,
    kIntensity,
    kOpacity,
    kBlend,
    kQuality,
    kLayer,
    kMix,
    kMaskInvert,
    kMaskApply,
    kParams
};
constexpr std::array<const char*, kParams> kParamNames{"color",     "angle",   "distance",   "blur",
                                                       "intensity", "opacity", "blend",      "quality",
                                                       "layer",     "mix",     "maskInvert", "maskApply"};
constexpr bool ControlsComeFirst() {
    for (const host::Control& control : host::kControls)
        if (std::string_view(control.option).substr(2) != kParamNames[control.index]) return false;
    return true;
}
static_assert(ControlsComeFirst(), "the plug-in's controls are the first parameters, in their order");

// The hint a host shows beside a control: what it does, and in what unit.
std::string Hint(const host::Control& control) {
    std::string hint = control.meaning;
    hint[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(hint[0])));
    if (*control.unit != '\0') hint += std::string(", in ") + control.unit;
    return hint + ".";
}

struct Suites {
    const OfxPropertySuiteV1* props = nullptr;
    const OfxImageEffectSuiteV1* effects = nullptr;
    const OfxParameterSuiteV1* params = nullptr;
    const OfxMessageSuiteV1* message = nullptr;    // optional
    const OfxMessageSuiteV2* messageV2 = nullptr;  // optional: persistent messages
    const OfxProgressSuiteV1* progress = nullptr;  // optional
    const OfxMultiThreadSuiteV1* threads = nullptr;  // optional
    unsigned cpus = 0;  // the host's threads for us, or 0 (the machine's)
};

// A render's progress and abort, told on the render's own thread.
struct RenderScope {
    const Suites* suites = nullptr;
    OfxImageEffectHandle effect = nullptr;
    bool showsProgress = false;
    std::atomic<bool> aborted{false};

    // On the render's own thread.
    ErrorCode Progress(int32_t count, int32_t total) {
        if (showsProgress && total > 0 &&
            suites->progress->progressUpdate(effect, std::clamp(double(count) / total, 0.0, 1.0)) ==
                kOfxStatReplyNo)
            aborted = true;
        return Abort() ? ErrInterrupted : ErrNone;
    }
    // On any band's thread, the host's threads among them.
    bool Abort() {
        if (suites->effects->abort != nullptr && suites->effects->abort(effect) != 0) aborted = true;
        return aborted;
    }
};

// One opening of the plug-in file, shared by the instances made while it was open.
struct Engine {
    std::unique_ptr<host::Session> session;
};

fs::path BinaryFile() {
    return platform::ModuleFileOf(reinterpret_cast<const void*>(&BinaryFile));
}

// Named in messages too, so written without "." or "..".
fs::path PluginFile() {
    if (const auto chosen = platform::Environment("VMX_INNER_SHADOW_PLUGIN"); chosen && !chosen->empty())
        return platform::PathFromUtf8(*chosen).lexically_normal();
    const fs::path binary = BinaryFile();
    // Never the current folder: a plug-in file found there would run its code in the host.
    if (binary.empty())
        throw std::runtime_error("the OpenFX bridge cannot tell where its own file is, so not where the plug-in file "
                                 "is; name it with VMX_INNER_SHADOW_PLUGIN");
    return (binary.parent_path().parent_path() / "Resources" / VMX_PLUGIN_FILE_NAME).lexically_normal();
}

struct Library {
    std::mutex mutex;
    OfxHost* host = nullptr;
    Suites suites;
    std::shared_ptr<Engine> engine;  // from Load to Unload
    std::atomic<bool> loadFailed{true};  // until a Load succeeds, every action fails

    ~Library() {
        engine.reset();
        host::StopWorkers();
    }
};

Library& TheLibrary() {
    static Library library;
    return library;
}

const Suites& TheSuites() {
    return TheLibrary().suites;
}

}  // namespace

int PixelThreads() {
    return static_cast<int>(TheSuites().cpus);
}

namespace {

void Tell(void* effect, const std::string& reason) {
    const Suites& s = TheSuites();
    if (s.message != nullptr && s.message->message != nullptr)
        s.message->message(effect, kOfxMessageError, nullptr, "%s", reason.c_str());
}

void Report(const std::string& reason) {
    std::fprintf(stderr, "vmx_inner_shadow: %s\n", reason.c_str());
}

// The pieces of the reference's property calls that the bridge needs, each with the
// documented default where a host may leave a property out.
std::string GetString(OfxPropertySetHandle set, const char* name, const char* fallback = "") {
    char* value = nullptr;
    if (set == nullptr || TheSuites().props->propGetString(set, name, 0, &value) != kOfxStatOK ||
        value == nullptr)
        return fallback;
    return value;
}

double GetDouble(OfxPropertySetHandle set, const char* name, int index, double fallback) {
    double value = fallback;
    if (set == nullptr || TheSuites().props->propGetDouble(set, name, index, &value) != kOfxStatOK)
        return fallback;
    return value;
}

int GetInt(OfxPropertySetHandle set, const char* name, int index, int fallback) {
    int value = fallback;
    if (set == nullptr || TheSuites().props->propGetInt(set, name, index, &value) != kOfxStatOK)
        return fallback;
    return value;
}

// The scale, or why the host's render scale cannot be one (a ratio that cannot be is 1).
std::string ScaleFrom(OfxPropertySetHandle inArgs, OfxImageClipHandle source, Scale* scale) {
    const double sx = GetDouble(inArgs, kOfxImageEffectPropRenderScale, 0, 1.0);
    const double sy = GetDouble(inArgs, kOfxImageEffectPropRenderScale, 1, 1.0);
    OfxPropertySetHandle clip = nullptr;
    TheSuites().effects->clipGetPropertySet(source, &clip);
    return ScaleOf(sx, sy, GetDouble(clip, kOfxImagePropPixelAspectRatio, 0, 1.0), scale);
}

// What an instance has told the user of its failures. With persistent messages, the reason shown
// on the instance now, cleared by the next render that succeeds; without, each reason posted
// once in the instance's life, so that a failing sequence is not a message a frame. Standard
// error has one line until a render succeeds again.
class Notices {
  public:
    void Fail(OfxImageEffectHandle effect, const std::string& reason) {
        if (!reported_.exchange(true)) Report(reason);
        const Suites& s = TheSuites();
        std::lock_guard lock(mutex_);
        if (s.messageV2 != nullptr) {
            if (shown_ == reason) return;
            s.messageV2->setPersistentMessage(effect, kOfxMessageError, kIdentifier, "%s", reason.c_str());
            shown_ = reason;
            showing_.store(true);
        } else if (posted_.insert(reason).second) {
            Tell(effect, reason);
        }
    }

    void Succeeded(OfxImageEffectHandle effect) {
        reported_.store(false, std::memory_order_relaxed);
        if (!showing_.load()) return;
        std::lock_guard lock(mutex_);
        if (shown_.empty() || TheSuites().messageV2 == nullptr) return;
        TheSuites().messageV2->clearPersistentMessage(effect);
        shown_.clear();
        showing_.store(false);
    }

  private:
    std::atomic<bool> reported_{false}, showing_{false};
    std::mutex mutex_;
    std::string shown_;
    std::set<std::string> posted_;
};

class Instance {
  public:
    Instance(std::shared_ptr<Engine> engine, OfxImageEffectHandle effect) : engine_(std::move(engine)) {
        const Suites& s = TheSuites();
        OfxPropertySetHandle props = nullptr;
        s.effects->clipGetHandle(effect, kSource, &source_, &props);
        s.effects->clipGetHandle(effect, kOutput, &output_, &props);
        if (s.effects->clipGetHandle(effect, kMask, &mask_, &props) != kOfxStatOK) mask_ = nullptr;
        OfxParamSetHandle set = nullptr;
        s.effects->getParamSet(effect, &set);
        for (size_t i = 0; i < kParams; ++i)
            s.params->paramGetHandle(set, kParamNames[i], &params_[i], nullptr);
    }

    host::Session& GetSession() const { return *engine_->session; }
    OfxImageClipHandle Source() const { return source_; }
    OfxImageClipHandle Output() const { return output_; }

    Values At(OfxTime time) const {
        const OfxParameterSuiteV1& p = *TheSuites().params;
        Values v;
        p.paramGetValueAtTime(params_[kColour], time, &v.colour[0], &v.colour[1], &v.colour[2]);
        p.paramGetValueAtTime(params_[kAngle], time, &v.angle);
        p.paramGetValueAtTime(params_[kDistance], time, &v.distance);
        p.paramGetValueAtTime(params_[kBlur], time, &v.blur);
        p.paramGetValueAtTime(params_[kIntensity], time, &v.intensity);
        p.paramGetValueAtTime(params_[kOpacity], time, &v.opacity);
        p.paramGetValueAtTime(params_[kBlend], time, &v.blend);
        p.paramGetValueAtTime(params_[kQuality], time, &v.quality);
        p.paramGetValueAtTime(params_[kLayer], time, &v.layer);
        p.paramGetValueAtTime(params_[kMix], time, &v.mix);
        p.paramGetValueAtTime(params_[kMaskInvert], time, &v.maskInvert);
        p.paramGetValueAtTime(params_[kMaskApply], time, &v.maskApply);
        return v;
    }

    bool LayerNow() const {
        int layer = 0;
        TheSuites().params->paramGetValue(params_[kLayer], &layer);
        return layer != 0;
    }

    // Whether this render shows the instance's progress; only one does at a time.
    bool TakeProgress() { return !progressShown_.exchange(true); }
    void GiveBackProgress() { progressShown_.store(false); }

    Notices& GetNotices() { return notices_; }

    // The Mask clip when it is connected and Mask apply is on, else nullptr.
    OfxImageClipHandle MaskIfUsed(const Values& values) const {
        if (mask_ == nullptr || values.maskApply == 0) return nullptr;
        OfxPropertySetHandle props = nullptr;
        if (TheSuites().effects->clipGetPropertySet(mask_, &props) != kOfxStatOK) return nullptr;
        return GetInt(props, kOfxImageClipPropConnected, 0, 0) != 0 ? mask_ : nullptr;
    }
    OfxParamHandle MaskApply() const { return params_[kMaskApply]; }

  private:
    const std::shared_ptr<Engine> engine_;
    OfxImageClipHandle source_ = nullptr, output_ = nullptr, mask_ = nullptr;
    std::array<OfxParamHandle, kParams> params_{};
    std::atomic<bool> progressShown_{false};
    Notices notices_;
};

Instance* InstanceOf(OfxImageEffectHandle effect) {
    OfxPropertySetHandle props = nullptr;
    if (TheSuites().effects->getPropertySet(effect, &props) != kOfxStatOK) return nullptr;
    void* data = nullptr;
    if (TheSuites().props->propGetPointer(props, kOfxPropInstanceData, 0, &data) != kOfxStatOK)
        return nullptr;
    return static_cast<Instance*>(data);
}

// The five controls as the plug-in takes them: its declared records with these values.
std::vector<ParamRecord> PluginParams(const host::Session& session, const Values& v) {
    std::vector<ParamRecord> params = session.Declared();
    const double numbers[] = {0, v.angle, v.distance, v.blur, v.intensity};
    for (const host::Control& control : host::kControls) {
        ParamRecord& record = params[control.index];
        const double value = numbers[control.index];
        switch (control.type) {
            case ParamTypeColor:
                host::SetColour(record, Pixel8{255, host::UnitByte(v.colour[0]), host::UnitByte(v.colour[1]),
                                               host::UnitByte(v.colour[2])});
                break;
            case ParamTypeAngle:
                host::SetValue(record, host::AngleFromValue(value));
                break;
            default:
                host::SetValue(
                    record, host::FixedFromValue(value, record.u.slider.validMin, record.u.slider.validMax));
                break;
        }
    }
    return params;
}

Depth DepthOf(const std::string& name) {
    if (name == kOfxBitDepthByte) return Depth::Byte;
    if (name == kOfxBitDepthShort) return Depth::Short;
    if (name == kOfxBitDepthFloat) return Depth::Float;
    return Depth::Unknown;
}

// A state the reference does not name is read as premultiplied, its default and most hosts'.
Premult PremultOf(const std::string& name) {
    if (name == kOfxImageOpaque) return Premult::Opaque;
    if (name == kOfxImageUnPreMultiplied) return Premult::Un;
    return Premult::Pre;
}

const char* PremultName(Premult premult) {
    switch (premult) {
        case Premult::Opaque:
            return kOfxImageOpaque;
        case Premult::Un:
            return kOfxImageUnPreMultiplied;
        default:
            return kOfxImagePreMultiplied;
    }
}

// An image fetched from a clip, released when it goes.
class Image : public ImagePixels {
  public:
    Image(OfxImageClipHandle clip, OfxTime time) {
        const Suites& s = TheSuites();
        if (s.effects->clipGetImage(clip, time, nullptr, &handle_) != kOfxStatOK) handle_ = nullptr;
        if (handle_ == nullptr) return;
        void* data = nullptr;
        s.props->propGetPointer(handle_, kOfxImagePropData, 0, &data);
        data_ = static_cast<char*>(data);
        rowBytes_ = GetInt(handle_, kOfxImagePropRowBytes, 0, 0);
        int b[4] = {0, 0, 0, 0};
        hasBounds_ = s.props->propGetIntN(handle_, kOfxImagePropBounds, 4, b) == kOfxStatOK;
        bounds_ = {b[0], b[1], b[2], b[3]};
        depth_ = DepthOf(GetString(handle_, kOfxImageEffectPropPixelDepth));
        const std::string components = GetString(handle_, kOfxImageEffectPropComponents);
        rgba_ = components == kOfxImageComponentRGBA;
        channels_ = components == kOfxImageComponentAlpha ? 1 : 4;
        premult_ =
            PremultOf(GetString(handle_, kOfxImageEffectPropPreMultiplication, kOfxImagePreMultiplied));
    }
    ~Image() {
        if (handle_ != nullptr) TheSuites().effects->clipReleaseImage(handle_);
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // The reference's reading of a fetch that fails: no image there, transparent black.
    void TransparentAs(const Image& other) {
        if (handle_ != nullptr) return;
        depth_ = other.depth_;
        premult_ = other.premult_;
        rgba_ = true;
    }

    // Why the image cannot be used, or empty.
    std::string Problem(const char* clip) const {
        if (handle_ == nullptr) return std::string("the host gave no ") + clip + " image";
        return Unusable(clip);
    }
    // alpha: an image of alpha alone will do as well (the Mask).
    std::string Unusable(const char* clip, bool alpha = false) const {
        if (handle_ != nullptr && !hasBounds_) return std::string("the ") + clip + " image has no bounds";
        if (data_ == nullptr && !bounds_.Empty()) return std::string("the ") + clip + " image has no pixels";
        if (!rgba_ && !(alpha && channels_ == 1))
            return std::string("the ") + clip + " image is " +
                   (alpha ? "neither alpha nor RGBA" : "not RGBA");
        if (depth_ == Depth::Unknown)
            return std::string("the ") + clip + " image has a pixel depth this effect does not take";
        if (bounds_.Empty()) return {};
        // Rows must not overlap, and every sample must lie on its own size.
        const int64_t sample = SampleBytes(depth_), row = bounds_.Width() * channels_ * sample;
        const std::string pitch =
            std::string("the ") + clip + " image's row pitch of " + std::to_string(rowBytes_) + " bytes";
        if (std::abs(int64_t{rowBytes_}) < row)
            return pitch + " is less than a row of its " + std::to_string(bounds_.Width()) + " pixels (" +
                   std::to_string(row) + " bytes)";
        if (rowBytes_ % sample != 0)
            return pitch + " is not a whole number of its " + std::to_string(sample) + "-byte samples";
        if (reinterpret_cast<uintptr_t>(data_) % static_cast<uintptr_t>(sample) != 0)
            return std::string("the ") + clip + " image's pixels do not start on a " +
                   std::to_string(sample) + "-byte boundary";
        return {};
    }

    // A Mask the host does not hand over is clear everywhere, not a failure.
    std::string UnusableMask() const { return handle_ != nullptr ? Unusable(kMask, true) : std::string(); }

  private:
    OfxPropertySetHandle handle_ = nullptr;
    bool hasBounds_ = false;
    bool rgba_ = false;
};

// Entry points of the actions, in the order a host calls them.

OfxStatus LoadOnce() {
    Library& library = TheLibrary();
    std::lock_guard lock(library.mutex);
    if (library.host == nullptr) return kOfxStatErrMissingHostFeature;
    Suites s;
    auto fetch = [&](const char* name, int version) {
        return library.host->fetchSuite(library.host->host, name, version);
    };
    s.props = static_cast<const OfxPropertySuiteV1*>(fetch(kOfxPropertySuite, 1));
    s.effects = static_cast<const OfxImageEffectSuiteV1*>(fetch(kOfxImageEffectSuite, 1));
    s.params = static_cast<const OfxParameterSuiteV1*>(fetch(kOfxParameterSuite, 1));
    s.messageV2 = static_cast<const OfxMessageSuiteV2*>(fetch(kOfxMessageSuite, 2));
    if (s.messageV2 != nullptr &&
        (s.messageV2->setPersistentMessage == nullptr || s.messageV2->clearPersistentMessage == nullptr))
        s.messageV2 = nullptr;
    s.message = static_cast<const OfxMessageSuiteV1*>(fetch(kOfxMessageSuite, 1));
    s.progress = static_cast<const OfxProgressSuiteV1*>(fetch(kOfxProgressSuite, 1));
    s.threads = static_cast<const OfxMultiThreadSuiteV1*>(fetch(kOfxMultiThreadSuite, 1));
    if (s.threads != nullptr && (s.threads->multiThread == nullptr || s.threads->multiThreadNumCPUs == nullptr))
        s.threads = nullptr;
    unsigned cpus = 0;
    if (s.threads != nullptr && s.threads->multiThreadNumCPUs(&cpus) == kOfxStatOK && cpus > 0) s.cpus = cpus;
    library.suites = s;
    if (s.props == nullptr || s.effects == nullptr || s.params == nullptr) {
        const std::string reason = "the host lacks the property, image effect or parameter suite";
        Tell(nullptr, reason);
        Report(reason);
        return kOfxStatErrMissingHostFeature;
    }
    auto engine = std::make_shared<Engine>();
    try {
        engine->session = std::make_unique<host::Session>(PluginFile(), fs::path(), "the OpenFX bridge");
    } catch (const std::exception& error) {
        const std::string reason = error.what();
        Tell(nullptr, reason);
        Report(reason);
        return kOfxStatFailed;
    }
    if (s.cpus > 0) {
        engine->session->GetHost().SetFrameThreads(static_cast<int>(s.cpus));
        engine->session->GetHost().SetIterateThreads(static_cast<int>(s.cpus));
    }
    library.engine = std::move(engine);
    return kOfxStatOK;
}

OfxStatus Load() {
    const OfxStatus status = LoadOnce();
    TheLibrary().loadFailed.store(status != kOfxStatOK);
    return status;
}

std::shared_ptr<Engine> CurrentEngine() {
    Library& library = TheLibrary();
    std::lock_guard lock(library.mutex);
    return library.engine;
}

// The version a host shows: the plug-in file's own, from its registration.
void DescribeVersion(const host::Session& session, OfxPropertySetHandle props) {
    const host::VersionNumbers v = host::DecodeVersion(session.VersionWord());
    const int numbers[3] = {v.major, v.minor, v.bug};
    TheSuites().props->propSetIntN(props, kOfxPropVersion, 3, numbers);
    const std::string label =
        std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.bug);
    TheSuites().props->propSetString(props, kOfxPropVersionLabel, 0, label.c_str());
}

OfxStatus Describe(OfxImageEffectHandle effect) {
    const Suites& s = TheSuites();
    OfxPropertySetHandle props = nullptr;
    const std::shared_ptr<Engine> engine = CurrentEngine();
    if (engine == nullptr || s.effects->getPropertySet(effect, &props) != kOfxStatOK) return kOfxStatFailed;
    const OfxPropertySuiteV1& p = *s.props;
    p.propSetString(props, kOfxPropLabel, 0, "Vellumark Inner Shadow");
    DescribeVersion(*engine->session, props);
    p.propSetString(props, kOfxImageEffectPluginPropGrouping, 0, "Stylize");
    p.propSetString(
        props, kOfxPropPluginDescription, 0,
        "An inner shadow inside the layer's alpha, as the Vellumark Inner Shadow plug-in renders it.");
    const char* contexts[] = {kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral};
    p.propSetStringN(props, kOfxImageEffectPropSupportedContexts, 2, contexts);
    const char* depths[] = {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat};
    p.propSetStringN(props, kOfxImageEffectPropSupportedPixelDepths, 3, depths);
    p.propSetInt(props, kOfxImageEffectPropSupportsMultipleClipDepths, 0, 0);
    p.propSetInt(props, kOfxImageEffectPropSupportsTiles, 0, 1);
    p.propSetInt(props, kOfxImageEffectPropSupportsMultiResolution, 0, 1);
    p.propSetInt(props, kOfxImageEffectPropTemporalClipAccess, 0, 0);
    p.propSetString(props, kOfxImageEffectPluginRenderThreadSafety, 0, kOfxImageEffectRenderFullySafe);
    p.propSetInt(props, kOfxImageEffectPluginPropHostFrameThreading, 0, 0);
    p.propSetString(props, kOfxImageEffectPropClipPreferencesSlaveParam, 0, kParamNames[kLayer]);
    return kOfxStatOK;
}

OfxPropertySetHandle DefineParam(OfxParamSetHandle set, const char* type, size_t index,
                                 const std::string& label, const char* hint) {
    OfxPropertySetHandle props = nullptr;
    TheSuites().params->paramDefine(set, type, kParamNames[index], &props);
    if (props != nullptr) {
        TheSuites().props->propSetString(props, kOfxPropLabel, 0, label.c_str());
        TheSuites().props->propSetString(props, kOfxParamPropHint, 0, hint);
    }
    return props;
}

// The optional Mask: a matte whose alpha limits the effect, one channel or the alpha of RGBA.
OfxStatus DefineMaskClip(OfxImageEffectHandle effect) {
    OfxPropertySetHandle clip = nullptr;
    if (TheSuites().effects->clipDefine(effect, kMask, &clip) != kOfxStatOK || clip == nullptr)
        return kOfxStatFailed;
    const OfxPropertySuiteV1& p = *TheSuites().props;
    const char* components[] = {kOfxImageComponentAlpha, kOfxImageComponentRGBA};
    p.propSetStringN(clip, kOfxImageEffectPropSupportedComponents, 2, components);
    p.propSetInt(clip, kOfxImageClipPropOptional, 0, 1);
    p.propSetInt(clip, kOfxImageClipPropIsMask, 0, 1);
    p.propSetInt(clip, kOfxImageEffectPropSupportsTiles, 0, 1);
    return kOfxStatOK;
}

// Mix, and the mask's two switches; Mask apply is on from the start and whenever a mask is
// connected (InstanceChanged), so a connected mask works before anyone looks for the switch.
OfxStatus DefineMaskParams(OfxParamSetHandle set) {
    OfxPropertySetHandle mix = DefineParam(set, kOfxParamTypeDouble, kMix, "Mix",
                                           "How much of the effect, from 0 (the Source) to 1.");
    OfxPropertySetHandle invert =
        DefineParam(set, kOfxParamTypeBoolean, kMaskInvert, "Invert mask",
                    "The effect where the mask is clear instead of where it is solid.");
    OfxPropertySetHandle apply =
        DefineParam(set, kOfxParamTypeBoolean, kMaskApply, "Apply mask",
                    "The Mask's alpha limits the effect; outside the Mask counts as clear.");
    if (mix == nullptr || invert == nullptr || apply == nullptr) return kOfxStatFailed;
    const OfxPropertySuiteV1& p = *TheSuites().props;
    p.propSetString(mix, kOfxParamPropDoubleType, 0, kOfxParamDoubleTypePlain);
    p.propSetDouble(mix, kOfxParamPropDefault, 0, 1);
    for (const char* bound : {kOfxParamPropMin, kOfxParamPropDisplayMin}) p.propSetDouble(mix, bound, 0, 0);
    for (const char* bound : {kOfxParamPropMax, kOfxParamPropDisplayMax}) p.propSetDouble(mix, bound, 0, 1);
    p.propSetInt(invert, kOfxParamPropDefault, 0, 0);
    p.propSetInt(apply, kOfxParamPropDefault, 0, 1);
    p.propSetInt(apply, kOfxParamPropAnimates, 0, 0);
    return kOfxStatOK;
}

OfxStatus DescribeInContext(OfxImageEffectHandle effect) {
    const std::shared_ptr<Engine> engine = CurrentEngine();
    if (engine == nullptr) return kOfxStatFailed;
    const Suites& s = TheSuites();
    const OfxPropertySuiteV1& p = *s.props;
    for (const char* name : {kSource, kOutput}) {
        OfxPropertySetHandle clip = nullptr;
        if (s.effects->clipDefine(effect, name, &clip) != kOfxStatOK || clip == nullptr)
            return kOfxStatFailed;
        p.propSetString(clip, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);
        p.propSetInt(clip, kOfxImageEffectPropSupportsTiles, 0, 1);
    }
    if (DefineMaskClip(effect) != kOfxStatOK) return kOfxStatFailed;
    OfxParamSetHandle set = nullptr;
    if (s.effects->getParamSet(effect, &set) != kOfxStatOK) return kOfxStatFailed;

    const std::vector<ParamRecord>& declared = engine->session->Declared();
    for (const host::Control& control : host::kControls) {
        const ParamRecord& record = declared[control.index];
        const size_t index = control.index;
        const std::string label = host::FieldText(record.name);
        const std::string hint = Hint(control);
        OfxPropertySetHandle props = nullptr;
        switch (control.type) {
            case ParamTypeColor: {
                props = DefineParam(set, kOfxParamTypeRGB, index, label, hint.c_str());
                const Pixel8 c = record.u.color.defaultValue;
                const double rgb[3] = {c.red / 255.0, c.green / 255.0, c.blue / 255.0};
                if (props != nullptr) p.propSetDoubleN(props, kOfxParamPropDefault, 3, rgb);
                break;
            }
            case ParamTypeAngle:
                props = DefineParam(set, kOfxParamTypeDouble, index, label, hint.c_str());
                if (props != nullptr) {
                    p.propSetString(props, kOfxParamPropDoubleType, 0, kOfxParamDoubleTypeAngle);
                    p.propSetDouble(props, kOfxParamPropDefault, 0, record.u.angle.defaultValue / 65536.0);
                    // Any angle is taken; a slider shows one turn.
                    p.propSetDouble(props, kOfxParamPropDisplayMin, 0, 0);
                    p.propSetDouble(props, kOfxParamPropDisplayMax, 0, 360);
                }
                break;
            default: {
                props = DefineParam(set, kOfxParamTypeDouble, index, label, hint.c_str());
                const SliderParam& slider = record.u.slider;
                if (props != nullptr) {
                    p.propSetString(props, kOfxParamPropDoubleType, 0, kOfxParamDoubleTypePlain);
                    p.propSetDouble(props, kOfxParamPropDefault, 0, slider.defaultValue / 65536.0);
                    p.propSetDouble(props, kOfxParamPropMin, 0, slider.validMin / 65536.0);
                    p.propSetDouble(props, kOfxParamPropMax, 0, slider.validMax / 65536.0);
                    p.propSetDouble(props, kOfxParamPropDisplayMin, 0, slider.sliderMin / 65536.0);
                    p.propSetDouble(props, kOfxParamPropDisplayMax, 0, slider.sliderMax / 65536.0);
                    p.propSetInt(props, kOfxParamPropDigits, 0, slider.precision);
                }
                break;
            }
        }
        if (props == nullptr) return kOfxStatFailed;
        p.propSetInt(props, kOfxParamPropAnimates, 0, 1);
    }

    OfxPropertySetHandle opacity = DefineParam(set, kOfxParamTypeDouble, kOpacity, "Opacity",
                                               "The shadow's opacity in the composite, in per cent.");
    OfxPropertySetHandle blend =
        DefineParam(set, kOfxParamTypeChoice, kBlend, "Blend", "How the shadow meets the layer's colour.");
    OfxPropertySetHandle quality = DefineParam(set, kOfxParamTypeChoice, kQuality, "Quality",
                                               "Draft places the shadow to whole pixels only.");
    OfxPropertySetHandle layer =
        DefineParam(set, kOfxParamTypeBoolean, kLayer, "Layer only",
                    "The shadow layer cropped to the frame instead of the composite.");
    if (opacity == nullptr || blend == nullptr || quality == nullptr || layer == nullptr)
        return kOfxStatFailed;
    p.propSetString(opacity, kOfxParamPropDoubleType, 0, kOfxParamDoubleTypePlain);
    p.propSetDouble(opacity, kOfxParamPropDefault, 0, 100);
    for (const char* bound : {kOfxParamPropMin, kOfxParamPropDisplayMin})
        p.propSetDouble(opacity, bound, 0, 0);
    for (const char* bound : {kOfxParamPropMax, kOfxParamPropDisplayMax})
        p.propSetDouble(opacity, bound, 0, 100);
    p.propSetString(blend, kOfxParamPropChoiceOption, 0, "Normal");
    p.propSetString(blend, kOfxParamPropChoiceOption, 1, "Multiply");
    p.propSetInt(blend, kOfxParamPropDefault, 0, 0);
    p.propSetString(quality, kOfxParamPropChoiceOption, 0, "High");
    p.propSetString(quality, kOfxParamPropChoiceOption, 1, "Draft");
    p.propSetInt(quality, kOfxParamPropDefault, 0, 0);
    p.propSetInt(layer, kOfxParamPropDefault, 0, 0);
    return DefineMaskParams(set);
}

OfxStatus CreateInstance(OfxImageEffectHandle effect) {
    std::shared_ptr<Engine> engine = CurrentEngine();
    OfxPropertySetHandle props = nullptr;
    if (engine == nullptr || TheSuites().effects->getPropertySet(effect, &props) != kOfxStatOK)
        return kOfxStatFailed;
    auto instance = std::make_unique<Instance>(std::move(engine), effect);
    if (TheSuites().props->propSetPointer(props, kOfxPropInstanceData, 0, instance.get()) != kOfxStatOK)
        return kOfxStatFailed;
    instance.release();
    return kOfxStatOK;
}

OfxStatus ClipPreferences(Instance& instance, OfxPropertySetHandle outArgs) {
    OfxPropertySetHandle clip = nullptr;
    TheSuites().effects->clipGetPropertySet(instance.Source(), &clip);
    Premult premult =
        PremultOf(GetString(clip, kOfxImageEffectPropPreMultiplication, kOfxImagePreMultiplied));
    if (premult == Premult::Opaque && instance.LayerNow()) premult = Premult::Un;
    TheSuites().props->propSetString(outArgs, kOfxImageEffectPropPreMultiplication, 0, PremultName(premult));
    return kOfxStatOK;
}

OfxStatus RegionOfDefinition(Instance& instance, OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs) {
    OfxRectD rod{0, 0, 0, 0};
    const OfxStatus got = TheSuites().effects->clipGetRegionOfDefinition(
        instance.Source(), GetDouble(inArgs, kOfxPropTime, 0, 0), &rod);
    if (got != kOfxStatOK) return kOfxStatReplyDefault;
    const double r[4] = {rod.x1, rod.y1, rod.x2, rod.y2};
    TheSuites().props->propSetDoubleN(outArgs, kOfxImageEffectPropRegionOfDefinition, 4, r);
    return kOfxStatOK;
}

// Values at which the effect gives the Source itself: opacity 0 in the composite, or mix 0.
bool IsSourceAt(const Values& values) {
    return (host::FixedFromValue(values.opacity, 0, kFullOpacity) == 0 && values.layer == 0) ||
           host::FixedFromValue(values.mix, 0, Fixed16One) == 0;
}

std::string SourceRod(OfxImageClipHandle source, OfxTime time, const Scale& scale, Rect* pixels) {
    OfxRectD rod{0, 0, 0, 0};
    TheSuites().effects->clipGetRegionOfDefinition(source, time, &rod);
    return PixelRod(rod, scale, pixels);
}

// The plug-in's frame for the region of definition rod (frame set-up's growth of any layer,
// asked of a one-pixel one at each axis's scale), and a region request for it.
std::string FrameOf(host::Session& session, const std::vector<ParamRecord>& params, int32_t quality,
                    const Scale& scale, const Rect& rod, WindowFrame* frame, host::RegionRequest* request) {
    host::Host& host = session.GetHost();
    HostOutput across{};
    const ErrorCode asked = host::AskOutputSize(host, session.GetEffect(), params, quality, scale.ratioX, 1, 1, across);
    if (asked != ErrNone) return "the plug-in's frame set-up failed with code " + std::to_string(asked);
    HostOutput down = across;
    if (scale.ratioY.num != scale.ratioX.num || scale.ratioY.den != scale.ratioX.den)
        host::AskOutputSize(host, session.GetEffect(), params, quality, scale.ratioY, 1, 1, down);
    if (std::string problem = FrameOfRod(rod, across, down, frame); !problem.empty()) return problem;
    request->controls = params;
    request->quality = quality;
    request->downsampleX = scale.ratioX;
    request->downsampleY = scale.ratioY;
    request->layout = frame->layout;
    request->underLimit = true;
    return {};
}

OfxStatus RegionsOfInterest(Instance& instance, OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs) {
    double roi[4] = {0, 0, 0, 0};
    TheSuites().props->propGetDoubleN(inArgs, kOfxImageEffectPropRegionOfInterest, 4, roi);
    const OfxTime time = GetDouble(inArgs, kOfxPropTime, 0, 0);
    const Values values = instance.At(time);
    if (IsSourceAt(values)) return kOfxStatReplyDefault;
    Scale scale;
    if (!ScaleFrom(inArgs, instance.Source(), &scale).empty()) return kOfxStatFailed;
    Rect rod;
    if (!SourceRod(instance.Source(), time, scale, &rod).empty()) return kOfxStatFailed;
    // What a render of the window reads of the Source: the window itself, which the composite
    // and the Mix take, and where the shadow comes from, by the region renderer's own reach
    // (on that side only). At high quality, which reads a row more than draft (the draft flag
    // comes with the render, not here).
    host::Session& session = instance.GetSession();
    const int32_t quality = values.quality == 1 ? 0 : 1;
    WindowFrame frame;
    host::RegionRequest request;
    if (!FrameOf(session, PluginParams(session, values), quality, scale, rod, &frame, &request).empty())
        return kOfxStatReplyDefault;  // the render says why
    const Rect window{PixelEdge(roi[0], scale.x, false), PixelEdge(roi[1], scale.y, false),
                      PixelEdge(roi[2], scale.x, true), PixelEdge(roi[3], scale.y, true)};
    const Rect area = Intersect(window, rod);
    if (area.Empty()) return kOfxStatReplyDefault;  // nothing of the Source: the window will do
    const Rect shadow = frame.SourceRead(request, area);
    const Rect read = shadow.Empty() ? area
                                     : Rect{std::min(area.x1, shadow.x1), std::min(area.y1, shadow.y1),
                                            std::max(area.x2, shadow.x2), std::max(area.y2, shadow.y2)};
    // A pixel more each way, against a host that rounds canonical edges inward.
    const double asked[4] = {double(read.x1 - 1) / scale.x, double(read.y1 - 1) / scale.y,
                             double(read.x2 + 1) / scale.x, double(read.y2 + 1) / scale.y};
    const std::string name = std::string(kOfxImageClipPropRoIPrefix) + kSource;
    TheSuites().props->propSetDoubleN(outArgs, name.c_str(), 4, asked);
    if (instance.MaskIfUsed(values) != nullptr) {
        const std::string mask = std::string(kOfxImageClipPropRoIPrefix) + kMask;
        TheSuites().props->propSetDoubleN(outArgs, mask.c_str(), 4, roi);
    }
    return kOfxStatOK;
}

OfxStatus IsIdentity(Instance& instance, OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs) {
    const double time = GetDouble(inArgs, kOfxPropTime, 0, 0);
    const Values values = instance.At(time);
    if (!IsSourceAt(values)) return kOfxStatReplyDefault;
    TheSuites().props->propSetString(outArgs, kOfxPropName, 0, kSource);
    TheSuites().props->propSetDouble(outArgs, kOfxPropTime, 0, time);
    return kOfxStatOK;
}

// The Source's region of definition in pixels, or why it cannot be one.
// Runs the bands on the host's threads, as many as it has CPUs for us; where it will not (a
// render called from inside its own multiThread), on ours.
void HostThreads(int64_t tasks, int threads, const std::function<void(int64_t)>& body) {
    struct Shared {
        const std::function<void(int64_t)>* body;
        int64_t tasks;
        std::atomic<int64_t> next{0};
    } shared{&body, tasks};
    const auto drain = [](unsigned, unsigned, void* arg) {
        auto* s = static_cast<Shared*>(arg);
        for (int64_t task = s->next.fetch_add(1); task < s->tasks; task = s->next.fetch_add(1)) (*s->body)(task);
    };
    const Suites& suites = TheSuites();
    unsigned count = static_cast<unsigned>(std::max(1, threads));
    if (suites.cpus > 0) count = std::min(count, suites.cpus);
    if (suites.threads->multiThread(drain, count, &shared) != kOfxStatOK || shared.next.load() < tasks) {
        const int64_t first = std::min(shared.next.load(), tasks);
        host::ParallelFor(tasks - first, static_cast<int>(count), [&](int64_t task) { body(first + task); });
    }
}

// The render, or why it failed (empty when it rendered or was aborted; aborted is set then).
std::string Render(Instance& instance, OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                   bool* aborted) {
    const OfxTime time = GetDouble(inArgs, kOfxPropTime, 0, 0.0);
    int w[4] = {0, 0, 0, 0};
    if (TheSuites().props->propGetIntN(inArgs, kOfxImageEffectPropRenderWindow, 4, w) != kOfxStatOK)
        return "the host gave no render window";
    RenderJob job;
    job.window = {w[0], w[1], w[2], w[3]};
    job.values = instance.At(time);
    job.opacity = host::FixedFromValue(job.values.opacity, 0, kFullOpacity);
    job.blend = job.values.blend == 1 ? Blend::Multiply : Blend::Normal;
    MaskMixJob mixing;
    mixing.mix = host::FixedFromValue(job.values.mix, 0, Fixed16One);
    mixing.invert = job.values.maskInvert != 0;

    Image out(instance.Output(), time);
    if (std::string problem = out.Problem(kOutput); !problem.empty()) return problem;
    Image src(instance.Source(), time);
    src.TransparentAs(out);
    if (std::string problem = src.Unusable(kSource); !problem.empty()) return problem;
    if (src.GetDepth() != out.GetDepth()) return "the Output image's depth differs from the Source's";
    const Rect window = Intersect(job.window, out.Bounds());
    if (window.Empty()) return {};

    if ((job.opacity == 0 && job.values.layer == 0) || mixing.mix == 0) {
        ForDepth(src.GetDepth(), [&](auto t) { CopySource<decltype(t)>(src, out, window, PixelThreads()); });
        return {};
    }

    std::optional<Image> mask;
    if (OfxImageClipHandle clip = instance.MaskIfUsed(job.values); clip != nullptr) {
        mask.emplace(clip, time);
        if (std::string problem = mask->UnusableMask(); !problem.empty()) return problem;
        mixing.mask = &*mask;
    }

    host::Session& session = instance.GetSession();
    Scale scale;
    if (std::string problem = ScaleFrom(inArgs, instance.Source(), &scale); !problem.empty()) return problem;
    if (std::string problem = SourceRod(instance.Source(), time, scale, &job.rod); !problem.empty())
        return problem;
    const std::vector<ParamRecord> params = PluginParams(session, job.values);
    const Rect area = Intersect(window, job.rod);
    ForDepth(out.GetDepth(), [&](auto t) { ClearOutside<decltype(t)>(out, window, area); });
    if (area.Empty()) return {};
    const bool draft =
        job.values.quality == 1 || GetInt(inArgs, kOfxImageEffectPropRenderQualityDraft, 0, 0) != 0;
    const int32_t quality = draft ? 0 : 1;

    WindowFrame frame;
    host::RegionRequest request;
    if (std::string problem = FrameOf(session, params, quality, scale, job.rod, &frame, &request); !problem.empty())
        return problem;
    const HostRect wanted = frame.OutputOf(area);
    // Each piece converts the Source's alpha over the part of the layer it reads.
    PixelWorld layerSize{};
    layerSize.width = static_cast<int32_t>(job.rod.Width());
    layerSize.height = static_cast<int32_t>(job.rod.Height());
    request.input = &layerSize;
    request.fillInput = [&](const HostRect& part, PixelWorld& into, int threads) {
        ForDepth(src.GetDepth(), [&](auto t) {
            FillAlpha<decltype(t)>(src, frame.SourceOfLayer(part), into, threads == 1 ? 1 : PixelThreads());
        });
    };

    RenderScope scope;
    scope.suites = &TheSuites();
    scope.effect = effect;
    scope.showsProgress = scope.suites->progress != nullptr && instance.TakeProgress();
    if (scope.showsProgress) scope.suites->progress->progressStart(effect, "Inner shadow");
    request.progress = [&scope](int32_t count, int32_t total) { return scope.Progress(count, total); };
    request.abort = [&scope] { return scope.Abort(); };
    if (scope.suites->threads != nullptr) request.runner = HostThreads;
    // Each piece is composited into the Output on its own thread as soon as it is rendered.
    std::atomic<bool> outOfMemory{false};  // the one way a composite or a mix fails
    request.finish = [&](const HostRect& piece, const PixelWorld& pixels, int pieceThreads) -> std::string {
        const Rect part = frame.SourceOfOutput(piece);
        const int threads = pieceThreads == 1 ? 1 : PixelThreads();
        const ShadowPlacement shadow{&pixels, part};
        std::string written = ForDepth(src.GetDepth(), [&](auto t) {
            return WriteOutput<decltype(t)>(src, out, part, shadow, job, threads);
        });
        // Without a mask and at mix 1 the composite stays as it is, byte for byte.
        if (written.empty() && (mixing.mask != nullptr || mixing.mix != Fixed16One))
            written = ForDepth(src.GetDepth(),
                               [&](auto t) { return MixOutput<decltype(t)>(src, out, part, mixing, threads); });
        if (!written.empty()) outOfMemory.store(true);
        return written;
    };
    host::RegionOutcome outcome;
    try {
        outcome = host::RenderRegion(session.GetEffect(), request, wanted, nullptr);
    } catch (...) {
        if (scope.showsProgress) scope.suites->progress->progressEnd(effect), instance.GiveBackProgress();
        throw;
    }
    if (scope.showsProgress) {
        scope.suites->progress->progressEnd(effect);
        instance.GiveBackProgress();
    }
    if (scope.aborted) {
        *aborted = true;
        return {};
    }
    if (outcome.code != ErrNone) {
        if (outOfMemory.load()) throw std::bad_alloc();  // said as every memory failure is
        host::Frame failed;
        failed.code = outcome.code;
        failed.message = outcome.message;
        failed.showsMessage = outcome.showsMessage;
        failed.hostRefused = outcome.hostRefused;
        return host::FailureReason(failed);
    }
    return {};
}

OfxStatus RenderAction(Instance& instance, OfxImageEffectHandle effect, OfxPropertySetHandle inArgs) {
    std::string failure;
    bool aborted = false;
    OfxStatus status = kOfxStatFailed;
    try {
        failure = Render(instance, effect, inArgs, &aborted);
    } catch (const std::bad_alloc&) {
        failure = "not enough memory for this frame";
        status = kOfxStatErrMemory;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (aborted) return kOfxStatFailed;
    if (failure.empty()) {
        instance.GetNotices().Succeeded(effect);
        return kOfxStatOK;
    }
    instance.GetNotices().Fail(effect, failure);
    return status;
}

// A mask newly connected turns Mask apply on, as hosts expect of a masked effect.
OfxStatus InstanceChanged(Instance& instance, OfxPropertySetHandle inArgs) {
    if (GetString(inArgs, kOfxPropType) != kOfxTypeClip || GetString(inArgs, kOfxPropName) != kMask)
        return kOfxStatReplyDefault;
    Values on;
    on.maskApply = 1;
    int apply = 1;
    TheSuites().params->paramGetValue(instance.MaskApply(), &apply);
    if (apply == 0 && instance.MaskIfUsed(on) != nullptr)
        TheSuites().params->paramSetValue(instance.MaskApply(), 1);
    return kOfxStatOK;
}

OfxStatus DestroyInstance(OfxImageEffectHandle effect) {
    Instance* instance = InstanceOf(effect);
    delete instance;
    OfxPropertySetHandle props = nullptr;
    if (TheSuites().effects->getPropertySet(effect, &props) == kOfxStatOK)
        TheSuites().props->propSetPointer(props, kOfxPropInstanceData, 0, nullptr);
    return kOfxStatOK;
}

OfxStatus Unload() {
    std::shared_ptr<Engine> last;
    {
        Library& library = TheLibrary();
        std::lock_guard lock(library.mutex);
        last.swap(library.engine);
    }
    last.reset();  // sets the plug-in down unless an instance still holds it
    host::StopWorkers();
    return kOfxStatOK;
}

OfxStatus MainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                    OfxPropertySetHandle outArgs) {
    if (action == nullptr) return kOfxStatErrUnknown;
    auto effect = static_cast<OfxImageEffectHandle>(const_cast<void*>(handle));
    const std::string_view a = action;
    try {
        if (a == kOfxActionLoad) return Load();
        if (a == kOfxActionUnload) return Unload();
        if (TheLibrary().loadFailed.load()) return kOfxStatFailed;
        if (a == kOfxActionDescribe) return Describe(effect);
        if (a == kOfxImageEffectActionDescribeInContext) return DescribeInContext(effect);
        if (a == kOfxActionCreateInstance) return CreateInstance(effect);
        if (a == kOfxActionDestroyInstance) return DestroyInstance(effect);
        Instance* instance = InstanceOf(effect);
        if (instance == nullptr) return kOfxStatReplyDefault;
        if (a == kOfxImageEffectActionRender) return RenderAction(*instance, effect, inArgs);
        if (a == kOfxImageEffectActionGetRegionsOfInterest)
            return RegionsOfInterest(*instance, inArgs, outArgs);
        if (a == kOfxImageEffectActionGetRegionOfDefinition)
            return RegionOfDefinition(*instance, inArgs, outArgs);
        if (a == kOfxImageEffectActionGetClipPreferences) return ClipPreferences(*instance, outArgs);
        if (a == kOfxImageEffectActionIsIdentity) return IsIdentity(*instance, inArgs, outArgs);
        if (a == kOfxActionInstanceChanged) return InstanceChanged(*instance, inArgs);
    } catch (const std::bad_alloc&) {
        return kOfxStatErrMemory;
    } catch (const std::exception& error) {
        Report(error.what());
        return kOfxStatFailed;
    }
    return kOfxStatReplyDefault;
}

void SetHost(OfxHost* host) {
    Library& library = TheLibrary();
    std::lock_guard lock(library.mutex);
    library.host = host;
}

OfxPlugin thePlugin{kOfxImageEffectPluginApi, 1,        kIdentifier, VMX_VERSION_MAJOR,
                    VMX_VERSION_MINOR,        &SetHost, &MainEntry};

}  // namespace
}  // namespace vmx::openfx

extern "C" __attribute__((visibility("default"))) int OfxGetNumberOfPlugins(void) {
    return 1;
}

extern "C" __attribute__((visibility("default"))) OfxPlugin* OfxGetPlugin(int nth) {
    return nth == 0 ? &vmx::openfx::thePlugin : nullptr;
}
