// vmx-slurm-submit as a pipeline engineer runs it: job arrays on a real Slurm cluster started on
// this machine for each test, and the frames they write against one local run of vmx-render.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "tests/farm/slurm_cluster.h"

namespace vmx::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Digits, then `tail`.
bool Digits(const std::string& text, const std::string& tail) {
    return text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0 &&
           text.find_first_not_of("0123456789") == text.size() - tail.size();
}

std::string FrameName(int frame) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d.png", frame);
    return name;
}

std::vector<std::string> SortedNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string TextOf(const std::filesystem::path& file) {
    const std::vector<uint8_t> bytes = FileBytes(file);
    return std::string(bytes.begin(), bytes.end());
}

// The same names, and each file byte for byte.
::testing::AssertionResult SameFiles(const std::filesystem::path& actual,
                                     const std::filesystem::path& expected) {
    const std::vector<std::string> names = SortedNames(actual), wanted = SortedNames(expected);
    if (names != wanted) {
        std::string listing;
        for (const std::string& name : names) listing += " " + name;
        return ::testing::AssertionFailure() << actual << " holds" << listing << "; expected the "
                                             << wanted.size() << " files of " << expected;
    }
    for (const std::string& name : names) {
        if (FileBytes(actual / name) != FileBytes(expected / name))
            return ::testing::AssertionFailure() << (actual / name) << " differs from " << (expected / name);
    }
    return ::testing::AssertionSuccess();
}

// A large frame that compresses well: its cost is in the render, not in the disk.
Picture SmoothPicture(int32_t width, int32_t height) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    const double cx = width * 0.5, cy = height * 0.5, radius = std::min(width, height) * 0.4;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double edge = std::clamp((radius - std::hypot(x - cx, y - cy)) / 6 + 0.5, 0.0, 1.0);
            picture.pixels.push_back(Rgba{static_cast<uint8_t>(x * 255 / width),
                                          static_cast<uint8_t>(y * 255 / height), 160,
                                          static_cast<uint8_t>(std::lround(edge * 255))});
        }
    }
    return picture;
}

// Frames that take a good part of a second to render with one job.
constexpr int32_t kLargeWidth = 2560, kLargeHeight = 1440;

class FarmTest : public ToolTest {
  protected:
    void SetUp() override {
        try {
            cluster_.emplace(dir_ / "cluster");
        } catch (const std::exception& error) {
            FAIL() << error.what();
        }
    }

    // vmx-slurm-submit from the build folder, run in the test's folder; its job id.
    std::string Submit(const std::vector<std::string>& args,
                       const std::vector<std::string>& environment = {}) {
        const RunResult submitted = cluster_->Run(VMX_SLURM_SUBMIT_PROGRAM, args, dir_, environment);
        EXPECT_EQ(submitted.exitCode, 0) << submitted.err;
        EXPECT_EQ(submitted.err, "");
        EXPECT_TRUE(Digits(submitted.out, "\n")) << submitted.out;
        return submitted.out.substr(0, submitted.out.find('\n'));
    }

    // Every task of the array ended with exit 0; the message holds the failing tasks' logs.
    void ExpectAllCompleted(const std::map<int, TaskEnd>& tasks, const std::string& jobId, int count) {
        EXPECT_EQ(tasks.size(), static_cast<size_t>(count));
        for (const auto& [task, end] : tasks) {
            EXPECT_EQ(end.state + " " + end.exitCode, "COMPLETED 0:0")
                << "task " << task << ": " << TextOf(TaskLog(jobId, task));
        }
    }

    // The task's log holds vmx-render's summary line with this text.
    void ExpectSummary(const std::string& jobId, int task, const std::string& text) const {
        const std::string log = TextOf(TaskLog(jobId, task));
        EXPECT_NE(log.find("vmx-render: " + text), std::string::npos)
            << "task " << task << " logged: " << log;
    }

    std::vector<std::string> LogOption() const { return {"--log", (dir_ / "logs" / "%A_%a.log").string()}; }
    std::filesystem::path TaskLog(const std::string& jobId, int task) const {
        return dir_ / "logs" / (jobId + "_" + std::to_string(task) + ".log");
    }

    std::optional<SlurmCluster> cluster_;
};

