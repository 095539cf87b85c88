// Any rectangle of a frame's output, rendered exactly: one plug-in render (or several at once,
// as bands and pieces) on a world of the rectangle's rows and columns plus the shadow's reach.
// RenderFrame renders its frames through it, and so does the OpenFX bridge's render window.
//
// Why a rectangle needs no more than its reach (output rows; columns alike): a render clears
// its world, copies the layer at the whole-pixel offset (each row on its own), shifts rows and
// then columns by the fraction f (output row i reads rows i - 1 and i when f > 0, i and i + 1
// when f < 0, nothing more), blurs with a tent of radius r (row i reads r - 1 rows either side)
// and colours each pixel alone. A world that starts at output row A and ends at B therefore
// gives output row i exactly when the blur's rows i - (r - 1) .. i + (r - 1) and, below them,
// the shift's one row on the side the shadow moves from, lie inside it, or where they leave
// it at the output's own edge, which the world then shares: samples beyond a world read as
// zero in the shift and the blur alike, inside the output as beyond it. So A is the
// rectangle's top less (r - 1) less 1 when f > 0, B its bottom plus (r - 1) plus 1 when f < 0,
// both held within the output. The layer rows the world needs are its rows less the origin
// and the whole offset: the margin lies around where the layer lands, not around the layer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/loader.h"
#include "plugin/shell/host_interface.h"

namespace vmx::host {

// What frame set-up asked for the whole frame: the output's size and the origin.
struct FrameLayout {
    int32_t width = 0, height = 0;
    int32_t originX = 0, originY = 0;
};

// How far beyond a rectangle of the output its render reads, in output pixels, and the copy's
// whole-pixel offset, as the plug-in derives them from the controls.
struct ShadowReach {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int32_t wholeX = 0, wholeY = 0;
};
ShadowReach ReachOf(const std::vector<ParamRecord>& controls, int32_t quality, Ratio downsampleX,
                    Ratio downsampleY);

// Runs body(task) once for each task in [0, tasks) on at most threads threads and returns when
// all have run.
using TaskRunner = std::function<void(int64_t tasks, int threads, const std::function<void(int64_t)>& body)>;

struct RegionRequest {
    // The layer, or the part of it the rectangle reads; with fillInput, its size alone.
    const PixelWorld* input = nullptr;
    int32_t inputX = 0, inputY = 0;     // where input's pixel (0, 0) lies in the layer
    std::vector<ParamRecord> controls;  // the five, in declaration order
    int32_t quality = 1;
    Ratio downsampleX{1, 1}, downsampleY{1, 1};
    FrameLayout layout;
    // Bands: 0 lets the host choose (ChooseBands, at most maxBands when that is positive); n
    // renders n bands, at most one per row.
    int bands = 0;
    int maxBands = 0;
    int threads = 0;  // the threads the bands may use; 0: the host's frame setting
    // Cut the rectangle into pieces whose worlds stay within the plug-in's size limit (a window
    // of a larger picture); otherwise a world passes it as the frame's own output would.
    bool underLimit = false;
    // The front end's progress, rows of the rectangle done of its height, rising, called on the
    // thread that called RenderRegion; a non-zero answer stops every render with that code.
    std::function<ErrorCode(int32_t count, int32_t total)> progress;
    // Asked by every render, on its own thread, at every 16th progress report: true stops the
    // rectangle (ErrInterrupted). For a front end's abort that any thread may ask.
    std::function<bool()> abort;
    TaskRunner runner;  // empty: the host's workers
    // The two calls below run on a piece's own thread, while its pixels are in that core's
    // cache; threads is what they may use: 1 in a band, 0 (the host's workers) for a piece
    // alone.
    // For a layer that needs converting first: each piece gets a world of its own for the part
    // of the layer it reads, and this fills every pixel of it with input's pixels over part
    // (input's coordinates). It must not throw.
    std::function<void(const HostRect& part, PixelWorld& into, int threads)> fillInput;
    // Once a piece is rendered (piece in output coordinates; pixels its output, pixel (0, 0) at
    // the piece's top-left, in destination when there is one): the front end's composite and
    // conversion of them. Not called for a piece that failed or was stopped. A non-empty answer
    // (it found no memory for its work) fails the rectangle with it as the host's own message,
    // ErrOutOfMemory.
    std::function<std::string(const HostRect& piece, const PixelWorld& pixels, int threads)> finish;
};

struct RegionOutcome {
    ErrorCode code = ErrNone;
    std::string message;
    bool showsMessage = false;
    bool hostRefused = false;  // the message is the host's own
    int renders = 0;           // plug-in renders it took
};

// The layer's pixels that rendering rect reads (layer coordinates, not held to the layer): the
// union of what its pieces read, whichever way it is cut. For asking a host for no more of a
// picture than a window needs.
HostRect LayerRectFor(const RegionRequest& request, const HostRect& rect);

// The number of bands the host renders rows x width pixels of output in on threads threads
// (0: the machine's): none where they cannot pay, that is on one thread, for a small area, or
// when the reach would make a band's world more than twice its rows. When the front end
// finishes each band (RegionRequest::finish), whole rounds of the threads where more bands keep
// each band's world within a core's cache and its margin under a quarter of its rows.
int ChooseBands(int64_t rows, int64_t width, const ShadowReach& reach, int threads, bool finished = false);

// Renders rect (output coordinates) of the frame into destination, whose pixel (0, 0) is rect's
// top-left, exactly as one render of the whole frame gives those pixels. Pixels of rect outside
// the output are not written; those inside are, whatever destination held (it need not be
// cleared). destination may be null when finish takes every piece's pixels: none are then kept.
// Each band or piece is a plug-in render of its own, with its own world; one whose world is the
// piece itself renders straight into destination. A stop (the host's stop flag, the progress
// answer, a failed render) ends every render at its next progress report; the outcome is that
// of the first piece that failed by itself, else the stop's code.
RegionOutcome RenderRegion(Effect& effect, const RegionRequest& request, const HostRect& rect,
                           PixelWorld* destination);

}  // namespace vmx::host
