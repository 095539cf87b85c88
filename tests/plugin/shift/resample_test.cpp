// The four resamplers and the two dispatchers against a direct evaluation of the formula.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "plugin/shift/shift.h"
#include "tests/plugin/shift/shift_fixture.h"

namespace vmx::test {
namespace {

// Runs the resamplers and dispatchers on small worlds in test-owned memory and compares pixels and
// scratch with values computed directly from the shift formula. Direction and a depth flag pick
// the function under test, the shape of the world and the way a line is read and written, so one
// test body serves rows and columns at both depths. The line is shifted in place, so its old
// values are read before the call and fed to the reference. Further tests pin hand-worked results,
// refused arguments that must change nothing, and the dispatchers' use of the scratch.
enum class Direction { Row, Column };

using Resampler = int32_t (*)(PixelWorld*, Fixed16, int16_t, int16_t, PixelWorld*);

// Rows and columns share one signature, so a test body can call whichever function this returns
// without knowing the direction or the depth.
Resampler ResamplerFor(Direction direction, bool deep) {
    if (direction == Direction::Row) {
        return deep ? ShiftRow16 : ShiftRow8;
    }
    return deep ? ShiftColumn16 : ShiftColumn8;
}

// A world that holds `lines` parallel lines of `len` pixels in the given direction.
TestWorld MakeLineWorld(Direction direction, int32_t len, int32_t lines, bool deep, int32_t padding) {
    const int32_t flags = deep ? WorldFlagDeep : 0;
    return direction == Direction::Row ? TestWorld(len, lines, flags, padding)
                                       : TestWorld(lines, len, flags, padding);
}

// Gives four channel values per pixel in line order for both directions, so results compare
// directly with ReferenceShift whatever the memory layout.
LineValues ReadLine(TestWorld& w, Direction direction, int32_t line) {
    return direction == Direction::Row ? ReadRow(w.world, line) : ReadColumn(w.world, line);
}

// For a column, v must cover the full height of the world, because WriteColumn runs over the
// height; WriteRow takes its pixel count from v.
void WriteLine(TestWorld& w, Direction direction, int32_t line, const LineValues& v) {
    direction == Direction::Row ? WriteRow(w.world, line, v) : WriteColumn(w.world, line, v);
}

// The shift is printed as its raw 16.16 integer, so a quarter pixel, 0x4000, shows as 16384.
std::string Describe(Direction direction, bool deep, int32_t len, Fixed16 shift, int32_t padding) {
    return std::string(direction == Direction::Row ? "row" : "column") + (deep ? "16" : "8") +
           " len=" + std::to_string(len) + " shift=" + std::to_string(shift) +
           " padding=" + std::to_string(padding);
}

// Shifts line 1 of a three-line world through row 1 of a two-row scratch and demands that
// exactly the line changed, to the reference values, and that scratch row 1 holds the old
// line while scratch row 0 is untouched.
void CheckOneLine(Direction direction, bool deep, int32_t len, Fixed16 shift, int32_t padding,
                  std::mt19937& random) {
    SCOPED_TRACE(Describe(direction, deep, len, shift, padding));
    TestWorld w = MakeLineWorld(direction, len, 3, deep, padding);
    w.Randomize(random);
    // Two pixels wider than the line, so a write beyond the saved line shows up in the byte
    // comparison, and a zero-length line still gets a scratch with real rows.
    TestWorld scratch(len + 2, 2, deep ? WorldFlagDeep : 0);
    scratch.Randomize(random);

    const LineValues before = ReadLine(w, direction, 1);
    // The copy owns its bytes and points its pixels at them, so writing the expected line leaves w
    // untouched.
    TestWorld expected = w;
    WriteLine(expected, direction, 1, ReferenceShift(before, shift));
    TestWorld expectedScratch = scratch;
    // The old line is expected packed along a scratch row even when it came from a column; the two
    // pixels after it keep their random bytes.
    WriteRow(expectedScratch.world, 1, before);

    ASSERT_EQ(ResamplerFor(direction, deep)(&w.world, shift, 1, 1, &scratch.world), ShiftDone);
    // Compares the whole buffer, so a stray write to a neighbouring line, the row padding or the
    // spare row fails as well.
    EXPECT_EQ(w.bytes, expected.bytes);
    EXPECT_EQ(scratch.bytes, expectedScratch.bytes);
}

TEST(Resamplers, MatchTheFormulaForEveryLengthShiftAndPadding) {
    std::mt19937 random(20240611);
    // Negative shifts split by flooring: -0xB333 gives n = -1 and f = 65536 - 45875 = 19661, the
    // same fraction as 0x14CCD, which has n = 1. The two INT32 limits move the line wholly out of
    // range, so the result is all zeros.
    const std::vector<Fixed16> fixedShifts = {
        0,       1,       0x4000,   0x8000,   0xFFFF,   0x10000,   0x14CCD,    0x2C000,   -1,       -0x4000,
        -0x8000, -0xB333, -0x10000, -0x14CCD, -0x2C000, 7 * 65536, -9 * 65536, INT32_MAX, INT32_MIN};
    for (const Direction direction : {Direction::Row, Direction::Column}) {
        for (const bool deep : {false, true}) {
            const int pixelSize = deep ? 8 : 4;
            // The padding of 3 makes the row bytes no multiple of the pixel size. Three deep
            // pixels then take 27 bytes: rows lie 27 apart for the row pass, while ColumnPixel
            // steps 24.
            for (const int32_t padding : {0, 3 * pixelSize, 3}) {
                // Starts at zero because an empty line must still return ShiftDone, and runs
                // through consecutive lengths so that block sizes up to 40 pixels meet their
                // possible remainders.
                for (int32_t len = 0; len <= 40; ++len) {
                    std::vector<Fixed16> shifts = fixedShifts;
                    // Reaches two pixels past either end, so some shifts empty the line; the
                    // extreme, 42 * 65536, still fits in 32 bits.
                    std::uniform_int_distribution<int32_t> anyShift(-(len + 2) * 65536, (len + 2) * 65536);
                    for (int k = 0; k < 4; ++k) {
                        shifts.push_back(anyShift(random));
                    }
                    for (const Fixed16 shift : shifts) {
                        CheckOneLine(direction, deep, len, shift, padding, random);
                        // A failed ASSERT inside CheckOneLine only leaves that function, so the
                        // loops have to stop themselves at the first bad combination.
                        if (HasFailure()) {
                            return;
                        }
                    }
                }
            }
        }
    }
}

struct NamedCase {
    const char* name;
    std::vector<uint32_t> values;  // one channel value per pixel
    Fixed16 shift;
    // Must be as long as values, since both are indexed by the same pixel number.
    std::vector<uint32_t> expected;
};

TEST(Resamplers, NamedExamplesInEveryChannelDirectionAndDepth) {
    // Quarter right has n = 0 and f = 16384, so pixel 1 is a quarter of 200 plus three quarters of
    // 100, or 125. Quarter left has n = -1 and f = 49152, so pixel 0 is three quarters of 200 plus
    // a quarter of 100, or 175. For the halves, (32768 * 1 + 32768) >> 16 is exactly 1.
    const std::vector<NamedCase> cases = {
        {"quarter right", {200, 100, 0}, 0x4000, {150, 125, 25}},
        {"quarter left", {200, 100, 0}, -0x4000, {175, 75, 0}},
        {"halves round up", {1, 0, 0}, 0x8000, {1, 1, 0}},
        {"one pixel right", {10, 20, 30}, 0x10000, {0, 10, 20}},
        {"one pixel left", {10, 20, 30}, -0x10000, {20, 30, 0}},
        {"zero shift", {7, 99, 255}, 0, {7, 99, 255}},
        {"past the end", {7, 99, 255}, 3 * 65536, {0, 0, 0}},
    };
    for (const NamedCase& c : cases) {
        for (const Direction direction : {Direction::Row, Direction::Column}) {
            for (const bool deep : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + " " + Describe(direction, deep, 3, c.shift, 0));
                const auto len = static_cast<int32_t>(c.values.size());
                TestWorld w = MakeLineWorld(direction, len, 1, deep, 0);
                // Exactly as long as the line, which must be enough capacity.
                TestWorld scratch(len, 1, deep ? WorldFlagDeep : 0);
                LineValues line;
                LineValues want;
                for (size_t i = 0; i < c.values.size(); ++i) {
                    // Repeats the value in all four channels, so a channel treated differently
                    // from the others breaks the comparison.
                    line.insert(line.end(), 4, c.values[i]);
                    want.insert(want.end(), 4, c.expected[i]);
                }
                WriteLine(w, direction, 0, line);
                ASSERT_EQ(ResamplerFor(direction, deep)(&w.world, c.shift, 0, 0, &scratch.world), ShiftDone);
                EXPECT_EQ(ReadLine(w, direction, 0), want);
            }
        }
    }
}

TEST(Resamplers, SixteenBitNeighboursAtFullScaleStayThere) {
    TestWorld w(5, 1, WorldFlagDeep);
    TestWorld scratch(5, 1, WorldFlagDeep);
    WriteRow(w.world, 0, LineValues(20, 32768));
    // The weights add up to 65536, so two full neighbours sum to 65536 * 32768 + 32768, which is
    // above INT32_MAX but fits in unsigned 32 bits; shifted down it is 32768 again. Pixel 0 keeps
    // only the weight 40960 and becomes 20480.
    ASSERT_EQ(ShiftRow16(&w.world, 0x6000, 0, 0, &scratch.world), ShiftDone);
    const LineValues got = ReadRow(w.world, 0);
    // Pixel 0 takes in the zero pixel from the left; every other pixel has two full neighbours.
    EXPECT_EQ(got, ReferenceShift(LineValues(20, 32768), 0x6000));
    for (size_t i = 4; i < got.size(); ++i) {
        EXPECT_EQ(got[i], 32768u) << "channel " << i;
    }
}

// Returns true when the call left both worlds exactly as they were.
bool LeavesEverythingAlone(Resampler resampler, TestWorld& w, int16_t line, int16_t scratchRow,
                           TestWorld& scratch, int32_t expectedResult) {
    // The snapshots take the whole buffers, row padding and spare row included, not just the line
    // that was named.
    const std::vector<uint8_t> worldBefore = w.bytes;
    const std::vector<uint8_t> scratchBefore = scratch.bytes;
    const int32_t result = resampler(&w.world, 0x4000, line, scratchRow, &scratch.world);
    // Reports the actual code on a mismatch, which the bare false returned to the caller would not
    // show.
    EXPECT_EQ(result, expectedResult);
    return result == expectedResult && w.bytes == worldBefore && scratch.bytes == scratchBefore;
}

TEST(Resamplers, ScratchShorterThanTheLineChangesNothing) {
    std::mt19937 random(7);
    for (const Direction direction : {Direction::Row, Direction::Column}) {
        for (const bool deep : {false, true}) {
            SCOPED_TRACE(Describe(direction, deep, 9, 0x4000, 0));
            TestWorld w = MakeLineWorld(direction, 9, 2, deep, 0);
            w.Randomize(random);
            // One pixel short of the 9-pixel line. Its bytes start as zeros, so even a partial
            // save of the random line would normally show.
            TestWorld shortScratch(8, 1, deep ? WorldFlagDeep : 0);
            EXPECT_TRUE(LeavesEverythingAlone(ResamplerFor(direction, deep), w, 1, 0, shortScratch,
                                              ShiftScratchTooShort));
        }
    }
}

TEST(Resamplers, ScratchCapacityCountsPixelsOfTheWorldsSize) {
    std::mt19937 random(8);
    TestWorld deepWorld(10, 1, WorldFlagDeep);
    deepWorld.Randomize(random);
    // Ten 4-byte pixels hold only five 8-byte ones.
    TestWorld narrow(10, 1, 0);
    EXPECT_TRUE(LeavesEverythingAlone(ShiftRow16, deepWorld, 0, 0, narrow, ShiftScratchTooShort));

    // Twenty 4-byte pixels make 80 bytes, exactly ten 8-byte ones, so a scratch of the other depth
    // is accepted when its row has enough bytes.
    TestWorld wide(20, 1, 0);
    const LineValues before = ReadRow(deepWorld.world, 0);
    ASSERT_EQ(ShiftRow16(&deepWorld.world, -0x9000, 0, 0, &wide.world), ShiftDone);
    EXPECT_EQ(ReadRow(deepWorld.world, 0), ReferenceShift(before, -0x9000));

    TestWorld world8(10, 1, 0);
    world8.Randomize(random);
    // The reverse case: five 8-byte pixels are 40 bytes, just enough for ten 4-byte ones.
    TestWorld deepScratch(5, 1, WorldFlagDeep);
    const LineValues before8 = ReadRow(world8.world, 0);
    ASSERT_EQ(ShiftRow8(&world8.world, 0x3000, 0, 0, &deepScratch.world), ShiftDone);
    EXPECT_EQ(ReadRow(world8.world, 0), ReferenceShift(before8, 0x3000));
}

TEST(Resamplers, LinesAndScratchRowsOutsideTheirWorldsAreRefused) {
    std::mt19937 random(9);
    struct Case {
        Direction direction;
        int16_t line;
        int16_t scratchRow;
    };
    // A 4-wide, 3-tall world: rows 0 to 2, columns 0 to 3; a scratch of two rows.
    const std::vector<Case> cases = {
        {Direction::Row, 3, 0},    {Direction::Row, -1, 0},    {Direction::Row, 0, 2},
        {Direction::Row, 0, -1},   {Direction::Column, 4, 0},  {Direction::Column, -1, 0},
        {Direction::Column, 0, 2}, {Direction::Column, 3, -5},
    };
    for (const Case& c : cases) {
        for (const bool deep : {false, true}) {
            SCOPED_TRACE(Describe(c.direction, deep, 0, 0, 0) + " line=" + std::to_string(c.line) +
                         " scratchRow=" + std::to_string(c.scratchRow));
            TestWorld w(4, 3, deep ? WorldFlagDeep : 0);
            w.Randomize(random);
            // Long enough for either direction's line, so the refusal can only come from the line
            // or scratch row index.
            TestWorld scratch(8, 2, deep ? WorldFlagDeep : 0);
            EXPECT_TRUE(LeavesEverythingAlone(ResamplerFor(c.direction, deep), w, c.line, c.scratchRow,
                                              scratch, ErrBadArgument));
        }
    }
}

TEST(Dispatchers, ChooseTheDepthByTheWorldsFlagAndUseScratchRowZero) {
    std::mt19937 random(10);
    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "16-bit" : "8-bit");
        TestWorld w(6, 5, deep ? WorldFlagDeep : 0);
        w.Randomize(random);
        TestWorld scratch(7, 2, deep ? WorldFlagDeep : 0);
        scratch.Randomize(random);
        // Copied before either call and compared after both, to show that the dispatchers keep to
        // scratch row 0.
        const std::vector<uint8_t> scratchRow1 = std::vector<uint8_t>(
            RowPixel(scratch.world, 0, 1), RowPixel(scratch.world, 0, 1) + scratch.world.rowBytes);

