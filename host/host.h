// Our own host: plays the compositing host as the effect interface describes it.
//
// A Host owns both callback tables' state: the handles and worlds it gave out (with an
// account of the live ones), the string tables it acquired, the declared parameters, the
// translations, the progress log and the fault injection. Tests, benchmarks and the
// renderer use it; the plug-in only ever sees the C tables of shell/host_interface.h.
//
// Operations that carry no EffectRef (handles, texts, trigonometry) act for the host bound
// to the calling thread: every command the host drives binds it, and code that calls an
// engine directly holds a HostScope.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/host_interface.h"

namespace vmx::host {

// Every host operation, for counting and fault injection.
enum class Op : int {
    AddParam,
    Progress,
    AcquireStringTable,
    LookupString,
    ReleaseStringTable,
    FillWorld,
    CopyWorld,
    Iterate8,
    NewWorld,
    DisposeWorld,
    NewHandle,
    LockHandle,
    DisposeHandle,
    Cos,
    Sin,
    Sprintf,
    Strcpy,
    Count
};
const char* OpName(Op op);

// How an injected fault behaves: once at the chosen call, or at it and every later one.
enum class FaultMode { Once, Persistent };

class Host;

// A world made by the host for the caller, returned to the host when it goes.
class OwnedWorld {
public:
    OwnedWorld() = default;
    OwnedWorld(Host* host, PixelWorld world) : host_(host), world_(world) {}
    OwnedWorld(OwnedWorld&& other) noexcept;
    OwnedWorld& operator=(OwnedWorld&& other) noexcept;
    OwnedWorld(const OwnedWorld&) = delete;
    OwnedWorld& operator=(const OwnedWorld&) = delete;
    ~OwnedWorld();

    PixelWorld* get() { return &world_; }
    const PixelWorld* get() const { return &world_; }
    PixelWorld& operator*() { return world_; }
    PixelWorld* operator->() { return &world_; }
    explicit operator bool() const { return world_.pixels != nullptr || host_ != nullptr; }

    Pixel8& At8(int32_t x, int32_t y);
    const Pixel8& At8(int32_t x, int32_t y) const;

private:
    Host* host_ = nullptr;
    PixelWorld world_{};
};

class Host {
public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // A fresh input record: both tables, this host's EffectRef, quality 1, downsample 1/1,
    // no global data.
    HostInput NewInput();

    // Worlds for the caller (inputs, outputs), counted like the plug-in's. rowPadding bytes
    // are added to every row beyond width times the pixel size.
    OwnedWorld MakeWorld(int32_t width, int32_t height, int32_t flags = 0);
    void SetRowPadding(int32_t bytes);

    // Fault injection. FailCall makes the nth call (1-based, counted from now) of op fail;
    // FailAnyCall the nth host call of any kind. code is returned by operations that return
    // codes; NewHandle gives no handle, the others are not made to fail.
    void FailCall(Op op, uint64_t nth, ErrorCode code = ErrGeneric, FaultMode mode = FaultMode::Once);
    void FailAnyCall(uint64_t nth, ErrorCode code = ErrGeneric, FaultMode mode = FaultMode::Once);
    void ClearFaults();
    uint64_t FaultsInjected() const;

    // Accounting.
    uint64_t CallCount(Op op) const;
    uint64_t TotalCalls() const;
    void ResetCounts();
    std::vector<Op> CallLog() const;  // operations in call order since the last ResetCounts
    size_t LiveHandles() const;
    size_t LiveWorlds() const;
    size_t LiveStringTables() const;

    // Progress: every call is logged; the observer, when set, decides the answer.
    struct ProgressEvent {
        int32_t count;
        int32_t total;
    };
    std::vector<ProgressEvent> ProgressLog() const;
    void SetProgressObserver(std::function<ErrorCode(int32_t count, int32_t total)> observer);

    // Translations: UTF-8 lines "key=text". Returns false with a reason on an unreadable file.
    bool LoadTranslations(const std::filesystem::path& file, std::string* error = nullptr);
    void SetTranslation(const std::string& key, const std::string& text);

    // Parameters declared through AddParam, in order.
    std::vector<ParamRecord> DeclaredParams() const;
    void ClearDeclaredParams();

    // Threads that Iterate8 may spread its rows over (1: the calling thread only).
    void SetIterateThreads(int threads);

    struct State;  // the implementation's, shared with the callback tables

private:
    std::unique_ptr<State> state_;
    friend class HostScope;
};

// Binds a host to the calling thread for the operations that carry no EffectRef.
class HostScope {
public:
    explicit HostScope(Host& host);
    ~HostScope();
    HostScope(const HostScope&) = delete;
    HostScope& operator=(const HostScope&) = delete;

private:
    Host::State* previous_;
};

}  // namespace vmx::host
