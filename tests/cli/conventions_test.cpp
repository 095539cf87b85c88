// The habits of a well-behaved command-line program: --version, the nearest option for a
// misspelt one, values quoted as they were typed, and vmx-make-sample's own --help.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <fstream>

#include "tests/cli/tool_fixture.h"
#include "cli/output_file.h"
#include "png/png_io.h"

namespace vmx::testing {
namespace {

namespace fs = std::filesystem;

// The program's version is the project's; the plug-in's comes from its registration, as info
// shows it, with the file it was loaded from.
TEST_F(ToolTest, VersionNamesTheProgramAndTheLoadedPlugin) {
    const RunResult info = Run({"info"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    const size_t at = info.out.find("Version:       ");
    ASSERT_NE(at, std::string::npos) << info.out;
    const std::string registered = info.out.substr(at + 15, info.out.find('\n', at) - at - 15);
    const size_t file = info.out.find("Plug-in file:  ");
    ASSERT_NE(file, std::string::npos);
    const std::string plugin = info.out.substr(file + 15, info.out.find('\n', file) - file - 15);

    const RunResult version = Run({"--version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out, std::string("vmx-render ") + VMX_PROJECT_VERSION +
                               "\nplug-in: Vellumark Inner Shadow " + registered + ", " + plugin + "\n");
    EXPECT_EQ(registered.rfind(std::string(VMX_PROJECT_VERSION) + ".", 0), 0u) << registered;

    // Another plug-in's registration is read, not a number of ours; one that cannot be
    // loaded still leaves the program's line, and the exit code says what failed.
    const RunResult other = Run({"--version", "--plugin", VMX_REFUSING_PLUGIN_FILE});
    EXPECT_EQ(other.exitCode, 0) << other.err;
    EXPECT_NE(other.out.find(std::string(", ") + VMX_REFUSING_PLUGIN_FILE + "\n"), std::string::npos)
        << other.out;
    const RunResult missing = Run({"--version", "--plugin", Path("nothing.so")});
    EXPECT_EQ(missing.exitCode, 3);
    EXPECT_EQ(missing.out, std::string("vmx-render ") + VMX_PROJECT_VERSION + "\n");
    EXPECT_EQ(LineCount(missing.err), 1) << missing.err;
    const RunResult extra = Run({"--version", "in.png"});
    EXPECT_EQ(extra.exitCode, 2);
    EXPECT_NE(extra.err.find("--version takes no file names"), std::string::npos) << extra.err;
}

TEST_F(ToolTest, UnknownOptionsGetTheNearestName) {
    struct Case {
        const char* typed;
        const char* suggested;  // nullptr: none is near
    };
    const Case cases[] = {
        {"--colour", "--color"},
        {"--distanse", "--distance"},
        {"--frame", "--frames"},
        {"-blur", "--blur"},
        {"--intesnity", "--intensity"},
        {"--skip", "--skip-existing"},
        {"--chunks", "--chunk"},
        {"--verison", "--version"},
        {"--png-levle", "--png-level"},
        {"--sharpness", nullptr},
        {"--maks", "--mask"},
        {"--x", "--mix"},
        {"--k", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const RunResult result = Run({c.typed, "3", "in.png", "out.png"});
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(LineCount(result.err), 1) << result.err;
        const std::string expected =
            std::string("vmx-render: unknown option '") + c.typed + "'" +
            (c.suggested ? std::string(" (did you mean ") + c.suggested + "?)" : "") +
            "; vmx-render --help lists them\n";
        EXPECT_EQ(result.err, expected);
    }
}

// A message quotes what the user typed, not the number it became.
TEST_F(ToolTest, MessagesQuoteValuesAsTyped) {
    WritePicture(Path("in.png"), SoftPicture(8, 8, 1));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--distance", "300.0010", "IN", "OUT"},
         "vmx-render: --distance 300.0010: Distance must be from 0 to 300\n"},
        {{"--blur", "+51", "IN", "OUT"}, "vmx-render: --blur +51: Blur must be from 0 to 50\n"},
        {{"--frames", "1-2", "--blur", "1@001,60.50@2", "in%d.png", "out%d.png"},
         "vmx-render: --blur 60.50: Blur must be from 0 to 50\n"},
        {{"--opacity", "0@1,100.5@9", "--frames", "1", "IN", "OUT"},
         "vmx-render: --opacity 100.5: the opacity must be from 0 to 100 per cent\n"},
        {{"--frames", "007-009", "IN", "OUT"},
         "vmx-render: --frames 007-009: a single INPUT file is one frame; give a pattern or a folder for a "
         "sequence\n"},
        {{"--blur", "1@01,4@1", "IN", "OUT"},
         "vmx-render: --blur: frame 1 has two keyframes (1@01 and 4@1)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        for (std::string& a : args) {
            if (a == "IN") a = Path("in.png");
            if (a == "OUT") a = Path("out.png");
            if (a.find('%') != std::string::npos) a = Path(a);
        }
        const RunResult result = Run(args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.err, c.message);
    }
    EXPECT_FALSE(fs::exists(Path("out.png")));
}

// vmx-make-sample reads its options as options: --help is help, others are refused, never a
// file name.
TEST_F(ToolTest, MakeSampleHasHelpAndRefusesOtherOptions) {
    const RunResult help = RunProgram(VMX_MAKE_SAMPLE_PROGRAM, {"--help"}, dir_);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Usage:\n  vmx-make-sample OUTPUT.png [WIDTH HEIGHT]"), std::string::npos)
        << help.out;
    EXPECT_EQ(RunProgram(VMX_MAKE_SAMPLE_PROGRAM, {"-h"}, dir_).out, help.out);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--width", "64"}, "vmx-make-sample: unknown option '--width'; vmx-make-sample --help explains\n"},
        {{Path("a.png"), "-5", "20"},
         "vmx-make-sample: unknown option '-5'; vmx-make-sample --help explains\n"},
        {{Path("a.png"), "64x", "32"},
         "vmx-make-sample: WIDTH and HEIGHT must be whole numbers from 16 to 8192, not '64x' '32'\n"},
        {{Path("a.png"), "8193", "32"},
         "vmx-make-sample: WIDTH and HEIGHT must be whole numbers from 16 to 8192, not '8193' '32'\n"},
        {{}, "vmx-make-sample: expected OUTPUT.png [WIDTH HEIGHT]; vmx-make-sample --help explains\n"},
    };
    for (const Case& c : cases) {
        const RunResult result = RunProgram(VMX_MAKE_SAMPLE_PROGRAM, c.args, dir_);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.err, c.message);
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_))
        if (entry.path().filename().string()[0] != '.') left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{});

