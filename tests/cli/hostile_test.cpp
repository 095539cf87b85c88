// vmx-render against a plug-in that misbehaves on purpose (tests/fake_plugins/hostile_plugin.cpp),
// plug-in paths that are no plug-in file, and the 30000-pixel limit at every downsample
// factor. Under the sanitize preset every run here is a run of an ASan/UBSan build.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "tests/cli/tool_fixture.h"

namespace vmx::testing {
namespace {

namespace fs = std::filesystem;

// The hostile plug-in's mode for the runs made while it lives.
class HostileMode {
  public:
    explicit HostileMode(const std::string& mode) { platform::SetEnvironment("VMX_HOSTILE", mode); }
    ~HostileMode() { platform::UnsetEnvironment("VMX_HOSTILE"); }
    HostileMode(const HostileMode&) = delete;
    HostileMode& operator=(const HostileMode&) = delete;
};

// The plug-in's 256 message bytes, none of them a NUL.
const std::string kFullMessage(256, 'M');

struct HostileCase {
    const char* mode;
    std::vector<std::string> args;  // @IN@ and @OUT@ stand for the test's files
    int exitCode;
    std::string err;  // standard error, exactly; for exit 0 it must be empty
    bool writes;      // OUT exists afterwards
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.mode;
    for (const std::string& a : c.args) *os << ' ' << a;
}

const std::string kTooLarge =
    "@IN@: the image is 6 x 5 pixels; at these settings its shadow layer would pass the plug-in's limit of "
    "30000 pixels on each axis";

const HostileCase kHostileCases[] = {
    // A full message at every command that may carry one: exactly its 256 bytes are shown.
    {"message-global-setup",
     {"@IN@", "@OUT@"},
     3,
     "vmx-render: the plug-in's global set-up failed with code 1: " + kFullMessage + "\n",
     false},
    {"message-params-setup",
     {"@IN@", "@OUT@"},
     3,
     "vmx-render: the plug-in's parameter set-up failed with code 1: " + kFullMessage + "\n",
     false},
    {"message-frame-setup",
     {"@IN@", "@OUT@"},
     1,
     "vmx-render: @IN@: the plug-in's frame set-up failed with code 1: " + kFullMessage + "\n",
     false},
    {"message-render-error",
     {"@IN@", "@OUT@"},
     1,
     "vmx-render: @IN@: the plug-in failed with code 1: " + kFullMessage + "\n",
     false},
    {"message-render-ok", {"@IN@", "@OUT@"}, 0, "", true},
    {"message-render-ok", {"--layer", "@IN@", "@OUT@"}, 0, "", true},
    // Origins at the ends of the 32-bit range: the composite is the input as it was; a layer
    // file takes the negated origin, which INT32_MIN has not.
    {"origin-max", {"@IN@", "@OUT@"}, 0, "", true},
    {"origin-min", {"@IN@", "@OUT@"}, 0, "", true},
    {"origin-max", {"--layer", "@IN@", "@OUT@"}, 0, "", true},
    {"origin-min",
     {"--layer", "@IN@", "@OUT@"},
     1,
     "vmx-render: @IN@: the plug-in placed the input at (-2147483648, -2147483648) in its layer, an offset "
     "that a PNG file cannot hold\n",
     false},
    // Sizes no frame can have, refused before a pixel is allocated.
    {"size-max", {"@IN@", "@OUT@"}, 1, "vmx-render: " + kTooLarge + "\n", false},
    {"size-max", {"--downsample", "3", "@IN@", "@OUT@"}, 1, "vmx-render: " + kTooLarge + "\n", false},
    {"size-negative", {"@IN@", "@OUT@"}, 1, "vmx-render: " + kTooLarge + "\n", false},
    {"size-zero", {"@IN@", "@OUT@"}, 1, "vmx-render: " + kTooLarge + "\n", false},
    {"size-after-check",
     {"@IN@", "@OUT@"},
     1,
     "vmx-render: @IN@: host cannot make a 2147483647 x 1 output (code 4)\n",
     false},
    {"progress-absurd", {"@IN@", "@OUT@"}, 0, "", true},
    // Registrations the host cannot take.
    {"null-name",
     {"@IN@", "@OUT@"},
     3,
     "vmx-render: plug-in file @PLUGIN@ registers an effect whose name is NULL\n",
     false},
    {"null-match-name",
     {"info"},
     3,
     "vmx-render: plug-in file @PLUGIN@ registers an effect whose match name is NULL\n",
     false},
    {"null-category",
     {"info"},
     3,
     "vmx-render: plug-in file @PLUGIN@ registers an effect whose category is NULL\n",
     false},
    {"null-entry-point",
     {"info"},
     3,
     "vmx-render: plug-in file @PLUGIN@ registers an effect whose entry point is NULL\n",
     false},
    {"long-name",
     {"info"},
     3,
     "vmx-render: plug-in file @PLUGIN@ registers an effect whose name is longer than 1024 bytes\n",
     false},
    {"data-entry-point",
     {"@IN@", "@OUT@"},
     3,
     "vmx-render: plug-in file @PLUGIN@ exports FilterTable, the entry point of effect Test Hostile Effect, "
     "as data, not a function\n",
     false},
};

class HostileTest : public ToolTest, public ::testing::WithParamInterface<HostileCase> {
  protected:
    std::string Expand(std::string text) const {
        for (const auto& [word, value] : {std::pair<std::string, std::string>{"@IN@", Path("in.png")},
                                          {"@OUT@", Path("out.png")},
                                          {"@PLUGIN@", VMX_HOSTILE_PLUGIN_FILE}}) {
            for (size_t at = text.find(word); at != std::string::npos;
                 at = text.find(word, at + value.size()))
                text.replace(at, word.size(), value);
        }
        return text;
    }
};

TEST_P(HostileTest, TheHostStaysSoundAndSaysWhatWentWrong) {
    const HostileCase& c = GetParam();
    const Picture input = SoftPicture(6, 5, 4);
    WritePicture(Path("in.png"), input);
    std::vector<std::string> args{"--plugin", VMX_HOSTILE_PLUGIN_FILE};
    for (const std::string& a : c.args) args.push_back(Expand(a));
    const HostileMode mode(c.mode);
    const RunResult result = Run(args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_EQ(result.err, Expand(c.err));
    ASSERT_EQ(fs::exists(Path("out.png")), c.writes);
    if (!c.writes) return;
    const Picture written = ReadPicture(Path("out.png"));
    const bool layer = std::find(c.args.begin(), c.args.end(), "--layer") != c.args.end();
    if (!layer) {
        // A shadow of alpha 0, wherever it lies, leaves the input as it was.
        EXPECT_EQ(written.width, input.width);
        EXPECT_EQ(written.height, input.height);
        EXPECT_EQ(written.pixels, input.pixels);
        return;
    }
    EXPECT_EQ(written.width, input.width + 2);
    EXPECT_EQ(written.height, input.height + 2);
    const int32_t offset = std::string(c.mode) == "origin-max" ? -INT32_MAX : -1;
    EXPECT_EQ(written.offset, std::make_pair(offset, offset));
}

INSTANTIATE_TEST_SUITE_P(Modes, HostileTest, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             std::string name = info.param.mode;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name + "_" + std::to_string(info.index);
                         });

// The about text at its full 256 bytes: every byte of the field and not one more.
TEST_F(ToolTest, AFullAboutTextIsShownToItsLastByteAndNoFurther) {
    const HostileMode mode("message-about");
    const RunResult result = Run({"info", "--plugin", VMX_HOSTILE_PLUGIN_FILE});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("\nAbout:\n  " + kFullMessage + "\n\nParameters"), std::string::npos)
        << result.out;
}

TEST_F(ToolTest, APluginDataEntryFunctionThatIsDataIsRefused) {
    const RunResult result = Run({"info", "--plugin", VMX_DATA_ENTRY_PLUGIN_FILE});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.err, std::string("vmx-render: plug-in file ") + VMX_DATA_ENTRY_PLUGIN_FILE +
                              " exports PluginDataEntryFunction as data, not a function\n");
}

