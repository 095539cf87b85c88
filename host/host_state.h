// The host's inner state, shared by the Host class, the callback tables and the loader.
// Not part of the host's API.
#pragma once

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/host.h"
#include "shell/host_interface.h"

// The opaque instance behind an EffectRef.
struct EffectInstance {
    uint64_t magic;
    vmx::host::Host::State* state;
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

    // Accounting.
    std::array<uint64_t, static_cast<size_t>(Op::Count)> counts{};
    uint64_t total = 0;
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
    int iterateThreads = 0;

    // Counts a call of op and answers whether an injected fault makes it fail, with which code.
    std::optional<ErrorCode> Enter(Op op);

    // Reports a misuse; aborts under MisusePolicy::Abort. Call with the mutex held.
    void Misuse(const std::string& what);

    // Progress as the host sees it, from the plug-in or from Iterate8: logged, then answered.
    ErrorCode ReportProgress(int32_t count, int32_t total);

    ErrorCode MakeWorldRecord(int32_t width, int32_t height, int32_t flags, PixelWorld* world);
    ErrorCode ReleaseWorldRecord(PixelWorld* world);
};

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
