/*
 * Brings a plug-in to the point where frames can be rendered, and turns the command line's values
 * into the parameter records it takes. The Session constructor loads, checks registration, then
 * runs global and parameter set-up in that order, and each step relies on the one before. A
 * failure at any of these steps surfaces as SetupError. The declared records it keeps have the
 * layout that CheckRanges and ControlsAt index by position, so both work on a copy or a read-only
 * view of them.
 */
#include "tools/session.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <system_error>

#include "host/boundary_text.h"
#include "host/frame.h"

namespace vmx::tool {
namespace {

// Runs in the constructor's initialiser list, outside the reach of the try block in its body, so
// the loader's exception is translated here.
host::Plugin OpenPlugin(const std::filesystem::path& file) {
    try {
        return host::Plugin::Open(file.empty() ? DefaultPluginFile() : file);
    } catch (const host::LoadError& error) {
        throw SetupError(error.what());
    }
}

std::string CommandFailure(const char* command, const host::CommandResult& result) {
    std::string text =
        std::string("the plug-in's ") + command + " failed with code " + std::to_string(result.code);
    if (result.ShowsMessage()) text += ": " + OneLine(result.Message());
    return text;
}

constexpr std::array<int32_t, 5> kExpectedTypes = {ParamTypeColor, ParamTypeAngle, ParamTypeSlider,
                                                   ParamTypeSlider, ParamTypeSlider};

}  // namespace

std::filesystem::path DefaultPluginFile() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    // If the link cannot be read, the name is resolved against the working directory instead of
    // the program's folder.
    return (error ? std::filesystem::path(".") : program.parent_path()) / VMX_PLUGIN_FILE_NAME;
}

Session::Session(const std::filesystem::path& plugin, const std::filesystem::path& strings)
    : plugin_(OpenPlugin(plugin)) {
    if (!strings.empty()) {
        std::string error;
        if (!host_.LoadTranslations(strings, &error)) throw SetupError(error);
    }
    if (plugin_.RegistrationResult() != ErrNone)
        throw SetupError("the plug-in's registration failed with code " +
                         std::to_string(plugin_.RegistrationResult()));
    // Registration() takes the front of this list, so it must not be empty by the time the effect
    // is created below.
    if (plugin_.Effects().empty())
        throw SetupError("the plug-in file " + plugin_.File().string() + " registers no effect");
    try {
        effect_ = std::make_unique<host::Effect>(host_, plugin_.EntryPoint(Registration()));
    } catch (const host::LoadError& error) {
        throw SetupError(error.what());
    }
    const host::CommandResult setup = effect_->GlobalSetup();
    if (setup.code != ErrNone) throw SetupError(CommandFailure("global set-up", setup));
    versionWord_ = setup.output.version;
    const host::CommandResult params = effect_->ParamsSetup();
    if (params.code != ErrNone) throw SetupError(CommandFailure("parameter set-up", params));
    declared_ = host_.DeclaredParams();
    bool expected = declared_.size() == kExpectedTypes.size();
    // A wrong count leaves expected false and skips the loop, which keeps i inside kExpectedTypes.
    for (size_t i = 0; expected && i < declared_.size(); ++i)
        expected = declared_[i].type == kExpectedTypes[i];
    if (!expected)
        throw SetupError(
            "the plug-in declares " + std::to_string(declared_.size()) +
            " controls that are not a colour, an angle and three sliders, the effect vmx-render drives");
}

Session::~Session() {
    // The destructor body runs before any member is destroyed, so the effect, the plug-in and the
    // host still exist for this command.
    if (effect_ != nullptr && effect_->IsSetUp()) effect_->GlobalSetdown();
}

std::string Session::AboutText() {
    const host::CommandResult about = effect_->About();
    if (about.code != ErrNone) throw SetupError(CommandFailure("about command", about));
    return ExpandHostMarkup(about.Message());
}

std::string OneLine(std::string_view text) {
    std::string line(text);
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
    // letters would turn into spaces.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return line;
}

std::string ExpandHostMarkup(std::string_view text) {
    static constexpr std::pair<std::string_view, std::string_view> kMarkup[] = {{"#{cr}", "\n"},
                                                                                {"#{rsquo}", "\u2019"}};
    std::string out;
    // One pass that never rescans its output: in "a#{cr}b" the match at i = 1 adds a line break
    // and moves i to 6, where "b" is copied. Unknown markup passes through unchanged.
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
        // Record 0 is the colour, which has no slot, hence the shift by one: slot 0 is the angle
        // in record 1, slot 1 the first slider in record 2.
        const ParamRecord& param = declared.at(slot + 1);
        if (param.type != ParamTypeSlider) continue;
        const SliderParam& slider = param.u.slider;
        for (const Keyframe& key : options.controls[slot].Keys()) {
            // Both ends of the range are allowed, and a NaN fails the comparisons and is rejected.
            if (key.value >= slider.validMin && key.value <= slider.validMax) continue;
            throw UsageError(std::string(kSlotOptions[slot]) + " " + FormatFixed(key.value) + ": " +
                             host::FieldText(param.name) + " must be from " + FormatFixed(slider.validMin) +
                             " to " + FormatFixed(slider.validMax));
        }
    }
}

std::vector<ParamRecord> ControlsAt(const RenderOptions& options, const std::vector<ParamRecord>& declared,
                                    int64_t frame) {
    // Starting from a fresh copy means a control without an option keeps its declared value, and
    // nothing carries over from one frame to the next.
    std::vector<ParamRecord> controls = declared;
    if (options.colour) host::SetColour(controls.at(0), *options.colour);
    for (size_t slot = 0; slot < kSlotCount; ++slot)
        if (!options.controls[slot].Empty())
            host::SetValue(controls.at(slot + 1), options.controls[slot].At(frame));
    return controls;
}

}  // namespace vmx::tool
