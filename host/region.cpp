#include "host/region.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "host/boundary_text.h"
#include "host/checked_size.h"
#include "host/controls.h"
#include "host/frame.h"
#include "host/host_state.h"
#include "host/parallel.h"
#include "host/world_rows.h"

namespace vmx::host {
namespace {

// Below this many output pixels a band's fixed costs (a world, the plug-in's buffers, a wake-up)
// are no longer small beside its work.
constexpr int64_t kPixelsPerBand = int64_t{1} << 17;

// A band whose world is about one core's cache (1 MiB of pixels on the machines measured): at
// UHD on 15 threads, BM_OfxRender was 5 to 12 % faster in 45 bands than in 15 (31 bands,
// which leave one to run alone, were slower than 15).
constexpr int64_t kPixelsPerCachedBand = int64_t{1} << 18;

double FromFixed(Fixed16 value) {
    return value * 1.52587890625e-05;
}

// The plug-in's rounding: a half with the value's sign, truncated, held within 32 bits.
int32_t RoundHalfAway(double value) {
    const double v = value + (value < 0 ? -0.5 : 0.5);
    if (!(v > -2147483649.0)) return v != v ? 0 : INT32_MIN;
    if (!(v < 2147483648.0)) return INT32_MAX;
    return static_cast<int32_t>(v);
}

// The tent's radius for a blur amount in 16.16 pixels, as the blur rounds it.
int32_t BlurRadius(Fixed16 amount) {
    const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(amount) + 65534u) >> 16;
    if (v < 2) return 2;
    return 2 * v > 100 ? 50 : v;
}

struct Piece {
    HostRect rect;
    int64_t weight = 0;
};

struct PieceResult {
    ErrorCode code = ErrNone;
    std::string message;
    bool showsMessage = false;
    bool hostRefused = false;
};

bool SameRect(const HostRect& a, const HostRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

PixelWorld Part(const PixelWorld& world, int64_t x, int64_t y, int32_t width, int32_t height) {
    PixelWorld part = world;
    part.pixels = RowAddress(world, y) + x * static_cast<int64_t>(PixelBytes(world.flags));
    part.width = width;
    part.height = height;
    part.extent = HostRect{0, 0, width, height};
    return part;
}

// A piece rendered straight into destination starts as a fresh world would, however the
// destination came: a plug-in that leaves pixels unwritten still gets the bytes of one call.
// Alone, the piece is cleared on the workers; a band, on its own thread.
void Clear(const PixelWorld& part, bool alone) {
    constexpr int64_t kRows = 16;
    const auto bytes = static_cast<size_t>(part.width) * sizeof(Pixel8);
    const int64_t blocks = (int64_t{part.height} + kRows - 1) / kRows;
    const int threads = alone ? ThreadsFor(0, int64_t{part.height} * static_cast<int64_t>(bytes), int64_t{1} << 20) : 1;
    ParallelFor(blocks, threads, [&](int64_t block) {
        for (int64_t y = block * kRows; y < std::min<int64_t>(part.height, (block + 1) * kRows); ++y)
            std::memset(RowAddress(part, y), 0, bytes);
    });
}

// The output a piece's render needs: the piece and the reach, within the output.
HostRect WorldOf(const FrameLayout& layout, const ShadowReach& reach, const HostRect& piece) {
    return HostRect{std::max(0, piece.left - reach.left), std::max(0, piece.top - reach.top),
                    std::min(layout.width, piece.right + reach.right),
                    std::min(layout.height, piece.bottom + reach.bottom)};
}

HostRect WithinOutput(const HostRect& rect, const FrameLayout& layout) {
    return HostRect{std::max(rect.left, 0), std::max(rect.top, 0), std::min(rect.right, layout.width),
                    std::min(rect.bottom, layout.height)};
}

PieceResult Refusal(ErrorCode code, const std::string& what, int64_t width, int64_t height) {
    return {code, "host cannot make a " + std::to_string(width) + " x " + std::to_string(height) + " " + what, false,
            true};
}

PieceResult RenderPiece(Effect& effect, const RegionRequest& request, const ShadowReach& reach,
                        const HostRect& rect, const HostRect& piece, PixelWorld* destination, RenderSlot& slot) {
    Host& host = effect.GetHost();
    const FrameLayout& layout = request.layout;
    const HostRect world = WorldOf(layout, reach, piece);
    const int32_t width = world.right - world.left, height = world.bottom - world.top;
    PixelWorld target{};
    OwnedWorld own;
    const bool direct = destination != nullptr && SameRect(world, piece);
    if (direct) {
        target = Part(*destination, piece.left - rect.left, piece.top - rect.top, width, height);
        Clear(target, slot.hostThreads == 0);
    } else {
        // Cleared as every world of the host's: a plug-in that leaves pixels unwritten gets the
        // bytes of one call.
        const ErrorCode made = host.TryMakeWorld(width, height, 0, &own);
        if (made != ErrNone) return Refusal(made, "band", width, height);
        target = *own;
    }

    // The layer's pixels that land in the world: layer (x, y) lands on output
    // (x + origin + whole offset), input (x, y) is layer (x + inputX, y + inputY).
    const PixelWorld& input = *request.input;
    const int64_t toWorldX = int64_t{request.inputX} + layout.originX + reach.wholeX - world.left;
    const int64_t toWorldY = int64_t{request.inputY} + layout.originY + reach.wholeY - world.top;
    const int64_t x0 = std::clamp<int64_t>(-toWorldX, 0, input.width);
    const int64_t x1 = std::clamp<int64_t>(width - toWorldX, x0, input.width);
    const int64_t y0 = std::clamp<int64_t>(-toWorldY, 0, input.height);
    const int64_t y1 = std::clamp<int64_t>(height - toWorldY, y0, input.height);
    const bool lands = x1 > x0 && y1 > y0;
    ParamRecord layer{};
    layer.type = ParamTypeLayer;
    OwnedWorld ownInput;
    if (request.fillInput) {
        // The piece's own layer; one pixel, clear, where nothing lands (the copy clips it away).
        const auto w = static_cast<int32_t>(lands ? x1 - x0 : 1), h = static_cast<int32_t>(lands ? y1 - y0 : 1);
        const ErrorCode made =
            host.TryMakeWorld(w, h, 0, &ownInput, lands ? WorldFill::Unwritten : WorldFill::Cleared);
        if (made != ErrNone) return Refusal(made, "layer", w, h);
        if (lands)
            request.fillInput(HostRect{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1),
                                       static_cast<int32_t>(y1)},
                              *ownInput, slot.hostThreads);
        layer.u.layer = *ownInput;
    } else {
        // Where nothing lands the whole input goes: the copy clips it all away.
        layer.u.layer = lands ? Part(input, x0, y0, static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0))
                              : input;
    }
    const int64_t first = lands ? x0 : 0, top = lands ? y0 : 0;
    std::vector<ParamRecord> controls = request.controls;
    std::array<ParamRecord*, kControlCount + 1> params{&layer};
    for (size_t i = 0; i < kControlCount; ++i) params[i + 1] = &controls[i];

