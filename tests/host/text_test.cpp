// The host's texts: Sprintf's conversions and bounds, string tables well and badly formed,
// translations, and registered texts and markup as a host shows them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/registered_text.h"
#include "platform/process.h"

namespace vmx::host {
namespace {

using ::testing::HasSubstr;

class SprintfTest : public ::testing::Test {
protected:
    // The message field followed by a guard that must stay untouched.
    struct Field {
        char text[HostMessageSize];
        char guard[64];
    };

    SprintfTest() : scope_(host_), u_(*host_.NewInput().utils) { std::memset(&field_, '#', sizeof field_); }

    bool GuardIntact() const {
        for (char c : field_.guard)
            if (c != '#') return false;
        return true;
    }

    Host host_;
    HostScope scope_;
    const HostUtilities& u_;
    Field field_;
};

TEST_F(SprintfTest, UnderstandsTheIntegerConversions) {
    struct Case {
        const char* format;
        int32_t a, b;
        const char* expected;
    };
    const Case cases[] = {
        {"v%ld.%ld", 1, 2, "v1.2"},
        {"%d %i", -17, 2147483647, "-17 2147483647"},
        {"%d", INT32_MIN, 0, "-2147483648"},
        {"%u %x", -1, 255, "4294967295 ff"},
        {"100%% %d", 5, 0, "100% 5"},
        {"x%%ldy %d", 5, 0, "x%ldy 5"},  // the escape ends where its second '%' does
        {"%%%d%%%%", 6, 0, "%6%%"},
        {"[%5d][%-4d]", 42, 7, "[   42][7   ]"},
        {"[%05d][%+d]", -42, 3, "[-0042][+3]"},
        {"%lx%lu", 0xABC, 9, "abc9"},
        {"no conversion", 1, 2, "no conversion"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        u_.Sprintf(field_.text, c.format, c.a, c.b);
        EXPECT_STREQ(field_.text, c.expected);
    }
}

TEST_F(SprintfTest, PercentNAndPercentSAreInert) {
    // %n writes nothing and takes no argument; %s and other conversions it does not
    // understand are printed as they stand, also without taking one.
    int32_t target = 12345;
    u_.Sprintf(field_.text, "a%nb%d", 5);
    EXPECT_STREQ(field_.text, "ab5");
    u_.Sprintf(field_.text, "%s|%ln|%d", 7);
    EXPECT_STREQ(field_.text, "%s||7");
    u_.Sprintf(field_.text, "%n", &target);
    EXPECT_STREQ(field_.text, "");
    EXPECT_EQ(target, 12345);
    u_.Sprintf(field_.text, "%c %f %p %.3d end%");
    EXPECT_STREQ(field_.text, "%c %f %p %.3d end%");
    EXPECT_TRUE(GuardIntact());
}

TEST_F(SprintfTest, NeverWritesMoreThanTheMessageField) {
    struct Case {
        const char* name;
        std::string format;
    };
    const Case cases[] = {
        {"long plain text", std::string(1000, 'a')},
        {"exactly the field", std::string(HostMessageSize, 'b')},
        {"numbers across the end", std::string(250, 'c') + "%d%d%d"},
        {"padding across the end", std::string(200, 'd') + "%64d%64d"},
        {"escapes across the end", std::string(600, '%')},
        {"unknown conversions across the end",
         std::string(200, 'e') + std::string(40, 's') + "%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(&field_, '#', sizeof field_);
        u_.Sprintf(field_.text, c.format.c_str(), -2000000000, -2000000000, -2000000000);
        EXPECT_TRUE(GuardIntact());
        const size_t length = strnlen(field_.text, HostMessageSize);
        EXPECT_EQ(length, HostMessageSize - 1u);  // every case has more to say than fits
    }
    u_.Sprintf(field_.text, std::string(300, 'z').c_str());
    EXPECT_EQ(std::string(field_.text), std::string(255, 'z'));
}

constexpr char kKey1[] = "$$$/Test/One";
constexpr char kKey2[] = "$$$/Test/Two";

// A table of three texts built the way a plug-in lays it out, which each case may spoil.
struct TableFixture {
    std::vector<std::string> texts{std::string(kKey1) + "=One", std::string(kKey2) + "=Two=2",
                                   "$$$/Test/Three="};
    std::vector<StringTableEntry> entries;
    StringTableDescriptor descriptor{};

    TableFixture() {
        for (const std::string& text : texts) entries.push_back(StringTableEntry{text.c_str(), {}});
        StringTableEntry closing{nullptr, {}};
        std::memset(closing.reserved, 0xFF, 16);
        entries.push_back(closing);
        descriptor = StringTableDescriptor{"FX", entries.size(), entries.data(), 0};
    }
};

class StringTableTest : public ::testing::Test {
protected:
    StringTableTest() : scope_(host_), in_(host_.NewInput()) { host_.SetMisusePolicy(MisusePolicy::Record); }

    ErrorCode Acquire(const StringTableDescriptor* descriptor, void** table,
                      int32_t tag = StringTableFormatTag) {
        *table = const_cast<StringTableDescriptor*>(descriptor);
        HostOutput out{};
        return in_.interact->AcquireStringTable(table, tag, &out, nullptr);
    }
    std::string Lookup(void* table, int32_t index) {
        const char* text = in_.interact->LookupString(table, index, 0, 0);
        EXPECT_NE(text, nullptr);
        return text != nullptr ? text : "(null)";
    }

    Host host_;
    HostScope scope_;
    HostInput in_;
};

TEST_F(StringTableTest, ResolvesDefaultTextsAndTranslations) {
    TableFixture fixture;
    host_.SetTranslation(kKey2, "Deux");
    void* table = nullptr;
    ASSERT_EQ(Acquire(&fixture.descriptor, &table), ErrNone);
    ASSERT_NE(table, &fixture.descriptor);
    EXPECT_EQ(host_.LiveStringTables(), 1u);
    EXPECT_EQ(Lookup(table, 0), "One");
    EXPECT_EQ(Lookup(table, 1), "Deux");
    EXPECT_EQ(Lookup(table, 2), "");  // an empty default text
    for (const int32_t unknown : {3, 4, -1, 1000000}) EXPECT_EQ(Lookup(table, unknown), "");
    in_.interact->ReleaseStringTable(&table);
    EXPECT_EQ(host_.LiveStringTables(), 0u);
    EXPECT_TRUE(host_.Misuses().empty());
}

TEST_F(StringTableTest, TranslationsComeFromAFile) {
    const auto file = std::filesystem::path(::testing::TempDir()) /
                      ("vmx_host_translations-" + std::to_string(platform::ProcessId()) + ".txt");
    {
        std::ofstream out(file, std::ios::binary);
        out << "\xEF\xBB\xBF# a comment line\r\n"
            << "\r\n"
            << kKey1 << "=Eins\r\n"
            << "#" << kKey2 << "=not this one\n"
            << kKey2 << "=Zwei = 2\n"
            << kKey2 << "=Zwei\n";  // a later line wins
    }
    std::string error;
    ASSERT_TRUE(host_.LoadTranslations(file, &error)) << error;
    TableFixture fixture;
    void* table = nullptr;
    ASSERT_EQ(Acquire(&fixture.descriptor, &table), ErrNone);
    EXPECT_EQ(Lookup(table, 0), "Eins");
    EXPECT_EQ(Lookup(table, 1), "Zwei");
    in_.interact->ReleaseStringTable(&table);
    std::filesystem::remove(file);

    EXPECT_FALSE(host_.LoadTranslations(file, &error));
    EXPECT_THAT(error, HasSubstr(file.string()));
}

// What is no translation file is refused whole, with the line that is wrong, and what was
// loaded before stays. A line may be 4096 bytes without its line end, a file 1 MiB.
TEST_F(StringTableTest, TranslationFilesThatBreakTheRulesAreRefusedNamingTheLine) {
    const std::string key = kKey1;
    const std::string longest = key + "=" + std::string(4096 - key.size() - 1, 'x');
    struct Case {
        const char* name;
        std::string contents;
        std::string reason;  // empty: loaded
    };
    std::string large;
    while (large.size() <= (size_t{1} << 20)) large += "# " + std::string(4000, 'c') + "\n";
    const Case cases[] = {
        {"longest line", "# first\n" + longest + "\n", ""},
        {"longest line before CR LF", longest + "\r\n", ""},
        {"longest line at the end, no line end", "\n" + longest, ""},
        {"a byte too long", "#\n" + longest + "y\n", "line 2 is longer than 4096 bytes"},
        {"a byte too long at the end", longest + "y", "line 1 is longer than 4096 bytes"},
        {"no separator", key + "=Eins\n\n# note\na line without the separator\n",
         "line 4 has no '=' (expected key=text)"},
        {"no key", "=Eins\n", "line 1 has no key before '='"},
        {"Latin-1", key + "=Sch\xE4tze\n",
         "line 1 is not valid UTF-8 (byte " + std::to_string(key.size() + 5) + ")"},
        {"overlong slash", key + "=\xC0\xAF\n", "line 1 is not valid UTF-8"},
        {"surrogate", key + "=\xED\xA0\x80\n", "line 1 is not valid UTF-8"},
        {"past U+10FFFF", key + "=\xF4\x90\x80\x80\n", "line 1 is not valid UTF-8"},
        {"cut character at the end", key + "=\xE2\x82", "line 1 is not valid UTF-8"},
        {"in a comment", "# \xFF\n", "line 1 is not valid UTF-8 (byte 3)"},
        {"NUL", key + "=Ei" + std::string(1, '\0') + "ns\n", "line 1 holds a NUL byte"},
        {"larger than 1 MiB", large, "the file is larger than 1048576 bytes"},
        {"every form of character", key + "=a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\t\n", ""},
    };
    const auto file = std::filesystem::path(::testing::TempDir()) /
                      ("vmx_host_bad_translations-" + std::to_string(platform::ProcessId()) + ".txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host_.ClearTranslations();
        host_.SetTranslation(kKey2, "kept");
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.contents;
        std::string error;
        const bool loaded = host_.LoadTranslations(file, &error);
        EXPECT_EQ(loaded, c.reason.empty()) << error;
        TableFixture fixture;
        void* table = nullptr;
        ASSERT_EQ(Acquire(&fixture.descriptor, &table), ErrNone);
        EXPECT_EQ(Lookup(table, 1), "kept");
        if (c.reason.empty()) {
            EXPECT_NE(Lookup(table, 0), "One");
        } else {
            EXPECT_EQ(Lookup(table, 0), "One");  // nothing of the file was taken
            EXPECT_THAT(error, HasSubstr("cannot use translations from " + file.string() + ": " + c.reason));
            EXPECT_EQ(error.find('\n'), std::string::npos);
        }
        in_.interact->ReleaseStringTable(&table);
    }
    std::filesystem::remove(file);
}

TEST_F(StringTableTest, MalformedTablesGiveAnErrorAndTheirReleaseIsHarmless) {
    struct Case {
        const char* name;
        void (*spoil)(TableFixture&);
    };
    const Case cases[] = {
        {"another name", [](TableFixture& f) { f.descriptor.name = "FY"; }},
        {"a longer name", [](TableFixture& f) { f.descriptor.name = "FXX"; }},
        {"no name", [](TableFixture& f) { f.descriptor.name = nullptr; }},
        {"no entries", [](TableFixture& f) { f.descriptor.entries = nullptr; }},
        {"count zero", [](TableFixture& f) { f.descriptor.count = 0; }},
        {"count beyond reason", [](TableFixture& f) { f.descriptor.count = uint64_t{1} << 40; }},
        {"a count that misses the closing entry", [](TableFixture& f) { f.descriptor.count = 3; }},
        {"a text without its key", [](TableFixture& f) { f.entries[1].text = "no separator"; }},
        {"a text that starts with the separator", [](TableFixture& f) { f.entries[0].text = "=text"; }},
        {"a missing text", [](TableFixture& f) { f.entries[1].text = nullptr; }},
        {"a closing entry with text", [](TableFixture& f) { f.entries[3].text = "$$$/Test/Four=4"; }},
        {"a closing entry without its marker", [](TableFixture& f) { f.entries[3].reserved[15] = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TableFixture fixture;
        c.spoil(fixture);
        void* table = nullptr;
        EXPECT_EQ(Acquire(&fixture.descriptor, &table), ErrBadArgument);
        EXPECT_EQ(table, &fixture.descriptor);  // left as it was
        EXPECT_EQ(host_.LiveStringTables(), 0u);
        in_.interact->ReleaseStringTable(&table);  // what a plug-in does after the failure
    }
    TableFixture fixture;
    void* table = nullptr;
    EXPECT_EQ(Acquire(&fixture.descriptor, &table, 4128), ErrBadArgument);
    in_.interact->ReleaseStringTable(&table);
    EXPECT_TRUE(host_.Misuses().empty());
    EXPECT_EQ(host_.LiveStringTables(), 0u);
}

TEST_F(StringTableTest, AnInjectedFailureLeavesTheDescriptorToRelease) {
    TableFixture fixture;
    host_.FailCall(Op::AcquireStringTable, 1, 6);
    void* table = nullptr;
    EXPECT_EQ(Acquire(&fixture.descriptor, &table), 6);
    EXPECT_EQ(table, &fixture.descriptor);
    in_.interact->ReleaseStringTable(&table);
    void* none = nullptr;
    in_.interact->ReleaseStringTable(&none);
    in_.interact->ReleaseStringTable(nullptr);
    EXPECT_TRUE(host_.Misuses().empty());
    EXPECT_EQ(host_.CallCount(Op::ReleaseStringTable), 3u);
}

TEST_F(StringTableTest, UnknownAndReleasedHandlesAreMisuse) {
    TableFixture fixture;
    void* table = nullptr;
    ASSERT_EQ(Acquire(&fixture.descriptor, &table), ErrNone);
    void* copy = table;
    in_.interact->ReleaseStringTable(&table);
    EXPECT_EQ(table, nullptr);
    in_.interact->ReleaseStringTable(&copy);
    int notATable = 0;
    EXPECT_EQ(Lookup(&notATable, 0), "");
    EXPECT_EQ(host_.Misuses().size(), 2u);
    EXPECT_THAT(host_.Misuses()[0], HasSubstr("already released"));
    EXPECT_THAT(host_.Misuses()[1], HasSubstr("does not know"));
}

// Only a "$$$/" text with an '=' is registered; the first '=' ends the key.
TEST(RegisteredTextTest, DefaultAndKeyAreTakenOnlyFromRegisteredTexts) {
    struct Case {
        const char* text;
        const char* fallback;  // RegisteredDefault
        const char* listed;    // RegisteredWithKey
    };
    const Case cases[] = {
        {"$$$/CV/Name=Inner Shadow", "Inner Shadow", "Inner Shadow  ($$$/CV/Name)"},
        {"$$$/CV/Sum=a=b", "a=b", "a=b  ($$$/CV/Sum)"},
        {"$$$/CV/Empty=", "", "  ($$$/CV/Empty)"},
        {"$$$/CV/NoDefault", "$$$/CV/NoDefault", "$$$/CV/NoDefault"},
        {"Plain=text", "Plain=text", "Plain=text"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RegisteredDefault(c.text), c.fallback) << c.text;
        EXPECT_EQ(RegisteredWithKey(c.text), c.listed) << c.text;
    }
}

TEST(RegisteredTextTest, HostMarkupBecomesText) {
    EXPECT_EQ(ExpandHostMarkup("one#{cr}two"), "one\ntwo");
    EXPECT_EQ(ExpandHostMarkup("it#{rsquo}s#{cr}#{cr}"), "it\u2019s\n\n");
    // Anything else stays as written, an unfinished or unknown mark too.
    EXPECT_EQ(ExpandHostMarkup("#{c}#{cr#{lsquo}#"), "#{c}#{cr#{lsquo}#");
    EXPECT_EQ(ExpandHostMarkup(""), "");
}

}  // namespace
}  // namespace vmx::host
