/*
 * Changes a plate's sample depth and its kind of alpha, and moves pixels between plates and 8-bit
 * worlds, whose pixels put alpha first. The depth is known only at run time, so ForSamples calls a
 * generic lambda with a dummy sample, and the lambda takes the sample type from it. The two world
 * functions work on bytes and need no such step, but PlateToWorldPixels relies on its plate being
 * at Depth::U8 already.
 */
#include "cli/plate.h"

#include <cmath>
#include <cstring>

#include "host/world_rows.h"

namespace vmx::renderer {

// Matches exactly, case included, and accepts each name that DepthName returns.
std::optional<Depth> ParseDepth(std::string_view text) {
    if (text == "8") return Depth::U8;
    if (text == "16") return Depth::U16;
    if (text == "half") return Depth::Half;
    if (text == "float") return Depth::Float;
    return std::nullopt;
}

const char* DepthName(Depth depth) {
    switch (depth) {
        case Depth::U8:
            return "8";
        case Depth::U16:
            return "16";
        case Depth::Half:
            return "half";
        default:
            return "float";
    }
}

namespace {

template <typename From, typename To>
To Converted(From v) {
    if constexpr (std::is_same_v<From, uint8_t> && std::is_same_v<To, uint16_t>) {
        // Multiplying by 257 maps the ends onto each other: 0 stays 0, 255 becomes 65535, and 128
        // becomes 32896.
        return static_cast<uint16_t>(v * 257);
    } else if constexpr (std::is_same_v<To, float>) {
        return static_cast<float>(double(v) / host::kSampleOne<From>);
    } else {
        double unit = double(v) / host::kSampleOne<From>;
        // Written as a negated test so that NaN becomes 0 along with the negative values; a plain
        // "unit <= 0" would let NaN through.
        if (!(unit > 0)) unit = 0;
        return host::SampleFromUnit<To>(std::min(unit, 1.0) * host::kSampleOne<To>);
    }
}

}  // namespace

void ConvertDepth(Plate& plate, Depth depth) {
    // The in-memory types are 1, 2 and 4 bytes wide, so equal sizes mean the same type. Going from
    // half to float changes only the label and no sample.
    if (ForSamples(plate.depth, [](auto a) { return sizeof(a); }) ==
        ForSamples(depth, [](auto b) { return sizeof(b); })) {
        plate.depth = depth;
        return;
    }
    // The copy brings along the size, channels, window and meta. The depth has to be set before
    // Allocate, which works out the buffer size from it.
    Plate converted = plate;
    converted.depth = depth;
    converted.Allocate();
    const size_t count = size_t(plate.width) * size_t(plate.height) * size_t(plate.channels);
    ForSamples(plate.depth, [&](auto from) {
        using From = decltype(from);
        ForSamples(depth, [&](auto to) {
            using To = decltype(to);
            const auto* in = reinterpret_cast<const From*>(plate.samples.data());
            auto* out = reinterpret_cast<To*>(converted.samples.data());
            for (size_t i = 0; i < count; ++i) out[i] = Converted<From, To>(in[i]);
        });
    });
    plate = std::move(converted);
}

void SetPremultiplied(Plate& plate, bool premultiplied) {
    if (plate.premultiplied == premultiplied) return;
    plate.premultiplied = premultiplied;
    // An opaque plate has nothing to multiply by, so only its flag changes.
    if (plate.alpha < 0) return;
    ForSamples(plate.depth, [&](auto sample) {
        using T = decltype(sample);
        const double one = host::kSampleOne<T>;
        const host::SampleRows<T> rows = plate.Rows<T>();
        for (int32_t y = 0; y < plate.height; ++y)
            for (int32_t x = 0; x < plate.width; ++x) {
                T* p = rows.Row(y) + ptrdiff_t{x} * plate.channels;
                const double a = double(p[plate.alpha]) / one;
                // Colour under an alpha of 0 cannot be recovered by dividing and is left as
                // stored.
                if (!premultiplied && !(a > 0)) continue;
                for (int c = 0; c < 3; ++c) {
                    // At half of full alpha a colour of 200 gives 100, and dividing 100 by the
                    // same alpha gives 200 again. Alpha itself and any further channels stay as
                    // they are.
                    const double v = premultiplied ? double(p[c]) * a : double(p[c]) / a;
                    p[c] = host::SampleFromUnit<T>(v);
                }
            }
    });
}

Plate PlateOfWorld(const PixelWorld& world) {
    Plate plate;
    plate.width = world.width;
    plate.height = world.height;
    // The defaults of Plate already say 8 bits, four channels, alpha last and straight, so the
    // size is all that Allocate still needs.
    plate.Allocate();
    for (int32_t y = 0; y < world.height; ++y) {
        const Pixel8* from = host::RowOf<const Pixel8>(world, y);
        uint8_t* to = plate.samples.data() + ptrdiff_t{y} * plate.RowBytes();
        for (int32_t x = 0; x < world.width; ++x) {
            uint8_t* q = to + ptrdiff_t{x} * 4;
            q[0] = from[x].red, q[1] = from[x].green, q[2] = from[x].blue, q[3] = from[x].alpha;
        }
    }
    return plate;
}

void PlateToWorldPixels(const Plate& plate, uint8_t* pixels, ptrdiff_t rowBytes) {
    for (int32_t y = 0; y < plate.height; ++y) {
        const uint8_t* from = plate.samples.data() + ptrdiff_t{y} * plate.RowBytes();
        // The target's rows are rowBytes apart and may be padded, while the plate's own rows are
        // packed.
        auto* to = reinterpret_cast<Pixel8*>(pixels + ptrdiff_t{y} * rowBytes);
        for (int32_t x = 0; x < plate.width; ++x) {
            const uint8_t* p = from + ptrdiff_t{x} * plate.channels;
            // Alpha moves to the front, and a plate without one gives 255.
            to[x] = Pixel8{plate.alpha < 0 ? uint8_t{255} : p[plate.alpha], p[0], p[1], p[2]};
        }
    }
}

}  // namespace vmx::renderer