    HostInput in = host.NewInput();
    in.effectRef = &slot.instance;
    in.quality = request.quality;
    in.downsampleX = request.downsampleX;
    in.downsampleY = request.downsampleY;
    // The whole offset is the plug-in's to add.
    in.originX = static_cast<int32_t>(first + toWorldX - reach.wholeX);
    in.originY = static_cast<int32_t>(top + toWorldY - reach.wholeY);
    HostOutput out{};
    PieceResult result;
    result.code = effect.Command(CmdRender, in, out, params.data(), &target);
    result.message = FieldText(out.message);
    result.showsMessage = (out.outFlags & OutFlagShowMessage) != 0;
    ownInput = OwnedWorld();
    if (result.code != ErrNone) return result;
    const int32_t pieceWidth = piece.right - piece.left, pieceHeight = piece.bottom - piece.top;
    const PixelWorld pixels = direct ? target
                                     : Part(target, piece.left - world.left, piece.top - world.top, pieceWidth,
                                            pieceHeight);
    if (destination != nullptr && !direct) {
        const auto bytes = static_cast<size_t>(pieceWidth) * sizeof(Pixel8);
        for (int64_t y = 0; y < pieceHeight; ++y)
            std::memcpy(RowAddress(*destination, y + piece.top - rect.top) + int64_t{piece.left - rect.left} * 4,
                        RowAddress(pixels, y), bytes);
    }
    if (request.finish && !slot.frame->Stopped()) {
        if (std::string failure = request.finish(piece, pixels, slot.hostThreads); !failure.empty())
            return {ErrOutOfMemory, std::move(failure), false, true};
    }
    return result;
}

// Splits [begin, end) into count runs as equal as whole numbers allow.
int32_t Cut(int32_t begin, int32_t end, int64_t count, int64_t index) {
    return static_cast<int32_t>(begin + (int64_t{end} - begin) * index / count);
}

}  // namespace

