// The installed layout, made by cmake --install as a user or a package makes it, and the bridge
// loaded from there: it finds the plug-in file beside its folder, and nothing else lies where
// frei0r hosts scan (GStreamer descends into the subfolders of a frei0r folder).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/bridges/bridge_fixture.h"
#include "tests/cli/tool_fixture.h"

namespace vmx::bridge_test {
namespace {

namespace fs = std::filesystem;

class Frei0rInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vmx-install-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code error;
        fs::remove_all(dir_, error);
    }

    void Install(const std::vector<std::string>& extra, const fs::path& prefix) const {
        std::vector<std::string> args{"--install", VMX_BINARY_DIR, "--prefix", prefix.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const vmx::testing::RunResult result = vmx::testing::RunProgram(VMX_CMAKE_COMMAND, args, dir_);
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    }

    // Every file a frei0r host would look at below folder, and the render of the bridge there.
    static void ExpectWorkingBridge(const fs::path& folder, const fs::path& plugin) {
        std::vector<std::string> scanned;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
            if (!entry.is_directory()) scanned.push_back(entry.path().filename().string());
        EXPECT_EQ(scanned, std::vector<std::string>{"vmx_inner_shadow.so"});
        ASSERT_TRUE(fs::is_regular_file(plugin));

        const std::string file = (folder / "vmx_inner_shadow.so").string();
        Bridge bridge(file.c_str());
        ASSERT_TRUE(bridge.Loaded());
        bridge.init();
        const Bytes in = Picture(70, 50);
        EXPECT_SAME_FRAME(Render(bridge, 70, 50, Settings{}, in), Reference(in, 70, 50, Settings{}), 70);
        EXPECT_TRUE(IsLoaded(plugin.string())) << "the installed plug-in file is the one in use";
        bridge.deinit();
    }

    fs::path dir_;
};

TEST_F(Frei0rInstall, UnderAPrefixTheBridgeFindsThePluginBesideItsFolder) {
    const fs::path prefix = dir_ / "usr";
    Install({}, prefix);
    ExpectWorkingBridge(prefix / "lib" / "frei0r-1", prefix / "lib" / "vellumark" / "vmx-inner-shadow.so");
}

TEST_F(Frei0rInstall, PerUserInTheHomeFolder) {
    const fs::path home = dir_ / "home" / ".frei0r-1";
    Install({"--component", "frei0r-user"}, home);
    ExpectWorkingBridge(home / "lib", home / "vellumark" / "vmx-inner-shadow.so");
    EXPECT_FALSE(fs::exists(home / "lib" / "frei0r-1"));
}

}  // namespace
}  // namespace vmx::bridge_test
