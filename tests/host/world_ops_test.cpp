// The host's world operations: NewWorld's layout and limits, FillWorld, CopyWorld's
// clipping, and Iterate8 on one thread and on several.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "host/host.h"
#include "host/parallel.h"

namespace vmx::host {
namespace {

constexpr uint8_t kSentinel = 0xEE;

// Every byte of the world's memory, padding included, set to the sentinel.
void Poison(PixelWorld& world) {
    std::memset(world.pixels, kSentinel,
                static_cast<size_t>(world.rowBytes) * static_cast<size_t>(world.height));
}

// Distinct enough over large worlds that a row or a column taken from the wrong place shows.
Pixel8 Pattern(int32_t x, int32_t y) {
    uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 13;
    return Pixel8{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16),
                  static_cast<uint8_t>(h >> 24)};
}

void FillPattern(OwnedWorld& world) {
    for (int32_t y = 0; y < world->height; ++y)
        for (int32_t x = 0; x < world->width; ++x) world.At8(x, y) = Pattern(x, y);
}

bool Contains(const HostRect& r, int64_t x, int64_t y) {
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// The world's memory, padding included, against `want(x, y, byte)`: one comparison of the
// whole, and the first difference named.
template <typename Want>
void ExpectMemory(const PixelWorld& world, Want&& want) {
    const auto pitch = static_cast<size_t>(world.rowBytes);
    std::vector<uint8_t> expected(pitch * static_cast<size_t>(world.height));
    for (int32_t y = 0; y < world.height; ++y)
        for (int32_t i = 0; i < world.rowBytes; ++i)
            expected[static_cast<size_t>(y) * pitch + static_cast<size_t>(i)] = want(i / 4, y, i % 4);
    if (std::memcmp(expected.data(), world.pixels, expected.size()) == 0) return;
    for (size_t i = 0;; ++i) {
        if (expected[i] != world.pixels[i]) {
            ADD_FAILURE() << "byte " << i % pitch << " of row " << i / pitch << " is " << int{world.pixels[i]}
                          << ", not " << int{expected[i]};
            return;
        }
    }
}

uint8_t ByteOf(const Pixel8& pixel, int32_t index) {
    return reinterpret_cast<const uint8_t*>(&pixel)[index];
}

// The sizes the sweeps run on: a handful of pixels, and a world that holds more than the
// bytes from which fills and copies are spread over threads, and the thread settings (0: the
// host's choice). Every setting must leave the same bytes.
struct SweepSize {
    int32_t width, height;
};
const SweepSize kSweepSizes[] = {{7, 5}, {1031, static_cast<int32_t>(kParallelSweepBytes / (1031 * 4)) + 37}};
const int kSweepThreads[] = {1, 3, 0};

TEST(NewWorld, RowsAreAlignedPaddedAndZeroFilled) {
    struct Case {
        int32_t width, height, flags, padding;
    };
    const Case cases[] = {{1, 1, 0, 0},
                          {15, 3, 0, 0},
                          {16, 2, 0, 0},
                          {17, 2, 0, 12},
                          {3, 4, WorldFlagDeep, 0},
                          {9, 2, WorldFlagDeep, 4},
                          {100, 80, 0, 36}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.width << "x" << c.height << " flags " << c.flags << " padding " << c.padding);
        Host host;
        host.SetRowPadding(c.padding);
        HostInput in = host.NewInput();
        PixelWorld world{};
        ASSERT_EQ(in.utils->NewWorld(in.effectRef, c.width, c.height, c.flags, &world), ErrNone);
        const int32_t pixelBytes = c.flags == WorldFlagDeep ? 8 : 4;
        const int32_t packed = c.width * pixelBytes;
        const int32_t aligned = (packed + 63) / 64 * 64;
        const int32_t padding = (c.padding + pixelBytes - 1) / pixelBytes * pixelBytes;
        EXPECT_EQ(world.rowBytes, aligned + padding);
        EXPECT_EQ(world.rowBytes % pixelBytes, 0);
        EXPECT_EQ(world.flags, c.flags);
        EXPECT_EQ(world.width, c.width);
        EXPECT_EQ(world.height, c.height);
        EXPECT_EQ(world.extent.left, 0);
        EXPECT_EQ(world.extent.top, 0);
        EXPECT_EQ(world.extent.right, c.width);
        EXPECT_EQ(world.extent.bottom, c.height);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(world.pixels) % 64, 0u);
        const size_t bytes = static_cast<size_t>(world.rowBytes) * static_cast<size_t>(c.height);
        EXPECT_EQ(std::vector<uint8_t>(world.pixels, world.pixels + bytes), std::vector<uint8_t>(bytes, 0));
        EXPECT_EQ(host.LiveWorlds(), 1u);
        EXPECT_EQ(in.utils->DisposeWorld(in.effectRef, &world), ErrNone);
        EXPECT_EQ(world.pixels, nullptr);
        EXPECT_EQ(host.LiveWorlds(), 0u);
    }
}