// Arguments that a shell would split, expand or run reach each task as typed, after the task's
// own --chunk and --skip-existing; had a shell parsed them again, made-by-a-shell would exist.
TEST_F(FarmTest, ArgumentsReachEveryTaskUnchanged) {
    const std::filesystem::path recorded = Path("recorded");
    std::filesystem::create_directories(recorded);
    WriteBytes(Path("glob-bait.png"), {1});
    const std::vector<std::string> userArgs{"--blur",
                                            "0@1,30@48",
                                            "a b",
                                            "",
                                            "*",
                                            "$(touch made-by-a-shell)",
                                            "`touch made-by-a-shell`",
                                            "'single'",
                                            "\"double\"",
                                            "back\\slash",
                                            "semi;colon && touch made-by-a-shell",
                                            "new\nline",
                                            "tab\there",
                                            "%A_%a %j",
                                            "ü.png",
                                            "--",
                                            "--chunk",
                                            "-"};
    const std::string job =
        Submit(std::vector<std::string>{"--chunks", "3", "--no-check", "--render", VMX_ARGUMENT_LOG_PROGRAM,
                                        "--partition", SlurmCluster::kPartition, "--time", "5", "--job-name",
                                        "shot a/b"} +
                   LogOption() + std::vector<std::string>{"--"} + userArgs,
               {"VMX_ARGUMENT_LOG=" + recorded.string()});
    ASSERT_FALSE(job.empty());
    const std::map<int, TaskEnd> tasks = cluster_->WaitForArray(job, kLoadedMachineLimit);
    ExpectAllCompleted(tasks, job, 3);

    for (int task = 1; task <= 3; ++task) {
        const std::string text = TextOf(recorded / ("task-" + std::to_string(task)));
        std::vector<std::string> args;
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\0', at);
            args.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        EXPECT_EQ(args, (std::vector<std::string>{"--chunk", std::to_string(task) + "/3", "--skip-existing"} +
                         userArgs))
            << "task " << task;
    }
    EXPECT_FALSE(std::filesystem::exists(Path("made-by-a-shell")));
    const std::string record = cluster_->JobRecord(job);
    EXPECT_NE(record.find("TimeLimit=00:05:00"), std::string::npos) << record;
    EXPECT_NE(record.find("JobName=shot a/b"), std::string::npos) << record;
}

