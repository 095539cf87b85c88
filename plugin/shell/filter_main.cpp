// The command entry point: answers about, global set-up and tear-down, and passes the
// frame commands to the render.
#include <cstring>

#include "plugin/render/render.h"
#include "plugin/shell/global_state.h"
#include "plugin/shell/host_interface.h"
#include "plugin/shell/messages.h"
#include "plugin/shell/strings.h"

namespace vmx {
namespace {

constexpr int32_t kVersionMajor = 1;
constexpr int32_t kVersionMinor = 2;

// Built in: the string table may be the very thing that failed.
constexpr char kInitializationFailure[] = "Vellumark Inner Shadow could not be initialized.";

ErrorCode About(HostInput* in, HostOutput* out) {
    if (StringTableOf(in) == nullptr) return ErrNone;
    char format[HostMessageSize];
    MakeSafeFormat(LookupText(in, StrAboutInnerShadow), 2, format, sizeof format);
    in->utils->Sprintf(out->message, format, kVersionMajor, kVersionMinor);
    return ErrNone;
}

ErrorCode GlobalSetup(HostInput* in, HostOutput* out, ParamRecord* params[]) {
    void* table = const_cast<StringTableDescriptor*>(&LayerStyleStrings);
    ErrorCode result = in->interact->AcquireStringTable(&table, StringTableFormatTag, out, params);
    if (result == ErrNone) {
        HostHandle handle = in->utils->NewHandle(sizeof(GlobalState));
        if (handle != nullptr) {
            std::memset(*handle, 0, sizeof(GlobalState));
            static_cast<GlobalState*>(*handle)->stringTable = table;
            out->globalData = handle;
            in->globalData = handle;
            out->outFlags |= OutFlagsEffectCapabilities;
            out->version = EffectVersionWord;
            return ErrNone;
        }
        result = ErrOutOfMemory;
    }
    // After a failed acquisition the variable may still hold the descriptor's address; the
    // host's release accepts that.
    if (table != nullptr) in->interact->ReleaseStringTable(&table);
    out->outFlags |= OutFlagShowMessage;
    in->utils->Strcpy(out->message, kInitializationFailure);
    return result;
}

ErrorCode GlobalSetdown(HostInput* in, HostOutput* out) {
    GlobalState* state = GlobalStateOf(in->globalData);
    if (state == nullptr) return ErrNone;  // nothing was set up
    void* table = state->stringTable;
    in->interact->ReleaseStringTable(&table);
    GlobalState* written = GlobalStateOf(out->globalData != nullptr ? out->globalData : in->globalData);
    written->stringTable = nullptr;
    in->utils->DisposeHandle(in->globalData);
    out->globalData = nullptr;
    in->globalData = nullptr;
    return ErrNone;
}

}  // namespace
}  // namespace vmx

extern "C" VMX_EXPORT ErrorCode FilterMain(int32_t command, HostInput* in, HostOutput* out,
                                           ParamRecord* params[], PixelWorld* output) {
    switch (static_cast<uint32_t>(command)) {
        case CmdAbout:
            return vmx::About(in, out);
        case CmdGlobalSetup:
            return vmx::GlobalSetup(in, out, params);
        case CmdGlobalSetdown:
            return vmx::GlobalSetdown(in, out);
        case CmdParamsSetup:
            return vmx::ParamsSetup(in, out, params, output);
        case CmdFrameSetup:
            return vmx::FrameSetup(in, out, params, output);
        case CmdRender:
            return vmx::Render(in, out, params, output);
        default:
            return ErrNone;
    }
}
