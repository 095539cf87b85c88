// One frame file from PNG to PNG through the plug-in, and a sequence of them, several at once.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "tools/cli.h"
#include "tools/progress.h"
#include "tools/sequence.h"
#include "tools/session.h"

namespace vmx::tool {

// A frame that could not be made; the message is one line that names the file.
class FrameError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads task.input, renders it at task.number's settings and writes task.output (the composite,
// or the layer with --layer), compressing on up to threads threads (0: the machine's cores).
// Safe to call for different tasks from several threads at once. Throws FrameError.
void RenderFile(Session& session, const RenderOptions& options, const FrameTask& task, int threads = 0);

// Renders every task, jobs at a time (0: the machine's cores), reporting each failure and, for
// a sequence, frames done to the console. Returns the number of frames that failed.
size_t RenderAll(Session& session, const RenderOptions& options, const FramePlan& plan, Console& console);

}  // namespace vmx::tool
