/*
 * Locates the files that belong to the program and turns the command line's values into the
 * plug-in's parameter records. The plug-in's declaration is the starting point for both halves of
 * the latter: CheckRanges compares the options' keyframes with it, and ControlsAt copies it for
 * one frame and overwrites what the options set. CheckRanges has to pass first, because ControlsAt
 * narrows slider values to Fixed16 without a test of its own.
 */
#include "cli/plugin_controls.h"

#include <system_error>

#include "host/boundary_text.h"
#include "host/frame.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vmx::renderer {

std::filesystem::path OwnFile(const std::string& name, const std::filesystem::path& configured,
                              std::error_code& error) {
    const std::filesystem::path program = platform::ProgramFile(&error);
    if (error) return configured;
    const std::filesystem::path folder = program.parent_path();
    const std::filesystem::path beside = folder / name;
    // An installed vmx-render (<prefix>/bin) finds its files where the install put them.
    const std::filesystem::path installed = folder / ".." / VMX_PLUGIN_INSTALL_DIR / name;
    // The overload with an error code does not throw; a path that cannot be examined counts as
    // absent.
    std::error_code missing;
    // The installed file is taken only when it exists and the one beside the program does not.
    // With neither, the path beside the program is returned, so the caller must still expect it to
    // be missing.
    return !std::filesystem::exists(beside, missing) && std::filesystem::exists(installed, missing) ? installed
                                                                                                   : beside;
}

std::filesystem::path DefaultPluginFile() {
    std::error_code error;
    const std::filesystem::path file = OwnFile(VMX_PLUGIN_FILE_NAME, VMX_INSTALLED_PLUGIN_FILE, error);
    if (!error) return file;
    // Never the current folder: a plug-in file's constructors run as soon as it is loaded.
    std::error_code missing;
    if (std::filesystem::is_regular_file(file, missing)) return file;
    throw SetupError("no plug-in file: vmx-render cannot tell its own folder (" + error.message() +
                     ") and none is installed at " + file.string() + "; give one with --plugin FILE");
}

Session::Session(const std::string& plugin, const std::string& strings)
    : host::Session(plugin.empty() ? DefaultPluginFile() : platform::PathFromUtf8(plugin), platform::PathFromUtf8(strings),
                    "vmx-render") {}

void CheckRanges(const RenderOptions& options, const std::vector<ParamRecord>& declared) {
    for (const host::Control& control : host::kControls) {
        const ParamRecord& param = declared.at(control.index);
        if (param.type != ParamTypeSlider) continue;
        const SliderParam& slider = param.u.slider;
        // Testing the keys alone is enough only while Track::At stays between neighbouring keys.
        for (const Keyframe& key : options.controls[control.index].Keys()) {
            // Both ends of the range are allowed.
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
    // A copy per frame: declared stays untouched for other frames, and controls without an option
    // keep their declared values.
    std::vector<ParamRecord> controls = declared;
    if (options.colour) host::SetColour(controls.at(host::ControlColour), *options.colour);
    for (const host::Control& control : host::kControls) {
        const Track& track = options.controls[control.index];
        // The colour was set from its own option above, and an empty track means the option was
        // not given.
        if (control.index == host::ControlColour || track.Empty()) continue;
        // Sliders were held to their ranges (CheckRanges); only the angle can lie past a Fixed16.
        const int64_t value = track.At(frame);
        host::SetValue(controls.at(control.index), control.type == ParamTypeAngle
                                                       ? host::AngleInRange(value)
                                                       : static_cast<Fixed16>(value));
    }
    return controls;
}

}  // namespace vmx::renderer
