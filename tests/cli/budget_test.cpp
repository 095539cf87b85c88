// The memory budget: each frame's estimate bounds what it really holds, a frame larger than
// the budget is refused by name, frames that do not fit together run one after the other,
// and a range of a billion frame numbers costs no more memory than a few.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "host/host.h"
#include "tests/cli/limited_run.h"
#include "tests/cli/tool_fixture.h"
#include "cli/memory_budget.h"
#include "cli/render_job.h"
#include "cli/plugin_controls.h"
#include "simd/switch_scope.h"

namespace vmx::testing {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = uint64_t{1} << 20;

std::vector<char> ReadFileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class BudgetTest : public ToolTest {
  protected:
    ChildEnd Render(const std::vector<std::string>& args, const ChildSetup& setup = {}) const {
        return RunRender(args, setup, Path("errors.txt"));
    }

    // The estimate vmx-render gives for a frame, from its refusal under a budget of 1 byte.
    uint64_t Estimate(const fs::path& input, const std::vector<std::string>& options = {}) const {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"--memory", "1", input, Path("refused.png")});
        const ChildEnd end = Render(args);
        EXPECT_EQ(end.exitCode, 1);
        const size_t at = end.err.find("needs about ");
        double mib = 0;
        if (at == std::string::npos || std::sscanf(end.err.c_str() + at, "needs about %lf MiB", &mib) != 1)
            ADD_FAILURE() << end.err;
        return static_cast<uint64_t>(mib * kMiB);
    }

    // What the program holds before any frame: a run on a tiny picture.
    uint64_t Baseline() const {
        WritePicture(Path("tiny.png"), SoftPicture(4, 4, 1));
        const ChildEnd end = Render({Path("tiny.png"), Path("tiny-out.png")});
        EXPECT_EQ(end.exitCode, 0) << end.err;
        return end.peakResidentBytes;
    }
};

TEST(MemorySize, WholeNumbersWithBinarySuffixes) {
    EXPECT_EQ(renderer::ParseMemorySize("1"), 1u);
    EXPECT_EQ(renderer::ParseMemorySize("512k"), 512u << 10);
    EXPECT_EQ(renderer::ParseMemorySize("24M"), 24u << 20);
    EXPECT_EQ(renderer::ParseMemorySize("6G"), uint64_t{6} << 30);
    EXPECT_EQ(renderer::ParseMemorySize("2t"), uint64_t{2} << 40);
    for (const char* bad : {"", "0", "0G", "G", "1.5G", "-1", "12X", "12MB", " 1", "1048577T"})
        EXPECT_EQ(renderer::ParseMemorySize(bad), std::nullopt) << bad;
    EXPECT_EQ(renderer::MemoryText(1), "1 byte");
    EXPECT_EQ(renderer::MemoryText(1000), "1000 bytes");
    EXPECT_EQ(renderer::MemoryText(uint64_t{24} << 20), "24.0 MiB");
    EXPECT_EQ(renderer::MemoryText((uint64_t{27} << 30) / 2), "13.5 GiB");
    // The default leaves a quarter of what is available (which moves while the test runs).
    const auto available = renderer::AvailableMemory();
    ASSERT_TRUE(available.has_value());
    const uint64_t budget = renderer::DefaultMemoryBudget();
    EXPECT_LT(budget, *available);
    EXPECT_GT(budget, *available / 2);
}

std::atomic<bool> stopping{false};
bool Stopping() {
    return stopping.load();
}

