#include "plugin/render/shadow_offset.h"

#include <cmath>
#include <cstdint>

namespace vmx {
namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;

}  // namespace

double MeanDownsample(const HostInput* in) {
    const double horizontal = static_cast<double>(in->downsampleX.num) / static_cast<double>(in->downsampleX.den);
    const double vertical = static_cast<double>(in->downsampleY.num) / static_cast<double>(in->downsampleY.den);
    return (horizontal + vertical) * 0.5;
}

ShadowOffset ComputeShadowOffset(const HostInput* in, Fixed16 angle, Fixed16 distance) {
    const double a = (90.0 - FromFixed(angle)) * kDegreesToRadians;
    const double d = FromFixed(distance);
    const double vx = (static_cast<double>(in->downsampleX.num) * (in->utils->Cos(a) * d)) /
                      static_cast<double>(in->downsampleX.den);
    const double vy = (static_cast<double>(in->downsampleY.num) * (in->utils->Sin(a) * d)) /
                      static_cast<double>(in->downsampleY.den);
    // A positive vy points up, and rows grow downward.
    const int32_t y = RoundHalfAway(vy * 65536.0);
    return ShadowOffset{RoundHalfAway(vx * 65536.0), y == INT32_MIN ? INT32_MAX : -y};
}

}  // namespace vmx
