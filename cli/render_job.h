// One frame file from PNG to PNG through the plug-in, and a sequence of them, several at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "cli/cli.h"
#include "cli/progress.h"
#include "cli/sequence.h"
#include "cli/plugin_controls.h"

namespace vmx::renderer {

// A frame that could not be made; the message is one line that names the file.
class FrameError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What a frame holds at its peak, estimated from the sizes alone (an upper estimate).
struct FrameMemory {
    uint64_t decoding = 0;  // the decoder and, with --downsample, the full-size picture
    uint64_t inputWorld = 0, outputWorld = 0;
    uint64_t plugin = 0;    // what the plug-in asks the host for while it renders (every band's)
    uint64_t encoding = 0;  // the PNG encoder's buffers
    uint64_t masking = 0;   // with --mask or --mix: the input kept beside the composite, the mask
    uint64_t plate = 0;     // a frame at its own depth: the plate itself
    int bands = 1;          // the renders the frame is cut into, each with its own world
    // The input world (and a plate) live throughout; the decoding ends before the render
    // starts. The plug-in's blocks are given back before the result is encoded, but the host
    // keeps large ones mapped for reuse, and a path that touched all of its planes (the plain
    // blur) leaves them resident while the encoder runs.
    uint64_t Peak() const {
        return plate + inputWorld + masking + std::max(decoding, outputWorld + plugin + encoding);
    }
};

// For an input of width x height whose frame set-up asked for outputWidth x outputHeight,
// written with --layer or not, compressed on threads threads, rendered in bands bands whose
// worlds each hold bandMargin rows more than their share, masked or mixed or not.
FrameMemory EstimateFrameMemory(int32_t width, int32_t height, int32_t outputWidth, int32_t outputHeight,
                                int32_t downsample, bool layer, int threads, uint64_t decoderBytes,
                                int bands = 1, int32_t bandMargin = 0, bool masked = false);

// The estimate for one task, from its file's header and the plug-in's frame set-up; throws
// FrameError as RenderFile does.
FrameMemory EstimateFileMemory(Session& session, const RenderOptions& options, const FrameTask& task,
                               int threads = 0);

// Reads task.input, renders it at task.number's settings and writes task.output (the composite,
// or the layer with --layer), compressing on up to threads threads (0: the machine's cores).
// Safe to call for different tasks from several threads at once. Throws FrameError.
void RenderFile(Session& session, const RenderOptions& options, const FrameTask& task, int threads = 0);

// Whether task's output is already a complete PNG of the size the frame would be written at
// (see IsCompletePng); reads the input's header. Throws FrameError as RenderFile does.
bool OutputIsComplete(Session& session, const RenderOptions& options, const FrameTask& task);

// Renders every task, jobs at a time (0: the machine's cores, as many as the memory budget
// holds), reporting each failure and, for a sequence, frames done to the console. Each frame
// starts only when its estimated peak fits the budget beside the frames running; one that
// alone passes it fails. With --skip-existing a frame whose output is already complete
// (OutputIsComplete) is left as it is and counted in skipped. Returns the number of frames that failed.
size_t RenderAll(Session& session, const RenderOptions& options, const FramePlan& plan, Console& console,
                 size_t* skipped = nullptr);

}  // namespace vmx::renderer