TEST(NewWorld, EmptyWorldsAreValidAndCounted) {
    Host host;
    HostInput in = host.NewInput();
    for (const auto& [width, height] : {std::pair{0, 0}, std::pair{0, 7}, std::pair{7, 0}}) {
        PixelWorld world{};
        ASSERT_EQ(in.utils->NewWorld(in.effectRef, width, height, 0, &world), ErrNone);
        EXPECT_EQ(world.width, width);
        EXPECT_EQ(world.height, height);
        EXPECT_EQ(host.LiveWorlds(), 1u);
        // Operations on it have nothing to do and do not fail.
        EXPECT_EQ(in.utils->FillWorld(in.effectRef, nullptr, nullptr, &world), ErrNone);
        EXPECT_EQ(in.utils->DisposeWorld(in.effectRef, &world), ErrNone);
        EXPECT_EQ(host.LiveWorlds(), 0u);
    }
}

TEST(NewWorld, RefusesSizesItCannotServeBeforeAllocating) {
    struct Case {
        int32_t width, height, flags;
        ErrorCode expected;
    };
    const Case cases[] = {
        {-1, 10, 0, ErrBadArgument},
        {10, -1, 0, ErrBadArgument},
        {10, 10, 2, ErrBadArgument},        // an unknown flag
        {INT32_MAX, 1, 0, ErrOutOfMemory},  // a row beyond a 32-bit pitch
        {INT32_MAX / 8 + 1, 1, WorldFlagDeep, ErrOutOfMemory},
        {INT32_MAX, INT32_MAX, 0, ErrOutOfMemory},  // the byte count overflows 32 bits many times
        {50000, 50000, 0, ErrOutOfMemory},          // 10 GB: beyond the host's limit
        {30000, 30000, WorldFlagDeep, ErrNone},     // 7.2 GB deep, the largest the effect can need
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " flags " << c.flags);
        Host host;
        HostInput in = host.NewInput();
        PixelWorld world{};
        world.width = 12345;  // a refused request leaves the record alone
        EXPECT_EQ(in.utils->NewWorld(in.effectRef, c.width, c.height, c.flags, &world), c.expected);
        if (c.expected != ErrNone) {
            EXPECT_EQ(world.width, 12345);
            EXPECT_EQ(host.LiveWorlds(), 0u);
        } else {
            EXPECT_EQ(in.utils->DisposeWorld(in.effectRef, &world), ErrNone);
        }
    }
}

TEST(NewWorld, LargeWorldsStartOnAHugePageBoundary) {
    Host host;
    OwnedWorld world = host.MakeWorld(1024, 1024);  // 4 MiB
    EXPECT_EQ(reinterpret_cast<uintptr_t>(world->pixels) % (uintptr_t{2} << 20), 0u);
    world.At8(1023, 1023) = Pixel8{1, 2, 3, 4};  // the whole of it is usable
    EXPECT_EQ(world.At8(1023, 1023).blue, 4);
    EXPECT_EQ(world.At8(0, 0).alpha, 0);
}

