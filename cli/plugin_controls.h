// The plug-in as vmx-render drives it: found where vmx-render looks for it, set up through
// host::Session, and given the options' values as its controls, checked against its
// declaration and per frame.
#pragma once

#include <filesystem>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include "host/boundary_text.h"
#include "host/host.h"
#include "host/loader.h"
#include "host/registered_text.h"
#include "host/session.h"
#include "cli/cli.h"

namespace vmx::renderer {

// The plug-in or the translations cannot be set up; exit code 3.
using SetupError = host::SetupError;

using host::OneLine;

// The plug-in file vmx-render uses when --plugin is not given: the one beside the program,
// else the installed one in ../lib/vellumark. When the program cannot tell its own folder,
// the one where the install configured at build time puts it; throws SetupError when that is
// not there either.
std::filesystem::path DefaultPluginFile();

// A file of vmx-render's own by name: beside the program, or where an install put it
// (<prefix>/lib/vellumark) when it is not there. When the program cannot tell its own folder,
// configured (the file under the prefix the build was configured with), with error set.
std::filesystem::path OwnFile(const std::string& name, const std::filesystem::path& configured,
                              std::error_code& error);

// host::Session with vmx-render's default plug-in file and its reading of the about text.
class Session : public host::Session {
  public:
    // Loads the plug-in (an empty path: DefaultPluginFile), installs the translations and runs
    // global and parameter set-up. Throws SetupError.
    // Both UTF-8 file names.
    Session(const std::string& plugin, const std::string& strings);

    // The about text with the host's markup turned into text.
    std::string AboutText() { return host::ExpandHostMarkup(AboutMessage()); }
};

// Every value a track can take lies in its parameter's declared range; throws UsageError
// naming the option, the parameter and the range. The angle has no declared range.
void CheckRanges(const RenderOptions& options, const std::vector<ParamRecord>& declared);

// The controls' records for one frame: the declared ones with the options' values.
std::vector<ParamRecord> ControlsAt(const RenderOptions& options, const std::vector<ParamRecord>& declared,
                                    int64_t frame);

}  // namespace vmx::renderer
