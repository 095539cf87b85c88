// A plug-in that sets up like the real one (five controls of the same kinds) and then refuses
// every render with a message for the user, so that the renderer's reporting of a plug-in
// error can be seen end to end. Built with VMX_TEST_STALLS, it instead never returns from a
// render and never reports progress, after creating the file $VMX_STALL_MARKER: a plug-in that
// ignores a stop.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "plugin/shell/host_interface.h"
#include "tests/fake_plugins/test_plugin_controls.h"

namespace {}  // namespace

extern "C" VMX_EXPORT ErrorCode FilterMain(int32_t command, HostInput* in, HostOutput* out,
                                           ParamRecord* params[], PixelWorld* output) {
    switch (command) {
        case CmdGlobalSetup:
            out->globalData = in->utils->NewHandle(8);
            return out->globalData != nullptr ? ErrNone : ErrOutOfMemory;
        case CmdGlobalSetdown:
            in->utils->DisposeHandle(out->globalData);
            out->globalData = nullptr;
            return ErrNone;
        case CmdParamsSetup:
            return vmx::testing::DeclareTestControls(in, out);
        case CmdFrameSetup:
            out->width = params[0]->u.layer.width;
            out->height = params[0]->u.layer.height;
            return ErrNone;
        case CmdRender:
#ifdef VMX_TEST_STALLS
            if (const char* marker = std::getenv("VMX_STALL_MARKER"); marker != nullptr)
                std::ofstream{marker};
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
#endif
            // Past the middle of its range Distance lets a frame through, painted in pure red
            // at full alpha, so that a failure between two good frames can be seen.
            if (params[3]->u.slider.value > 50 * Fixed16One) {
                for (int32_t y = 0; y < output->height; ++y) {
                    Pixel8* row = reinterpret_cast<Pixel8*>(output->pixels + ptrdiff_t{y} * output->rowBytes);
                    for (int32_t x = 0; x < output->width; ++x) row[x] = Pixel8{255, 255, 0, 0};
                }
                return ErrNone;
            }
            std::strcpy(out->message, "This test effect renders nothing.");
            out->outFlags |= OutFlagShowMessage;
            return ErrGeneric;
        default:
            return ErrNone;
    }
}

extern "C" VMX_EXPORT int32_t PluginDataEntryFunction(void* hostContext, RegistrationCallback callback) {
    return callback(hostContext, "$$$/Test/Name=Refusing Test", "Test Refusing Effect",
                    "$$$/Test/Category=Test", "FilterMain", EffectKindCode, 13, 21, 0);
}