TEST(FillWorld, FillsTheClippedRectangleAndNothingElseOnAnyNumberOfThreads) {
    struct Case {
        const char* name;
        bool wholeWorld;
        HostRect (*rect)(int32_t width, int32_t height);
        bool zeroColour;
    };
    const Case cases[] = {
        {"whole world", true, nullptr, false},
        {"whole world, zero", true, nullptr, true},
        {"inside", false,
         [](int32_t w, int32_t h) {
             return HostRect{2, 1, w - 2, h - 2};
         },
         false},
        {"over the top left", false,
         [](int32_t w, int32_t h) {
             return HostRect{-3, -2, w - 5, h - 3};
         },
         false},
        {"over the bottom right", false,
         [](int32_t, int32_t) {
             return HostRect{4, 3, 100000, 100000};
         },
         true},
        {"outside", false,
         [](int32_t w, int32_t h) {
             return HostRect{w, 0, w + 5, h};
         },
         false},
        {"inverted", false,
         [](int32_t w, int32_t h) {
             return HostRect{w - 2, h - 2, 2, 1};
         },
         false},
        {"empty", false,
         [](int32_t, int32_t h) {
             return HostRect{3, 0, 3, h};
         },
         false},
        {"extreme", false,
         [](int32_t, int32_t) {
             return HostRect{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
         },
         false},
    };
    const Pixel8 colour{200, 10, 20, 30};
    for (const SweepSize& size : kSweepSizes) {
        for (const int threads : kSweepThreads) {
            for (const Case& c : cases) {
                SCOPED_TRACE(::testing::Message() << c.name << ", " << size.width << "x" << size.height
                                                  << " on " << threads << " threads");
                Host host;
                host.SetRowPadding(20);
                host.SetIterateThreads(threads);
                OwnedWorld world = host.MakeWorld(size.width, size.height);
                Poison(*world);
                HostInput in = host.NewInput();
                const HostRect rect = c.wholeWorld ? HostRect{} : c.rect(size.width, size.height);
                ASSERT_EQ(in.utils->FillWorld(in.effectRef, c.zeroColour ? nullptr : &colour,
                                              c.wholeWorld ? nullptr : &rect, world.get()),
                          ErrNone);
                const HostRect filled = c.wholeWorld ? HostRect{0, 0, size.width, size.height} : rect;
                const Pixel8 expected = c.zeroColour ? Pixel8{0, 0, 0, 0} : colour;
                ExpectMemory(*world, [&](int32_t x, int32_t y, int32_t byte) {
                    return x < size.width && Contains(filled, x, y) ? ByteOf(expected, byte) : kSentinel;
                });
            }
        }
    }
}

TEST(FillWorld, WidensTheColourForDeepWorlds) {
    Host host;
    OwnedWorld world = host.MakeWorld(3, 2, WorldFlagDeep);
    HostInput in = host.NewInput();
    const Pixel8 colour{255, 0, 128, 1};
    const HostRect rect{1, 0, 3, 1};
    ASSERT_EQ(in.utils->FillWorld(in.effectRef, &colour, &rect, world.get()), ErrNone);
    const Pixel16 wide = world.At16(2, 0);
    EXPECT_EQ(wide.alpha, 32768);
    EXPECT_EQ(wide.red, 0);
    EXPECT_EQ(wide.green, 16448);  // 128 / 255 of 32768, rounded
    EXPECT_EQ(wide.blue, 129);
    EXPECT_EQ(world.At16(0, 0).alpha, 0);
    EXPECT_EQ(world.At16(1, 1).alpha, 0);
}

// A copy of srcRect of a (W + 1) x (H + 1) source into a W x H destination at dstRect, checked
// against the rule: destination pixel (x, y) receives source pixel (x - dx, y - dy) exactly
// when that pixel lies in srcRect and in the source, and (x, y) in the destination.
struct CopyCase {
    const char* name;
    HostRect (*src)(int32_t width, int32_t height);
    HostRect (*dst)(int32_t width, int32_t height);
};

TEST(CopyWorld, CopiesOnlyTheValidIntersectionOnAnyNumberOfThreads) {
    using R = HostRect;
    const CopyCase cases[] = {
        {"whole source at the origin",
         [](int32_t w, int32_t h) {
             return R{0, 0, w + 1, h + 1};
         },
         [](int32_t w, int32_t h) {
             return R{0, 0, w + 1, h + 1};
         }},
        {"inside, moved",
         [](int32_t w, int32_t h) {
             return R{1, 1, w - 3, h - 2};
         },
         [](int32_t w, int32_t h) {
             return R{3, 2, w - 1, h - 1};
         }},
        {"destination over the top left",
         [](int32_t w, int32_t h) {
             return R{0, 0, w - 3, h - 1};
         },
         [](int32_t w, int32_t h) {
             return R{-2, -1, w - 5, h - 2};
         }},
        {"destination over the bottom right",
         [](int32_t w, int32_t h) {
             return R{0, 0, w - 2, h - 1};
         },
         [](int32_t w, int32_t h) {
             return R{4, 3, w + 2, h + 2};
         }},
        {"source over its top left",
         [](int32_t w, int32_t h) {
             return R{-3, -2, w - 4, h - 2};
         },
         [](int32_t w, int32_t h) {
             return R{0, 0, w - 1, h};
         }},
        {"source over its bottom right",
         [](int32_t w, int32_t h) {
             return R{5, 4, w + 3, h + 3};
         },
         [](int32_t w, int32_t h) {
             return R{0, 0, w - 2, h - 1};
         }},
        {"wholly outside the destination",
         [](int32_t, int32_t h) {
             return R{0, 0, 3, h};
         },
         [](int32_t w, int32_t h) {
             return R{w, 0, w + 3, h};
         }},
        {"wholly outside the source",
         [](int32_t w, int32_t) {
             return R{w + 1, 0, w + 3, 2};
         },
         [](int32_t, int32_t) {
             return R{0, 0, 2, 2};
         }},
        {"far outside both",
         [](int32_t, int32_t) {
             return R{-1000, -1000, -990, -990};
         },
         [](int32_t, int32_t) {
             return R{200000, 200000, 200010, 200010};
         }},
        {"empty",
         [](int32_t, int32_t h) {
             return R{2, 2, 2, h};
         },
         [](int32_t, int32_t h) {
             return R{3, 3, 3, h + 1};
         }},
        {"inverted",
         [](int32_t w, int32_t h) {
             return R{w - 3, h - 1, 1, 1};
         },
         [](int32_t w, int32_t h) {
             return R{w - 3, h - 1, 1, 1};
         }},
        {"extreme coordinates",
         [](int32_t w, int32_t h) {
             return R{INT32_MIN, INT32_MIN, INT32_MIN + w + 1, INT32_MIN + h + 1};
         },
         [](int32_t w, int32_t h) {
             return R{INT32_MAX - w - 1, INT32_MAX - h - 1, INT32_MAX, INT32_MAX};
         }},
        {"extreme and meeting the world",
         [](int32_t w, int32_t h) {
             return R{0, 0, w + 1, h + 1};
         },
         [](int32_t w, int32_t h) {
             return R{-4, -3, w - 3, h - 2};
         }},
    };
    for (const SweepSize& size : kSweepSizes) {
        const int32_t w = size.width, h = size.height;
        for (const int threads : kSweepThreads) {
            Host host;
            host.SetRowPadding(24);
            host.SetIterateThreads(threads);
            OwnedWorld source = host.MakeWorld(w + 1, h + 1);
            FillPattern(source);
            const std::vector<uint8_t> original(
                source->pixels,
                source->pixels + static_cast<size_t>(source->rowBytes) * static_cast<size_t>(h + 1));
            OwnedWorld destination = host.MakeWorld(w, h);
            HostInput in = host.NewInput();
            for (const CopyCase& c : cases) {
                SCOPED_TRACE(::testing::Message()
                             << c.name << ", " << w << "x" << h << " on " << threads << " threads");
                Poison(*destination);
                const HostRect src = c.src(w, h), dst = c.dst(w, h);
                ASSERT_EQ(in.utils->CopyWorld(in.effectRef, source.get(), destination.get(), &src, &dst),
                          ErrNone);
                const int64_t dx = int64_t{dst.left} - src.left;
                const int64_t dy = int64_t{dst.top} - src.top;
                ExpectMemory(*destination, [&](int32_t x, int32_t y, int32_t byte) {
                    const int64_t sx = x - dx, sy = y - dy;
                    const bool copied =
                        x < w && Contains(src, sx, sy) && sx >= 0 && sx <= w && sy >= 0 && sy <= h;
                    return copied ? ByteOf(Pattern(static_cast<int32_t>(sx), static_cast<int32_t>(sy)), byte)
                                  : kSentinel;
                });
                // The source is only read.
                ASSERT_EQ(std::memcmp(source->pixels, original.data(), original.size()), 0);
            }
        }
    }
}

TEST(CopyWorld, DeepWorldsCopyWholePixels) {
    Host host;
    OwnedWorld source = host.MakeWorld(4, 3, WorldFlagDeep);
    OwnedWorld destination = host.MakeWorld(4, 3, WorldFlagDeep);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 4; ++x)
            source.At16(x, y) =
                Pixel16{static_cast<uint16_t>(1000 + x), static_cast<uint16_t>(2000 + y), 3, 32768};
    HostInput in = host.NewInput();
    const HostRect from{1, 0, 4, 2};
    const HostRect to{0, 1, 3, 3};
    ASSERT_EQ(in.utils->CopyWorld(in.effectRef, source.get(), destination.get(), &from, &to), ErrNone);
    EXPECT_EQ(destination.At16(0, 1).alpha, 1001);
    EXPECT_EQ(destination.At16(2, 2).alpha, 1003);
    EXPECT_EQ(destination.At16(2, 2).red, 2001);
    EXPECT_EQ(destination.At16(2, 2).blue, 32768);
    EXPECT_EQ(destination.At16(3, 1).alpha, 0);
    EXPECT_EQ(destination.At16(0, 0).alpha, 0);
}

