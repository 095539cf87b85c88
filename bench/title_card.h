// What the frame benchmarks share: the layer (a title card) and the sizes they are timed at.
#pragma once

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "plugin/shell/host_interface.h"

namespace vmx::bench {

// A title card: a rounded box with a ring and bars cut out, soft edges, a colour gradient with
// a little grain (±grain in each colour), so that the PNG coder sees what a real layer gives it.
std::vector<Pixel8> TitleCard(int32_t width, int32_t height, int grain = 3);

// w x h at blur 5 and 50, for 1920 x 1080 and 3840 x 2160, in milliseconds of real time: the
// render with the composite and the bridge's update are timed on the same frames.
void FrameSizesAndBlurs(benchmark::internal::Benchmark* b);

}  // namespace vmx::bench
