// The Host object: accounting, fault injection, thread binding, parameters and progress,
// and the two callback tables.
#include "host/host.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "host/host_state.h"
#include "host/world_rows.h"
#include "platform/process.h"

namespace vmx::host {
namespace {

// The logs keep this many entries after a ResetCounts; the counts go on regardless.
constexpr size_t kLogLimit = size_t{1} << 22;

thread_local Host::State* tBound = nullptr;

[[noreturn]] void Fatal(const std::string& message) {
    std::fprintf(stderr, "vmx host: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

bool NameIsTerminated(const char (&name)[ParamNameSize]) {
    return std::memchr(name, '\0', ParamNameSize) != nullptr;
}

// A real host refuses a declaration it could not show; these are the checks that catch a
// plug-in's mistakes rather than matters of taste.
bool IsValidDeclaration(const ParamRecord& param) {
    if (!NameIsTerminated(param.name)) return false;
    switch (param.type) {
        case ParamTypeColor:
        case ParamTypeAngle:
            return true;
        case ParamTypeSlider: {
            const SliderParam& s = param.u.slider;
            return s.validMin <= s.validMax && s.sliderMin <= s.sliderMax && s.validMin <= s.defaultValue &&
                   s.defaultValue <= s.validMax && s.validMin <= s.value && s.value <= s.validMax &&
                   std::memchr(s.valueText, '\0', ParamTextSize) != nullptr &&
                   std::memchr(s.description, '\0', ParamTextSize) != nullptr;
        }
        default:
            return false;
    }
}

}  // namespace

const char* OpName(Op op) {
    switch (op) {
        case Op::AddParam:
            return "AddParam";
        case Op::Progress:
            return "Progress";
        case Op::AcquireStringTable:
            return "AcquireStringTable";
        case Op::LookupString:
            return "LookupString";
        case Op::ReleaseStringTable:
            return "ReleaseStringTable";
        case Op::FillWorld:
            return "FillWorld";
        case Op::CopyWorld:
            return "CopyWorld";
        case Op::Iterate8:
            return "Iterate8";
        case Op::NewWorld:
            return "NewWorld";
        case Op::DisposeWorld:
            return "DisposeWorld";
        case Op::NewHandle:
            return "NewHandle";
        case Op::LockHandle:
            return "LockHandle";
        case Op::DisposeHandle:
            return "DisposeHandle";
        case Op::Cos:
            return "Cos";
        case Op::Sin:
            return "Sin";
        case Op::Sprintf:
            return "Sprintf";
        case Op::Strcpy:
            return "Strcpy";
        case Op::Count:
            break;
    }
    return "?";
}

bool CanFail(Op op) {
    switch (op) {
        case Op::AddParam:
        case Op::Progress:
        case Op::AcquireStringTable:
        case Op::FillWorld:
        case Op::CopyWorld:
        case Op::Iterate8:
        case Op::NewWorld:
        case Op::DisposeWorld:
        case Op::NewHandle:
            return true;
        default:
            return false;
    }
}

Host::State::State() : instance{kInstanceMagic, this} {}

std::optional<ErrorCode> Host::State::Enter(Op op) {
    Count(op);
    if (!watched.load()) return std::nullopt;
    std::lock_guard lock(mutex);
    if (keepLogs && callLog.size() < kLogLimit) callLog.push_back(op);
    const bool failable = CanFail(op);
    std::optional<ErrorCode> result;
    for (Fault& fault : faults) {
        if (fault.spent || !(fault.anyCall || fault.op == op)) continue;
        if (fault.remaining > 0) --fault.remaining;
        if (fault.remaining == 0 && failable && !result) {
            result = fault.code;
            if (fault.mode == FaultMode::Once) fault.spent = true;
        }
    }
    if (result) ++faultsInjected;
    return result;
}

void Host::State::Misuse(const std::string& what) {
    if (misusePolicy == MisusePolicy::Abort) Fatal(what);
    misuses.push_back(what);
}

ErrorCode Host::State::ReportProgress(RenderSlot* render, int32_t count, int32_t totalSteps) {
    if (watched.load()) {
        std::lock_guard lock(mutex);
        if (keepLogs && progressLog.size() < kLogLimit) progressLog.push_back({count, totalSteps});
    }
    if (render != nullptr && render->frame != nullptr) {
        const ErrorCode code = render->frame->Report(*render, count, totalSteps);
        if (code != ErrNone) return code;
    }
    if (!observed.load(std::memory_order_relaxed)) return ErrNone;
    std::shared_ptr<const std::function<ErrorCode(int32_t, int32_t)>> observer;
    {
        std::lock_guard lock(mutex);
        observer = progressObserver;
    }
    return observer != nullptr && *observer ? (*observer)(count, totalSteps) : ErrNone;
}

ErrorCode FrameRun::Report(RenderSlot& slot, int32_t count, int32_t total) {
    slot.count.store(count, std::memory_order_relaxed);
    slot.total.store(total, std::memory_order_relaxed);
    if (Stopped()) {
        slot.stopped = true;
        return StopCode();
    }
    const bool sixteenth = (++slot.reports & 15u) == 0;
    if (abort != nullptr && sixteenth && (*abort)()) {
        RequestStop(ErrInterrupted);
        slot.stopped = true;
        return ErrInterrupted;
    }
    if (progress == nullptr || !slot.onOwner) return ErrNone;
    // With several renders the sum reads every render's count: not at every line.
    if (slots->size() > 1 && !sixteenth) return ErrNone;
    const ErrorCode code = TellFrontEnd();
    if (code != ErrNone) {
        RequestStop(code);
        slot.stopped = true;
    }
    return code;
}

ErrorCode FrameRun::TellFrontEnd() {
    int64_t done = 0;
    for (const RenderSlot& s : *slots) {
        const int64_t total = s.total.load(std::memory_order_relaxed);
        if (total > 0)
            done += s.weight * std::clamp<int64_t>(s.count.load(std::memory_order_relaxed), 0, total) / total;
    }
    done = done * totalRows / std::max<int64_t>(totalWeight, 1);
    if (done <= reported) return ErrNone;
    reported = done;
    return (*progress)(static_cast<int32_t>(done), static_cast<int32_t>(totalRows));
}

Host::State& BoundState(const char* operation) {
    if (tBound == nullptr)
        Fatal(
            std::string(operation) +
            " called on a thread with no host bound (hold a HostScope, or drive the command through Effect)");
    return *tBound;
}

Host::State& StateOf(EffectRef effect, const char* operation) {
    if (effect == nullptr) return BoundState(operation);
    if (effect->magic != kInstanceMagic)
        Fatal(std::string(operation) + " called with an EffectRef that no host made");
    return *effect->state;
}

HostScope::HostScope(Host& host) : HostScope(*host.state_) {}

HostScope::HostScope(Host::State& state) : previous_(tBound) {
    tBound = &state;
}

HostScope::~HostScope() {
    tBound = previous_;
}

Host::Host() : state_(std::make_unique<State>()) {}

Host::~Host() {
    State& s = *state_;
    for (auto& [handle, block] : s.handles) {
        FreeBlock(block);
        delete handle;
    }
    for (HostHandle handle : s.retiredHandles) delete handle;
    for (auto& [pixels, block] : s.worlds) FreeBlock(block);
    for (StringTable* table : s.tables) delete table;
    for (StringTable* table : s.retiredTables) delete table;
    if (tBound == state_.get()) tBound = nullptr;
}

HostInput Host::NewInput() {
    HostInput in{};
    in.interact = &kInteract;
    in.utils = &kUtilities;
    in.effectRef = Ref();
    in.quality = 1;
    in.downsampleX = Ratio{1, 1};
    in.downsampleY = Ratio{1, 1};
    in.globalData = nullptr;
    return in;
}

EffectRef Host::Ref() const {
    return &state_->instance;
}

OwnedWorld Host::MakeWorld(int32_t width, int32_t height, int32_t flags) {
    OwnedWorld world;
    const ErrorCode code = TryMakeWorld(width, height, flags, &world);
    if (code != ErrNone)
        throw std::invalid_argument("host cannot make a world of " + std::to_string(width) + " x " +
                                    std::to_string(height) + " with flags " + std::to_string(flags) +
                                    " (code " + std::to_string(code) + ")");
    return world;
}

ErrorCode Host::TryMakeWorld(int32_t width, int32_t height, int32_t flags, OwnedWorld* world, WorldFill fill) {
    PixelWorld record{};
    const ErrorCode code = state_->MakeWorldRecord(width, height, flags, &record, fill == WorldFill::Cleared);
    if (code != ErrNone) return code;
    *world = OwnedWorld(this, record);
    return ErrNone;
}

void Host::SetRowPadding(int32_t bytes) {
    if (bytes < 0) throw std::invalid_argument("row padding cannot be negative");
    std::lock_guard lock(state_->mutex);
    state_->rowPadding = bytes;
}

void Host::FailCall(Op op, uint64_t nth, ErrorCode code, FaultMode mode) {
    if (op == Op::Count || !CanFail(op))
        throw std::invalid_argument(std::string("host operation ") + OpName(op) + " cannot be made to fail");
    if (nth == 0) throw std::invalid_argument("calls are counted from 1");
    std::lock_guard lock(state_->mutex);
    state_->faults.push_back(Fault{false, op, nth, code, mode, false});
    state_->UpdateWatched();
}

void Host::FailAnyCall(uint64_t nth, ErrorCode code, FaultMode mode) {
    if (nth == 0) throw std::invalid_argument("calls are counted from 1");
    std::lock_guard lock(state_->mutex);
    state_->faults.push_back(Fault{true, Op::Count, nth, code, mode, false});
    state_->UpdateWatched();
}

void Host::ClearFaults() {
    std::lock_guard lock(state_->mutex);
    state_->faults.clear();
    state_->faultsInjected = 0;
    state_->UpdateWatched();
}

void Host::KeepLogs(bool keep) {
    std::lock_guard lock(state_->mutex);
    state_->keepLogs = keep;
    state_->UpdateWatched();
}

uint64_t Host::FaultsInjected() const {
    std::lock_guard lock(state_->mutex);
    return state_->faultsInjected;
}

uint64_t Host::CallCount(Op op) const {
    if (op == Op::Count) return 0;
    return state_->counts[static_cast<size_t>(op)].load();
}

uint64_t Host::TotalCalls() const {
    return state_->total.load();
}

void Host::ResetCounts() {
    std::lock_guard lock(state_->mutex);
    for (auto& count : state_->counts) count.store(0);
    state_->total.store(0);
    state_->callLog.clear();
    state_->progressLog.clear();
}

std::vector<Op> Host::CallLog() const {
    std::lock_guard lock(state_->mutex);
    return state_->callLog;
}

size_t Host::LiveHandles() const {
    std::lock_guard lock(state_->mutex);
    return state_->handles.size();
}

size_t Host::LiveWorlds() const {
    std::lock_guard lock(state_->mutex);
    return state_->worlds.size();
}

uint64_t Host::LiveBytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->liveBytes;
}

uint64_t Host::PeakLiveBytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->peakLiveBytes;
}

void Host::ResetPeakLiveBytes() {
    std::lock_guard lock(state_->mutex);
    state_->peakLiveBytes = state_->liveBytes;
}

size_t Host::LiveStringTables() const {
    std::lock_guard lock(state_->mutex);
    return state_->tables.size();
}

void Host::SetMisusePolicy(MisusePolicy policy) {
    std::lock_guard lock(state_->mutex);
    state_->misusePolicy = policy;
}

std::vector<std::string> Host::Misuses() const {
    std::lock_guard lock(state_->mutex);
    return state_->misuses;
}

std::vector<Host::ProgressEvent> Host::ProgressLog() const {
    std::lock_guard lock(state_->mutex);
    return state_->progressLog;
}

void Host::SetProgressObserver(std::function<ErrorCode(int32_t count, int32_t total)> observer) {
    auto shared =
        observer ? std::make_shared<const std::function<ErrorCode(int32_t, int32_t)>>(std::move(observer))
                 : nullptr;
    std::lock_guard lock(state_->mutex);
    state_->observed.store(shared != nullptr);
    state_->progressObserver = std::move(shared);
}

void Host::SetTranslation(const std::string& key, const std::string& text) {
    std::lock_guard lock(state_->mutex);
    state_->translations[key] = text;
}

void Host::ClearTranslations() {
    std::lock_guard lock(state_->mutex);
    state_->translations.clear();
}

std::vector<ParamRecord> Host::DeclaredParams() const {
    std::lock_guard lock(state_->mutex);
    return state_->declaredParams;
}

void Host::ClearDeclaredParams() {
    std::lock_guard lock(state_->mutex);
    state_->declaredParams.clear();
}

void Host::SetIterateThreads(int threads) {
    if (threads < 0) throw std::invalid_argument("Iterate8 thread count cannot be negative");
    state_->iterateThreads.store(threads);
}

void Host::SetFrameThreads(int threads) {
    if (threads < 0) throw std::invalid_argument("a frame's thread count cannot be negative");
    state_->frameThreads.store(threads);
}

int Host::FrameThreads() const {
    // Read at every frame, so that a process can set it between frames.
    const std::optional<std::string> text = platform::Environment("VMX_FRAME_THREADS");
    if (text && !text->empty()) {
        char* end = nullptr;
        const long value = std::strtol(text->c_str(), &end, 10);
        if (*end == '\0' && value > 0 && value <= 4096) return static_cast<int>(value);
    }
    return state_->frameThreads.load();
}

void Host::SetStopFlag(const std::atomic<bool>* flag) {
    state_->stopFlag.store(flag);
}

OwnedWorld::OwnedWorld(OwnedWorld&& other) noexcept
    : host_(std::exchange(other.host_, nullptr)), world_(std::exchange(other.world_, PixelWorld{})) {}

OwnedWorld& OwnedWorld::operator=(OwnedWorld&& other) noexcept {
    if (this != &other) {
        Release();
        host_ = std::exchange(other.host_, nullptr);
        world_ = std::exchange(other.world_, PixelWorld{});
    }
    return *this;
}

OwnedWorld::~OwnedWorld() {
    Release();
}

void OwnedWorld::Release() {
    if (host_ != nullptr && world_.pixels != nullptr) host_->GetState().ReleaseWorldRecord(&world_);
    host_ = nullptr;
    world_ = PixelWorld{};
}

namespace {

uint8_t* PixelAddress(const PixelWorld& world, int32_t x, int32_t y, bool deep) {
    if (((world.flags & WorldFlagDeep) != 0) != deep || x < 0 || y < 0 || x >= world.width ||
        y >= world.height)
        Fatal("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") asked of a " +
              std::to_string(world.width) + " x " + std::to_string(world.height) +
              (deep ? " world as 16-bit" : " world as 8-bit"));
    return RowAddress(world, y) + static_cast<ptrdiff_t>(x) * (deep ? sizeof(Pixel16) : sizeof(Pixel8));
}

}  // namespace

