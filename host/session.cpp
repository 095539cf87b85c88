#include "host/session.h"

#include "host/boundary_text.h"
#include "host/controls.h"
#include "platform/files.h"

namespace vmx::host {
namespace {

Plugin OpenPlugin(const std::filesystem::path& file) {
    try {
        return Plugin::Open(file);
    } catch (const LoadError& error) {
        throw SetupError(error.what());
    }
}

std::string CommandFailure(const char* command, const CommandResult& result) {
    std::string text =
        std::string("the plug-in's ") + command + " failed with code " + std::to_string(result.code);
    if (result.ShowsMessage()) text += ": " + OneLine(result.Message());
    return text;
}

}  // namespace

Session::Session(const std::filesystem::path& plugin, const std::filesystem::path& strings,
                 std::string_view frontEnd)
    : plugin_(OpenPlugin(plugin)) {
    if (!strings.empty()) {
        std::string error;
        if (!host_.LoadTranslations(strings, &error)) throw SetupError(error);
    }
    if (plugin_.RegistrationResult() != ErrNone)
        throw SetupError("the plug-in's registration failed with code " +
                         std::to_string(plugin_.RegistrationResult()));
    if (plugin_.Effects().empty())
        throw SetupError("the plug-in file " + platform::Utf8(plugin_.File()) + " registers no effect");
    try {
        effect_ = std::make_unique<Effect>(host_, plugin_.EntryPoint(Registration()));
    } catch (const LoadError& error) {
        throw SetupError(error.what());
    }
    const CommandResult setup = effect_->GlobalSetup();
    if (setup.code != ErrNone) throw SetupError(CommandFailure("global set-up", setup));
    versionWord_ = setup.output.version;
    const CommandResult params = effect_->ParamsSetup();
    if (params.code != ErrNone) throw SetupError(CommandFailure("parameter set-up", params));
    declared_ = host_.DeclaredParams();
    bool expected = declared_.size() == kControls.size();
    for (size_t i = 0; expected && i < declared_.size(); ++i)
        expected = declared_[i].type == kControls[i].type;
    if (!expected)
        throw SetupError("the plug-in declares " + std::to_string(declared_.size()) +
                         " controls that are not a colour, an angle and three sliders, the effect " +
                         std::string(frontEnd) + " drives");
}

Session::~Session() {
    if (effect_ != nullptr && effect_->IsSetUp()) effect_->GlobalSetdown();
}

std::string Session::AboutMessage() {
    const CommandResult about = effect_->About();
    if (about.code != ErrNone) throw SetupError(CommandFailure("about command", about));
    return about.Message();
}

}  // namespace vmx::host
