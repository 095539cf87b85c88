/*
 * Builds the description of a single effect and passes it to the host through a callback.
 * PluginDataEntryFunction is the exported entry: it makes the set, hands it to RegisterEffects and
 * returns the callback's result.
 */
#include "plugin/registration/registration.h"

#include <new>

namespace vmx {

RegistrationSet MakeRegistrationSet() {
    RegistrationSet set;
    set.folderPath = "Plug-Ins/Effects/VMX_Inner_Shadow";
    EffectRegistration effect;
    // Name and category keep the host's "key=default text" form whole; the host resolves it.
    effect.name = "$$$/CV/Effect/Name/VellumarkInnerShadow=Vellumark Inner Shadow";
    effect.matchName = "ZRVN VMX Inner Shadow";
    effect.category = "$$$/Tessel/FiltersAndEffects/Category/VellumarkLayerEffects=Vellumark Layer Effects";
    effect.entryPoint = "FilterMain";
    effect.registrationInfo = 0;
    // RegisterEffects does not pass on outputFlags, extraValue or the set's folderPath; they stay
    // in the record.
    effect.outputFlags = OutFlagsEffectCapabilities;
    effect.extraValue = 0;
    set.effects.push_back(std::move(effect));
    return set;
}

int32_t RegisterEffects(const RegistrationSet& set, void* hostContext, RegistrationCallback callback) {
    int32_t result = 0;
    // An empty set returns 0. The string pointers given to the callback belong to the set, so they
    // last only as long as it does.
    for (const EffectRegistration& effect : set.effects) {
        if (result != 0) break;
        result = callback(hostContext, effect.name.c_str(), effect.matchName.c_str(), effect.category.c_str(),
                          effect.entryPoint.c_str(), EffectKindCode, kRegistrationFixedA,
                          kRegistrationFixedB, effect.registrationInfo);
    }
    return result;
}

}  // namespace vmx

// A failed allocation becomes an error code here, so that exception does not cross the C
// interface.
extern "C" VMX_EXPORT int32_t PluginDataEntryFunction(void* hostContext, RegistrationCallback callback) {
    try {
        return vmx::RegisterEffects(vmx::MakeRegistrationSet(), hostContext, callback);
    } catch (const std::bad_alloc&) {
        // The set could not be built; nothing reached the host.
        return ErrOutOfMemory;
    }
}
