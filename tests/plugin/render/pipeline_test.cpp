// The render's steps: what it derives, where the copy lands, the progress it reports and how
// each failing step ends the frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "plugin/render/render.h"
#include "tests/fixture/plugin_fixture.h"

namespace vmx::testing {
namespace {

// Offers two ways into the render: Plan asks for the derived numbers without drawing, while tests
// that need pixels or host calls go through the fixture's Render.
class PipelineTest : public EffectTest {
protected:
    RenderPlan Plan(const PixelWorld& input, const Controls& c, int32_t quality, int32_t outW, int32_t outH,
                    int32_t originX, int32_t originY, Ratio across = {1, 1}, Ratio down = {1, 1}) {
        std::vector<ParamRecord> values = Values(c);
        ParamRecord layer{};
        layer.type = ParamTypeLayer;
        layer.u.layer = input;
        // The order is the one parameter set-up declares, with the layer in front: colour, angle,
        // distance, blur, intensity. The pointers lead into locals, which live until the plan has
        // been returned.
        ParamRecord* params[6] = {&layer, &values[0], &values[1], &values[2], &values[3], &values[4]};
        host::HostScope scope(host_);
        HostInput in = host_.NewInput();
        in.quality = quality;
        in.originX = originX;
        in.originY = originY;
        in.downsampleX = across;
        in.downsampleY = down;
        // Width and height are the only fields filled in; no pixels stand behind this world, as
        // planning works from sizes.
        PixelWorld output{};
        output.width = outW;
        output.height = outH;
        return PlanRender(&in, params, &output);
    }

