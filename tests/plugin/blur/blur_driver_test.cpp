#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "plugin/blur/blur.h"
#include "plugin/blur/blur_world.h"
#include "host/host.h"
#include "plugin/shell/global_state.h"
#include "plugin/shell/strings.h"
#include "simd/vector_switch.h"
#include "tests/plugin/blur/blur_reference.h"

namespace vmx {
namespace {

using blurtest::ColumnClosedForm;
using blurtest::GainMultiplierOf;
using blurtest::RowClosedForm;
using blurtest::SimdSwitch;
using blurtest::TentSum;
using host::Op;

constexpr char kOutOfMemory[] = "Not enough memory to create blur for Vellumark Layer Effect.";

// A host with the string table handed over and a GlobalState holding it, as after global
// set-up; call counts start after that.
class BlurDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        host_.KeepLogs(true);
        table_ = const_cast<StringTableDescriptor*>(&LayerStyleStrings);
        ASSERT_EQ(in_.interact->AcquireStringTable(&table_, StringTableFormatTag, &out_, nullptr), ErrNone);
        global_ = in_.utils->NewHandle(sizeof(GlobalState));
        ASSERT_NE(global_, nullptr);
        static_cast<GlobalState*>(in_.utils->LockHandle(global_))->stringTable = table_;
        in_.globalData = global_;
        baselineHandles_ = host_.LiveHandles();
        host_.ResetCounts();
    }
    void TearDown() override {
        in_.utils->DisposeHandle(global_);
        in_.interact->ReleaseStringTable(&table_);
    }

    // A world whose alpha is `alpha` (row-major) and whose colour bytes are a pattern.
    host::OwnedWorld World(int32_t width, int32_t height, const std::vector<uint8_t>& alpha) {
        host::OwnedWorld world = host_.MakeWorld(width, height);
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                Pixel8& p = world.At8(x, y);
                p.alpha = alpha[static_cast<size_t>(y * width + x)];
                p.red = static_cast<uint8_t>(x * 7 + y);
                p.green = static_cast<uint8_t>(x + y * 13);
                p.blue = static_cast<uint8_t>(x ^ y);
            }
        }
        return world;
    }

    // Every byte of every row, padding included.
    static std::vector<uint8_t> Bytes(const host::OwnedWorld& world) {
        const PixelWorld& w = *world.get();
        std::vector<uint8_t> bytes;
        for (int32_t y = 0; y < w.height; ++y) {
            const uint8_t* row = w.pixels + static_cast<ptrdiff_t>(y) * w.rowBytes;
            bytes.insert(bytes.end(), row, row + w.rowBytes);
        }
        return bytes;
    }

    static std::vector<uint8_t> Alpha(const host::OwnedWorld& world) {
        std::vector<uint8_t> alpha;
        for (int32_t y = 0; y < world->height; ++y) {
            for (int32_t x = 0; x < world->width; ++x) alpha.push_back(world.At8(x, y).alpha);
        }
        return alpha;
    }

    // Blurs a fresh copy of the world on one path; returns its bytes.
    std::vector<uint8_t> BlurOnPath(bool plain, int32_t width, int32_t height,
                                    const std::vector<uint8_t>& alpha, Fixed16 amount, Fixed16 intensity) {
        SimdSwitch path(plain);
        host::OwnedWorld world = World(width, height, alpha);
        EXPECT_EQ(BlurInvertedAlpha(&in_, &out_, amount, intensity, world.get()), ErrNone);
        return Bytes(world);
    }

    // The world's bytes as the blur must leave them: the alpha the two-dimensional closed form
    // of the complement (rows, then columns with the gain), every other byte as it was.
    std::vector<uint8_t> ClosedFormBytes(int32_t w, int32_t h, const std::vector<uint8_t>& alpha, int32_t r,
                                         Fixed16 intensity) {
        std::vector<std::vector<int64_t>> columns(static_cast<size_t>(w),
                                                  std::vector<int64_t>(static_cast<size_t>(h)));
        for (int32_t y = 0; y < h; ++y) {
            std::vector<int64_t> row(static_cast<size_t>(w));
            for (int32_t x = 0; x < w; ++x) row[x] = 255 - alpha[static_cast<size_t>(y) * w + x];
            for (int32_t x = 0; x < w; ++x) columns[x][y] = RowClosedForm(TentSum(row, r, x), r);
        }
        const int32_t g = GainMultiplierOf(65536 + intensity / 100, r);
        host::OwnedWorld original = World(w, h, alpha);
        std::vector<uint8_t> expected = Bytes(original);
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                expected[static_cast<size_t>(y) * original->rowBytes + 4 * x] =
                    ColumnClosedForm(TentSum(columns[x], r, y), g);
            }
        }
        return expected;
    }

    host::Host host_;
    host::HostScope scope_{host_};
    HostInput in_ = host_.NewInput();
    HostOutput out_{};
    void* table_ = nullptr;
    HostHandle global_ = nullptr;
    size_t baselineHandles_ = 0;
};

