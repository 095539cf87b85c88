/*
 * Builds the table of texts shown to the user wholly from literals and exports one descriptor that
 * points at it. Each entry joins a numbered key and its text into a single string, and an entry
 * without text closes the array. A text is found by its position, so the array and the StringIndex
 * enum must change together.
 */
#include "plugin/shell/strings.h"

namespace vmx {
namespace {

#define VMX_STRING_KEY(n) "$$$/CV/VellumarkLayerStyleSupport/LStr/" n "="
// Adjacent literals are joined here, so effect must itself be a string literal. The two %ld are
// filled in when the text is formatted.
#define VMX_ABOUT(effect)                                                         \
    "Vellumark " effect ", v%ld.%ld#{cr}#{cr}"                                    \
    "Copyright 2026 the Vellumark Layer Effects developers. All rights reserved." \
    "#{cr}#{cr}Recreates Vellumark#{rsquo}s " effect " layer effect."

constexpr StringTableEntry Text(const char* text) { return StringTableEntry{text, {}}; }

// The host reads these in place; the order of the entries is their index.
constexpr StringTableEntry kEntries[StrTextEntries + 1] = {
    Text(VMX_STRING_KEY("0000") "unused"),
    Text(VMX_STRING_KEY("0001") "Color"),
    Text(VMX_STRING_KEY("0002") "Angle"),
    Text(VMX_STRING_KEY("0003") "Distance"),
    Text(VMX_STRING_KEY("0004") "Blur"),
    Text(VMX_STRING_KEY("0005") "Intensity"),
    Text(VMX_STRING_KEY("0006") "Glow Type"),
    Text(VMX_STRING_KEY("0007") "Center|Edge"),
    Text(VMX_STRING_KEY("0008") "Not enough memory to create blur for Vellumark Layer Effect."),
    Text(VMX_STRING_KEY("0009") VMX_ABOUT("Drop Shadow")),
    Text(VMX_STRING_KEY("0010") VMX_ABOUT("Inner Shadow")),
    Text(VMX_STRING_KEY("0011") VMX_ABOUT("Inner Glow")),
    Text(VMX_STRING_KEY("0012") VMX_ABOUT("Outer Glow")),
    // The closing entry: no text, then 16 bytes of 0xFF and 8 of zero.
    StringTableEntry{nullptr,
                     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
};

#undef VMX_ABOUT
#undef VMX_STRING_KEY

// An 8-byte pointer and 24 more bytes make 32; a build with 4-byte pointers stops here.
static_assert(sizeof(StringTableEntry) == 32, "the host reads 32-byte entries");
static_assert(sizeof(StringTableDescriptor) == 32, "the host reads a 32-byte descriptor");

}  // namespace

// The count includes the closing entry: 13 texts and 1 make 14.
const StringTableDescriptor LayerStyleStrings = {"FX", StrTextEntries + 1, kEntries, 0};

}  // namespace vmx
