#include "renderer/program_file.h"

namespace vmx::renderer {

std::filesystem::path RunningProgramFile(std::error_code& error) {
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

std::filesystem::path ProgramFile(const std::string& name, const std::filesystem::path& configured,
                                  std::error_code& error) {
    const std::filesystem::path program = RunningProgramFile(error);
    if (error) return configured;
    const std::filesystem::path folder = program.parent_path();
    const std::filesystem::path beside = folder / name;
    // An installed vmx-render (<prefix>/bin) finds its files where the install put them.
    const std::filesystem::path installed = folder / ".." / VMX_PLUGIN_INSTALL_DIR / name;
    std::error_code missing;
    return !std::filesystem::exists(beside, missing) && std::filesystem::exists(installed, missing) ? installed
                                                                                                   : beside;
}

}  // namespace vmx::renderer