    // A layer with an opaque block in the middle and a transparent rim.
    host::OwnedWorld Block(int32_t width, int32_t height, int32_t rim) {
        host::OwnedWorld world = host_.MakeWorld(width, height);
        // The rim is left out on all four sides, so a 12 by 12 block with a rim of 3 is opaque
        // from 3 to 8 on both axes. A rim of half the size or more leaves nothing to fill.
        for (int32_t y = rim; y < height - rim; ++y)
            for (int32_t x = rim; x < width - rim; ++x) world.At8(x, y) = Pixel8{255, 10, 20, 30};
        return world;
    }
};

TEST_F(PipelineTest, WorkedExampleWithoutBlur) {
    host::OwnedWorld input = host_.MakeWorld(100, 80);
    const RenderPlan plan = Plan(*input, {120, 5, 0, 0}, 1, 105, 84, 0, 0);
    EXPECT_EQ(plan.offset.offsetX, 283779);
    EXPECT_EQ(plan.offset.offsetY, 163840);
    // The offset splits into whole pixels for the copy and a remainder for the resampling: 283779
    // is 4 * 65536 + 21635, and 163840 is 2 * 65536 + 32768.
    EXPECT_EQ(plan.wholeX, 4);
    EXPECT_EQ(plan.wholeY, 2);
    EXPECT_EQ(plan.fractionX, 21635);
    EXPECT_EQ(plan.fractionY, 32768);
    // The colouring counts the 84 output rows and the shift counts 105 columns plus 84 rows, which
    // makes 273.
    EXPECT_EQ(plan.progressTotal, 273);
    EXPECT_FALSE(plan.blurred);
    const HostRect expected{4, 2, 104, 82};
    EXPECT_EQ(std::memcmp(&plan.copy.destination, &expected, sizeof expected), 0);
    const HostRect source{0, 0, 100, 80};
    EXPECT_EQ(std::memcmp(&plan.copy.source, &source, sizeof source), 0);
}

TEST_F(PipelineTest, WorkedExampleWithBlur) {
    host::OwnedWorld input = host_.MakeWorld(100, 80);
    const RenderPlan plan = Plan(*input, {120, 5, 5, 0}, 1, 115, 94, 5, 5);
    // The origin is added to the whole offset: 5 + 4 across and 5 + 2 down. The size stays that of
    // the 100 by 80 layer.
    const HostRect expected{9, 7, 109, 87};
    EXPECT_EQ(std::memcmp(&plan.copy.destination, &expected, sizeof expected), 0);
    EXPECT_EQ(plan.blurAmount, 327680);
    // The blur adds a share as large as the shift's: 94 for the colouring, then 209 for the shift
    // and 209 for the blur, where 209 is 115 + 94.
    EXPECT_EQ(plan.progressTotal, 512);
    EXPECT_TRUE(plan.blurred);
    // Only quality 1 is high: any other value is draft, without the shift's share.
    for (const int32_t quality : {0, 2, -1, 257}) {
        // 257 has 1 in its low byte, so it would pass for high quality if the value were narrowed
        // before the comparison.
        SCOPED_TRACE(quality);
        const RenderPlan draft = Plan(*input, {120, 5, 5, 0}, quality, 115, 94, 5, 5);
        EXPECT_FALSE(draft.highQuality);
        EXPECT_EQ(draft.progressTotal, 94 + 209);
    }
}

// The raw Blur value decides whether the blur runs, however small the amount it rounds to.
TEST_F(PipelineTest, TheSmallestRawBlurStillBlurs) {
    host::OwnedWorld input = host_.MakeWorld(100, 80);
    const RenderPlan plan = Plan(*input, {120, 5, 1.0 / 65536, 0}, 1, 105, 84, 0, 0);
    EXPECT_TRUE(plan.blurred);
    EXPECT_EQ(plan.blurAmount, 1);
    // Colouring, shift and blur: an amount of 1/65536 pixel takes the same full share as a large
    // one.
    EXPECT_EQ(plan.progressTotal, 84 + 189 + 189);
    const RenderPlan half = Plan(*input, {120, 5, 1.0 / 65536, 0}, 1, 105, 84, 0, 0, {1, 2}, {1, 2});
    EXPECT_TRUE(half.blurred);
    EXPECT_EQ(half.blurAmount, 1);  // half of 1/65536 rounds away from zero
    // A quarter of it rounds to no amount at all, and the blur still runs with its share.
    const RenderPlan quarter = Plan(*input, {120, 5, 1.0 / 65536, 0}, 1, 30, 24, 0, 0, {1, 4}, {1, 4});
    EXPECT_TRUE(quarter.blurred);
    EXPECT_EQ(quarter.blurAmount, 0);
    EXPECT_EQ(quarter.progressTotal, 24 + 2 * (30 + 24));
}

// Each axis takes its own factor: the offset across by the horizontal one, down by the
// vertical one, the blur amount by their mean.
TEST_F(PipelineTest, UnequalFactorsScaleEachAxisByItsOwn) {
    // The output size and origin are held constant below, so the differences between cases come
    // from the controls and the two factors.
    struct Case {
        Controls controls;
        Ratio across, down;
        Fixed16 offsetX, offsetY;
        int32_t wholeX, wholeY;
        Fixed16 fractionX, fractionY, blurAmount;
    };
    // In the third case the mean of 2/5 and 3/7 is 0.4143, and 5 times that is 2.0714 pixels, or
    // 135753. In the fourth the upward offset splits as -5 * 65536 - 12855, so whole part and
    // fraction carry the same sign.
    const Case cases[] = {
        {{120, 5, 0, 0}, {1, 2}, {1, 3}, 141890, 54613, 2, 0, 10818, 54613, 0},
        {{120, 5, 0, 0}, {1, 3}, {1, 2}, 94593, 81920, 1, 1, 29057, 16384, 0},
        {{120, 5, 5, 0}, {2, 5}, {3, 7}, 113512, 70217, 1, 1, 47976, 4681, 135753},
        {{30, 12, 2.5, 0}, {5, 6}, {1, 2}, 327680, -340535, 5, -5, 0, -12855, 109227},
        {{210, 40, 0, 0}, {3, 4}, {2, 9}, -983040, 504496, -15, 7, 0, 45744, 0},
    };
    host::OwnedWorld input = host_.MakeWorld(100, 80);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.across.num << "/" << c.across.den << " across, " << c.down.num
                                          << "/" << c.down.den << " down");
        const RenderPlan plan = Plan(*input, c.controls, 1, 120, 100, 0, 0, c.across, c.down);
        EXPECT_EQ(plan.offset.offsetX, c.offsetX);
        EXPECT_EQ(plan.offset.offsetY, c.offsetY);
        EXPECT_EQ(plan.wholeX, c.wholeX);
        EXPECT_EQ(plan.wholeY, c.wholeY);
        EXPECT_EQ(plan.fractionX, c.fractionX);
        EXPECT_EQ(plan.fractionY, c.fractionY);
        EXPECT_EQ(plan.blurAmount, c.blurAmount);
    }
}