TEST(CopyWorld, RefusesMismatchedDepthsAndSizes) {
    Host host;
    OwnedWorld shallow = host.MakeWorld(4, 4);
    OwnedWorld deep = host.MakeWorld(4, 4, WorldFlagDeep);
    OwnedWorld other = host.MakeWorld(4, 4);
    Poison(*other);
    HostInput in = host.NewInput();
    const HostRect whole{0, 0, 4, 4};
    const HostRect smaller{0, 0, 3, 4};
    EXPECT_EQ(in.utils->CopyWorld(in.effectRef, shallow.get(), deep.get(), &whole, &whole), ErrBadArgument);
    EXPECT_EQ(in.utils->CopyWorld(in.effectRef, deep.get(), shallow.get(), &whole, &whole), ErrBadArgument);
    EXPECT_EQ(in.utils->CopyWorld(in.effectRef, shallow.get(), other.get(), &whole, &smaller),
              ErrBadArgument);
    EXPECT_EQ(other->pixels[0], kSentinel);
}

// Copies whose source and destination share memory read every pixel before it is written:
// within one world, and between two records of one buffer a few rows apart.
TEST(CopyWorld, OverlappingCopiesReadTheOriginalOnAnyNumberOfThreads) {
    struct Move {
        int32_t dx, dy;
        int32_t viewRows;  // 0: the same world; else the destination starts this many rows on
    };
    const Move moves[] = {{2, 1, 0},  {-2, -1, 0}, {1, -2, 0}, {-1, 2, 0}, {3, 0, 0},  {-3, 0, 0},
                          {0, 17, 0}, {0, -17, 0}, {0, 0, 1},  {2, 0, 3},  {0, 0, -1}, {-1, 1, -5}};
    for (const SweepSize& size : kSweepSizes) {
        for (const int threads : kSweepThreads) {
            for (const Move& m : moves) {
                SCOPED_TRACE(::testing::Message()
                             << "by " << m.dx << ", " << m.dy << ", view " << m.viewRows << ", " << size.width
                             << "x" << size.height << " on " << threads << " threads");
                Host host;
                host.SetIterateThreads(threads);
                const int32_t w = size.width, h = size.height + 8;
                OwnedWorld world = host.MakeWorld(w, h);
                FillPattern(world);
                // The source is the rows from 5 on; the destination the same, or a record
                // of the same buffer starting viewRows further on.
                PixelWorld source = *world;
                source.pixels += 5 * world->rowBytes;
                source.height = h - 10;
                PixelWorld destination = source;
                destination.pixels += static_cast<ptrdiff_t>(m.viewRows) * world->rowBytes;
                const int32_t bufferShift = 5 + m.viewRows;  // buffer row of destination row 0
                // The padding, which no copy may touch.
                const std::vector<uint8_t> padding = [&] {
                    std::vector<uint8_t> bytes;
                    for (int32_t y = 0; y < h; ++y)
                        bytes.insert(bytes.end(), world->pixels + y * world->rowBytes + w * 4,
                                     world->pixels + (y + 1) * world->rowBytes);
                    return bytes;
                }();
                HostInput in = host.NewInput();
                const HostRect from{0, 0, w, source.height};
                const HostRect to{m.dx, m.dy, w + m.dx, source.height + m.dy};
                PixelWorld* target = m.viewRows == 0 ? &source : &destination;
                ASSERT_EQ(in.utils->CopyWorld(in.effectRef, &source, target, &from, &to), ErrNone);
                // Destination pixel (x, y - bufferShift) takes source pixel (x - dx, y - bufferShift
                // - dy), which lies at buffer row + 5.
                const auto padBytes = static_cast<size_t>(world->rowBytes - w * 4);
                ExpectMemory(*world, [&](int32_t x, int32_t y, int32_t byte) -> uint8_t {
                    if (x >= w)
                        return padding[static_cast<size_t>(y) * padBytes +
                                       static_cast<size_t>((x - w) * 4 + byte)];
                    const int32_t row = y - bufferShift;
                    const int32_t sx = x - m.dx, sy = row - m.dy;
                    const bool moved =
                        row >= 0 && row < source.height && sx >= 0 && sx < w && sy >= 0 && sy < source.height;
                    return ByteOf(moved ? Pattern(sx, sy + 5) : Pattern(x, y), byte);
                });
            }
        }
    }
}

