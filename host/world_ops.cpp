// The world operations: fill, copy and per-pixel iteration.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "host/checked_size.h"
#include "host/host_state.h"
#include "host/parallel.h"
#include "host/world_rows.h"

namespace vmx::host {
namespace {

// Below this much work per thread, handing it out costs more than it saves.
constexpr int64_t kPixelsPerAutoThread = 65536;
constexpr int64_t kBytesPerAutoThread = int64_t{1} << 20;

bool IsUsable(const PixelWorld* world) {
    return world != nullptr && UsedRowBytes(*world).has_value();
}

struct Span {
    int64_t left, top, right, bottom;
    bool Empty() const { return left >= right || top >= bottom; }
};

Span ClipToWorld(const HostRect& rect, const PixelWorld& world) {
    return Span{std::max<int64_t>(rect.left, 0), std::max<int64_t>(rect.top, 0),
                std::min<int64_t>(rect.right, world.width), std::min<int64_t>(rect.bottom, world.height)};
}

HostRect WholeWorld(const PixelWorld& world) {
    return HostRect{0, 0, world.width, world.height};
}

uint16_t Widen(uint8_t value) {
    return static_cast<uint16_t>((value * 32768u + 127u) / 255u);
}

// Runs body(begin, end) over blocks of rows, on several threads when the rows move at least
// kParallelSweepBytes (`traffic` bytes a row: written, plus read for a copy). The host's
// thread setting caps the threads; it does not make a small sweep pay for them.
// The thread setting for an operation of effect's: its render's when that has one, else the host's.
int ThreadSetting(const Host::State& state, EffectRef effect) {
    const RenderSlot* render = SlotOf(effect);
    return render != nullptr && render->hostThreads > 0 ? render->hostThreads : state.iterateThreads.load();
}

template <typename Body>
void ForRowBlocks(Host::State& state, EffectRef effect, int64_t rows, int64_t rowBytes, int64_t traffic,
                  Body&& body) {
    constexpr int64_t kRowsPerBlock = 16;
    const int64_t blocks = (rows + kRowsPerBlock - 1) / kRowsPerBlock;
    const int setting = ThreadSetting(state, effect);
    int threads = 1;
    if (rows * traffic >= kParallelSweepBytes) {
        threads = ThreadsFor(0, rows * rowBytes, kBytesPerAutoThread);
        if (setting > 0) threads = std::min(threads, setting);
    }
    ParallelFor(blocks, threads, [&](int64_t block) {
        body(block * kRowsPerBlock, std::min(rows, (block + 1) * kRowsPerBlock));
    });
}

}  // namespace

ErrorCode HostFillWorld(EffectRef effect, const Pixel8* colour, const HostRect* rect, PixelWorld* world) {
    Host::State& state = StateOf(effect, "FillWorld");
    if (const auto fault = state.Enter(Op::FillWorld)) return *fault;
    if (!IsUsable(world)) return ErrBadArgument;
    const Span span = ClipToWorld(rect != nullptr ? *rect : WholeWorld(*world), *world);
    if (span.Empty()) return ErrNone;
    const Pixel8 value = colour != nullptr ? *colour : Pixel8{0, 0, 0, 0};
    const bool zero = value.alpha == 0 && value.red == 0 && value.green == 0 && value.blue == 0;
    const bool deep = (world->flags & WorldFlagDeep) != 0;
    const size_t pixelBytes = deep ? sizeof(Pixel16) : sizeof(Pixel8);
    const auto count = static_cast<size_t>(span.right - span.left);
    const Pixel16 wide{Widen(value.alpha), Widen(value.red), Widen(value.green), Widen(value.blue)};
    const int64_t rows = span.bottom - span.top;
    const auto rowBytes = static_cast<int64_t>(count * pixelBytes);
    ForRowBlocks(state, effect, rows, rowBytes, rowBytes, [&](int64_t begin, int64_t end) {
        for (int64_t y = span.top + begin; y < span.top + end; ++y) {
            uint8_t* first = RowAddress(*world, y) + span.left * static_cast<int64_t>(pixelBytes);
            if (zero) {
                std::memset(first, 0, count * pixelBytes);
            } else if (deep) {
                std::fill_n(reinterpret_cast<Pixel16*>(first), count, wide);
            } else {
                std::fill_n(reinterpret_cast<Pixel8*>(first), count, value);
            }
        }
    });
    return ErrNone;
}

ErrorCode HostCopyWorld(EffectRef effect, const PixelWorld* source, PixelWorld* destination,
                        const HostRect* srcRect, const HostRect* dstRect) {
    Host::State& state = StateOf(effect, "CopyWorld");
    if (const auto fault = state.Enter(Op::CopyWorld)) return *fault;
    if (!IsUsable(source) || !IsUsable(destination)) return ErrBadArgument;
    if ((source->flags & WorldFlagDeep) != (destination->flags & WorldFlagDeep)) return ErrBadArgument;
    const HostRect from = srcRect != nullptr ? *srcRect : WholeWorld(*source);
    const HostRect to = dstRect != nullptr ? *dstRect : from;
    const int64_t width = int64_t{from.right} - from.left;
    const int64_t height = int64_t{from.bottom} - from.top;
    if (width <= 0 || height <= 0 || int64_t{to.right} - to.left <= 0 || int64_t{to.bottom} - to.top <= 0)
        return ErrNone;
    if (int64_t{to.right} - to.left != width || int64_t{to.bottom} - to.top != height) return ErrBadArgument;

    // In source coordinates: the part of the source rectangle inside the source world whose
    // image (moved by dx, dy) lies inside the destination world.
    const int64_t dx = int64_t{to.left} - from.left;
    const int64_t dy = int64_t{to.top} - from.top;
    const int64_t x0 = std::max<int64_t>({from.left, 0, -dx});
    const int64_t x1 = std::min<int64_t>({from.right, source->width, destination->width - dx});
    const int64_t y0 = std::max<int64_t>({from.top, 0, -dy});
    const int64_t y1 = std::min<int64_t>({from.bottom, source->height, destination->height - dy});
    if (x0 >= x1 || y0 >= y1) return ErrNone;

    const auto pixelBytes = static_cast<int64_t>(PixelBytes(source->flags));
    const auto rowLength = static_cast<size_t>((x1 - x0) * pixelBytes);
    const uint8_t* sourceFirst = RowAddress(*source, y0) + x0 * pixelBytes;
    uint8_t* destinationFirst = RowAddress(*destination, y0 + dy) + (x0 + dx) * pixelBytes;
    const int64_t rows = y1 - y0;
    const auto copyRow = [&](int64_t row) {
        std::memmove(destinationFirst + row * destination->rowBytes, sourceFirst + row * source->rowBytes,
                     rowLength);
    };
    // Rows of one world moved sideways only read and write themselves, and so do rows of
    // worlds whose memory does not meet: those go on the pool. Anything else (a copy within
    // one world, or between worlds that share memory) walks the rows on this thread so that
    // none is read after it has been written.
    const auto span = [&](const uint8_t* first, int32_t pitch) {
        return std::pair{reinterpret_cast<uintptr_t>(first),
                         reinterpret_cast<uintptr_t>(first + (rows - 1) * pitch) + rowLength};
    };
    const auto [sourceBegin, sourceEnd] = span(sourceFirst, source->rowBytes);
    const auto [destinationBegin, destinationEnd] = span(destinationFirst, destination->rowBytes);
    const bool meet = sourceBegin < destinationEnd && destinationBegin < sourceEnd;
    const bool sideways =
        source->pixels == destination->pixels && source->rowBytes == destination->rowBytes && dy == 0;
    if (meet && !sideways) {
        const bool upward = destinationFirst > sourceFirst;
        for (int64_t i = 0; i < rows; ++i) copyRow(upward ? rows - 1 - i : i);
        return ErrNone;
    }
    ForRowBlocks(state, effect, rows, static_cast<int64_t>(rowLength), 2 * static_cast<int64_t>(rowLength),
                 [&](int64_t begin, int64_t end) {
                     for (int64_t row = begin; row < end; ++row) copyRow(row);
                 });
    return ErrNone;
}

ErrorCode HostIterate8(HostInput* in, int32_t progressBase, int32_t total, const PixelWorld* source,
                       const HostRect* area, void* user, PixelFunction8 fn, PixelWorld* destination) {
    const EffectRef effect = in != nullptr ? in->effectRef : nullptr;
    Host::State& state = StateOf(effect, "Iterate8");
    RenderSlot* render = SlotOf(effect);
    if (const auto fault = state.Enter(Op::Iterate8)) return *fault;
    if (fn == nullptr || !IsUsable(destination) || (destination->flags & WorldFlagDeep) != 0)
        return ErrBadArgument;
    const Span span = ClipToWorld(area != nullptr ? *area : WholeWorld(*destination), *destination);
    if (span.Empty()) return ErrNone;
    if (source != nullptr && (!IsUsable(source) || (source->flags & WorldFlagDeep) != 0 ||
                              span.right > source->width || span.bottom > source->height))
        return ErrBadArgument;

    const auto rows = static_cast<int32_t>(span.bottom - span.top);
    const int64_t pixels = (span.right - span.left) * rows;
    const int threads = std::min(ThreadsFor(ThreadSetting(state, effect), pixels, kPixelsPerAutoThread), rows);

    std::atomic<int32_t> doneRows{0};
    std::atomic<bool> stop{false};
    std::atomic<ErrorCode> failure{ErrNone};
    const auto fail = [&](ErrorCode code) {
        ErrorCode none = ErrNone;
        failure.compare_exchange_strong(none, code);
        stop.store(true);
    };
    const int64_t left = span.left, right = span.right;
    const auto runRow = [&, left, right, fn, user](int32_t index) -> ErrorCode {
        const int64_t y = span.top + index;
        Pixel8* out = RowOf<Pixel8>(*destination, y);
        const auto y32 = static_cast<int32_t>(y);
        if (source == nullptr) {
            for (int64_t x = left; x < right; ++x) {
                const ErrorCode code = fn(user, static_cast<int32_t>(x), y32, nullptr, out + x);
                if (code != ErrNone) return code;
            }
            return ErrNone;
        }
        const auto* inRow = RowOf<const Pixel8>(*source, y);
        for (int64_t x = left; x < right; ++x) {
            const ErrorCode code = fn(user, static_cast<int32_t>(x), y32, inRow + x, out + x);
            if (code != ErrNone) return code;
        }
        return ErrNone;
    };
    // Only the calling thread reports, so the observer sees one increasing sequence.
    const std::thread::id caller = std::this_thread::get_id();
    int32_t reported = 0;
    const auto report = [&](int32_t done) {
        if (done <= reported) return;
        reported = done;
        const ErrorCode code =
            state.ReportProgress(render, static_cast<int32_t>(static_cast<int64_t>(progressBase) + done), total);
        if (code != ErrNone) fail(code);
    };
    ParallelFor(rows, threads, [&](int64_t index) {
        if (stop.load(std::memory_order_relaxed)) return;
        const bool onCaller = std::this_thread::get_id() == caller;
        std::optional<HostScope> scope;
        if (!onCaller) scope.emplace(state);
        const ErrorCode code = runRow(static_cast<int32_t>(index));
        if (code != ErrNone) {
            fail(code);
            return;
        }
        const int32_t done = doneRows.fetch_add(1) + 1;
        if (onCaller) report(done);
    });
    if (!stop.load()) report(doneRows.load());
    return failure.load();
}

}  // namespace vmx::host
