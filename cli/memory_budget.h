// How much memory the frames of a run may hold at once, and the admission of frames against
// it: a frame starts only when its estimated peak fits beside those already running.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vmx::renderer {

// SIZE as --memory takes it: a whole number of bytes with an optional K, M, G or T suffix
// (powers of 1024, either case). Nothing for anything else or for 0.
std::optional<uint64_t> ParseMemorySize(std::string_view text);

// "512 KiB", "1.5 GiB": for messages.
std::string MemoryText(uint64_t bytes);

// What the process can still take: the least of MemAvailable, the room left under every
// memory cgroup limit it is in, and the address space left under RLIMIT_AS. Nothing when
// none can be read.
std::optional<uint64_t> AvailableMemory();

// The budget without --memory: three quarters of AvailableMemory (1 GiB when it is unknown).
uint64_t DefaultMemoryBudget();

// Frames admitted in the order they ask, each while the running total fits the budget.
class MemoryBudget {
  public:
    explicit MemoryBudget(uint64_t bytes) : budget_(bytes) {}
    uint64_t Bytes() const { return budget_; }

    // Waits until bytes fit beside what is admitted and every earlier request was served, or
    // until cancelled() (asked a few times a second, when given) says the run is stopping:
    // false then, and nothing is admitted. bytes must not exceed Bytes() (the caller refuses
    // such a frame).
    bool Admit(uint64_t bytes, bool (*cancelled)() = nullptr);
    void Release(uint64_t bytes);
    uint64_t PeakAdmitted() const;

  private:
    const uint64_t budget_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t admitted_ = 0, peak_ = 0;
    uint64_t nextTicket_ = 0, serving_ = 0;
};

}  // namespace vmx::renderer
