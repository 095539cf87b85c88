// The frei0r bridge loaded as the hosts load it (dlopen, the f0r_* symbols), against our host
// driving the same plug-in file directly: host::RenderFrame and host::Composite on the same
// frame with the equivalent decimal values, compared byte for byte. Lifetimes and threads the
// way ffmpeg, melt and GStreamer really call it; failures pass the input through.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/param_values.h"
#include "platform/files.h"
#include "platform/process.h"
#include "tests/bridges/bridge_fixture.h"

namespace vmx::bridge_test {
namespace {

TEST(BridgeLifecycle, InitAndDeinitTwiceThenUnloadAndReload) {
    const Bytes in = Picture(720, 576);
    const Bytes want = Reference(in, 720, 576, Settings{});
    // Large enough for the host to spread rows over its worker threads.
    size_t threadsBefore = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Counted after the first trace: on Windows GoogleTest starts a thread of its own for it.
        if (round == 0) threadsBefore = ThreadCount();
        Bridge bridge;
        ASSERT_TRUE(bridge.Loaded());
        f0r_plugin_info_t info{};
        bridge.pluginInfo(&info);  // before f0r_init, as melt and GStreamer ask
        EXPECT_STREQ(info.name, "Vellumark Inner Shadow");
        EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
        EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
        EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);
        EXPECT_EQ(info.num_params, 9);
        // ffmpeg: one init per filter instance, deinit per instance.
        EXPECT_EQ(bridge.init(), 1);
        EXPECT_EQ(bridge.init(), 1);
        f0r_instance_t first = bridge.construct(720, 576);
        EXPECT_SAME_FRAME(Update(bridge, first, in), want, 720);
        bridge.deinit();
        f0r_instance_t second = bridge.construct(720, 576);  // one init is still counted
        EXPECT_SAME_FRAME(Update(bridge, second, in), want, 720);
        bridge.destruct(first);
        bridge.destruct(second);
        bridge.deinit();
        bridge.deinit();  // one too many: ignored
        EXPECT_EQ(ThreadCount(), threadsBefore) << "worker threads outlived the last f0r_deinit";
        bridge.Unload();
        EXPECT_FALSE(BridgeIsLoaded());
        EXPECT_EQ(ThreadCount(), threadsBefore);
    }
}

// A copy of the plug-in file of its own, so that whether the bridge holds it shows.
class BridgePluginCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() / ("vmx-bridge-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        copy_ = (folder_ / "vmx-inner-shadow.so").string();
        std::filesystem::copy_file(VMX_PLUGIN_FILE, copy_, std::filesystem::copy_options::overwrite_existing);
        platform::SetEnvironment("VMX_INNER_SHADOW_PLUGIN", platform::Utf8(copy_));
    }
    void TearDown() override {
        platform::UnsetEnvironment("VMX_INNER_SHADOW_PLUGIN");
        std::filesystem::remove_all(folder_);
    }
    std::filesystem::path folder_;
    std::string copy_;
};

TEST_F(BridgePluginCopy, ThePluginIsSetDownAtTheLastDeinitAndAtUnloading) {
    {
        Bridge bridge;
        ASSERT_TRUE(bridge.Loaded());
        EXPECT_FALSE(IsLoaded(copy_));
        f0r_param_info_t info{};
        bridge.paramInfo(&info, 2);  // the declaration needs the plug-in
        EXPECT_TRUE(IsLoaded(copy_));
        bridge.init();
        bridge.init();
        f0r_instance_t instance = bridge.construct(32, 32);
        bridge.deinit();
        bridge.destruct(instance);
        EXPECT_TRUE(IsLoaded(copy_)) << "one init is still counted";
        bridge.deinit();
        EXPECT_FALSE(IsLoaded(copy_));
        bridge.paramInfo(&info, 2);  // the declaration is kept: no need to load again
        EXPECT_FALSE(IsLoaded(copy_));
        EXPECT_STREQ(info.name, "Distance");
        bridge.destruct(bridge.construct(16, 16));  // loaded again on demand, without an init
        EXPECT_TRUE(IsLoaded(copy_));
    }
    // Unloaded without a last deinit, as hosts that never call it do.
    EXPECT_FALSE(BridgeIsLoaded());
    EXPECT_FALSE(IsLoaded(copy_));
}

TEST(BridgeLifecycle, InstancesOutliveTheirDeinitAsMeltDestroysThem) {
    const Bytes in = Picture(40, 30);
    const Bytes want = Reference(in, 40, 30, Settings{});
    Bridge bridge;
    ASSERT_TRUE(bridge.Loaded());
    bridge.init();
    f0r_instance_t instance = bridge.construct(40, 30);
    EXPECT_SAME_FRAME(Update(bridge, instance, in), want, 40);
    bridge.deinit();
    EXPECT_SAME_FRAME(Update(bridge, instance, in), want, 40);
    bridge.destruct(instance);
    // Used again after the last deinit, without an init: loaded again on demand.
    EXPECT_SAME_FRAME(Render(bridge, 40, 30, Settings{}, in), want, 40);
}

