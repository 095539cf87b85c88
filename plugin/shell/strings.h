// The localized string table that the plug-in hands to the host at global set-up.
#pragma once

#include <cstdint>

#include "plugin/shell/host_interface.h"

namespace vmx {

// Entry indices. The unread entries keep their places: the indices of the others depend on them.
enum StringIndex : int32_t {
    StrUnused = 0,
    StrColor = 1,
    StrAngle = 2,
    StrDistance = 3,
    StrBlur = 4,
    StrIntensity = 5,
    StrGlowType = 6,
    StrCenterEdge = 7,
    StrBlurOutOfMemory = 8,
    StrAboutDropShadow = 9,
    StrAboutInnerShadow = 10,
    StrAboutInnerGlow = 11,
    StrAboutOuterGlow = 12,
    StrTextEntries = 13
};

// The table, laid out exactly as the host reads it.
extern const StringTableDescriptor LayerStyleStrings;

}  // namespace vmx
