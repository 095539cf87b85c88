// Row y of a world: rows are rowBytes apart, a pitch that may exceed the pixels' width or be
// negative (a world the plug-in made bottom-up), so every row address is taken here.
#pragma once

#include <cstdint>

#include "plugin/shell/host_interface.h"

namespace vmx::host {

inline uint8_t* RowAddress(const PixelWorld& world, int64_t y) {
    return world.pixels + y * world.rowBytes;
}

// The row as pixels of type Pixel (Pixel8, const Pixel8, uint32_t, ...).
template <typename Pixel>
Pixel* RowOf(const PixelWorld& world, int64_t y) {
    return reinterpret_cast<Pixel*>(RowAddress(world, y));
}

}  // namespace vmx::host