ShadowReach ReachOf(const std::vector<ParamRecord>& controls, int32_t quality, Ratio downsampleX,
                    Ratio downsampleY) {
    const double a = (90.0 - FromFixed(controls[ControlAngle].u.angle.value)) * 0.017453292519943295;
    const double d = FromFixed(controls[ControlDistance].u.slider.value);
    const double nx = downsampleX.num, dx = downsampleX.den, ny = downsampleY.num, dy = downsampleY.den;
    const double vx = (nx * (std::cos(a) * d)) / dx;
    const double vy = (ny * (std::sin(a) * d)) / dy;
    const int32_t offsetX = RoundHalfAway(vx * 65536.0);
    const int32_t up = RoundHalfAway(vy * 65536.0);
    const int32_t offsetY = up == INT32_MIN ? INT32_MAX : -up;
    ShadowReach reach;
    reach.wholeX = offsetX / Fixed16One;
    reach.wholeY = offsetY / Fixed16One;
    const int32_t fractionX = offsetX - Fixed16One * reach.wholeX;
    const int32_t fractionY = offsetY - Fixed16One * reach.wholeY;
    const Fixed16 blur = controls[ControlBlur].u.slider.value;
    int32_t spread = 0;
    if (blur != 0) {
        const double mean = (nx / dx + ny / dy) * 0.5;
        spread = BlurRadius(RoundHalfAway(mean * FromFixed(blur) * 65536.0)) - 1;
    }
    const bool shifts = quality == 1 && (fractionX != 0 || fractionY != 0);
    reach.left = spread + (shifts && fractionX > 0 ? 1 : 0);
    reach.right = spread + (shifts && fractionX < 0 ? 1 : 0);
    reach.top = spread + (shifts && fractionY > 0 ? 1 : 0);
    reach.bottom = spread + (shifts && fractionY < 0 ? 1 : 0);
    return reach;
}

HostRect LayerRectFor(const RegionRequest& request, const HostRect& rect) {
    const ShadowReach reach = ReachOf(request.controls, request.quality, request.downsampleX, request.downsampleY);
    const FrameLayout& layout = request.layout;
    const HostRect area = WithinOutput(rect, layout);
    if (area.left >= area.right || area.top >= area.bottom) return {};
    const HostRect world = WorldOf(layout, reach, area);
    const int32_t dx = layout.originX + reach.wholeX, dy = layout.originY + reach.wholeY;
    return HostRect{world.left - dx, world.top - dy, world.right - dx, world.bottom - dy};
}

int ChooseBands(int64_t rows, int64_t width, const ShadowReach& reach, int threads, bool finished) {
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (threads <= 1 || rows <= 1) return 1;
    const int64_t byArea = rows * width / kPixelsPerBand;
    const int64_t margin = int64_t{reach.top} + reach.bottom;
    const int64_t byReach = margin == 0 ? rows : rows / margin;
    int64_t bands = std::min<int64_t>({threads, byArea, byReach});
    if (finished) {
        // The front end works on each band's pixels after its render: bands that stay in one
        // core's cache pay, while their margins stay a small part of them. In whole rounds of
        // the threads: a band left over would run alone at the end.
        const int64_t byCache = rows * width / kPixelsPerCachedBand;
        const int64_t byMargin = margin == 0 ? rows : rows / (4 * margin);
        const int64_t rounds = std::min((byCache + threads - 1) / threads, byMargin / threads);
        if (rounds > 1) bands = std::max(bands, rounds * threads);
    }
    return static_cast<int>(std::clamp<int64_t>(bands, 1, rows));
}