TEST(BridgeParams, DeclaredNamesDefaultsAndRangesBeforeInit) {
    Bridge bridge;
    ASSERT_TRUE(bridge.Loaded());
    const std::vector<ParamRecord>& declared = ReferenceSession().Declared();
    struct Expected {
        std::string name;
        int type;
        const char* mapping;
    };
    const Expected expected[] = {
        {declared[0].name, F0R_PARAM_COLOR, ""},
        {declared[1].name, F0R_PARAM_DOUBLE, "0..1 is 0 to 360 degrees"},
        {declared[2].name, F0R_PARAM_DOUBLE, "0..1 is 0 to 300 pixels"},
        {declared[3].name, F0R_PARAM_DOUBLE, "0..1 is 0 to 50 pixels"},
        {declared[4].name, F0R_PARAM_DOUBLE, "0..1 is 0 to 600 per cent"},
        {"Opacity", F0R_PARAM_DOUBLE, "0..1 is 0 to 100 per cent"},
        {"Multiply", F0R_PARAM_BOOL, "multiply"},
        {"Draft quality", F0R_PARAM_BOOL, "quality 0"},
        {"Layer only", F0R_PARAM_BOOL, "shadow layer"},
    };
    for (int i = 0; i < 9; ++i) {
        f0r_param_info_t info{};
        bridge.paramInfo(&info, i);  // no f0r_init, no instance yet: GStreamer's scan
        ASSERT_NE(info.name, nullptr);
        EXPECT_EQ(info.name, expected[i].name) << i;
        EXPECT_EQ(info.type, expected[i].type) << i;
        ASSERT_NE(info.explanation, nullptr);
        EXPECT_NE(std::string(info.explanation).find(expected[i].mapping), std::string::npos)
            << info.explanation;
    }
    EXPECT_EQ(std::string(declared[2].name), "Distance");

    bridge.init();
    f0r_instance_t instance = bridge.construct(16, 16);
    f0r_param_color_t colour{1, 1, 1};
    bridge.get(instance, &colour, 0);
    const Pixel8 declaredColour = declared[0].u.color.value;
    EXPECT_EQ(colour.r, declaredColour.red / 255.0f);
    EXPECT_EQ(colour.g, declaredColour.green / 255.0f);
    EXPECT_EQ(colour.b, declaredColour.blue / 255.0f);
    // Each default, mapped back, is the declared value exactly.
    const Fixed16 declaredValues[] = {declared[1].u.angle.value, declared[2].u.slider.value,
                                      declared[3].u.slider.value, declared[4].u.slider.value,
                                      100 * Fixed16One};
    const Fixed16 ends[] = {360 * Fixed16One, declared[2].u.slider.validMax, declared[3].u.slider.validMax,
                            declared[4].u.slider.validMax, 100 * Fixed16One};
    for (int i = 1; i <= 5; ++i) {
        double value = -1;
        bridge.get(instance, &value, i);
        EXPECT_EQ(host::FixedFromNormalized(value, 0, ends[i - 1]), declaredValues[i - 1]) << i;
    }
    for (int i = 6; i <= 8; ++i) {
        double value = -1;
        bridge.get(instance, &value, i);
        EXPECT_EQ(value, 0.0) << i;
    }
    // What was set comes back, out of range too; bad indexes are ignored.
    const double setValues[] = {0.25, 0.04, 0.999, 1.75, -0.5, 1.0, 0.0, 1.0};
    for (int i = 1; i <= 8; ++i) bridge.set(instance, const_cast<double*>(&setValues[i - 1]), i);
    f0r_param_color_t setColour{0.125f, 0.5f, 1.0f};
    bridge.set(instance, &setColour, 0);
    double ignored = 3;
    bridge.set(instance, &ignored, 9);
    bridge.set(instance, &ignored, -1);
    bridge.get(instance, &ignored, 9);
    EXPECT_EQ(ignored, 3);
    for (int i = 1; i <= 8; ++i) {
        double value = -7;
        bridge.get(instance, &value, i);
        EXPECT_EQ(value, setValues[i - 1]) << i;
    }
    bridge.get(instance, &colour, 0);
    EXPECT_EQ(colour.r, 0.125f);
    EXPECT_EQ(colour.g, 0.5f);
    EXPECT_EQ(colour.b, 1.0f);
    bridge.destruct(instance);
    bridge.deinit();
}

