// What the reliability tests share besides the plug-in and its controls (tests/fixture): layers
// with every alpha value and byte snapshots of worlds.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "host/frame.h"
#include "host/host.h"
#include "host/loader.h"
#include "tests/fixture/plugin_session.h"

namespace vmx::reliability {

using testing::Controls;
using testing::ControlValues;
using testing::DeclaredControls;
using testing::EntryPoint;
using testing::ToFixed;

// A layer whose alpha runs through a soft disc with noise, so every alpha value occurs, and
// whose colour bytes are noise the render must not keep.
inline host::OwnedWorld SoftLayer(host::Host& host, int32_t width, int32_t height, uint32_t seed) {
    host::OwnedWorld world = host.MakeWorld(width, height);
    std::mt19937 random(seed);
    const double cx = width * 0.45, cy = height * 0.55, radius = std::min(width, height) * 0.35;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double edge = radius - std::hypot(x - cx, y - cy);
            const double soft =
                std::clamp(edge / 2.5 + 0.5, 0.0, 1.0) * 229 + static_cast<double>(random() % 27);
            world.At8(x, y) = Pixel8{static_cast<uint8_t>(soft), static_cast<uint8_t>(random()),
                                     static_cast<uint8_t>(random()), static_cast<uint8_t>(random())};
        }
    }
    return world;
}

// The bytes of a world's pixels, row padding left out.
inline std::vector<uint8_t> Snapshot(const PixelWorld& world) {
    const size_t pixelBytes = (world.flags & WorldFlagDeep) != 0 ? sizeof(Pixel16) : sizeof(Pixel8);
    const size_t row = static_cast<size_t>(world.width) * pixelBytes;
    std::vector<uint8_t> bytes(row * static_cast<size_t>(world.height));
    for (int32_t y = 0; y < world.height; ++y)
        std::memcpy(bytes.data() + row * static_cast<size_t>(y),
                    world.pixels + static_cast<ptrdiff_t>(y) * world.rowBytes, row);
    return bytes;
}

}  // namespace vmx::reliability
