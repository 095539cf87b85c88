#include "blur/blur_world.h"
#include "blur/pass_plan.h"
#include "blur/tent_avx2.h"
#include "blur/tent_blur.h"
#include "blur/tent_plain.h"

namespace vmx {

void BlurWorldFusedAvx2(PixelWorld* world, uint8_t* alphaPlane, uint8_t* intermediatePlane,
                        ColumnAccumulator* scratch, Fixed16 blurAmount, Fixed16 intensity) {
    const int32_t width = world->width;
    const int32_t height = world->height;
    const int32_t r = BlurRadius(blurAmount);
    auto* intermediate = reinterpret_cast<uint16_t*>(intermediatePlane);
    auto worldRow = [world](int32_t y) { return world->pixels + static_cast<ptrdiff_t>(y) * world->rowBytes; };
    auto planeRow = [&](int32_t y) { return alphaPlane + static_cast<ptrdiff_t>(y) * width; };
    auto intermediateRow = [&](int32_t y) { return intermediate + static_cast<ptrdiff_t>(y) * width; };

    PassPlan plan{};
    MakePassPlan(0, width, 0, width, r, Fixed16One, &plan);
    const DivisorReciprocal rc = MakeDivisorReciprocal(r * r);
    int32_t y = 0;
    if (TentRowsAvx2Applies(plan, rc)) {
        for (; y + 8 <= height; y += 8) {
            for (int32_t i = 0; i < 8; ++i) ExtractInvertedAlphaAvx2(worldRow(y + i), planeRow(y + i), width);
            TentRowBlock8Avx2(planeRow(y), width, intermediateRow(y), width, plan, rc, plan.shortSpan != 0);
        }
    }
    for (; y < height; ++y) {
        ExtractInvertedAlphaAvx2(worldRow(y), planeRow(y), width);
        TentRowsPlain(planeRow(y), intermediateRow(y), 1, width, width, plan, rc, plan.shortSpan != 0);
    }

    plan = PassPlan{};
    MakePassPlan(0, height, 0, height, r, BlurGain(intensity), &plan);
    TentColumnsAvx2(intermediate, alphaPlane, width, width, width, plan, scratch, plan.shortSpan != 0, world->pixels,
                    world->rowBytes);
}

}  // namespace vmx
