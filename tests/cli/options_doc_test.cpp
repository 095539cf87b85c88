// The option table of docs/vmx-render.md against vmx-render --help: the same options, each
// with the same value. Where the table spells a value out as its words (`--quality
// high|draft`), they must be the words the parser takes, in --help's order.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace vmx::testing {
namespace {

struct Form {
    std::string value;                 // empty: the option takes none
    std::vector<std::string> aliases;  // other names (-h)
};

using Forms = std::map<std::string, Form>;

// "--name VALUE" or "-h, --help", as one head.
void AddHead(Forms& forms, const std::vector<std::string>& names, const std::string& where) {
    Form form;
    std::string longName;
    for (const std::string& name : names) {
        const size_t space = name.find(' ');
        const std::string bare = name.substr(0, space);
        if (bare.rfind("--", 0) == 0) {
            longName = bare;
            if (space != std::string::npos) form.value = name.substr(space + 1);
        } else {
            form.aliases.push_back(bare);
        }
    }
    ASSERT_FALSE(longName.empty()) << where;
    ASSERT_TRUE(forms.emplace(longName, form).second) << longName << " twice in " << where;
}

// An option's line in --help starts "  -": its head runs to the first two spaces.
Forms HelpForms(const std::string& help) {
    Forms forms;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  -", 0) != 0) continue;
        const std::string head = line.substr(2, line.find("  ", 2) - 2);
        std::vector<std::string> names;
        for (size_t start = 0; start <= head.size();) {
            const size_t comma = head.find(", ", start);
            names.push_back(head.substr(start, comma == std::string::npos ? comma : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 2;
        }
        AddHead(forms, names, "--help");
    }
    return forms;
}

// The rows of the first table under "## Options"; the option cell's code spans are its names,
// "\|" a | within one.
Forms TableForms(const std::string& markdown) {
    Forms forms;
    std::istringstream lines(markdown);
    bool inSection = false, inTable = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("#", 0) == 0) {
            if (inTable) break;
            inSection = line == "## Options";
            continue;
        }
        if (!inSection) continue;
        if (line.rfind("|", 0) != 0) {
            if (inTable) break;
            continue;
        }
        if (!inTable) {  // the header row, then the separator row
            inTable = true;
            std::getline(lines, line);
            continue;
        }
        size_t end = 1;
        while (end < line.size() && (line[end] != '|' || line[end - 1] == '\\')) ++end;
        const std::string cell = line.substr(1, end - 1);
        std::vector<std::string> names;
        for (size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open + 1)) {
            const size_t close = cell.find('`', open + 1);
            if (close == std::string::npos) break;
            std::string name = cell.substr(open + 1, close - open - 1);
            for (size_t at = name.find("\\|"); at != std::string::npos; at = name.find("\\|", at))
                name.erase(at, 1);
            names.push_back(name);
            open = close;
        }
        AddHead(forms, names, "the table's row " + line);
    }
    return forms;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Joined(const std::vector<std::string_view>& words) {
    std::string text;
    for (std::string_view word : words) {
        if (!text.empty()) text.push_back('|');
        text.append(word);
    }
    return text;
}

TEST(OptionsDoc, TheTableListsTheOptionsOfHelpWithTheirValues) {
    const std::string doc = std::string(VMX_SOURCE_DIR) + "/docs/vmx-render.md";
    const std::string markdown = ReadText(doc);
    ASSERT_FALSE(markdown.empty()) << "cannot read " << doc;
    const Forms table = TableForms(markdown);
    const Forms help = HelpForms(renderer::HelpText());
    ASSERT_GT(help.size(), 20u) << renderer::HelpText();

    for (const auto& [name, form] : help) {
        const auto row = table.find(name);
        if (row == table.end()) {
            ADD_FAILURE() << name << " is in --help but not in " << doc;
            continue;
        }
        EXPECT_EQ(row->second.aliases, form.aliases) << name;
        const std::string choices = Joined(renderer::OptionChoices(name));
        if (row->second.value != form.value) {
            EXPECT_TRUE(!form.value.empty() && !choices.empty() && row->second.value == choices)
                << name << ": --help has '" << form.value << "', the table '" << row->second.value
                << "' (the words the option takes: '" << choices << "')";
        }
    }
    for (const auto& [name, form] : table)
        EXPECT_TRUE(help.count(name) == 1) << name << " is in " << doc << " but not in --help";
}

// The words OptionChoices names are the ones the parser takes, and only those.
TEST(OptionsDoc, AnOptionsWordsAreTheOnesItTakes) {
    for (const char* name : {"--quality", "--blend", "--png-filter", "--chunk-index-base"}) {
        const std::vector<std::string_view> words = renderer::OptionChoices(name);
        EXPECT_EQ(words.size(), 2u) << name;
        for (std::string_view word : words)
            EXPECT_NO_THROW(renderer::ParseCommandLine({name, std::string(word), "in.png", "out.png"}))
                << name << " " << word;
        EXPECT_THROW(renderer::ParseCommandLine({name, "other", "in.png", "out.png"}), renderer::UsageError)
            << name;
    }
    EXPECT_TRUE(renderer::OptionChoices("--blur").empty());
    EXPECT_TRUE(renderer::OptionChoices("--layer").empty());
    EXPECT_TRUE(renderer::OptionChoices("--no-such-option").empty());
}

}  // namespace
}  // namespace vmx::testing
