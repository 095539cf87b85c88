// The host's world operations: NewWorld's layout and limits, FillWorld, CopyWorld's
// clipping, and Iterate8 on one thread and on several.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "host/host.h"

namespace vmx::host {
namespace {

constexpr uint8_t kSentinel = 0xEE;

// Every byte of the world's memory, padding included, set to the sentinel.
void Poison(PixelWorld& world) {
    std::memset(world.pixels, kSentinel,
                static_cast<size_t>(world.rowBytes) * static_cast<size_t>(world.height));
}

Pixel8 Pattern(int32_t x, int32_t y) {
    return Pixel8{static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x * 7 + y * 13),
                  0x5A};
}

void FillPattern(OwnedWorld& world) {
    for (int32_t y = 0; y < world->height; ++y)
        for (int32_t x = 0; x < world->width; ++x) world.At8(x, y) = Pattern(x, y);
}

bool Contains(const HostRect& r, int64_t x, int64_t y) {
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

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

TEST(FillWorld, FillsTheClippedRectangleAndNothingElse) {
    struct Case {
        const char* name;
        bool wholeWorld;
        HostRect rect;
        bool zeroColour;
    };
    const Case cases[] = {
        {"whole world", true, {}, false},
        {"whole world, zero", true, {}, true},
        {"inside", false, {2, 1, 5, 3}, false},
        {"over the top left", false, {-3, -2, 2, 2}, false},
        {"over the bottom right", false, {4, 3, 100, 100}, true},
        {"outside", false, {7, 0, 12, 5}, false},
        {"inverted", false, {5, 3, 2, 1}, false},
        {"empty", false, {3, 3, 3, 4}, false},
        {"extreme", false, {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, false},
    };
    const Pixel8 colour{200, 10, 20, 30};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        host.SetRowPadding(20);
        OwnedWorld world = host.MakeWorld(7, 5);
        Poison(*world);
        HostInput in = host.NewInput();
        ASSERT_EQ(in.utils->FillWorld(in.effectRef, c.zeroColour ? nullptr : &colour,
                                      c.wholeWorld ? nullptr : &c.rect, world.get()),
                  ErrNone);
        const HostRect filled = c.wholeWorld ? HostRect{0, 0, 7, 5} : c.rect;
        const Pixel8 expected = c.zeroColour ? Pixel8{0, 0, 0, 0} : colour;
        for (int32_t y = 0; y < 5; ++y) {
            const uint8_t* row = world->pixels + y * world->rowBytes;
            for (int32_t i = 0; i < world->rowBytes; ++i) {
                const int32_t x = i / 4;
                const bool inside = x < 7 && Contains(filled, x, y);
                const uint8_t want = inside ? reinterpret_cast<const uint8_t*>(&expected)[i % 4] : kSentinel;
                ASSERT_EQ(row[i], want) << "byte " << i << " of row " << y;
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

// A copy of srcRect of an 8 x 6 source into a 7 x 5 destination at dstRect, checked byte by
// byte against the rule: destination pixel (x, y) receives source pixel (x - dx, y - dy)
// exactly when that pixel lies in srcRect and in the source, and (x, y) in the destination.
struct CopyCase {
    const char* name;
    HostRect src, dst;
};

TEST(CopyWorld, CopiesOnlyTheValidIntersection) {
    const CopyCase cases[] = {
        {"whole source at the origin", {0, 0, 8, 6}, {0, 0, 8, 6}},
        {"inside, moved", {1, 1, 4, 3}, {3, 2, 6, 4}},
        {"destination over the top left", {0, 0, 4, 4}, {-2, -1, 2, 3}},
        {"destination over the bottom right", {0, 0, 5, 4}, {4, 3, 9, 7}},
        {"source over its top left", {-3, -2, 3, 3}, {0, 0, 6, 5}},
        {"source over its bottom right", {5, 4, 10, 8}, {0, 0, 5, 4}},
        {"wholly outside the destination", {0, 0, 3, 3}, {7, 0, 10, 3}},
        {"wholly outside the source", {8, 0, 10, 2}, {0, 0, 2, 2}},
        {"far outside both", {-1000, -1000, -990, -990}, {2000, 2000, 2010, 2010}},
        {"empty", {2, 2, 2, 5}, {3, 3, 3, 6}},
        {"inverted", {4, 4, 1, 1}, {4, 4, 1, 1}},
        {"extreme coordinates",
         {INT32_MIN, INT32_MIN, INT32_MIN + 8, INT32_MIN + 6},
         {INT32_MAX - 8, INT32_MAX - 6, INT32_MAX, INT32_MAX}},
        {"extreme and meeting the world", {0, 0, 8, 6}, {-4, -3, 4, 3}},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        host.SetRowPadding(24);
        OwnedWorld source = host.MakeWorld(8, 6);
        FillPattern(source);
        OwnedWorld destination = host.MakeWorld(7, 5);
        Poison(*destination);
        HostInput in = host.NewInput();
        ASSERT_EQ(in.utils->CopyWorld(in.effectRef, source.get(), destination.get(), &c.src, &c.dst),
                  ErrNone);

        const int64_t dx = int64_t{c.dst.left} - c.src.left;
        const int64_t dy = int64_t{c.dst.top} - c.src.top;
        for (int32_t y = 0; y < 5; ++y) {
            const uint8_t* row = destination->pixels + y * destination->rowBytes;
            for (int32_t i = 0; i < destination->rowBytes; ++i) {
                const int32_t x = i / 4;
                const int64_t sx = x - dx;
                const int64_t sy = y - dy;
                const bool copied =
                    x < 7 && Contains(c.src, sx, sy) && sx >= 0 && sx < 8 && sy >= 0 && sy < 6;
                const Pixel8 from =
                    copied ? Pattern(static_cast<int32_t>(sx), static_cast<int32_t>(sy)) : Pixel8{};
                const uint8_t want = copied ? reinterpret_cast<const uint8_t*>(&from)[i % 4] : kSentinel;
                ASSERT_EQ(row[i], want) << "byte " << i << " of row " << y;
            }
        }
        // The source is only read.
        for (int32_t y = 0; y < 6; ++y)
            for (int32_t x = 0; x < 8; ++x) {
                const Pixel8 original = Pattern(x, y);
                ASSERT_EQ(std::memcmp(&source.At8(x, y), &original, 4), 0);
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

TEST(CopyWorld, OverlappingCopyWithinOneWorldReadsTheOriginal) {
    for (const auto& [dx, dy] : {std::pair{2, 1}, std::pair{-2, -1}, std::pair{1, -2}, std::pair{-1, 2}}) {
        SCOPED_TRACE(::testing::Message() << dx << ", " << dy);
        Host host;
        OwnedWorld world = host.MakeWorld(8, 6);
        FillPattern(world);
        HostInput in = host.NewInput();
        const HostRect from{0, 0, 8, 6};
        const HostRect to{dx, dy, 8 + dx, 6 + dy};
        ASSERT_EQ(in.utils->CopyWorld(in.effectRef, world.get(), world.get(), &from, &to), ErrNone);
        for (int32_t y = 0; y < 6; ++y) {
            for (int32_t x = 0; x < 8; ++x) {
                const int32_t sx = x - dx;
                const int32_t sy = y - dy;
                const bool moved = sx >= 0 && sx < 8 && sy >= 0 && sy < 6;
                const Pixel8 want = moved ? Pattern(sx, sy) : Pattern(x, y);
                ASSERT_EQ(std::memcmp(&world.At8(x, y), &want, 4), 0) << x << ", " << y;
            }
        }
    }
}

// ---- Iterate8 ----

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
