#include "renderer/program_file.h"

namespace vmx::renderer {

std::filesystem::path RunningProgramFile(std::error_code& error) {
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

}  // namespace vmx::renderer
