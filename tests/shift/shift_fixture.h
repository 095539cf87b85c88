// Worlds in test-owned memory and a direct evaluation of the shift formula, for the shift
// engine's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "shell/host_interface.h"

namespace vmx::test {

inline int PixelSizeOf(int32_t flags) {
    return (flags & WorldFlagDeep) != 0 ? 8 : 4;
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
    TestWorld(const TestWorld& other) : bytes(other.bytes), world(other.world) { world.pixels = bytes.data(); }
    TestWorld& operator=(const TestWorld&) = delete;

    void Randomize(std::mt19937& random) {
        std::uniform_int_distribution<int> byte(0, 255);
        for (auto& b : bytes) {
            b = static_cast<uint8_t>(byte(random));
        }
    }

    // Pixel (x, y) as the row resamplers address it.
    uint8_t* RowPixel(int32_t x, int32_t y) {
        return world.pixels + static_cast<ptrdiff_t>(y) * world.rowBytes + static_cast<ptrdiff_t>(x) * PixelSizeOf(world.flags);
    }
    // Pixel (x, y) as the column resamplers address it: rows a whole number of pixels apart.
    uint8_t* ColumnPixel(int32_t x, int32_t y) {
        const int pixelSize = PixelSizeOf(world.flags);
        const ptrdiff_t step = world.rowBytes / pixelSize * pixelSize;
        return world.pixels + static_cast<ptrdiff_t>(y) * step + static_cast<ptrdiff_t>(x) * pixelSize;
    }

    uint32_t Channel(const uint8_t* pixel, int ch) const {
        if (PixelSizeOf(world.flags) == 4) {
            return pixel[ch];
        }
        uint16_t v;
        std::memcpy(&v, pixel + 2 * ch, 2);
        return v;
    }
    void SetChannel(uint8_t* pixel, int ch, uint32_t v) const {
        if (PixelSizeOf(world.flags) == 4) {
            pixel[ch] = static_cast<uint8_t>(v);
        } else {
            const auto v16 = static_cast<uint16_t>(v);
            std::memcpy(pixel + 2 * ch, &v16, 2);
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

inline LineValues ReadRow(TestWorld& w, int32_t row) {
    LineValues v;
    for (int32_t x = 0; x < w.world.width; ++x) {
        for (int ch = 0; ch < 4; ++ch) {
            v.push_back(w.Channel(w.RowPixel(x, row), ch));
        }
    }
    return v;
}

inline LineValues ReadColumn(TestWorld& w, int32_t column) {
    LineValues v;
    for (int32_t y = 0; y < w.world.height; ++y) {
        for (int ch = 0; ch < 4; ++ch) {
            v.push_back(w.Channel(w.ColumnPixel(column, y), ch));
        }
    }
    return v;
}

// Writes the first v.size() / 4 pixels of the row.
inline void WriteRow(TestWorld& w, int32_t row, const LineValues& v) {
    for (int32_t x = 0; x < static_cast<int32_t>(v.size() / 4); ++x) {
        for (int ch = 0; ch < 4; ++ch) {
            w.SetChannel(w.RowPixel(x, row), ch, v[static_cast<size_t>(x * 4 + ch)]);
        }
    }
}

inline void WriteColumn(TestWorld& w, int32_t column, const LineValues& v) {
    for (int32_t y = 0; y < w.world.height; ++y) {
        for (int ch = 0; ch < 4; ++ch) {
            w.SetChannel(w.ColumnPixel(column, y), ch, v[static_cast<size_t>(y * 4 + ch)]);
        }
    }
}

// The whole-world result of the driver: every row by shiftX, then every column by shiftY.
inline void ReferenceShiftWorld(TestWorld& w, Fixed16 shiftX, Fixed16 shiftY) {
    if (shiftX != 0) {
        for (int32_t y = 0; y < w.world.height; ++y) {
            WriteRow(w, y, ReferenceShift(ReadRow(w, y), shiftX));
        }
    }
    if (shiftY != 0) {
        for (int32_t x = 0; x < w.world.width; ++x) {
            WriteColumn(w, x, ReferenceShift(ReadColumn(w, x), shiftY));
        }
    }
}

}  // namespace vmx::test
