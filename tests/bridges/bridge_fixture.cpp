#include "tests/bridges/bridge_fixture.h"

#include <cstdlib>

#include "host/session.h"
#include "platform/library.h"
#include "platform/files.h"
#include "platform/process.h"
#include "tests/fixture/plugin_session.h"

namespace vmx::bridge_test {
namespace {

double Decimal(const char* text) {
    return std::strtod(text, nullptr);
}

}  // namespace

bool IsLoaded(const std::string& file) {
    return platform::IsLibraryLoaded(platform::PathFromUtf8(file));
}

size_t ThreadCount() {
    return platform::ThreadCount();
}

Bytes Picture(int32_t width, int32_t height, uint32_t seed) {
    return testing::SoftSquare(width, height, seed, 0.5, 0.5, 0.38);
}

void Apply(const Bridge& bridge, f0r_instance_t instance, const Settings& s) {
    f0r_param_color_t colour{s.colour[0] / 255.0f, s.colour[1] / 255.0f, s.colour[2] / 255.0f};
    bridge.set(instance, &colour, 0);
    double values[] = {Decimal(s.angle) / 360,     Decimal(s.distance) / 300, Decimal(s.blur) / 50,
                       Decimal(s.intensity) / 600, Decimal(s.opacity) / 100,  s.multiply ? 1.0 : 0.0,
                       s.draft ? 1.0 : 0.0,        s.layer ? 1.0 : 0.0};
    for (int i = 0; i < 8; ++i) bridge.set(instance, &values[i], i + 1);
}

host::Session& ReferenceSession() {
    return testing::SharedSession("the bridge tests");
}

Bytes Reference(const Bytes& rgba, int32_t width, int32_t height, const Settings& s) {
    return testing::ReferenceRender(ReferenceSession(), rgba, width, height, s);
}

Bytes Update(const Bridge& bridge, f0r_instance_t instance, const Bytes& in) {
    Bytes out(in.size(), 0xA5);
    bridge.update(instance, 12345.0, reinterpret_cast<const uint32_t*>(in.data()),
                  reinterpret_cast<uint32_t*>(out.data()));
    return out;
}

Bytes Render(const Bridge& bridge, int32_t width, int32_t height, const Settings& s, const Bytes& in) {
    f0r_instance_t instance = bridge.construct(static_cast<unsigned>(width), static_cast<unsigned>(height));
    EXPECT_NE(instance, nullptr);
    if (instance == nullptr) return {};
    Apply(bridge, instance, s);
    Bytes out = Update(bridge, instance, in);
    bridge.destruct(instance);
    return out;
}

}  // namespace vmx::bridge_test
