/*
 * Turns a size given as text, or the memory the platform reports, into a byte count, and makes
 * callers queue for shares of a budget. Admit hands out tickets under one mutex and serves them
 * strictly in order, so a large request at the head holds back smaller ones behind it until
 * Release has freed enough. Nothing records who holds what: each successful Admit has to be
 * matched by one Release of the same number of bytes.
 */
#include "cli/memory_budget.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "host/ascii.h"
#include "platform/memory.h"

namespace vmx::renderer {

std::optional<uint64_t> ParseMemorySize(std::string_view text) {
    size_t digits = 0;
    while (digits < text.size() && host::IsDigit(text[digits])) ++digits;
    // Fifteen digits fit in 64 bits, so from_chars cannot overflow and its result needs no check.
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
    // Caps the result at 2^60, so the shift loses no bits: with G the shift is 30 and the value
    // may be at most 2^30.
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
    for (const auto& candidate :
         {platform::AvailablePhysicalMemory(), platform::ContainerRoom(), platform::AddressSpaceRoom()})
        if (candidate) room = std::min(room.value_or(*candidate), *candidate);
    return room;
}

uint64_t DefaultMemoryBudget() {
    const auto available = AvailableMemory();
    // Dividing before multiplying keeps the product from overflowing; the floor of 1 MiB keeps the
    // budget above zero.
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
            // The mutex is held here, so cancelled() must not call Admit, Release or PeakAdmitted
            // on this object.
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
    // Everyone waits on the same condition variable and only the next ticket can go on, so all
    // have to be woken.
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
