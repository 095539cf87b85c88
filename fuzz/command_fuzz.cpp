// Fuzz target: the loaded plug-in driven through our host by a sequence of commands that the
// input spells out: set-up and tear-down, parameter set-up, about, frames of any size from
// 0 up to the limits with padded rows, parameter values in and out of their declared ranges,
// any quality and downsample factors, injected host failures, Progress answering "stop",
// hostile translations and command numbers the plug-in does not know.
//
// Beyond what the sanitizers and the host's misuse checks catch, it checks what the plug-in
// promises: frame set-up always succeeds; within the host's guarantees (values in their
// ranges, downsample 1/1 to 1/8, the extent the host made, an output of the size and the
// origin frame set-up asked for) the output is 1 to 30000 on each axis and a frame with no
// failure injected renders, with the same bytes on the plain paths (VMX_NO_SIMD) as on the
// vector ones; a rendered frame has the shadow colour in every pixel; every code is 0, a host
// code or an injected one; every message ends inside its field; nothing is left live after.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "host/frame.h"
#include "host/host.h"
#include "simd/switch_scope.h"
#include "tests/fixture/plugin_session.h"

namespace vmx::fuzz {
namespace {

using host::Op;

constexpr int kMaxSteps = 24;
constexpr int64_t kMaxInputPixels = int64_t{1} << 16;
// Larger outputs are asked for (up to 30000 x 30000) but not rendered: they would take seconds.
constexpr int64_t kMaxOutputPixels = int64_t{1} << 18;
constexpr Fixed16 kOne = Fixed16One;
constexpr char kInitializationFailure[] = "Vellumark Inner Shadow could not be initialized.";

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "command fuzz: %s\n", what);
    std::abort();
}

void Check(bool condition, const char* what) {
    if (!condition) Fail(what);
}

void CheckMessage(const HostOutput& out) {
    Check(std::memchr(out.message, '\0', sizeof out.message) != nullptr, "a message runs past its field");
}

FilterMainFunction EntryPoint() {
    static const FilterMainFunction entry = testing::EntryPoint();
    return entry;
}

// The five declarations as a clean session makes them.
const std::vector<ParamRecord>& Declarations() {
    static const std::vector<ParamRecord> declared = [] {
        std::vector<ParamRecord> clean = testing::DeclaredControls();
        if (clean.empty()) Fail("a clean parameter set-up failed");
        return clean;
    }();
    return declared;
}

class Session {
  public:
    Session(const uint8_t* data, size_t size)
        : in_(data, size), effect_(host_, EntryPoint()), trace_(std::getenv("VMX_FUZZ_TRACE") != nullptr) {
        host_.SetIterateThreads(1);
    }

    void Run() {
        static constexpr const char* kSteps[] = {
            "set-up", "parameter set-up", "about",       "tear-down",        "frame",     "frame",
            "frame",  "fail any call",    "fail a call", "stop at progress", "translate", "unknown command"};
        for (int step = 0; step < kMaxSteps && !in_.Empty(); ++step) {
            const auto choice = static_cast<size_t>(in_.Range(0, 11));
            if (trace_) std::fprintf(stderr, "step %d: %s\n", step, kSteps[choice]);
            switch (choice) {
                case 0:
                    SetUp();
                    break;
                case 1:
                    ParamsSetup();
                    break;
                case 2:
                    About();
                    break;
                case 3:
                    SetDown();
                    break;
                case 4:
                case 5:
                case 6:
                    Frame();
                    break;
                case 7:
                    FailAnyCall();
                    break;
                case 8:
                    FailCall();
                    break;
                case 9:
                    StopAtProgress();
                    break;
                case 10:
                    Translate();
                    break;
                case 11:
                    UnknownCommand();
                    break;
            }
            if (in_.Range(0, 15) == 0) Calm();
        }
        Calm();
        effect_.GlobalSetdown();
        Check(host_.LiveHandles() == 0, "a handle is left after tear-down");
        Check(host_.LiveStringTables() == 0, "a string table is left after tear-down");
        Check(host_.LiveWorlds() == 0, "a world is left after the session");
    }

  private:
    bool Disturbed() const { return faults_ || stopping_; }

    void CheckCode(ErrorCode code, const char* what) {
        const bool hostCode =
            code == ErrNone || code == ErrBadArgument || code == ErrInterrupted || code == ErrOutOfMemory;
        if (!hostCode && codes_.count(code) == 0) Fail(what);
    }