TEST(BridgeFrames, EqualTheHostsRenderAndComposite) {
    struct Case {
        const char* what;
        int32_t width, height;
        Settings settings;
    };
    Settings custom;
    custom.colour[0] = 0x20, custom.colour[1] = 0x30, custom.colour[2] = 0x40;
    custom.angle = "135", custom.distance = "12", custom.blur = "7.5", custom.intensity = "60";
    Settings multiply = custom;
    multiply.multiply = true, multiply.opacity = "60";
    Settings draft = custom;
    draft.draft = true, draft.distance = "3.3";
    Settings layer = custom;
    layer.layer = true;
    Settings layerFar = layer;
    layerFar.distance = "300", layerFar.blur = "50", layerFar.angle = "200";
    Settings faint = custom;
    faint.opacity = "0.5", faint.blur = "0", faint.distance = "0.25";
    const Case cases[] = {
        {"defaults", 96, 64, Settings{}},
        {"every control", 96, 64, custom},
        {"odd size", 321, 241, custom},
        {"multiply at 60 per cent", 97, 61, multiply},
        {"draft", 97, 61, draft},
        {"layer only", 97, 61, layer},
        {"layer only, offset past the frame", 45, 33, layerFar},
        {"faint, no blur", 50, 50, faint},
        {"one pixel", 1, 1, custom},
        {"one row", 123, 1, custom},
    };
    Bridge bridge;
    ASSERT_TRUE(bridge.Loaded());
    bridge.init();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes in = Picture(c.width, c.height, static_cast<uint32_t>(c.width));
        const Bytes want = Reference(in, c.width, c.height, c.settings);
        EXPECT_NE(want, in);
        EXPECT_SAME_FRAME(Render(bridge, c.width, c.height, c.settings, in), want, c.width);
    }
    // The same instance again with other settings: nothing of the last frame is left over.
    f0r_instance_t instance = bridge.construct(97, 61);
    const Bytes in = Picture(97, 61, 5);
    Apply(bridge, instance, layer);
    EXPECT_SAME_FRAME(Update(bridge, instance, in), Reference(in, 97, 61, layer), 97);
    Apply(bridge, instance, multiply);
    EXPECT_SAME_FRAME(Update(bridge, instance, in), Reference(in, 97, 61, multiply), 97);
    // In place, as some hosts do it.
    Bytes inPlace = in;
    bridge.update(instance, 0, reinterpret_cast<const uint32_t*>(inPlace.data()),
                  reinterpret_cast<uint32_t*>(inPlace.data()));
    EXPECT_SAME_FRAME(inPlace, Reference(in, 97, 61, multiply), 97);
    bridge.destruct(instance);
    bridge.deinit();
}

// Frames the bridge renders in bands (VMX_FRAME_THREADS=8), apart and in place, are those of
// one plug-in call (VMX_FRAME_THREADS=1), over the bridges' table of settings; eight bands do
// not divide the output's height.
TEST(FrameBands, BandedUpdatesAreThoseOfOneCall) {
    Bridge bridge;
    ASSERT_TRUE(bridge.Loaded());
    bridge.init();
    constexpr int32_t width = 1280, height = 803;
    Bytes in = Picture(width, height, 9);
    testing::OpaqueBorder(in, width, height);
    f0r_instance_t instance = bridge.construct(width, height);
    int compared = 0;
    for (const Settings& s : testing::BandSettings()) {
        SCOPED_TRACE(std::string("distance ") + s.distance + ", blur " + s.blur + ", angle " + s.angle +
                     ", intensity " + s.intensity + (s.draft ? ", draft" : "") + (s.layer ? ", layer" : ""));
        Apply(bridge, instance, s);
        platform::SetEnvironment("VMX_FRAME_THREADS", "1");
        const Bytes one = Update(bridge, instance, in);
        platform::SetEnvironment("VMX_FRAME_THREADS", "8");
        const Bytes banded = Update(bridge, instance, in);
        Bytes inPlace = in;  // bands read the layer while others write their rows
        bridge.update(instance, 0, reinterpret_cast<const uint32_t*>(inPlace.data()),
                      reinterpret_cast<uint32_t*>(inPlace.data()));
        platform::UnsetEnvironment("VMX_FRAME_THREADS");
        ASSERT_NE(one, in);
        EXPECT_SAME_FRAME(banded, one, width);
        EXPECT_SAME_FRAME(inPlace, one, width);
        ++compared;
    }
    EXPECT_EQ(compared, 36);
    bridge.destruct(instance);
    bridge.deinit();
}

// Seeded random settings as a host sends them (any double in 0..1), against vmx-render's
// decimals for them: FormatFixed of the 16.16 value, as the contract with the renderer says.
TEST(BridgeFrames, RandomSettingsEqualTheRenderersDecimals) {
    std::mt19937 random(23);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Bridge bridge;
    ASSERT_TRUE(bridge.Loaded());
    bridge.init();
    for (int n = 0; n < 24; ++n) {
        const auto width = static_cast<int32_t>(1 + random() % 140),
                   height = static_cast<int32_t>(1 + random() % 90);
        const double v[] = {unit(random), unit(random) * 0.1, unit(random) * 0.5, unit(random) * 0.2,
                            unit(random)};
        const Fixed16 ranges[] = {360 * Fixed16One, 300 * Fixed16One, 50 * Fixed16One, 600 * Fixed16One,
                                  100 * Fixed16One};
        std::string decimals[5];
        for (int i = 0; i < 5; ++i)
            decimals[i] = host::FormatFixed(host::FixedFromNormalized(v[i], 0, ranges[i]));
        Settings s;
        for (uint8_t& c : s.colour) c = static_cast<uint8_t>(random() % 256);
        s.angle = decimals[0].c_str(), s.distance = decimals[1].c_str(), s.blur = decimals[2].c_str();
        s.intensity = decimals[3].c_str(), s.opacity = decimals[4].c_str();
        s.multiply = random() % 2 == 0, s.draft = random() % 3 == 0, s.layer = random() % 4 == 0;
        SCOPED_TRACE("case " + std::to_string(n) + ": " + std::to_string(width) + " x " +
                     std::to_string(height) + ", angle " + decimals[0] + ", distance " + decimals[1] +
                     ", blur " + decimals[2]);

        f0r_instance_t instance =
            bridge.construct(static_cast<unsigned>(width), static_cast<unsigned>(height));
        Apply(bridge, instance, s);
        for (int i = 0; i < 5; ++i) bridge.set(instance, const_cast<double*>(&v[i]), i + 1);
        const Bytes in = Picture(width, height, static_cast<uint32_t>(n));
        EXPECT_SAME_FRAME(Update(bridge, instance, in), Reference(in, width, height, s), width);
        bridge.destruct(instance);
    }
    bridge.deinit();
}

