// One update of the frei0r bridge, loaded as a host loads it, on the layer BM_RenderAndComposite
// renders: the difference between the two is what the bridge adds (the RGBA conversions, the
// parameter mapping, the instance's lock).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/library.h"
#include "bench/title_card.h"

extern "C" {
#include <frei0r.h>
}

namespace {

struct Bridge {
    std::string problem;
    void* handle = vmx::platform::OpenLibrary(VMX_FREI0R_BRIDGE_FILE, &problem);
    template <typename F>
    F Get(const char* name) const {
        return handle != nullptr ? reinterpret_cast<F>(vmx::platform::FindSymbol(handle, name)) : nullptr;
    }
};

void BM_Frei0rUpdate(benchmark::State& state) {
    static const Bridge bridge;
    const auto init = bridge.Get<int (*)()>("f0r_init");
    const auto deinit = bridge.Get<void (*)()>("f0r_deinit");
    const auto construct = bridge.Get<f0r_instance_t (*)(unsigned, unsigned)>("f0r_construct");
    const auto destruct = bridge.Get<void (*)(f0r_instance_t)>("f0r_destruct");
    const auto set = bridge.Get<void (*)(f0r_instance_t, f0r_param_t, int)>("f0r_set_param_value");
    const auto update =
        bridge.Get<void (*)(f0r_instance_t, double, const uint32_t*, uint32_t*)>("f0r_update");
    if (update == nullptr) {
        state.SkipWithError(bridge.problem.empty() ? "f0r_update is not exported" : bridge.problem.c_str());
        return;
    }
    const auto width = static_cast<int32_t>(state.range(0)), height = static_cast<int32_t>(state.range(1));
    const std::vector<Pixel8> card = vmx::bench::TitleCard(width, height);
    std::vector<uint32_t> in(card.size()), out(card.size());
    for (size_t i = 0; i < card.size(); ++i) {
        const uint8_t rgba[4] = {card[i].red, card[i].green, card[i].blue, card[i].alpha};
        std::memcpy(&in[i], rgba, 4);
    }
    init();
    f0r_instance_t instance = construct(static_cast<unsigned>(width), static_cast<unsigned>(height));
    double blur = static_cast<double>(state.range(2)) / 50;
    set(instance, &blur, 3);
    for (auto _ : state) {
        update(instance, 0, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    destruct(instance);
    deinit();
}
BENCHMARK(BM_Frei0rUpdate)->Apply(vmx::bench::FrameSizesAndBlurs);

}  // namespace
