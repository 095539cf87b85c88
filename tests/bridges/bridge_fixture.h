// What the bridge tests share: the bridge opened as a host opens it, test frames, and the
// reference, our host driving the plug-in directly with the equivalent decimal values.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/library.h"
#include "host/session.h"
#include "tests/bridges/reference_render.h"
#include "tests/fixture/same_frame.h"

extern "C" {
#include <frei0r.h>
}

namespace vmx::bridge_test {

using Bytes = std::vector<uint8_t>;

// The bridge library, opened and closed as a host does.
struct Bridge {
    void* handle = nullptr;
    int (*init)() = nullptr;
    void (*deinit)() = nullptr;
    void (*pluginInfo)(f0r_plugin_info_t*) = nullptr;
    void (*paramInfo)(f0r_param_info_t*, int) = nullptr;
    f0r_instance_t (*construct)(unsigned, unsigned) = nullptr;
    void (*destruct)(f0r_instance_t) = nullptr;
    void (*set)(f0r_instance_t, f0r_param_t, int) = nullptr;
    void (*get)(f0r_instance_t, f0r_param_t, int) = nullptr;
    void (*update)(f0r_instance_t, double, const uint32_t*, uint32_t*) = nullptr;

    explicit Bridge(const char* file = VMX_FREI0R_BRIDGE_FILE) {
        std::string reason;
        handle = platform::OpenLibrary(std::filesystem::absolute(file), &reason);
        if (handle == nullptr) {
            ADD_FAILURE() << reason;
            return;
        }
        Bind(init, "f0r_init");
        Bind(deinit, "f0r_deinit");
        Bind(pluginInfo, "f0r_get_plugin_info");
        Bind(paramInfo, "f0r_get_param_info");
        Bind(construct, "f0r_construct");
        Bind(destruct, "f0r_destruct");
        Bind(set, "f0r_set_param_value");
        Bind(get, "f0r_get_param_value");
        Bind(update, "f0r_update");
    }
    ~Bridge() { Unload(); }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    bool Loaded() const { return update != nullptr; }
    void Unload() {
        if (handle != nullptr) platform::CloseLibrary(handle);
        handle = nullptr;
    }

  private:
    template <typename F>
    void Bind(F& function, const char* name) {
        function = reinterpret_cast<F>(platform::FindSymbol(handle, name));
        if (function == nullptr) ADD_FAILURE() << name << " is not exported";
    }
};

// Whether a library file is loaded in this process (without loading it).
bool IsLoaded(const std::string& file);
inline bool BridgeIsLoaded() {
    return IsLoaded(VMX_FREI0R_BRIDGE_FILE);
}

size_t ThreadCount();  // this process's threads

// A frame with soft-edged alpha and colour gradients, RGBA bytes.
Bytes Picture(int32_t width, int32_t height, uint32_t seed = 1);

using testing::Settings;

// The settings into an instance, as frei0r values: each decimal over its range.
void Apply(const Bridge& bridge, f0r_instance_t instance, const Settings& s);

host::Session& ReferenceSession();

// What vmx-render writes for the frame: the composite, or with --layer its layer cropped to
// the frame. Pixels are moved byte by byte here, not as the bridge does it.
Bytes Reference(const Bytes& rgba, int32_t width, int32_t height, const Settings& s);

// One update into a fresh output (filled with a pattern the bridge never writes by chance).
Bytes Update(const Bridge& bridge, f0r_instance_t instance, const Bytes& in);

// A new instance with the settings, one update, destroyed.
Bytes Render(const Bridge& bridge, int32_t width, int32_t height, const Settings& s, const Bytes& in);

}  // namespace vmx::bridge_test
