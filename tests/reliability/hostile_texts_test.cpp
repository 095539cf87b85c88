// Translations made to break things: conversions (%n, %s, %x and friends), lines far
// longer than any field, invalid UTF-8, a line without "=". The about text, the parameter
// names and the blur's memory message must stay within their fields, and Sprintf must never
// be handed a format that takes more arguments than the plug-in passes. The host's Sprintf
// and Strcpy are wrapped to see exactly what the plug-in asks of them.
#include <gtest/gtest.h>

#include <cstdarg>
#include <sstream>
#include <string>

#include "tests/reliability/session.h"

namespace vmx::reliability {
namespace {

using host::Op;

const std::string kKey = "$$$/CV/VellumarkLayerStyleSupport/LStr/";

// What the wrapped text operations saw.
struct TextCalls {
    const HostUtilities* host = nullptr;
    int passed = 0;  // integers the command in progress passes to Sprintf
    int sprintfs = 0;
    int overreaching = 0;    // formats that would read more integers than passed
    size_t longestCopy = 0;  // longest text handed to Strcpy
};
TextCalls* gCalls = nullptr;

// The conversions that take an integer under the host's rules: %d %i %u %x, with flags
// "-0+ ", a width and an optional 'l'. Everything else, %n and %s among them, takes none.
int IntegersTaken(const char* format) {
    int taken = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p == '-' || *p == '0' || *p == '+' || *p == ' ') ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (*p == 'l') ++p;
        if (*p == 'd' || *p == 'i' || *p == 'u' || *p == 'x') ++taken;
        if (*p == '\0') break;
    }
    return taken;
}

void WatchedSprintf(char* destination, const char* format, ...) {
    TextCalls& calls = *gCalls;
    ++calls.sprintfs;
    const int taken = IntegersTaken(format);
    if (taken > calls.passed) {
        ++calls.overreaching;
        destination[0] = '\0';
        return;
    }
    // Read only what was passed, and only as many as the format takes.
    int32_t values[2] = {0, 0};
    va_list args;
    va_start(args, format);
    for (int i = 0; i < taken && i < 2; ++i) values[i] = va_arg(args, int32_t);
    va_end(args);
    calls.host->Sprintf(destination, format, values[0], values[1]);
}

void WatchedStrcpy(char* destination, const char* source) {
    gCalls->longestCopy = std::max(gCalls->longestCopy, std::strlen(source));
    gCalls->host->Strcpy(destination, source);
}

bool IsContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// text cut to at most limit bytes, neither splitting a character nor ending on a lone lead.
void ExpectFittingPrefix(const std::string& got, const std::string& whole, size_t limit, size_t atLeast) {
    EXPECT_LE(got.size(), limit);
    EXPECT_GE(got.size(), std::min(atLeast, whole.size()));
    ASSERT_LE(got.size(), whole.size());
    EXPECT_EQ(whole.compare(0, got.size(), got), 0) << "not a prefix: " << got;
    if (got.size() < whole.size()) {
        EXPECT_FALSE(IsContinuation(whole[got.size()])) << "cut inside a character";
    }
}

