// Which files a run renders: one image, a numbered sequence given by printf-style patterns,
// or a folder of PNGs in name order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

namespace vmx::renderer {

// A sequence that cannot be started (a missing folder, no frames); exit code 1.
class SequenceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct FrameTask {
    int64_t number = 0;  // the frame number keyframes are evaluated at
    std::filesystem::path input, output;
};

// A frame that must not be rendered because its output is another frame's output or input
// in the same run (through a symlink or '..' as well); the message names both frames.
class FrameConflict : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The frames of a run. Tasks are made when asked for, so that a range of a billion frames
// costs no more memory than one; a folder's file names are listed once.
class FramePlan {
  public:
    FramePlan();
    ~FramePlan();
    FramePlan(FramePlan&&) noexcept;
    FramePlan& operator=(FramePlan&&) noexcept;

    // Tasks given in full (benchmarks, tests).
    static FramePlan FromTasks(std::vector<FrameTask> tasks, bool sequence);

    bool sequence = false;  // more than one file may be involved
    size_t Count() const;
    size_t Selected() const;             // the frames --frames selects, before --chunk takes its part
    FrameTask Task(size_t index) const;  // index < Count()

    // Called for each task before it is rendered, from any thread: throws FrameConflict when
    // its output turns out to be one an earlier task claimed, or the input of another frame
    // of the run. What can be told from the command line and the folders alone is refused by
    // PlanFrames before anything is rendered.
    void Claim(const FrameTask& task) const;

    struct Source;  // sequence.cpp's

  private:
    friend FramePlan PlanFrames(const RenderOptions& options);
    friend FramePlan PlanSelected(const RenderOptions& options);
    std::unique_ptr<Source> source_;
};

// Whether text holds a frame-number conversion (%d or %0Nd). A text with a '%' that is not
// one of %d, %0Nd (N up to 18) or %% throws UsageError, unless it names an existing file.
bool IsPattern(std::string_view text);
std::string FormatPattern(std::string_view pattern, int64_t number);
// The number n for which FormatPattern(pattern, n) is text, if there is one.
std::optional<int64_t> MatchPattern(std::string_view pattern, std::string_view text);

// Throws UsageError for a command line that does not describe a run (two frames that would
// write one file among them), SequenceError for a folder that is missing or holds no
// selected PNG, or whose frames' outputs collide with each other or with its inputs.
FramePlan PlanFrames(const RenderOptions& options);

}  // namespace vmx::renderer