// The split truncates toward zero: -98304 is one pixel and a half to the left, giving -1 and
// -32768. Rounding down would give -2 and +32768, and the copy would land one pixel further left.
TEST_F(PipelineTest, NegativeOffsetsKeepNegativeFractions) {
    host::OwnedWorld input = host_.MakeWorld(10, 10);
    const RenderPlan plan = Plan(*input, {270, 1.5, 0, 0}, 1, 13, 11, 2, 0);
    EXPECT_EQ(plan.offset.offsetX, -98304);
    EXPECT_EQ(plan.wholeX, -1);
    EXPECT_EQ(plan.fractionX, -32768);
}

// What is cut off the destination is cut off the source on the same side, so the copy stays one to
// one. This runs on the placement function alone and needs no host.
TEST(LayerPlacement, ClipsEachSideAndMovesTheSourceWithIt) {
    struct Case {
        HostRect extent;
        int32_t dx, dy, w, h;
        HostRect source, destination;
    };
    // With dx 15 in a width of 20, five columns fit: the destination ends at 20 and the source at
    // 5. With dx -3 the destination starts at 0 and the source at 3, which skips the columns that
    // fell off the left.
    const Case cases[] = {
        {{0, 0, 10, 10}, 2, 3, 20, 20, {0, 0, 10, 10}, {2, 3, 12, 13}},
        {{0, 0, 10, 10}, 15, 0, 20, 20, {0, 0, 5, 10}, {15, 0, 20, 10}},
        {{0, 0, 10, 10}, 0, 16, 20, 20, {0, 0, 10, 4}, {0, 16, 10, 20}},
        {{0, 0, 10, 10}, -3, -4, 20, 20, {3, 4, 10, 10}, {0, 0, 7, 6}},
        // Beyond the output altogether: the rectangles come out inverted and copy nothing.
        {{35000, 0, 40000, 1}, 0, 0, 30000, 5, {35000, 0, 30000, 1}, {35000, 0, 30000, 1}},
    };
    for (const Case& c : cases) {
        const CopyRectangles r = PlaceLayer(c.extent, c.dx, c.dy, c.w, c.h);
        // HostRect is compared as raw bytes, so the four edges must match exactly, also in the
        // inverted case, where the right edge is smaller than the left.
        EXPECT_EQ(std::memcmp(&r.source, &c.source, sizeof(HostRect)), 0) << r.source.left << " " << r.source.right;
        EXPECT_EQ(std::memcmp(&r.destination, &c.destination, sizeof(HostRect)), 0);
    }
}