TEST_F(BlurDriver, WorldExamplesOnBothPaths) {
    struct Case {
        int32_t width, height;
        std::vector<uint8_t> alpha;
        Fixed16 amount, intensity;
        std::vector<uint8_t> expected;
    };
    std::vector<uint8_t> dot(49, 255);
    dot[24] = 0;
    auto dotResult = [](std::vector<uint8_t> block) {
        std::vector<uint8_t> out(49, 0);
        for (int32_t y = 0; y < 3; ++y) {
            for (int32_t x = 0; x < 3; ++x)
                out[static_cast<size_t>((y + 2) * 7 + x + 2)] = block[static_cast<size_t>(y * 3 + x)];
        }
        return out;
    };
    std::vector<uint8_t> halves(24);
    for (size_t i = 0; i < halves.size(); ++i) halves[i] = i % 8 < 4 ? 0 : 255;
    const std::vector<Case> cases = {
        {6, 6, std::vector<uint8_t>(36, 0), 65536, 0, {143, 191, 191, 191, 191, 143, 191, 255, 255,
                                                       255, 255, 191, 191, 255, 255, 255, 255, 191,
                                                       191, 255, 255, 255, 255, 191, 191, 255, 255,
                                                       255, 255, 191, 143, 191, 191, 191, 191, 143}},
        {6, 6, std::vector<uint8_t>(36, 0), 3 * 65536, 0, {113, 151, 170, 170, 151, 113, 151, 201, 227,
                                                           227, 201, 151, 170, 227, 255, 255, 227, 170,
                                                           170, 227, 255, 255, 227, 170, 151, 201, 227,
                                                           227, 201, 151, 113, 151, 170, 170, 151, 113}},
        {5, 4, std::vector<uint8_t>(20, 255), 65536, 0, std::vector<uint8_t>(20, 0)},
        {7, 7, dot, 65536, 0, dotResult({16, 32, 16, 32, 64, 32, 16, 32, 16})},
        {7, 7, dot, 65536, 600 * 65536, dotResult({110, 222, 110, 222, 255, 222, 110, 222, 110})},
        {1, 1, {0}, 65536, 0, {64}},
        {1, 1, {0}, 65536, 100 * 65536, {128}},
        {8, 3, halves, 65536, 0, {143, 191, 191, 143, 48,  0,   0,   0,   191, 255, 255, 191,
                                  64,  0,   0,   0,   143, 191, 191, 143, 48,  0,   0,   0}},
    };
    for (bool plain : {true, false}) {
        SimdSwitch path(plain);
        for (const Case& c : cases) {
            host::OwnedWorld world = World(c.width, c.height, c.alpha);
            std::vector<uint8_t> colour = Bytes(world);
            ASSERT_EQ(BlurInvertedAlpha(&in_, &out_, c.amount, c.intensity, world.get()), ErrNone);
            EXPECT_EQ(Alpha(world), c.expected) << c.width << "x" << c.height << " plain " << plain;
            std::vector<uint8_t> after = Bytes(world);
            for (size_t i = 0; i < after.size(); i += 4) after[i] = colour[i];
            EXPECT_EQ(after, colour) << "colour bytes changed, " << c.width << "x" << c.height;
        }
    }
    EXPECT_EQ(out_.outFlags, 0u);
    EXPECT_EQ(host_.LiveHandles(), baselineHandles_);
}

