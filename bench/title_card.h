// The benchmarks' layer: what a real title card gives the plug-in and the PNG coder.
#pragma once

#include <cstdint>
#include <vector>

#include "shell/host_interface.h"

namespace vmx::bench {

// A title card: a rounded box with a ring and bars cut out, soft edges, a colour gradient with
// a little grain, so that the PNG coder sees what a real layer gives it.
std::vector<Pixel8> TitleCard(int32_t width, int32_t height);

}  // namespace vmx::bench