struct Visits {
    int32_t width = 0;
    std::vector<std::atomic<int>> calls;
    std::atomic<int> stopAfter{-1};  // calls after which the function answers 7
    std::atomic<int> total{0};
    explicit Visits(int32_t w, int32_t h)
        : width(w), calls(static_cast<size_t>(w) * static_cast<size_t>(h)) {}
};

ErrorCode Visit(void* user, int32_t x, int32_t y, const Pixel8* in, Pixel8* out) {
    auto* visits = static_cast<Visits*>(user);
    visits->calls[static_cast<size_t>(y) * static_cast<size_t>(visits->width) + static_cast<size_t>(x)]++;
    const int count = ++visits->total;
    // The new value depends on the position, the input and the old value, so that a pixel
    // seen twice or the wrong pixel shows.
    const uint8_t source = in != nullptr ? in->green : 0;
    *out = Pixel8{static_cast<uint8_t>(out->alpha + 1), static_cast<uint8_t>(x + y), source,
                  static_cast<uint8_t>(out->blue ^ 0x0F)};
    return visits->stopAfter.load() == count ? 7 : ErrNone;
}

TEST(Iterate8, EveryPixelOnceWithTheSameResultOnAnyNumberOfThreads) {
    constexpr int32_t kWidth = 301;
    constexpr int32_t kHeight = 257;
    std::vector<std::vector<uint8_t>> results;
    for (const int threads : {1, 2, 5, 0}) {
        SCOPED_TRACE(threads);
        Host host;
        host.KeepLogs(true);
        host.SetIterateThreads(threads);
        host.SetRowPadding(8);
        OwnedWorld source = host.MakeWorld(kWidth, kHeight);
        FillPattern(source);
        OwnedWorld destination = host.MakeWorld(kWidth, kHeight);
        FillPattern(destination);
        Visits visits(kWidth, kHeight);
        HostInput in = host.NewInput();
        ASSERT_EQ(in.utils->Iterate8(&in, 40, 1000, source.get(), nullptr, &visits, Visit, destination.get()),
                  ErrNone);
        for (int32_t y = 0; y < kHeight; ++y) {
            for (int32_t x = 0; x < kWidth; ++x) {
                ASSERT_EQ(visits.calls[static_cast<size_t>(y * kWidth + x)].load(), 1) << x << ", " << y;
                const Pixel8 old = Pattern(x, y);
                const Pixel8 want{static_cast<uint8_t>(old.alpha + 1), static_cast<uint8_t>(x + y), old.green,
                                  static_cast<uint8_t>(old.blue ^ 0x0F)};
                ASSERT_EQ(std::memcmp(&destination.At8(x, y), &want, 4), 0) << x << ", " << y;
            }
        }
        const size_t bytes = static_cast<size_t>(destination->rowBytes) * kHeight;
        results.emplace_back(destination->pixels, destination->pixels + bytes);

        // Progress: from the calling thread, strictly increasing, ending at base + rows.
        const auto log = host.ProgressLog();
        ASSERT_FALSE(log.empty());
        for (size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].total, 1000);
            EXPECT_GT(log[i].count, i == 0 ? 40 : log[i - 1].count);
        }
        EXPECT_EQ(log.back().count, 40 + kHeight);
        if (threads == 1) {
            EXPECT_EQ(log.size(), static_cast<size_t>(kHeight));
        }
        EXPECT_EQ(host.CallCount(Op::Iterate8), 1u);
        EXPECT_EQ(host.CallCount(Op::Progress), 0u);  // the host's own reports are not calls
    }
    // Padding included, every run leaves the same bytes.
    for (size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i], results[0]);
}