// Sizes around the vector paths' blocks (8 and 16 rows, 8 columns, 32 pixels), short spans,
// worlds tall enough for the fused path's row rings to wrap, padded rows, random alpha:
// the world's alpha is the two-dimensional closed form of the complement, its colour and
// padding bytes stay, and both paths agree.
TEST_F(BlurDriver, RandomWorldsMatchTheClosedFormOnBothPaths) {
    std::mt19937 random(2024);
    std::uniform_int_distribution<int> byte(0, 255);
    const int32_t sizes[][2] = {{1, 9},   {3, 2},   {7, 8},     {8, 7},   {9, 17},  {31, 16},
                                {33, 40}, {65, 11}, {100, 101}, {130, 9}, {37, 300}};
    int round = 0;
    for (const auto& size : sizes) {
        const int32_t w = size[0], h = size[1];
        for (int32_t r : {2, 5, 13, 50}) {
            host_.SetRowPadding(4 * (round++ % 3));
            const Fixed16 intensity = std::uniform_int_distribution<Fixed16>(0, 600 * 65536)(random);
            std::vector<uint8_t> alpha(static_cast<size_t>(w * h));
            for (auto& v : alpha) v = static_cast<uint8_t>(byte(random) < 100 ? 0 : byte(random));
            const std::vector<uint8_t> plain = BlurOnPath(true, w, h, alpha, r * 65536, intensity);
            const std::vector<uint8_t> fast = BlurOnPath(false, w, h, alpha, r * 65536, intensity);
            ASSERT_EQ(plain, fast) << w << "x" << h << " r " << r;
            const std::vector<uint8_t> expected = ClosedFormBytes(w, h, alpha, r, intensity);
            ASSERT_EQ(plain, expected) << w << "x" << h << " r " << r << " intensity " << intensity;
        }
    }
}

// Every radius with every side from one pixel to 2r + 12 across and a block of sixteen rows and
// a few more down, then the same turned: the plans' short and normal walks on both axes, each
// with the vector path's own row and column kernels, and padded rows whose padding must stay.
TEST_F(BlurDriver, EveryRadiusAndShortSideGivesTheSameBytesOnBothPaths) {
    std::mt19937 random(31);
    std::uniform_int_distribution<int> byte(0, 255);
    int round = 0;
    for (int32_t r = 2; r <= 50; ++r) {
        for (int32_t n = 1; n <= 2 * r + 12; ++n) {
            for (const auto& [w, h] : {std::pair{n, 19}, std::pair{11, n}}) {
                host_.SetRowPadding(4 * (round++ % 3));
                std::vector<uint8_t> alpha(static_cast<size_t>(w * h));
                for (auto& v : alpha) v = static_cast<uint8_t>(byte(random) < 100 ? 0 : byte(random));
                const Fixed16 intensity = (r * 53 % 601) * 65536;
                const std::vector<uint8_t> plain = BlurOnPath(true, w, h, alpha, r * 65536, intensity);
                const std::vector<uint8_t> fast = BlurOnPath(false, w, h, alpha, r * 65536, intensity);
                ASSERT_EQ(plain, fast) << w << "x" << h << " r " << r;
            }
        }
    }
    EXPECT_EQ(host_.LiveHandles(), baselineHandles_);
}

// What the tests above compare: VMX_NO_SIMD set chooses the plain path, unset the vector path
// wherever the processor has AVX2.
TEST(BlurWorldPath, TheSwitchChoosesThePath) {
    {
        SimdSwitch path(true);
        EXPECT_EQ(ChooseBlurWorldPath(), &BlurWorldPlain);
    }
    SimdSwitch path(false);
    EXPECT_EQ(ChooseBlurWorldPath(), __builtin_cpu_supports("avx2") ? &BlurWorldAvx2 : &BlurWorldPlain);
}