// The output is 115 by 94, so the shift and the blur have shares of 209 each and the colouring 94,
// together 512.
TEST_F(PipelineTest, ProgressRunsFromTheShiftThroughTheColouringAgainstOneTotal) {
    host::OwnedWorld input = Block(100, 80, 10);
    host_.ResetCounts();
    const host::Frame frame = Render(*input, {120, 5, 5, 0});
    ASSERT_EQ(frame.code, ErrNone);
    const auto log = host_.ProgressLog();
    ASSERT_FALSE(log.empty());
    for (const auto& event : log) EXPECT_EQ(event.total, 512);
    // The shift reports 0 .. 208, one per row and column; the colouring starts at 418.
    for (int32_t i = 0; i < 209; ++i) ASSERT_EQ(log[static_cast<size_t>(i)].count, i);
    ASSERT_GT(log.size(), 209u);
    // The entry right after the shift's last is already past 209 + 209, so the blur makes no
    // reports of its own and its share is passed over in one jump.
    EXPECT_GT(log[209].count, 418);
    EXPECT_EQ(log.back().count, 512);
    // Equal neighbours pass this check; what it rules out is a count that goes backwards.
    EXPECT_TRUE(std::is_sorted(log.begin(), log.end(), [](auto a, auto b) { return a.count < b.count; }));
}

// With no blur and no fractional shift the total is just the 84 output rows.
TEST_F(PipelineTest, DraftQualityReportsOnlyTheColouring) {
    host::OwnedWorld input = Block(100, 80, 10);
    for (const int32_t quality : {0, 2}) {
        SCOPED_TRACE(quality);
        host_.ResetCounts();
        ASSERT_EQ(Render(*input, {120, 5, 0, 0}, quality).code, ErrNone);
        const auto log = host_.ProgressLog();
        ASSERT_FALSE(log.empty());
        EXPECT_GT(log.front().count, 0);
        EXPECT_EQ(log.back().count, 84);
        EXPECT_EQ(log.back().total, 84);
        // The fractional shift is the step that needs a scratch world, and draft quality leaves it
        // out.
        EXPECT_EQ(host_.CallCount(host::Op::NewWorld), 0u);
    }
}

// The distance is a whole number and the quality is draft, so the single marked pixel moves
// without being spread over its neighbours.
TEST_F(PipelineTest, AnglesMoveTheCopyUpRightDownAndLeft) {
    struct Case {
        double angle;
        int32_t dx, dy;
    };
    const Case cases[] = {{0, 0, -3}, {90, 3, 0}, {180, 0, 3}, {270, -3, 0}};
    host::OwnedWorld input = host_.MakeWorld(7, 7);
    input.At8(3, 3) = Pixel8{255, 0, 0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.angle);
        const host::Frame frame = Render(*input, {c.angle, 3, 0, 0}, 0);
        ASSERT_EQ(frame.code, ErrNone);
        int found = 0;
        for (int32_t y = 0; y < frame.output->height; ++y) {
            for (int32_t x = 0; x < frame.output->width; ++x) {
                // The shadow is the complement of the layer's alpha: the opaque input pixel is the
                // one place that ends up with alpha 0.
                if (frame.output.At8(x, y).alpha != 0) continue;
                ++found;
                // Subtracting the origin turns output positions back into layer positions, where
                // the mark started at 3, 3.
                EXPECT_EQ(x - frame.originX, 3 + c.dx);
                EXPECT_EQ(y - frame.originY, 3 + c.dy);
            }
        }
        EXPECT_EQ(found, 1);
    }
}

