// The vector path against the plain path on the same inputs: identical bytes in the world
// (borders and row padding included), the same results, the same progress, and the same
// world after a stop at any column.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "host/host.h"
#include "plugin/shift/shift.h"
#include "plugin/shift/shift_passes.h"
#include "platform/process.h"
#include "simd/switch_scope.h"
#include "simd/vector_switch.h"
#include "tests/plugin/shift/shift_fixture.h"

namespace vmx::test {
namespace {

using host::Host;
using host::Op;

bool HasAvx2() {
    return __builtin_cpu_supports("avx2");
}

#define SKIP_WITHOUT_AVX2()                                          \
    if (!HasAvx2()) {                                                \
        GTEST_SKIP() << "the processor has no AVX2, no vector path"; \
    }

// One pass on a copy of world through a scratch of scratchWidth pixels, with Progress from a
// fresh host that stops at stopAt (0: never).
struct PassRun {
    ErrorCode result;
    std::vector<uint8_t> world;
    std::vector<host::Host::ProgressEvent> progress;
};

PassRun RunPass(ShiftPass pass, const TestWorld& original, Fixed16 shift, int32_t scratchWidth,
                int32_t stopAt) {
    Host host;
    host.KeepLogs(true);
    const HostInput in = host.NewInput();
    TestWorld world = original;
    TestWorld scratch(scratchWidth, 1, 0);
    if (stopAt > 0) {
        host.FailCall(Op::Progress, static_cast<uint64_t>(stopAt), ErrInterrupted);
    }
    const LineProgress progress{&in, 7, 1000};
    PassRun run;
    run.result = pass(&world.world, shift, &scratch.world, progress);
    run.world = world.bytes;
    run.progress = host.ProgressLog();
    return run;
}

void ExpectSameRuns(const PassRun& vector, const PassRun& plain) {
    EXPECT_EQ(vector.result, plain.result);
    EXPECT_EQ(vector.world, plain.world);
    ASSERT_EQ(vector.progress.size(), plain.progress.size());
    for (size_t i = 0; i < plain.progress.size(); ++i) {
        EXPECT_EQ(vector.progress[i].count, plain.progress[i].count);
        EXPECT_EQ(vector.progress[i].total, plain.progress[i].total);
    }
}

TEST(VectorRows, MatchThePlainPassForEveryLengthShiftAndPadding) {
    SKIP_WITHOUT_AVX2();
    std::mt19937 random(31);
    const std::vector<Fixed16> fixedShifts = {1,          0x4CCD,      0x8000,    0xFFFF,   0x10000,
                                              0x3C000,    -1,          -0xB333,   -0x10000, -0x2A000,
                                              40 * 65536, -40 * 65536, INT32_MAX, INT32_MIN};
    for (const int32_t padding : {0, 12}) {
        for (int32_t len = 0; len <= 70; ++len) {
            std::vector<Fixed16> shifts = fixedShifts;
            std::uniform_int_distribution<int32_t> anyShift(-(len + 2) * 65536, (len + 2) * 65536);
            for (int k = 0; k < 4; ++k) {
                shifts.push_back(anyShift(random));
            }
            TestWorld world(len, 3, 0, padding);
            world.Randomize(random);
            for (const Fixed16 shift : shifts) {
                SCOPED_TRACE("len " + std::to_string(len) + " shift " + std::to_string(shift) + " padding " +
                             std::to_string(padding));
                ExpectSameRuns(RunPass(ShiftRowsAvx2, world, shift, len, 0),
                               RunPass(ShiftRowsPlain, world, shift, len, 0));
                if (HasFailure()) {
                    return;
                }
            }
        }
    }
}

TEST(VectorRows, AStopAtAnyRowLeavesWhatThePlainPassLeaves) {
    SKIP_WITHOUT_AVX2();
    std::mt19937 random(37);
    TestWorld world(45, 9, 0);
    world.Randomize(random);
    for (int32_t stopAt = 1; stopAt <= 9; ++stopAt) {
        SCOPED_TRACE("stop at " + std::to_string(stopAt));
        const PassRun vector = RunPass(ShiftRowsAvx2, world, -0x14CCD, 45, stopAt);
        EXPECT_EQ(vector.result, ErrInterrupted);
        ExpectSameRuns(vector, RunPass(ShiftRowsPlain, world, -0x14CCD, 45, stopAt));
    }
}

// The words one column keeps of one segment: a pixel and 4 bits a row.
int64_t KeptWordsFor(int32_t height, int lanes) {
    const int32_t segment = (height + lanes - 1) / lanes;
    return 1 + (segment + 7) / 8;
}

// What the lane counts need of the scratch line: 16 lanes keep 120 segments at a time, 8
// lanes 28, 4 lanes 6.
int64_t ScratchNeed(int32_t height, int lanes) {
    return int64_t{lanes} * (lanes - 1) / 2 * KeptWordsFor(height, lanes);
}

TEST(VectorColumns, LanesFollowTheHeightAndTheScratch) {
    EXPECT_EQ(ColumnLanesFor(2160, 3841), 16);  // a 3840 x 2160 frame
    EXPECT_EQ(ColumnLanesFor(1080, 1921), 16);
    EXPECT_EQ(ColumnLanesFor(3840, 3841), 16);  // the same frame on its side
    EXPECT_EQ(ColumnLanesFor(1000, 1001), 8);   // a smaller square
    for (const int32_t height : {0, 17, 300, 2160}) {
        for (const int lanes : {16, 8, 4}) {
            SCOPED_TRACE(std::to_string(height) + " rows, " + std::to_string(lanes) + " lanes");
            EXPECT_EQ(ColumnLanesFor(height, ScratchNeed(height, lanes)), lanes);
        }
        EXPECT_EQ(ColumnLanesFor(height, ScratchNeed(height, 16) - 1), 8);
        EXPECT_EQ(ColumnLanesFor(height, ScratchNeed(height, 8) - 1), 4);
        EXPECT_EQ(ColumnLanesFor(height, ScratchNeed(height, 4) - 1), 0);
    }
}

// The scratch widths that give the vector pass `lanes` lanes and the plain pass its line.
int32_t VectorScratch(int32_t height, int lanes) {
    return static_cast<int32_t>(ScratchNeed(height, lanes));
}
int32_t PlainScratch(int32_t height) {
    return std::max(height, 1);
}

const std::vector<Fixed16> kColumnShifts = {0x4CCD, -0xB333, 1, 0xFFFF, -1, -0x10000, 0x8000, -0x8000};

TEST(VectorColumns, MatchThePlainPassForEverySizeAndLaneCount) {
    SKIP_WITHOUT_AVX2();
    std::mt19937 random(41);
    for (const int lanes : {4, 8, 16}) {
        for (const int32_t width : {1, 2, 3, 5, 8, 9, 15, 16, 17, 31, 33, 40}) {
            for (const int32_t height : {0, 1, 2, 3, 4, 7, 8, 9, 16, 17, 33, 130, 261}) {
                for (const int32_t padding : {0, 8}) {
                    const int32_t scratchWidth = VectorScratch(height, lanes);
                    ASSERT_EQ(ColumnLanesFor(height, scratchWidth), lanes)
                        << height << " rows, " << scratchWidth << " pixels";
                    TestWorld world(width, height, 0, padding);
                    world.Randomize(random);
                    for (const Fixed16 shift : kColumnShifts) {
                        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " lanes " +
                                     std::to_string(lanes) + " padding " + std::to_string(padding) +
                                     " shift " + std::to_string(shift));
                        ExpectSameRuns(RunPass(ShiftColumnsAvx2, world, shift, scratchWidth, 0),
                                       RunPass(ShiftColumnsPlain, world, shift, PlainScratch(height), 0));
                        if (HasFailure()) {
                            return;
                        }
                    }
                }
            }
        }
    }
}

TEST(VectorColumns, AStopAtAnyColumnLeavesWhatThePlainPassLeaves) {
    SKIP_WITHOUT_AVX2();
    std::mt19937 random(43);
    for (const int lanes : {4, 8, 16}) {
        for (const auto& [width, height] :
             {std::pair{21, 13}, std::pair{3, 30}, std::pair{40, 5}, std::pair{37, 150}}) {
            TestWorld world(width, height, 0);
            world.Randomize(random);
            // Weights from both sides of one half, one half itself, and the extremes.
            for (const Fixed16 shift :
                 {0x4CCD, -0xB333, 0xC000, -0x3000, -0x10000, 0x8000, -0x8000, 1, -1, 0xFFFF, -0xFFFF}) {
                for (int32_t stopAt = 1; stopAt <= width; ++stopAt) {
                    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " lanes " +
                                 std::to_string(lanes) + " shift " + std::to_string(shift) + " stop at " +
                                 std::to_string(stopAt));
                    const PassRun vector =
                        RunPass(ShiftColumnsAvx2, world, shift, VectorScratch(height, lanes), stopAt);
                    EXPECT_EQ(vector.result, ErrInterrupted);
                    ExpectSameRuns(vector,
                                   RunPass(ShiftColumnsPlain, world, shift, PlainScratch(height), stopAt));
                    if (HasFailure()) {
                        return;
                    }
                }
            }
        }
    }
}

