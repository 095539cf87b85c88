/*
 * Takes one PNG through the plug-in to another PNG, and runs a whole plan of such frames on
 * several threads. For a frame, the header is read and the output size checked by a frame set-up
 * call before pixels are decoded, rendered and written, as the bare layer or as a composite.
 * Failures become FrameError with a file name in front, and RenderAll catches them per frame, so
 * one bad file does not end the run. The workers share one Session and draw task indices from an
 * atomic counter.
 */
#include "tools/render_job.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>

#include "host/checked_size.h"
#include "host/composite.h"
#include "host/frame.h"
#include "tools/image_ops.h"
#include "tools/output_file.h"
#include "tools/png_io.h"
#include "tools/stop.h"

namespace vmx::tool {
namespace {

namespace fs = std::filesystem;

std::string Name(const fs::path& file) {
    return file.string();
}

struct FrameInput {
    int32_t width = 0, height = 0;
};

// Frame set-up alone, on a record of the input's size, so that an input whose output the
// plug-in cannot make is refused before a pixel is allocated.
void CheckOutputSize(Session& session, const FrameTask& task, const std::vector<ParamRecord>& controls,
                     const RenderOptions& options, FrameInput original, FrameInput reduced) {
    // Copied because the command takes pointers to non-const records, while controls is const
    // here.
    std::vector<ParamRecord> values = controls;
    ParamRecord layer{};
    layer.type = ParamTypeLayer;
    layer.u.layer.width = reduced.width;
    layer.u.layer.height = reduced.height;
    layer.u.layer.extent = HostRect{0, 0, reduced.width, reduced.height};
    // Slot 0 is the layer and slots 1 to 5 are the controls in order, so controls must hold at
    // least five records.
    std::array<ParamRecord*, 6> params{&layer, &values[0], &values[1], &values[2], &values[3], &values[4]};
    HostInput in = session.GetHost().NewInput();
    in.quality = options.quality;
    in.downsampleX = in.downsampleY = Ratio{1, static_cast<uint32_t>(options.downsample)};
    HostOutput out{};
    const ErrorCode code = session.GetEffect().Command(CmdFrameSetup, in, out, params.data(), nullptr);
    if (code != ErrNone)
        throw FrameError(Name(task.input) + ": the plug-in's frame set-up failed with code " +
                         std::to_string(code));
    // The plug-in holds its output at the limit when the full-resolution size would pass it.
    const uint64_t factor = static_cast<uint64_t>(options.downsample);
    // The output size is in reduced pixels, so it is scaled back up before the comparison. At
    // downsample 4 a width of 7500 gives 30000 and is refused, while 7499 gives 29996 and passes.
    // The product is taken in 64 bits so that it cannot wrap.
    if (out.width <= 0 || out.height <= 0 || static_cast<uint64_t>(out.width) * factor >= kMaxImageSide ||
        static_cast<uint64_t>(out.height) * factor >= kMaxImageSide)
        throw FrameError(Name(task.input) + ": the image is " + std::to_string(original.width) + " x " +
                         std::to_string(original.height) +
                         " pixels; at these settings its shadow layer would pass " +
                         "the plug-in's limit of " + std::to_string(kMaxImageSide) + " pixels on each axis");
    host::WorldLayout layout;
    // Covers each buffer the frame will need: the output, the reduced layer, and the full-size
    // pixels at 4 bytes each that downsampling reads from.
    if (host::ComputeWorldLayout(out.width, out.height, 4, 0, &layout) != ErrNone ||
        host::ComputeWorldLayout(reduced.width, reduced.height, 4, 0, &layout) != ErrNone ||
        !host::CheckedMul(uint64_t(original.width) * 4, static_cast<uint64_t>(original.height)))
        throw FrameError(Name(task.input) + ": the image is larger than the host can hold");
}

void RenderFileOrThrow(Session& session, const RenderOptions& options, const FrameTask& task, int threads) {
    std::error_code error;
    // An output that does not exist yet compares as not equivalent, and the error_code overload
    // keeps that case from throwing. Links to the input are caught too, because files are
    // compared, not names.
    if (fs::equivalent(task.input, task.output, error))
        throw FrameError(Name(task.output) + ": is the input file itself; it is not overwritten");

    std::unique_ptr<PngDecoder> decoder;
    try {
        // Constructing the decoder reads only the PNG header, which gives the sizes needed below;
        // the pixels wait for Decode.
        decoder = std::make_unique<PngDecoder>(ReadWholeFile(task.input));
    } catch (const ImageError& e) {
        throw FrameError(Name(task.input) + ": " + e.what());
    }
    const int32_t n = options.downsample;
    const FrameInput original{decoder->Width(), decoder->Height()};
    // Rounds up, so a partial block at the right or bottom edge still gets a pixel: 1921 pixels at
    // n = 2 become 961.
    const FrameInput reduced{(original.width + n - 1) / n, (original.height + n - 1) / n};
    const std::vector<ParamRecord> controls = ControlsAt(options, session.Declared(), task.number);
    CheckOutputSize(session, task, controls, options, original, reduced);

    host::Host& host = session.GetHost();
    host::OwnedWorld layer;
    const ErrorCode made = host.TryMakeWorld(reduced.width, reduced.height, 0, &layer);
    if (made != ErrNone)
        throw FrameError(Name(task.input) + ": the host cannot make a " + std::to_string(reduced.width) +
                         " x " + std::to_string(reduced.height) + " layer (code " + std::to_string(made) +
                         ")");
    try {
        if (n == 1) {
            decoder->Decode(layer->pixels, layer->rowBytes);
        } else {
            // Decode delivers full-size rows, so reduction needs a temporary image with no gap
            // between rows. The scope ends right after Downsample, which frees it before the
            // render.
            std::vector<Pixel8> full(static_cast<size_t>(original.width) *
                                     static_cast<size_t>(original.height));
            decoder->Decode(reinterpret_cast<uint8_t*>(full.data()), ptrdiff_t{original.width} * 4);
            Downsample(full.data(), original.width, original.width, original.height, n, *layer);
        }
    } catch (const ImageError& e) {
        throw FrameError(Name(task.input) + ": " + e.what());
    }
    // Releases the file's bytes, which the decoder owns, before the memory-hungry render starts.
    decoder.reset();

    host::FrameRequest request;
    request.input = layer.get();
    request.params = controls;
    request.quality = options.quality;
    request.downsampleX = request.downsampleY = Ratio{1, static_cast<uint32_t>(n)};
    host::Frame frame = host::RenderFrame(session.GetEffect(), request);
    if (frame.code != ErrNone) {
        std::string reason =
            Name(task.input) + ": the plug-in failed with code " + std::to_string(frame.code);
        if (frame.showsMessage && !frame.message.empty()) reason += ": " + frame.message;
        throw FrameError(reason);
    }

    PngWriteSettings settings;
    settings.level = options.pngLevel;
    settings.filter = options.pngFilter;
    settings.threads = threads;
    settings.sync = options.sync;
    try {
        if (options.layer) {
            // The origin is negated to say where the layer's corner lies relative to the input: an
            // origin of (40, 25) is written as (-40, -25).
            settings.offset = std::make_pair(-frame.originX, -frame.originY);
            WritePngFile(task.output, frame.output->pixels, frame.output->rowBytes, frame.output->width,
                         frame.output->height, settings);
        } else {
            // Without an opacity track the value is 100 in 16.16 fixed point; otherwise the track
            // is read at this frame's number.
            const Fixed16 opacity =
                options.opacity.Empty() ? 100 * Fixed16One : options.opacity.At(task.number);
            // The result is left in layer, which is why the write below takes layer and not
            // frame.output.
            host::Composite(*layer, *frame.output, frame.originX, frame.originY, opacity, options.blend, threads);
            WritePngFile(task.output, layer->pixels, layer->rowBytes, layer->width, layer->height, settings);
        }
    } catch (const ImageError& e) {
        throw FrameError(Name(task.output) + ": " + e.what());
    }
}

}  // namespace

// Maps running out of memory at any step, decoding and compression included, to a FrameError for
// this frame. Other exceptions pass through unchanged.
void RenderFile(Session& session, const RenderOptions& options, const FrameTask& task, int threads) {
    try {
        RenderFileOrThrow(session, options, task, threads);
    } catch (const std::bad_alloc&) {
        throw FrameError(Name(task.input) + ": not enough memory for this frame");
    }
}

size_t RenderAll(Session& session, const RenderOptions& options, const FramePlan& plan, Console& console) {
    const size_t total = plan.tasks.size();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Never more jobs than tasks. An empty plan gives 0 jobs, and the calling thread's pass below
    // then ends at once.
    const size_t jobs = std::min<size_t>(options.jobs > 0 ? static_cast<size_t>(options.jobs) : cores, total);
    // Each frame spreads its rows and its compression over threads as well; share the cores
    // out between the jobs.
    const int threadsPerJob = jobs > 1 ? static_cast<int>(std::max<size_t>(1, cores / jobs)) : 0;
    // Set once, before any worker starts, because all jobs share this host. With 16 cores, 3 jobs
    // get 5 threads each and 32 jobs get 1 each; a single job passes 0, which lets the PNG writer
    // use all cores.
    session.GetHost().SetIterateThreads(threadsPerJob);

    std::atomic<size_t> next{0}, done{0}, failed{0};
    const std::string of = " of " + std::to_string(total) + " frames";
    if (plan.sequence) console.Progress(0, static_cast<int64_t>(total), "0" + of);
    const auto work = [&] {
        // fetch_add hands each index to exactly one worker, so no task is rendered twice.
        for (size_t i = next.fetch_add(1); i < total; i = next.fetch_add(1)) {
            // Frames not yet started when a stop is requested are left out of both done and
            // failed.
            if (StopRequested()) break;
            try {
                RenderFile(session, options, plan.tasks[i], threadsPerJob);
            } catch (const std::exception& e) {
                failed.fetch_add(1);
                // After a stop request a failure is still counted but no longer reported.
                if (!StopRequested()) console.Error(e.what());
            }
            // Failed frames count as finished too, so the progress can reach the total.
            const size_t finished = done.fetch_add(1) + 1;
            if (plan.sequence)
                console.Progress(static_cast<int64_t>(finished), static_cast<int64_t>(total),
                                 std::to_string(finished) + of);
        }
    };
    std::vector<std::thread> workers;
    // Starts at 1 because the calling thread is itself a worker. The lambda captures locals by
    // reference, so the threads must be joined before this function returns.
    for (size_t j = 1; j < jobs; ++j) workers.emplace_back(work);
    work();
    for (std::thread& worker : workers) worker.join();
    return failed.load();
}

}  // namespace vmx::tool