    // The host's state back to normal: no faults, Progress says go on.
    void Calm() {
        host_.ClearFaults();
        host_.SetProgressObserver(nullptr);
        faults_ = stopping_ = false;
    }

    void SetUp() {
        if (effect_.IsSetUp()) return;  // the host sends it once
        const host::CommandResult result = effect_.GlobalSetup();
        CheckMessage(result.output);
        CheckCode(result.code, "global set-up gave a code no one made");
        if (result.code != ErrNone) {
            Check(result.ShowsMessage() && result.Message() == kInitializationFailure,
                  "a failed set-up does not say so");
            Check(!effect_.IsSetUp(), "a failed set-up left global data");
        } else {
            Check(result.output.version == EffectVersionWord, "set-up wrote another version");
        }
        Check(Disturbed() || result.code == ErrNone, "global set-up failed with nothing injected");
    }

    void ParamsSetup() {
        const host::CommandResult result = effect_.ParamsSetup();
        CheckMessage(result.output);
        CheckCode(result.code, "parameter set-up gave a code no one made");
        if (!Disturbed()) {
            Check(result.code == ErrNone, "parameter set-up failed with nothing injected");
            Check(host_.DeclaredParams().size() == 5 && result.output.paramCount == 6,
                  "parameter set-up declared another set");
        }
    }

    void About() {
        const host::CommandResult result = effect_.About();
        CheckMessage(result.output);
        CheckCode(result.code, "about gave a code no one made");
        Check(Disturbed() || result.code == ErrNone, "about failed with nothing injected");
    }

    void SetDown() {
        if (!effect_.IsSetUp()) return;
        const host::CommandResult result = effect_.GlobalSetdown();
        Check(result.code == ErrNone, "tear-down gave a code");
        Check(!effect_.IsSetUp(), "tear-down left global data");
        Check(host_.LiveHandles() == 0 && host_.LiveStringTables() == 0, "tear-down left something live");
    }

    void FailAnyCall() {
        static constexpr ErrorCode kCodes[] = {ErrGeneric, ErrBadArgument, ErrInterrupted, ErrOutOfMemory, 61,
                                               -7,         INT32_MIN};
        const ErrorCode code = in_.Pick(kCodes);
        codes_.insert(code);
        host_.FailAnyCall(static_cast<uint64_t>(in_.Range(1, 400)), code,
                          in_.Bool() ? host::FaultMode::Persistent : host::FaultMode::Once);
        faults_ = true;
    }

    void FailCall() {
        static constexpr Op kOps[] = {Op::AddParam,  Op::Progress,     Op::AcquireStringTable,
                                      Op::FillWorld, Op::CopyWorld,    Op::Iterate8,
                                      Op::NewWorld,  Op::DisposeWorld, Op::NewHandle};
        const ErrorCode code = static_cast<ErrorCode>(in_.Range(1, 100));
        codes_.insert(code);
        host_.FailCall(in_.Pick(kOps), static_cast<uint64_t>(in_.Range(1, 64)), code,
                       in_.Bool() ? host::FaultMode::Persistent : host::FaultMode::Once);
        faults_ = true;
    }

    void StopAtProgress() {
        const auto stopAt = static_cast<int64_t>(in_.Range(0, 2000));
        const ErrorCode code = in_.Bool() ? ErrInterrupted : 77;
        codes_.insert(code);
        auto seen = std::make_shared<int64_t>(0);
        host_.SetProgressObserver(
            [seen, stopAt, code](int32_t, int32_t) { return (*seen)++ == stopAt ? code : ErrNone; });
        stopping_ = true;
    }

    // A hostile text for one entry; the effect is set up again so that its table sees it.
    void Translate() {
        const auto index = static_cast<int>(in_.Range(0, 13));
        char key[64];
        std::snprintf(key, sizeof key, "$$$/CV/VellumarkLayerStyleSupport/LStr/%04d", index);
        host_.SetTranslation(key, in_.Text(700));
        if (effect_.IsSetUp()) {
            SetDown();
            SetUp();
        }
    }

    void UnknownCommand() {
        static constexpr int32_t kCommands[] = {2, 5, 6, 7, 8, 9, 12, 13, 255, -1, INT32_MIN, INT32_MAX};
        int32_t command = in_.Bool() ? in_.Pick(kCommands) : in_.I32();
        if (command >= 0 && command <= 11 && command != 2 && (command < 5 || command > 9)) command = 12;
        HostInput in = host_.NewInput();
        HostOutput out{};
        Check(effect_.Command(command, in, out, nullptr, nullptr) == ErrNone,
              "an unknown command gave a code");
        const HostOutput clear{};
        Check(std::memcmp(&out, &clear, sizeof out) == 0, "an unknown command wrote to the output record");
    }

