// The composite: the vector kernel and the pool against the plain kernel on one thread, byte
// for byte, and fully transparent layer pixels left as they came.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "host/composite.h"
#include "host/composite_rows.h"
#include "host/host.h"
#include "simd/switch_scope.h"

namespace vmx::host {
namespace {

bool HasAvx2() {
    return __builtin_cpu_supports("avx2");
}

struct Switch {
    const char* name;
    bool plain;
};
constexpr Switch kSwitches[] = {{"vector", false}, {"plain", true}};

// Alphas 0 and 255 as often as any other quarter, so that both shortcuts are taken.
uint8_t RandomAlpha(std::mt19937& random) {
    const uint32_t pick = random() % 4;
    if (pick == 0) return 0;
    if (pick == 1) return 255;
    return static_cast<uint8_t>(random());
}

void Randomize(OwnedWorld& world, std::mt19937& random) {
    for (int32_t y = 0; y < world->height; ++y)
        for (int32_t x = 0; x < world->width; ++x)
            world.At8(x, y) = Pixel8{RandomAlpha(random), static_cast<uint8_t>(random()),
                                     static_cast<uint8_t>(random()), static_cast<uint8_t>(random())};
}

std::vector<uint8_t> Snapshot(const PixelWorld& world) {
    const auto* first = world.pixels;
    return {first, first + static_cast<size_t>(world.rowBytes) * static_cast<size_t>(world.height)};
}

OwnedWorld CopyOf(Host& host, const OwnedWorld& world) {
    OwnedWorld copy = host.MakeWorld(world->width, world->height);
    std::memcpy(copy->pixels, world->pixels, static_cast<size_t>(world->rowBytes) * world->height);
    return copy;
}

struct Case {
    int32_t layerWidth, layerHeight, shadowWidth, shadowHeight, originX, originY;
    Fixed16 opacity;
};

// Odd widths (tails of every length after the groups of eight), origins inside the shadow,
// across each of its edges and wholly outside it, and opacities at the ends and between.
const Case kCases[] = {
    {37, 11, 45, 19, 3, 4, 100 * Fixed16One},
    {61, 9, 40, 12, -5, -2, 100 * Fixed16One},
    {1, 1, 1, 1, 0, 0, 100 * Fixed16One},
    {7, 5, 30, 30, 20, 21, 60 * Fixed16One},
    {129, 17, 64, 8, 70, 3, 37 * Fixed16One + 0x8000},
    {33, 13, 40, 20, -40, 0, 100 * Fixed16One},
    {23, 6, 23, 6, 0, 7, 100 * Fixed16One},
    {95, 31, 120, 40, 9, 2, 0},
    {45, 7, 50, 10, 1, 1, 1},
    {250, 3, 300, 5, 13, 1, 100 * Fixed16One - 1},
};

TEST(CompositeKernels, ChosenKernelEqualsThePlainOneOverRandomWorlds) {
    Host host;
    std::mt19937 random(20261225);
    for (const Case& c : kCases) {
        for (const Blend blend : {Blend::Normal, Blend::Multiply}) {
            SCOPED_TRACE(::testing::Message()
                         << c.layerWidth << "x" << c.layerHeight << " at " << c.originX << "," << c.originY
                         << " opacity " << c.opacity << " blend " << static_cast<int>(blend));
            OwnedWorld layer = host.MakeWorld(c.layerWidth, c.layerHeight);
            OwnedWorld shadow = host.MakeWorld(c.shadowWidth, c.shadowHeight);
            Randomize(layer, random);
            Randomize(shadow, random);
            OwnedWorld plain = CopyOf(host, layer);
            const CompositeRows chosen = ChooseCompositeRows(c.opacity);
            EXPECT_EQ(chosen, HasAvx2() ? &CompositeRowsAvx2 : &CompositeRowsPlain);
            chosen(*layer, *shadow, c.originX, c.originY, c.opacity, blend, 0, c.layerHeight);
            CompositeRowsPlain(*plain, *shadow, c.originX, c.originY, c.opacity, blend, 0, c.layerHeight);
            EXPECT_EQ(Snapshot(*layer), Snapshot(*plain));
        }
    }
}

// Every layer channel, shadow channel and strength: one row for each strength (the shadow's
// alpha, at 100 %), the 65536 pairs of channels three to a pixel along it.
TEST(CompositeKernels, EveryChannelAndStrengthGivesThePlainKernelsBytes) {
    Host host;
    constexpr int32_t kWidth = 65536 / 3 + 1;
    OwnedWorld layer = host.MakeWorld(kWidth, 256);
    OwnedWorld shadow = host.MakeWorld(kWidth, 256);
    for (int32_t y = 0; y < 256; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
            uint8_t p[3], c[3];
            for (int k = 0; k < 3; ++k) {
                const int32_t pair = (3 * x + k) % 65536;
                p[k] = static_cast<uint8_t>(pair);
                c[k] = static_cast<uint8_t>(pair >> 8);
            }
            layer.At8(x, y) = Pixel8{255, p[0], p[1], p[2]};
            shadow.At8(x, y) = Pixel8{static_cast<uint8_t>(y), c[0], c[1], c[2]};
        }
    }
    const std::vector<uint8_t> start = Snapshot(*layer);
    for (const Blend blend : {Blend::Normal, Blend::Multiply}) {
        std::memcpy(layer->pixels, start.data(), start.size());
        OwnedWorld plain = CopyOf(host, layer);
        ChooseCompositeRows(100 * Fixed16One)(*layer, *shadow, 0, 0, 100 * Fixed16One, blend, 0, 256);
        CompositeRowsPlain(*plain, *shadow, 0, 0, 100 * Fixed16One, blend, 0, 256);
        EXPECT_TRUE(Snapshot(*layer) == Snapshot(*plain)) << "blend " << static_cast<int>(blend);
    }
}

// Composite on the pool, the vector kernel chosen or not: the plain kernel's bytes on one thread.
TEST(CompositeKernels, RowsSharedOverThreadsGiveTheSameBytes) {
    Host host;
    std::mt19937 random(77);
    OwnedWorld layer = host.MakeWorld(1031, 777);
    OwnedWorld shadow = host.MakeWorld(1040, 790);
    Randomize(layer, random);
    Randomize(shadow, random);
    const std::vector<uint8_t> start = Snapshot(*layer);
    for (const Switch& path : kSwitches) {
        const VectorSwitchScope scope(path.plain);
        for (const int threads : {0, 3}) {
            for (const Blend blend : {Blend::Normal, Blend::Multiply}) {
                std::memcpy(layer->pixels, start.data(), start.size());
                OwnedWorld plain = CopyOf(host, layer);
                Composite(*layer, *shadow, 4, 6, 80 * Fixed16One, blend, threads);
                CompositeRowsPlain(*plain, *shadow, 4, 6, 80 * Fixed16One, blend, 0, plain->height);
                EXPECT_TRUE(Snapshot(*layer) == Snapshot(*plain))
                    << "threads " << threads << " blend " << static_cast<int>(blend) << " " << path.name;
            }
        }
    }
}

// A fully transparent pixel keeps all four bytes under a dense shadow, whichever kernel; one
// of alpha 1 takes the shadow's colour as before.
TEST(CompositeKernels, FullyTransparentLayerPixelsKeepTheirColour) {
    Host host;
    for (const Switch& path : kSwitches) {
        const VectorSwitchScope scope(path.plain);
        for (const Blend blend : {Blend::Normal, Blend::Multiply}) {
            OwnedWorld layer = host.MakeWorld(19, 3);
            OwnedWorld shadow = host.MakeWorld(19, 3);
            for (int32_t y = 0; y < 3; ++y) {
                for (int32_t x = 0; x < 19; ++x) {
                    layer.At8(x, y) = Pixel8{static_cast<uint8_t>(x % 3 == 0 ? 0 : 1), 220, 100, 78};
                    shadow.At8(x, y) = Pixel8{255, 10, 20, 30};
                }
            }
            Composite(*layer, *shadow, 0, 0, 100 * Fixed16One, blend, 1);
            const Pixel8 shaded = blend == Blend::Normal ? Pixel8{1, 10, 20, 30} : Pixel8{1, 9, 8, 9};
            for (int32_t y = 0; y < 3; ++y) {
                for (int32_t x = 0; x < 19; ++x) {
                    const Pixel8 p = layer.At8(x, y);
                    const Pixel8 want = x % 3 == 0 ? Pixel8{0, 220, 100, 78} : shaded;
                    EXPECT_TRUE(std::memcmp(&p, &want, sizeof p) == 0)
                        << x << "," << y << ": " << int{p.alpha} << " " << int{p.red} << " " << int{p.green}
                        << " " << int{p.blue} << " blend " << static_cast<int>(blend) << " " << path.name;
                }
            }
        }
    }
}

TEST(CompositeKernels, TheChooserTakesThePlainKernelWhenToldOrOutOfRange) {
    {
        const VectorSwitchScope scope(true);
        EXPECT_EQ(ChooseCompositeRows(100 * Fixed16One), &CompositeRowsPlain);
    }
    const VectorSwitchScope scope(false);
    EXPECT_EQ(ChooseCompositeRows(-1), &CompositeRowsPlain);
    EXPECT_EQ(ChooseCompositeRows(100 * Fixed16One + 1), &CompositeRowsPlain);
    EXPECT_EQ(ChooseCompositeRows(0), HasAvx2() ? &CompositeRowsAvx2 : &CompositeRowsPlain);
}

}  // namespace
}  // namespace vmx::host
