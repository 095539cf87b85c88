// The plug-in as every front end on this host drives it: loaded through the loader
// (registration), global set-up and parameter set-up once, frames in between, tear-down at the
// end. vmx-render and the bridges share it, so they set the effect up in the same order.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/loader.h"

namespace vmx::host {

// The plug-in or the translations cannot be set up; the message is one line naming why.
class SetupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Session {
  public:
    // Loads the plug-in file, installs the translations (an empty path: none) and runs global
    // and parameter set-up; the plug-in must declare the controls of host/controls.h, the
    // effect frontEnd drives (named in the message when it does not). Throws SetupError.
    Session(const std::filesystem::path& plugin, const std::filesystem::path& strings,
            std::string_view frontEnd);
    ~Session();  // tears the effect down
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Host& GetHost() { return host_; }
    Effect& GetEffect() { return *effect_; }
    const Plugin& GetPlugin() const { return plugin_; }
    const host::Registration& Registration() const { return plugin_.Effects().front(); }
    int32_t VersionWord() const { return versionWord_; }

    // What parameter set-up declared: the records of kControls (host/controls.h), by position.
    const std::vector<ParamRecord>& Declared() const { return declared_; }

    // The about command's message as the plug-in wrote it; throws SetupError.
    std::string AboutMessage();

  private:
    Host host_;
    Plugin plugin_;
    std::unique_ptr<Effect> effect_;
    std::vector<ParamRecord> declared_;
    int32_t versionWord_ = 0;
};

}  // namespace vmx::host
