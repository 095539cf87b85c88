// The blur on plain planes: radius and gain from the parameters, the two plans and the two
// passes. BlurInvertedAlpha (blur.h) owns the memory and the world; its plain path runs this.
#pragma once

#include <cstdint>

#include "plugin/shell/host_interface.h"

namespace vmx {

// Bottom and right are exclusive.
struct Rect16 {
    int16_t top, left, bottom, right;
};

struct PlaneRef {
    uint8_t* address;  // the first sample
    int32_t rowBytes;
};

// The largest radius BlurRadius gives.
constexpr int32_t kMaxBlurRadius = 50;

// The blur amount rounded up to whole pixels (a fraction of 1/65536 rounds down), limited
// to 2..kMaxBlurRadius.
int32_t BlurRadius(Fixed16 blurAmount);

// 1 + intensity / 100 in Fixed16 for an intensity in percent.
Fixed16 BlurGain(Fixed16 intensity);

// Rows of the source rectangle into the 16-bit intermediate plane, then its columns with
// the gain into the destination plane. scratch holds 8 bytes per destination column. The
// planes' first samples belong to the rectangles' top-left corners.
void TentBlurAlpha(Fixed16 blurAmount, Fixed16 intensity, const Rect16& source, const Rect16& destination,
                   PlaneRef source8, PlaneRef intermediate16, PlaneRef destination8, void* scratch);

}  // namespace vmx
