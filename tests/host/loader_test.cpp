// The loader: files it must refuse, and the real plug-in file driven through set-up,
// parameters, about, one frame and tear-down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host/frame.h"
#include "host/host.h"
#include "host/loader.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vmx::host {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

std::string LoadErrorOf(const std::filesystem::path& file) {
    try {
        Plugin::Open(file);
    } catch (const LoadError& error) {
        return error.what();
    }
    return "(loaded)";
}

TEST(Loader, RefusesFilesThatAreNotPluginsNamingTheFileAndWhatIsMissing) {
    const auto missing = std::filesystem::path(::testing::TempDir()) / "vmx_no_such_plugin.so";
    EXPECT_THAT(LoadErrorOf(missing), AllOf(HasSubstr(missing.string()), HasSubstr("does not exist")));

    const auto text = std::filesystem::path(::testing::TempDir()) / "vmx_not_a_library.so";
    std::ofstream(text) << "this is not a shared library\n";
    EXPECT_THAT(LoadErrorOf(text),
                AllOf(HasSubstr(text.string()), HasSubstr("not a loadable shared library")));
    std::filesystem::remove(text);

    EXPECT_THAT(
        LoadErrorOf(VMX_FAKE_NO_EXPORTS_FILE),
        AllOf(HasSubstr(VMX_FAKE_NO_EXPORTS_FILE), HasSubstr("does not export PluginDataEntryFunction")));
    EXPECT_THAT(
        LoadErrorOf(VMX_FAKE_MISSING_ENTRY_FILE),
        AllOf(HasSubstr(VMX_FAKE_MISSING_ENTRY_FILE), HasSubstr("does not export FilterMainThatIsNotThere"),
              HasSubstr("Test Missing Entry")));
}

TEST(Loader, RefusesAFolder) {
    EXPECT_THAT(LoadErrorOf(::testing::TempDir()), HasSubstr("is not a regular file"));
}

#ifndef _WIN32
// Windows keeps its pipes and devices out of the file system's folders.
// A FIFO given as the plug-in file (an environment variable can name anything) would hold the
// loader in open() until a writer came; a writer comes here after a while, so that a loader
// that opens it shows as a wrong message, not as a hang.
TEST(Loader, RefusesWhatIsNotARegularFileWithoutOpeningIt) {
    const auto fifo =
        std::filesystem::path(::testing::TempDir()) / ("vmx_plugin_fifo_" + std::to_string(vmx::platform::ProcessId()));
    ASSERT_EQ(vmx::platform::MakeFifo(fifo), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 30 && !done.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done.load()) return;
        const int fd = vmx::platform::Open(fifo, vmx::platform::kOpenWrite | vmx::platform::kOpenNonBlocking);
        if (fd >= 0) vmx::platform::Close(fd);
    });
    EXPECT_THAT(LoadErrorOf(fifo), AllOf(HasSubstr(fifo.string()), HasSubstr("is not a regular file")));
    done.store(true);
    writer.join();
    std::filesystem::remove(fifo);
    EXPECT_THAT(LoadErrorOf("/dev/null"), HasSubstr("is not a regular file"));
}
#endif

TEST(Loader, ABareFileNameMeansTheFileInTheCurrentFolder) {
    const std::filesystem::path file(VMX_PLUGIN_FILE);
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(file.parent_path());
    std::string problem;
    try {
        Plugin plugin = Plugin::Open(file.filename());
        EXPECT_EQ(plugin.Effects().size(), 1u);
    } catch (const LoadError& error) {
        problem = error.what();
    }
    std::filesystem::current_path(before);
    EXPECT_EQ(problem, "");
}

