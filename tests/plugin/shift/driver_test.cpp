// SubPixelShift through our host: the scratch request, the host-call and progress sequences,
// whole-world results, and every failure path. Every case runs on the plain path and on
// the vector path (VMX_NO_SIMD set and unset).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host/host.h"
#include "plugin/shift/shift.h"
#include "simd/switch_scope.h"
#include "tests/plugin/shift/shift_fixture.h"

namespace vmx::test {
namespace {

using host::FaultMode;
using host::Host;
using host::Op;

using PathScope = VectorSwitchScope;

// What the driver asked of NewWorld, FillWorld and DisposeWorld, seen through a copy of the
// host's utilities table whose three entries record their arguments and pass them on.
struct ScratchRecord {
    int newWorldCalls = 0;
    // Start at -1, which no valid request passes, so a 0 in the record was really asked for.
    int32_t width = -1, height = -1, flags = -1;
    // Set when NewWorld succeeds; the fill and dispose wrappers compare against it to tell the
    // scratch from other worlds.
    uint8_t* scratch = nullptr;
    // Counts fills of the scratch with a null colour and a null rectangle; a fill of part of it,
    // or with a colour, goes to otherFills.
    int wholeScratchFills = 0;
    int otherFills = 0;
    int scratchDisposals = 0;
    int otherDisposals = 0;
};

// The table's entries are plain function pointers, so the wrappers reach the current Recorder
// through these globals. Two Recorders must not be alive at once: the second would take over the
// first's calls, and its end would clear the pointer.
ScratchRecord* recording = nullptr;
const HostUtilities* hostUtilities = nullptr;

// The arguments are noted before the call goes on, so a failing request is recorded too; the pixel
// pointer is kept only on success, when there is one.
ErrorCode RecordNewWorld(EffectRef effect, int32_t width, int32_t height, int32_t flags, PixelWorld* world) {
    ++recording->newWorldCalls;
    recording->width = width;
    recording->height = height;
    recording->flags = flags;
    const ErrorCode code = hostUtilities->NewWorld(effect, width, height, flags, world);
    if (code == ErrNone) {
        recording->scratch = world->pixels;
    }
    return code;
}

ErrorCode RecordFillWorld(EffectRef effect, const Pixel8* colour, const HostRect* rect, PixelWorld* world) {
    const bool wholeScratch = colour == nullptr && rect == nullptr && world->pixels == recording->scratch;
    ++(wholeScratch ? recording->wholeScratchFills : recording->otherFills);
    return hostUtilities->FillWorld(effect, colour, rect, world);
}

ErrorCode RecordDisposeWorld(EffectRef effect, PixelWorld* world) {
    // Sorted before the call is forwarded, while the world still holds the pixel pointer to
    // compare.
    ++(world->pixels == recording->scratch ? recording->scratchDisposals : recording->otherDisposals);
    return hostUtilities->DisposeWorld(effect, world);
}

class Recorder {
  public:
    // The host's table is copied before three entries are replaced, so the other entries still go
    // straight to the host. in_, original_ and table_ are initialised in the order of their
    // declaration, and in.utils is switched last, when the record and the copy are ready.
    explicit Recorder(HostInput& in) : in_(in), original_(in.utils), table_(*in.utils) {
        hostUtilities = original_;
        recording = &record;
        table_.NewWorld = RecordNewWorld;
        table_.FillWorld = RecordFillWorld;
        table_.DisposeWorld = RecordDisposeWorld;
        in_.utils = &table_;
    }
    // Must run while the HostInput still exists; it puts back the pointer, which otherwise would
    // lead into a destroyed table.
    ~Recorder() {
        in_.utils = original_;
        recording = nullptr;
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    ScratchRecord record;

  private:
    HostInput& in_;
    const HostUtilities* original_;
    HostUtilities table_;
};

std::vector<Op> Repeat(Op op, size_t times) {
    return std::vector<Op>(times, op);
}

std::vector<Op> Concat(std::initializer_list<std::vector<Op>> parts) {
    std::vector<Op> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

class Driver : public ::testing::TestWithParam<bool> {
  protected:
    // path_ is declared before host_, so the path is chosen before the host exists and the scope
    // ends after the host is gone. host_ in turn comes before in_, which is made from it. Logging
    // is turned on for the tests that compare CallLog and ProgressLog.
    Driver() : path_(GetParam()), in_(host_.NewInput()) { host_.KeepLogs(true); }

    struct RandomWorldRecipe {
        int32_t width = 0, height = 0, flags = 0;
        uint32_t seed = 0;
    };
    // The seed fixes the generator's sequence, so both path variants of a test start from the same
    // pixels.
    host::OwnedWorld RandomWorld(const RandomWorldRecipe& recipe) {
        host::OwnedWorld world = host_.MakeWorld(recipe.width, recipe.height, recipe.flags);
        std::mt19937 random(recipe.seed);
        Randomize(*world, random);
        return world;
    }

    // The host's Progress log as (count, total) pairs.
    std::vector<std::pair<int32_t, int32_t>> Progress() const {
        std::vector<std::pair<int32_t, int32_t>> events;
        for (const auto& event : host_.ProgressLog()) {
            events.emplace_back(event.count, event.total);
        }
        return events;
    }

    PathScope path_;
    Host host_;
    HostInput in_;
};

INSTANTIATE_TEST_SUITE_P(Paths, Driver, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Plain" : "Vector";
                         });

// Zero shifts return before the scratch is asked for and before progress is reported: the host
// sees no call at all.
TEST_P(Driver, BothShiftsZeroCallNothingAndChangeNothing) {
    host::OwnedWorld world = RandomWorld({.width = 9, .height = 4, .seed = 1});
    const std::vector<uint8_t> before = Snapshot(*world);
    EXPECT_EQ(Shift(&in_, {.shiftX = 0, .shiftY = 0, .progressTotal = 13}, world.get()), ErrNone);
    EXPECT_EQ(host_.TotalCalls(), 0u);
    EXPECT_EQ(Snapshot(*world), before);
}

// One scratch serves both passes, so its length follows the longer side: 640 x 480 and 480 x 640
// both need 640 + 1 pixels, and 1 x 1 needs 2.
TEST_P(Driver, AsksForOneScratchLineLongerThanTheLongestLine) {
    struct Case {
        int32_t width, height, flags, scratchWidth;
    };
    for (const Case& c : {Case{.width = 640, .height = 480, .flags = 0, .scratchWidth = 641},
                          Case{.width = 480, .height = 640, .flags = 0, .scratchWidth = 641},
                          Case{.width = 640, .height = 480, .flags = WorldFlagDeep, .scratchWidth = 641},
                          Case{.width = 1, .height = 1, .flags = 0, .scratchWidth = 2}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " flags " +
                     std::to_string(c.flags));
        host::OwnedWorld world = host_.MakeWorld(c.width, c.height, c.flags);
        const size_t liveBefore = host_.LiveWorlds();
        Recorder recorder(in_);
        ASSERT_EQ(Shift(&in_, {.shiftX = 0x3000, .shiftY = -0x3000, .progressTotal = c.width + c.height},
                        world.get()),
                  ErrNone);
        EXPECT_EQ(recorder.record.newWorldCalls, 1);
        EXPECT_EQ(recorder.record.width, c.scratchWidth);
        EXPECT_EQ(recorder.record.height, 1);
        // A 16-bit world needs 8-byte scratch pixels; the deep flag is how they are asked for.
        EXPECT_EQ(recorder.record.flags, c.flags);
        EXPECT_EQ(recorder.record.wholeScratchFills, 2);
        EXPECT_EQ(recorder.record.otherFills, 0);
        EXPECT_EQ(recorder.record.scratchDisposals, 1);
        EXPECT_EQ(recorder.record.otherDisposals, 0);
        EXPECT_EQ(host_.LiveWorlds(), liveBefore);
    }
}

TEST_P(Driver, ReportsProgressAfterEveryRowThenEveryColumn) {
    host::OwnedWorld world = RandomWorld({.width = 3, .height = 2, .seed = 2});
    // Two rows and three columns give five reports, from the base 10 up to 14. The total is handed
    // on as given: 99 doesn't match the five lines and isn't corrected.
    ASSERT_EQ(Shift(&in_, {.shiftX = 0x4000, .shiftY = 0x4000, .progressBase = 10, .progressTotal = 99},
                    world.get()),
              ErrNone);
    EXPECT_EQ(Progress(),
              (std::vector<std::pair<int32_t, int32_t>>{{10, 99}, {11, 99}, {12, 99}, {13, 99}, {14, 99}}));
    EXPECT_EQ(host_.CallLog(), Concat({{Op::NewWorld, Op::FillWorld},
                                       Repeat(Op::Progress, 2),
                                       {Op::FillWorld},
                                       Repeat(Op::Progress, 3),
                                       {Op::DisposeWorld}}));
}

TEST_P(Driver, AnEmptyWorldStillGetsItsScratchAndItsColumnProgress) {
    // With height 0 the longer side is 5, so the scratch has 6 pixels. There is no row to report,
    // so the two fills follow each other, and the five columns are still counted from 0 to 4.
    host::OwnedWorld world = host_.MakeWorld(5, 0, 0);
    Recorder recorder(in_);
    ASSERT_EQ(Shift(&in_, {.shiftX = 0x8000, .shiftY = 0x8000, .progressTotal = 5}, world.get()), ErrNone);
    EXPECT_EQ(recorder.record.width, 6);
    EXPECT_EQ(Progress(), (std::vector<std::pair<int32_t, int32_t>>{{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}}));
    EXPECT_EQ(
        host_.CallLog(),
        Concat({{Op::NewWorld, Op::FillWorld, Op::FillWorld}, Repeat(Op::Progress, 5), {Op::DisposeWorld}}));
}

// Sizes around the vector path's widths and segment counts, and both orientations.
struct WorldCase {
    int32_t width, height;
};
const std::vector<WorldCase> kWorlds = {{1, 1},  {2, 3},  {7, 5},    {16, 16}, {33, 17},
                                        {5, 41}, {64, 9}, {100, 37}, {3, 200}, {257, 6}};
// 0x10000 is a shift of one whole pixel. The list has pure fractions, whole shifts with no
// fraction, such as 0x10000 and -0x30000, mixed ones such as 0x1A000, which is 1.625, and the
// edges 0xFFFF and -1, one step from a whole number. Two pairs leave one direction at zero.
const std::vector<std::pair<Fixed16, Fixed16>> kShifts = {
    {0x4CCC, -0xB333},   {-0x4CCC, 0xB333},   {0x8000, 0x8000},  {0, 0x2000},  {0x2000, 0},
    {0x10000, -0x10000}, {0x1A000, -0x2F000}, {-0x7FFF, 0x7FFF}, {0xFFFF, -1}, {-0x30000, 0x50001},
};

// Two paddings, two pixel depths, ten sizes and ten shift pairs give 400 runs on each path, with a
// new seed for each run. ASSERT ends the test at the first difference, where the trace names the
// exact combination.
TEST_P(Driver, ShiftsWholeWorldsLikeTheFormulaOnEveryRowThenEveryColumn) {
    uint32_t seed = 100;
    for (const int32_t padding : {0, 20}) {
        host_.SetRowPadding(padding);
        for (const int32_t flags : {0, static_cast<int32_t>(WorldFlagDeep)}) {
            for (const WorldCase& size : kWorlds) {
                for (const auto& [shiftX, shiftY] : kShifts) {
                    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " flags " +
                                 std::to_string(flags) + " padding " + std::to_string(padding) + " shift " +
                                 std::to_string(shiftX) + "," + std::to_string(shiftY));
                    host::OwnedWorld world = RandomWorld(
                        {.width = size.width, .height = size.height, .flags = flags, .seed = ++seed});
                    // Built with the host world's own row length, by passing what rowBytes has
                    // beyond the pixel bytes as padding. The two buffers then have the same
                    // layout, so one memcpy carries the picture over and the snapshots can be
                    // compared byte for byte.
                    TestWorld expected(size.width, size.height, flags,
                                       world->rowBytes - size.width * PixelSizeOf(flags));
                    std::memcpy(expected.bytes.data(), world->pixels, Snapshot(*world).size());
                    ReferenceShiftWorld(expected.world, shiftX, shiftY);
                    host_.ResetCounts();
                    ASSERT_EQ(
                        Shift(&in_,
                              {.shiftX = shiftX, .shiftY = shiftY, .progressTotal = size.width + size.height},
                              world.get()),
                        ErrNone);
                    ASSERT_EQ(Snapshot(*world), Snapshot(expected.world));
                    ASSERT_EQ(host_.CallCount(Op::Progress), static_cast<uint64_t>(size.width + size.height));
                }
            }
        }
    }
}

// At every Progress call the line it reports is finished: rows row-shifted, columns
// shifted in both directions.
TEST_P(Driver, EachLineIsFinishedWhenItsProgressIsReported) {
    for (const auto& [shiftX, shiftY] :
         {std::pair{0x6000, -0x3000}, std::pair{-0x9000, 0xC000}, std::pair{0, 0x5000}}) {
        host::OwnedWorld world = RandomWorld({.width = 29, .height = 13, .seed = 7});
        // Two expected pictures are needed: a row is final for the first pass when it is reported,
        // but the column pass changes it again later.
        TestWorld afterRows(29, 13, 0, world->rowBytes - 29 * 4);
        std::memcpy(afterRows.bytes.data(), world->pixels, Snapshot(*world).size());
        ReferenceShiftWorld(afterRows.world, shiftX, 0);
        TestWorld afterAll = afterRows;
        ReferenceShiftWorld(afterAll.world, 0, shiftY);
        const PixelWorld* shifted = world.get();
        int32_t wrongLines = 0;
        // Reports 0 to 12 are rows and 13 to 41 columns, so count 13 means column 0. The observer
        // runs inside Shift and sees the world half done; returning ErrNone lets the work go on.
        host_.SetProgressObserver([&](int32_t count, int32_t) {
            const bool right =
                count < 13 ? ReadRow(*shifted, count) == ReadRow(afterRows.world, count)
                           : ReadColumn(*shifted, count - 13) == ReadColumn(afterAll.world, count - 13);
            wrongLines += right ? 0 : 1;
            return ErrNone;
        });
        ASSERT_EQ(Shift(&in_, {.shiftX = shiftX, .shiftY = shiftY, .progressTotal = 42}, world.get()),
                  ErrNone);
        EXPECT_EQ(wrongLines, 0) << "shift " << shiftX << "," << shiftY;
        EXPECT_EQ(Snapshot(*world), Snapshot(afterAll.world));
    }
}

TEST_P(Driver, ZeroHorizontalShiftLeavesTheRowsButStillReportsThem) {
    host::OwnedWorld world = RandomWorld({.width = 6, .height = 4, .seed = 3});
    const std::vector<uint8_t> before = Snapshot(*world);
    const PixelWorld* shifted = world.get();
    int rowReportsOnUnchangedWorld = 0;
    host_.SetProgressObserver([&](int32_t count, int32_t) {
        // Each of the four row reports must find the picture untouched; the column reports, with
        // counts 4 to 9, don't add to the number.
        rowReportsOnUnchangedWorld += count < 4 && Snapshot(*shifted) == before ? 1 : 0;
        return ErrNone;
    });
    ASSERT_EQ(Shift(&in_, {.shiftY = 0x4000, .progressTotal = 10}, world.get()), ErrNone);
    EXPECT_EQ(rowReportsOnUnchangedWorld, 4);
    EXPECT_EQ(host_.CallCount(Op::Progress), 10u);
}

// The expected world after `progressCalls` Progress calls of a run that ended there: the
// line reported last was shifted before its report, lines after it were not touched.
void ExpectPartialShift(const PixelWorld& world, const std::vector<uint8_t>& original, Fixed16 shiftX,
                        Fixed16 shiftY, size_t progressCalls) {
    TestWorld expected(world.width, world.height, world.flags,
                       world.rowBytes - world.width * PixelSizeOf(world.flags));
    std::memcpy(expected.bytes.data(), original.data(), original.size());
    const auto calls = static_cast<int32_t>(progressCalls);
    // Calls are shared out in working order: rows first, up to the height, and the rest to
    // columns. For a 37 x 11 world, 15 calls mean 11 rows and 4 columns; 8 calls mean 8 rows and
    // no column, where max keeps the difference from going below zero.
    ReferenceShiftWorld(expected.world, shiftX, shiftY, std::min(calls, world.height),
                        std::max(0, calls - world.height));
    EXPECT_EQ(Snapshot(world), Snapshot(expected.world)) << "after " << progressCalls << " progress calls";
}

TEST_P(Driver, StopsAtAnyProgressWithTheLinesDoneShiftedAndTheRestUnchanged) {
    // Whole parts 0 and -1 in the column pass, the two the vector path takes.
    for (const auto& [shiftX, shiftY] : {std::pair{0x4CCC, -0xB333}, std::pair{-0x2000, 0x3000}}) {
        for (int32_t stopAt = 1; stopAt <= 37 + 11; ++stopAt) {
            SCOPED_TRACE("stop at progress call " + std::to_string(stopAt));
            host::OwnedWorld world =
                RandomWorld({.width = 37, .height = 11, .seed = static_cast<uint32_t>(stopAt)});
            const std::vector<uint8_t> original = Snapshot(*world);
            const size_t liveBefore = host_.LiveWorlds();
            host_.ResetCounts();
            host_.ClearFaults();
            host_.FailCall(Op::Progress, static_cast<uint64_t>(stopAt), ErrInterrupted);
            ASSERT_EQ(Shift(&in_, {.shiftX = shiftX, .shiftY = shiftY, .progressTotal = 48}, world.get()),
                      ErrInterrupted);
            EXPECT_EQ(host_.CallCount(Op::Progress), static_cast<uint64_t>(stopAt));
            EXPECT_EQ(host_.CallLog().back(), Op::DisposeWorld);
            // The second fill follows the last row's report. A stop at call 11 is that very report
            // and leaves one fill; a stop at 12 is in the first column, after the second fill.
            EXPECT_EQ(host_.CallCount(Op::FillWorld), stopAt <= 11 ? 1u : 2u);
            EXPECT_EQ(host_.LiveWorlds(), liveBefore);
            ExpectPartialShift(*world, original, shiftX, shiftY, static_cast<size_t>(stopAt));
        }
    }
}

TEST_P(Driver, NamedFailuresEndTheWorkAndStillReleaseTheScratch) {
    struct Case {
        const char* name;
        Op op;
        uint64_t nth;
        std::vector<Op> calls;  // the whole call log of a 4 x 3 world
    };
    const std::vector<Case> cases = {
        {"NewWorld", Op::NewWorld, 1, {Op::NewWorld}},
        {"first FillWorld", Op::FillWorld, 1, {Op::NewWorld, Op::FillWorld, Op::DisposeWorld}},
        {"second FillWorld", Op::FillWorld, 2,
         Concat({{Op::NewWorld, Op::FillWorld}, Repeat(Op::Progress, 3), {Op::FillWorld, Op::DisposeWorld}})},
        {"first row's Progress",
         Op::Progress,
         1,
         {Op::NewWorld, Op::FillWorld, Op::Progress, Op::DisposeWorld}},
        {"DisposeWorld", Op::DisposeWorld, 1,
         Concat({{Op::NewWorld, Op::FillWorld},
                 Repeat(Op::Progress, 3),
                 {Op::FillWorld},
                 Repeat(Op::Progress, 4),
                 {Op::DisposeWorld}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::OwnedWorld world = RandomWorld({.width = 4, .height = 3, .seed = 11});
        const std::vector<uint8_t> original = Snapshot(*world);
        const size_t liveBefore = host_.LiveWorlds();
        // Empties the logs along with the counts: the comparison below takes the log to start with
        // this run's NewWorld.
        host_.ResetCounts();
        host_.ClearFaults();
        host_.FailCall(c.op, c.nth, ErrOutOfMemory);
        EXPECT_EQ(Shift(&in_, {.shiftX = 0x5000, .shiftY = -0x5000, .progressTotal = 7}, world.get()),
                  ErrOutOfMemory);
        EXPECT_EQ(host_.CallLog(), c.calls);
        // The count returns to its old value even when DisposeWorld is the call that fails.
        EXPECT_EQ(host_.LiveWorlds(), liveBefore);
        // The log's length tells how many lines are finished. When the second fill fails it is 3,
        // so the rows are shifted and the columns aren't; when DisposeWorld fails it is 7, and the
        // whole result stands although an error comes back.
        ExpectPartialShift(*world, original, 0x5000, -0x5000, host_.ProgressLog().size());
    }
}

TEST_P(Driver, AFailureBeforeDisposeWorldWinsOverDisposeWorldsOwnFailure) {
    host::OwnedWorld world = RandomWorld({.width = 4, .height = 3, .seed = 12});
    // Call 5 is the second of the four columns, after the three rows. Both faults do fire, as the
    // count of two shows, yet the earlier code is the one returned.
    host_.FailCall(Op::Progress, 5, ErrInterrupted);
    host_.FailCall(Op::DisposeWorld, 1, ErrOutOfMemory);
    EXPECT_EQ(Shift(&in_, {.shiftX = 0x5000, .shiftY = -0x5000, .progressTotal = 7}, world.get()),
              ErrInterrupted);
    EXPECT_EQ(host_.CallLog().back(), Op::DisposeWorld);
    EXPECT_EQ(host_.FaultsInjected(), 2u);
}

// Fail the nth host call for n = 1, 2, ... until a run goes through, once and from then on:
// the injected code comes back, the scratch is always released, and the world holds exactly
// the lines that were reported.
TEST_P(Driver, AnyFailingHostCallIsReturnedWithTheScratchReleased) {
    for (const FaultMode mode : {FaultMode::Once, FaultMode::Persistent}) {
        // A full run makes 18 calls: one NewWorld, two fills, 14 reports and one DisposeWorld. So
        // a fault fires for n = 1 to 18, and at n = 19 none does and the loop ends.
        for (uint64_t nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(mode == FaultMode::Once ? "once" : "persistent") + " at call " +
                         std::to_string(nth));
            host::OwnedWorld world =
                RandomWorld({.width = 9, .height = 5, .seed = static_cast<uint32_t>(nth)});
            const std::vector<uint8_t> original = Snapshot(*world);
            const size_t liveBefore = host_.LiveWorlds();
            host_.ResetCounts();
            host_.ClearFaults();
            host_.FailAnyCall(nth, 61, mode);
            const ErrorCode result =
                Shift(&in_, {.shiftX = -0x1800, .shiftY = 0x6800, .progressBase = 3, .progressTotal = 20},
                      world.get());
            EXPECT_EQ(host_.LiveWorlds(), liveBefore);
            EXPECT_EQ(host_.CallCount(Op::NewWorld), 1u);
            if (host_.FaultsInjected() == 0) {
                EXPECT_EQ(result, ErrNone);
                EXPECT_EQ(nth, host_.TotalCalls() + 1);
                ExpectPartialShift(*world, original, -0x1800, 0x6800, 14);
                break;
            }
            EXPECT_EQ(result, 61);
            // The one case without a DisposeWorld is a failed NewWorld, which left nothing to
            // release.
            if (host_.CallCount(Op::DisposeWorld) == 0) {
                EXPECT_EQ(host_.CallLog(), std::vector<Op>{Op::NewWorld});
            } else {
                EXPECT_EQ(host_.CallLog().back(), Op::DisposeWorld);
            }
            ExpectPartialShift(*world, original, -0x1800, 0x6800, host_.ProgressLog().size());
            // Keeps the loop from running for ever if faults went on firing; the expected end is
            // far below 100.
            ASSERT_LT(nth, 100u);
        }
    }
}

TEST(DriverLimits, WorldsBeyondTheSixteenBitLimitAreRefusedBeforeAnyHostCall) {
    Host host;
    HostInput in = host.NewInput();
    // 32768 is one more than the largest signed 16-bit value, and either side alone is enough for
    // a refusal.
    for (const auto& [width, height] : {std::pair{32768, 1}, std::pair{1, 32768}}) {
        host::OwnedWorld world = host.MakeWorld(width, height, 0);
        host.ResetCounts();
        EXPECT_EQ(
            Shift(&in, {.shiftX = 0x4000, .shiftY = 0x4000, .progressTotal = width + height}, world.get()),
            ErrBadArgument);
        EXPECT_EQ(host.TotalCalls(), 0u);
        // Nothing to do needs nothing checked.
        EXPECT_EQ(Shift(&in, {.shiftX = 0, .shiftY = 0, .progressTotal = width + height}, world.get()),
                  ErrNone);
    }
    // Has no pixels at all, so the refusal must come before the picture is read; the one non-zero
    // shift is enough to bring the size check into play.
    PixelWorld negative{.flags = 0,
                        .pixels = nullptr,
                        .rowBytes = 0,
                        .width = -1,
                        .height = 3,
                        .extent = {.left = 0, .top = 0, .right = 0, .bottom = 0}};
    EXPECT_EQ(Shift(&in, {.shiftX = 0x4000, .progressTotal = 2}, &negative), ErrBadArgument);
    EXPECT_EQ(host.TotalCalls(), 0u);
}

TEST(DriverLimits, TheLongestLinesWithinTheLimitAreShifted) {
    Host host;
    HostInput in = host.NewInput();
    // 32767 is the longest side accepted. By the longest-plus-one rule its scratch is 32768 pixels
    // wide, so the limit applies to the world and not to the scratch.
    for (const auto& [width, height] : {std::pair{32767, 2}, std::pair{2, 32767}}) {
        host::OwnedWorld world = host.MakeWorld(width, height, 0);
        std::mt19937 random(5);
        Randomize(*world, random);
        TestWorld expected(width, height, 0, world->rowBytes - width * 4);
        std::memcpy(expected.bytes.data(), world->pixels, Snapshot(*world).size());
        ReferenceShiftWorld(expected.world, -0x4000, 0x7000);
        ASSERT_EQ(
            Shift(&in, {.shiftX = -0x4000, .shiftY = 0x7000, .progressTotal = width + height}, world.get()),
            ErrNone);
        EXPECT_EQ(Snapshot(*world), Snapshot(expected.world));
    }
}

}  // namespace
}  // namespace vmx::test
