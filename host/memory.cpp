// Host memory: handles and worlds, with an account of the live ones.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "host/checked_size.h"
#include "host/host_state.h"
#include "host/parallel.h"
#include "platform/memory.h"

namespace vmx::host {
namespace {

// From this size on a block gets whole huge pages: the shift engine's column pass touches
// one pixel per row, and with 4 KiB pages every step down a large world is a TLB miss.
constexpr uint64_t kHugePage = uint64_t{2} << 20;

constexpr uint64_t kSmallAlignment = 64;

// Disposed handles kept (master pointer still allocated, block freed) so that a second
// dispose or a lock after dispose is recognised instead of meeting a newer handle.
constexpr size_t kRetiredLimit = 4096;

Block MapHugeBlock(uint64_t size) {
    Block block;
    const auto length = CheckedAlignUp(size, kHugePage);
    if (!length) return block;
    if (!CheckedAdd(*length, kHugePage)) return block;
    void* address = platform::MapPages(*length, kHugePage);
    if (address == nullptr) return block;
    block.address = address;
    block.size = size;
    block.mapping = address;
    block.mappingLength = *length;
    return block;
}

// Large blocks that were given back, kept mapped for the next request of the same length:
// a frame asks for the same few buffers every time, and fresh pages cost a fault and a
// clear each. Small enough to matter little, bounded so that it never hoards.
class MappingCache {
  public:
    bool Take(uint64_t length, Block* block) {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < count_; ++i) {
            if (kept_[i].mappingLength != length) continue;
            *block = kept_[i];
            kept_[i] = kept_[--count_];
            bytes_ -= length;
            return true;
        }
        return false;
    }

    bool Keep(const Block& block) {
        std::lock_guard lock(mutex_);
        if (count_ == kSlots || bytes_ + block.mappingLength > limit_) return false;
        kept_[count_++] = block;
        bytes_ += block.mappingLength;
        return true;
    }

    // Lowering the limit unmaps what no longer fits.
    void SetLimit(uint64_t bytes) {
        std::lock_guard lock(mutex_);
        limit_ = bytes;
        while (count_ > 0 && bytes_ > limit_) {
            const Block& last = kept_[--count_];
            bytes_ -= last.mappingLength;
            platform::UnmapPages(last.mapping, last.mappingLength);
        }
    }

  private:
    static constexpr size_t kSlots = 64;
    uint64_t limit_ = uint64_t{512} << 20;
    std::mutex mutex_;
    Block kept_[kSlots];
    size_t count_ = 0;
    uint64_t bytes_ = 0;
};

MappingCache& Cache() {
    static MappingCache cache;
    return cache;
}

// A frame's output of 33 MB took a thread 2 to 3 ms to clear: a large block is cleared on the
// workers.
void Clear(void* address, uint64_t size) {
    constexpr uint64_t kChunk = uint64_t{1} << 20;
    if (size < static_cast<uint64_t>(kParallelSweepBytes)) {
        std::memset(address, 0, static_cast<size_t>(size));
        return;
    }
    const auto chunks = static_cast<int64_t>((size + kChunk - 1) / kChunk);
    ParallelFor(chunks, ThreadsFor(0, static_cast<int64_t>(size), static_cast<int64_t>(kChunk)), [&](int64_t chunk) {
        const uint64_t begin = static_cast<uint64_t>(chunk) * kChunk;
        std::memset(static_cast<uint8_t*>(address) + begin, 0, static_cast<size_t>(std::min(kChunk, size - begin)));
    });
}

}  // namespace

void SetBlockCacheLimit(uint64_t bytes) {
    Cache().SetLimit(bytes);
}

uint64_t BlockFootprint(uint64_t size) {
    if (size < kHugePage) return size + kSmallAlignment;
    return CheckedAlignUp(size, kHugePage).value_or(UINT64_MAX);
}

Block AllocateBlock(uint64_t size, bool zeroed) {
    if (size == 0 || size > kMaxBlockBytes) return Block{};
    if (size >= kHugePage) {
        const auto length = CheckedAlignUp(size, kHugePage);
        Block block;
        if (length && Cache().Take(*length, &block)) {
            block.size = size;
            if (zeroed) Clear(block.address, size);
            return block;
        }
        return MapHugeBlock(size);  // anonymous pages arrive zeroed
    }
    void* address = platform::AllocateAligned(size, kSmallAlignment);
    if (address == nullptr) return Block{};
    if (zeroed) std::memset(address, 0, static_cast<size_t>(size));
    Block block;
    block.address = address;
    block.size = size;
    return block;
}

void FreeBlock(const Block& block) {
    if (block.mapping != nullptr) {
        if (!Cache().Keep(block)) platform::UnmapPages(block.mapping, block.mappingLength);
    } else {
        platform::FreeAligned(block.address);
    }
}