TEST(Loader, RecordsTheRealPluginsRegistration) {
    Plugin plugin = Plugin::Open(VMX_PLUGIN_FILE);
    ASSERT_EQ(plugin.Effects().size(), 1u);
    const Registration& effect = plugin.Effects()[0];
    EXPECT_EQ(effect.name, "$$$/CV/Effect/Name/VellumarkInnerShadow=Vellumark Inner Shadow");
    EXPECT_EQ(effect.matchName, "ZRVN VMX Inner Shadow");
    EXPECT_EQ(effect.category,
              "$$$/Tessel/FiltersAndEffects/Category/VellumarkLayerEffects=Vellumark Layer Effects");
    EXPECT_EQ(effect.entryPoint, "FilterMain");
    EXPECT_EQ(effect.kind, EffectKindCode);
    EXPECT_EQ(effect.fixedA, 13);
    EXPECT_EQ(effect.fixedB, 21);
    EXPECT_EQ(effect.registrationInfo, 0);
    EXPECT_EQ(plugin.RegistrationResult(), 0);
    EXPECT_NE(plugin.EntryPoint(effect), nullptr);

    // A moved-from plug-in gives up the library; the new owner still drives it.
    Plugin moved = std::move(plugin);
    EXPECT_EQ(moved.Effects().size(), 1u);
    EXPECT_NE(moved.EntryPoint(moved.Effects()[0]), nullptr);
}

TEST(Loader, DrivesTheRealPluginWithoutLeaking) {
    Plugin plugin = Plugin::Open(VMX_PLUGIN_FILE);
    Host host;
    {
        Effect effect(host, plugin.EntryPoint(plugin.Effects().at(0)));
        ASSERT_EQ(effect.GlobalSetup().code, ErrNone);
        EXPECT_TRUE(effect.IsSetUp());
        EXPECT_EQ(host.LiveStringTables(), 1u);

        ASSERT_EQ(effect.ParamsSetup().code, ErrNone);
        const auto params = host.DeclaredParams();
        ASSERT_EQ(params.size(), 5u);
        const char* const names[] = {"Color", "Angle", "Distance", "Blur", "Intensity"};
        for (size_t i = 0; i < params.size(); ++i) EXPECT_STREQ(params[i].name, names[i]);

        EXPECT_THAT(effect.About().Message(), HasSubstr("Vellumark Inner Shadow, v1.2"));

        // The defaults (angle 120, distance 5, blur 5) on a 100 x 80 input.
        OwnedWorld input = host.MakeWorld(100, 80);
        FrameRequest request;
        request.input = input.get();
        const Frame frame = RenderFrame(effect, request);
        EXPECT_EQ(frame.code, ErrNone) << frame.message;
        ASSERT_TRUE(frame.output);
        EXPECT_EQ(frame.output->width, 115);
        EXPECT_EQ(frame.output->height, 94);
        EXPECT_EQ(frame.originX, 5);
        EXPECT_EQ(frame.originY, 5);
        // The effect is torn down when it goes.
    }
    EXPECT_EQ(host.LiveHandles(), 0u);
    EXPECT_EQ(host.LiveStringTables(), 0u);
    EXPECT_EQ(host.LiveWorlds(), 0u);
}

// Every host call of a whole session failed in turn, once and from then on: whatever fails,
// the session ends with nothing left live. The loop ends when a run meets no failable call.
TEST(Loader, TheRealPluginLeaksNothingWhicheverHostCallFails) {
    Plugin plugin = Plugin::Open(VMX_PLUGIN_FILE);
    const FilterMainFunction entry = plugin.EntryPoint(plugin.Effects().at(0));
    for (const FaultMode mode : {FaultMode::Once, FaultMode::Persistent}) {
        uint64_t nth = 1;
        for (;; ++nth) {
            SCOPED_TRACE(::testing::Message()
                         << "call " << nth << (mode == FaultMode::Once ? " once" : " on"));
            Host host;
            {
                Effect effect(host, entry);
                OwnedWorld input = host.MakeWorld(12, 9);
                host.FailAnyCall(nth, ErrInterrupted, mode);
                effect.GlobalSetup();
                effect.ParamsSetup();
                effect.About();
                FrameRequest request;
                request.input = input.get();
                RenderFrame(effect, request);
                effect.GlobalSetdown();
            }
            EXPECT_EQ(host.LiveHandles(), 0u);
            EXPECT_EQ(host.LiveWorlds(), 0u);
            EXPECT_EQ(host.LiveStringTables(), 0u);
            if (host.FaultsInjected() == 0) break;
            ASSERT_LT(nth, 100000u);
        }
        EXPECT_GT(nth, 5u);  // the session made calls that could fail
    }
}

}  // namespace
}  // namespace vmx::host
