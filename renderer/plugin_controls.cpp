#include "renderer/plugin_controls.h"

#include <system_error>

#include "host/boundary_text.h"
#include "host/frame.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vmx::renderer {

std::filesystem::path DefaultPluginFile() {
    std::error_code error;
    const std::filesystem::path program = platform::ProgramFile();
    const std::filesystem::path folder = program.empty() ? std::filesystem::path(".") : program.parent_path();
    const std::filesystem::path beside = folder / VMX_PLUGIN_FILE_NAME;
    // An installed vmx-render (<prefix>/bin) finds the plug-in where the install put it.
    const std::filesystem::path installed = folder / ".." / "lib" / "vellumark" / VMX_PLUGIN_FILE_NAME;
    return !std::filesystem::exists(beside, error) && std::filesystem::exists(installed, error) ? installed : beside;
}

Session::Session(const std::string& plugin, const std::string& strings)
    : host::Session(plugin.empty() ? DefaultPluginFile() : platform::PathFromUtf8(plugin), platform::PathFromUtf8(strings),
                    "vmx-render") {}

void CheckRanges(const RenderOptions& options, const std::vector<ParamRecord>& declared) {
    for (const host::Control& control : host::kControls) {
        const ParamRecord& param = declared.at(control.index);
        if (param.type != ParamTypeSlider) continue;
        const SliderParam& slider = param.u.slider;
        for (const Keyframe& key : options.controls[control.index].Keys()) {
            if (key.value >= slider.validMin && key.value <= slider.validMax) continue;
            throw UsageError(std::string(control.option) + " " +
                             (key.text.empty() ? FormatFixed(key.value) : key.text) + ": " +
                             host::FieldText(param.name) + " must be from " + FormatFixed(slider.validMin) +
                             " to " + FormatFixed(slider.validMax));
        }
    }
}

std::vector<ParamRecord> ControlsAt(const RenderOptions& options, const std::vector<ParamRecord>& declared,
                                    int64_t frame) {
    std::vector<ParamRecord> controls = declared;
    if (options.colour) host::SetColour(controls.at(host::ControlColour), *options.colour);
    for (const host::Control& control : host::kControls)
        if (control.index != host::ControlColour && !options.controls[control.index].Empty())
            host::SetValue(controls.at(control.index), options.controls[control.index].At(frame));
    return controls;
}

}  // namespace vmx::renderer
