// SIGINT and SIGTERM sent to a running vmx-render, between frames and in the middle of writing
// one, and what a run killed with SIGKILL leaves for the next run. The tests wait for a state
// they can see (an output, a temporary file) before they signal, never for a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/child.h"
#include "tests/cli/temporaries.h"
#include "tests/cli/tool_fixture.h"

namespace vmx::testing {
namespace {

namespace fs = std::filesystem;

// Whether a signal sent to the process waits for delivery (the "ShdPnd" mask of its status);
// false once it has been taken, or when the process is gone.
bool SignalPending(pid_t pid, int signal) {
    std::istringstream status(TextOf("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("ShdPnd:", 0) == 0)
            return ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) != 0;
    return false;
}

class StopTest : public ToolTest {
  protected:
    StopTest() { fs::create_directories(Path("out")); }
    std::string Err() const { return TextOf(Path("err.txt")); }
    Launch Rendering(const std::vector<std::string>& args) const {
        return Launch{args, Path("out.txt"), Path("err.txt")};
    }
    // The big frame: writing and syncing it takes long enough for the test to see its temporary.
    void MakeBigInput() { WriteFlatPng(Path("big.png"), 4000, 4000); }
    std::vector<std::string> BigFrame() const {
        return {"--png-level", "0", "--blur", "0", Path("big.png"), Path("out/big.png")};
    }
};

// Between frames: the third frame's output is a FIFO nobody reads, so the run is held there
// once two frames are written.
TEST_F(StopTest, SignalsStopASequenceAndSayHowManyFramesWereWritten) {
    WritePicture(Path("in.png"), SoftPicture(40, 30, 3));
    for (int n = 1; n <= 5; ++n) fs::copy_file(Path("in.png"), Path("in" + std::to_string(n) + ".png"));
    RunOk({Path("in.png"), Path("reference.png")});
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        fs::remove_all(Path("out"));
        fs::create_directories(Path("out"));
        ASSERT_EQ(::mkfifo(Path("out/3.png").c_str(), 0644), 0);
        const pid_t pid =
            Start(Rendering({"--jobs", "1", "--frames", "1-5", Path("in%d.png"), Path("out/%d.png")}));
        ASSERT_TRUE(
            Eventually([&] { return fs::exists(Path("out/1.png")) && fs::exists(Path("out/2.png")); }));
        ::kill(pid, signal);
        const Ended ended = Wait(pid);
        EXPECT_TRUE(ended.exited) << "ended by signal " << ended.code;
        EXPECT_EQ(ended.code, 128 + signal);
        EXPECT_EQ(Err(), std::string("vmx-render: stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                             "; 2 of 5 frames written\n");
        EXPECT_EQ(Names(Path("out")), (std::vector<std::string>{"1.png", "2.png", "3.png"}));
        EXPECT_TRUE(fs::is_fifo(Path("out/3.png")));
        for (const char* name : {"out/1.png", "out/2.png"})
            EXPECT_EQ(FileBytes(Path(name)), FileBytes(Path("reference.png"))) << name;
    }
}

// In the middle of writing: the temporary is removed, nothing is put in place, and the line
// counts what was. The frame may still be renamed into place if the signal comes a moment too
// late; the run then says so, and the test tries again.
TEST_F(StopTest, SignalWhileWritingLeavesNoTemporary) {
    MakeBigInput();
    int caughtWhileWriting = 0;
    for (int attempt = 0; attempt < 4 && caughtWhileWriting == 0; ++attempt) {
        fs::remove_all(Path("out"));
        fs::create_directories(Path("out"));
        const pid_t pid = Start(Rendering(BigFrame()));
        ASSERT_TRUE(Eventually([&] { return Temporary(Path("out")).has_value(); }));
        ::kill(pid, SIGTERM);
        const Ended ended = Wait(pid);
        EXPECT_TRUE(ended.exited && ended.code == 143) << ended.exited << " " << ended.code << " " << Err();
        EXPECT_EQ(Temporary(Path("out")), std::nullopt);
        if (fs::exists(Path("out/big.png"))) {
            EXPECT_EQ(Err(), "vmx-render: stopped by SIGTERM; 1 of 1 frames written\n");
        } else {
            EXPECT_EQ(Err(), "vmx-render: stopped by SIGTERM; 0 of 1 frames written\n");
            EXPECT_TRUE(Names(Path("out")).empty());
            ++caughtWhileWriting;
        }
    }
    EXPECT_EQ(caughtWhileWriting, 1);
}

// A run that cannot come back to a stop (its plug-in never returns from the render and never
// reports progress) still ends at the second signal, with the same one line, and leaves
// nothing behind.
TEST_F(StopTest, ASecondSignalEndsARunThatIsStuck) {
    WritePicture(Path("in.png"), SoftPicture(20, 10, 1));
    Launch launch = Rendering({"--plugin", VMX_STALLING_PLUGIN_FILE, Path("in.png"), Path("out/out.png")});
    launch.environment = {"VMX_STALL_MARKER=" + Path("rendering").string()};
    const pid_t pid = Start(launch);
    ASSERT_TRUE(Eventually([&] { return fs::exists(Path("rendering")); }));
    ::kill(pid, SIGINT);
    // Two signals pending at once are one; the second goes once the first is taken.
    ASSERT_TRUE(Eventually([&] { return !SignalPending(pid, SIGINT); }));
    ::kill(pid, SIGINT);
    const Ended ended = Wait(pid);
    EXPECT_TRUE(ended.exited && ended.code == 130) << ended.exited << " " << ended.code;
    EXPECT_EQ(Err(), "vmx-render: stopped by SIGINT; 0 of 1 frames written\n");
    EXPECT_TRUE(Names(Path("out")).empty());
}

// SIGKILL leaves the temporary; the next run into the folder removes it, because it is this
// machine's and its process is gone, and leaves every other file alone, also names of our form
// whose process lives or that come from another machine.
TEST_F(StopTest, TheNextRunRemovesTemporariesOfKilledRuns) {
    MakeBigInput();
    WritePicture(Path("small.png"), SoftPicture(20, 10, 1));
    std::optional<std::string> left;
    pid_t killed = 0;
    for (int attempt = 0; attempt < 4 && !left; ++attempt) {
        fs::remove_all(Path("out"));
        fs::create_directories(Path("out"));
        killed = Start(Rendering(BigFrame()));
        ASSERT_TRUE(Eventually([&] { return Temporary(Path("out")).has_value(); }));
        ::kill(killed, SIGKILL);
        const Ended ended = Wait(killed);
        EXPECT_TRUE(!ended.exited && ended.code == SIGKILL);
        left = Temporary(Path("out"));
    }
    ASSERT_TRUE(left.has_value()) << "the frame was always in place before SIGKILL";
    std::optional<std::vector<std::string>> kept = TemporariesToKeep(*left, static_cast<uint32_t>(killed));
    ASSERT_TRUE(kept.has_value()) << *left << " is no temporary of process " << killed;
    kept->push_back(".vmx-notes.png");
    kept->push_back(".big.png.part-" + std::to_string(killed) + "-0");
    for (const std::string& decoy : *kept) WriteBytes(Path("out/" + decoy), {'k', 'e', 'e', 'p'});
    const Ended next = Wait(Start(Rendering({Path("small.png"), Path("out/small.png")})));
    EXPECT_TRUE(next.exited && next.code == 0) << Err();
    std::vector<std::string> expected = *kept;
    expected.push_back("small.png");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(Path("out")), expected);
}

}  // namespace
}  // namespace vmx::testing
