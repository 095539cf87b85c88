// The host's inner state, shared by the Host class, the callback tables and the loader.
// Not part of the host's API.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/host.h"
#include "plugin/shell/host_interface.h"

namespace vmx::host {
struct RenderSlot;
}

// The opaque instance behind an EffectRef: the host's own, or one render's (render set).
struct EffectInstance {
    uint64_t magic;
    vmx::host::Host::State* state;
    vmx::host::RenderSlot* render = nullptr;
};

namespace vmx::host {

inline constexpr uint64_t kInstanceMagic = 0x564D58484F535421ull;

// A block of memory the host handed out, in the way it was obtained.
struct Block {
    void* address = nullptr;
    uint64_t size = 0;
    void* mapping = nullptr;  // non-null: a mapping of mappingLength bytes to unmap
    uint64_t mappingLength = 0;
};
Block AllocateBlock(uint64_t size, bool zeroed);  // address null when out of memory
void FreeBlock(const Block& block);

struct StringTable {
    uint64_t magic;
    std::vector<std::string> texts;  // display texts by index
};

struct Fault {
    bool anyCall = false;
    Op op = Op::Count;
    uint64_t remaining = 0;  // calls to go before it fires; 0: armed
    ErrorCode code = ErrGeneric;
    FaultMode mode = FaultMode::Once;
    bool spent = false;
};

struct Host::State {
    State();

    EffectInstance instance;

    mutable std::mutex mutex;

    // Accounting. The counts need no lock; the logs and the faults are kept under the mutex,
    // and only while watched says that there are any, so that an unwatched call takes no lock.
    std::array<std::atomic<uint64_t>, static_cast<size_t>(Op::Count)> counts{};
    std::atomic<uint64_t> total{0};
    std::atomic<bool> watched{false};
    std::atomic<bool> observed{false};  // a progress observer is set
    bool keepLogs = false;
    std::vector<Op> callLog;
    std::vector<ProgressEvent> progressLog;

    // Faults.
    std::vector<Fault> faults;
    uint64_t faultsInjected = 0;

    // Memory: handle master pointer -> block; world pixels -> block. Handles and tables taken
    // back are remembered for a while, so that a second dispose is recognised as such rather
    // than meeting a new object at the same address.
    std::unordered_map<HostHandle, Block> handles;
    std::deque<HostHandle> retiredHandles;
    std::unordered_map<uint8_t*, Block> worlds;
    // Bytes of the live handles and worlds (mapped length for large blocks), and the most at
    // once since the last reset: what a frame costs, for the renderer's memory budget.
    uint64_t liveBytes = 0, peakLiveBytes = 0;
    void AddLive(const Block& block) {
        liveBytes += BlockBytes(block);
        peakLiveBytes = std::max(peakLiveBytes, liveBytes);
    }
    void RemoveLive(const Block& block) { liveBytes -= BlockBytes(block); }
    static uint64_t BlockBytes(const Block& block) {
        return block.mapping != nullptr ? block.mappingLength : block.size;
    }
    std::unordered_set<StringTable*> tables;
    std::deque<StringTable*> retiredTables;
    std::unordered_set<const void*> descriptors;  // addresses seen by AcquireStringTable

    MisusePolicy misusePolicy = MisusePolicy::Abort;
    std::vector<std::string> misuses;

    std::shared_ptr<const std::function<ErrorCode(int32_t, int32_t)>> progressObserver;
    std::map<std::string, std::string> translations;
    std::vector<ParamRecord> declaredParams;
    int32_t rowPadding = 0;
    std::atomic<int> iterateThreads{0};
    std::atomic<int> frameThreads{0};
    std::atomic<const std::atomic<bool>*> stopFlag{nullptr};

    void Count(Op op, uint64_t calls = 1) {
        counts[static_cast<size_t>(op)].fetch_add(calls, std::memory_order_relaxed);
        total.fetch_add(calls, std::memory_order_relaxed);
    }
    void UpdateWatched() { watched.store(keepLogs || !faults.empty()); }  // with the mutex held

    // Counts a call of op and answers whether an injected fault makes it fail, with which code.
    std::optional<ErrorCode> Enter(Op op);

    // Reports a misuse; aborts under MisusePolicy::Abort. Call with the mutex held.
    void Misuse(const std::string& what);

    // Progress as the host sees it, from the plug-in or from Iterate8: logged when logs are
    // kept, told to the render's frame (render may be null) and answered by the observer.
    ErrorCode ReportProgress(RenderSlot* render, int32_t count, int32_t total);