std::string Repeat(const std::string& piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

class HostileTextsTest : public ::testing::Test {
  protected:
    HostileTextsTest() : effect_(host_, EntryPoint()) {
        gCalls = &calls_;
        calls_.host = host_.NewInput().utils;
        watched_ = *calls_.host;
        watched_.Sprintf = WatchedSprintf;
        watched_.Strcpy = WatchedStrcpy;
    }
    ~HostileTextsTest() override { gCalls = nullptr; }

    // The lines "key=text" of contents, set as translations the way the file loader once took
    // them: a line without "=" is none, a trailing CR goes. Files like these are refused by
    // LoadTranslations now, but a host may hand the plug-in any text, and the plug-in must
    // keep its fields whatever it gets.
    void Translate(const std::string& contents) {
        std::istringstream in(contents);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const size_t equals = line.find('=');
            if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
            host_.SetTranslation(line.substr(0, equals), line.substr(equals + 1));
        }
    }

    HostInput Watched() {
        HostInput in = host_.NewInput();
        in.utils = &watched_;
        return in;
    }

    ErrorCode Run(int32_t command, HostOutput& out, int passed, ParamRecord** params = nullptr,
                  PixelWorld* output = nullptr) {
        HostInput in = Watched();
        calls_.passed = passed;
        return effect_.Command(command, in, out, params, output);
    }

    // A blurred frame whose first buffer the host refuses: the render reports the memory
    // failure with the translated text.
    HostOutput OutOfMemoryFrame() {
        HostOutput asked{};
        host::OwnedWorld layer = SoftLayer(host_, 6, 5, 3);
        std::vector<ParamRecord> controls = ControlValues(host_.DeclaredParams(), Controls{120, 2, 3, 0});
        ParamRecord input{};
        input.type = ParamTypeLayer;
        input.u.layer = *layer;
        ParamRecord* params[6] = {&input,       &controls[0], &controls[1],
                                  &controls[2], &controls[3], &controls[4]};
        EXPECT_EQ(Run(CmdFrameSetup, asked, 0, params), ErrNone);
        host::OwnedWorld output = host_.MakeWorld(asked.width, asked.height);
        host_.FailCall(Op::NewHandle, 1, ErrOutOfMemory);
        HostOutput out{};
        EXPECT_EQ(Run(CmdRender, out, 0, params, output.get()), ErrOutOfMemory);
        EXPECT_NE(out.outFlags & OutFlagShowMessage, 0u);
        host_.ClearFaults();
        return out;
    }

    host::Host host_;
    host::Effect effect_;
    TextCalls calls_;
    HostUtilities watched_{};
};

TEST_F(HostileTextsTest, ConversionsLongLinesAndBadBytesStayInTheirFieldsAndReadNoArgument) {
    const std::string colour = "%n%n%n%s%s%x%x%d%ld";
    const std::string angle = Repeat("W\xC3\xADnkel ", 800);  // a two-byte character in every piece
    const std::string distance =
        "\xFF\xFE\x80\x80"
        "bad\xC3";
    const std::string memory = "%s%n%x%d%ld%% " + Repeat("m\xE2\x82\xAC", 200);
    const std::string about = "About %ld.%ld %ld %x %s %n %-64ld %064d " + Repeat("\xE2\x82\xAC", 100000);
    Translate("# hostile\n" + kKey + "0001=" + colour + "\n" + kKey + "0002=" + angle + "\r\n" + kKey +
              "0003=" + distance + "\n" + kKey + "0004 Blur, but no equals sign\n" + kKey + "0005=\n" + kKey +
              "0008=" + memory + "\n" + kKey + "0010=" + about + "\n");

    HostOutput out{};
    ASSERT_EQ(Run(CmdGlobalSetup, out, 0), ErrNone);
    host_.ClearDeclaredParams();
    ASSERT_EQ(Run(CmdParamsSetup, out, 0), ErrNone);
    EXPECT_LE(calls_.longestCopy, 31u);
    const std::vector<ParamRecord> declared = host_.DeclaredParams();
    ASSERT_EQ(declared.size(), 5u);
    EXPECT_EQ(std::string(declared[0].name), colour);  // copied, never formatted
    ExpectFittingPrefix(declared[1].name, angle, 31, 29);
    EXPECT_EQ(std::string(declared[2].name), distance);
    EXPECT_EQ(std::string(declared[3].name), "Blur");  // the line without "=" is no translation
    EXPECT_EQ(std::string(declared[4].name), "");

    ASSERT_EQ(Run(CmdAbout, out, 2), ErrNone);
    // Only the first two "%ld" take the version numbers; every other conversion is printed as
    // it stands.
    std::string aboutPrinted = about;
    aboutPrinted.replace(aboutPrinted.find("%ld"), 3, "1");
    aboutPrinted.replace(aboutPrinted.find("%ld"), 3, "2");
    ExpectFittingPrefix(out.message, aboutPrinted, 255, 200);
    EXPECT_EQ(std::string(out.message).rfind("About 1.2 %ld %x %s %n %-64ld %064d ", 0), 0u) << out.message;

    // The memory message takes no argument: all of it is printed as it stands, but for the
    // translator's "%%", which is one '%'.
    const std::string memoryPrinted = "%s%n%x%d%ld% " + Repeat("m\xE2\x82\xAC", 200);
    const HostOutput failed = OutOfMemoryFrame();
    ExpectFittingPrefix(failed.message, memoryPrinted, 255, 200);

    EXPECT_EQ(calls_.overreaching, 0);
    EXPECT_EQ(calls_.sprintfs, 2);
    HostOutput down{};
    EXPECT_EQ(Run(CmdGlobalSetdown, down, 0), ErrNone);
    EXPECT_EQ(host_.LiveHandles(), 0u);
}

