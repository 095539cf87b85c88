// The five controls every front end on this host drives, by the position at which the plug-in
// declares them: what each is and how the front ends name it. Names, ranges and defaults are
// not here; they are what the plug-in declares, read from host::Session::Declared() at run time.
//
// A front end walks kControls and takes each record from the declaration at that index:
//
//     for (const host::Control& control : host::kControls) {
//         const ParamRecord& declared = session.Declared()[control.index];
//         // declared.name: the (translated) name; declared.u.slider: range and default ...
//         // control.meaning, control.unit: the explanation a host shows beside it
//     }
//
// host::Session refuses a plug-in whose declaration is not this table (count and types), so a
// front end may index Declared() by ControlIndex without checking. A value the front end sets
// goes in with host::SetColour or host::SetValue (host/frame.h) on a copy of the declared
// records. The angle has no declared range: kAngleTurn is one turn, for a front end that
// normalises it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "plugin/shell/host_interface.h"

namespace vmx::host {

enum ControlIndex : size_t {
    ControlColour,
    ControlAngle,
    ControlDistance,
    ControlBlur,
    ControlIntensity,
    kControlCount
};

struct Control {
    ControlIndex index;   // the position in the plug-in's declaration
    int32_t type;         // ParamTypeColor, ParamTypeAngle or ParamTypeSlider, as declared
    const char* option;   // vmx-render's option
    const char* meaning;  // what it does, for a host's explanation of it
    const char* unit;     // of the value: degrees for the angle, the slider's unit; empty for the colour
};

inline constexpr std::array<Control, kControlCount> kControls = {{
    {ControlColour, ParamTypeColor, "--color", "the shadow's colour", ""},
    {ControlAngle, ParamTypeAngle, "--angle", "direction of the offset, clockwise from up", "degrees"},
    {ControlDistance, ParamTypeSlider, "--distance", "how far the layer's edge is moved", "pixels"},
    {ControlBlur, ParamTypeSlider, "--blur", "softness of the shadow", "pixels"},
    {ControlIntensity, ParamTypeSlider, "--intensity", "extra strength of the blurred shadow", "per cent"},
}};

static_assert([] {
    for (size_t i = 0; i < kControls.size(); ++i)
        if (kControls[i].index != i) return false;
    return true;
}());

inline constexpr Fixed16 kAngleTurn = 360 * Fixed16One;

}  // namespace vmx::host
