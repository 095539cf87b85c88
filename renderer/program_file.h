// The running program's own file: vmx-render finds the plug-in and its other files installed
// beside it.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace vmx::renderer {

// The file the running program was started from; an empty path, with error set, when the
// system does not tell (no /proc in a chroot, a container or a sandbox).
std::filesystem::path RunningProgramFile(std::error_code& error);

// A file of vmx-render's own by name: beside the program, or where an install put it
// (<prefix>/lib/vellumark) when it is not there. When the program cannot tell its own folder,
// configured (the file under the prefix the build was configured with), with error set.
std::filesystem::path ProgramFile(const std::string& name, const std::filesystem::path& configured,
                                  std::error_code& error);

}  // namespace vmx::renderer