// Translations that use "%%" for a percent sign print it as the translator expects, around
// the conversions the plug-in passes and among hostile ones, and still read no argument that
// is not passed.
TEST_F(HostileTextsTest, ATranslatorsEscapedPercentPrintsOnePercent) {
    struct Case {
        std::string about, aboutPrinted;
        std::string memory, memoryPrinted;
    };
    const Case cases[] = {
        {"100%% v%ld.%ld", "100% v1.2", "100%% full", "100% full"},
        {"x%%ldy v%ld.%ld", "x%ldy v1.2", "x%%ldy", "x%ldy"},
        {"%%%ld.%ld%%", "%1.2%", "%%%d%%%", "%%d%%"},
        {"v%ld %%%ld %ld %n%%n", "v1 %2 %ld %n%n", "%n%%n%s%%s", "%n%n%s%s"},
        {"%%%%%ld%%%", "%%1%%", "%%%%%%", "%%%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.about + " / " + c.memory);
        host_.ClearTranslations();
        Translate(kKey + "0010=" + c.about + "\n" + kKey + "0008=" + c.memory + "\n");
        HostOutput out{};
        ASSERT_EQ(Run(CmdGlobalSetup, out, 0), ErrNone);
        host_.ClearDeclaredParams();
        ASSERT_EQ(Run(CmdParamsSetup, out, 0), ErrNone);
        HostOutput about{};
        ASSERT_EQ(Run(CmdAbout, about, 2), ErrNone);
        EXPECT_EQ(std::string(about.message), c.aboutPrinted);
        EXPECT_EQ(std::string(OutOfMemoryFrame().message), c.memoryPrinted);
        HostOutput down{};
        EXPECT_EQ(Run(CmdGlobalSetdown, down, 0), ErrNone);
    }
    EXPECT_EQ(calls_.overreaching, 0);
    EXPECT_EQ(calls_.sprintfs, 2 * static_cast<int>(std::size(cases)));
    EXPECT_EQ(host_.LiveHandles(), 0u);
}

// Bytes that are no UTF-8 at all, and a name of continuation bytes only: what is kept is cut
// before the field ends, and whatever is cut, the field holds its terminating NUL.
TEST_F(HostileTextsTest, NamesOfInvalidUtf8AreCutInsideTheField) {
    const std::string continuations = Repeat("\x80", 64);
    const std::string leads = Repeat("\xC3", 40);
    const std::string mixed = Repeat("a\xF0\x9F\x98", 20);  // a four-byte lead with one byte missing
    Translate(kKey + "0001=" + continuations + "\n" + kKey + "0002=" + leads + "\n" + kKey + "0003=" + mixed +
              "\n");
    HostOutput out{};
    ASSERT_EQ(Run(CmdGlobalSetup, out, 0), ErrNone);
    host_.ClearDeclaredParams();
    ASSERT_EQ(Run(CmdParamsSetup, out, 0), ErrNone);
    EXPECT_LE(calls_.longestCopy, 31u);
    const std::vector<ParamRecord> declared = host_.DeclaredParams();
    ASSERT_EQ(declared.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        const std::string name = declared[static_cast<size_t>(i)].name;
        EXPECT_LE(name.size(), 31u);
        const std::string& whole = i == 0 ? continuations : i == 1 ? leads : mixed;
        EXPECT_EQ(whole.compare(0, name.size(), name), 0);
    }
    EXPECT_EQ(std::string(declared[3].name), "Blur");
}

}  // namespace
}  // namespace vmx::reliability
