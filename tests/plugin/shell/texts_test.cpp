// The string table's layout and texts, and what translated texts can and cannot do.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "plugin/shell/messages.h"
#include "plugin/shell/strings.h"
#include "tests/fixture/plugin_fixture.h"

namespace vmx::testing {
namespace {

// Checks the built-in string table, the two helpers that fit its texts to fixed fields and to
// printf-style formatting, and the about message that results when the host supplies a
// translation. Entry texts have the form key=default, and Key builds the key for an index, so
// Key(10) ends in 0010. The translated tests go through the whole plug-in: AboutWith sets a
// translation for that key, runs set-up, about and tear-down, and returns the message. The
// escaping rules checked on MakeSafeFormat thus appear again in the printed text.
std::string Key(int index) {
    char key[64];
    std::snprintf(key, sizeof key, "$$$/CV/VellumarkLayerStyleSupport/LStr/%04d", index);
    return key;
}

bool IsValidUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so three.
        // A stray continuation byte such as 0x80 matches no pattern and gets 0. A sequence running
        // past the end is refused before its bytes are read.
        const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

TEST(StringTableLayout, DescriptorEntriesAndClosingEntryAreAsTheHostReadsThem) {
    const StringTableDescriptor& table = LayerStyleStrings;
    EXPECT_STREQ(table.name, "FX");
    EXPECT_EQ(table.count, 14u);
    EXPECT_EQ(table.follows, 0u);
    const uint8_t zeros[24] = {};
    for (int index = 0; index < 13; ++index) {
        SCOPED_TRACE(index);
        ASSERT_NE(table.entries[index].text, nullptr);
        // rfind from position 0 can match only at the start, so this is a starts-with test.
        EXPECT_EQ(std::string(table.entries[index].text).rfind(Key(index) + "=", 0), 0u);
        EXPECT_EQ(std::memcmp(table.entries[index].reserved, zeros, sizeof zeros), 0);
    }
    const StringTableEntry& closing = table.entries[13];
    EXPECT_EQ(closing.text, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(closing.reserved[i], 0xFF);
    EXPECT_EQ(std::memcmp(closing.reserved + 16, zeros, 8), 0);
}

TEST(StringTableLayout, EveryTextHasItsDefault) {
    const char* const defaults[13] = {
        "unused", "Color", "Angle", "Distance", "Blur", "Intensity", "Glow Type", "Center|Edge",
        "Not enough memory to create blur for Vellumark Layer Effect.", nullptr, nullptr, nullptr, nullptr};
    const char* const effects[4] = {"Drop Shadow", "Inner Shadow", "Inner Glow", "Outer Glow"};
    for (int index = 0; index < 13; ++index) {
        SCOPED_TRACE(index);
        const std::string text = LayerStyleStrings.entries[index].text;
        const std::string value = text.substr(text.find('=') + 1);
        if (defaults[index] != nullptr) {
            EXPECT_EQ(value, defaults[index]);
            continue;
        }
        // Entries 9 to 12 are about texts, in the order of effects; entry 10 gives effects[1],
        // Inner Shadow.
        const std::string effect = effects[index - 9];
        EXPECT_EQ(value.rfind("Vellumark " + effect + ", v%ld.%ld#{cr}#{cr}", 0), 0u);
        const std::string ending = "#{cr}#{cr}Recreates Vellumark#{rsquo}s " + effect + " layer effect.";
        EXPECT_EQ(value.substr(value.size() - ending.size()), ending);
    }
}

TEST(FieldTexts, CopiesAreCutOnCharacterBoundaries) {
    struct Case {
        std::string text;
        size_t field;
        std::string expected;
    };
    const std::string e = "\xC3\xA9";          // two bytes
    const std::string euro = "\xE2\x82\xAC";   // three bytes
    // A field of 32 holds 31 bytes and the terminator. Thirty letters and the two-byte character
    // need 32, so the character goes whole and 30 bytes remain; with 29 letters it ends exactly at
    // 31 and stays.
    const Case cases[] = {
        {"Color", 32, "Color"},
        {std::string(31, 'a'), 32, std::string(31, 'a')},
        {std::string(40, 'a'), 32, std::string(31, 'a')},
        {std::string(30, 'a') + e, 32, std::string(30, 'a')},
        {std::string(29, 'a') + e, 32, std::string(29, 'a') + e},
        {std::string(29, 'a') + euro, 32, std::string(29, 'a')},
        {"", 32, ""},
        {"abc", 1, ""},
        {"\x80\x80\x80\x80", 3, ""},  // nothing but continuation bytes: cut to nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char field[64];
        std::memset(field, 0x7E, sizeof field);
        const size_t written = CopyTextToField(c.text.c_str(), field, c.field);
        EXPECT_EQ(std::string(field), c.expected);
        EXPECT_EQ(written, c.expected.size());
        EXPECT_EQ(field[c.field], 0x7E) << "wrote past the field";
    }
}

TEST(FieldTexts, SafeFormatsKeepOnlyTheExpectedConversions) {
    struct Case {
        const char* text;
        int kept;
        const char* format;
    };
    // The kept count limits how many %ld pass through; %s or %d is doubled even when places are
    // left. "%%%ld" reads as an escape followed by a conversion, while "%%%" is an escape and a
    // lone sign, which is doubled to make four.
    const Case cases[] = {
        {"Title, v%ld.%ld", 2, "Title, v%ld.%ld"},
        {"Title, v%ld.%ld %ld", 2, "Title, v%ld.%ld %%ld"},
        {"%s%n%x %d", 2, "%%s%%n%%x %%d"},
        {"100% sure", 0, "100%% sure"},
        {"%ld", 0, "%%ld"},
        {"plain", 0, "plain"},
        // "%%" is the translator's escape and stays one; it takes no conversion's place.
        {"100%%", 0, "100%%"},
        {"x%%ldy", 2, "x%%ldy"},
        {"%%%ld", 1, "%%%ld"},
        {"%%%", 0, "%%%%"},
        {"50%% of v%ld.%ld, %%d %d", 2, "50%% of v%ld.%ld, %%d %%d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char format[HostMessageSize];
        MakeSafeFormat(c.text, c.kept, format, sizeof format);
        EXPECT_STREQ(format, c.format);
    }
}

TEST(FieldTexts, SafeFormatsFitTheMessageWithoutSplittingAnEscapeOrACharacter) {
    char format[1024];
    MakeSafeFormat(std::string(600, '%').c_str(), 0, format, sizeof format);
    EXPECT_EQ(std::strlen(format), 254u);  // 127 whole escapes, not 255 bytes
    // 254 letters and a two-byte character make 256 bytes, one over the 255 that fit, so the
    // character is dropped whole, although the buffer has room for it.
    MakeSafeFormat((std::string(254, 'a') + "\xC3\xA9").c_str(), 0, format, sizeof format);
    EXPECT_EQ(std::string(format), std::string(254, 'a'));
    MakeSafeFormat(std::string(1000, 'x').c_str(), 2, format, 16);
    EXPECT_EQ(std::string(format), std::string(15, 'x'));
}

class TranslatedTextsTest : public PluginTest {
protected:
    std::string AboutWith(const std::string& translation) {
        host_.SetTranslation(Key(10), translation);
        host::Effect effect(host_, filterMain_);
        EXPECT_EQ(effect.GlobalSetup().code, ErrNone);
        const host::CommandResult about = effect.About();
        EXPECT_EQ(about.code, ErrNone);
        EXPECT_EQ(effect.GlobalSetdown().code, ErrNone);
        EXPECT_EQ(host_.LiveHandles(), 0u);
        return about.Message();
    }
};

TEST_F(TranslatedTextsTest, ATranslationReplacesTheAboutText) {
    EXPECT_EQ(AboutWith("Ombre int\xC3\xA9rieure, v%ld.%ld"), "Ombre int\xC3\xA9rieure, v1.2");
}

TEST_F(TranslatedTextsTest, ATranslatorsEscapedPercentPrintsOnePercent) {
    struct Case {
        const char* translation;
        const char* message;
    };
    // In the third case the first two %ld take 1 and 2. The escape before the third stays and the
    // third itself is escaped, so the format holds %%%%ld, which prints as %%ld.
    const Case cases[] = {
        {"100%% v%ld.%ld", "100% v1.2"},
        {"x%%ldy v%ld.%ld", "x%ldy v1.2"},
        {"v%ld.%ld %%%ld %%", "v1.2 %%ld %"},
        {"%%%%", "%%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.translation);
        EXPECT_EQ(AboutWith(c.translation), c.message);
    }
}

TEST_F(TranslatedTextsTest, HostileConversionsArePrintedNotObeyed) {
    EXPECT_EQ(AboutWith("%s%n%x %ld %ld %ld %p"), "%s%n%x 1 2 %ld %p");
    EXPECT_EQ(AboutWith("%"), "%");
}

TEST_F(TranslatedTextsTest, ALongTranslationStaysInsideTheMessageField) {
    std::string longText;
    while (longText.size() < 2000) longText += "\xE2\x82\xAC%ld";
    const std::string message = AboutWith(longText);
    EXPECT_LE(message.size(), 255u);
    // After the first two groups, a group takes 7 bytes in the escaped format and prints as 6, so
    // a format cut at 255 bytes gives a somewhat shorter message.
    EXPECT_GT(message.size(), 200u);
    EXPECT_TRUE(IsValidUtf8(message));
    // The literals are split because a hex escape takes in as many hex digits as follow; \xAC1
    // would be read as one value.
    EXPECT_EQ(message.rfind("\xE2\x82\xAC" "1\xE2\x82\xAC" "2\xE2\x82\xAC%ld", 0), 0u);
}

}  // namespace
}  // namespace vmx::testing