    ErrorCode MakeWorldRecord(int32_t width, int32_t height, int32_t flags, PixelWorld* world, bool cleared = true);
    ErrorCode ReleaseWorldRecord(PixelWorld* world);
};

// What the renders of one frame (or one region) share: the stop that every render reads at
// each of its progress reports, and the front end's progress, told on the thread that owns
// the frame. Nothing here takes a lock.
struct FrameRun {
    const std::atomic<bool>* hostStop = nullptr;  // the host's stop flag (a signal, say)
    std::atomic<bool> stop{false};
    std::atomic<ErrorCode> stopCode{ErrNone};
    const std::function<ErrorCode(int32_t, int32_t)>* progress = nullptr;  // may be null
    const std::function<bool()>* abort = nullptr;                         // may be null
    std::thread::id owner;
    int64_t totalRows = 0;       // what the front end is told the frame's total is
    int64_t totalWeight = 1;     // the renders' weights together
    int64_t reported = -1;       // owner thread only
    std::vector<RenderSlot>* slots = nullptr;

    bool Stopped() const {
        return stop.load(std::memory_order_relaxed) ||
               (hostStop != nullptr && hostStop->load(std::memory_order_relaxed));
    }
    ErrorCode StopCode() const {
        const ErrorCode code = stopCode.load();
        return code != ErrNone ? code : ErrInterrupted;
    }
    void RequestStop(ErrorCode code) {
        ErrorCode none = ErrNone;
        stopCode.compare_exchange_strong(none, code);
        stop.store(true);
    }
    ErrorCode Report(RenderSlot& slot, int32_t count, int32_t total);
    // The rows done, each render's share weighed by its rows; told when it rose. Owner only.
    ErrorCode TellFrontEnd();
};

// One plug-in render of a frame: its own EffectRef, its progress and how many Progress calls it
// made (added to the host's counts when it ends).
struct alignas(64) RenderSlot {
    EffectInstance instance{};
    FrameRun* frame = nullptr;
    std::atomic<int32_t> count{0}, total{0};
    int64_t weight = 0;  // the render's share of the frame: its pixels
    uint64_t progressCalls = 0;
    uint32_t reports = 0;  // its progress reports so far
    int hostThreads = 0;   // threads the host's world operations use in this render (0: its setting)
    bool onOwner = false;  // runs on the frame's owner thread
    bool stopped = false;  // ended by the frame's stop rather than by a failure of its own
};

// The render an EffectRef belongs to, or null.
inline RenderSlot* SlotOf(EffectRef effect) {
    return effect != nullptr ? effect->render : nullptr;
}

// The state an operation acts for.
Host::State& BoundState(const char* operation);
Host::State& StateOf(EffectRef effect, const char* operation);

extern const HostInteract kInteract;
extern const HostUtilities kUtilities;

// The callback tables' operations, defined across the host's source files.
ErrorCode HostAddParam(EffectRef effect, int32_t index, const ParamRecord* param);
ErrorCode HostProgress(EffectRef effect, int32_t count, int32_t total);
ErrorCode HostAcquireStringTable(void** table, int32_t formatTag, HostOutput* out,
                                 ParamRecord* const* params);
const char* HostLookupString(void* table, int32_t index, int32_t reserved1, int32_t reserved2);
void HostReleaseStringTable(void** table);
ErrorCode HostFillWorld(EffectRef effect, const Pixel8* colour, const HostRect* rect, PixelWorld* world);
ErrorCode HostCopyWorld(EffectRef effect, const PixelWorld* source, PixelWorld* destination,
                        const HostRect* srcRect, const HostRect* dstRect);
ErrorCode HostIterate8(HostInput* in, int32_t progressBase, int32_t total, const PixelWorld* source,
                       const HostRect* area, void* user, PixelFunction8 fn, PixelWorld* destination);
ErrorCode HostNewWorld(EffectRef effect, int32_t width, int32_t height, int32_t flags, PixelWorld* world);
ErrorCode HostDisposeWorld(EffectRef effect, PixelWorld* world);
HostHandle HostNewHandle(uint64_t size);
void* HostLockHandle(HostHandle handle);
void HostDisposeHandle(HostHandle handle);
double HostCos(double radians);
double HostSin(double radians);
void HostSprintf(char* destination, const char* format, ...);
void HostStrcpy(char* destination, const char* source);

// The formatter behind Sprintf: writes at most destinationSize bytes, NUL included.
void FormatMessage(char* destination, size_t destinationSize, const char* format, va_list args);

}  // namespace vmx::host
