// A library that registers an effect whose entry point it does not export.
#include "plugin/shell/host_interface.h"

extern "C" VMX_EXPORT int32_t PluginDataEntryFunction(void* hostContext, RegistrationCallback callback) {
    return callback(hostContext, "$$$/Test/Name=Test", "Test Missing Entry", "$$$/Test/Category=Test",
                    "FilterMainThatIsNotThere", EffectKindCode, 13, 21, 0);
}
