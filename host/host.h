// Our own host: plays the compositing host as the effect interface describes it.
//
// A Host owns both callback tables' state: the handles and worlds it gave out (with an
// account of the live ones), the string tables it acquired, the declared parameters, the
// translations, the call and progress logs (when kept) and the fault injection. Tests, benchmarks and the
// renderer use it; the plug-in only ever sees the C tables of plugin/shell/host_interface.h.
//
// Operations that carry no EffectRef (handles, texts, trigonometry, AcquireStringTable)
// act for the host bound to the calling thread: every command the host drives binds it,
// and code that calls an engine directly holds a HostScope. With no host bound they abort
// with a message: that is a bug in the caller. Operations that carry an EffectRef (or a
// HostInput) act for the host it names.
//
// Conventions of this host where the interface leaves a choice:
//  - Worlds: zero-filled, extent (0, 0, width, height), rows aligned up to 64 bytes plus
//    the row padding, 64-byte aligned pixels; worlds and handles of 2 MiB or more are
//    2 MiB aligned and advised for transparent huge pages. 16-bit channels run from 0 to
//    32768; an 8-bit value v widens to (v * 32768 + 127) / 255.
//  - Sizes: every byte count is checked (host/checked_size.h). Negative sizes or unknown
//    flags give ErrBadArgument; a size beyond kMaxBlockBytes (8 GiB) or a row beyond a
//    32-bit pitch gives ErrOutOfMemory (NewHandle: no handle), before anything is allocated.
//  - A world of 0 width or height is valid; it still gets a small block of its own so that
//    it can be told apart and disposed of.
//  - Iterate8 reports Progress(progressBase + rows done, total) from the calling thread,
//    strictly increasing, the last one after the final row. Its reports are logged and go
//    to the observer like the plug-in's own, but they are not counted as calls.
//  - A call takes no lock of the host's unless logs are kept, a fault is armed or a progress
//    observer is set (and the handle, world and table operations, which keep their records).
//    Progress inside a frame (host/region.h) is counted per render and added to the counts
//    when the render ends.
//  - Handle memory is not cleared. DisposeHandle(NULL) is ignored.
//  - CopyWorld: NULL srcRect is the whole source, NULL dstRect the same rectangle as the
//    source's; rectangles of different sizes give ErrBadArgument unless one is empty.
//  - Sprintf: %d %i %u %x (with an optional 'l', flags "-0+ " and a width up to 64) and %%;
//    %n prints nothing and takes no argument; any other conversion, %s among them, is
//    printed as it stands and takes no argument. At most HostMessageSize bytes, NUL included;
//    the format is read up to its NUL or 4096 bytes.
//  - Strcpy copies at most HostMessageSize - 1 bytes of the source and a NUL (NULL: the empty
//    text): no field of the interface is larger.
//  - Every text the host takes from the plug-in is bounded (host/boundary_text.h): a record's
//    field to its size (a message of 256 bytes needs no NUL), a registration text to 1024
//    bytes, a string-table text to 4096.
//  - AcquireStringTable requires the format tag 4129 and a descriptor named "FX" with a
//    count from 1 to 4096, entries, every text entry non-null, at most 4096 bytes long and
//    holding a non-empty key before "=", and a closing entry with a null text and 16 bytes
//    of 0xFF. The reserved bytes of text entries and the descriptor's last field are not
//    looked at. Otherwise it gives ErrBadArgument and leaves *table as it was. Texts are
//    resolved when the table is acquired: the translation of the key, else the default.
//    ReleaseStringTable frees a table and clears *table; given the descriptor that a failed
//    acquisition left, or NULL, it does nothing.
//  - LookupString is counted but never made to fail.
//  - Misuse (a handle or world the host did not make or already took back, a table handle
//    it does not know) aborts with a message by default; with MisusePolicy::Record it is
//    recorded instead, nothing is touched, and Misuses() lists it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin/shell/host_interface.h"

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

// Whether an injected fault can make op fail: those that return an error code, and
// NewHandle (no handle). LockHandle, DisposeHandle, Cos, Sin, Sprintf, Strcpy, LookupString
// and ReleaseStringTable have no way to report a failure and are only counted.
bool CanFail(Op op);

// How an injected fault behaves: once at the chosen call, or at it and every later one.
enum class FaultMode { Once, Persistent };

enum class MisusePolicy { Abort, Record };

class Host;

// A world made by the host for the caller, returned to the host when it goes. It must not
// outlive its host.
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
    const PixelWorld& operator*() const { return world_; }
    PixelWorld* operator->() { return &world_; }
    const PixelWorld* operator->() const { return &world_; }
    explicit operator bool() const { return world_.pixels != nullptr || host_ != nullptr; }

    // The pixel at (x, y); aborts outside the world or at the wrong depth.
    Pixel8& At8(int32_t x, int32_t y);
    const Pixel8& At8(int32_t x, int32_t y) const;
    Pixel16& At16(int32_t x, int32_t y);
    const Pixel16& At16(int32_t x, int32_t y) const;

  private:
    void Release();
    Host* host_ = nullptr;
    PixelWorld world_{};
};

enum class WorldFill { Cleared, Unwritten };

class Host {
  public:
    Host();
    ~Host();  // frees whatever is still live
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // A fresh input record: both tables, this host's EffectRef, quality 1, downsample 1/1,
    // no global data.
    HostInput NewInput();
    EffectRef Ref() const;

