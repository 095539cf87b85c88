// The renderer in a job array and on resume: --chunk splits the selected frames into
// contiguous near-equal parts, --skip-existing leaves complete outputs and renders the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "platform/files.h"
#include "tests/cli/tool_fixture.h"

namespace vmx::testing {
namespace {

namespace fs = std::filesystem;

// The frame numbers --list prints, in its order.
std::vector<int64_t> ListedFrames(const std::string& out) {
    std::vector<int64_t> frames;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        frames.push_back(std::stoll(line.substr(0, line.find('\t'))));
    return frames;
}

std::vector<int64_t> Range(int64_t first, int64_t last) {
    std::vector<int64_t> frames;
    for (int64_t n = first; n <= last; ++n) frames.push_back(n);
    return frames;
}

class ChunkTest : public ToolTest {
  protected:
    std::vector<int64_t> Chunk(const std::vector<std::string>& selection, const std::string& chunk,
                               const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = extra;
        args.insert(args.end(), {"--list", "--chunk", chunk});
        args.insert(args.end(), selection.begin(), selection.end());
        const RunResult result = Run(args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return ListedFrames(result.out);
    }
};

// Every chunk of every split: the chunks in order are the selection, each contiguous, the
// earlier ones the larger by at most one; a 0-based index names the same chunk as index + 1.
TEST_F(ChunkTest, ChunksSplitTheSelectionEvenlyAndInOrder) {
    struct Case {
        int64_t first, last, chunks;
        std::vector<std::vector<int64_t>> expected;  // each chunk's first and last, empty: none
    };
    const Case cases[] = {
        {1, 10, 4, {{1, 3}, {4, 6}, {7, 8}, {9, 10}}},
        {101, 148, 4, {{101, 112}, {113, 124}, {125, 136}, {137, 148}}},
        {0, 6, 7, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}},
        {5, 7, 1, {{5, 7}}},
        {1, 3, 5, {{1, 1}, {2, 2}, {3, 3}, {}, {}}},
        {7, 7, 2, {{7, 7}, {}}},
    };
    for (const Case& c : cases) {
        const std::string frames = std::to_string(c.first) + "-" + std::to_string(c.last);
        const std::vector<std::string> selection = {"--frames", frames, Path("in%04d.png"),
                                                    Path("out/%04d.png")};
        for (int64_t i = 0; i < c.chunks; ++i) {
            SCOPED_TRACE(frames + " chunk " + std::to_string(i + 1) + "/" + std::to_string(c.chunks));
            const std::vector<int64_t> expected =
                c.expected[i].empty() ? std::vector<int64_t>{} : Range(c.expected[i][0], c.expected[i][1]);
            const std::string n = std::string("/").append(std::to_string(c.chunks));
            EXPECT_EQ(Chunk(selection, std::to_string(i + 1) + n), expected);
            EXPECT_EQ(Chunk(selection, std::to_string(i) + n, {"--chunk-index-base", "0"}), expected);
            EXPECT_EQ(Chunk(selection, std::to_string(i + 1) + n, {"--chunk-index-base=1"}), expected);
        }
    }
}

// In a folder the chunks split the positions that --frames selects.
TEST_F(ChunkTest, FolderChunksSplitTheSelectedPositions) {
    fs::create_directories(Path("plates"));
    fs::create_directories(Path("out"));
    for (int n = 1; n <= 7; ++n)
        WritePicture(Path("plates/p" + std::to_string(n) + ".png"), SoftPicture(8, 8, 1));
    const std::vector<std::string> selection = {"--frames", "2-6", Path("plates"), Path("out/")};
    EXPECT_EQ(Chunk(selection, "1/2"), Range(2, 4));
    EXPECT_EQ(Chunk(selection, "2/2"), Range(5, 6));
    EXPECT_EQ(Chunk({Path("plates"), Path("out/")}, "3/3"), Range(6, 7));
    const RunResult listed = Run({"--list", "--chunk", "2/3", Path("plates"), Path("out/")});
    // A folder's files are named as the folder listing gives them.
    const auto listedFile = [&](const char* name) { return platform::Utf8(Path("plates") / name); };
    EXPECT_EQ(listed.out, "4\t" + listedFile("p4.png") + " -> " + std::string(Path("out/p4.png")) + "\n5\t" +
                              listedFile("p5.png") + " -> " + std::string(Path("out/p5.png")) + "\n");
}

// Chunks rendered one by one, in any order and with any jobs, write the files of one whole
// run, keyframes included.
TEST_F(ChunkTest, ChunksTogetherWriteTheFilesOfOneRun) {
    fs::create_directories(Path("whole"));
    fs::create_directories(Path("chunks"));
    for (int n = 1; n <= 11; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "in%04d.png", n);
        WritePicture(Path(name), SoftPicture(30 + n, 24, static_cast<uint32_t>(n)));
    }
    const std::vector<std::string> look = {"--frames",  "1-11",    "--blur",
                                           "0@1,10@11", "--angle", "0@1,300@11"};
    std::vector<std::string> args = look;
    args.insert(args.end(), {Path("in%04d.png"), Path("whole/%04d.png")});
    RunOk(args);
    for (const char* chunk : {"3/4", "1/4", "4/4", "2/4"}) {
        args = look;
        args.insert(args.end(), {"--chunk", chunk, "--jobs", chunk[0] == '1' ? "1" : "3", Path("in%04d.png"),
                                 Path("chunks/%04d.png")});
        RunOk(args);
    }
    const auto names = [](const fs::path& folder) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    };
    ASSERT_EQ(names(Path("whole")).size(), 11u);
    EXPECT_EQ(names(Path("chunks")), names(Path("whole")));
    for (const std::string& name : names(Path("whole")))
        EXPECT_EQ(FileBytes(Path("chunks/" + name)), FileBytes(Path("whole/" + name))) << name;
}

