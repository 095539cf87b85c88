// The four line resamplers and their two dispatchers, on the plain path. A line is its first
// pixel's address, a step in bytes and a length; rows step by one pixel, columns by one row.
#include <cstddef>
#include <cstring>

#include "plugin/shift/shift.h"
#include "plugin/shift/shift_line.h"

namespace vmx {
namespace {

// Goes through memcpy because lines are addressed in bytes, so the address need not be aligned for
// Pixel.
template <typename Pixel>
Pixel LoadPixel(const uint8_t* at) {
    Pixel pixel;
    std::memcpy(&pixel, at, sizeof pixel);
    return pixel;
}

template <typename Pixel>
void StorePixel(uint8_t* at, const Pixel& pixel) {
    std::memcpy(at, &pixel, sizeof pixel);
}

// Unsigned 32-bit: at most 65536 * 65535 + 32768, so it cannot overflow.
inline uint32_t MixChannel(uint32_t f, uint32_t lower, uint32_t upper) {
    // Adding 32768 rounds halves up: f = 32768 with samples 255 and 0 gives 8388608 >> 16 = 128,
    // not 127.
    return (f * lower + (Fixed16One - f) * upper + 32768u) >> 16;
}

// Alpha is mixed like the colours. The initializers are positional, so their order must match the
// pixel's fields.
template <typename Pixel>
Pixel Mix(uint32_t f, const Pixel& lower, const Pixel& upper) {
    using Channel = decltype(lower.alpha);
    return Pixel{static_cast<Channel>(MixChannel(f, lower.alpha, upper.alpha)),
                 static_cast<Channel>(MixChannel(f, lower.red, upper.red)),
                 static_cast<Channel>(MixChannel(f, lower.green, upper.green)),
                 static_cast<Channel>(MixChannel(f, lower.blue, upper.blue))};
}

// Copies the line to scratch, then writes every output pixel from that copy. Working straight from
// the world would fail: with a positive shift, out(i) needs pixels that earlier steps have already
// overwritten.
template <typename Pixel>
int32_t ShiftLine(const LineView& line, Fixed16 shift, uint8_t* scratchLine, int64_t scratchCapacity) {
    const int64_t len = line.length;
    // Tested before the first write, so a refusal leaves both the world and the scratch as they
    // were.
    if (scratchCapacity < len) {
        return ShiftScratchTooShort;
    }
    constexpr ptrdiff_t size = sizeof(Pixel);
    // A row's pixels are adjacent and go over in one copy; a column's are gathered one by one into
    // adjacent scratch pixels.
    if (line.step == size) {
        std::memcpy(scratchLine, line.first, static_cast<size_t>(len) * size);
    } else {
        for (int64_t k = 0; k < len; ++k) {
            std::memcpy(scratchLine + k * size, line.first + k * line.step, size);
        }
    }

    const LineSplit split = SplitShift(shift);
    const int64_t n = split.whole;
    const uint32_t f = split.fraction;
    // The runs split the line by which of the two samples exist, which spares the loops a range
    // test per pixel. For length 5 and shift 1.25, n = 1 and f = 16384: pixel 0 is zero, pixel 1
    // is the head, and pixels 2 to 4 are interior.
    const LineRuns runs = RunsOf(len, n);

    // Locals, so that the stores into the world cannot be taken to change the line's address.
    uint8_t* const first = line.first;
    const ptrdiff_t step = line.step;
    const Pixel zero{};
    const auto sample = [scratchLine](int64_t k) { return LoadPixel<Pixel>(scratchLine + k * size); };
    const auto put = [first, step](int64_t i, const Pixel& pixel) { StorePixel(first + i * step, pixel); };
    int64_t i = 0;
    for (; i < runs.zeroHeadEnd; ++i) {
        put(i, zero);
    }
    // Only i = n belongs here: its lower sample would be S(-1), so zero stands in and the
    // content's leading edge fades.
    for (; i < runs.headEnd; ++i) {
        put(i, Mix(f, zero, sample(0)));
    }
    // Both indices must lie within the copy, as sample does not check them.
    for (; i < runs.interiorEnd; ++i) {
        put(i, Mix(f, sample(i - n - 1), sample(i - n)));
    }
    // The mirror case, i = len + n, arises for negative n. With length 5 and shift -0.25, n = -1
    // and pixel 4 mixes S(4) at weight 49152 with zero.
    for (; i < runs.tailEnd; ++i) {
        put(i, Mix(f, sample(len - 1), zero));
    }
    for (; i < len; ++i) {
        put(i, zero);
    }
    return ShiftDone;
}

template <typename Pixel>
int32_t ShiftRowOf(PixelWorld* world, Fixed16 shift, int16_t line, int16_t scratchRow, PixelWorld* scratch) {
    // Must come first, since the calls below dereference both worlds.
    if (!ValidRowArguments(world, line, scratchRow, scratch)) {
        return ErrBadArgument;
    }
    return ShiftLine<Pixel>(RowOf(*world, line, sizeof(Pixel)), shift, ScratchLineOf(*scratch, scratchRow),
                            ScratchCapacity(*scratch, sizeof(Pixel)));
}

template <typename Pixel>
int32_t ShiftColumnOf(PixelWorld* world, Fixed16 shift, int16_t line, int16_t scratchRow,
                      PixelWorld* scratch) {
    if (!ValidColumnArguments(world, line, scratchRow, scratch)) {
        return ErrBadArgument;
    }
    return ShiftLine<Pixel>(ColumnOf(*world, line, sizeof(Pixel)), shift, ScratchLineOf(*scratch, scratchRow),
                            ScratchCapacity(*scratch, sizeof(Pixel)));
}

// Accepts null, so a dispatcher can be handed a null world; it then takes the 8-bit route to the
// argument check there.
bool IsDeep(const PixelWorld* world) {
    return world != nullptr && (world->flags & WorldFlagDeep) != 0;
}

}  // namespace

int32_t ShiftRow8(PixelWorld* world, Fixed16 shift, int16_t line, int16_t scratchRow, PixelWorld* scratch) {
    return ShiftRowOf<Pixel8>(world, shift, line, scratchRow, scratch);
}

int32_t ShiftRow16(PixelWorld* world, Fixed16 shift, int16_t line, int16_t scratchRow, PixelWorld* scratch) {
    return ShiftRowOf<Pixel16>(world, shift, line, scratchRow, scratch);
}

int32_t ShiftColumn8(PixelWorld* world, Fixed16 shift, int16_t line, int16_t scratchRow,
                     PixelWorld* scratch) {
    return ShiftColumnOf<Pixel8>(world, shift, line, scratchRow, scratch);
}

int32_t ShiftColumn16(PixelWorld* world, Fixed16 shift, int16_t line, int16_t scratchRow,
                      PixelWorld* scratch) {
    return ShiftColumnOf<Pixel16>(world, shift, line, scratchRow, scratch);
}

// Every call overwrites scratch row 0, so calls that share a scratch world must not overlap in
// time.
int32_t ShiftRow(PixelWorld* world, Fixed16 shift, int16_t line, PixelWorld* scratch) {
    return IsDeep(world) ? ShiftRow16(world, shift, line, 0, scratch)
                         : ShiftRow8(world, shift, line, 0, scratch);
}

int32_t ShiftColumn(PixelWorld* world, Fixed16 shift, int16_t line, PixelWorld* scratch) {
    return IsDeep(world) ? ShiftColumn16(world, shift, line, 0, scratch)
                         : ShiftColumn8(world, shift, line, 0, scratch);
}

}  // namespace vmx