RegionOutcome RenderRegion(Effect& effect, const RegionRequest& request, const HostRect& rect,
                           PixelWorld* destination) {
    Host& host = effect.GetHost();
    Host::State& state = host.GetState();
    const FrameLayout& layout = request.layout;
    const HostRect area = WithinOutput(rect, layout);
    if (area.left >= area.right || area.top >= area.bottom) return {};
    const ShadowReach reach = ReachOf(request.controls, request.quality, request.downsampleX, request.downsampleY);
    const int64_t areaWidth = area.right - area.left, areaHeight = area.bottom - area.top;

    // Pieces keep every world within the plug-in's size limit; bands cut the rows further.
    const auto split = [&](int64_t span, int64_t grownSpan, int64_t reachBoth) -> int64_t {
        if (!request.underLimit || grownSpan <= kOutputSideLimit) return 1;
        const int64_t most = std::max<int64_t>(kOutputSideLimit - reachBoth, 1);
        return (span + most - 1) / most;
    };
    const int64_t grownWidth = std::min<int64_t>(area.right + int64_t{reach.right}, layout.width) -
                               std::max<int64_t>(area.left - int64_t{reach.left}, 0);
    const int64_t grownHeight = std::min<int64_t>(area.bottom + int64_t{reach.bottom}, layout.height) -
                                std::max<int64_t>(area.top - int64_t{reach.top}, 0);
    const int64_t columns = split(areaWidth, grownWidth, int64_t{reach.left} + reach.right);
    const int threads = request.threads > 0 ? request.threads : host.FrameThreads();
    int64_t bands = request.bands;
    if (bands <= 0) {
        bands = ChooseBands(areaHeight, areaWidth, reach, threads, request.finish != nullptr);
        if (request.maxBands > 0) bands = std::min<int64_t>(bands, request.maxBands);
    }
    bands = std::clamp<int64_t>(std::max(bands, split(areaHeight, grownHeight, int64_t{reach.top} + reach.bottom)),
                                1, areaHeight);

    std::vector<Piece> pieces;
    for (int64_t b = 0; b < bands; ++b) {
        for (int64_t c = 0; c < columns; ++c) {
            const HostRect p{Cut(area.left, area.right, columns, c), Cut(area.top, area.bottom, bands, b),
                             Cut(area.left, area.right, columns, c + 1), Cut(area.top, area.bottom, bands, b + 1)};
            pieces.push_back({p, int64_t{p.right - p.left} * (p.bottom - p.top)});
        }
    }

    FrameRun run;
    run.hostStop = state.stopFlag.load();
    run.progress = request.progress ? &request.progress : nullptr;
    run.abort = request.abort ? &request.abort : nullptr;
    run.owner = std::this_thread::get_id();
    run.totalRows = areaHeight;
    run.totalWeight = areaWidth * areaHeight;
    std::vector<RenderSlot> slots(pieces.size());
    run.slots = &slots;
    for (size_t i = 0; i < pieces.size(); ++i) {
        RenderSlot& slot = slots[i];
        slot.instance = EffectInstance{kInstanceMagic, &state, &slot};
        slot.frame = &run;
        slot.weight = pieces[i].weight;
        // Bands already fill the threads; their worlds' fills and copies stay on theirs.
        slot.hostThreads = pieces.size() > 1 ? 1 : 0;
    }
    std::vector<PieceResult> results(pieces.size());
    const auto body = [&](int64_t index) {
        const auto i = static_cast<size_t>(index);
        RenderSlot& slot = slots[i];
        slot.onOwner = std::this_thread::get_id() == run.owner;
        if (run.Stopped()) {
            slot.stopped = true;
            results[i].code = run.StopCode();
        } else {
            results[i] = RenderPiece(effect, request, reach, rect, pieces[i].rect, destination, slot);
            if (results[i].code != ErrNone && !slot.stopped) run.RequestStop(ErrInterrupted);
        }
        state.Count(Op::Progress, slot.progressCalls);
    };
    const int runThreads = static_cast<int>(std::min<int64_t>(
        static_cast<int64_t>(pieces.size()),
        threads > 0 ? threads : std::max(1u, std::thread::hardware_concurrency())));
    if (pieces.size() == 1)
        body(0);
    else if (request.runner)
        request.runner(static_cast<int64_t>(pieces.size()), runThreads, body);
    else
        ParallelFor(static_cast<int64_t>(pieces.size()), runThreads, body);

    RegionOutcome outcome;
    outcome.renders = static_cast<int>(pieces.size());
    for (const PieceResult& result : results) {
        if (result.code != ErrNone || !result.showsMessage) continue;
        outcome.message = result.message;  // a render may show a message and succeed
        outcome.showsMessage = true;
        break;
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (results[i].code == ErrNone || slots[i].stopped) continue;
        outcome.code = results[i].code;
        outcome.message = std::move(results[i].message);
        outcome.showsMessage = results[i].showsMessage;
        outcome.hostRefused = results[i].hostRefused;
        return outcome;
    }
    for (const PieceResult& result : results) {
        if (result.code == ErrNone) continue;
        outcome.code = run.StopCode();
        return outcome;
    }
    if (run.progress != nullptr && run.reported < run.totalRows)
        outcome.code = (*run.progress)(static_cast<int32_t>(run.totalRows), static_cast<int32_t>(run.totalRows));
    return outcome;
}

}  // namespace vmx::host
