#include <cstring>

#include "plugin/render/params.h"
#include "plugin/shell/messages.h"
#include "plugin/shell/strings.h"

namespace vmx {
namespace {

constexpr Fixed16 Pixels(int32_t n) { return n * Fixed16One; }

void SetName(HostInput* in, StringIndex name, ParamRecord* record) {
    // A translated name may be longer than the field: it is cut on a character boundary.
    char fitted[ParamNameSize];
    CopyTextToField(LookupText(in, name), fitted, sizeof fitted);
    in->utils->Strcpy(record->name, fitted);
}

void SetSlider(ParamRecord* record, Fixed16 defaultValue, Fixed16 maximum) {
    SliderParam& slider = record->u.slider;
    slider.value = defaultValue;
    slider.defaultValue = defaultValue;
    slider.validMin = 0;
    slider.validMax = maximum;
    slider.sliderMin = 0;
    slider.sliderMax = maximum;
    slider.precision = 1;
    slider.displayFlags = 0;
}

}  // namespace

ErrorCode ParamsSetup(HostInput* in, HostOutput* out, ParamRecord* /*params*/[], PixelWorld* /*output*/) {
    for (int index = ParamColor; index <= ParamIntensity; ++index) {
        ParamRecord record;
        std::memset(&record, 0, sizeof record);
        switch (index) {
            case ParamColor:
                record.type = ParamTypeColor;
                SetName(in, StrColor, &record);
                record.u.color.value = Pixel8{255, 0, 0, 0};
                record.u.color.defaultValue = record.u.color.value;
                break;
            case ParamAngle:
                record.type = ParamTypeAngle;
                SetName(in, StrAngle, &record);
                record.u.angle.value = Pixels(120);
                record.u.angle.defaultValue = Pixels(120);
                break;
            case ParamDistance:
                record.type = ParamTypeSlider;
                SetName(in, StrDistance, &record);
                SetSlider(&record, Pixels(5), Pixels(300));
                break;
            case ParamBlur:
                record.type = ParamTypeSlider;
                SetName(in, StrBlur, &record);
                SetSlider(&record, Pixels(5), Pixels(50));
                break;
            case ParamIntensity:
                record.type = ParamTypeSlider;
                SetName(in, StrIntensity, &record);
                SetSlider(&record, 0, Pixels(600));
                break;
        }
        record.flags = 0;
        const ErrorCode result = in->interact->AddParam(in->effectRef, -1, &record);
        if (result != ErrNone) return result;
    }
    out->paramCount = ParamCount;
    return ErrNone;
}

}  // namespace vmx
