// Byte counts from image dimensions, checked. Every place in the host that multiplies a
// width, a height, a pixel size or a row pitch goes through these, so a hostile or mistaken
// size is refused before anything is allocated instead of wrapping into a small buffer.
#pragma once

#include <cstdint>
#include <optional>

#include "plugin/shell/host_interface.h"

namespace vmx::host {

// Largest block the host hands out, world or handle. A full-size deep world of the effect
// (30000 x 30000 x 8 bytes) still fits; anything beyond is a mistake, not a picture.
inline constexpr uint64_t kMaxBlockBytes = uint64_t{8} << 30;

// Row pitch alignment of host worlds: a cache line, so rows never share one.
inline constexpr uint64_t kRowAlignment = 64;

inline std::optional<uint64_t> CheckedMul(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

inline std::optional<uint64_t> CheckedAdd(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

// value rounded up to a multiple of alignment (a power of two).
inline std::optional<uint64_t> CheckedAlignUp(uint64_t value, uint64_t alignment) {
    const auto raised = CheckedAdd(value, alignment - 1);
    if (!raised) return std::nullopt;
    return *raised & ~(alignment - 1);
}

inline int32_t PixelBytes(int32_t worldFlags) {
    return (worldFlags & WorldFlagDeep) != 0 ? static_cast<int32_t>(sizeof(Pixel16))
                                             : static_cast<int32_t>(sizeof(Pixel8));
}

struct WorldLayout {
    int32_t rowBytes = 0;
    uint64_t bytes = 0;  // rowBytes * height
};

// The layout of a new world: rows aligned up to kRowAlignment plus rowPadding bytes.
// ErrBadArgument for negative sizes or padding, ErrOutOfMemory when a row does not fit the
// 32-bit pitch or the whole exceeds kMaxBlockBytes.
inline ErrorCode ComputeWorldLayout(int32_t width, int32_t height, int32_t pixelBytes, int32_t rowPadding,
                                    WorldLayout* layout) {
    if (width < 0 || height < 0 || pixelBytes <= 0 || rowPadding < 0) return ErrBadArgument;
    const auto packed = CheckedMul(static_cast<uint64_t>(width), static_cast<uint64_t>(pixelBytes));
    if (!packed) return ErrOutOfMemory;
    const auto aligned = CheckedAlignUp(*packed, kRowAlignment);
    if (!aligned) return ErrOutOfMemory;
    const auto row = CheckedAdd(*aligned, static_cast<uint64_t>(rowPadding));
    if (!row || *row > static_cast<uint64_t>(INT32_MAX)) return ErrOutOfMemory;
    const auto bytes = CheckedMul(*row, static_cast<uint64_t>(height));
    if (!bytes || *bytes > kMaxBlockBytes) return ErrOutOfMemory;
    layout->rowBytes = static_cast<int32_t>(*row);
    layout->bytes = *bytes;
    return ErrNone;
}

// Whether a world record describes memory the host can walk: a non-negative size, a pitch
// that holds a row, and pixels unless the world is empty. Returns the row's used bytes.
inline std::optional<uint64_t> UsedRowBytes(const PixelWorld& world) {
    if (world.width < 0 || world.height < 0) return std::nullopt;
    const auto used =
        CheckedMul(static_cast<uint64_t>(world.width), static_cast<uint64_t>(PixelBytes(world.flags)));
    if (!used) return std::nullopt;
    if (world.width == 0 || world.height == 0) return used;
    if (world.pixels == nullptr) return std::nullopt;
    const uint64_t pitch = world.rowBytes < 0 ? uint64_t{0} - static_cast<uint64_t>(int64_t{world.rowBytes})
                                              : static_cast<uint64_t>(world.rowBytes);
    if (pitch < *used) return std::nullopt;
    return used;
}

}  // namespace vmx::host
