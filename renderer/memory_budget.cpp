#include "renderer/memory_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "host/ascii.h"

namespace vmx::renderer {
namespace {

// A limit this large means none (cgroup v1 says 2^63 rounded down to a page).
constexpr uint64_t kNoLimit = uint64_t{1} << 60;

std::optional<uint64_t> ReadNumber(const std::string& file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text) || text == "max") return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<uint64_t> MemInfoAvailable() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kilobytes = 0;
    std::string unit;
    while (in >> key >> kilobytes >> unit)
        if (key == "MemAvailable:") return kilobytes * 1024;
    return std::nullopt;
}

// The room left under the limits of the memory cgroup we are in and of its parents.
std::optional<uint64_t> CgroupRoom() {
    std::ifstream in("/proc/self/cgroup");
    std::optional<uint64_t> room;
    const auto consider = [&](const std::string& folder, const char* limitName, const char* usageName) {
        const auto limit = ReadNumber(folder + "/" + limitName);
        if (!limit || *limit >= kNoLimit) return;
        const uint64_t used = ReadNumber(folder + "/" + usageName).value_or(0);
        const uint64_t left = *limit > used ? *limit - used : 0;
        room = std::min(room.value_or(left), left);
    };
    for (std::string line; std::getline(in, line);) {
        // "0::/path" for the unified hierarchy, "N:memory:/path" for the old one.
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        const bool unified = controllers.empty();
        if (!unified && controllers.find("memory") == std::string::npos) continue;
        const std::string root = unified ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
        const char* limitName = unified ? "memory.max" : "memory.limit_in_bytes";
        const char* usageName = unified ? "memory.current" : "memory.usage_in_bytes";
        while (true) {
            consider(root + path, limitName, usageName);
            if (path.empty() || path == "/") break;
            path = path.substr(0, path.find_last_of('/'));
        }
    }
    return room;
}

std::optional<uint64_t> AddressSpaceRoom() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    std::ifstream in("/proc/self/status");
    uint64_t used = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmSize:", 0) == 0) used = std::stoull(line.substr(7)) * 1024;
    const uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
    // Threads' stacks and malloc's arenas take address space that is never touched.
    return cap > used ? (cap - used) / 2 : 0;
}

}  // namespace

std::optional<uint64_t> ParseMemorySize(std::string_view text) {
    size_t digits = 0;
    while (digits < text.size() && host::IsDigit(text[digits])) ++digits;
    if (digits == 0 || digits > 15) return std::nullopt;
    uint64_t value = 0;
    std::from_chars(text.data(), text.data() + digits, value);
    const std::string_view suffix = text.substr(digits);
    int shift = 0;
    if (suffix.size() == 1) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(suffix[0])));
        const size_t at = std::string_view("KMGT").find(c);
        if (at == std::string_view::npos) return std::nullopt;
        shift = 10 * (static_cast<int>(at) + 1);
    } else if (!suffix.empty()) {
        return std::nullopt;
    }
    if (value == 0 || value > (uint64_t{1} << (60 - shift))) return std::nullopt;
    return value << shift;
}

std::string MemoryText(uint64_t bytes) {
    static constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) value /= 1024, ++unit;
    char text[32];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%llu byte%s", static_cast<unsigned long long>(bytes),
                      bytes == 1 ? "" : "s");
    } else {
        std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    }
    return text;
}

std::optional<uint64_t> AvailableMemory() {
    std::optional<uint64_t> room;
    for (const auto& candidate : {MemInfoAvailable(), CgroupRoom(), AddressSpaceRoom()})
        if (candidate) room = std::min(room.value_or(*candidate), *candidate);
    return room;
}

uint64_t DefaultMemoryBudget() {
    const auto available = AvailableMemory();
    return std::max<uint64_t>(available ? *available / 4 * 3 : uint64_t{1} << 30, uint64_t{1} << 20);
}

bool MemoryBudget::Admit(uint64_t bytes, bool (*cancelled)()) {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = nextTicket_++;
    const auto fits = [&] { return serving_ == ticket && admitted_ + bytes <= budget_; };
    bool admitted = true;
    if (cancelled == nullptr) {
        changed_.wait(lock, fits);
    } else {
        while (!changed_.wait_for(lock, std::chrono::milliseconds(50), fits)) {
            if (!cancelled()) continue;
            // The turn still has to pass on, or the requests behind this one wait for ever.
            changed_.wait(lock, [&] { return serving_ == ticket; });
            admitted = false;
            break;
        }
    }
    if (admitted) {
        admitted_ += bytes;
        peak_ = std::max(peak_, admitted_);
    }
    ++serving_;
    changed_.notify_all();
    return admitted;
}

void MemoryBudget::Release(uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        admitted_ -= bytes;
    }
    changed_.notify_all();
}

uint64_t MemoryBudget::PeakAdmitted() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

}  // namespace vmx::renderer
