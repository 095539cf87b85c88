#include "tests/bridges/bridge_fixture.h"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "host/composite.h"
#include "host/frame.h"
#include "host/param_values.h"
#include "tests/bridges/reference_render.h"

namespace vmx::bridge_test {
namespace {

double Decimal(const char* text) {
    return std::strtod(text, nullptr);
}

}  // namespace

bool IsLoaded(const std::string& file) {
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

size_t ThreadCount() {
    size_t count = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (const dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    return count;
}

Bytes Picture(int32_t width, int32_t height, uint32_t seed) {
    Bytes bytes(static_cast<size_t>(width) * height * 4);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = &bytes[(static_cast<size_t>(y) * width + x) * 4];
            const double dx = (x + 0.5) / width - 0.5, dy = (y + 0.5) / height - 0.5;
            const double edge = (0.38 - std::max(std::abs(dx), std::abs(dy))) * std::min(width, height);
            p[0] = static_cast<uint8_t>(40 + (x * 7 + seed * 13) % 200);
            p[1] = static_cast<uint8_t>(30 + (y * 5 + seed * 29) % 210);
            p[2] = static_cast<uint8_t>((x * y + seed) % 256);
            p[3] = static_cast<uint8_t>(std::lround(std::clamp(edge / 2.5 + 0.5, 0.0, 1.0) * 255));
        }
    }
    return bytes;
}

void Apply(const Bridge& bridge, f0r_instance_t instance, const Settings& s) {
    f0r_param_color_t colour{s.colour[0] / 255.0f, s.colour[1] / 255.0f, s.colour[2] / 255.0f};
    bridge.set(instance, &colour, 0);
    double values[] = {Decimal(s.angle) / 360,     Decimal(s.distance) / 300, Decimal(s.blur) / 50,
                       Decimal(s.intensity) / 600, Decimal(s.opacity) / 100,  s.multiply ? 1.0 : 0.0,
                       s.draft ? 1.0 : 0.0,        s.layerOnly ? 1.0 : 0.0};
    for (int i = 0; i < 8; ++i) bridge.set(instance, &values[i], i + 1);
}

host::Session& ReferenceSession() {
    static host::Session session(VMX_PLUGIN_FILE, "", "the bridge tests");
    return session;
}

Bytes Reference(const Bytes& rgba, int32_t width, int32_t height, const Settings& s) {
    return testing::ReferenceRender(ReferenceSession(), rgba, width, height,
                                    {s.colour, s.angle, s.distance, s.blur, s.intensity, s.opacity, s.multiply,
                                     s.draft, s.layerOnly});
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

std::string FirstDifference(const Bytes& got, const Bytes& want, int32_t width) {
    if (got.size() != want.size())
        return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            return "pixel (" + std::to_string(i / 4 % width) + ", " + std::to_string(i / 4 / width) +
                   ") byte " + std::to_string(i % 4) + ": " + std::to_string(got[i]) + " instead of " +
                   std::to_string(want[i]);
    return "none";
}

}  // namespace vmx::bridge_test
