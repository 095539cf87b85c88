/*
 * Lets a stop signal end a run without leaving half-made files behind. Threads register each
 * temporary path in a fixed table of slots, and the signal handler deletes those still live.
 * Ownership of a path passes by compare-and-swap on its slot's state, so the handler and a thread
 * never both act on it. The first signal only raises flags for the program to poll; a later one
 * prints the frame counts and exits, unless the stop was already reported.
 */
#include "cli/stop.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>

#include "platform/process.h"

namespace vmx::renderer {
namespace {

// Everything the handler touches is a lock-free atomic or a path owned by the handler once its
// slot is marked Doomed.
// Bytes of a UTF-8 path the table holds, its NUL included.
constexpr size_t kPathMax = 4096;

// A slot goes from kFree through kBusy to kLive, then back through kBusy to kFree. The handler
// turns kLive into kDoomed, which is final: the slot is not reused.
enum SlotState : int { kFree, kBusy, kLive, kDoomed };

struct Slot {
    std::atomic<int> state{kFree};
    char path[kPathMax];
};

// One temporary per job at a time; --jobs allows at most 1024.
constexpr size_t kSlots = 1024;
std::array<Slot, kSlots> slots;
std::atomic<int> stopSignal{0};
std::atomic<bool> stopFlag{false};
std::atomic<bool> reported{false};
std::atomic<uint64_t> written{0}, planned{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

void RemoveLiveTemporaries() {
    for (Slot& slot : slots) {
        int live = kLive;
        if (slot.state.compare_exchange_strong(live, kDoomed)) platform::RemoveFileNow(slot.path);
    }
}

// Digits without allocation or locale, for the handler.
char* PutNumber(char* at, uint64_t value) {
    // A uint64_t has at most 20 digits. They come out lowest first, so 407 is stored as 7, 0, 4
    // and copied backwards.
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *at++ = digits[--n];
    return at;
}

char* PutText(char* at, const char* text) {
    while (*text != '\0') *at++ = *text++;
    return at;
}

void OnStopSignal(int signal) {
    int none = 0;
    // Only the first signal is stored, so later ones leave the exit code alone: 130 for SIGINT
    // (128 + 2).
    const bool first = stopSignal.compare_exchange_strong(none, signal);
    stopFlag.store(true);
    RemoveLiveTemporaries();
    if (!first && !reported.load()) {
        char line[160];
        char* at = PutText(line, "vmx-render: stopped by ");
        at = PutText(at, stopSignal.load() == SIGINT ? "SIGINT" : "SIGTERM");
        at = PutText(at, "; ");
        at = PutNumber(at, written.load());
        at = PutText(at, " of ");
        at = PutNumber(at, planned.load());
        at = PutText(at, " frames written\n");
        platform::WriteStandardErrorNow(line, static_cast<size_t>(at - line));
        platform::ExitNow(128 + stopSignal.load());
    }
}

}  // namespace

void InstallSignalHandlers() {
    platform::InstallStopHandler(OnStopSignal);
}

bool StopRequested() {
    return stopSignal.load() != 0;
}

const std::atomic<bool>* StopFlag() {
    return &stopFlag;
}

int StopSignal() {
    return stopSignal.load();
}

void StopReported() {
    reported.store(true);
}

void SetFramesPlanned(uint64_t count) {
    planned.store(count);
}

void CountOutputWritten() {
    written.fetch_add(1);
}

uint64_t OutputsWritten() {
    return written.load();
}

int RegisterTemporary(const char* path) {
    if (std::strlen(path) >= kPathMax) return -1;
    for (size_t i = 0; i < kSlots; ++i) {
        int free = kFree;
        if (!slots[i].state.compare_exchange_strong(free, kBusy)) continue;
        std::strcpy(slots[i].path, path);
        // Published only after the copy, so the handler cannot see a partial path.
        slots[i].state.store(kLive);
        return static_cast<int>(i);
    }
    return -1;
}

// False means the handler has taken the file. A slot of -1, a path that was not registered, always
// succeeds.
bool ClaimTemporary(int slot) {
    if (slot < 0) return true;
    int live = kLive;
    return slots[static_cast<size_t>(slot)].state.compare_exchange_strong(live, kBusy);
}

// Frees only a slot won by ClaimTemporary; a live or doomed one stays as it is.
void UnregisterTemporary(int slot) {
    if (slot < 0) return;
    int busy = kBusy;
    slots[static_cast<size_t>(slot)].state.compare_exchange_strong(busy, kFree);
}

}  // namespace vmx::renderer