// Run under ThreadSanitizer too (the tsan preset selects the Bridge suites).
TEST(BridgeConcurrency, EightThreadsOnEightInstances) {
    constexpr int kThreads = 8;
    Bridge bridge;
    ASSERT_TRUE(bridge.Loaded());
    std::vector<Settings> settings(kThreads);
    std::vector<Bytes> inputs, wanted;
    static const char* kDistances[] = {"0", "1", "2.5", "5", "8", "13", "21", "34"};
    for (int t = 0; t < kThreads; ++t) {
        settings[t].distance = kDistances[t];
        settings[t].multiply = t % 2 == 1;
        settings[t].layer = t == 5;
        inputs.push_back(Picture(80 + t, 60 + t, static_cast<uint32_t>(t)));
        wanted.push_back(Reference(inputs[t], 80 + t, 60 + t, settings[t]));
    }
    std::vector<std::vector<Bytes>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            bridge.init();  // ffmpeg: per instance, from the thread that opens the filter
            f0r_plugin_info_t info{};
            bridge.pluginInfo(&info);
            f0r_instance_t instance =
                bridge.construct(static_cast<unsigned>(80 + t), static_cast<unsigned>(60 + t));
            Apply(bridge, instance, settings[t]);
            for (int frame = 0; frame < 4; ++frame) got[t].push_back(Update(bridge, instance, inputs[t]));
            bridge.destruct(instance);
            bridge.deinit();
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t)
        for (const Bytes& frame : got[t]) EXPECT_SAME_FRAME(frame, wanted[t], 80 + t) << "thread " << t;
}

// GStreamer and melt ask for parameters from several threads before any f0r_init: the
// declaration is read once, and its strings stay while the library is loaded.
TEST(BridgeConcurrency, ParamInfoFromEightThreadsBeforeInit) {
    constexpr int kThreads = 8;
    Bridge bridge;
    ASSERT_TRUE(bridge.Loaded());
    std::vector<std::vector<f0r_param_info_t>> got(kThreads, std::vector<f0r_param_info_t>(9));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < 9; ++i) bridge.paramInfo(&got[t][i], i);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 1; t < kThreads; ++t) {
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(got[t][i].name, got[0][i].name) << "one declaration, read once";
            EXPECT_EQ(got[t][i].explanation, got[0][i].explanation);
        }
    }
    bridge.init();
    bridge.destruct(bridge.construct(8, 8));
    bridge.deinit();
    for (int i = 0; i < 9; ++i) {
        f0r_param_info_t again{};
        bridge.paramInfo(&again, i);
        EXPECT_EQ(again.name, got[0][i].name);
        EXPECT_STREQ(got[0][i].name, again.name);  // still readable after the last deinit
    }
}

TEST(BridgeConcurrency, FourThreadsOnOneInstanceAreSerialised) {
    constexpr int kThreads = 4, kFrames = 6;
    const Bytes in = Picture(120, 80, 3);
    Settings s;
    s.distance = "9", s.blur = "12";
    Bridge bridge;
    ASSERT_TRUE(bridge.Loaded());
    bridge.init();
    f0r_instance_t instance = bridge.construct(120, 80);
    Apply(bridge, instance, s);
    const Bytes single = Update(bridge, instance, in);
    EXPECT_SAME_FRAME(single, Reference(in, 120, 80, s), 120);
    std::vector<std::vector<Bytes>> got(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int frame = 0; frame < kFrames; ++frame) got[t].push_back(Update(bridge, instance, in));
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t)
        for (const Bytes& frame : got[t]) EXPECT_SAME_FRAME(frame, single, 120) << "thread " << t;
    bridge.destruct(instance);
    bridge.deinit();
}