TEST(Iterate8, AreaIsClippedAndTheInputPixelIsTheSourcesOrNull) {
    Host host;
    host.KeepLogs(true);
    host.SetIterateThreads(1);
    OwnedWorld destination = host.MakeWorld(6, 5);
    Poison(*destination);
    Visits visits(6, 5);
    HostInput in = host.NewInput();
    const HostRect area{3, -2, 10, 2};
    ASSERT_EQ(in.utils->Iterate8(&in, 0, 2, nullptr, &area, &visits, Visit, destination.get()), ErrNone);
    for (int32_t y = 0; y < 5; ++y) {
        for (int32_t x = 0; x < 6; ++x) {
            const bool inside = x >= 3 && y < 2;
            ASSERT_EQ(visits.calls[static_cast<size_t>(y * 6 + x)].load(), inside ? 1 : 0) << x << ", " << y;
            const Pixel8 pixel = destination.At8(x, y);
            if (inside) {
                EXPECT_EQ(pixel.alpha, static_cast<uint8_t>(kSentinel + 1));
                EXPECT_EQ(pixel.red, x + y);
                EXPECT_EQ(pixel.green, 0);  // no source: the input pixel is null
            } else {
                EXPECT_EQ(pixel.alpha, kSentinel);
            }
        }
    }
    const auto log = host.ProgressLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].count, 2);

    // A source that does not cover the area is refused.
    OwnedWorld small = host.MakeWorld(4, 4);
    EXPECT_EQ(in.utils->Iterate8(&in, 0, 2, small.get(), &area, &visits, Visit, destination.get()),
              ErrBadArgument);
}