// A stop ends the wait of a frame that does not fit, and the turn passes on to the next one.
TEST(MemoryBudgetWait, AStopEndsTheWaitAndPassesTheTurnOn) {
    renderer::MemoryBudget budget(10);
    ASSERT_TRUE(budget.Admit(8, Stopping));
    std::atomic<int> waiting{0};
    bool waitedFor = true;
    std::thread blocked([&] {
        ++waiting;
        waitedFor = budget.Admit(5, Stopping);
    });
    while (waiting.load() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // well inside the wait
    stopping = true;
    blocked.join();
    EXPECT_FALSE(waitedFor);
    EXPECT_TRUE(budget.Admit(2, nullptr));  // the turn came on; 10 of 10 now
    budget.Release(8);
    budget.Release(2);
    EXPECT_EQ(budget.PeakAdmitted(), 10u);
    stopping = false;
}

// What the host hands out during a frame (worlds, and the plug-in's handles and worlds) stays
// within the estimate's share for it, whatever the settings make the plug-in allocate.
TEST_F(BudgetTest, TheEstimateCoversWhatTheHostHandsOut) {
    renderer::Session session(VMX_PLUGIN_FILE, "");
    struct Case {
        int32_t width, height;
        const char *blur, *distance;
        int32_t downsample;
        bool layer;
        bool mask = false;
    };
    const Case cases[] = {{900, 700, "50", "300", 1, false},
                          {900, 700, "0", "0", 1, true},
                          {1201, 803, "17.5", "40", 3, false},
                          {640, 1400, "5", "5", 1, true},
                          {1600, 90, "50", "0", 2, true},
                          {900, 700, "5", "5", 1, false, true},
                          {1201, 803, "0", "3", 3, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << " blur " << c.blur
                                          << " distance " << c.distance << " downsample " << c.downsample
                                          << (c.mask ? " masked" : ""));
        WritePicture(Path("frame.png"), SoftPicture(c.width, c.height, 3));
        if (c.mask) WritePicture(Path("mask.png"), SoftPicture(c.width, c.height, 4));
        renderer::RenderOptions options;
        options.controls[host::ControlBlur] = renderer::ParseTrack("--blur", c.blur);
        options.controls[host::ControlDistance] = renderer::ParseTrack("--distance", c.distance);
        options.controls[host::ControlAngle] = renderer::ParseTrack("--angle", "37");
        options.downsample = c.downsample;
        options.layer = c.layer;
        if (c.mask) options.mask = Path("mask.png").string();
        const renderer::FrameTask task{1, Path("frame.png"), Path("frame-out.png")};
        const renderer::FrameMemory estimate = renderer::EstimateFileMemory(session, options, task, 2);
        host::Host& host = session.GetHost();
        const uint64_t before = host.LiveBytes();
        host.ResetPeakLiveBytes();
        renderer::RenderFile(session, options, task, 2);
        const uint64_t peak = host.PeakLiveBytes() - before;
        EXPECT_LE(peak, estimate.inputWorld + estimate.outputWorld + estimate.plugin + estimate.masking);
        EXPECT_GE(peak + 2 * (uint64_t{2} << 20), estimate.inputWorld + estimate.outputWorld);
        EXPECT_EQ(host.LiveBytes(), before);
        EXPECT_EQ(estimate.masking != 0, c.mask) << "the input kept for the mix and the mask are counted";
        EXPECT_LE(estimate.Peak(), estimate.inputWorld + estimate.masking + estimate.decoding +
                                       estimate.outputWorld + estimate.plugin + estimate.encoding);
    }
}

// The whole process: a large frame's peak resident memory stays below the estimate plus what
// the program holds anyway, on the plain paths (which touch the whole of the blur's planes)
// as on the vector paths. The estimate a refusal names is the frame's in one call; given that
// much, the frame takes as few bands as fit (one, at worst).
TEST_F(BudgetTest, TheEstimateBoundsTheResidentMemory) {
    const uint64_t baseline = Baseline();
    WritePicture(Path("mask.png"), SoftPicture(2400, 1600, 6));
    for (const bool plain : {false, true}) {
        const VectorSwitchScope paths(plain);
        for (const auto& [width, height, extra] :
             std::vector<std::tuple<int32_t, int32_t, std::string>>{{2400, 1600, "--layer"},
                                                                    {2400, 1600, "--downsample=3"},
                                                                    {1800, 1800, "--blur=50"},
                                                                    {3000, 3000, "--blur=5"},
                                                                    {2400, 1600, "--mask=" + Path("mask.png").string()}}) {
            SCOPED_TRACE(::testing::Message()
                         << (plain ? "plain " : "vector ") << width << " x " << height << " " << extra);
            WritePicture(Path("big.png"), SoftPicture(width, height, 5));
            const uint64_t estimate = Estimate(Path("big.png"), {extra});
            const ChildEnd end = Render(
                {extra, "--memory", std::to_string(estimate + kMiB), Path("big.png"), Path("big-out.png")});
            EXPECT_EQ(end.exitCode, 0) << end.err;
            if (kPlainMemory) {
                EXPECT_LE(end.peakResidentBytes, baseline + estimate)
                    << "resident " << end.peakResidentBytes / kMiB << " MiB, estimate " << estimate / kMiB
                    << " MiB, baseline " << baseline / kMiB << " MiB";
            }
        }
    }
}

TEST_F(BudgetTest, AFrameLargerThanTheBudgetIsRefusedWithBothFigures) {
    fs::create_directories(Path("in"));
    fs::create_directories(Path("out"));
    WritePicture(Path("in/a.png"), SoftPicture(1600, 1200, 1));
    WritePicture(Path("in/b.png"), SoftPicture(24, 24, 2));
    WritePicture(Path("in/c.png"), SoftPicture(24, 24, 3));
    const ChildEnd end = Render({"--memory", "24M", "--jobs", "2", Path("in"), Path("out")});
    EXPECT_EQ(end.exitCode, 1);
    const std::string line = "vmx-render: " + Path("in/a.png").string() + ": the frame needs about ";
    ASSERT_NE(end.err.find(line), std::string::npos) << end.err;
    double need = 0;
    ASSERT_EQ(std::sscanf(end.err.c_str() + end.err.find(line) + line.size(), "%lf MiB", &need), 1);
    EXPECT_GT(need, 24.0);
    EXPECT_NE(end.err.find(" MiB of memory, more than the memory budget of 24.0 MiB (--memory)\n"),
              std::string::npos)
        << end.err;
    EXPECT_NE(end.err.find("1 of 3 frames failed\n"), std::string::npos) << end.err;
    EXPECT_EQ(std::count(end.err.begin(), end.err.end(), '\n'), 2) << end.err;
    EXPECT_FALSE(fs::exists(Path("out/a.png")));
    EXPECT_TRUE(fs::exists(Path("out/b.png")));
    EXPECT_TRUE(fs::exists(Path("out/c.png")));

    for (const std::string bad : {"0", "12X", "-5M", "M", "1.5G", "99999999999999999T"}) {
        const ChildEnd refused = Render({"--memory", bad, Path("in/b.png"), Path("out/b2.png")});
        EXPECT_EQ(refused.exitCode, 2) << bad;
        EXPECT_NE(refused.err.find("--memory: '" + bad + "' is not accepted"), std::string::npos)
            << refused.err;
    }
}

// Six frames, six jobs, a budget for one and a half: they run one at a time, every file is
// the one a single job writes, and the process never holds much more than the budget.
TEST_F(BudgetTest, FramesThatDoNotFitTogetherRunOneAfterTheOther) {
    const uint64_t baseline = Baseline();
    fs::create_directories(Path("in"));
    for (const std::string out : {"one", "tight", "free"}) fs::create_directories(Path(out));
    for (int n = 1; n <= 6; ++n)
        WritePicture(Path("in/" + std::to_string(n) + ".png"),
                     SoftPicture(1600, 1200, static_cast<uint32_t>(n)));
    const uint64_t budget = Estimate(Path("in/1.png")) * 3 / 2;
    ASSERT_GT(budget, 0u);
    RunOk({"--jobs", "1", Path("in"), Path("one")});
    const ChildEnd tight =
        Render({"--jobs", "6", "--memory", std::to_string(budget), Path("in"), Path("tight")});
    EXPECT_EQ(tight.exitCode, 0) << tight.err;
    EXPECT_EQ(tight.err, "");
    for (int n = 1; n <= 6; ++n) {
        const std::string name = std::to_string(n) + ".png";
        EXPECT_TRUE(ReadFileBytes(Path("tight/" + name)) == ReadFileBytes(Path("one/" + name))) << name;
    }
    // The host may keep a sixteenth of the budget in blocks for reuse.
    const uint64_t bound = baseline + budget + budget / 16;
    if (!kPlainMemory) return;
    EXPECT_LE(tight.peakResidentBytes, bound) << tight.peakResidentBytes / kMiB << " MiB";
    // The default number of jobs fits the budget too.
    fs::remove_all(Path("tight"));
    fs::create_directories(Path("tight"));
    const ChildEnd automatic = Render({"--memory", std::to_string(budget), Path("in"), Path("tight")});
    EXPECT_EQ(automatic.exitCode, 0) << automatic.err;
    EXPECT_LE(automatic.peakResidentBytes, bound) << automatic.peakResidentBytes / kMiB << " MiB";
    EXPECT_EQ(std::distance(fs::directory_iterator(Path("tight")), fs::directory_iterator()), 6);
    // Without the budget the same run holds more than that: the bound above has teeth.
    const ChildEnd free = Render({"--jobs", "6", Path("in"), Path("free")});
    EXPECT_EQ(free.exitCode, 0) << free.err;
    EXPECT_GT(free.peakResidentBytes, bound) << free.peakResidentBytes / kMiB << " MiB";
}

// A billion frame numbers over a pattern with three files: the files are rendered at once
// (tasks are made as they are needed), in a fraction of the memory a list of every frame
// would take, under an address-space limit.
TEST_F(BudgetTest, ABillionFrameRangeStartsAtOnceWithBoundedMemory) {
    fs::create_directories(Path("seq"));
    fs::create_directories(Path("out"));
    for (int n = 5; n <= 7; ++n)
        WritePicture(Path("seq/" + std::to_string(n) + ".png"),
                     SoftPicture(32, 24, static_cast<uint32_t>(n)));
    ChildSetup limited;
    limited.addressSpace = uint64_t{4} << 30;
    Child child({VMX_RENDER_PROGRAM, "--quiet", "--frames", "0-999999999", Path("seq/%d.png").string(),
                 Path("out/%d.png").string()},
                limited, Path("errors.txt"));
    const auto written = [&] {
        for (int n = 5; n <= 7; ++n)
            if (!fs::exists(Path("out/" + std::to_string(n) + ".png"))) return false;
        return true;
    };
    const auto start = std::chrono::steady_clock::now();
    while (!written() && child.Running() &&
           std::chrono::steady_clock::now() - start < std::chrono::minutes(2))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool running = child.Running();
    const ChildEnd end = child.Kill();
    EXPECT_TRUE(written()) << end.err.substr(0, 2000);
    EXPECT_TRUE(running) << "ended early with " << end.exitCode << ": " << end.err.substr(0, 2000);
    EXPECT_LT(end.peakResidentBytes, (kPlainMemory ? 256 : 1024) * kMiB);
    EXPECT_NE(end.err.find("vmx-render: " + Path("seq/0.png").string() + ": cannot open"), std::string::npos)
        << end.err.substr(0, 2000);
}

}  // namespace
}  // namespace vmx::testing