// A task past the last frame succeeds with one line and writes nothing.
TEST_F(ChunkTest, AChunkWithoutFramesWritesNothingAndSucceeds) {
    fs::create_directories(Path("out"));
    WritePicture(Path("in1.png"), SoftPicture(8, 8, 1));
    WritePicture(Path("in2.png"), SoftPicture(8, 8, 2));
    fs::create_directories(Path("plates"));
    WritePicture(Path("plates/a.png"), SoftPicture(8, 8, 3));
    const std::vector<std::string> runs[] = {
        {"--frames", "1-2", "--chunk", "3/3", Path("in%d.png"), Path("out/%d.png")},
        {"--frames", "1-2", "--chunk-index-base", "0", "--chunk", "4/5", Path("in%d.png"),
         Path("out/%d.png")},
        {"--chunk", "2/2", Path("plates"), Path("out/")},
        {"--chunk", "2/2", Path("in1.png"), Path("out/one.png")},
    };
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(args[args.size() - 3]);
        const RunResult result = Run(args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(LineCount(result.err), 1) << result.err;
        EXPECT_NE(result.err.find("holds no frame"), std::string::npos) << result.err;
        EXPECT_TRUE(fs::is_empty(Path("out")));
    }
}

// A chunk index or count out of range is a wrong command line in every form.
TEST_F(ChunkTest, ChunksOutOfRangeAreRefused) {
    WritePicture(Path("in1.png"), SoftPicture(8, 8, 1));
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    const Case cases[] = {
        {{"--chunk", "0/4"},
         "--chunk: '0/4' is not accepted; expected I/N, chunk I of N chunks, I from 1 to N"},
        {{"--chunk", "5/4"}, "--chunk: '5/4' is not accepted"},
        {{"--chunk", "1/0"}, "--chunk: '1/0' is not accepted"},
        {{"--chunk-index-base", "0", "--chunk", "4/4"},
         "--chunk: '4/4' is not accepted; expected I/N, chunk I of N "
         "chunks, I from 0 to N-1"},
        {{"--chunk", "-1/4"}, "--chunk: '-1/4'"},
        {{"--chunk", "1/4/2"}, "--chunk: '1/4/2'"},
        {{"--chunk", "2"}, "--chunk: '2'"},
        {{"--chunk", "/4"}, "--chunk: '/4'"},
        {{"--chunk", "01/4x"}, "--chunk: '01/4x'"},
        {{"--chunk", "1/1000000001"}, "--chunk: '1/1000000001'"},
        {{"--chunk", "1/4", "--chunk-index-base", "2"},
         "--chunk-index-base: '2' is not accepted; expected 0 or 1"},
        {{"--chunk"}, "--chunk needs a value"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--frames", "1-8"};
        std::string shown;
        for (const std::string& o : c.options) shown += o + " ";
        SCOPED_TRACE(shown);
        args.insert(args.end(), {Path("in%d.png"), Path("out/%d.png")});
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult result = Run(args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(LineCount(result.err), 1) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(Path("out")));
    }
}

uint64_t Inode(const fs::path& file) {
    return platform::FileIdentity(file);
}

// A re-run after a crash: complete outputs stay as they are (the same file, never rewritten),
// missing, truncated, corrupt and foreign ones are rendered again, and the summary counts both.
TEST_F(ToolTest, SkipExistingRendersOnlyWhatIsMissingOrDamaged) {
    fs::create_directories(Path("out"));
    for (int n = 1; n <= 7; ++n)
        WritePicture(Path("in" + std::to_string(n) + ".png"), SoftPicture(40, 30, n));
    const std::vector<std::string> look = {"--blur", "0@1,12@7"};
    std::vector<std::string> args = look;
    args.insert(args.end(), {"--frames", "1-6", Path("in%d.png"), Path("out/%d.png")});
    RunOk(args);
    std::vector<std::vector<uint8_t>> whole;
    for (int n = 1; n <= 6; ++n) whole.push_back(FileBytes(Path("out/" + std::to_string(n) + ".png")));

    fs::remove(Path("out/2.png"));
    std::vector<uint8_t> cut = whole[2];
    cut.resize(cut.size() - 20);  // no IEND, and the last strip short
    WriteBytes(Path("out/3.png"), cut);
    std::vector<uint8_t> flipped = whole[3];
    flipped[flipped.size() / 2] ^= 0x40;  // a CRC or deflate error inside the pixels
    WriteBytes(Path("out/4.png"), flipped);
    WriteBytes(Path("out/5.png"), {'n', 'o', 't', ' ', 'p', 'n', 'g'});
    const uint64_t kept1 = Inode(Path("out/1.png")), kept6 = Inode(Path("out/6.png"));
    // A rewrite would keep the mode; the inode tells.
    fs::permissions(Path("out/6.png"), fs::perms::owner_read | fs::perms::owner_write);

    args = look;
    args.insert(args.end(),
                {"--skip-existing", "--frames", "1-6", "--jobs", "3", Path("in%d.png"), Path("out/%d.png")});
    RunResult result = Run(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "vmx-render: 6 frames: 4 written, 2 skipped (already complete), 0 failed\n");
    for (int n = 1; n <= 6; ++n)
        EXPECT_EQ(FileBytes(Path("out/" + std::to_string(n) + ".png")), whole[n - 1]) << "frame " << n;
    EXPECT_EQ(Inode(Path("out/1.png")), kept1);
    EXPECT_EQ(Inode(Path("out/6.png")), kept6);

    // Everything there: nothing written; a frame that fails still fails the run.
    fs::remove(Path("in7.png"));
    args = look;
    args.insert(args.end(), {"--skip-existing", "--frames", "1-7", Path("in%d.png"), Path("out/%d.png")});
    result = Run(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("in7.png: cannot open"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("vmx-render: 7 frames: 0 written, 6 skipped (already complete), 1 failed\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(Inode(Path("out/1.png")), kept1);

    // With a chunk the summary names it; a single frame is skipped the same way.
    result =
        Run({"--skip-existing", "--chunk", "2/2", "--frames", "1-6", Path("in%d.png"), Path("out/%d.png")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err,
              "vmx-render: chunk 2/2, 3 frames: 0 written, 3 skipped (already complete), 0 failed\n");
    result = Run({"--skip-existing", Path("in1.png"), Path("out/1.png")});
    EXPECT_EQ(result.err, "vmx-render: 1 frame: 0 written, 1 skipped (already complete), 0 failed\n");
    EXPECT_EQ(Inode(Path("out/1.png")), kept1);
}

struct ResumeCase {
    std::string name;
    std::vector<std::string> look;  // what decides the output's size
};

void PrintTo(const ResumeCase& c, std::ostream* os) {
    *os << c.name;
}

class SkipExistingSizeTest : public ToolTest, public ::testing::WithParamInterface<ResumeCase> {};

// A complete PNG is a finished frame only at the size the frame is written at, and only as the
// file itself: the writer replaces a link to a file rather than writing through it. The other
// modes' files (a full-size composite where a preview goes, a composite where the larger layer
// goes) and a 7 x 5 file are all complete PNGs of the wrong size.
TEST_P(SkipExistingSizeTest, OnlyAFileOfTheFramesOwnSizeIsLeft) {
    const std::vector<std::string>& look = GetParam().look;
    WritePicture(Path("in.png"), SoftPicture(64, 36, 5));
    const auto args = [&](std::vector<std::string> more) {
        std::vector<std::string> all = look;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    RunOk(args({Path("in.png"), Path("right.png")}));
    const std::vector<uint8_t> right = FileBytes(Path("right.png"));
    WritePicture(Path("small.png"), SoftPicture(7, 5, 1));
    RunOk({Path("in.png"), Path("composite.png")});
    RunOk({"--layer", Path("in.png"), Path("layer.png")});
    RunOk({"--downsample", "4", Path("in.png"), Path("preview.png")});

    const std::string written = "vmx-render: 1 frame: 1 written, 0 skipped (already complete), 0 failed\n";
    for (const char* other : {"small.png", "composite.png", "layer.png", "preview.png"}) {
        const Picture picture = ReadPicture(Path(other)), own = ReadPicture(Path("right.png"));
        if (picture.width == own.width && picture.height == own.height) continue;  // this mode's size
        SCOPED_TRACE(other);
        // Removed first: GCC 12's copy_file for mingw refuses to overwrite whatever it is told.
        fs::remove(Path("out.png"));
        fs::copy_file(Path(other), Path("out.png"));
        const RunResult listed = Run(args({"--list", "--skip-existing", Path("in.png"), Path("out.png")}));
        EXPECT_EQ(listed.out, "1\t" + Path("in.png").string() + " -> " + Path("out.png").string() + "\n");
        const RunResult result = Run(args({"--skip-existing", Path("in.png"), Path("out.png")}));
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, written);
        EXPECT_EQ(FileBytes(Path("out.png")), right);
    }

#ifndef _WIN32
    // A link to a complete file of the right size: replaced by the frame, its target left alone.
    // (Windows lets only an administrator make a link.)
    fs::create_directories(Path("elsewhere"));
    fs::copy_file(Path("right.png"), Path("elsewhere/done.png"));
    fs::remove(Path("out.png"));
    fs::create_symlink(Path("elsewhere/done.png"), Path("out.png"));
    const RunResult listed = Run(args({"--list", "--skip-existing", Path("in.png"), Path("out.png")}));
    EXPECT_EQ(listed.out, "1\t" + Path("in.png").string() + " -> " + Path("out.png").string() + "\n");
    const RunResult relinked = Run(args({"--skip-existing", Path("in.png"), Path("out.png")}));
    EXPECT_EQ(relinked.err, written);
    EXPECT_FALSE(fs::is_symlink(Path("out.png")));
    EXPECT_EQ(FileBytes(Path("out.png")), right);
    EXPECT_EQ(FileBytes(Path("elsewhere/done.png")), right);
#else
    RunOk(args({Path("in.png"), Path("out.png")}));
#endif

    // The frame's own file is left, and listed as left.
    const uint64_t kept = Inode(Path("out.png"));
    const RunResult again = Run(args({"--skip-existing", Path("in.png"), Path("out.png")}));
    EXPECT_EQ(again.err, "vmx-render: 1 frame: 0 written, 1 skipped (already complete), 0 failed\n");
    EXPECT_EQ(Inode(Path("out.png")), kept);
    const RunResult leftListed = Run(args({"--list", "--skip-existing", Path("in.png"), Path("out.png")}));
    EXPECT_EQ(leftListed.out, "1\t" + Path("in.png").string() + " -> " + Path("out.png").string() +
                                  "\t(complete, skipped)\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, SkipExistingSizeTest,
                         ::testing::Values(ResumeCase{"Composite", {"--blur", "6"}},
                                           ResumeCase{"Layer", {"--layer", "--blur", "6", "--distance", "9"}},
                                           ResumeCase{"Preview", {"--downsample", "4", "--blur", "6"}},
                                           ResumeCase{"LayerPreview", {"--layer", "--downsample", "3"}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vmx::testing
