// vmx-render.exe where Windows differs from Linux: standard streams in binary, UTF-8 file names,
// an output that cannot be replaced, and the memory budget from the system's figures (Ctrl+C:
// ctrl_c.sh). Each run is the program as a child of this test, under wine in CI.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "cli/memory_budget.h"
#include "tests/cli/temporaries.h"
#include "tests/cli/tool_fixture.h"

namespace vmx::testing {
namespace {

namespace fs = std::filesystem;

std::string Text(const fs::path& file) {
    const std::vector<uint8_t> bytes = FileBytes(file);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> Listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(platform::Utf8(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

// A run with standard input from a file, standard output and error into files.
int RunWithStreams(const std::vector<std::string>& args, const platform::ChildStreams& streams) {
    const int64_t child = platform::StartChild(platform::PathFromUtf8(VMX_RENDER_PROGRAM), args, streams, nullptr);
    if (child < 0) return -1;
    return platform::WaitChild(child);
}

// '-' for the standard streams: a PNG in and out byte for byte, no byte of it taken for a line end
// (a PNG's signature holds \r\n and \n, which a text-mode stream would change).
TEST_F(ToolTest, StandardStreamsCarryThePngUnchanged) {
    WritePicture(Path("in.png"), SoftPicture(31, 23, 7));
    RunOk({"--blur", "5", Path("in.png"), Path("file.png")});
    const platform::ChildStreams streams{Path("in.png"), Path("piped.png"), Path("err.txt")};
    EXPECT_EQ(RunWithStreams({"--blur", "5", "-", "-"}, streams), 0) << Text(Path("err.txt"));
    EXPECT_EQ(Text(Path("err.txt")), "");
    EXPECT_EQ(FileBytes(Path("piped.png")), FileBytes(Path("file.png")));
}

// File names in UTF-8 on the command line, in messages and in folders the run makes.
TEST_F(ToolTest, Utf8FileNamesAreReadWrittenAndNamed) {
    const std::string input = "\xc3\xa9t\xc3\xa9-\xc3\x9f.png";                   // "été-ß.png"
    const std::string folder = "\xe6\x97\xa5\xe6\x9c\xac";                        // "日本"
    const std::string output = folder + "/\xe5\xbd\xb1-\xce\xb1.png";              // "日本/影-α.png"
    WritePicture(Path(input), SoftPicture(19, 17, 3));
    WritePicture(Path("plain.png"), SoftPicture(19, 17, 3));
    RunOk({"--distance", "4", Path(input), Path(output)});
    RunOk({"--distance", "4", Path("plain.png"), Path("plain-out.png")});
    EXPECT_EQ(FileBytes(Path(output)), FileBytes(Path("plain-out.png")));
    EXPECT_EQ(Listing(Path(folder)), (std::vector<std::string>{"\xe5\xbd\xb1-\xce\xb1.png"}));
    const RunResult missing = Run({Path(folder + "/\xce\xb2.png"), Path("x.png")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find(std::string(Path(folder + "/\xce\xb2.png"))), std::string::npos) << missing.err;
}

// An output that another program holds open (a viewer, say) cannot be replaced on Windows:
// it keeps its bytes, one line says why, and no temporary file is left beside it.
TEST_F(ToolTest, AnOutputHeldOpenElsewhereIsLeftWhole) {
    WritePicture(Path("in.png"), SoftPicture(12, 9, 5));
    WriteBytes(Path("kept.png"), {'o', 'l', 'd'});
    RunResult result;
    {
        std::ifstream viewer(Path("kept.png"), std::ios::binary);
        ASSERT_TRUE(viewer.is_open());
        result = Run({Path("in.png"), Path("kept.png")});
    }
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(std::string(Path("kept.png")) + ": cannot put the file in place"), std::string::npos)
        << result.err;
    EXPECT_EQ(FileBytes(Path("kept.png")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(Listing(dir_), (std::vector<std::string>{".stderr", ".stdout", "in.png", "kept.png"}));
}

// Windows' devices and pipes as inputs and translations: one line each, nothing written.
TEST_F(ToolTest, WindowsDevicesAreNoInputs) {
    WritePicture(Path("in.png"), SoftPicture(8, 6, 2));
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    const Case cases[] = {
        {{"CON.png", Path("out.png")}, 1, "vmx-render: CON.png: names a Windows device or pipe, not a PNG file\n"},
        {{"nul", Path("out.png")}, 1, "vmx-render: nul: names a Windows device or pipe, not a PNG file\n"},
        {{"\\\\.\\pipe\\frames.png", Path("out.png")}, 1,
         "vmx-render: \\\\.\\pipe\\frames.png: names a Windows device or pipe, not a PNG file\n"},
        {{"--strings", "CON", Path("in.png"), Path("out.png")}, 3,
         "vmx-render: cannot use translations from CON: it names a Windows device or pipe, not a file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const RunResult result = Run(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.err, c.err);
        EXPECT_FALSE(fs::exists(Path("out.png")));
    }
}

// A run ended at once (TerminateProcess) leaves its temporary; the next run into the folder
// removes it, because it is this machine's, of this boot, and its process is gone, and leaves
// alone a name of our form whose process lives and one from another machine.
TEST_F(ToolTest, TheNextRunRemovesTemporariesOfKilledRuns) {
    WriteFlatPng(Path("big.png"), 4000, 4000);
    WritePicture(Path("small.png"), SoftPicture(20, 10, 1));
    const platform::ChildStreams streams{{}, Path("out.txt"), Path("err.txt")};
    std::optional<std::string> left;
    uint32_t killed = 0;
    for (int attempt = 0; attempt < 4 && !left; ++attempt) {
        fs::remove_all(Path("out"));
        fs::create_directories(Path("out"));
        const int64_t child = platform::StartChild(
            platform::PathFromUtf8(VMX_RENDER_PROGRAM),
            {"--png-level", "0", "--blur", "0", Path("big.png"), Path("out/big.png")}, streams, nullptr);
        ASSERT_GE(child, 0);
        killed = platform::ChildId(child);
        // A state it can see, never a time: the temporary, or the run's end.
        for (int look = 0; look < 200000 && !Temporary(Path("out")) && !fs::exists(Path("out/big.png")); ++look)
            std::this_thread::yield();
        platform::KillChild(child);
        EXPECT_EQ(platform::WaitChild(child), 137);
        left = Temporary(Path("out"));
    }
    ASSERT_TRUE(left.has_value()) << "the frame was always in place before the kill";
    const std::optional<std::vector<std::string>> kept = TemporariesToKeep(*left, killed);
    ASSERT_TRUE(kept.has_value()) << *left << " is no temporary of process " << killed;
    for (const std::string& decoy : *kept) WriteBytes(Path("out/" + decoy), {'k', 'e', 'e', 'p'});
    RunOk({Path("small.png"), Path("out/small.png")});
    std::vector<std::string> expected = *kept;
    expected.push_back("small.png");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Listing(Path("out")), expected);
}

// The budget comes from Windows' own figures, as from /proc/meminfo on Linux.
TEST(MemoryBudget, ComesFromTheSystemsFigures) {
    const auto physical = platform::AvailablePhysicalMemory();
    ASSERT_TRUE(physical.has_value());
    EXPECT_GT(*physical, uint64_t{16} << 20);
    const auto available = renderer::AvailableMemory();
    ASSERT_TRUE(available.has_value());
    EXPECT_LE(*available, *physical);
    EXPECT_EQ(renderer::DefaultMemoryBudget(), std::max<uint64_t>(*available / 4 * 3, uint64_t{1} << 20));
}

}  // namespace
}  // namespace vmx::testing