// Paths that are no plug-in file. A FIFO would make dlopen wait for a writer for ever: a
// watcher opens and closes it as a writer so that a run which did open it ends anyway.
// Windows has neither FIFOs nor devices in folders, nor links for everyone: a folder there.
#ifdef _WIN32
TEST_F(ToolTest, APluginPathMustNameARegularFile) {
    WritePicture(Path("in.png"), SoftPicture(6, 5, 4));
    fs::create_directories(Path("folder.so"));
    const RunResult result = Run({"--plugin", Path("folder.so"), Path("in.png"), Path("out.png")});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.err, "vmx-render: plug-in file " + std::string(Path("folder.so")) + " is not a regular file\n");
    EXPECT_FALSE(fs::exists(Path("out.png")));
}
#else
TEST_F(ToolTest, APluginPathMustNameARegularFile) {
    WritePicture(Path("in.png"), SoftPicture(6, 5, 4));
    ASSERT_EQ(platform::MakeFifo(Path("fifo.so")), 0);
    fs::create_directories(Path("folder.so"));
    fs::create_symlink(VMX_PLUGIN_FILE, Path("link.so"));
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done.load()) {
            const int fd = platform::Open(Path("fifo.so"), platform::kOpenWrite | platform::kOpenNonBlocking);
            if (fd >= 0) platform::Close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    for (const std::string& file :
         {Path("fifo.so").string(), Path("folder.so").string(), std::string("/dev/zero")}) {
        SCOPED_TRACE(file);
        const RunResult result = Run({"--plugin", file, Path("in.png"), Path("out.png")});
        EXPECT_EQ(result.exitCode, 3);
        EXPECT_EQ(result.err, "vmx-render: plug-in file " + file + " is not a regular file\n");
    }
    done = true;
    watcher.join();
    EXPECT_FALSE(fs::exists(Path("out.png")));
    // A symbolic link to a plug-in file is that file.
    RunOk({"--plugin", Path("link.so"), Path("in.png"), Path("out.png")});
}
#endif

