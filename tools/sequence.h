// Which files a run renders: one image, a numbered sequence given by printf-style patterns,
// or a folder of PNGs in name order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cli.h"

namespace vmx::tool {

// A sequence that cannot be started (a missing folder, no frames); exit code 1.
class SequenceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct FrameTask {
    int64_t number = 0;  // the frame number keyframes are evaluated at
    std::filesystem::path input, output;
};

struct FramePlan {
    bool sequence = false;  // more than one file may be involved
    std::vector<FrameTask> tasks;
};

// Whether text holds a frame-number conversion (%d or %0Nd). A text with a '%' that is not
// one of %d, %0Nd (N up to 18) or %% throws UsageError, unless it names an existing file.
bool IsPattern(std::string_view text);
std::string FormatPattern(std::string_view pattern, int64_t number);

// Throws UsageError for a command line that does not describe a run, SequenceError for a
// folder that is missing or holds no selected PNG.
FramePlan PlanFrames(const RenderOptions& options);

}  // namespace vmx::tool
