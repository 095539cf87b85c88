// Frames that would write one file, or write over another frame's input: refused with both
// frames named, before rendering when the names tell, otherwise before the frame renders;
// no file of the user's is overwritten.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/files.h"
#include "tests/cli/tool_fixture.h"
#include "cli/sequence.h"

namespace vmx::testing {
namespace {

namespace fs = std::filesystem;

class CollisionsTest : public ToolTest {
  protected:
    void Frames(const std::string& pattern, int first, int last) const {
        for (int n = first; n <= last; ++n) {
            const fs::path file = Path(FormatNumber(pattern, n));
            fs::create_directories(file.parent_path());
            WritePicture(file, SoftPicture(12, 10, static_cast<uint32_t>(n)));
        }
    }
    static std::string FormatNumber(const std::string& pattern, int n) {
        const size_t at = pattern.find("%d");
        return pattern.substr(0, at) + std::to_string(n) + pattern.substr(at + 2);
    }
    std::string P(const std::string& name) const { return Path(name).string(); }
};

// The names alone say that two frames meet in one file: nothing is rendered.
TEST_F(CollisionsTest, OutputNamesThatDoNotHoldTheNumberAreRefusedBeforeRendering) {
    Frames("nest/%d/beauty.png", 1, 4);
    fs::create_directories(Path("out"));
    fs::create_directories(Path("o/1"));
    fs::create_directories(Path("o/2"));
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"--frames", "1-4", P("nest/%d/beauty.png"), P("out")},
         "frames 1 (" + P("nest/1/beauty.png") + ") and 2 (" + P("nest/2/beauty.png") +
             ") would both be written to " + platform::Utf8(Path("out") / "beauty.png")},
        {{"--frames", "1-4", P("nest/%d/beauty.png"), P("o/%d/../shadow.png")},
         "frames 1 (" + P("nest/1/beauty.png") + ") and 2 (" + P("nest/2/beauty.png") +
             ") would both be written to " + P("o/1/../shadow.png")},
    };
    for (const Case& c : cases) {
        const RunResult result = Run(c.args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_EQ(LineCount(result.err), 1) << result.err;
        EXPECT_TRUE(fs::is_empty(Path("out")));
        EXPECT_TRUE(fs::is_empty(Path("o/1")));
    }
    // One frame of such a pattern, or a number in the folder only, is fine.
    RunOk({"--frames", "3", P("nest/%d/beauty.png"), P("out")});
    EXPECT_TRUE(fs::exists(Path("out/beauty.png")));
    RunOk({"--frames", "1-2", P("nest/%d/beauty.png"), P("o/%d/shadow.png")});
    EXPECT_TRUE(fs::exists(Path("o/2/shadow.png")));
}

