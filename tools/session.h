// The plug-in as vmx-render drives it: loaded through the host's loader (registration),
// global set-up and parameter set-up once, frames in between, tear-down at the end.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/loader.h"
#include "tools/cli.h"

namespace vmx::tool {

// The plug-in or the translations cannot be set up; exit code 3.
class SetupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The plug-in file vmx-render uses when --plugin is not given: the one beside the program.
std::filesystem::path DefaultPluginFile();

class Session {
  public:
    // Loads the plug-in (an empty path: DefaultPluginFile), installs the translations and runs
    // global and parameter set-up. Throws SetupError.
    Session(const std::filesystem::path& plugin, const std::filesystem::path& strings);
    ~Session();  // tears the effect down
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    host::Host& GetHost() { return host_; }
    host::Effect& GetEffect() { return *effect_; }
    const host::Plugin& GetPlugin() const { return plugin_; }
    const host::Registration& Registration() const { return plugin_.Effects().front(); }
    int32_t VersionWord() const { return versionWord_; }

    // What parameter set-up declared: colour, angle and three sliders, by position.
    const std::vector<ParamRecord>& Declared() const { return declared_; }

    // The about text with the host's markup turned into text.
    std::string AboutText();

  private:
    host::Host host_;
    host::Plugin plugin_;
    std::unique_ptr<host::Effect> effect_;
    std::vector<ParamRecord> declared_;
    int32_t versionWord_ = 0;
};

// A text from the plug-in as part of one line of a message: control characters (line breaks
// among them) become spaces.
std::string OneLine(std::string_view text);

// "#{cr}" to a line break and "#{rsquo}" to a right single quotation mark.
std::string ExpandHostMarkup(std::string_view text);

// Every value a track can take lies in its parameter's declared range; throws UsageError
// naming the option, the parameter and the range. The angle has no declared range.
void CheckRanges(const RenderOptions& options, const std::vector<ParamRecord>& declared);

// The controls' records for one frame: the declared ones with the options' values.
std::vector<ParamRecord> ControlsAt(const RenderOptions& options, const std::vector<ParamRecord>& declared,
                                    int64_t frame);

}  // namespace vmx::tool
