#include "renderer/session.h"

#include <system_error>

#include "host/boundary_text.h"
#include "host/frame.h"

namespace vmx::renderer {

std::filesystem::path DefaultPluginFile() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path folder = error ? std::filesystem::path(".") : program.parent_path();
    const std::filesystem::path beside = folder / VMX_PLUGIN_FILE_NAME;
    // An installed vmx-render (<prefix>/bin) finds the plug-in where the install put it.
    const std::filesystem::path installed = folder / ".." / "lib" / "vellumark" / VMX_PLUGIN_FILE_NAME;
    return !std::filesystem::exists(beside, error) && std::filesystem::exists(installed, error) ? installed : beside;
}

Session::Session(const std::filesystem::path& plugin, const std::filesystem::path& strings)
    : host::Session(plugin.empty() ? DefaultPluginFile() : plugin, strings, "vmx-render") {}

std::string ExpandHostMarkup(std::string_view text) {
    static constexpr std::pair<std::string_view, std::string_view> kMarkup[] = {{"#{cr}", "\n"},
                                                                                {"#{rsquo}", "\u2019"}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [markup, meaning] : kMarkup) {
            if (text.substr(i, markup.size()) == markup) {
                out += meaning;
                i += markup.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

void CheckRanges(const RenderOptions& options, const std::vector<ParamRecord>& declared) {
    for (size_t slot = 0; slot < kSlotCount; ++slot) {
        const ParamRecord& param = declared.at(slot + 1);
        if (param.type != ParamTypeSlider) continue;
        const SliderParam& slider = param.u.slider;
        for (const Keyframe& key : options.controls[slot].Keys()) {
            if (key.value >= slider.validMin && key.value <= slider.validMax) continue;
            throw UsageError(std::string(kSlotOptions[slot]) + " " +
                             (key.text.empty() ? FormatFixed(key.value) : key.text) + ": " +
                             host::FieldText(param.name) + " must be from " + FormatFixed(slider.validMin) +
                             " to " + FormatFixed(slider.validMax));
        }
    }
}

std::vector<ParamRecord> ControlsAt(const RenderOptions& options, const std::vector<ParamRecord>& declared,
                                    int64_t frame) {
    std::vector<ParamRecord> controls = declared;
    if (options.colour) host::SetColour(controls.at(0), *options.colour);
    for (size_t slot = 0; slot < kSlotCount; ++slot)
        if (!options.controls[slot].Empty())
            host::SetValue(controls.at(slot + 1), options.controls[slot].At(frame));
    return controls;
}

}  // namespace vmx::renderer