#ifndef _WIN32
// Numbered folders that are one folder through links: the second frame into a file the first
// wrote is refused by name, the first frame's file is kept. (Windows lets only an administrator
// make a link.)
TEST_F(CollisionsTest, FoldersThatAreOneThroughLinksAreFoundAsTheFramesStart) {
    Frames("in/%d.png", 1, 3);
    fs::create_directories(Path("real"));
    fs::create_directories(Path("o"));
    for (const std::string n : {"1", "2", "3"}) fs::create_directory_symlink("../real", Path("o/" + n));
    const RunResult result = Run({"--jobs", "1", "--frames", "1-3", P("in/%d.png"), P("o/%d/shadow.png")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find(
                  "frame 2 (" + P("in/2.png") + ") would be written to " + P("o/2/shadow.png") +
                  ", through a link the same file as the output of frame 1 of this run; not rendered\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("frame 3 ("), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("2 of 3 frames failed"), std::string::npos) << result.err;
    RunOk({P("in/1.png"), P("alone.png")});
    EXPECT_EQ(FileBytes(Path("real/shadow.png")), FileBytes(Path("alone.png")));
}
#endif

// An output that is another frame's input: refused, and the input is left as it was.
TEST_F(CollisionsTest, AnOutputThatIsAnotherFramesInputIsRefused) {
    // Patterns: frame 2 would write in/12.png, frame 12's input (also through '..' and a link).
    Frames("in/%d.png", 1, 12);
#ifdef _WIN32
    const std::vector<std::string> outputs{"in/1%d.png"};
#else
    fs::create_directory_symlink("in", Path("alias"));
    const std::vector<std::string> outputs{"in/1%d.png", "alias/../in/1%d.png", "alias/1%d.png"};
#endif
    const std::vector<uint8_t> twelve = FileBytes(Path("in/12.png"));
    for (const std::string& out : outputs) {
        SCOPED_TRACE(out);
        const RunResult result = Run({"--frames", "1-12", P("in/%d.png"), P(out)});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(
            result.err.find("frame 2 (" + P("in/2.png") + ") would be written to " + P(FormatNumber(out, 2)) +
                            ", the input of frame 12 (" + P("in/12.png") + ") of this run; not rendered"),
            std::string::npos)
            << result.err;
        EXPECT_EQ(FileBytes(Path("in/12.png")), twelve);
        EXPECT_NE(result.err.find("frame 1 ("), std::string::npos) << result.err;  // into frame 11's
        EXPECT_NE(result.err.find("2 of 12 frames failed"), std::string::npos) << result.err;
        EXPECT_TRUE(fs::exists(Path("in/112.png")));  // frames 3 to 12 write files no frame reads
        for (int n = 13; n <= 112; ++n) fs::remove(Path("in/" + std::to_string(n) + ".png"));
    }

    // A folder: "7.png" (frame 3) into f/3.png, which is frame 2's input; nothing rendered.
    for (const std::string name : {"1.png", "3.png", "7.png"}) {
        fs::create_directories(Path("f"));
        WritePicture(Path("f/" + name), SoftPicture(8, 8, static_cast<uint32_t>(name[0])));
    }
    const std::vector<uint8_t> three = FileBytes(Path("f/3.png"));
    const RunResult folder = Run({P("f"), P("f/%d.png")});
    EXPECT_EQ(folder.exitCode, 1);
    // A folder's files are named as the folder listing gives them, an output as its pattern.
    const std::string listed3 = platform::Utf8(Path("f") / "3.png"), listed7 = platform::Utf8(Path("f") / "7.png");
    EXPECT_EQ(folder.err, "vmx-render: frame 3 (" + listed7 + ") would be written to " + P("f/3.png") +
                              ", the input of frame 2 (" + listed3 + "); nothing is rendered\n");
    EXPECT_EQ(FileBytes(Path("f/3.png")), three);
}

// The frame number a name stands for under a pattern: what finds the frame whose input an
// output would be.
TEST(MatchPattern, FindsTheOneNumberThatFormatsToTheText) {
    struct Case {
        const char* pattern;
        const char* text;
        std::optional<int64_t> number;
    };
    const Case cases[] = {
        {"in/%d.png", "in/12.png", 12},
        {"in/%d.png", "in/012.png", std::nullopt},  // %d has no leading zeros
        {"in/%04d.png", "in/0012.png", 12},
        {"in/%04d.png", "in/12345.png", 12345},
        {"in/%04d.png", "in/012.png", std::nullopt},
        {"%d/%d.png", "7/7.png", 7},
        {"%d/%d.png", "7/8.png", std::nullopt},
        {"%d1.png", "111.png", 11},
        {"100%%/%d.png", "100%/3.png", 3},
        {"100%%/%d.png", "100%%/3.png", std::nullopt},
        {"a%db", "ab", std::nullopt},
        {"a%db", "a-1b", std::nullopt},
        {"in/%d.png", "in/0.png", 0},
        {"no-number.png", "no-number.png", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(renderer::MatchPattern(c.pattern, c.text), c.number) << c.pattern << " " << c.text;
        if (c.number) {
            EXPECT_EQ(renderer::FormatPattern(c.pattern, *c.number), c.text);
        }
    }
}

// A folder into a folder keeps the names apart, as the file system does: names that differ
// in case only are two files on Linux, and one on Windows, whose file system folds case.
TEST_F(CollisionsTest, NamesThatDifferInCaseAreAsManyFramesAsTheFileSystemHasFiles) {
    fs::create_directories(Path("in"));
    fs::create_directories(Path("out"));
    WritePicture(Path("in/A.png"), SoftPicture(9, 7, 1));
    WritePicture(Path("in/a.png"), SoftPicture(9, 7, 2));
    RunOk({P("in"), P("out")});
#ifdef _WIN32
    EXPECT_EQ(std::distance(fs::directory_iterator(Path("in")), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(Path("out")), fs::directory_iterator()), 1);
#else
    EXPECT_NE(FileBytes(Path("out/A.png")), FileBytes(Path("out/a.png")));
#endif
}

}  // namespace
}  // namespace vmx::testing