// Worlds wide enough for the fused path to cut them into vertical strips (a strip is a few
// hundred to about 1900 columns, narrower for larger radii), with heights that end in a part
// of a block and, for the taller ones, wrap the row ring: every alpha is the closed form and
// both paths agree.
TEST_F(BlurDriver, WideWorldsMatchTheClosedFormOnBothPaths) {
    struct Case {
        int32_t width, height, r;
    };
    // The last two are wide but too short for the strips' saved walks: one strip.
    const Case cases[] = {{1900, 20, 2}, {1700, 37, 5}, {2600, 18, 13}, {1300, 130, 50},
                          {1210, 5, 50}, {2000, 1, 2},  {700, 3, 50}};
    std::mt19937 random(77);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " r " + std::to_string(c.r));
        const int32_t w = c.width, h = c.height, r = c.r;
        std::vector<uint8_t> alpha(static_cast<size_t>(w) * h);
        // Runs of opaque and clear with noise, so that the edges of strips meet real edges.
        for (size_t i = 0; i < alpha.size(); ++i) {
            const bool opaque = (i % static_cast<size_t>(w)) / 37 % 3 != 0;
            alpha[i] = static_cast<uint8_t>(opaque ? 255 - byte(random) % 16 : byte(random) % 8);
        }
        const Fixed16 intensity = 150 * 65536;
        const std::vector<uint8_t> plain = BlurOnPath(true, w, h, alpha, r * 65536, intensity);
        const std::vector<uint8_t> fast = BlurOnPath(false, w, h, alpha, r * 65536, intensity);
        const std::vector<uint8_t> expected = ClosedFormBytes(w, h, alpha, r, intensity);
        EXPECT_TRUE(plain == expected) << "plain path differs from the closed form";
        EXPECT_TRUE(fast == expected) << "vector path differs from the closed form";
    }
    EXPECT_EQ(host_.LiveHandles(), baselineHandles_);
}

TEST_F(BlurDriver, TakesThreeBuffersAndReturnsEachOnce) {
    host::OwnedWorld world = World(40, 30, std::vector<uint8_t>(1200, 7));
    host_.ResetCounts();
    ASSERT_EQ(BlurInvertedAlpha(&in_, &out_, 4 * 65536, 0, world.get()), ErrNone);
    const std::vector<Op> expected = {Op::NewHandle,     Op::LockHandle,    Op::NewHandle,
                                      Op::LockHandle,    Op::NewHandle,     Op::LockHandle,
                                      Op::DisposeHandle, Op::DisposeHandle, Op::DisposeHandle};
    EXPECT_EQ(host_.CallLog(), expected);
    EXPECT_EQ(host_.LiveHandles(), baselineHandles_);
    EXPECT_EQ(out_.outFlags, 0u);
}

TEST_F(BlurDriver, EmptyWorldIsLeftAloneWithoutHostCalls) {
    for (const auto& [width, height] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{0, 0}}) {
        PixelWorld world{0, nullptr, 20, width, height, {0, 0, width, height}};
        host_.ResetCounts();
        EXPECT_EQ(BlurInvertedAlpha(&in_, &out_, 65536, 0, &world), ErrNone);
        EXPECT_EQ(host_.TotalCalls(), 0u);
    }
}