// sbatch's own refusal reaches the user as sbatch said it, and neither the batch script it was
// given nor the log folder made for the array stays behind.
TEST_F(FarmTest, SbatchRefusalComesThroughAndLeavesNothing) {
    std::filesystem::create_directories(Path("tmp"));
    const RunResult run = cluster_->Run(VMX_SLURM_SUBMIT_PROGRAM,
                                        {"--chunks", "4", "--partition", "no-such-partition", "--log",
                                         "newlogs/%A_%a.log", "--", "--frames", "1-48", "in/%04d.png",
                                         "out/"},
                                        dir_, {"TMPDIR=" + Path("tmp").string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("sbatch: error: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("partition"), std::string::npos) << run.err;
    EXPECT_EQ(SortedNames(Path("tmp")), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(Path("newlogs")));
    EXPECT_EQ(cluster_->Run("squeue", {"--noheader"}, dir_).out, "");
}

TEST_F(FarmTest, ArrayMatchesOneLocalRun) {
    std::filesystem::create_directories(Path("in"));
    for (int frame = 1; frame <= 48; ++frame)
        WritePicture(Path("in") / FrameName(frame), SoftPicture(160, 90, 7919u * frame));
    // Keyframes over the whole range: a chunk that numbered its frames from its own start would differ.
    const std::vector<std::string> look{"--quiet",   "--frames",   "1-48",     "--blur",
                                        "0@1,30@48", "--distance", "2@1,12@48"};
    RunOk(look + std::vector<std::string>{(Path("in") / "%04d.png").string(),
                                          (Path("local") / "%04d.png").string()});

    // Relative names, as a user types them: the tasks run in the folder the array was submitted
    // from. The output folder is not there yet: four tasks make it at once.
    const std::string job = Submit(
        std::vector<std::string>{"--chunks", "4", "--partition", SlurmCluster::kPartition, "--log",
                                 "logs/%A_%a.log"} +
        std::vector<std::string>{"--"} + look + std::vector<std::string>{"in/%04d.png", "out/%04d.png"});
    ASSERT_FALSE(job.empty());
    ExpectAllCompleted(cluster_->WaitForArray(job, kLoadedMachineLimit), job, 4);
    EXPECT_TRUE(SameFiles(Path("out"), Path("local")));
    // Each task rendered its own quarter, not the whole set.
    for (int task = 1; task <= 4; ++task)
        ExpectSummary(job, task, "chunk " + std::to_string(task) + "/4, 12 frames: 12 written, 0 skipped");
}

// The tasks run in the folder --sbatch --chdir names, relative to the submit folder: Slurm
// opens each log there, so that is where its folder is made, and the frames the check and the
// tasks read are there alone. A long option with its value as the next word reaches sbatch.
TEST_F(FarmTest, TheJobsFolderHoldsTheLogsAndTheFrames) {
    const std::filesystem::path shot = Path("shot");
    std::filesystem::create_directories(shot / "in");
    for (int frame = 1; frame <= 8; ++frame)
        WritePicture(shot / "in" / FrameName(frame), SoftPicture(64, 48, 104729u * frame));
    RunOk({"--quiet", "--blur", "9", (shot / "in").string() + "/", Path("local").string() + "/"});

    const std::string job = Submit({"--chunks", "2", "--partition", SlurmCluster::kPartition, "--sbatch",
                                    "--chdir=shot", "--sbatch", "--mem", "1M", "--log", "logs/%A_%a.log",
                                    "--", "--quiet", "--blur", "9", "in/", "out/"});
    ASSERT_FALSE(job.empty());
    const std::map<int, TaskEnd> tasks = cluster_->WaitForArray(job, kLoadedMachineLimit);
    EXPECT_EQ(tasks.size(), 2u);
    for (const auto& [task, end] : tasks) {
        const std::filesystem::path log = shot / "logs" / (job + "_" + std::to_string(task) + ".log");
        EXPECT_EQ(end.state + " " + end.exitCode, "COMPLETED 0:0") << "task " << task << ": " << TextOf(log);
        EXPECT_TRUE(std::filesystem::is_regular_file(log)) << log;
    }
    EXPECT_FALSE(std::filesystem::exists(Path("logs")));
    EXPECT_TRUE(SameFiles(shot / "out", Path("local")));
    const std::string record = cluster_->JobRecord(job);
    EXPECT_NE(record.find("WorkDir=" + std::filesystem::canonical(shot).string()), std::string::npos)
        << record;
    EXPECT_NE(record.find("MinMemoryNode=1M"), std::string::npos) << record;
}

// Task 2 is cancelled while it renders frames 13 to 24 (one job each, large frames, so that it
// is caught between its first and its last); the same command submitted again finishes the set
// and leaves every file that was already there untouched.
TEST_F(FarmTest, CancelledTaskIsFinishedByResubmitting) {
    std::filesystem::create_directories(Path("in"));
    WritePicture(Path("in") / FrameName(1), SmoothPicture(kLargeWidth, kLargeHeight));
    for (int frame = 2; frame <= 48; ++frame)
        std::filesystem::create_hard_link(Path("in") / FrameName(1), Path("in") / FrameName(frame));
    const std::vector<std::string> look{"--quiet", "--jobs",    "1",          "--frames", "1-48",
                                        "--blur",  "0@1,30@48", "--distance", "3@1,40@48"};
    const std::vector<std::string> files{(Path("in") / "%04d.png").string(),
                                         (Path("out") / "%04d.png").string()};
    RunOk(std::vector<std::string>{"--quiet", "--frames", "1-48", "--blur", "0@1,30@48", "--distance",
                                   "3@1,40@48", (Path("in") / "%04d.png").string(),
                                   (Path("local") / "%04d.png").string()});
    const std::vector<std::string> submit =
        std::vector<std::string>{"--chunks", "4", "--partition", SlurmCluster::kPartition} + LogOption() +
        std::vector<std::string>{"--"} + look + files;
    const auto writtenOfTask2 = [&] {
        int count = 0;
        for (int frame = 13; frame <= 24; ++frame)
            count += std::filesystem::exists(Path("out") / FrameName(frame));
        return count;
    };

    const std::string first = Submit(submit);
    ASSERT_FALSE(first.empty());
    const auto until = std::chrono::steady_clock::now() + kLoadedMachineLimit;
    while (writtenOfTask2() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    const RunResult cancelled = cluster_->Run("scancel", {first + "_2"}, dir_);
    EXPECT_EQ(cancelled.exitCode, 0) << cancelled.err;
    const std::map<int, TaskEnd> ended = cluster_->WaitForArray(first, kLoadedMachineLimit);
    ASSERT_EQ(ended.size(), 4u) << cluster_->JobRecord(first);
    EXPECT_EQ(ended.at(2).state, "CANCELLED") << TextOf(TaskLog(first, 2));
    for (int task : {1, 3, 4}) {
        EXPECT_EQ(ended.at(task).state + " " + ended.at(task).exitCode, "COMPLETED 0:0")
            << "task " << task << ": " << TextOf(TaskLog(first, task));
    }
    const int kept = writtenOfTask2();
    ASSERT_GE(kept, 1) << "task 2 wrote nothing in " << kLoadedMachineLimit.count()
                       << " s: " << TextOf(TaskLog(first, 2));
    ASSERT_LT(kept, 12) << "task 2 finished before the cancel reached it; the frames must take longer";

    // Complete files only: the frames under way left no temporary file behind.
    std::map<std::string, ino_t> before;
    for (const std::string& name : SortedNames(Path("out"))) {
        EXPECT_TRUE(name.size() == 8 && Digits(name, ".png")) << name;
        struct stat status {};
        ASSERT_EQ(::stat((Path("out") / name).c_str(), &status), 0);
        before[name] = status.st_ino;
    }
    EXPECT_EQ(before.size(), static_cast<size_t>(36 + kept));

    const std::string second = Submit(submit);
    ASSERT_FALSE(second.empty());
    ExpectAllCompleted(cluster_->WaitForArray(second, kLoadedMachineLimit), second, 4);
    for (int task : {1, 3, 4})
        ExpectSummary(second, task, "chunk " + std::to_string(task) + "/4, 12 frames: 0 written, 12 skipped");
    ExpectSummary(second, 2,
                  "chunk 2/4, 12 frames: " + std::to_string(12 - kept) + " written, " + std::to_string(kept) +
                      " skipped");
    EXPECT_TRUE(SameFiles(Path("out"), Path("local")));
    // A rewritten file would be a new one: every output is renamed into place.
    for (const auto& [name, inode] : before) {
        struct stat status {};
        ASSERT_EQ(::stat((Path("out") / name).c_str(), &status), 0);
        EXPECT_EQ(status.st_ino, inode) << name << " was rendered again";
    }
}

// A test that fails half-way must not leave a cluster behind: a running array, its tasks and
// the daemons all end when the cluster object goes.
class FarmClusterTest : public ToolTest {};

TEST_F(FarmClusterTest, StopsTasksAndDaemonsWhenItGoes) {
    std::string marker;
    {
        std::optional<SlurmCluster> cluster;
        try {
            cluster.emplace(Path("cluster"));
        } catch (const std::exception& error) {
            FAIL() << error.what();
        }
        marker = cluster->Marker();
        const RunResult submitted =
            cluster->Run("sbatch",
                         {"--parsable", "--array=1-2", "--partition", SlurmCluster::kPartition,
                          "--output=/dev/null", "--wrap", "sleep 300"},
                         dir_);
        ASSERT_EQ(submitted.exitCode, 0) << submitted.err;
        const auto until = std::chrono::steady_clock::now() + kLoadedMachineLimit;
        // Three daemons, and each task's step, script and sleep.
        while (ProcessesCarrying(marker).size() < 9) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << cluster->JobRecord("1") << cluster->Logs();
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_EQ(ProcessesCarrying(marker), std::vector<pid_t>{});
}

// A cluster that cannot start fails the test with what the daemons said: here a slurmd that
// ends at once, first on PATH.
TEST_F(FarmClusterTest, ANodeThatDoesNotStartFailsWithTheLogs) {
    std::filesystem::create_directories(Path("fake-bin"));
    const std::string fake = "#!/bin/sh\necho 'slurmd: fatal: made to fail by the test' >&2\nexit 1\n";
    WriteBytes(Path("fake-bin") / "slurmd", std::vector<uint8_t>(fake.begin(), fake.end()));
    std::filesystem::permissions(Path("fake-bin") / "slurmd", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    const std::string saved = path != nullptr ? path : "";
    ::setenv("PATH", (Path("fake-bin").string() + ":" + saved).c_str(), 1);
    std::string message;
    try {
        SlurmCluster cluster(Path("cluster"));
    } catch (const std::exception& error) {
        message = error.what();
    }
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_NE(message.find("the Slurm cluster did not start: slurmd ended (exit 1)"), std::string::npos)
        << message;
    EXPECT_NE(message.find("made to fail by the test"), std::string::npos) << message;
    EXPECT_NE(message.find("slurmctld.log"), std::string::npos) << message;
    EXPECT_EQ(ProcessesCarrying("SLURM_CONF=" + Path("cluster/slurm.conf").string()), std::vector<pid_t>{});
}

// The submitter without a cluster: an sbatch that only records its arguments comes first on PATH.
class FarmSubmitTest : public ToolTest {
  protected:
    FarmSubmitTest() {
        std::filesystem::create_directories(Path("fake-bin"));
        std::filesystem::create_symlink(VMX_ARGUMENT_LOG_PROGRAM, Path("fake-bin") / "sbatch");
    }

    RunResult Submit(const std::vector<std::string>& args,
                     const std::string& program = VMX_SLURM_SUBMIT_PROGRAM,
                     const std::filesystem::path& alsoOnPath = {}) const {
        std::string search = "PATH=" + Path("fake-bin").string();
        if (!alsoOnPath.empty()) search.append(":").append(alsoOnPath.string());
        const char* path = std::getenv("PATH");
        search += std::string(":") + (path != nullptr ? path : "/usr/bin:/bin");
        std::vector<std::string> entries{search, "VMX_ARGUMENT_LOG=" + dir_.string(),
                                         "SLURM_ARRAY_TASK_ID=sbatch"};
        std::vector<char*> environment;
        for (std::string& entry : entries) environment.push_back(entry.data());
        environment.push_back(nullptr);
        return RunProgram(program, args, dir_, environment.data());
    }

    // The arguments sbatch was called with, or nothing when it was not called.
    std::optional<std::vector<std::string>> SbatchArgs() const {
        if (!std::filesystem::exists(Path("task-sbatch"))) return std::nullopt;
        const std::string text = TextOf(Path("task-sbatch"));
        std::vector<std::string> args;
        for (size_t at = 0; at < text.size(); at = text.find('\0', at) + 1)
            args.push_back(text.substr(at, text.find('\0', at) - at));
        return args;
    }
};

struct Refusal {
    std::string name;
    std::vector<std::string> args;
    std::string reason;  // what the one line says
};

void PrintTo(const Refusal& refusal, std::ostream* os) {
    *os << refusal.name;
}

class FarmSubmitRefusalTest : public FarmSubmitTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FarmSubmitRefusalTest, OneLineExitTwoAndNothingSubmitted) {
    const RunResult run = Submit(GetParam().args);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("vmx-slurm-submit: ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line: " << run.err;
    EXPECT_NE(run.err.find(GetParam().reason), std::string::npos) << run.err;
    EXPECT_FALSE(SbatchArgs().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, FarmSubmitRefusalTest,
    ::testing::Values(
        Refusal{"NoChunks", {"--", "in/", "out/"}, "--chunks N is required"},
        Refusal{"ZeroChunks", {"--chunks", "0", "--", "in/", "out/"}, "--chunks: '0' is not accepted"},
        Refusal{"ChunksNotANumber", {"--chunks=4x", "--", "in/", "out/"}, "--chunks: '4x' is not accepted"},
        Refusal{"ChunksWithoutValue", {"--chunks"}, "--chunks needs a value"},
        Refusal{
            "MaxRunningZero", {"--chunks", "4", "--max-running", "0", "in/", "out/"}, "--max-running: '0'"},
        Refusal{"RendererOptionBeforeSeparator",
                {"--chunks", "4", "--blur", "5", "in/", "out/"},
                "--blur is not an option of vmx-slurm-submit"},
        Refusal{"NoRendererArguments", {"--chunks", "4", "--"}, "no vmx-render arguments"},
        Refusal{"ChunkGivenTwice",
                {"--chunks", "4", "--", "--chunk", "1/4", "in/", "out/"},
                "--chunk: each task's chunk is set by vmx-slurm-submit"},
        Refusal{"ChunkBaseGiven",
                {"--chunks", "4", "--", "--chunk-index-base=0", "in/", "out/"},
                "--chunk-index-base=0: each task's chunk"},
        Refusal{"RendererMissing",
                {"--chunks", "2", "--render", "/nonexistent/vmx-render", "--", "in/", "out/"},
                "--render: '/nonexistent/vmx-render' is not an executable file"},
        Refusal{"RendererIsAFolder",
                {"--chunks", "2", "--render", "/", "--", "in/", "out/"},
                "is not an executable file"},
        Refusal{"ArrayGivenToSbatch",
                {"--chunks", "2", "--sbatch", "--array=1-9", "--", "in/", "out/"},
                "--sbatch: '--array=1-9' is read by sbatch as --array, which vmx-slurm-submit sets itself"},
        // sbatch reads any unambiguous prefix of a long name, and short flags bundled before -a.
        Refusal{"ArrayAbbreviated",
                {"--chunks", "2", "--sbatch", "--arr=1-100", "--", "in/", "out/"},
                "--sbatch: '--arr=1-100' is read by sbatch as --array, which vmx-slurm-submit sets itself"},
        Refusal{"ArrayAbbreviatedToTwoLetters",
                {"--chunks", "2", "--sbatch=--ar", "--", "in/", "out/"},
                "'--ar' is read by sbatch as --array"},
        Refusal{"WrapAbbreviated",
                {"--chunks", "2", "--sbatch", "--wra=hostname", "--", "in/", "out/"},
                "'--wra=hostname' is read by sbatch as --wrap"},
        Refusal{"ParsableAbbreviated",
                {"--chunks", "2", "--sbatch", "--pars", "--", "in/", "out/"},
                "'--pars' is read by sbatch as --parsable"},
        Refusal{"ArrayBundledAfterFlags",
                {"--chunks", "2", "--sbatch", "-Qa1-100", "--", "in/", "out/"},
                "--sbatch: '-Qa1-100' holds -a, sbatch's --array"},
        Refusal{"ArrayBundledAfterSeveralFlags",
                {"--chunks", "2", "--sbatch", "-vHQa", "--", "in/", "out/"},
                "'-vHQa' holds -a"},
        Refusal{"ValueInTheNextArgument",
                {"--chunks", "2", "--sbatch", "-QJ", "--", "in/", "out/"},
                "--sbatch: '-QJ' needs its value in the same argument (e.g. --sbatch -JVALUE)"},
        Refusal{"LogFolderWithAPattern",
                {"--chunks", "2", "--log", "logs/%A/t%a.log", "--", "in/", "out/"},
                "--log: the folder part of 'logs/%A/t%a.log' holds %A, which Slurm fills in per job; it "
                "cannot be made before the job exists, so keep the symbols in the file name"},
        Refusal{"LogFolderWithAPaddedPattern",
                {"--chunks", "2", "--log", "logs/run%%/job%4j/t.log", "--", "in/", "out/"},
                "holds %4j"},
        Refusal{"LogWithABackslash",
                {"--chunks", "2", "--log", "logs\\%A.log", "--", "in/", "out/"},
                "--log: 'logs\\%A.log' holds a backslash"},
        Refusal{"RendererRefusesARange",
                {"--chunks", "4", "--", "--distance", "5000", "--frames", "1-8", "in/%04d.png", "out/"},
                "vmx-render does not take these arguments (nothing submitted; --no-check skips this): "
                "--distance 5000: Distance must be from 0 to 300"},
        Refusal{"SbatchValueAlone",
                {"--chunks", "2", "--sbatch", "8G", "--", "in/", "out/"},
                "--sbatch: '8G' is not an sbatch option"},
        Refusal{
            "SbatchValueMissing",
            {"--chunks", "2", "--sbatch", "--mem"},
            "--sbatch: '--mem' needs a value, in the same argument or the next (e.g. --sbatch --mem=VALUE)"},
        Refusal{"SbatchValueIsTheSeparator",
                {"--chunks", "2", "--sbatch=--chd", "--", "in/", "out/"},
                "--sbatch: '--chd' needs a value"},
        Refusal{"JobFolderMissing",
                {"--chunks", "2", "--sbatch", "--chdir=no-such-folder", "--", "in/", "out/"},
                "--sbatch: the job's folder 'no-such-folder' (--chdir) is not a folder here"},
        Refusal{"JobFolderMissingWithARelativeLog",
                {"--chunks", "2", "--no-check", "--sbatch", "-Dno-such-folder", "--log", "logs/%A_%a.log",
                 "--", "in/", "out/"},
                "--sbatch: the job's folder 'no-such-folder' (--chdir) is not a folder here"},
        Refusal{"RendererRefusesTheArguments",
                {"--chunks", "4", "--", "--bluur", "5", "--frames", "1-8", "in/%04d.png", "out/"},
                "vmx-render does not take these arguments (nothing submitted; --no-check skips this): "
                "unknown option '--bluur' (did you mean --blur?)"}),
    [](const auto& info) { return info.param.name; });

// The check asks the real vmx-render here; --no-check leaves every argument to the tasks.
TEST_F(FarmSubmitTest, NoCheckSubmitsWhatTheCheckWouldRefuse) {
    const std::vector<std::string> userArgs{"--bluur", "5", "--frames", "1-8", "in/%04d.png", "out/"};
    std::vector<std::string> args{"--chunks", "4", "--no-check", "--"};
    args.insert(args.end(), userArgs.begin(), userArgs.end());
    const RunResult run = Submit(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto sbatch = SbatchArgs();
    ASSERT_TRUE(sbatch.has_value()) << run.err;
    ASSERT_GE(sbatch->size(), userArgs.size());
    EXPECT_EQ(
        std::vector<std::string>(sbatch->end() - static_cast<ptrdiff_t>(userArgs.size()), sbatch->end()),
        userArgs);
}

TEST_F(FarmSubmitTest, HelpNamesEveryOptionAndSubmitsNothing) {
    const RunResult run = Submit({"--help"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind("Usage: vmx-slurm-submit", 0), 0u) << run.out;
    for (const char* option : {"--chunks", "--render", "--partition", "--time", "--log", "--job-name",
                               "--max-running", "--sbatch", "--no-check"})
        EXPECT_NE(run.out.find(std::string("\n  ") + option + " "), std::string::npos) << option;
    EXPECT_FALSE(SbatchArgs().has_value());
}

// A copy of the script with no vmx-render beside it takes the one on PATH, by its full path;
// the batch script it hands to sbatch is gone once sbatch has returned.
TEST_F(FarmSubmitTest, SbatchGetsTheArrayItsOptionsAndTheRendererOnPath) {
    std::filesystem::create_directories(Path("alone"));
    std::filesystem::create_directories(Path("path-bin"));
    std::filesystem::copy_file(VMX_SLURM_SUBMIT_PROGRAM, Path("alone") / "vmx-slurm-submit");
    std::filesystem::create_symlink(VMX_ARGUMENT_LOG_PROGRAM, Path("path-bin") / "vmx-render");
    const std::string log = (Path("logs") / "shot a" / "%A_%a.log").string();
    const RunResult run =
        Submit({"--chunks", "6", "--max-running", "2", "--partition", "gpu", "--time=30", "--log", log,
                "--job-name", "shot a", "--sbatch", "--mem=8G", "--", "--frames", "1-10", "in dir/", "out/"},
               (Path("alone") / "vmx-slurm-submit").string(), Path("path-bin"));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto args = SbatchArgs();
    ASSERT_TRUE(args.has_value()) << run.err;
    ASSERT_EQ(args->size(), 14u);
    EXPECT_EQ(std::vector<std::string>(args->begin(), args->begin() + 7),
              (std::vector<std::string>{"--parsable", "--array=1-6%2", "--job-name=shot a", "--partition=gpu",
                                        "--time=30", "--output=" + log, "--mem=8G"}));
    EXPECT_FALSE(std::filesystem::exists(args->at(7))) << "the batch script was left behind: " << args->at(7);
    EXPECT_EQ(std::vector<std::string>(args->begin() + 8, args->end()),
              (std::vector<std::string>{std::filesystem::canonical(Path("path-bin") / "vmx-render").string(),
                                        "6", "--frames", "1-10", "in dir/", "out/"}));
    EXPECT_TRUE(std::filesystem::is_directory(Path("logs") / "shot a"));
}

// A long option whose value is the next word gives sbatch both words, whether named in full or
// by a prefix only it has; one without a value, or with it in the same word, is one word.
TEST_F(FarmSubmitTest, LongOptionsTakeTheNextWordAsTheirValue) {
    const std::vector<std::vector<std::string>> words{
        {"--mem", "4G"},   {"--mem-per-cpu", "2G"},
        {"--time-m", "5"}, {"--exclusive"},
        {"--hold"},        {"--comment", "--looks like an option"},
        {"--comment=a b"}};
    std::vector<std::string> args{"--chunks", "2"}, given;
    for (const auto& option : words) {
        args.push_back("--sbatch");
        args.insert(args.end(), option.begin(), option.end());
        given.insert(given.end(), option.begin(), option.end());
    }
    const std::vector<std::string> userArgs{"--frames", "1-4", "in/%04d.png", "out/%04d.png"};
    args.push_back("--");
    args.insert(args.end(), userArgs.begin(), userArgs.end());
    const RunResult run = Submit(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto sbatch = SbatchArgs();
    ASSERT_TRUE(sbatch.has_value()) << run.err;
    ASSERT_EQ(sbatch->size(), 3 + given.size() + 3 + userArgs.size());
    EXPECT_EQ(std::vector<std::string>(sbatch->begin() + 3,
                                       sbatch->begin() + 3 + static_cast<ptrdiff_t>(given.size())),
              given);
    EXPECT_EQ(
        std::vector<std::string>(sbatch->end() - static_cast<ptrdiff_t>(userArgs.size()), sbatch->end()),
        userArgs);
}

// However sbatch is told the job's folder, a relative log's folder is made in it and the check
// reads the arguments' relative names from it: the frames are only there. (The submitter runs
// in another folder here; FarmTest.TheJobsFolderHoldsTheLogsAndTheFrames gives a relative one.)
TEST_F(FarmSubmitTest, TheJobsFolderHoldsTheLogsAndTheNamesTheCheckReads) {
    const auto at = [this](const std::string& folder) { return Path(folder).string(); };
    const std::vector<std::pair<std::string, std::vector<std::string>>> forms{
        {"equals", {"--sbatch", "--chdir=" + at("equals")}},
        {"next", {"--sbatch", "--chdir", at("next")}},
        {"inside", {"--sbatch=--chdir", at("inside")}},
        {"prefix", {"--sbatch", "--ch=" + at("prefix")}},
        {"short", {"--sbatch", "-D" + at("short")}},
        {"bundle", {"--sbatch", "-QD" + at("bundle")}},
        {"later", {"--sbatch", "--chdir=" + at("equals"), "--sbatch", "-D" + at("later")}},
    };
    for (const auto& [folder, form] : forms) {
        SCOPED_TRACE(folder);
        std::filesystem::create_directories(Path(folder) / "in");
        WritePicture(Path(folder) / "in" / "0001.png", SoftPicture(8, 8, 1));
        std::filesystem::remove(Path("task-sbatch"));
        std::vector<std::string> args{"--chunks", "2", "--log", "logs/" + folder + "/%A_%a.log"};
        args.insert(args.end(), form.begin(), form.end());
        args.insert(args.end(), {"--", "in/", "out/"});
        const RunResult run = Submit(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const auto sbatch = SbatchArgs();
        ASSERT_TRUE(sbatch.has_value()) << run.err;
        std::vector<std::string> passed;
        for (const std::string& word : form) {
            if (word == "--sbatch") continue;
            passed.push_back(word.rfind("--sbatch=", 0) == 0 ? word.substr(9) : word);
        }
        ASSERT_GE(sbatch->size(), 4 + passed.size());
        EXPECT_EQ(std::vector<std::string>(sbatch->begin() + 4,
                                           sbatch->begin() + 4 + static_cast<ptrdiff_t>(passed.size())),
                  passed);
        EXPECT_TRUE(std::filesystem::is_directory(Path(folder) / "logs" / folder));
        EXPECT_FALSE(std::filesystem::exists(Path("logs") / folder));
    }
}

// Names that only look like the ones this command sets reach sbatch: a value that begins with
// a (-Jarray-job), --account and --wckey, and --pa, which sbatch itself finds ambiguous.
TEST_F(FarmSubmitTest, OptionsThatOnlyResembleTheArraysReachSbatch) {
    const std::vector<std::string> passed{"-QJarray-job", "-kva", "--account=art", "--wckey=w", "--pa=x",
                                          "--partition=render"};
    std::vector<std::string> args{"--chunks", "2"};
    for (const std::string& option : passed) args.insert(args.end(), {"--sbatch", option});
    args.insert(args.end(), {"--", "--frames", "1-4", "in/%04d.png", "out/%04d.png"});
    const RunResult run = Submit(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto sbatch = SbatchArgs();
    ASSERT_TRUE(sbatch.has_value()) << run.err;
    ASSERT_GE(sbatch->size(), 3 + passed.size());
    EXPECT_EQ(std::vector<std::string>(sbatch->begin() + 3, sbatch->begin() + 3 + static_cast<ptrdiff_t>(passed.size())),
              passed);
}

// The log's folders are made when the array is submitted, %% as a percent sign; when the check
// or sbatch refuses the array, the folders made for it are gone again and one that was there
// stays.
TEST_F(FarmSubmitTest, LogFoldersAreMadeForASubmittedArrayOnly) {
    const std::vector<std::string> files{"--", "--frames", "1-4", "in/%04d.png", "out/%04d.png"};
    const std::string log = (Path("logs") / "100%%" / "shot a" / "%A_%a.log").string();
    std::vector<std::string> args{"--chunks", "2", "--log", log};
    args.insert(args.end(), files.begin(), files.end());
    const RunResult submitted = Submit(args);
    EXPECT_EQ(submitted.exitCode, 0) << submitted.err;
    ASSERT_TRUE(SbatchArgs().has_value());
    EXPECT_EQ(SbatchArgs()->at(3), "--output=" + log);
    EXPECT_TRUE(std::filesystem::is_directory(Path("logs") / "100%" / "shot a"));
    EXPECT_FALSE(std::filesystem::exists(Path("logs") / "100%%"));

    // Nor when the check refuses the arguments.
    args = {"--chunks", "2", "--log", (Path("logs") / "unchecked" / "%A_%a.log").string(), "--", "--bluur", "5"};
    args.insert(args.end(), files.begin() + 1, files.end());
    const RunResult unchecked = Submit(args);
    EXPECT_EQ(unchecked.exitCode, 2);
    EXPECT_NE(unchecked.err.find("unknown option '--bluur'"), std::string::npos) << unchecked.err;
    EXPECT_FALSE(std::filesystem::exists(Path("logs") / "unchecked"));

    // A stand-in sbatch that refuses, as sbatch does, on standard error with exit 1.
    const std::string refusing = "#!/bin/sh\necho 'sbatch: error: Invalid partition name specified' >&2\nexit 1\n";
    std::filesystem::remove(Path("fake-bin") / "sbatch");
    WriteBytes(Path("fake-bin") / "sbatch", std::vector<uint8_t>(refusing.begin(), refusing.end()));
    std::filesystem::permissions(Path("fake-bin") / "sbatch", std::filesystem::perms::owner_all);
    args = {"--chunks", "2", "--log", (Path("logs") / "new" / "deeper" / "%A_%a.log").string()};
    args.insert(args.end(), files.begin(), files.end());
    const RunResult refused = Submit(args);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "sbatch: error: Invalid partition name specified\n");
    EXPECT_FALSE(std::filesystem::exists(Path("logs") / "new"));
    EXPECT_TRUE(std::filesystem::is_directory(Path("logs") / "100%" / "shot a"));
}

}  // namespace
}  // namespace vmx::testing
