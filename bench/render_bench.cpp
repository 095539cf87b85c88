// A whole frame's render through the loaded plug-in file, as the host renders it (in bands
// when they pay, or in one call); frame set-up and the output world are made outside the timed
// part.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "host/controls.h"
#include "host/frame.h"
#include "host/host.h"
#include "host/loader.h"
#include "host/region.h"
#include "tests/fixture/plugin_session.h"

namespace {

using namespace vmx::host;

using vmx::testing::LoadedPlugin;

// Soft-edged alpha: a large disc with a wide anti-aliased rim and a ring cut out of it.
void FillSoftLayer(OwnedWorld& world) {
    const int32_t w = world->width, h = world->height;
    const double cx = w / 2.0, cy = h / 2.0, outer = std::min(w, h) * 0.45, inner = outer * 0.4;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            const double edge = std::min(outer - d, d - inner);
            const double coverage = std::clamp(edge / 3.0 + 0.5, 0.0, 1.0);
            world.At8(x, y) = Pixel8{static_cast<uint8_t>(coverage * 255 + 0.5), 200, 120, 40};
        }
    }
}

void RunRender(benchmark::State& state, int32_t width, int32_t height, int32_t blur, int32_t quality,
               int iterateThreads, int bands) {
    Host host;
    host.SetIterateThreads(iterateThreads);
    Effect effect(host, LoadedPlugin().EntryPoint(LoadedPlugin().Effects().at(0)));
    if (effect.GlobalSetup().code != ErrNone || effect.ParamsSetup().code != ErrNone) {
        state.SkipWithError("the plug-in did not set up");
        return;
    }
    OwnedWorld input = host.MakeWorld(width, height);
    FillSoftLayer(input);
    std::vector<ParamRecord> values = host.DeclaredParams();
    SetValue(values.at(ControlBlur), blur * Fixed16One);

    ParamRecord layer{};
    layer.type = ParamTypeLayer;
    layer.u.layer = *input;
    ParamRecord* params[6] = {&layer, &values[0], &values[1], &values[2], &values[3], &values[4]};
    HostInput in = host.NewInput();
    in.quality = quality;
    HostOutput setup{};
    effect.Command(CmdFrameSetup, in, setup, params, nullptr);
    OwnedWorld output = host.MakeWorld(setup.width, setup.height);

    RegionRequest region;
    region.input = input.get();
    region.controls = values;
    region.quality = quality;
    region.layout = FrameLayout{setup.width, setup.height, setup.originX, setup.originY};
    region.bands = bands;
    int renders = 0;
    for (auto _ : state) {
        const RegionOutcome outcome =
            RenderRegion(effect, region, HostRect{0, 0, setup.width, setup.height}, output.get());
        if (outcome.code != ErrNone) {
            state.SkipWithError(("render failed: " + outcome.message).c_str());
            break;
        }
        renders = outcome.renders;
        benchmark::ClobberMemory();
    }
    state.counters["bands"] = renders;
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(setup.width) * setup.height / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
    effect.GlobalSetdown();
}

const bool kRegistered = [] {
    for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
        for (const int blur : {5, 50}) {
            for (const auto& [quality, name] : {std::pair{1, "high"}, std::pair{0, "draft"}}) {
                const std::string base = "BM_Render/" + std::to_string(w) + "/" + std::to_string(h) + "/" +
                                         std::to_string(blur) + "/" + name;
                benchmark::RegisterBenchmark(base.c_str(), RunRender, w, h, blur, quality, 0, 0)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
                // One plug-in call, as before bands, with the host's operations on its workers
                // and on one thread.
                benchmark::RegisterBenchmark((base + "/bands:1").c_str(), RunRender, w, h, blur, quality, 0, 1)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
                benchmark::RegisterBenchmark((base + "/bands:1/host-threads:1").c_str(), RunRender, w, h, blur,
                                             quality, 1, 1)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }
    return true;
}();

}  // namespace