TEST(Iterate8, StopsAtANonZeroAnswerOfTheFunctionOrOfProgress) {
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        {
            Host host;
            host.SetIterateThreads(threads);
            OwnedWorld destination = host.MakeWorld(16, 64);
            Visits visits(16, 64);
            visits.stopAfter = 40;
            HostInput in = host.NewInput();
            EXPECT_EQ(in.utils->Iterate8(&in, 0, 64, nullptr, nullptr, &visits, Visit, destination.get()), 7);
            EXPECT_LT(visits.total.load(), 16 * 64);
            if (threads == 1) {
                EXPECT_EQ(visits.total.load(), 40);
            }
        }
        {
            Host host;
            host.KeepLogs(true);
            host.SetIterateThreads(threads);
            host.SetProgressObserver(
                [](int32_t count, int32_t) { return count >= 3 ? ErrInterrupted : ErrNone; });
            OwnedWorld destination = host.MakeWorld(16, 64);
            Visits visits(16, 64);
            HostInput in = host.NewInput();
            EXPECT_EQ(in.utils->Iterate8(&in, 0, 64, nullptr, nullptr, &visits, Visit, destination.get()),
                      ErrInterrupted);
            // On several threads the other rows may all be done before the calling thread
            // reports; the answer still ends the call with its code.
            if (threads == 1) {
                EXPECT_EQ(visits.total.load(), 3 * 16);
            }
            // No report after the one that was answered with a stop.
            const auto log = host.ProgressLog();
            ASSERT_FALSE(log.empty());
            EXPECT_GE(log.back().count, 3);
            for (size_t i = 0; i + 1 < log.size(); ++i) EXPECT_LT(log[i].count, 3);
        }
    }
}

TEST(Iterate8, RefusesDeepDestinations) {
    Host host;
    OwnedWorld deep = host.MakeWorld(4, 4, WorldFlagDeep);
    Visits visits(4, 4);
    HostInput in = host.NewInput();
    EXPECT_EQ(in.utils->Iterate8(&in, 0, 4, nullptr, nullptr, &visits, Visit, deep.get()), ErrBadArgument);
    EXPECT_EQ(visits.total.load(), 0);
}

}  // namespace
}  // namespace vmx::host
