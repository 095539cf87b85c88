// One whole-frame render of the OpenFX bundle, loaded by our test host as an OpenFX host loads
// it, on the layer BM_Frei0rUpdate updates: range(3) is the depth (0: 8 bits, 1: float). At 8
// bits the difference from BM_Frei0rUpdate is what the image handling of this bridge costs
// (the row flip, the window's own layer); at float, the float composite.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "bench/title_card.h"
#include "tests/openfx/ofx_host.h"

namespace {

using namespace vmx::ofx_test;

void BM_OfxRender(benchmark::State& state) {
    const std::vector<std::filesystem::path> found = vmx::ofx_test::ScanForBinaries(VMX_OFX_PLUGIN_PATH);
    vmx::ofx_test::Host host;
    if (found.empty() || host.Load(found.front()) != kOfxStatOK || host.Describe() != kOfxStatOK) {
        state.SkipWithError("the OpenFX bundle did not load");
        return;
    }
    vmx::ofx_test::Effect* instance = host.CreateInstance();
    if (instance == nullptr) {
        state.SkipWithError("no instance");
        return;
    }
    const auto width = static_cast<int32_t>(state.range(0)), height = static_cast<int32_t>(state.range(1));
    const bool isFloat = state.range(3) != 0;
    const char* depth = isFloat ? kOfxBitDepthFloat : kOfxBitDepthByte;
    const std::vector<Pixel8> card = vmx::bench::TitleCard(width, height);
    Picture source = Picture::Make(depth, OfxRectI{0, 0, width, height});
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const Pixel8 p = card[static_cast<size_t>(height - 1 - y) * static_cast<size_t>(width) +
                                  static_cast<size_t>(x)];
            const uint8_t rgba[4] = {p.red, p.green, p.blue, p.alpha};
            for (int c = 0; c < 4; ++c) {
                if (isFloat) {
                    const float v = rgba[c] / 255.0f;
                    std::memcpy(source.At(x, y) + c * 4, &v, 4);
                } else {
                    source.At(x, y)[c] = rgba[c];
                }
            }
        }
    }
    Picture output = Picture::Make(depth, source.bounds);
    vmx::ofx_test::SetParam(*instance, "blur", {static_cast<double>(state.range(2))});
    vmx::ofx_test::SetSource(*instance, OfxRectD{0, 0, double(width), double(height)},
                             kOfxImageUnPreMultiplied);
    vmx::ofx_test::RenderRequest request;
    request.window = source.bounds;
    for (auto _ : state) {
        if (vmx::ofx_test::Render(host, *instance, request, &source, &output).status != kOfxStatOK) {
            state.SkipWithError("the render failed");
            break;
        }
        benchmark::DoNotOptimize(output.storage.data());
    }
    host.DestroyInstance(instance);
    host.Unload();
}

void SizesBlursAndDepths(benchmark::internal::Benchmark* b) {
    for (int64_t isFloat : {0, 1})
        for (const auto& [w, h] : {std::pair<int64_t, int64_t>{1920, 1080}, {3840, 2160}})
            for (int64_t blur : {5, 50}) b->Args({w, h, blur, isFloat});
    b->ArgNames({"w", "h", "blur", "float"})->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_OfxRender)->Apply(SizesBlursAndDepths);

}  // namespace