    // Worlds for the caller (inputs, outputs), counted in LiveWorlds like the plug-in's but
    // not as calls. rowPadding bytes are added to every row (rounded up to a multiple of 8
    // for deep worlds, so that rows stay whole pixels apart). MakeWorld throws
    // std::invalid_argument for a size NewWorld would refuse.
    // WorldFill::Unwritten leaves the pixels as the memory held them, for a world that its
    // maker writes whole before anything reads it; worlds are cleared otherwise.
    OwnedWorld MakeWorld(int32_t width, int32_t height, int32_t flags = 0);
    ErrorCode TryMakeWorld(int32_t width, int32_t height, int32_t flags, OwnedWorld* world,
                           WorldFill fill = WorldFill::Cleared);
    void SetRowPadding(int32_t bytes);  // bytes >= 0; applies to worlds made afterwards

    // Fault injection. FailCall makes the nth call (1-based, counted from now) of op fail;
    // FailAnyCall the nth host call of any kind, counting every call. code is returned by
    // operations that return codes; NewHandle gives no handle. FailCall on an op that
    // cannot fail throws std::invalid_argument. When FailAnyCall's nth call is one that
    // cannot fail, the fault moves on to the next call that can. In Persistent mode every
    // later failable call (of op, or of any kind) fails too. DisposeWorld still takes the
    // world back when it is made to fail, so that a fault never causes a leak by itself.
    void FailCall(Op op, uint64_t nth, ErrorCode code = ErrGeneric, FaultMode mode = FaultMode::Once);
    void FailAnyCall(uint64_t nth, ErrorCode code = ErrGeneric, FaultMode mode = FaultMode::Once);
    void ClearFaults();               // also resets FaultsInjected
    uint64_t FaultsInjected() const;  // calls made to fail since the last ClearFaults

    // Accounting. The logs cost a lock per call: they are kept only from KeepLogs(true) on, for
    // a test that reads them. The counts are kept always.
    uint64_t CallCount(Op op) const;
    uint64_t TotalCalls() const;
    void ResetCounts();               // counts, call log and progress log
    void KeepLogs(bool keep);
    std::vector<Op> CallLog() const;  // operations in call order since the last ResetCounts
    size_t LiveHandles() const;
    size_t LiveWorlds() const;
    size_t LiveStringTables() const;
    // Bytes of the live handles and worlds, and the most there were at once since the last
    // ResetPeakLiveBytes (or since the host was made).
    uint64_t LiveBytes() const;
    uint64_t PeakLiveBytes() const;
    void ResetPeakLiveBytes();

    // Misuse of handles, worlds and tables (see the top of this file).
    void SetMisusePolicy(MisusePolicy policy);
    std::vector<std::string> Misuses() const;

    // Progress: every call is logged when logs are kept; the observer, when set, decides the
    // answer (default 0). With concurrent commands the observer is called from several threads.
    // Front ends do not use it: a frame takes its own progress (host/frame.h).
    struct ProgressEvent {
        int32_t count;
        int32_t total;
    };
    std::vector<ProgressEvent> ProgressLog() const;
    void SetProgressObserver(std::function<ErrorCode(int32_t count, int32_t total)> observer);

    // Translations: UTF-8 lines "key=text" with a non-empty key; blank lines and lines
    // starting with '#' are skipped, a trailing CR and a leading byte-order mark are dropped.
    // Later keys replace earlier ones. Tables acquired afterwards see them. A file is read as a
    // stream (a FIFO works) up to 1 MiB, a line up to 4096 bytes without its line end; a
    // larger file or line, invalid UTF-8, a NUL byte, a line without '=' or with nothing before
    // it, a folder or an unreadable file loads nothing and gives false with a reason that
    // names the file and the line.
    bool LoadTranslations(const std::filesystem::path& file, std::string* error = nullptr);
    void SetTranslation(const std::string& key, const std::string& text);
    void ClearTranslations();

    // Parameters declared through AddParam, in order.
    std::vector<ParamRecord> DeclaredParams() const;
    void ClearDeclaredParams();

    // Threads that Iterate8 may spread its rows over (1: the calling thread only; 0, the
    // default: the machine's hardware threads for worlds large enough to be worth it).
    void SetIterateThreads(int threads);

    // Threads that one frame may render on, as bands (host/region.h; 1: one plug-in call; 0, the
    // default: the machine's hardware threads). The environment variable VMX_FRAME_THREADS,
    // when it holds a positive number, takes the place of this setting. The bytes are the same
    // at every value.
    void SetFrameThreads(int threads);
    int FrameThreads() const;

    // A flag that stops every frame under way within a line when it turns true (a signal handler
    // may set it); null: none. It must outlive the frames.
    void SetStopFlag(const std::atomic<bool>* flag);

    struct State;  // the implementation's, shared with the callback tables
    State& GetState() { return *state_; }

  private:
    std::unique_ptr<State> state_;
    friend class HostScope;
};

// Large blocks given back are kept mapped for reuse, process-wide, up to this many bytes
// (512 MiB unless set); blocks beyond it are unmapped at once.
void SetBlockCacheLimit(uint64_t bytes);

// The memory a handle or world block of size bytes takes: whole 2 MiB pages from 2 MiB on,
// the block and its alignment below. For estimates made before anything is allocated.
uint64_t BlockFootprint(uint64_t size);

// Binds a host to the calling thread for the operations that carry no EffectRef.
class HostScope {
  public:
    explicit HostScope(Host& host);
    explicit HostScope(Host::State& state);
    ~HostScope();
    HostScope(const HostScope&) = delete;
    HostScope& operator=(const HostScope&) = delete;

  private:
    Host::State* previous_;
};

}  // namespace vmx::host