Pixel8& OwnedWorld::At8(int32_t x, int32_t y) {
    return *reinterpret_cast<Pixel8*>(PixelAddress(world_, x, y, false));
}
const Pixel8& OwnedWorld::At8(int32_t x, int32_t y) const {
    return *reinterpret_cast<const Pixel8*>(PixelAddress(world_, x, y, false));
}
Pixel16& OwnedWorld::At16(int32_t x, int32_t y) {
    return *reinterpret_cast<Pixel16*>(PixelAddress(world_, x, y, true));
}
const Pixel16& OwnedWorld::At16(int32_t x, int32_t y) const {
    return *reinterpret_cast<const Pixel16*>(PixelAddress(world_, x, y, true));
}

ErrorCode HostAddParam(EffectRef effect, int32_t index, const ParamRecord* param) {
    Host::State& state = StateOf(effect, "AddParam");
    if (const auto fault = state.Enter(Op::AddParam)) return *fault;
    if (param == nullptr || !IsValidDeclaration(*param)) return ErrBadArgument;
    // Hosts only append: any other index, the one the control would get included, is refused,
    // so a plug-in that names one fails here as it would elsewhere.
    if (index != -1) return ErrBadArgument;
    std::lock_guard lock(state.mutex);
    state.declaredParams.push_back(*param);
    return ErrNone;
}