TEST_F(PipelineTest, DraftQualityDropsTheFraction) {
    host::OwnedWorld input = Block(12, 12, 3);
    // 4.33 pixels to the right; every quality but 1 is draft.
    for (const int32_t quality : {0, 2}) {
        SCOPED_TRACE(quality);
        const host::Frame draft = Render(*input, {90, 4.33, 0, 0}, quality);
        ASSERT_EQ(draft.code, ErrNone);
        for (int32_t y = 0; y < draft.output->height; ++y) {
            for (int32_t x = 0; x < draft.output->width; ++x) {
                // Undoes the origin and the whole shift of 4, giving the layer position this
                // output pixel was copied from. There is no vertical shift at 90 degrees.
                const int32_t ix = x - draft.originX - 4, iy = y - draft.originY;
                const bool inside = ix >= 3 && ix < 9 && iy >= 3 && iy < 9;
                ASSERT_EQ(draft.output.At8(x, y).alpha, inside ? 0 : 255) << x << "," << y;
            }
        }
    }
    const host::Frame high = Render(*input, {90, 4.33, 0, 0}, 1);
    ASSERT_EQ(high.code, ErrNone);
    int partial = 0;
    for (int32_t x = 0; x < high.output->width; ++x) {
        // Layer row 5 runs through the middle of the block, whose rows are 3 to 8, so its top and
        // bottom edges play no part.
        const uint8_t a = high.output.At8(x, high.originY + 5).alpha;
        partial += a != 0 && a != 255;
    }
    // The shift of 4.33 leaves the first column of the block about two thirds covered and spills
    // about one third into the column after its last.
    EXPECT_EQ(partial, 2);  // both vertical edges of the block fall between pixels
}

TEST_F(PipelineTest, WithoutBlurOrDistanceTheAlphaIsComplementedAndTheColourEverywhere) {
    host::OwnedWorld input = host_.MakeWorld(9, 6);
    // The largest value is 8 * 28 + 5 = 229, so no sum wraps in a byte and neighbouring pixels
    // differ.
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 9; ++x) input.At8(x, y) = Pixel8{static_cast<uint8_t>(x * 28 + y), 1, 2, 3};
    const host::Frame frame = Render(*input, {120, 0, 0, 0, Pixel8{255, 200, 100, 50}});
    ASSERT_EQ(frame.code, ErrNone);
    ASSERT_EQ(frame.output->width, 10);
    ASSERT_EQ(frame.output->height, 7);
    for (int32_t y = 0; y < 7; ++y) {
        for (int32_t x = 0; x < 10; ++x) {
            const Pixel8 p = frame.output.At8(x, y);
            // The output is one pixel larger each way than the layer. That extra column and row
            // have nothing under them, so their alpha is the complement of zero, while the colour
            // is written there as elsewhere.
            const uint8_t expected = x < 9 && y < 6 ? static_cast<uint8_t>(255 - (x * 28 + y)) : 255;
            EXPECT_EQ(p.alpha, expected) << x << "," << y;
            EXPECT_EQ(p.red, 200);
            EXPECT_EQ(p.green, 100);
            EXPECT_EQ(p.blue, 50);
        }
    }
}

TEST_F(PipelineTest, AnInputBeyondTheLimitedOutputCopiesNothingAndStillRenders) {
    host::OwnedWorld input = host_.MakeWorld(40000, 1);
    // The extent leaves only columns from 35000 on to be copied. The computed width of 40001 is
    // limited to 30000, so the source and destination rectangles come out inverted.
    input->extent = HostRect{35000, 0, 40000, 1};
    const host::Frame frame = Render(*input, {120, 0, 0, 0});
    ASSERT_EQ(frame.code, ErrNone);
    ASSERT_EQ(frame.output->width, 30000);
    // Samples 31 columns across the row; full alpha is what an empty, complemented frame holds.
    for (int32_t x = 0; x < 30000; x += 997) EXPECT_EQ(frame.output.At8(x, 0).alpha, 255);
}

