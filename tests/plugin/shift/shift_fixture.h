// Worlds in test-owned memory, pixel access to any world, and a direct evaluation of the
// shift formula, for the shift engine's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "plugin/shell/host_interface.h"
#include "plugin/shift/shift.h"

namespace vmx::test {

// SubPixelShift's arguments between the host record and the world, by name.
struct ShiftCall {
    Fixed16 shiftX = 0, shiftY = 0;
    int32_t progressBase = 0, progressTotal = 0;
};

inline ErrorCode Shift(HostInput* in, const ShiftCall& call, PixelWorld* world) {
    return SubPixelShift(in, call.shiftX, call.shiftY, call.progressBase, call.progressTotal, world);
}

inline int PixelSizeOf(int32_t flags) {
    return (flags & WorldFlagDeep) != 0 ? 8 : 4;
}

// Pixel (x, y) as the row resamplers address it.
inline uint8_t* RowPixel(const PixelWorld& world, int32_t x, int32_t y) {
    return world.pixels + static_cast<ptrdiff_t>(y) * world.rowBytes +
           static_cast<ptrdiff_t>(x) * PixelSizeOf(world.flags);
}

// Pixel (x, y) as the column resamplers address it: rows a whole number of pixels apart.
inline uint8_t* ColumnPixel(const PixelWorld& world, int32_t x, int32_t y) {
    const int pixelSize = PixelSizeOf(world.flags);
    const ptrdiff_t step = world.rowBytes / pixelSize * pixelSize;
    return world.pixels + static_cast<ptrdiff_t>(y) * step + static_cast<ptrdiff_t>(x) * pixelSize;
}

inline uint32_t Channel(const PixelWorld& world, const uint8_t* pixel, int ch) {
    if (PixelSizeOf(world.flags) == 4) {
        return pixel[ch];
    }
    uint16_t v;
    std::memcpy(&v, pixel + 2 * ch, 2);
    return v;
}

inline void SetChannel(const PixelWorld& world, uint8_t* pixel, int ch, uint32_t v) {
    if (PixelSizeOf(world.flags) == 4) {
        pixel[ch] = static_cast<uint8_t>(v);
    } else {
        const auto v16 = static_cast<uint16_t>(v);
        std::memcpy(pixel + 2 * ch, &v16, 2);
    }
}

// Every byte of the world's rows, row padding included.
inline std::vector<uint8_t> Snapshot(const PixelWorld& world) {
    const size_t bytes = static_cast<size_t>(world.rowBytes) * static_cast<size_t>(world.height);
    return std::vector<uint8_t>(world.pixels, world.pixels + bytes);
}

inline void Restore(PixelWorld& world, const std::vector<uint8_t>& snapshot) {
    std::memcpy(world.pixels, snapshot.data(), snapshot.size());
}

inline void Randomize(PixelWorld& world, std::mt19937& random) {
    std::vector<uint8_t> bytes = Snapshot(world);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(byte(random));
    }
    Restore(world, bytes);
}

// A world whose bytes, row padding included, belong to the test.
struct TestWorld {
    std::vector<uint8_t> bytes;
    PixelWorld world{};

    TestWorld(int32_t width, int32_t height, int32_t flags, int32_t rowPadding = 0) {
        const int32_t rowBytes = width * PixelSizeOf(flags) + rowPadding;
        // One spare row, so that a column of a world whose row bytes are not whole pixels
        // stays inside the buffer.
        bytes.assign(static_cast<size_t>(rowBytes) * (height + 1) + 16, 0);
        world = PixelWorld{flags, bytes.data(), rowBytes, width, height, HostRect{0, 0, width, height}};
    }
    TestWorld(const TestWorld& other) : bytes(other.bytes), world(other.world) {
        world.pixels = bytes.data();
    }
    TestWorld& operator=(const TestWorld&) = delete;

    void Randomize(std::mt19937& random) {
        std::uniform_int_distribution<int> byte(0, 255);
        for (auto& b : bytes) {
            b = static_cast<uint8_t>(byte(random));
        }
    }
};

// One line as channel values, four per pixel.
using LineValues = std::vector<uint32_t>;

// out(i) = (f * S(i - n - 1) + (65536 - f) * S(i - n) + 32768) >> 16, with S zero outside.
inline LineValues ReferenceShift(const LineValues& line, Fixed16 shift) {
    const int64_t len = static_cast<int64_t>(line.size() / 4);
    const int64_t n = shift >> 16;
    const uint64_t f = static_cast<uint32_t>(shift) & 0xFFFFu;
    const auto sample = [&](int64_t k, int ch) -> uint64_t {
        return k >= 0 && k < len ? line[static_cast<size_t>(k * 4 + ch)] : 0;
    };
    LineValues out(line.size());
    for (int64_t i = 0; i < len; ++i) {
        for (int ch = 0; ch < 4; ++ch) {
            const uint64_t sum = f * sample(i - n - 1, ch) + (65536 - f) * sample(i - n, ch) + 32768;
            out[static_cast<size_t>(i * 4 + ch)] = static_cast<uint32_t>(sum >> 16);
        }
    }
    return out;
}

inline LineValues ReadRow(const PixelWorld& w, int32_t row) {
    LineValues v;
    for (int32_t x = 0; x < w.width; ++x) {
        for (int ch = 0; ch < 4; ++ch) {
            v.push_back(Channel(w, RowPixel(w, x, row), ch));
        }
    }
    return v;
}

inline LineValues ReadColumn(const PixelWorld& w, int32_t column) {
    LineValues v;
    for (int32_t y = 0; y < w.height; ++y) {
        for (int ch = 0; ch < 4; ++ch) {
            v.push_back(Channel(w, ColumnPixel(w, column, y), ch));
        }
    }
    return v;
}

// Writes the first v.size() / 4 pixels of the row.
inline void WriteRow(const PixelWorld& w, int32_t row, const LineValues& v) {
    for (int32_t x = 0; x < static_cast<int32_t>(v.size() / 4); ++x) {
        for (int ch = 0; ch < 4; ++ch) {
            SetChannel(w, RowPixel(w, x, row), ch, v[static_cast<size_t>(x * 4 + ch)]);
        }
    }
}

inline void WriteColumn(const PixelWorld& w, int32_t column, const LineValues& v) {
    for (int32_t y = 0; y < w.height; ++y) {
        for (int ch = 0; ch < 4; ++ch) {
            SetChannel(w, ColumnPixel(w, column, y), ch, v[static_cast<size_t>(y * 4 + ch)]);
        }
    }
}

// What the driver leaves after shifting the first `rows` rows by shiftX and then the first
// `columns` columns by shiftY; a zero shift leaves its lines as they are.
inline void ReferenceShiftWorld(const PixelWorld& w, Fixed16 shiftX, Fixed16 shiftY, int32_t rows,
                                int32_t columns) {
    for (int32_t y = 0; y < rows && shiftX != 0; ++y) {
        WriteRow(w, y, ReferenceShift(ReadRow(w, y), shiftX));
    }
    for (int32_t x = 0; x < columns && shiftY != 0; ++x) {
        WriteColumn(w, x, ReferenceShift(ReadColumn(w, x), shiftY));
    }
}

inline void ReferenceShiftWorld(const PixelWorld& w, Fixed16 shiftX, Fixed16 shiftY) {
    ReferenceShiftWorld(w, shiftX, shiftY, w.height, w.width);
}

}  // namespace vmx::test