    const RunResult made = RunProgram(VMX_MAKE_SAMPLE_PROGRAM, {Path("b.png"), "64", "32"}, dir_);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    const Picture picture = ReadPicture(Path("b.png"));
    EXPECT_EQ(picture.width, 64);
    EXPECT_EQ(picture.height, 32);
}

// Whether two files hold the same bytes, read a block at a time.
bool SameBytes(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> blockX(1 << 16), blockY(1 << 16);
    while (x && y) {
        x.read(blockX.data(), static_cast<std::streamsize>(blockX.size()));
        y.read(blockY.data(), static_cast<std::streamsize>(blockY.size()));
        if (x.gcount() != y.gcount() ||
            !std::equal(blockX.begin(), blockX.begin() + x.gcount(), blockY.begin()))
            return false;
    }
    return x.eof() && y.eof();
}

// The encoder's strips follow the image, so a UHD frame's file is the same on 1, 2 and 15
// threads (the strips are then spread over threads that do not divide them evenly). The
// frames are made in a child process: the gigabyte it touches would otherwise stay in this
// one's peak, which every child forked later inherits (the budget tests measure theirs). Windows
// has no fork and no such inheritance: there the frames are made in this process.
TEST_F(ToolTest, AnUhdFrameIsTheSameFileOnAnyThreadCount) {
    ASSERT_GT((2160 + png::PngRowsPerStrip(3840, 2160) - 1) / png::PngRowsPerStrip(3840, 2160), 15);
    const auto makeFrames = [&] {
        const Picture picture = SoftPicture(3840, 2160, 11);
        std::vector<uint8_t> argb;
        argb.reserve(picture.pixels.size() * 4);
        for (const Rgba& p : picture.pixels) argb.insert(argb.end(), {p.a, p.r, p.g, p.b});
        for (const int threads : {1, 2, 15}) {
            png::PngWriteSettings settings;
            settings.threads = threads;
            settings.sync = false;
            renderer::WritePngFile(Path("uhd-" + std::to_string(threads) + ".png"), argb.data(), 3840 * 4, 3840,
                               2160, settings);
        }
        return ReadPicture(Path("uhd-15.png")).pixels == picture.pixels ? 0 : 3;
    };
#ifdef _WIN32
    EXPECT_EQ(makeFrames(), 0) << "3: the file does not read back as the pixels";
#else
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(makeFrames());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the file does not read back as the pixels";
#endif
    EXPECT_TRUE(SameBytes(Path("uhd-1.png"), Path("uhd-2.png")));
    EXPECT_TRUE(SameBytes(Path("uhd-1.png"), Path("uhd-15.png")));
    EXPECT_GT(fs::file_size(Path("uhd-1.png")), uint64_t{3840} * 2160);  // noise: no trivially small file
}

}  // namespace
}  // namespace vmx::testing