// The planes' rectangle is 16-bit: up to 32767 a side both paths blur the whole world, past
// it both refuse the world untouched before any host call (a plain path that took the low 16
// bits would blur nothing of a 32768-wide world and only the first column of a 65537-wide one).
TEST_F(BlurDriver, SidesBeyondTheSixteenBitRectangleAreRefusedOnBothPaths) {
    struct Case {
        int32_t width, height;
        ErrorCode code;
    };
    const Case cases[] = {{32767, 1, ErrNone},        {1, 32767, ErrNone},        {32768, 1, ErrBadArgument},
                          {1, 32768, ErrBadArgument}, {65537, 1, ErrBadArgument}, {2, 65537, ErrBadArgument}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::vector<uint8_t> transparent(static_cast<size_t>(c.width) * c.height, 0);
        std::vector<uint8_t> firstPath;
        for (bool plain : {true, false}) {
            SCOPED_TRACE(plain ? "plain path" : "vector path");
            SimdSwitch path(plain);
            host::OwnedWorld world = World(c.width, c.height, transparent);
            const std::vector<uint8_t> before = Bytes(world);
            host_.ResetCounts();
            ASSERT_EQ(BlurInvertedAlpha(&in_, &out_, 65536, 0, world.get()), c.code);
            if (c.code != ErrNone) {
                EXPECT_EQ(host_.TotalCalls(), 0u);
                EXPECT_TRUE(Bytes(world) == before) << "the world was changed";
                continue;
            }
            // A transparent line, radius 2: 3/4 of the row tent at its ends, all of it inside,
            // and half of the column tent across the line.
            const std::vector<uint8_t> alpha = Alpha(world);
            EXPECT_EQ(alpha.front(), 96);
            EXPECT_EQ(alpha.back(), 96);
            EXPECT_EQ(std::count(alpha.begin(), alpha.end(), 128), static_cast<ptrdiff_t>(alpha.size()) - 2);
            if (firstPath.empty()) {
                firstPath = Bytes(world);
            } else {
                EXPECT_TRUE(Bytes(world) == firstPath) << "the paths differ";
            }
        }
    }
    // A record the host never made: refused before its pixels or any host call.
    PixelWorld unmade{0, nullptr, 0, INT32_MAX, 1, {0, 0, INT32_MAX, 1}};
    host_.ResetCounts();
    EXPECT_EQ(BlurInvertedAlpha(&in_, &out_, 65536, 0, &unmade), ErrBadArgument);
    EXPECT_EQ(host_.TotalCalls(), 0u);
    EXPECT_EQ(out_.outFlags, 0u);
    EXPECT_EQ(host_.LiveHandles(), baselineHandles_);
}

// Each of the three requests failing in turn: code 4, the message with flag 0x100 beside
// the flags already set, the world untouched, and every buffer obtained returned.
TEST_F(BlurDriver, EachBufferFailureIsReportedAndCleansUp) {
    for (uint64_t failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE("failing request " + std::to_string(failing));
        host::OwnedWorld world = World(12, 9, std::vector<uint8_t>(108, 30));
        const std::vector<uint8_t> before = Bytes(world);
        HostOutput out{};
        out.outFlags = 0x4;
        host_.ResetCounts();
        host_.FailCall(Op::NewHandle, failing);
        EXPECT_EQ(BlurInvertedAlpha(&in_, &out, 2 * 65536, 0, world.get()), ErrOutOfMemory);
        EXPECT_STREQ(out.message, kOutOfMemory);
        EXPECT_EQ(out.outFlags, 0x104u);
        EXPECT_EQ(Bytes(world), before);
        EXPECT_EQ(host_.CallCount(Op::NewHandle), failing);
        EXPECT_EQ(host_.CallCount(Op::DisposeHandle), failing - 1);
        EXPECT_EQ(host_.LiveHandles(), baselineHandles_);
        host_.ClearFaults();
    }
}

TEST_F(BlurDriver, ReportsTheTranslatedMessage) {
    host::Host translated;
    host::HostScope scope(translated);
    translated.SetTranslation("$$$/CV/VellumarkLayerStyleSupport/LStr/0008",
                              "Kein Speicher für 100% Weichheit");
    HostInput in = translated.NewInput();
    HostOutput out{};
    void* table = const_cast<StringTableDescriptor*>(&LayerStyleStrings);
    ASSERT_EQ(in.interact->AcquireStringTable(&table, StringTableFormatTag, &out, nullptr), ErrNone);
    HostHandle global = in.utils->NewHandle(sizeof(GlobalState));
    static_cast<GlobalState*>(in.utils->LockHandle(global))->stringTable = table;
    in.globalData = global;
    host::OwnedWorld world = translated.MakeWorld(4, 4);
    translated.FailCall(Op::NewHandle, 2);
    EXPECT_EQ(BlurInvertedAlpha(&in, &out, 65536, 0, world.get()), ErrOutOfMemory);
    EXPECT_STREQ(out.message, "Kein Speicher für 100% Weichheit");
    in.utils->DisposeHandle(global);
    in.interact->ReleaseStringTable(&table);
}

}  // namespace
}  // namespace vmx
