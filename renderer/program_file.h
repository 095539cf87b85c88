// The running program's own file: vmx-render finds the plug-in installed beside it.
#pragma once

#include <filesystem>
#include <system_error>

namespace vmx::renderer {

// The file the running program was started from; an empty path, with error set, when the
// system does not tell (no /proc in a chroot, a container or a sandbox).
std::filesystem::path RunningProgramFile(std::error_code& error);

}  // namespace vmx::renderer
