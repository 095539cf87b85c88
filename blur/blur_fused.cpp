#include <algorithm>
#include <initializer_list>

#include "blur/blur_world.h"
#include "blur/pass_plan.h"
#include "blur/tent_avx2.h"
#include "blur/tent_blur.h"
#include "blur/tent_plain.h"

namespace vmx {

// The column pass follows the row pass block by block: an output row needs intermediate
// rows up to r - 1 below it, so as soon as a block of rows is filtered, every column step
// whose head row is ready runs, and the output row goes into the plane and the world at
// once. The row pass has read an alpha-plane row before the column pass writes it (that
// row lies r - 1 or more above the rows ready), and has extracted a world row before its
// alpha is replaced, so the bytes are those of the two passes run one after the other.
//
// Only the rows in flight are kept, so that they stay in cache and never travel to memory:
// the intermediate plane serves as a ring of intermediate rows (the column window reaches
// 2r + 1 rows back from the newest, plus a block being filtered), and the alpha plane as a
// ring of one block of rows (a row is filtered before the column pass writes its slot).
void BlurWorldFusedAvx2(PixelWorld* world, uint8_t* alphaPlane, uint8_t* intermediatePlane,
                        ColumnAccumulator* scratch, Fixed16 blurAmount, Fixed16 intensity) {
    const int32_t width = world->width;
    const int32_t height = world->height;
    auto* intermediate = reinterpret_cast<uint16_t*>(intermediatePlane);
    constexpr int32_t kBlock = 16;
    const int32_t r = BlurRadius(blurAmount);
    const int32_t intermediateRows = std::min(height, (2 * r + 2 * kBlock + kBlock - 1) / kBlock * kBlock);
    const int32_t planeRows = std::min(height, kBlock);
    auto worldRow = [world](int32_t y) {
        return world->pixels + static_cast<ptrdiff_t>(y) * world->rowBytes;
    };
    auto planeRow = [&](int32_t y) { return alphaPlane + static_cast<ptrdiff_t>(y % planeRows) * width; };
    auto intermediateRow = [&](int32_t y) {
        return intermediate + static_cast<ptrdiff_t>(y % intermediateRows) * width;
    };

    PassPlan rowPlan{};
    MakePassPlan(0, width, 0, width, r, Fixed16One, &rowPlan);
    PassPlan columnPlan{};
    MakePassPlan(0, height, 0, height, r, BlurGain(intensity), &columnPlan);
    const DivisorReciprocal rc = MakeDivisorReciprocal(r * r);
    const bool rowsShort = rowPlan.shortSpan != 0;

    ColumnPassAvx2 columns{};
    columns.source = intermediate;
    columns.destination = alphaPlane;
    columns.columns = width;
    columns.sourcePitch = width;
    columns.destinationRowBytes = width;
    columns.plan = &columnPlan;
    columns.scratch = scratch;
    columns.shortSpan = columnPlan.shortSpan != 0;
    columns.worldAlpha = world->pixels;
    columns.worldRowBytes = world->rowBytes;
    columns.sourceRingRows = intermediateRows;
    columns.destinationRingRows = planeRows;
    StartColumnsAvx2(&columns);

    int32_t y = 0;
    if (TentRowsAvx2Applies(rowPlan, rc)) {
        for (int32_t block : {kBlock, kBlock / 2}) {
            for (; y + block <= height; y += block) {
                for (int32_t i = 0; i < block; ++i)
                    ExtractInvertedAlphaAvx2(worldRow(y + i), planeRow(y + i), width);
                const uint8_t* next = y + 2 * block <= height ? worldRow(y + block) : nullptr;
                TentRowBlockAvx2(planeRow(y), width, intermediateRow(y), width, rowPlan, rc, rowsShort, block,
                                 next, world->rowBytes);
                AdvanceColumnsAvx2(&columns, y + block);
            }
        }
    }
    for (; y < height; ++y) {
        ExtractInvertedAlphaAvx2(worldRow(y), planeRow(y), width);
        TentRowsPlain(planeRow(y), intermediateRow(y), 1, width, width, rowPlan, rc, rowsShort);
        AdvanceColumnsAvx2(&columns, y + 1);
    }
    AdvanceColumnsAvx2(&columns, height);
}

}  // namespace vmx
