// The temporary files vmx-render writes a frame into before it renames it, named
// .vmx-HOST-BOOT-PID-N~NAME, as a test finds them and forges others of the same form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vmx::testing {

// A temporary in the folder, if there is one.
std::optional<std::string> Temporary(const std::filesystem::path& folder);

// Names like left, a temporary a run with process id pid left, that the next run must not remove:
// left as this living process's, then as another machine's. Nothing when left is not of the
// form or not pid's.
std::optional<std::vector<std::string>> TemporariesToKeep(const std::string& left, uint32_t pid);

}  // namespace vmx::testing