// melt's threads=N: an instance of width x (height / N), updated from N threads at once with
// the strips of one frame; each strip is a frame of its own.
TEST(BridgeConcurrency, MeltStripsOfOneFrameFromSeveralThreads) {
    constexpr int kStrips = 4;
    constexpr int32_t kWidth = 90, kStripHeight = 25;
    const Bytes frame = Picture(kWidth, kStripHeight * kStrips, 9);
    const size_t stripBytes = static_cast<size_t>(kWidth) * kStripHeight * 4;
    Bytes want;
    for (int i = 0; i < kStrips; ++i) {
        const Bytes strip(frame.begin() + static_cast<ptrdiff_t>(i * stripBytes),
                          frame.begin() + static_cast<ptrdiff_t>((i + 1) * stripBytes));
        const Bytes rendered = Reference(strip, kWidth, kStripHeight, Settings{});
        want.insert(want.end(), rendered.begin(), rendered.end());
    }
    Bridge bridge;
    ASSERT_TRUE(bridge.Loaded());
    bridge.init();
    f0r_instance_t instance = bridge.construct(kWidth, kStripHeight);
    for (int repeat = 0; repeat < 3; ++repeat) {
        Bytes out(frame.size(), 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < kStrips; ++i) {
            threads.emplace_back([&, i] {
                bridge.update(instance, 0, reinterpret_cast<const uint32_t*>(frame.data() + i * stripBytes),
                              reinterpret_cast<uint32_t*>(out.data() + i * stripBytes));
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_SAME_FRAME(out, want, kWidth);
    }
    bridge.destruct(instance);
    bridge.deinit();
}

// The plug-in file chosen by $VMX_INNER_SHADOW_PLUGIN, read when the bridge first needs it.
class BridgeFailures : public ::testing::Test {
  protected:
    void TearDown() override { platform::UnsetEnvironment("VMX_INNER_SHADOW_PLUGIN"); }

    // Two instances, two frames each: the input comes out, one line per instance.
    void ExpectPassThrough(const char* plugin, const std::string& reason, int32_t width = 33,
                           int32_t height = 21) {
        platform::SetEnvironment("VMX_INNER_SHADOW_PLUGIN", plugin);
        Bridge bridge;
        ASSERT_TRUE(bridge.Loaded());
        bridge.init();
        const Bytes in = Picture(width, height);
        ::testing::internal::CaptureStderr();
        for (int instanceNumber = 0; instanceNumber < 2; ++instanceNumber) {
            f0r_instance_t instance =
                bridge.construct(static_cast<unsigned>(width), static_cast<unsigned>(height));
            ASSERT_NE(instance, nullptr);
            Apply(bridge, instance, Settings{});
            for (int frame = 0; frame < 2; ++frame) EXPECT_TRUE(Update(bridge, instance, in) == in);
            bridge.destruct(instance);
        }
        const std::string log = ::testing::internal::GetCapturedStderr();
        bridge.deinit();
        size_t lines = 0;
        for (char c : log) lines += c == '\n' ? 1 : 0;
        EXPECT_EQ(lines, 2u) << log;
        EXPECT_NE(log.find(reason), std::string::npos) << log;
        EXPECT_EQ(log.rfind("vmx_inner_shadow: ", 0), 0u) << log;
    }
};

// A plug-in file that cannot be loaded or set up refuses the filter: f0r_init gives 0 (what
// GStreamer takes as failure) and f0r_construct no instance (what ffmpeg takes), with one line.
TEST_F(BridgeFailures, PluginFilesThatCannotBeSetUpRefuseTheFilter) {
    struct Case {
        const char* plugin;
        const char* hostile;  // VMX_HOSTILE, or null
        const char* reason;
    };
    const Case cases[] = {
        {"/nonexistent/vmx-inner-shadow.so", nullptr, "/nonexistent/vmx-inner-shadow.so does not exist"},
        {VMX_SOURCE_DIR "/README.md", nullptr, "README.md"},
        {VMX_SOURCE_DIR, nullptr, "is not a regular file"},
        {VMX_HOSTILE_PLUGIN_FILE, "message-global-setup", "global set-up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        platform::SetEnvironment("VMX_INNER_SHADOW_PLUGIN", c.plugin);
        if (c.hostile != nullptr) platform::SetEnvironment("VMX_HOSTILE", c.hostile);
        Bridge bridge;
        ASSERT_TRUE(bridge.Loaded());
        ::testing::internal::CaptureStderr();
        const int initialised = bridge.init();
        f0r_instance_t first = bridge.construct(33, 21);
        f0r_instance_t second = bridge.construct(33, 21);
        const std::string log = ::testing::internal::GetCapturedStderr();
        platform::UnsetEnvironment("VMX_HOSTILE");
        EXPECT_EQ(initialised, 0);
        EXPECT_EQ(first, nullptr);
        EXPECT_EQ(second, nullptr);
        if (first != nullptr) bridge.destruct(first);
        if (second != nullptr) bridge.destruct(second);
        bridge.deinit();
        EXPECT_EQ(log.rfind("vmx_inner_shadow: ", 0), 0u) << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_TRUE(log.ends_with(" (the filter cannot be used)\n")) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        // The parameters are still there for the host, with names.
        for (int i = 0; i < 9; ++i) {
            f0r_param_info_t info{};
            bridge.paramInfo(&info, i);
            ASSERT_NE(info.name, nullptr);
            EXPECT_GT(std::strlen(info.name), 0u);
        }
    }
}

// Each init with nothing counted tries the file again; the same failure is said once, another
// one again.
TEST_F(BridgeFailures, ARefusedInitIsTriedAgain) {
    platform::SetEnvironment("VMX_INNER_SHADOW_PLUGIN", "/nonexistent/vmx-inner-shadow.so");
    Bridge bridge;
    ASSERT_TRUE(bridge.Loaded());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(bridge.init(), 0);
    bridge.deinit();  // ffmpeg's, after a refused init: ignored
    EXPECT_EQ(bridge.init(), 0);
    platform::SetEnvironment("VMX_INNER_SHADOW_PLUGIN", "/nonexistent/other.so");
    EXPECT_EQ(bridge.init(), 0);
    EXPECT_EQ(bridge.init(), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "vmx_inner_shadow: plug-in file /nonexistent/vmx-inner-shadow.so does not exist "
              "(the filter cannot be used)\n"
              "vmx_inner_shadow: plug-in file /nonexistent/other.so does not exist "
              "(the filter cannot be used)\n");
    platform::SetEnvironment("VMX_INNER_SHADOW_PLUGIN", VMX_PLUGIN_FILE);
    EXPECT_EQ(bridge.init(), 1);
    f0r_instance_t instance = bridge.construct(40, 30);
    ASSERT_NE(instance, nullptr);
    const Bytes in = Picture(40, 30);
    EXPECT_SAME_FRAME(Update(bridge, instance, in), Reference(in, 40, 30, Settings{}), 40);
    bridge.destruct(instance);
    bridge.deinit();
}

TEST_F(BridgeFailures, APluginThatLoadsLaterRendersWithItsDeclaredDefaults) {
    platform::SetEnvironment("VMX_INNER_SHADOW_PLUGIN", "/nonexistent/vmx-inner-shadow.so");
    Bridge bridge;
    ASSERT_TRUE(bridge.Loaded());
    bridge.init();
    f0r_param_info_t info{};
    bridge.paramInfo(&info, 2);  // declared without the plug-in, and kept
    bridge.deinit();
    platform::SetEnvironment("VMX_INNER_SHADOW_PLUGIN", VMX_PLUGIN_FILE);
    bridge.init();
    f0r_instance_t instance = bridge.construct(48, 40);
    double distance = -1;
    bridge.get(instance, &distance, 2);
    EXPECT_EQ(host::FixedFromNormalized(distance, 0, 300 * Fixed16One), 5 * Fixed16One);
    const Bytes in = Picture(48, 40);
    EXPECT_SAME_FRAME(Update(bridge, instance, in), Reference(in, 48, 40, Settings{}), 48);
    bridge.destruct(instance);
    bridge.deinit();
}

TEST_F(BridgeFailures, PluginThatRefusesRendersPassesFramesThrough) {
    ExpectPassThrough(VMX_REFUSING_PLUGIN_FILE, "This test effect renders nothing.");
}

// A frame that fails between good ones passes through alone: the frames around it are
// rendered, and the reason is said once for the instance.
TEST_F(BridgeFailures, AFrameThatFailsMidClipPassesThroughAlone) {
    platform::SetEnvironment("VMX_INNER_SHADOW_PLUGIN", VMX_REFUSING_PLUGIN_FILE);
    Bridge bridge;
    ASSERT_TRUE(bridge.Loaded());
    bridge.init();
    const Bytes in = Picture(33, 21);
    Bytes red = in;
    // Alpha kept; fully transparent pixels keep their colour too.
    for (size_t i = 0; i < red.size(); i += 4)
        if (red[i + 3] != 0) red[i] = 255, red[i + 1] = red[i + 2] = 0;
    f0r_instance_t instance = bridge.construct(33, 21);
    ASSERT_NE(instance, nullptr);
    ::testing::internal::CaptureStderr();
    std::vector<Bytes> frames;
    for (const double distance : {0.9, 0.1, 0.1, 0.9}) {  // the test plug-in renders past 0.5
        bridge.set(instance, const_cast<double*>(&distance), 2);
        frames.push_back(Update(bridge, instance, in));
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    bridge.destruct(instance);
    bridge.deinit();
    EXPECT_TRUE(frames[0] == red);
    EXPECT_TRUE(frames[1] == in);
    EXPECT_TRUE(frames[2] == in);
    EXPECT_TRUE(frames[3] == red);
    EXPECT_EQ(log, "vmx_inner_shadow: the plug-in failed with code " + std::to_string(ErrGeneric) +
                       ": This test effect renders nothing. (frames pass through unchanged)\n");
}

// What a hostile plug-in hands back cannot make the bridge misbehave: origins at the ends of
// their range put the shadow beyond the frame (layer only: transparent; composite: the input
// as it was), and a message that fills its field without an end is said in one line.
TEST_F(BridgeFailures, AHostilePluginsValuesStayInsideTheFrame) {
    platform::SetEnvironment("VMX_INNER_SHADOW_PLUGIN", VMX_HOSTILE_PLUGIN_FILE);
    const Bytes in = Picture(33, 21);
    const Bytes transparent(in.size(), 0);
    for (const char* mode : {"origin-max", "origin-min"}) {
        platform::SetEnvironment("VMX_HOSTILE", mode);
        Bridge bridge;
        ASSERT_TRUE(bridge.Loaded());
        bridge.init();
        f0r_instance_t instance = bridge.construct(33, 21);
        ASSERT_NE(instance, nullptr);
        EXPECT_TRUE(Update(bridge, instance, in) == in) << mode;
        const double on = 1.0;
        bridge.set(instance, const_cast<double*>(&on), 8);  // layer only
        EXPECT_TRUE(Update(bridge, instance, in) == transparent) << mode;
        bridge.destruct(instance);
        bridge.deinit();
    }
    platform::SetEnvironment("VMX_HOSTILE", "message-render-error");
    Bridge bridge;
    ASSERT_TRUE(bridge.Loaded());
    bridge.init();
    f0r_instance_t instance = bridge.construct(33, 21);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(Update(bridge, instance, in) == in);
    const std::string log = ::testing::internal::GetCapturedStderr();
    bridge.destruct(instance);
    bridge.deinit();
    platform::UnsetEnvironment("VMX_HOSTILE");
    EXPECT_EQ(log, "vmx_inner_shadow: the plug-in failed with code " + std::to_string(ErrGeneric) + ": " +
                       std::string(256, 'M') + " (frames pass through unchanged)\n");
}

// Bands composite into the frame as they finish; when a later one fails, a frame updated in
// place still passes through as it came, not with the finished bands' rows in it.
TEST_F(BridgeFailures, ABandThatFailsLeavesAFrameUpdatedInPlaceAsItCame) {
    platform::SetEnvironment("VMX_INNER_SHADOW_PLUGIN", VMX_HOSTILE_PLUGIN_FILE);
    platform::SetEnvironment("VMX_HOSTILE", "fail-lower-bands");
    platform::SetEnvironment("VMX_FRAME_THREADS", "4");
    constexpr int32_t width = 1024, height = 600;
    const Bytes in = Picture(width, height);
    Bridge bridge;
    ASSERT_TRUE(bridge.Loaded());
    bridge.init();
    f0r_instance_t instance = bridge.construct(width, height);
    ASSERT_NE(instance, nullptr);
    ::testing::internal::CaptureStderr();
    Bytes inPlace = in;
    bridge.update(instance, 0, reinterpret_cast<const uint32_t*>(inPlace.data()),
                  reinterpret_cast<uint32_t*>(inPlace.data()));
    const Bytes apart = Update(bridge, instance, in);
    const std::string log = ::testing::internal::GetCapturedStderr();
    bridge.destruct(instance);
    bridge.deinit();
    platform::UnsetEnvironment("VMX_HOSTILE");
    platform::UnsetEnvironment("VMX_FRAME_THREADS");
    EXPECT_SAME_FRAME(inPlace, in, width);
    EXPECT_SAME_FRAME(apart, in, width);
    EXPECT_EQ(log, "vmx_inner_shadow: the plug-in failed with code " + std::to_string(ErrGeneric) +
                       ": a lower band failed (frames pass through unchanged)\n");
}

TEST_F(BridgeFailures, FrameTheHostCannotHoldIsReportedOnce) {
    // Rows of 4 GiB are past what the host makes a world for: refused before any allocation.
    Bridge bridge;
    ASSERT_TRUE(bridge.Loaded());
    bridge.init();
    f0r_instance_t instance = bridge.construct(1u << 30, 0);
    ASSERT_NE(instance, nullptr);
    uint32_t pixel = 0x11223344, out = 0;
    ::testing::internal::CaptureStderr();
    bridge.update(instance, 0, &pixel, &out);
    bridge.update(instance, 0, &pixel, &out);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "vmx_inner_shadow: the host cannot make a 1073741824 x 0 layer (code " +
                       std::to_string(ErrOutOfMemory) + ") (frames pass through unchanged)\n");
    EXPECT_EQ(out, 0u);  // nothing to copy, nothing written
    bridge.destruct(instance);
    bridge.deinit();
}

// The plug-in holds a shadow layer that would pass 30000 pixels on an axis at 30000, cutting
// the shadow off; vmx-render refuses such a frame, the bridge passes it through. A layer of
// exactly 30000 is not cut off and renders.
TEST_F(BridgeFailures, AShadowLayerPastThePluginsLimitPassesThrough) {
    struct Case {
        int32_t width, height;
        const char* distance;
        const char* blur;
        bool cutOff;
    };
    const Case cases[] = {
        {40000, 1, "5", "5", true},  {30000, 1, "0", "0", true},  {1, 30001, "5", "5", true},
        {1, 29999, "0", "0", false}, {29999, 1, "0", "0", false}, {29990, 1, "0", "4.5", false},
    };
    Bridge bridge;
    ASSERT_TRUE(bridge.Loaded());
    bridge.init();
    for (const Case& c : cases) {
        const std::string size = std::to_string(c.width) + " x " + std::to_string(c.height);
        SCOPED_TRACE(size);
        Settings s;
        s.distance = c.distance, s.blur = c.blur;
        const Bytes in = Picture(c.width, c.height);
        f0r_instance_t instance =
            bridge.construct(static_cast<unsigned>(c.width), static_cast<unsigned>(c.height));
        ASSERT_NE(instance, nullptr);
        Apply(bridge, instance, s);
        ::testing::internal::CaptureStderr();
        const Bytes first = Update(bridge, instance, in), second = Update(bridge, instance, in);
        const std::string log = ::testing::internal::GetCapturedStderr();
        bridge.destruct(instance);
        if (c.cutOff) {
            EXPECT_TRUE(first == in);
            EXPECT_TRUE(second == in);
            EXPECT_EQ(log,
                      "vmx_inner_shadow: the frame is " + size +
                          " pixels; at these settings its shadow layer would pass the plug-in's limit of "
                          "30000 pixels on each axis (frames pass through unchanged)\n");
        } else {
            EXPECT_SAME_FRAME(first, Reference(in, c.width, c.height, s), c.width);
            EXPECT_EQ(log, "");
        }
    }
    bridge.deinit();
}

// Values outside 0..1 are clamped, and the first frame that uses one says what was given,
// what 0..1 spans and what was used: once per instance and parameter.
TEST(BridgeParams, ValuesOutsideTheirRangeAreClampedWithOneLineEach) {
    Bridge bridge;
    ASSERT_TRUE(bridge.Loaded());
    bridge.init();
    const Bytes in = Picture(64, 48);
    Settings used;
    used.colour[0] = 255, used.angle = "0", used.distance = "300", used.blur = "0", used.intensity = "150";
    const Bytes want = Reference(in, 64, 48, used);
    const std::string lines =
        "vmx_inner_shadow: Color 1.5, 0, -1 is outside 0..1 (0..1 spans 0 to 255 in each channel); "
        "using 1, 0, 0 (255, 0, 0)\n"
        "vmx_inner_shadow: Angle -0.25 is outside 0..1 (0..1 spans 0 to 360 degrees); using 0 (0 degrees)\n"
        "vmx_inner_shadow: Distance 12 is outside 0..1 (0..1 spans 0 to 300 pixels); using 1 (300 pixels)\n"
        "vmx_inner_shadow: Blur nan is not a number (0..1 spans 0 to 50 pixels); using 0 (0 pixels)\n"
        "vmx_inner_shadow: Opacity 2 is outside 0..1 (0..1 spans 0 to 100 per cent); "
        "using 1 (100 per cent)\n";
    for (int instanceNumber = 0; instanceNumber < 2; ++instanceNumber) {
        f0r_instance_t instance = bridge.construct(64, 48);
        ASSERT_NE(instance, nullptr);
        f0r_param_color_t colour{1.5f, 0.0f, -1.0f};
        bridge.set(instance, &colour, 0);
        double values[] = {-0.25, 12, std::nan(""), 0.25, 2};
        for (int i = 0; i < 5; ++i) bridge.set(instance, &values[i], i + 1);
        ::testing::internal::CaptureStderr();
        EXPECT_SAME_FRAME(Update(bridge, instance, in), want, 64);
        EXPECT_SAME_FRAME(Update(bridge, instance, in), want, 64);
        double distance = 13;  // another value of a parameter already reported
        bridge.set(instance, &distance, 2);
        Update(bridge, instance, in);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), lines) << "instance " << instanceNumber;
        bridge.destruct(instance);
    }
    // Values in range, and an opacity a layer-only frame does not use, say nothing.
    f0r_instance_t instance = bridge.construct(64, 48);
    double values[] = {0, 1, 1, 1, 7, 1, 1, 1};
    for (int i = 0; i < 8; ++i) bridge.set(instance, &values[i], i + 1);
    ::testing::internal::CaptureStderr();
    Update(bridge, instance, in);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    bridge.destruct(instance);
    bridge.deinit();
}

// Hosts hand over frames at any address: read and written a byte at a time as far as alignment
// goes (the sanitizer preset's UBSan finds a misaligned word access).
TEST(BridgeFrames, FramesAtAnyAddress) {
    constexpr int32_t kWidth = 37, kHeight = 29;
    const Bytes in = Picture(kWidth, kHeight);
    Settings layer;
    layer.layer = true;
    Bridge bridge;
    ASSERT_TRUE(bridge.Loaded());
    bridge.init();
    for (const Settings& s : {Settings{}, layer}) {
        const Bytes want = Reference(in, kWidth, kHeight, s);
        f0r_instance_t instance = bridge.construct(kWidth, kHeight);
        Apply(bridge, instance, s);
        for (size_t offset = 1; offset < 4; ++offset) {
            SCOPED_TRACE("offset " + std::to_string(offset));
            Bytes source(in.size() + offset), target(in.size() + offset, 0xA5);
            std::copy(in.begin(), in.end(), source.begin() + static_cast<ptrdiff_t>(offset));
            bridge.update(instance, 0, reinterpret_cast<const uint32_t*>(source.data() + offset),
                          reinterpret_cast<uint32_t*>(target.data() + offset));
            EXPECT_SAME_FRAME(Bytes(target.begin() + static_cast<ptrdiff_t>(offset), target.end()), want,
                              kWidth);
            bridge.update(instance, 0, reinterpret_cast<const uint32_t*>(source.data() + offset),
                          reinterpret_cast<uint32_t*>(source.data() + offset));  // in place
            EXPECT_SAME_FRAME(Bytes(source.begin() + static_cast<ptrdiff_t>(offset), source.end()), want,
                              kWidth);
        }
        bridge.destruct(instance);
    }
    bridge.deinit();
}

#ifndef _WIN32
// glibc's program name stands in for ffmpeg's here; on Windows the program's file name tells.
// Inside ffmpeg (told by the program's name) an instance whose width is not a multiple of 16
// says once how to pad and crop back; tests/video runs the advice through ffmpeg.
TEST(BridgeFrames, InsideFfmpegAnOddWidthGetsThePaddingAdvice) {
    char* const name = program_invocation_short_name;
    char ffmpeg[] = "ffmpeg";
    program_invocation_short_name = ffmpeg;
    std::string log;
    {
        Bridge bridge;  // a load of its own: the program is looked at once per load
        ASSERT_TRUE(bridge.Loaded());
        bridge.init();
        ::testing::internal::CaptureStderr();
        for (const auto& [width, height] : {std::pair{321u, 241u}, std::pair{320u, 240u}, std::pair{16u, 9u}})
            bridge.destruct(bridge.construct(width, height));
        log = ::testing::internal::GetCapturedStderr();
        bridge.deinit();
    }
    program_invocation_short_name = name;
    EXPECT_EQ(
        log,
        "vmx_inner_shadow: ffmpeg reads and writes a frame 321 pixels wide skewed (rows padded to 64 bytes); "
        "pad it to a multiple of 16 and crop back: "
        "format=rgba,pad=w=ceil(iw/16)*16:h=ih:color=black@0,frei0r=vmx_inner_shadow:...,crop=321:241:0:0\n");
    Bridge bridge;
    ASSERT_TRUE(bridge.Loaded());
    ::testing::internal::CaptureStderr();
    bridge.destruct(bridge.construct(321, 241));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "not ffmpeg";
}
#endif

}  // namespace
}  // namespace vmx::bridge_test
