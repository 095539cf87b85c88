// The world operations: fill, copy and per-pixel iteration.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "host/checked_size.h"
#include "host/host_state.h"

namespace vmx::host {
namespace {

// Below this many pixels per thread, starting threads costs more than it saves.
constexpr int64_t kPixelsPerAutoThread = 65536;

bool IsUsable(const PixelWorld* world) {
    return world != nullptr && UsedRowBytes(*world).has_value();
}

uint8_t* RowAddress(const PixelWorld& world, int64_t y) {
    return world.pixels + y * world.rowBytes;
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
    for (int64_t y = span.top; y < span.bottom; ++y) {
        uint8_t* first = RowAddress(*world, y) + span.left * static_cast<int64_t>(pixelBytes);
        if (zero) {
            std::memset(first, 0, count * pixelBytes);
        } else if (deep) {
            std::fill_n(reinterpret_cast<Pixel16*>(first), count, wide);
        } else {
            std::fill_n(reinterpret_cast<Pixel8*>(first), count, value);
        }
    }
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
    // A copy within one world may overlap itself: walk the rows so that none is read after
    // it has been written.
    const bool upward = destinationFirst > sourceFirst;
    for (int64_t i = 0; i < y1 - y0; ++i) {
        const int64_t row = upward ? y1 - y0 - 1 - i : i;
        std::memmove(destinationFirst + row * destination->rowBytes, sourceFirst + row * source->rowBytes,
                     rowLength);
    }
    return ErrNone;
}

ErrorCode HostIterate8(HostInput* in, int32_t progressBase, int32_t total, const PixelWorld* source,
                       const HostRect* area, void* user, PixelFunction8 fn, PixelWorld* destination) {
    Host::State& state = StateOf(in != nullptr ? in->effectRef : nullptr, "Iterate8");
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
    int threads = 0;
    {
        std::lock_guard lock(state.mutex);
        threads = state.iterateThreads;
    }
    if (threads == 0) {
        const auto hardware = static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
        threads = static_cast<int>(std::clamp<int64_t>(pixels / kPixelsPerAutoThread, 1, hardware));
    }
    threads = std::min(threads, rows);

    std::atomic<int32_t> nextRow{0};
    std::atomic<int32_t> doneRows{0};
    std::atomic<bool> stop{false};
    std::atomic<ErrorCode> failure{ErrNone};
    const auto fail = [&](ErrorCode code) {
        ErrorCode none = ErrNone;
        failure.compare_exchange_strong(none, code);
        stop.store(true);
    };
    const auto runRow = [&](int32_t index) -> ErrorCode {
        const int64_t y = span.top + index;
        auto* out = reinterpret_cast<Pixel8*>(RowAddress(*destination, y));
        const auto* inRow =
            source != nullptr ? reinterpret_cast<const Pixel8*>(RowAddress(*source, y)) : nullptr;
        for (int64_t x = span.left; x < span.right; ++x) {
            const ErrorCode code = fn(user, static_cast<int32_t>(x), static_cast<int32_t>(y),
                                      inRow != nullptr ? inRow + x : nullptr, out + x);
            if (code != ErrNone) return code;
        }
        return ErrNone;
    };
    // Only the calling thread reports, so the observer sees one increasing sequence.
    int32_t reported = 0;
    const auto report = [&](int32_t done) {
        if (done <= reported) return;
        reported = done;
        const ErrorCode code =
            state.ReportProgress(static_cast<int32_t>(static_cast<int64_t>(progressBase) + done), total);
        if (code != ErrNone) fail(code);
    };
    const auto work = [&](bool reporting) {
        while (!stop.load()) {
            const int32_t index = nextRow.fetch_add(1);
            if (index >= rows) break;
            const ErrorCode code = runRow(index);
            if (code != ErrNone) {
                fail(code);
                break;
            }
            const int32_t done = doneRows.fetch_add(1) + 1;
            if (reporting) report(done);
        }
    };

    std::vector<std::thread> helpers;
    for (int i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back([&state, &work] {
                HostScope scope(state);
                work(false);
            });
        } catch (const std::system_error&) {
            break;  // fewer threads: the same result, later
        }
    }
    work(true);
    for (std::thread& helper : helpers) helper.join();
    if (!stop.load()) report(doneRows.load());
    return failure.load();
}

}  // namespace vmx::host
