// Which files a run reads and writes: a folder's frames in natural order without hidden or
// foreign files, # and printf patterns, literal single-frame names, output folders made when
// missing, and one exit code and message for one mistake whatever the form of the command.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tests/cli/tool_fixture.h"
#include "cli/cli.h"
#include "cli/sequence.h"

namespace vmx::testing {
namespace {

namespace fs = std::filesystem;

// The file names --list prints, in its order, with the numbers it gives them.
std::vector<std::pair<int64_t, std::string>> Listed(const std::string& out) {
    // A line is the number, a tab, the input and, when there is an output, an arrow and its name.
    // For a tab at 1 and an arrow at 12 the input is the 10 characters from 2. With no arrow, find
    // gives npos and the huge count lets substr run to the line's end. A line that does not start
    // with a number makes std::stoll throw.
    std::vector<std::pair<int64_t, std::string>> listed;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        const std::string input = line.substr(tab + 1, line.find(" -> ") - tab - 1);
        listed.emplace_back(std::stoll(line.substr(0, tab)), fs::path(input).filename().string());
    }
    return listed;
}

// Pairs the names with 1, 2, 3 and on, the positions --list gives a folder's frames whatever
// digits their names hold.
std::vector<std::pair<int64_t, std::string>> Numbered(const std::vector<std::string>& names) {
    std::vector<std::pair<int64_t, std::string>> numbered;
    for (size_t i = 0; i < names.size(); ++i) numbered.emplace_back(static_cast<int64_t>(i) + 1, names[i]);
    return numbered;
}

TEST_F(ToolTest, FolderFramesAreInNaturalOrderWithoutHiddenOrOtherFiles) {
    fs::create_directories(Path("plates"));
    // Twelve frames, because only past nine does natural order part from byte order, which puts
    // frame_10 before frame_2.
    std::vector<std::string> numbered;
    for (int n = 1; n <= 12; ++n) numbered.push_back("frame_" + std::to_string(n) + ".png");
    for (const std::string& name : numbered) WritePicture(Path("plates/" + name), SoftPicture(12, 10, 1));
    WritePicture(Path("plates/cover.png"), SoftPicture(12, 10, 2));
    WritePicture(Path("plates/Alpha.PNG"), SoftPicture(12, 10, 3));
    WriteBytes(Path("plates/._frame_1.png"), {0, 5, 22, 7});  // a copy tool's resource fork
    WritePicture(Path("plates/.hidden_3.png"), SoftPicture(12, 10, 4));
    WriteBytes(Path("plates/notes_2.txt"), {'x'});
    WritePicture(Path("plates/still_4.jpg"), SoftPicture(12, 10, 5));
    fs::create_directories(Path("plates/folder_5.png"));

    const RunResult result = Run({"--list", Path("plates")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> expected = numbered;
    // The two names without digits follow the numbered ones, as positions 13 and 14, and Alpha.PNG
    // shows that the ending counts in upper case too.
    expected.insert(expected.end(), {"Alpha.PNG", "cover.png"});
    EXPECT_EQ(Listed(result.out), Numbered(expected)) << result.out;

    // The positions are what keyframes refer to: frame_10 is frame 10, blur 9 on 0@1,11@12.
    RunOk({"--blur", "0@1,11@12", "--frames", "9-11", Path("plates"), Path("out/")});
    // The blur rises by 1 a position from 0 at 1, so position 10 has 9. In byte order Alpha.PNG,
    // cover.png and frame_1.png would come before frame_10.png, which would then be 4 and outside
    // 9-11.
    RunOk({"--blur", "9", Path("plates/frame_10.png"), Path("alone.png")});
    EXPECT_EQ(FileBytes(Path("out/frame_10.png")), FileBytes(Path("alone.png")));
    EXPECT_FALSE(fs::exists(Path("out/frame_2.png")));  // position 2 is not selected
}

// Digit runs compare by value, so 9 comes before 0010, and s2_f10 before s10_f1, where the first
// run that differs decides. f01 and f1 are equal in value, and f01 goes first. The names without
// digits, take and x, close the list. --list must give this order whatever order the file system
// returns.
TEST_F(ToolTest, NaturalOrderComparesDigitRunsAsNumbers) {
    fs::create_directories(Path("f"));
    // Listed as the folder should order them.
    const std::vector<std::string> names = {"9.png",      "0010.png",   "a9.png",   "a10.png",
                                            "a10b2.png",  "a10b10.png", "f01.png",  "f1.png",
                                            "s2_f10.png", "s10_f1.png", "take.png", "x.png"};
    for (const std::string& name : names) WritePicture(Path("f/" + name), SoftPicture(8, 8, 1));
    const RunResult result = Run({"--list", Path("f")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Listed(result.out), Numbered(names)) << result.out;
}

TEST(PatternTest, HashesAreDigitsAndPercentSignsAreOrdinaryBesideThem) {
    struct Case {
        const char* pattern;
        int64_t number;
        const char* text;
    };
    // The count of # is a least width: 7 in #### is 0007, while 123 in a single # stays 123. Each
    // run of # in a pattern takes the number at its own width, so 12 gives 12 and 0012 in the last
    // case. Beside #, %% stays two signs and is not read as an escape.
    const Case cases[] = {
        {"shots/a/####.png", 7, "shots/a/0007.png"},
        {"f#.png", 123, "f123.png"},
        {"f.##.png", 5, "f.05.png"},
        {"50%/##.png", 5, "50%/05.png"},
        {"100%%/##.png", 5, "100%%/05.png"},
        {"take#2/%03d.png", 4, "take#2/004.png"},  // with a printf field, # is ordinary
        {"##/b####.png", 12, "12/b0012.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_TRUE(renderer::IsPattern(c.pattern));
        EXPECT_EQ(renderer::FormatPattern(c.pattern, c.number), c.text);
        EXPECT_EQ(renderer::MatchPattern(c.pattern, c.text), c.number);
    }
    // Runs that disagree, 12 in the folder and 13 in the file, match no number. Below, a run of 18
    // is accepted and one of 19 is a usage error: eighteen nines fit in int64_t, nineteen do not.
    EXPECT_EQ(renderer::MatchPattern("##/b####.png", "12/b0013.png"), std::nullopt);
    EXPECT_THROW(renderer::IsPattern(std::string(19, '#') + ".png"), renderer::UsageError);
    EXPECT_NO_THROW(renderer::IsPattern(std::string(18, '#') + ".png"));
    EXPECT_THROW(renderer::IsPattern("50%.png"), renderer::UsageError);  // a pattern's %, as a pattern
}

// The same frames through # and printf patterns, on either side.
TEST_F(ToolTest, HashAndPrintfPatternsNameTheSameFrames) {
    for (int n = 8; n <= 10; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "in.%04d.png", n);
        // Each frame is drawn from its own number, so a pattern that led to the wrong input would
        // change the bytes compared below.
        WritePicture(Path(name), SoftPicture(20, 16, static_cast<uint32_t>(n)));
    }
    // The blur is keyed to frame numbers, not to positions: 1 at frame 8, 3.5 at 9 and 6 at 10.
    // The forms must therefore agree on the numbers as well as on the files.
    const std::vector<std::string> look = {"--frames", "8-10", "--blur", "1@8,6@10"};
    const std::pair<std::string, std::string> forms[] = {
        {"in.%04d.png", "printf/%04d.png"},
        {"in.####.png", "hash/####.png"},
        {"in.####.png", "mixed/%d.png"},
        {"in.%04d.png", "mixed2/#.png"},
    };
    for (const auto& [in, out] : forms) {
        std::vector<std::string> args = look;
        args.insert(args.end(), {Path(in), Path(out)});
        RunOk(args);
    }
    for (int n = 8; n <= 10; ++n) {
        char padded[32];
        std::snprintf(padded, sizeof padded, "%04d.png", n);
        const std::vector<uint8_t> bytes = FileBytes(Path(std::string("printf/") + padded));
        // An empty reference would equal any other empty result, so it must hold bytes before it
        // is compared.
        ASSERT_FALSE(bytes.empty()) << n;
        EXPECT_EQ(FileBytes(Path(std::string("hash/") + padded)), bytes) << n;
        // %d and a single # add no zeros, so the same frames are 8.png, 9.png and 10.png here.
        EXPECT_EQ(FileBytes(Path("mixed/" + std::to_string(n) + ".png")), bytes) << n;
        EXPECT_EQ(FileBytes(Path("mixed2/" + std::to_string(n) + ".png")), bytes) << n;
    }
}

// One frame: the names are the files, '%' and '#' included.
TEST_F(ToolTest, SingleFrameNamesAreTakenLiterally) {
    WritePicture(Path("50%.png"), SoftPicture(16, 12, 1));
    WritePicture(Path("a#1.png"), SoftPicture(16, 12, 2));
    RunOk({Path("50%.png"), Path("50% shadow.png")});
    RunOk({Path("a#1.png"), Path("b#2.png")});
    // No --frames is given, so c%d.png and ##.png are written under those very names, though both
    // would be patterns in a sequence.
    RunOk({Path("a#1.png"), Path("c%d.png")});
    RunOk({Path("50%.png"), Path("##.png")});
    for (const char* name : {"50% shadow.png", "b#2.png", "c%d.png", "##.png"})
        EXPECT_TRUE(fs::is_regular_file(Path(name))) << name;
    RunOk({Path("a#1.png"), Path("alone.png")});
    EXPECT_EQ(FileBytes(Path("b#2.png")), FileBytes(Path("alone.png")));
    // With --frames N an output pattern takes the number.
    RunOk({"--frames", "42", Path("a#1.png"), Path("n_####.png")});
    EXPECT_EQ(FileBytes(Path("n_0042.png")), FileBytes(Path("alone.png")));
    // A name that is no file and would be a pattern: the missing --frames is the likely slip.
    const RunResult missing = Run({Path("in_####.png"), Path("out.png")});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.err.find("names no file; read as a pattern, --frames FIRST-LAST says which frames"),
              std::string::npos)
        << missing.err;
    // The % in this name forms no field, so it is not taken for a pattern that lacks --frames; it
    // is reported as a file that is absent, with exit 1, where in_####.png above gave 2.
    const RunResult absent = Run({Path("gone 50%.png"), Path("out.png")});
    EXPECT_EQ(absent.exitCode, 1);
    EXPECT_NE(absent.err.find("gone 50%.png: cannot open: No such file or directory"), std::string::npos)
        << absent.err;
}

// Every form of OUTPUT gets its missing folders made, numbered ones frame by frame.
TEST_F(ToolTest, MissingOutputFoldersAreMade) {
    for (int n = 1; n <= 2; ++n)
        WritePicture(Path("in" + std::to_string(n) + ".png"), SoftPicture(12, 10, n));
    fs::create_directories(Path("plates"));
    WritePicture(Path("plates/p1.png"), SoftPicture(12, 10, 3));
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> written;
    };
    // The cases share the folder new, but each names a folder below it that no other case makes.
    // With --jobs 2 both frames may need new/shots at the same moment, so finding it already made
    // must not count as a failure. An OUTPUT that is a folder keeps the input's file name.
    const Case cases[] = {
        {{Path("in1.png"), Path("new/a/b/out.png")}, {"new/a/b/out.png"}},
        {{Path("in1.png"), Path("new/single/")}, {"new/single/in1.png"}},
        {{"--frames", "1-2", Path("in%d.png"), Path("new/printf/%04d.png")},
         {"new/printf/0001.png", "new/printf/0002.png"}},
        {{"--frames", "1-2", Path("in#.png"), Path("new/hash/##.png")},
         {"new/hash/01.png", "new/hash/02.png"}},
        {{"--frames", "1-2", "--jobs", "2", Path("in%d.png"), Path("new/shots/%d/beauty.png")},
         {"new/shots/1/beauty.png", "new/shots/2/beauty.png"}},
        {{"--frames", "1-2", Path("in%d.png"), Path("new/into/")}, {"new/into/in1.png", "new/into/in2.png"}},
        {{Path("plates"), Path("new/folder/")}, {"new/folder/p1.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        RunOk(c.args);
        for (const std::string& name : c.written) EXPECT_TRUE(fs::is_regular_file(Path(name))) << name;
    }
}

// One mistake, one exit code and one message, whatever the form of the command line.
TEST_F(ToolTest, OneMistakeGivesOneAnswerInEveryForm) {
    for (int n = 1; n <= 2; ++n)
        WritePicture(Path("in" + std::to_string(n) + ".png"), SoftPicture(12, 10, n));
    fs::create_directories(Path("plates"));
    WritePicture(Path("plates/p1.png"), SoftPicture(12, 10, 3));
    WritePicture(Path("plates/p2.png"), SoftPicture(12, 10, 4));
    WriteBytes(Path("plain"), {'x'});
    WriteBytes(Path("notes.txt"), {'x'});
    WritePicture(Path("odd.gif"), SoftPicture(12, 10, 5));
    struct Mistake {
        const char* what;
        int exitCode;
        std::string message;
        // Each form ends with INPUT and OUTPUT, which the trace below reads as the last two
        // arguments, so a form needs at least those two.
        std::vector<std::vector<std::string>> forms;
    };
    const std::string plain = Path("plain").string();
    // The message in the first group names plain, the file in the way, even when the OUTPUT lies
    // deeper, as in plain/deeper/out.png. The bare name out stands in two groups: for one frame it
    // is a name that is no image's, for the folder plates it is a sequence into one file. Wrong
    // names and sequences are usage errors, exit 2; a blocked folder depends on what is on disk,
    // exit 1.
    const Mistake mistakes[] = {
        {"a file where the output's folder should be",
         1,
         "cannot write: " + plain + " is not a folder",
         {
             {Path("in1.png"), plain + "/out.png"},
             {Path("in1.png"), plain + "/deeper/out.png"},
             {Path("in1.png"), plain + "/"},
             {"--frames", "1-2", Path("in%d.png"), plain + "/%d.png"},
             {"--frames", "1-2", Path("in%d.png"), plain + "/##.png"},
             {"--frames", "1-2", Path("in%d.png"), plain + "/%d/beauty.png"},
             {"--frames", "1-2", Path("in%d.png"), plain + "/"},
             {Path("plates"), plain + "/"},
             {Path("plates"), plain + "/%d.png"},
         }},
        {"an output that is not an image's name",
         2,
         "OUTPUT is a .png, .exr, .tif or .dpx file, a folder (out/, made when missing), a pattern such as "
         "out/%04d.png",
         {
             {Path("in1.png"), Path("out.jpg")},
             {Path("in1.png"), Path("notes.txt")},  // an existing regular file is no exception
             {Path("in1.png"), Path("out")},
             {"--frames", "1", Path("in1.png"), Path("out_%04d.jpg")},
             {"--frames", "1-2", Path("in%d.png"), Path("out/%04d.jpg")},
             {"--frames", "1-2", Path("in%d.png"), Path("out/####.jpg")},
             {Path("plates"), Path("out/%d")},
             {Path("odd.gif"), Path("out/")},  // the folder would get odd.gif
         }},
        {"a sequence into one file",
         2,
         "a sequence needs an OUTPUT pattern (like out/%04d.png) or a folder (out/, made when missing)",
         {
             {"--frames", "1-2", Path("in%d.png"), Path("out.png")},
             {"--frames", "1-2", Path("in#.png"), Path("out.png")},
             {Path("plates"), Path("out.png")},
             {Path("plates"), Path("out")},
         }},
    };
    for (const Mistake& m : mistakes) {
        for (const std::vector<std::string>& args : m.forms) {
            SCOPED_TRACE(std::string(m.what) + ": " + args[args.size() - 2] + " " + args.back());
            const RunResult result = Run(args);
            EXPECT_EQ(result.exitCode, m.exitCode);
            // One line means that a mistake shared by both frames of a sequence is reported once,
            // not once a frame.
            EXPECT_EQ(LineCount(result.err), 1) << result.err;
            EXPECT_NE(result.err.find(m.message), std::string::npos) << result.err;
        }
    }
    // Refusals must come before anything is made: neither the folder out nor a first frame is left
    // behind, and the two one-byte files keep their content.
    for (const char* never : {"out", "out.jpg", "out_0001.jpg"})
        EXPECT_FALSE(fs::exists(Path(never))) << never;
    EXPECT_EQ(FileBytes(Path("notes.txt")), (std::vector<uint8_t>{'x'}));
    EXPECT_EQ(FileBytes(Path("plain")), (std::vector<uint8_t>{'x'}));
    // A name that ends in .png in any case is one; '-' and devices keep working.
    RunOk({Path("in1.png"), Path("upper.PNG")});
#ifdef _WIN32
    // Windows' devices are no files, whatever the name's ending: one line, nothing written.
    for (const std::string device : {"NUL.png", "nul.PNG", "con.png"}) {
        const RunResult result = Run({Path("in1.png"), Path(device)});
        EXPECT_EQ(result.exitCode, 1) << device;
        EXPECT_EQ(result.err, "vmx-render: " + std::string(Path(device)) +
                                  ": cannot write: it names a Windows device or pipe, not a file (- is standard output)\n");
    }
#else
    RunOk({Path("in1.png"), "/dev/null"});
#endif
    EXPECT_TRUE(fs::is_regular_file(Path("upper.PNG")));
}

// --list reads nothing, renders nothing, makes no folder; OUTPUT is optional.
TEST_F(ToolTest, ListPrintsTheFramesAndTheirFilesOnly) {
    for (int n = 3; n <= 5; ++n)
        WritePicture(Path("in" + std::to_string(n) + ".png"), SoftPicture(12, 10, n));
    RunResult result = Run({"--list", "--frames", "3-5", Path("in%d.png"), Path("new/####.png")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::string expected;
    // The new/000 prefix is right for one-digit numbers only, which #### pads to four.
    for (int n = 3; n <= 5; ++n)
        expected += std::to_string(n) + "\t" + Path("in" + std::to_string(n) + ".png").string() + " -> " +
                    Path("new/000" + std::to_string(n) + ".png").string() + "\n";
    EXPECT_EQ(result.out, expected);
    EXPECT_FALSE(fs::exists(Path("new")));
    // Frames whose input is missing are still listed: --list says what a run would take.
    result = Run({"--list", "--frames", "4-7", Path("in%d.png")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // in6.png and in7.png were never written. Without an OUTPUT a line ends after the input, with
    // no arrow.
    EXPECT_EQ(result.out, "4\t" + Path("in4.png").string() + "\n5\t" + Path("in5.png").string() + "\n6\t" +
                              Path("in6.png").string() + "\n7\t" + Path("in7.png").string() + "\n");
    // With --skip-existing it marks the frames a run would leave.
    RunOk({"--frames", "4", Path("in4.png"), Path("done/4.png")});
    result = Run({"--list", "--skip-existing", "--frames", "3-4", Path("in%d.png"), Path("done/%d.png")});
    // Only frame 4 has its output, so only its line gets the mark, after a second tab that keeps
    // it apart from the output's name.
    EXPECT_EQ(result.out, "3\t" + Path("in3.png").string() + " -> " + Path("done/3.png").string() + "\n4\t" +
                              Path("in4.png").string() + " -> " + Path("done/4.png").string() +
                              "\t(complete, skipped)\n");
    const RunResult none = Run({"--list"});
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_NE(none.err.find("--list takes INPUT [OUTPUT]"), std::string::npos) << none.err;
}

// With the plug-in's file there --list refuses what a run would refuse for its ranges, before a
// job array is submitted; a submit host without the file still gets the list.
TEST_F(ToolTest, ListChecksTheRangesWhenThePluginIsThere) {
    // No in1.png or in2.png is written in this test, so the refusal below comes from the range and
    // not from an input that was read.
    const std::vector<std::string> frames{"--frames", "1-2", Path("in%d.png"), Path("out/")};
    std::vector<std::string> args{"--list", "--distance", "5000"};
    args.insert(args.end(), frames.begin(), frames.end());
    const RunResult refused = Run(args);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "vmx-render: --distance 5000: Distance must be from 0 to 300\n");
    // The option goes in behind --list and names a plug-in file that does not exist. With no
    // ranges to check against, the same distance of 5000 passes and both frames are listed.
    args.insert(args.begin() + 1, {"--plugin", Path("elsewhere.so")});
    const RunResult listed = Run(args);
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2) << listed.out;
    EXPECT_FALSE(fs::exists(Path("out")));
}

}  // namespace
}  // namespace vmx::testing