    Fixed16 Slider(Fixed16 maximum, bool* inRange) {
        if (in_.Range(0, 3) != 0) return static_cast<Fixed16>(in_.Range(0, maximum));
        static constexpr Fixed16 kWild[] = {-1, -kOne, INT32_MIN, INT32_MAX, 301 * kOne, 1 << 30};
        *inRange = false;
        return in_.Bool() ? in_.Pick(kWild) : in_.I32();
    }

    void Frame() {
        bool inContract = true;
        int64_t width = 0, height = 0;
        switch (in_.Range(0, 3)) {
            case 0:
                width = in_.Range(0, 8), height = in_.Range(0, 8);
                break;
            case 1:
                width = in_.Range(0, 96), height = in_.Range(0, 96);
                break;
            case 2:  // a long line, up to beyond the output limit
                width = in_.Range(0, 40000), height = in_.Range(0, 3);
                if (in_.Bool()) std::swap(width, height);
                break;
            case 3:
                width = in_.Range(0, 400), height = in_.Range(0, 400);
                break;
        }
        if (width * height > kMaxInputPixels) height = kMaxInputPixels / width;
        static constexpr int32_t kPaddings[] = {0, 0, 0, 4, 8, 12, 60, 64, 1000};
        host_.SetRowPadding(in_.Pick(kPaddings));
        const int32_t inputFlags = in_.Range(0, 31) == 0 ? WorldFlagDeep : 0;
        if (inputFlags != 0) inContract = false;  // the render takes 8-bit layers
        host::OwnedWorld input;
        if (host_.TryMakeWorld(static_cast<int32_t>(width), static_cast<int32_t>(height), inputFlags,
                               &input) != ErrNone)
            Fail("the host refused a small input world");
        FillLayer(*input);
        if (in_.Range(0, 15) == 0) {
            input->extent = HostRect{in_.I32(), in_.I32(), in_.I32(), in_.I32()};
            inContract = false;
        }

        std::vector<ParamRecord> controls = Declarations();
        const Pixel8 colour{in_.Byte(), in_.Byte(), in_.Byte(), in_.Byte()};
        host::SetColour(controls[0], colour);
        host::SetValue(controls[1],
                       in_.Bool() ? static_cast<Fixed16>(in_.Range(-720 * kOne, 720 * kOne)) : in_.I32());
        host::SetValue(controls[2], Slider(300 * kOne, &inContract));
        host::SetValue(controls[3], Slider(50 * kOne, &inContract));
        host::SetValue(controls[4], Slider(600 * kOne, &inContract));

        HostInput in = host_.NewInput();
        static constexpr int32_t kQualities[] = {1, 1, 0, 2, -1};
        in.quality = in_.Pick(kQualities);
        in.downsampleX = Downsample(&inContract);
        in.downsampleY = Downsample(&inContract);

        // As the host drives a frame: set up first, frame set-up, an output of the asked size.
        if (!effect_.IsSetUp()) {
            SetUp();
            if (!effect_.IsSetUp()) return;
        }
        ParamRecord layer{};
        layer.type = ParamTypeLayer;
        layer.u.layer = *input;
        ParamRecord* params[6] = {&layer,       &controls[0], &controls[1],
                                  &controls[2], &controls[3], &controls[4]};
        HostOutput asked{};
        Check(effect_.Command(CmdFrameSetup, in, asked, params, nullptr) == ErrNone,
              "frame set-up gave a code");
        CheckMessage(asked);
        if (inContract)
            Check(asked.width >= 1 && asked.width <= 30000 && asked.height >= 1 && asked.height <= 30000,
                  "frame set-up asked for an output beyond the limits");
        if (asked.width <= 0 || asked.height <= 0) return;  // the host refuses such a frame
        if (int64_t{asked.width} * asked.height > kMaxOutputPixels) return;

        const int32_t outputFlags = in_.Range(0, 63) == 0 ? WorldFlagDeep : 0;
        if (outputFlags != 0) inContract = false;
        // Beyond the host's guarantees too: an output of another size than the one asked for.
        int32_t outputWidth = asked.width, outputHeight = asked.height;
        if (in_.Range(0, 15) == 0) {
            outputWidth = static_cast<int32_t>(in_.Range(0, 64));
            outputHeight = static_cast<int32_t>(in_.Range(0, 64));
            inContract = false;
        }
        host::OwnedWorld output;
        if (host_.TryMakeWorld(outputWidth, outputHeight, outputFlags, &output) != ErrNone)
            Fail("the host refused an output world within the budget");
        in.originX = asked.originX;
        in.originY = asked.originY;
        if (in_.Range(0, 15) == 0) {
            in.originX = in_.I32();
            in.originY = in_.I32();
            inContract = false;
        }
        HostOutput out{};
        const ErrorCode code = effect_.Command(CmdRender, in, out, params, output.get());
        if (trace_)
            std::fprintf(stderr, "  %dx%d -> %dx%d, values %d %d %d %d, quality %d, 1/%u 1/%u: code %d %s\n",
                         input->width, input->height, output->width, output->height,
                         controls[1].u.angle.value, controls[2].u.slider.value, controls[3].u.slider.value,
                         controls[4].u.slider.value, in.quality, in.downsampleX.den, in.downsampleY.den, code,
                         out.message);
        CheckMessage(out);
        CheckCode(code, "the render gave a code no one made");
        if (inContract && !Disturbed()) Check(code == ErrNone, "a frame within the guarantees failed");
        if (code != ErrNone || outputFlags != 0) return;
        for (int32_t y = 0; y < output->height; ++y)
            for (int32_t x = 0; x < output->width; ++x) {
                const Pixel8& p = output.At8(x, y);
                Check(p.red == colour.red && p.green == colour.green && p.blue == colour.blue,
                      "a rendered pixel is not the shadow colour");
            }
        if (inContract && !Disturbed()) CheckPlainPath(in, params, *output);
    }

