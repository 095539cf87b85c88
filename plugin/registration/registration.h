// Describes the library's effects to the host's registration callback.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/shell/host_interface.h"

namespace vmx {

struct EffectRegistration {
    std::string name;
    std::string matchName;
    std::string category;
    std::string entryPoint;
    int32_t registrationInfo = 0;
    int32_t outputFlags = 0;  // the same capabilities global set-up reports; not passed on
    int32_t extraValue = 0;
};

struct RegistrationSet {
    std::string folderPath;
    std::string extraText;
    std::vector<EffectRegistration> effects;
};

// The fixed numbers the registration format carries beside the kind code.
inline constexpr int32_t kRegistrationFixedA = 13;
inline constexpr int32_t kRegistrationFixedB = 21;

RegistrationSet MakeRegistrationSet();

// Hands every effect of the set to the callback, in order, until one call returns non-zero.
int32_t RegisterEffects(const RegistrationSet& set, void* hostContext, RegistrationCallback callback);

}  // namespace vmx
