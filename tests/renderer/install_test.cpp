// A farm node's install: cmake --install of the renderer component under a prefix gives
// vmx-render and vmx-slurm-submit in bin/ and the plug-in file in lib/vellumark/, where the
// installed vmx-render finds it, with the bytes of the build's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/renderer/tool_fixture.h"

namespace vmx::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(ToolTest, TheRendererComponentInstallsAWorkingRenderer) {
    const fs::path prefix = Path("usr");
    const RunResult install = RunProgram(
        VMX_CMAKE_COMMAND, {"--install", VMX_BINARY_DIR, "--component", "renderer", "--prefix", prefix.string()},
        dir_);
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;

    std::vector<std::string> bin;
    for (const fs::directory_entry& entry : fs::directory_iterator(prefix / "bin"))
        bin.push_back(entry.path().filename().string());
    std::sort(bin.begin(), bin.end());
    EXPECT_EQ(bin, (std::vector<std::string>{"vmx-render", "vmx-slurm-submit"}));
    EXPECT_NE(fs::status(prefix / "bin" / "vmx-slurm-submit").permissions() & fs::perms::owner_exec, fs::perms::none);
    ASSERT_TRUE(fs::is_regular_file(prefix / "lib" / "vellumark" / "vmx-inner-shadow.so"));

    WritePicture(Path("in.png"), SoftPicture(40, 30, 7));
    const std::string installed = (prefix / "bin" / "vmx-render").string();
    const RunResult version = RunProgram(installed, {"--version"}, dir_);
    EXPECT_EQ(version.exitCode, 0) << version.err;
    const RunResult render = RunProgram(installed, {"--distance", "4", Path("in.png"), Path("installed.png")}, dir_);
    ASSERT_EQ(render.exitCode, 0) << render.err;
    RunOk({"--distance", "4", Path("in.png"), Path("built.png")});
    EXPECT_EQ(FileBytes(Path("installed.png")), FileBytes(Path("built.png")));
}

}  // namespace
}  // namespace vmx::testing
