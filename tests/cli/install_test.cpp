// A farm node's install: cmake --install of the renderer component under a prefix gives
// vmx-render and vmx-slurm-submit in bin/ and the plug-in file in lib/vellumark/, where the
// installed vmx-render finds it, with the bytes of the build's. Where vmx-render cannot tell
// its own folder, it takes the plug-in installed under the configured prefix.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/tool_fixture.h"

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

// Runs vmx-render in the folder `work` of a mount namespace of its own, where the program
// cannot read its own path, as in a chroot or a container without /proc: the namespace's /proc
// holds no exe, only what the sanitizer runtime reads of its process (its maps, environment,
// command line and threads, bound from the real ones; the shell's $$ is the program's after
// exec). The configured install folder holds a copy of `installed` or, when that is empty, no
// plug-in file: an overlay on the nearest folder that exists takes the change, which ends with
// the namespace.
RunResult RunWithoutOwnPath(const fs::path& dir, const std::string& installed, const fs::path& work,
                            const std::vector<std::string>& args) {
    static const char* const kScript = R"(set -e
configured=$1 installed=$2 scratch=$3 work=$4
shift 4
folder=$(dirname "$configured")
top=$folder
while [ ! -d "$top" ]; do top=$(dirname "$top"); done
layer=$scratch/layer kept=$scratch/proc
mkdir -p "$layer" "$kept/task"
mount -t tmpfs vmx-layer "$layer"
mkdir "$layer/upper" "$layer/work"
mount -t overlay vmx-install -o "lowerdir=$top,upperdir=$layer/upper,workdir=$layer/work" "$top"
mkdir -p "$folder"
rm -f "$configured"
if [ -n "$installed" ]; then cp "$installed" "$configured"; fi
for entry in maps environ cmdline; do
  : >"$kept/$entry"
  mount --bind "/proc/$$/$entry" "$kept/$entry"
done
mount --bind "/proc/$$/task" "$kept/task"
mount -t tmpfs vmx-proc /proc
mkdir /proc/self /proc/$$ /proc/$$/task
for entry in maps environ cmdline; do
  : >"/proc/self/$entry"
  mount --bind "$kept/$entry" "/proc/self/$entry"
done
mount --bind "$kept/task" "/proc/$$/task"
cd "$work"
exec "$@"
)";
    const auto unshare = FindOnPath("unshare");
    if (!unshare) {
        ADD_FAILURE() << "unshare (util-linux) is not on PATH";
        return {};
    }
    std::vector<std::string> argv{"--mount"};
    if (::geteuid() != 0) argv.insert(argv.end(), {"--user", "--map-root-user"});
    argv.insert(argv.end(), {"sh", "-c", kScript, "sh", VMX_INSTALLED_PLUGIN_FILE, installed,
                             (dir / "scratch").string(), work.string(), VMX_RENDER_PROGRAM});
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(unshare->string(), argv, dir);
}

// Standard error without the sanitizers' own lines.
std::vector<std::string> ErrorLines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("==", 0) != 0) lines.push_back(line);
    return lines;
}

// A plug-in file in the current folder is never loaded unless named: its constructors would run
// before any check. The planted one shows it was loaded on standard error, as the last run,
// which names it, sees.
TEST_F(ToolTest, WithoutItsOwnPathItTakesTheConfiguredInstallNeverTheCurrentFolder) {
    const fs::path work = Path("work");
    fs::create_directories(work);
    fs::copy_file(VMX_PLANTED_PLUGIN_FILE, work / "vmx-inner-shadow.so");
    WritePicture(work / "in.png", SoftPicture(40, 30, 11));
    RunOk({"--distance", "4", (work / "in.png").string(), Path("built.png")});
    const std::string planted = "the planted plug-in file was loaded";

    const RunResult render =
        RunWithoutOwnPath(dir_, VMX_PLUGIN_FILE, work, {"--distance", "4", "in.png", "-"});
    EXPECT_EQ(render.exitCode, 0) << render.err;
    EXPECT_EQ(ErrorLines(render.err), std::vector<std::string>{}) << render.err;
    const std::vector<uint8_t> built = FileBytes(Path("built.png"));
    EXPECT_TRUE(std::string(built.begin(), built.end()) == render.out)
        << render.out.size() << " bytes on standard output, " << built.size() << " in the file";
    const RunResult info = RunWithoutOwnPath(dir_, VMX_PLUGIN_FILE, work, {"info"});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find(std::string("Plug-in file:  ") + VMX_INSTALLED_PLUGIN_FILE + "\n"),
              std::string::npos)
        << info.out;

    const RunResult refused = RunWithoutOwnPath(dir_, "", work, {"--distance", "4", "in.png", "out.png"});
    EXPECT_EQ(refused.exitCode, 3);
    EXPECT_EQ(
        ErrorLines(refused.err),
        std::vector<std::string>{"vmx-render: no plug-in file: vmx-render cannot tell its own folder (No "
                                 "such file or directory) and none is installed at " +
                                 std::string(VMX_INSTALLED_PLUGIN_FILE) + "; give one with --plugin FILE"})
        << refused.err;
    EXPECT_FALSE(fs::exists(work / "out.png"));

    const RunResult named =
        RunWithoutOwnPath(dir_, VMX_PLUGIN_FILE, work, {"--plugin", "./vmx-inner-shadow.so", "info"});
    EXPECT_EQ(named.exitCode, 3);
    EXPECT_NE(named.err.find(planted), std::string::npos) << named.err;
    for (const RunResult* run : {&render, &info, &refused})
        EXPECT_EQ(run->err.find(planted), std::string::npos) << run->err;
}

}  // namespace
}  // namespace vmx::testing
