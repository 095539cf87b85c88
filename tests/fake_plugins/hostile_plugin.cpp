// A plug-in that misbehaves on purpose, in the way VMX_HOSTILE names, to show that the host
// stays sound whatever a plug-in hands back. Without VMX_HOSTILE it behaves: five controls
// like the real effect's, an output one pixel larger than the layer each way, a shadow of
// alpha 0.
//   message-global-setup, message-params-setup, message-frame-setup, message-render-error:
//       that command fails with a 256-byte message and no NUL;
//   message-about, message-render-ok: the same message, and the command succeeds;
//   origin-max, origin-min: frame set-up asks for INT32_MAX or INT32_MIN as the origin;
//   size-max, size-negative, size-zero: frame set-up asks for that width and height;
//   size-after-check: the first frame set-up asks for the layer's size, later ones for
//       INT32_MAX x 1;
//   progress-absurd: the render reports progress and iterates with absurd counts;
//   null-name, null-match-name, null-category, null-entry-point: registration passes NULL;
//   long-name: registration passes a name of 100000 bytes;
//   data-entry-point: the registered entry point is an exported table of bytes;
//   fail-lower-bands: every render paints its world opaque red; those whose layer does not
//       start inside their world (every band but the top one) then fail with a message.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "plugin/shell/host_interface.h"
#include "tests/fake_plugins/test_plugin_controls.h"

// Exported, but data: the loader must not take it for code.
extern "C" VMX_EXPORT const unsigned char FilterTable[64] = {0xC3};

namespace {

bool Mode(const char* name) {
    const char* mode = std::getenv("VMX_HOSTILE");
    return mode != nullptr && std::strcmp(mode, name) == 0;
}

ErrorCode FullMessage(HostOutput* out, ErrorCode code) {
    std::memset(out->message, 'M', sizeof out->message);
    out->outFlags |= OutFlagShowMessage;
    return code;
}

int gFrameSetups = 0;

ErrorCode FrameSetup(ParamRecord* params[], HostOutput* out) {
    const PixelWorld& layer = params[0]->u.layer;
    out->width = layer.width + 2;
    out->height = layer.height + 2;
    out->originX = out->originY = 1;
    if (Mode("message-frame-setup")) return FullMessage(out, ErrGeneric);
    if (Mode("origin-max")) out->originX = out->originY = INT32_MAX;
    if (Mode("origin-min")) out->originX = out->originY = INT32_MIN;
    if (Mode("size-max")) out->width = out->height = INT32_MAX;
    if (Mode("size-negative")) out->width = out->height = -5;
    if (Mode("size-zero")) out->width = out->height = 0;
    if (Mode("size-after-check") && gFrameSetups++ > 0) {
        out->width = INT32_MAX;
        out->height = 1;
    }
    return ErrNone;
}

ErrorCode Clear(void*, int32_t, int32_t, const Pixel8*, Pixel8* out) {
    out->alpha = 0;
    return ErrNone;
}

ErrorCode Paint(void*, int32_t, int32_t, const Pixel8*, Pixel8* out) {
    *out = Pixel8{255, 255, 0, 0};
    return ErrNone;
}

ErrorCode Render(HostInput* in, HostOutput* out, PixelWorld* output) {
    if (Mode("fail-lower-bands")) {
        // Every band paints; all but the top one, where the layer starts a row into the world
        // (origin 1), then fail: a lower band's layer is clipped to start at its world's top.
        const ErrorCode painted = in->utils->Iterate8(in, 0, 1, nullptr, nullptr, nullptr, Paint, output);
        if (painted != ErrNone || in->originY > 0) return painted;
        std::strcpy(out->message, "a lower band failed");
        out->outFlags |= OutFlagShowMessage;
        return ErrGeneric;
    }
    if (Mode("message-render-error")) return FullMessage(out, ErrGeneric);
    if (Mode("message-render-ok")) return FullMessage(out, ErrNone);
    if (Mode("progress-absurd")) {
        for (const auto& [count, total] : {std::pair{INT32_MIN, 0}, std::pair{INT32_MAX, -1},
                                           std::pair{INT32_MAX, INT32_MIN}, std::pair{-1, INT32_MAX}}) {
            const ErrorCode code = in->interact->Progress(in->effectRef, count, total);
            if (code != ErrNone) return code;
        }
        return in->utils->Iterate8(in, INT32_MAX, INT32_MIN, nullptr, nullptr, nullptr, Clear, output);
    }
    return ErrNone;
}

}  // namespace

extern "C" VMX_EXPORT ErrorCode FilterMain(int32_t command, HostInput* in, HostOutput* out,
                                           ParamRecord* params[], PixelWorld* output) {
    switch (command) {
        case CmdGlobalSetup:
            if (Mode("message-global-setup")) return FullMessage(out, ErrGeneric);
            out->globalData = in->utils->NewHandle(8);
            return out->globalData != nullptr ? ErrNone : ErrOutOfMemory;
        case CmdGlobalSetdown:
            in->utils->DisposeHandle(out->globalData);
            out->globalData = nullptr;
            return ErrNone;
        case CmdParamsSetup:
            if (Mode("message-params-setup")) return FullMessage(out, ErrGeneric);
            return vmx::testing::DeclareTestControls(in, out);
        case CmdAbout:
            if (Mode("message-about")) return FullMessage(out, ErrNone);
            std::strcpy(out->message, "A hostile test effect.");
            return ErrNone;
        case CmdFrameSetup:
            return FrameSetup(params, out);
        case CmdRender:
            return Render(in, out, output);
        default:
            return ErrNone;
    }
}

extern "C" VMX_EXPORT int32_t PluginDataEntryFunction(void* hostContext, RegistrationCallback callback) {
    static const std::string kLongName(100000, 'N');
    const char* name = "$$$/Test/Name=Hostile Test";
    const char* matchName = "Test Hostile Effect";
    const char* category = "$$$/Test/Category=Test";
    const char* entryPoint = "FilterMain";
    if (Mode("null-name")) name = nullptr;
    if (Mode("null-match-name")) matchName = nullptr;
    if (Mode("null-category")) category = nullptr;
    if (Mode("null-entry-point")) entryPoint = nullptr;
    if (Mode("long-name")) name = kLongName.c_str();
    if (Mode("data-entry-point")) entryPoint = "FilterTable";
    return callback(hostContext, name, matchName, category, entryPoint, EffectKindCode, 13, 21, 0);
}