ErrorCode HostProgress(EffectRef effect, int32_t count, int32_t total) {
    Host::State& state = StateOf(effect, "Progress");
    RenderSlot* render = SlotOf(effect);
    if (state.watched.load()) {
        if (const auto fault = state.Enter(Op::Progress)) {
            std::lock_guard lock(state.mutex);
            if (state.keepLogs && state.progressLog.size() < kLogLimit) state.progressLog.push_back({count, total});
            return *fault;
        }
    } else if (render != nullptr) {
        ++render->progressCalls;  // counted when the render ends
    } else {
        state.Count(Op::Progress);
    }
    return state.ReportProgress(render, count, total);
}

double HostCos(double radians) {
    BoundState("Cos").Enter(Op::Cos);
    return std::cos(radians);
}

double HostSin(double radians) {
    BoundState("Sin").Enter(Op::Sin);
    return std::sin(radians);
}

const HostInteract kInteract = {
    HostAddParam, HostProgress, HostAcquireStringTable, HostLookupString, HostReleaseStringTable,
};

const HostUtilities kUtilities = {
    HostFillWorld,  HostCopyWorld,     HostIterate8, HostNewWorld, HostDisposeWorld, HostNewHandle,
    HostLockHandle, HostDisposeHandle, HostCos,      HostSin,      HostSprintf,      HostStrcpy,
};

}  // namespace vmx::host