    // The same frame on the plain paths must give the same bytes as on the vector paths.
    void CheckPlainPath(HostInput in, ParamRecord* params[], const PixelWorld& rendered) {
        host::OwnedWorld plain;
        if (host_.TryMakeWorld(rendered.width, rendered.height, 0, &plain) != ErrNone)
            Fail("the host refused a second output world");
        HostOutput out{};
        ErrorCode code = ErrNone;
        {
            const VectorSwitchScope plainPaths(true);
            code = effect_.Command(CmdRender, in, out, params, plain.get());
        }
        Check(code == ErrNone, "a frame failed on the plain paths");
        for (int32_t y = 0; y < rendered.height; ++y)
            Check(std::memcmp(rendered.pixels + static_cast<ptrdiff_t>(y) * rendered.rowBytes,
                              plain->pixels + static_cast<ptrdiff_t>(y) * plain->rowBytes,
                              static_cast<size_t>(rendered.width) * sizeof(Pixel8)) == 0,
                  "the plain and the vector paths rendered different frames");
    }

    Ratio Downsample(bool* inContract) {
        static constexpr uint32_t kDenominators[] = {1, 1, 2, 3, 4, 8};
        if (in_.Range(0, 7) != 0) return Ratio{1, in_.Pick(kDenominators)};
        *inContract = false;
        static constexpr int32_t kNumerators[] = {0, -1, 2, 7, INT32_MIN, INT32_MAX};
        static constexpr uint32_t kWildDenominators[] = {0, 1u << 31, UINT32_MAX, 30001};
        return Ratio{in_.Bool() ? in_.Pick(kNumerators) : in_.I32(),
                     in_.Bool() ? in_.Pick(kWildDenominators) : in_.U32()};
    }

    // Alpha all clear, all opaque, or a pattern seeded by the input.
    void FillLayer(PixelWorld& world) {
        const int kind = static_cast<int>(in_.Range(0, 2));
        uint32_t state = in_.U32() | 1;
        const size_t pixelBytes = (world.flags & WorldFlagDeep) != 0 ? 8 : 4;
        for (int32_t y = 0; y < world.height; ++y) {
            uint8_t* row = world.pixels + static_cast<ptrdiff_t>(y) * world.rowBytes;
            for (size_t i = 0; i < static_cast<size_t>(world.width) * pixelBytes; ++i) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                row[i] = kind == 0 ? 0 : kind == 1 ? 255 : static_cast<uint8_t>(state);
            }
        }
    }

    FuzzInput in_;
    host::Host host_;
    host::Effect effect_;
    std::set<ErrorCode> codes_;  // every code a fault or the observer may have given
    bool faults_ = false;
    bool stopping_ = false;
    bool trace_;
};

}  // namespace
}  // namespace vmx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vmx::fuzz::Session session(data, size);
    session.Run();
    return 0;
}