TEST_F(ToolTest, AnEmptyPluginOrStringsNameIsAUsageError) {
    WritePicture(Path("in.png"), SoftPicture(6, 5, 4));
    const std::vector<std::string> commands[] = {
        {"--plugin", "", Path("in.png"), Path("out.png")},
        {"--plugin=", Path("in.png"), Path("out.png")},
        {"info", "--plugin", ""},
        {"--strings", "", Path("in.png"), Path("out.png")},
    };
    for (const std::vector<std::string>& args : commands) {
        const RunResult result = Run(args);
        EXPECT_EQ(result.exitCode, 2);
        const std::string option =
            args[0] == "info" ? "--plugin"
                              : args[0].substr(0, args[0].find('=') == std::string::npos ? args[0].size()
                                                                                         : args[0].find('='));
        EXPECT_EQ(result.err, "vmx-render: " + option + " needs a file name; an empty one names no file\n");
    }
    EXPECT_FALSE(fs::exists(Path("out.png")));
}

// A translation file that never ends, or holds what is no translation: refused at once, the
// line named.
TEST_F(ToolTest, TranslationFilesThatAreNoTranslationsAreRefused) {
    WritePicture(Path("in.png"), SoftPicture(6, 5, 4));
    WriteBytes(Path("latin1.txt"), {'k', '=', 'S', 'c', 'h', 0xE4, 't', 'z', 'e', '\n'});
    struct Case {
        std::string file;
        std::string err;
    };
    const std::string folder = platform::Utf8(dir_);
    const Case cases[] = {
#ifndef _WIN32
        {"/dev/zero",
         "vmx-render: cannot use translations from /dev/zero: line 1 is longer than 4096 bytes\n"},
        // Random bytes may hold a newline or a valid line before the fault: which line it is varies.
        {"/dev/urandom", "vmx-render: cannot use translations from /dev/urandom: line "},
#endif
        {Path("latin1.txt"), "vmx-render: cannot use translations from " + std::string(Path("latin1.txt")) +
                                 ": line 1 is not valid UTF-8 (byte 6)\n"},
        {folder, "vmx-render: cannot use translations from " + folder + ": it is a folder\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const RunResult result = Run({"--strings", c.file, Path("in.png"), Path("out.png")});
        EXPECT_EQ(result.exitCode, 3);
        EXPECT_EQ(LineCount(result.err), 1) << result.err;
        EXPECT_EQ(result.err.substr(0, c.err.size()), c.err);
    }
    EXPECT_FALSE(fs::exists(Path("out.png")));
}

#ifndef _WIN32
// Translations are read as a stream: a FIFO whose writer sends the shipped German file works.
TEST_F(ToolTest, TranslationsComeThroughAFifo) {
    ASSERT_EQ(platform::MakeFifo(Path("de.fifo")), 0);
    const std::vector<uint8_t> german = FileBytes(fs::path(VMX_SOURCE_DIR) / "locales" / "de.txt");
    ASSERT_FALSE(german.empty());
    FifoWriter writer(Path("de.fifo"), german);
    const RunResult result = Run({"info", "--strings", Path("de.fifo")});
    EXPECT_TRUE(writer.Finish()) << "the translations were not read to their end";
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find(" Abstand "), std::string::npos) << result.out;
}
#endif

