// vmx-render as a program: what info prints, sequences and jobs, every kind of bad input,
// the exit codes, and the progress bar on a terminal.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>

#include "tests/cli/tool_fixture.h"

namespace vmx::testing {
namespace {

namespace fs = std::filesystem;

// Splitting at white space makes the comparison independent of column padding. An empty line
// yields an empty list, so the result has one entry per line of text.
std::vector<std::vector<std::string>> WordsOfLines(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        // The default-constructed iterator marks the end of the stream, so the vector is built
        // directly from the words of this line.
        lines.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
    }
    return lines;
}

// Files of a folder, sorted, without the test's own capture files.
std::vector<std::string> Listing(const fs::path& folder) {
    // Directory order is unspecified, hence the sort; tests can then compare the result with a
    // literal list. The listing is not recursive, and subfolders appear by name next to the files.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name != ".stdout" && name != ".stderr") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Headings are matched as substrings of the output, while the controls are compared word by word,
// so that realigning the table does not break the test.
TEST_F(ToolTest, InfoPrintsWhatTheHostLearned) {
    const RunResult result = Run({"info"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string& out = result.out;
    EXPECT_NE(out.find("Name:          Vellumark Inner Shadow  ($$$/CV/Effect/Name/VellumarkInnerShadow)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Match name:    ZRVN VMX Inner Shadow\n"), std::string::npos);
    EXPECT_NE(out.find("Category:      Vellumark Layer Effects  ("), std::string::npos);
    EXPECT_NE(out.find("Entry point:   FilterMain\n"), std::string::npos);
    // The about text, its markup turned into line breaks and U+2019.
    EXPECT_NE(out.find("  Vellumark Inner Shadow, v1.2\n\n  Copyright"), std::string::npos) << out;
    EXPECT_NE(out.find("Recreates Vellumark\u2019s Inner Shadow layer effect.\n"), std::string::npos);
    // No opening of a markup sequence may survive in the printed text.
    EXPECT_EQ(out.find("#{"), std::string::npos);
    // Each row is a complete line, from the option to the last word of its range. A missing,
    // changed or additional word makes the search below fail.
    const std::vector<std::string> rows[] = {
        {"--color", "1", "Color", "color", "default", "000000"},
        {"--angle", "2", "Angle", "angle", "default", "120", "degrees,", "any", "value"},
        {"--distance", "3", "Distance", "slider", "default", "5", "from", "0", "to", "300"},
        {"--blur", "4", "Blur", "slider", "default", "5", "from", "0", "to", "50"},
        {"--intensity", "5", "Intensity", "slider", "default", "0", "from", "0", "to", "600"},
    };
    const std::vector<std::vector<std::string>> lines = WordsOfLines(out);
    for (const std::vector<std::string>& row : rows)
        EXPECT_NE(std::find(lines.begin(), lines.end(), row), lines.end()) << row.front() << "\n" << out;
}

// The shipped translation holds all 13 texts, and the plug-in's texts come out translated.
TEST_F(ToolTest, GermanTranslationIsShownByInfo) {
    const fs::path file = fs::path(VMX_SOURCE_DIR) / "locales" / "de.txt";
    std::ifstream in(file);
    std::map<std::string, std::string> texts;
    // A line is cut at its first equals sign, so a translation may itself contain one. Blank lines
    // and lines starting with # are skipped.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            texts[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    // The map merges repeated keys, so 13 means 13 different ones. A file that cannot be opened
    // gives 0 and stops the test here.
    ASSERT_EQ(texts.size(), 13u);
    // The keys run from 0000 to 0012. Together with the size check above, finding these 13 means
    // that the file holds no other key.
    for (int i = 0; i < 13; ++i) {
        char key[64];
        std::snprintf(key, sizeof key, "$$$/CV/VellumarkLayerStyleSupport/LStr/%04d", i);
        EXPECT_EQ(texts.count(key), 1u) << key;
    }

    const RunResult result = Run({"info", "--strings", file.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The blanks on both sides make each name match as a word of its own and not as part of a
    // longer one.
    for (const char* name : {"Farbe", "Winkel", "Abstand", "Unschärfe", "Intensität"})
        EXPECT_NE(result.out.find(std::string(" ") + name + " "), std::string::npos) << name << "\n"
                                                                                     << result.out;
    EXPECT_NE(result.out.find("  Vellumark Schatten nach innen, v1.2\n"), std::string::npos) << result.out;
    // Ranges are checked against the declaration and named by the translated name.
    WritePicture(Path("in.png"), SoftPicture(8, 8, 1));
    // The translated name must also reach the error message, whereas the option keeps its own
    // spelling. The blur of 51 is one past the declared maximum of 50.
    const RunResult refused =
        Run({"--strings", file.string(), "--blur", "51", Path("in.png"), Path("out.png")});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.err, "vmx-render: --blur 51: Unschärfe must be from 0 to 50\n");
}

TEST_F(ToolTest, HelpExplainsEveryOption) {
    const RunResult result = Run({"--help"});
    ASSERT_EQ(result.exitCode, 0);
    // The list is kept by hand: a new option is covered here once its name is added.
    for (const char* option :
         {"--color",         "--angle",      "--distance", "--blur",    "--intensity",
          "--quality",       "--downsample", "--layer",    "--opacity", "--blend",
          "--strings",       "--plugin",     "--quiet",    "--frames",  "--jobs",
          "--png-level",     "--no-sync",    "info",       "--chunk",   "--chunk-index-base",
          "--skip-existing", "--list",       "--version",  "####"})
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
}

// A wrong option or value: one line naming it and its accepted form, exit 2, nothing written.
struct UsageCase {
    // The words IN and OUT stand for the real files, whose folder is known only when the test
    // runs.
    std::vector<std::string> args;
    // A part of the expected line is enough; the test looks for it anywhere in the message.
    std::string message;
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    for (const std::string& a : c.args) *os << a << ' ';
}

class UsageTest : public ToolTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, RefusesWithOneLine) {
    // The input exists and is valid, so a refusal must come from the command line and not from the
    // file.
    WritePicture(Path("in.png"), SoftPicture(8, 8, 1));
    std::vector<std::string> args = GetParam().args;
    // An argument is replaced only when it is exactly IN or OUT. Patterns such as in%d.png go to
    // the tool as written, which does no harm because those runs must stop before any frame is
    // read.
    for (std::string& a : args) {
        if (a == "IN") a = Path("in.png");
        if (a == "OUT") a = Path("out.png");
    }
    const RunResult result = Run(args);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(LineCount(result.err), 1) << result.err;
    // With a start position of 0, rfind can match only at the beginning, so this checks the prefix
    // of the line.
    EXPECT_EQ(result.err.rfind("vmx-render: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(Path("out.png")));
}

// The first entries fail while the command line is being read. Those under the comment on ranges
// are well-formed numbers that the declaration refuses, so their messages carry the control's name
// as well. For keyframes the offending key is quoted by itself: 0@1,600.5@3 is reported as 600.5.
const UsageCase kUsageCases[] = {
    {{"--sharpness", "3", "IN", "OUT"}, "unknown option '--sharpness'"},
    {{"IN"}, "expected INPUT.png OUTPUT.png"},
    {{"IN", "OUT", "extra.png"}, "expected INPUT.png OUTPUT.png"},
    {{"IN", "OUT", "--blur"}, "--blur needs a value"},
    {{"--angle", "north", "IN", "OUT"},
     "--angle: 'north' is not accepted; expected a decimal number or keyframes"},
    {{"--distance", "1e3", "IN", "OUT"}, "--distance: '1e3'"},
    {{"--angle", "70368744177664", "IN", "OUT"}, "--angle: '70368744177664'"},
    {{"--color", "#12345g", "IN", "OUT"}, "--color: '#12345g' is not accepted; expected RRGGBB"},
    {{"--quality", "best", "IN", "OUT"}, "expected high or draft"},
    {{"--downsample", "0", "IN", "OUT"}, "--downsample: '0' is not accepted; expected N from 1 to 8"},
    {{"--downsample=9", "IN", "OUT"}, "expected N from 1 to 8"},
    {{"--png-level", "10", "IN", "OUT"}, "expected N from 0"},
    {{"--jobs", "0", "IN", "OUT"}, "--jobs: '0'"},
    {{"--blend", "screen", "IN", "OUT"}, "expected normal or multiply"},
    {{"--opacity", "101", "IN", "OUT"}, "from 0 to 100"},
    {{"--layer", "--opacity", "50", "IN", "OUT"}, "--layer writes the shadow layer alone"},
    {{"--frames", "9-3", "IN", "OUT"}, "runs backwards"},
    {{"--frames", "1-3", "IN", "OUT"}, "a single INPUT file is one frame"},
    {{"--blur", "1@1,4@1", "IN", "OUT"}, "frame 1 has two keyframes"},
    {{"--blur", "1@1,4", "IN", "OUT"}, "--blur: '1@1,4'"},
    {{"--distance", "0@1,9@5", "IN", "OUT"}, "keyframes with a single INPUT file need --frames N"},
    {{"--layer=yes", "IN", "OUT"}, "--layer takes no value"},
    {{"info", "IN"}, "info takes no file names"},
    {{"info", "--layer"}, "info takes only --plugin FILE and --strings FILE"},
    // Ranges come from the plug-in's declaration.
    {{"--distance", "300.001", "IN", "OUT"}, "--distance 300.001: Distance must be from 0 to 300"},
    {{"--blur", "-0.5", "IN", "OUT"}, "--blur -0.5: Blur must be from 0 to 50"},
    {{"--frames", "1-3", "--intensity", "0@1,600.5@3", "in%d.png", "out%d.png"},
     "--intensity 600.5: Intensity must be from 0 to 600"},
    {{"in%d.png", "out%d.png"}, "--frames FIRST-LAST says which frames"},
    {{"--frames", "1-2", "in%d.png", "OUT"}, "a sequence needs an OUTPUT pattern"},
    {{"--frames", "1-2", "in%4d.png", "out%d.png"}, "a pattern takes %d or %0Nd"},
};

// No name function is given, so the cases are numbered by position, and an entry inserted in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(BadCommandLines, UsageTest, ::testing::ValuesIn(kUsageCases));

TEST_F(ToolTest, LargestDeclaredValuesAndAnyAngleAreAccepted) {
    WritePicture(Path("in.png"), SoftPicture(8, 8, 1));
    // The upper limits are inclusive. The angle has no range, so a negative value of many turns is
    // accepted, and the colour may have a leading # and mix upper and lower case.
    RunOk({"--distance", "300", "--blur", "50", "--intensity", "600", "--angle", "-7200.5", "--color",
           "#FFfF00", Path("in.png"), Path("out.png")});
    // The lower limits are inclusive too, and the values are given here in the --option=value
    // form.
    RunOk({"--distance=0", "--blur=0", "--intensity=0", Path("in.png"), Path("out2.png")});
    EXPECT_TRUE(fs::exists(Path("out.png")));
    EXPECT_TRUE(fs::exists(Path("out2.png")));
}

// An angle past the plug-in's fixed-point range (about 32768 degrees) still turns the shadow:
// by whole turns it is the angle nearest inside, also between keyframes, where the line between
// the keys is followed first.
TEST_F(ToolTest, AnglesPastTheFixedPointRangeTurnTheShadow) {
    fs::create_directories(Path("shots"));
    // The three shots hold the same picture, so the sequence's frame 2 can be compared with the
    // single renders made from shots/2.png.
    for (int n = 1; n <= 3; ++n)
        WritePicture(Path("shots/" + std::to_string(n) + ".png"), SoftPicture(40, 30, 4));
    const std::string in = Path("shots/2.png");
    RunOk({"--angle", "40000", in, Path("far.png")});
    // 40000 - 21 x 360 = 32440. Twenty turns would leave 32800, still past the limit of about
    // 32768, so 32440 is the nearest equivalent inside.
    RunOk({"--angle", "32440", in, Path("near.png")});
    // 32768 is 91 x 360 + 8, so an angle stopped at the limit would point where 8 degrees does.
    // The comparison below must find a different picture.
    RunOk({"--angle", "8", in, Path("stopped.png")});
    EXPECT_EQ(FileBytes(Path("far.png")), FileBytes(Path("near.png")));
    EXPECT_NE(FileBytes(Path("far.png")), FileBytes(Path("stopped.png"))) << "where a saturated 32768 points";
    // Frame 2 is halfway between 0 and 80000, which is 40000, and must therefore equal the render
    // at 32440.
    RunOk({"--frames", "1-3", "--angle", "0@1,80000@3", Path("shots/%d.png"), Path("turning%d.png")});
    EXPECT_EQ(FileBytes(Path("turning2.png")), FileBytes(Path("near.png")));
    // The same holds below zero and with a fraction: -40000.5 + 21 x 360 = -32440.5.
    RunOk({"--angle", "-40000.5", in, Path("below.png")});
    RunOk({"--angle", "-32440.5", in, Path("below-near.png")});
    EXPECT_EQ(FileBytes(Path("below.png")), FileBytes(Path("below-near.png")));
}

// A bad input file: one line naming the file and the reason, exit 1, no output and nothing
// half-written left behind; an existing output stays as it was.
struct BadInputCase {
    const char* name;
    // A null pointer means that no input file is created. Otherwise the function is called when
    // the test runs, so building the table writes no files; lambdas without captures convert to
    // this pointer type.
    std::vector<uint8_t> (*contents)();
    // Options placed before the two file names, for an input that is refused only at certain
    // settings.
    std::vector<std::string> extraArgs;
    const char* message;
};

void PrintTo(const BadInputCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<uint8_t> GoodPng() {
    // The picture is encoded once per process, and callers get a copy that they may cut or alter
    // without affecting later cases.
    static const std::vector<uint8_t> bytes = [] {
        // The process id keeps test processes that run at the same time from using the same
        // temporary file.
        const fs::path file =
            fs::temp_directory_path() / ("vmx-tools-good-" + std::to_string(::getpid()) + ".png");
        WritePicture(file, SoftPicture(40, 30, 9));
        std::vector<uint8_t> data = FileBytes(file);
        fs::remove(file);
        return data;
    }();
    return bytes;
}

// The signature and a valid IHDR chunk of the given size, and nothing after it.
std::vector<uint8_t> HeaderOnly(uint32_t width, uint32_t height) {
    std::vector<uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                  0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    // PNG stores its integers with the high byte first.
    for (uint32_t v : {width, height})
        bytes.insert(bytes.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    // The rest of IHDR: 8 bits per channel, colour type 6 (RGBA), then compression, filter and
    // interlace methods, each 0.
    bytes.insert(bytes.end(), {8, 6, 0, 0, 0});
    // A chunk's CRC covers its type and data but not its length. The type starts at offset 12,
    // after the 8-byte signature and the 4-byte length, and 4 + 13 = 17 bytes follow. With a
    // correct CRC the reader gets as far as judging the image size.
    const uLong crc = crc32(0, bytes.data() + 12, 17);
    bytes.insert(bytes.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
    return bytes;
}

// The offset of a chunk's data.
size_t ChunkData(const std::vector<uint8_t>& png, const char* type) {
    // The walk starts after the 8-byte signature. A chunk is length, type, data and CRC, so the
    // next one begins 12 + length bytes on. The first chunk of the type is returned; 0 means there
    // is none, which cannot be mistaken for a position, as the earliest data starts at 16.
    for (size_t at = 8; at + 8 <= png.size();) {
        // The first byte is widened to unsigned before the shift, because a value of 0x80 or more
        // moved up by 24 bits does not fit a signed int.
        const uint32_t length =
            (uint32_t{png[at]} << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
        if (std::equal(type, type + 4, png.begin() + static_cast<ptrdiff_t>(at) + 4)) return at + 8;
        at += 12 + length;
    }
    return 0;
}

// The damaged files are made from GoodPng, changed in one place each, so the message can be tied
// to that change. The header-only files have no pixel data, so the size limits must be applied
// before any pixels are needed.
const BadInputCase kBadInputs[] = {
    {"missing", nullptr, {}, "in.png: cannot open: No such file or directory"},
    {"empty", [] { return std::vector<uint8_t>{}; }, {}, "in.png: empty file, not a PNG"},
    {"text",
     [] { return std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n', 'w', 'o', 'r', 'l', 'd', '\n'}; },
     {},
     "in.png: not a PNG file"},
    {"jpeg_magic",
     [] { return std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0}; },
     {},
     "in.png: not a PNG file"},
    {"signature_only",
     [] {
         return std::vector<uint8_t>{0x89, 'P', 'N', 'G'};
     },
     {},
     "in.png: truncated PNG"},
    {"truncated_in_pixels",
     [] {
         std::vector<uint8_t> png = GoodPng();
         // The file ends 40 bytes into the first IDAT chunk's data, leaving the signature and
         // header intact.
         png.resize(ChunkData(png, "IDAT") + 40);
         return png;
     },
     {},
     "in.png: truncated PNG: the file ends before the image does"},
    {"no_end_chunk",
     [] {
         std::vector<uint8_t> png = GoodPng();
         // The last 12 bytes are the IEND chunk: length, type and CRC of 4 bytes each, with no
         // data. The pixels are complete, and the file still counts as truncated.
         png.resize(png.size() - 12);
         return png;
     },
     {},
     "in.png: truncated PNG"},
    {"bad_pixel_data",
     [] {
         std::vector<uint8_t> png = GoodPng();
         // The change falls inside the compressed data, and the stored CRC is left as it was. The
         // expected text stops after the chunk's name, so the test does not depend on which fault
         // is found first.
         png[ChunkData(png, "IDAT") + 10] ^= 0x55;
         return png;
     },
     {},
     "in.png: corrupt PNG: IDAT: "},
    {"bad_chunk_crc",
     [] {
         std::vector<uint8_t> png = GoodPng();
         // The length field lies 8 bytes before the data, ahead of the 4-byte type.
         const size_t data = ChunkData(png, "IDAT");
         const uint32_t length =
             (uint32_t{png[data - 8]} << 24) | (png[data - 7] << 16) | (png[data - 6] << 8) | png[data - 5];
         // The CRC begins right after the data. Changing one bit of it leaves the pixel data
         // itself undamaged, so the checksum alone must cause the refusal.
         png[data + length] ^= 0x01;
         return png;
     },
     {},
     "in.png: corrupt PNG: IDAT: CRC error"},
    {"zero_width",
     [] { return HeaderOnly(0, 10); },
     {},
     "in.png: corrupt PNG: Invalid IHDR data (Image width is zero in IHDR)"},
    {"too_wide",
     [] { return HeaderOnly(40000, 2); },
     {},
     "in.png: the image is 40000 x 2 pixels; the host accepts at most 30000 pixels on each axis"},
    {"too_tall", [] { return HeaderOnly(3, 1u << 31); }, {}, "in.png: the image is 3 x 2147483648 pixels"},
    {"shadow_past_the_limit",
     [] {
         const fs::path file =
             fs::temp_directory_path() / ("vmx-tools-wide-" + std::to_string(::getpid()) + ".png");
         PngLayout layout;
         // The image is within the limit of 30000 by itself. The 200 columns left over are fewer
         // than the shadow layer needs with the extra arguments of this case, so the refusal comes
         // from the settings.
         layout.width = 29800;
         layout.height = 1;
         layout.colourType = 0;
         // Colour type 0 has one sample per pixel, hence 29800 samples for a single row.
         layout.samples.assign(29800, 128);
         WritePng(file, layout);
         std::vector<uint8_t> data = FileBytes(file);
         fs::remove(file);
         return data;
     },
     {"--distance", "300", "--blur", "50"},
     "in.png: the image is 29800 x 1 pixels; at these settings its shadow layer would pass the plug-in's "
     "limit "
     "of 30000 pixels on each axis"},
};

class BadInputTest : public ToolTest, public ::testing::WithParamInterface<BadInputCase> {};

// The command runs twice, once with no output present and once with an old one. The first run must
// create nothing; the second must leave the old bytes alone.
TEST_P(BadInputTest, FailsCleanly) {
    const BadInputCase& c = GetParam();
    if (c.contents != nullptr) WriteBytes(Path("in.png"), c.contents());
    // The arguments are copied because the parameter is const and shared by the whole case.
    std::vector<std::string> args = c.extraArgs;
    args.insert(args.end(), {Path("in.png"), Path("out.png")});
    RunResult result = Run(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(LineCount(result.err), 1) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(Path("out.png")));

    // Three recognisable bytes stand in for an earlier result; an output opened for writing too
    // early would lose them.
    WriteBytes(Path("out.png"), {'o', 'l', 'd'});
    result = Run(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(FileBytes(Path("out.png")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    // The complete folder content is compared, so a temporary file left behind fails the test
    // whatever its name. With no input created, just the old output remains.
    const std::vector<std::string> expected = c.contents != nullptr
                                                  ? std::vector<std::string>{"in.png", "out.png"}
                                                  : std::vector<std::string>{"out.png"};
    EXPECT_EQ(Listing(dir_), expected);
}

INSTANTIATE_TEST_SUITE_P(Files, BadInputTest, ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<BadInputCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ToolTest, OutputsThatCannotBeWritten) {
    WritePicture(Path("in.png"), SoftPicture(10, 10, 2));
    struct Case {
        std::string output;
        std::string message;
    };
    // An ordinary file sits where the output paths need a folder. In the first case the message
    // must name this file and not the deeper sub, which does not exist.
    WriteBytes(Path("plain-file"), {'x'});
    // The last name is 300 letters and the 4 characters of .png, which gives the 304 bytes in its
    // message.
    const Case cases[] = {
        {Path("plain-file/sub/out.png"), "cannot write: " + Path("plain-file").string() + " is not a folder"},
        {Path("plain-file/out.png"), "cannot write: " + Path("plain-file").string() + " is not a folder"},
        {Path(std::string(300, 'n') + ".png"),
         "cannot write: the file name is 304 bytes long; the folder takes at most 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const RunResult result = Run({Path("in.png"), c.output});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(LineCount(result.err), 1) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // None of the attempts may leave an output or a temporary file beside the two files made
    // above.
    EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"in.png", "plain-file"}));
}

TEST_F(ToolTest, PluginsThatCannotBeUsed) {
    WritePicture(Path("in.png"), SoftPicture(10, 10, 2));
    // This file exists but is no shared library, which separates a load failure from a missing
    // file.
    WriteBytes(Path("not-a-library.so"), {'#', '!', '/', 'b', 'i', 'n'});
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    // Exit code 3 stands for a plug-in or translation file that cannot be used. A plug-in that
    // loads and then fails on a picture gives 1, like a bad input file, and the message starts
    // with the input's name.
    const Case cases[] = {
        {{"--plugin", Path("nothing.so"), Path("in.png"), Path("out.png")},
         3,
         "plug-in file " + Path("nothing.so").string() + " does not exist"},
        {{"--plugin", Path("not-a-library.so"), Path("in.png"), Path("out.png")},
         3,
         "is not a loadable shared library"},
        {{"info", "--plugin", Path("nothing.so")}, 3, "does not exist"},
        {{"--strings", Path("nothing.txt"), Path("in.png"), Path("out.png")},
         3,
         "cannot read translations from " + Path("nothing.txt").string()},
        // The plug-in's own message, shown because it set the message flag.
        {{"--plugin", VMX_REFUSING_PLUGIN_FILE, Path("in.png"), Path("out.png")},
         1,
         "in.png: the plug-in failed with code 1: This test effect renders nothing."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult result = Run(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(LineCount(result.err), 1) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // One check after the loop is enough, since the cases that render share the same output name.
    EXPECT_FALSE(fs::exists(Path("out.png")));
}

// A sequence of animated frames: several jobs write the same files as one job, and each
// frame equals the same frame rendered on its own.
TEST_F(ToolTest, JobsWriteTheSameFilesAsOneAtATime) {
    fs::create_directories(Path("shots"));
    fs::create_directories(Path("one"));
    fs::create_directories(Path("many"));
    for (int n = 1; n <= 12; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "shots/%04d.png", n);
        // The width and the third argument change with n, so a frame written under another frame's
        // name would not compare equal.
        WritePicture(Path(name), SoftPicture(48 + n, 36, static_cast<uint32_t>(n)));
    }
    // Keys at frames 1 and 12 leave eleven steps: blur rises by 1 per frame, angle by 30 and
    // distance by 1. The frames between the keys therefore fall on whole values, with no rounding
    // to allow for.
    const std::vector<std::string> look = {"--frames", "1-12",       "--blur",     "0@1,11@12",
                                           "--angle",  "0@1,330@12", "--distance", "2@1,13@12"};
    std::vector<std::string> args = look;
    // Input names are padded to four digits and output names are not, so shots/0005.png becomes
    // one/f5.png.
    args.insert(args.end(), {"--jobs", "1", Path("shots/%04d.png"), Path("one/f%d.png")});
    RunOk(args);
    args = look;
    args.insert(args.end(), {"--jobs", "5", Path("shots/%04d.png"), Path("many/f%d.png")});
    RunOk(args);
    // The count is asserted first; two folders that were equally incomplete would otherwise pass
    // the comparisons below.
    ASSERT_EQ(Listing(Path("many")).size(), 12u);
    EXPECT_EQ(Listing(Path("one")), Listing(Path("many")));
    for (const std::string& name : Listing(Path("one")))
        EXPECT_EQ(FileBytes(Path("one/" + name)), FileBytes(Path("many/" + name))) << name;
    // Frame 5 lies on whole steps of the lines between the keys: blur 4, angle 120, distance 6.
    RunOk({"--blur", "4", "--angle", "120", "--distance", "6", Path("shots/0005.png"), Path("alone.png")});
    EXPECT_EQ(FileBytes(Path("alone.png")), FileBytes(Path("one/f5.png")));
}

// A folder of PNGs in name order; --frames picks positions, as a chunk of a farm job would.
TEST_F(ToolTest, FolderSequenceInChunks) {
    fs::create_directories(Path("in"));
    fs::create_directories(Path("out"));
    // The upper-case extension has to be recognised as a PNG, and the output keeps the input's
    // spelling.
    const std::vector<std::string> names = {"a.png", "b.PNG", "c.png", "d.png", "e.png"};
    for (size_t i = 0; i < names.size(); ++i)
        WritePicture(Path("in/" + names[i]), SoftPicture(20, 16, static_cast<uint32_t>(i)));
    // A file that is not a PNG must not take up a position in the sequence.
    WriteBytes(Path("in/notes.txt"), {'x'});
    // Positions count from 1, so 2-3 selects b.PNG and c.png.
    RunOk({"--frames", "2-3", Path("in"), Path("out")});
    EXPECT_EQ(Listing(Path("out")), (std::vector<std::string>{"b.PNG", "c.png"}));
    // A range reaching past the end is cut to what exists, here positions 4 and 5, and the run
    // still succeeds. The files of the earlier chunk stay in the folder.
    RunOk({"--frames", "4-100", "--jobs", "2", Path("in"), Path("out")});
    EXPECT_EQ(Listing(Path("out")), (std::vector<std::string>{"b.PNG", "c.png", "d.png", "e.png"}));
    RunOk({"--frames", "1", Path("in"), Path("out")});
    RunOk({Path("in/a.png"), Path("alone.png")});
    EXPECT_EQ(FileBytes(Path("out/a.png")), FileBytes(Path("alone.png")));

    // A range that lies wholly past the end selects nothing and is an error, unlike the
    // overlapping range above.
    const RunResult beyond = Run({"--frames", "6-9", Path("in"), Path("out")});
    EXPECT_EQ(beyond.exitCode, 1);
    EXPECT_NE(beyond.err.find("holds 5 PNG files, none at positions 6-9"), std::string::npos) << beyond.err;
    // The bytes are saved beforehand so that the refusal to write a file onto itself can be
    // checked on the content, not just on the message.
    const std::vector<uint8_t> original = FileBytes(Path("in/a.png"));
    const RunResult self = Run({"--frames", "1-2", Path("in"), Path("in")});
    EXPECT_EQ(self.exitCode, 1);
    EXPECT_NE(self.err.find("a.png: is the input file itself; it is not overwritten"), std::string::npos)
        << self.err;
    EXPECT_EQ(FileBytes(Path("in/a.png")), original);
}

// Frames that fail are named; the others are written, and the exit code says so.
TEST_F(ToolTest, FailingFramesDoNotStopTheOthers) {
    for (int n = 1; n <= 5; ++n)
        WritePicture(Path("in" + std::to_string(n) + ".png"), SoftPicture(16, 12, 1));
    // Each of the three failures has a different cause: frame 2 has unreadable content, frame 4
    // has no input, and frame 5 renders but meets a folder with something in it at its output
    // name.
    WriteBytes(Path("in2.png"), {'b', 'a', 'd'});
    fs::remove(Path("in4.png"));
    fs::create_directories(Path("out5.png/occupied"));  // the finished frame cannot be put in place
    const RunResult result = Run({"--frames", "1-5", "--jobs", "3", Path("in%d.png"), Path("out%d.png")});
    EXPECT_EQ(result.exitCode, 1);
    // The line break in the pattern makes sure that nothing follows the reason.
    EXPECT_NE(result.err.find("in2.png: not a PNG file\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("in4.png: cannot open: No such file or directory\n"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("out5.png: cannot put the file in place"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("3 of 5 frames failed\n"), std::string::npos) << result.err;
    // One line for each of the three failed frames and one for the summary.
    EXPECT_EQ(LineCount(result.err), 4) << result.err;
    EXPECT_TRUE(fs::exists(Path("out1.png")));
    EXPECT_TRUE(fs::exists(Path("out3.png")));
    EXPECT_FALSE(fs::exists(Path("out2.png")));
    EXPECT_FALSE(fs::exists(Path("out4.png")));
    // The entry out5.png is the folder made above, still in place. Nothing else may appear, so the
    // finished but unplaced frame 5 must have been cleared away.
    EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"in1.png", "in2.png", "in3.png", "in5.png", "out1.png",
                                                       "out3.png", "out5.png"}));
}

#ifndef _WIN32
// The bar on a terminal, fed by the plug-in's progress reports; nothing on a pipe or with --quiet.
// A pseudo-terminal is POSIX's; a console of wine's cannot be read back the same way.
TEST_F(ToolTest, ProgressBarOnlyOnATerminal) {
    WritePicture(Path("in.png"), SoftPicture(64, 48, 4));
    // Runs the tool on a pseudo-terminal and returns what it wrote. Standard output and standard
    // error both lead to that terminal, so the result holds the two together.
    const auto onTerminal = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{VMX_RENDER_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        // execv wants modifiable char pointers ended by a null. They point into the strings of
        // argv, which must not be changed or resized after this loop.
        for (std::string& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        int terminal = -1;
        // forkpty returns in both processes: 0 in the child, whose standard streams are the new
        // terminal, and the child's id in the parent, which reads from the other end.
        const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
        // If execv returns, the program could not be started. The child then leaves through _exit,
        // without running the test process's own exit handlers, and the code 127 fails the status
        // check below.
        if (pid == 0) {
            ::execv(pointers[0], pointers.data());
            ::_exit(127);
        }
        std::string seen;
        char buffer[4096];
        // The output is read to its end before waiting; in the opposite order, a child blocked on
        // a full terminal buffer would never exit. When the child closes its side, read may report
        // the end as 0 or, on Linux, as an error, and the condition stops on both.
        for (ssize_t got; (got = ::read(terminal, buffer, sizeof buffer)) > 0;)
            seen.append(buffer, static_cast<size_t>(got));
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(terminal);
        // EXPECT is needed here: ASSERT contains a plain return, which does not compile in a
        // lambda that returns a string.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
        return seen;
    };
    const std::string frame = onTerminal({Path("in.png"), Path("out.png")});
    EXPECT_NE(frame.find("[##############################] 100% rendering"), std::string::npos) << frame;
    // Different first and last positions mean that at least two reports were drawn, so the bar
    // moved and did not just appear at 100%.
    EXPECT_NE(frame.find("% rendering"), frame.rfind("% rendering")) << "a single report: " << frame;
    // The copies supply the numbered names that the pattern in%d.png asks for.
    fs::copy_file(Path("in.png"), Path("in1.png"));
    fs::copy_file(Path("in.png"), Path("in2.png"));
    const std::string sequence = onTerminal({"--frames", "1-2", Path("in%d.png"), Path("out%d.png")});
    // In a sequence the bar counts finished frames, so one of two is 50%.
    EXPECT_NE(sequence.find("] 50% 1 of 2 frames"), std::string::npos) << sequence;
    EXPECT_NE(sequence.find("] 100% 2 of 2 frames"), std::string::npos) << sequence;
    // The result must be completely empty, which rules out cursor control codes as well as text.
    EXPECT_EQ(onTerminal({"--quiet", Path("in.png"), Path("out.png")}), "");
    RunOk({Path("in.png"), Path("out.png")});  // standard error is a file here: nothing on it
}
#endif

}  // namespace
}  // namespace vmx::testing