// Through the driver, with the environment switch: the same frame-sized world both ways.
TEST(VectorDriver, NoSimdSwitchGivesTheSameWorld) {
    for (const auto& [shiftX, shiftY] : {std::pair{0x4CCD, -0xB333}, std::pair{-0x8001, 0x7FFF}}) {
        std::vector<uint8_t> results[2];
        for (const bool plain : {true, false}) {
            const VectorSwitchScope path(plain);
            Host host;
            HostInput in = host.NewInput();
            host::OwnedWorld world = host.MakeWorld(643, 211);
            std::mt19937 same(53);
            Randomize(*world, same);
            ASSERT_EQ(Shift(&in, {.shiftX = shiftX, .shiftY = shiftY, .progressTotal = 854}, world.get()),
                      ErrNone);
            results[plain ? 0 : 1] = Snapshot(*world);
        }
        EXPECT_EQ(results[0], results[1]);
    }
}

TEST(VectorDriver, TheSwitchIsReadAtEveryCall) {
    vmx::platform::SetEnvironment("VMX_NO_SIMD", "1");
    EXPECT_FALSE(UseAvx2());
    vmx::platform::SetEnvironment("VMX_NO_SIMD", "0");
    EXPECT_EQ(UseAvx2(), HasAvx2());
    vmx::platform::SetEnvironment("VMX_NO_SIMD", "");
    EXPECT_EQ(UseAvx2(), HasAvx2());
    vmx::platform::UnsetEnvironment("VMX_NO_SIMD");
    EXPECT_EQ(UseAvx2(), HasAvx2());
    const PixelWorld eightBit{.flags = 0,
                              .pixels = nullptr,
                              .rowBytes = 0,
                              .width = 4,
                              .height = 4,
                              .extent = {.left = 0, .top = 0, .right = 4, .bottom = 4}};
    PixelWorld deep = eightBit;
    deep.flags = WorldFlagDeep;
    EXPECT_EQ(ChooseShiftPaths(deep, 0x4000, 0x4000).columns, &ShiftColumnsPlain);
    EXPECT_EQ(ChooseShiftPaths(eightBit, 0x4000, 0x24000).columns, &ShiftColumnsPlain);
    if (HasAvx2()) {
        EXPECT_EQ(ChooseShiftPaths(eightBit, 0x4000, 0x4000).rows, &ShiftRowsAvx2);
        EXPECT_EQ(ChooseShiftPaths(eightBit, 0x4000, -0x4000).columns, &ShiftColumnsAvx2);
        vmx::platform::SetEnvironment("VMX_NO_SIMD", "1");
        EXPECT_EQ(ChooseShiftPaths(eightBit, 0x4000, -0x4000).columns, &ShiftColumnsPlain);
        EXPECT_EQ(ChooseShiftPaths(eightBit, 0x4000, -0x4000).rows, &ShiftRowsPlain);
        vmx::platform::UnsetEnvironment("VMX_NO_SIMD");
    }
}

}  // namespace
}  // namespace vmx::test