ErrorCode Host::State::MakeWorldRecord(int32_t width, int32_t height, int32_t flags, PixelWorld* world,
                                       bool cleared) {
    if (world == nullptr || (flags & ~static_cast<int32_t>(WorldFlagDeep)) != 0) return ErrBadArgument;
    const int32_t pixelBytes = PixelBytes(flags);
    int32_t padding = 0;
    {
        std::lock_guard lock(mutex);
        padding = rowPadding;
    }
    // Deep rows stay a whole number of Pixel16 apart, as the column engines step by pixels.
    if (padding % pixelBytes != 0) padding += pixelBytes - padding % pixelBytes;
    WorldLayout layout;
    const ErrorCode code = ComputeWorldLayout(width, height, pixelBytes, padding, &layout);
    if (code != ErrNone) return code;
    // An empty world gets a small block all the same, so that it has an identity to dispose of.
    const Block block = AllocateBlock(layout.bytes != 0 ? layout.bytes : kSmallAlignment, cleared);
    if (block.address == nullptr) return ErrOutOfMemory;
    PixelWorld made{};
    made.flags = flags;
    made.pixels = static_cast<uint8_t*>(block.address);
    made.rowBytes = layout.rowBytes;
    made.width = width;
    made.height = height;
    made.extent = HostRect{0, 0, width, height};
    {
        std::lock_guard lock(mutex);
        worlds.emplace(made.pixels, block);
        AddLive(block);
    }
    *world = made;
    return ErrNone;
}

ErrorCode Host::State::ReleaseWorldRecord(PixelWorld* world) {
    if (world == nullptr) return ErrBadArgument;
    Block block;
    {
        std::lock_guard lock(mutex);
        const auto found = worlds.find(world->pixels);
        if (found == worlds.end()) {
            Misuse(world->pixels == nullptr
                       ? "DisposeWorld of a world record that holds no pixels (disposed twice?)"
                       : "DisposeWorld of a world the host did not make or already took back");
            return ErrBadArgument;
        }
        block = found->second;
        worlds.erase(found);
        RemoveLive(block);
    }
    FreeBlock(block);
    *world = PixelWorld{};
    return ErrNone;
}

ErrorCode HostNewWorld(EffectRef effect, int32_t width, int32_t height, int32_t flags, PixelWorld* world) {
    Host::State& state = StateOf(effect, "NewWorld");
    if (const auto fault = state.Enter(Op::NewWorld)) return *fault;
    return state.MakeWorldRecord(width, height, flags, world);
}

ErrorCode HostDisposeWorld(EffectRef effect, PixelWorld* world) {
    Host::State& state = StateOf(effect, "DisposeWorld");
    const auto fault = state.Enter(Op::DisposeWorld);
    // Even a failing dispose takes the world back: an injected fault is not to cause a leak.
    const ErrorCode code = state.ReleaseWorldRecord(world);
    return fault ? *fault : code;
}

HostHandle HostNewHandle(uint64_t size) {
    Host::State& state = BoundState("NewHandle");
    if (state.Enter(Op::NewHandle)) return nullptr;
    const Block block = AllocateBlock(size != 0 ? size : 1, false);
    if (block.address == nullptr) return nullptr;
    auto* master = new (std::nothrow) void*(block.address);
    if (master == nullptr) {
        FreeBlock(block);
        return nullptr;
    }
    std::lock_guard lock(state.mutex);
    state.handles.emplace(master, block);
    state.AddLive(block);
    return master;
}

namespace {

std::string UnknownHandle(const Host::State& state, const char* operation, HostHandle handle) {
    if (handle == nullptr) return std::string(operation) + " of a null handle";
    for (HostHandle retired : state.retiredHandles)
        if (retired == handle) return std::string(operation) + " of a handle that was already disposed of";
    return std::string(operation) + " of a handle the host did not make";
}

}  // namespace

void* HostLockHandle(HostHandle handle) {
    Host::State& state = BoundState("LockHandle");
    state.Enter(Op::LockHandle);
    std::lock_guard lock(state.mutex);
    const auto found = state.handles.find(handle);
    if (found == state.handles.end()) {
        state.Misuse(UnknownHandle(state, "LockHandle", handle));
        return nullptr;
    }
    return found->second.address;
}

void HostDisposeHandle(HostHandle handle) {
    Host::State& state = BoundState("DisposeHandle");
    state.Enter(Op::DisposeHandle);
    if (handle == nullptr) return;
    Block block;
    HostHandle evicted = nullptr;
    {
        std::lock_guard lock(state.mutex);
        const auto found = state.handles.find(handle);
        if (found == state.handles.end()) {
            state.Misuse(UnknownHandle(state, "DisposeHandle", handle));
            return;
        }
        block = found->second;
        state.handles.erase(found);
        state.RemoveLive(block);
        *handle = nullptr;  // a use after dispose finds no block rather than a stale one
        state.retiredHandles.push_back(handle);
        if (state.retiredHandles.size() > kRetiredLimit) {
            evicted = state.retiredHandles.front();
            state.retiredHandles.pop_front();
        }
    }
    FreeBlock(block);
    delete evicted;
}

}  // namespace vmx::host