        const LineValues row = ReadRow(w.world, 2);
        ASSERT_EQ(ShiftRow(&w.world, 0x5555, 2, &scratch.world), ShiftDone);
        EXPECT_EQ(ReadRow(w.world, 2), ReferenceShift(row, 0x5555));
        const LineValues afterRow = ReadRow(scratch.world, 0);
        // The row has 6 pixels of 4 channels, hence 24 values; the seventh scratch pixel lies
        // beyond the saved line and is not compared.
        EXPECT_EQ(LineValues(afterRow.begin(), afterRow.begin() + 24), row);

        // Has to be read after the row shift, because row 2 crosses column 4 and has already
        // changed one of its pixels.
        const LineValues column = ReadColumn(w.world, 4);
        // Splits into n = -2 and f = 0xAAAB, so this call covers a negative shift of more than one
        // pixel.
        ASSERT_EQ(ShiftColumn(&w.world, -0x15555, 4, &scratch.world), ShiftDone);
        EXPECT_EQ(ReadColumn(w.world, 4), ReferenceShift(column, -0x15555));
        const LineValues afterColumn = ReadRow(scratch.world, 0);
        // The column has 5 pixels, so 20 values; what follows them in the scratch row is left over
        // from the row call.
        EXPECT_EQ(LineValues(afterColumn.begin(), afterColumn.begin() + 20), column);

        EXPECT_EQ(std::vector<uint8_t>(RowPixel(scratch.world, 0, 1),
                                       RowPixel(scratch.world, 0, 1) + scratch.world.rowBytes),
                  scratchRow1);
    }
}

}  // namespace
}  // namespace vmx::test