// The 30000 limit, exact at every downsample factor: with no distance and no blur the shadow
// layer is the reduced layer plus one pixel, and the largest one whose full-resolution size is
// at most 30000 is made, one pixel more is refused.
TEST_F(ToolTest, TheSizeLimitIsExactAtEveryDownsampleFactor) {
    struct Case {
        int32_t factor, width, height;
        bool made;
    };
    std::vector<Case> cases{{1, 1, 29999, true}, {1, 1, 30000, false}};
    for (int32_t n = 1; n <= 8; ++n) {
        const int32_t largest = 30000 / n;  // the widest output at this factor
        cases.push_back({n, (largest - 1) * n, 1, true});
        cases.push_back({n, largest * n, 1, false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << " at 1/" << c.factor);
        // One bit a pixel: a few bytes of image data whatever the size.
        PngLayout layout;
        layout.width = c.width;
        layout.height = c.height;
        layout.colourType = 0;  // grey
        layout.bitDepth = 1;
        layout.samples.assign(static_cast<size_t>(c.width) * c.height, 1);
        WritePng(Path("line.png"), layout);
        fs::remove(Path("layer.png"));
        const RunResult result =
            Run({"--distance", "0", "--blur", "0", "--downsample", std::to_string(c.factor), "--layer",
                 Path("line.png"), Path("layer.png")});
        if (!c.made) {
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_NE(result.err.find("would pass the plug-in's limit of 30000 pixels"), std::string::npos)
                << result.err;
            EXPECT_FALSE(fs::exists(Path("layer.png")));
            continue;
        }
        EXPECT_EQ(result.exitCode, 0) << result.err;
        ASSERT_TRUE(fs::exists(Path("layer.png")));
        const Picture layer = ReadPicture(Path("layer.png"));
        EXPECT_EQ(layer.width, (c.width + c.factor - 1) / c.factor + 1);
        EXPECT_EQ(layer.height, (c.height + c.factor - 1) / c.factor + 1);
        EXPECT_LE(int64_t{std::max(layer.width, layer.height)} * c.factor, 30000);
    }
}

}  // namespace
}  // namespace vmx::testing