// The cases follow the order of the steps: clear, copy, scratch world and shift, blur, colouring.
// A call of the next step that was not reached proves that the frame stopped where the fault was
// placed.
TEST_F(PipelineTest, EachFailingStepEndsTheFrameWithItsCode) {
    host::OwnedWorld input = Block(20, 16, 4);
    struct Case {
        const char* what;
        host::Op op;
        uint64_t nth;
        ErrorCode code;
        host::Op notReached;
    };
    // Handle failures carry code 0 because the expected answer is ErrOutOfMemory with a message,
    // not a code passed through. Op::Count in the last row stands for no later step to look at.
    const Case cases[] = {
        {"clear", host::Op::FillWorld, 1, 21, host::Op::CopyWorld},
        {"copy", host::Op::CopyWorld, 1, 22, host::Op::NewWorld},
        {"progress during the shift", host::Op::Progress, 5, 23, host::Op::NewHandle},
        {"blur memory", host::Op::NewHandle, 2, 0, host::Op::Iterate8},
        {"colouring", host::Op::Iterate8, 1, 25, host::Op::Count},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host_.ResetCounts();
        host_.FailCall(c.op, c.nth, c.code);
        host::Frame frame = Render(*input, {120, 5, 5, 0});
        host_.ClearFaults();
        EXPECT_EQ(host_.LiveWorlds(), 2u);  // the input and the output: no scratch left behind
        // Assigning an empty world gives the output back, so that the last count below should find
        // the input alone.
        frame.output = host::OwnedWorld();
        if (c.op == host::Op::NewHandle) {
            EXPECT_EQ(frame.code, ErrOutOfMemory);
            EXPECT_TRUE(frame.showsMessage);
            EXPECT_EQ(frame.message, "Not enough memory to create blur for Vellumark Layer Effect.");
            // The second handle request is the one that fails, so the first handle exists and must
            // be disposed of on the way out.
            EXPECT_EQ(host_.CallCount(host::Op::DisposeHandle), 1u);
        } else {
            EXPECT_EQ(frame.code, c.code);
            EXPECT_FALSE(frame.showsMessage);
        }
        if (c.notReached != host::Op::Count) {
            EXPECT_EQ(host_.CallCount(c.notReached), 0u);
        }
        EXPECT_EQ(host_.LiveHandles(), 1u);  // the global state alone
        EXPECT_EQ(host_.LiveWorlds(), 1u);
    }
}

TEST_F(PipelineTest, AShiftStoppedByProgressLeavesTheLaterLinesAlone) {
    host::OwnedWorld input = Block(20, 16, 4);
    // Stops the shift at its fourth report, since reports count from 0; at this size the row pass
    // is still running.
    host_.SetProgressObserver([](int32_t count, int32_t) { return count == 3 ? 31 : ErrNone; });
    const host::Frame frame = Render(*input, {120, 5, 0, 0});
    host_.SetProgressObserver(nullptr);
    EXPECT_EQ(frame.code, 31);
    ASSERT_TRUE(frame.output);
    // Rows 0 to 3 were shifted (the copy does not reach them); rows below are the plain copy.
    const int32_t y = frame.originY + 2 + 8;
    for (int32_t x = 0; x < frame.output->width; ++x) {
        const uint8_t a = frame.output.At8(x, y).alpha;
        // The horizontal fraction of about 0.33 would leave in-between values at the block's two
        // edges if this row had been resampled.
        EXPECT_TRUE(a == 0 || a == 255) << x;
    }
}

TEST_F(PipelineTest, ADeepOutputWorldIsRefusedUntouched) {
    host::OwnedWorld input = Block(8, 8, 2);
    host::OwnedWorld output = host_.MakeWorld(14, 14, WorldFlagDeep);
    // A marker value, so that a write to this pixel would show afterwards.
    output.At16(3, 3) = Pixel16{1234, 5, 6, 7};
    std::vector<ParamRecord> values = Values({});
    ParamRecord layer{};
    layer.type = ParamTypeLayer;
    layer.u.layer = *input;
    ParamRecord* params[6] = {&layer, &values[0], &values[1], &values[2], &values[3], &values[4]};
    HostInput in = host_.NewInput();
    HostOutput out{};
    // Reset last, so that the calls made while building the worlds and the input record do not
    // count: the refusal must come before the first host call.
    host_.ResetCounts();
    EXPECT_EQ(effect_.Command(CmdRender, in, out, params, output.get()), ErrBadArgument);
    EXPECT_EQ(host_.TotalCalls(), 0u);
    EXPECT_EQ(output.At16(3, 3).alpha, 1234);
}

}  // namespace
}  // namespace vmx::testing
