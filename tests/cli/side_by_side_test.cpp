// bench/side-by-side as a user runs it: its refusals, one line each, and whole runs against the
// real ImageMagick and the built vmx-render, whose pictures must agree with each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/tool_fixture.h"

namespace vmx::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kScript[] = VMX_SIDE_BY_SIDE_SCRIPT;

size_t Lines(const std::string& text) {
    size_t lines = 0;
    for (const char c : text) lines += c == '\n';
    return lines;
}

class SideBySideTest : public ToolTest {
  protected:
    RunResult RunScript(const std::vector<std::string>& args, char* const* environment = nullptr) const {
        return RunProgram(kScript, args, dir_, environment);
    }
};

TEST_F(SideBySideTest, RefusesWithOneLineAndStartsNothing) {
    const fs::path planted = Path("planted");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {"no renderer", {"--vmx-render", Path("missing").string()}, "no vmx-render at "},
        {"a folder as the renderer", {"--vmx-render", dir_.string()}, "no vmx-render at "},
        {"no rounds", {"--runs", "0"}, "--runs must be a number from 1 to 1000"},
        {"too many rounds", {"--runs", "1001"}, "--runs must be a number from 1 to 1000"},
        {"rounds that are a command", {"--runs", "1;touch " + planted.string()}, "--runs must be a number"},
        {"rounds as arithmetic",
         {"--runs", "a[$(touch " + planted.string() + ")]"},
         "--runs must be a number"},
        {"frames as arithmetic",
         {"--sequence", "--frames", "x[$(touch " + planted.string() + ")]"},
         "--frames must be a number from 1 to 1000"},
        {"a work folder that is a command",
         {"--vmx-render", VMX_RENDER_PROGRAM, "--work", "$(touch " + planted.string() + ")"},
         "is not a writable folder"},
        {"a value missing", {"--runs"}, "--runs needs a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = RunScript(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(Lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("side-by-side: ", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(planted));
    }
    const RunResult unknown = RunScript({"--fast"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_EQ(unknown.err.rfind("usage: bench/side-by-side", 0), 0u) << unknown.err;
}

TEST_F(SideBySideTest, RefusesWithoutImageMagick) {
    // A PATH with what the script needs to start and no convert.
    const fs::path bin = Path("bin");
    fs::create_directory(bin);
    for (const char* tool : {"bash", "env", "dirname"}) {
        const char* found = nullptr;
        for (const char* folder : {"/usr/bin/", "/bin/"}) {
            if (fs::exists(std::string(folder) + tool)) {
                found = folder;
                break;
            }
        }
        ASSERT_NE(found, nullptr) << tool;
        fs::create_symlink(std::string(found) + tool, bin / tool);
    }
    std::string path = "PATH=" + bin.string();
    char* environment[] = {path.data(), nullptr};
    const RunResult r = RunScript({"--vmx-render", VMX_RENDER_PROGRAM}, environment);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "side-by-side: ImageMagick's convert is not installed (Debian: apt-get install imagemagick)\n");
    EXPECT_EQ(r.out, "");
}

// The mean difference of the colour channels of two same-sized pictures, in 8-bit steps; the
// pixels a does not show (alpha 0) count as alike: the composite leaves them as they came,
// the other recipe paints them.
double MeanColourDifference(const Picture& a, const Picture& b) {
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        if (a.pixels[i].a == 0) continue;
        sum += std::abs(a.pixels[i].r - b.pixels[i].r) + std::abs(a.pixels[i].g - b.pixels[i].g) +
               std::abs(a.pixels[i].b - b.pixels[i].b);
    }
    return sum / (3.0 * static_cast<double>(a.pixels.size()));
}

// One round in a work folder whose name a shell would expand: the table, and the two
// programs' pictures alike. The recipes agree to about 0.01 of a step on average at Blur 5 and
// 0.13 at Blur 50; the offset the other way differs by 0.65, a black shadow by 0.4, and
// Intensity 100 instead of 150 by 0.045 at Blur 5.
TEST_F(SideBySideTest, TimesBothProgramsOnTheSameInputAndTheirPicturesAgree) {
    const fs::path work = Path("a work $(folder) `x`");
    fs::create_directory(work);
    const RunResult r =
        RunScript({"--runs", "1", "--vmx-render", VMX_RENDER_PROGRAM, "--work", work.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* line : {"1920x1080 RGBA PNG (", "Blur 5 (sigma 2.0)", "Blur 50 (sigma 20.4)",
                             "vmx-render info alone", "vmx-render --downsample 8"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
    EXPECT_EQ(Lines(r.out), 6u) << r.out;
    for (const auto& [blur, within] : {std::pair{"5", 0.025}, std::pair{"50", 0.3}}) {
        SCOPED_TRACE(blur);
        const Picture ours = ReadPicture(work / (std::string("vmx-") + blur + ".png"));
        const Picture theirs = ReadPicture(work / (std::string("im-") + blur + ".png"));
        ASSERT_EQ(ours.width, 1920);
        ASSERT_EQ(ours.height, 1080);
        ASSERT_EQ(theirs.width, ours.width);
        ASSERT_EQ(theirs.height, ours.height);
        EXPECT_LT(MeanColourDifference(ours, theirs), within);
    }
}

TEST_F(SideBySideTest, SequenceModeCountsFramesPerSecondAtEachJobCount) {
    const fs::path work = Path("work");
    fs::create_directory(work);
    const RunResult r = RunScript({"--sequence", "--frames", "3", "--runs", "1", "--vmx-render",
                                   VMX_RENDER_PROGRAM, "--work", work.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("3 frames of 1920x1080"), std::string::npos) << r.out;
    for (const char* jobs : {"--jobs 1 ", "--jobs 4 ", "--jobs 15 "})
        EXPECT_NE(r.out.find(jobs), std::string::npos) << jobs << " in\n" << r.out;
    EXPECT_EQ(Lines(r.out), 4u) << r.out;
    // Every frame was rendered, under its own name.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(work / "sequence-out"))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0001.png", "0002.png", "0003.png"}));
}

}  // namespace
}  // namespace vmx::testing
