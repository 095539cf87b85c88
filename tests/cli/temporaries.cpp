#include "tests/cli/temporaries.h"

#include <system_error>

#include "platform/files.h"
#include "platform/process.h"

namespace vmx::testing {
namespace {

constexpr char kTag[] = ".vmx-";

}  // namespace

std::optional<std::string> Temporary(const std::filesystem::path& folder) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = platform::Utf8(it->path().filename());
        if (name.rfind(kTag, 0) == 0) return name;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> TemporariesToKeep(const std::string& left, uint32_t pid) {
    // HOST and BOOT are eight hexadecimal digits each.
    if (left.size() <= 24 || left.rfind(kTag, 0) != 0) return std::nullopt;
    const std::string host = left.substr(5, 8), boot = left.substr(14, 8), rest = left.substr(23);
    if (rest.rfind(std::to_string(pid) + "-", 0) != 0) return std::nullopt;
    const std::string afterPid = rest.substr(rest.find('-'));
    std::string otherHost = host;
    otherHost[0] = otherHost[0] == '0' ? '1' : '0';
    return std::vector<std::string>{
        kTag + host + "-" + boot + "-" + std::to_string(platform::ProcessId()) + afterPid,
        kTag + otherHost + "-" + boot + "-" + rest,
    };
}

}  // namespace vmx::testing
