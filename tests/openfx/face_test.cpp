// What a host shows of the bundle before a frame is rendered: the Mask clip and the Mix
// controls, the version, the angle's slider, a help text for each parameter in one spelling,
// the icon drawn by vmx-render, and the parameter table of docs/openfx.md, made here from what
// the bundle declares.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/session.h"
#include "platform/process.h"
#include "tests/cli/tool_fixture.h"
#include "tests/openfx/openfx_fixture.h"

namespace vmx::ofx_test {
namespace {

namespace fs = std::filesystem;

// Checks what the bundle's descriptor declares, without rendering a frame through the bundle. The
// tests that read the descriptor build their own Loaded and stop if it is not Ok, so they share no
// state and can run in any order. Declared looks a parameter up by name and throws when it is
// missing, which fails that test instead of following a null pointer. ParameterTable turns the
// same descriptor into markdown, and the last test compares that text with the block between two
// markers in the docs, or rewrites the block on request. The icon test reads files instead: it
// compares the installed picture with a freshly drawn one.
const Param& Declared(const Effect& descriptor, const std::string& name) {
    const Param* param = descriptor.params.Find(name);
    if (param == nullptr) throw std::runtime_error("no parameter " + name);
    return *param;
}

TEST(OfxFace, TheMaskIsAnOptionalMatteWithItsThreeControls) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    const Effect& d = loaded.host->Descriptor();
    // Must stop the test here on failure, because at() on the next line throws when the clip is
    // missing.
    ASSERT_EQ(d.clips.count(kMaskClipName), 1u);
    const PropertySet& mask = d.clips.at(kMaskClipName)->props;
    EXPECT_EQ(mask.Int(kOfxImageClipPropIsMask), 1);
    EXPECT_EQ(mask.Int(kOfxImageClipPropOptional), 1);
    // The two checks below go by index, so the order of the components counts as well as their
    // presence: alpha first, then RGBA.
    ASSERT_EQ(mask.Dimension(kOfxImageEffectPropSupportedComponents), 2u);
    EXPECT_EQ(mask.String(kOfxImageEffectPropSupportedComponents, 0), kOfxImageComponentAlpha);
    EXPECT_EQ(mask.String(kOfxImageEffectPropSupportedComponents, 1), kOfxImageComponentRGBA);

    const std::vector<std::string> last{"mix", "maskInvert", "maskApply"};
    // Guards the indexing below: the last three parameters sit at 9, 10 and 11, so a shorter list
    // must end the test first. Adding a parameter to the bundle means changing this count, and the
    // 9 too if it goes before mix.
    ASSERT_EQ(d.params.params.size(), 12u);
    for (size_t i = 0; i < last.size(); ++i)
        EXPECT_EQ(d.params.params[9 + i]->name, last[i]) << "after the nine";
    const Param& mix = Declared(d, "mix");
    EXPECT_EQ(mix.type, kOfxParamTypeDouble);
    EXPECT_EQ(mix.props.Double(kOfxParamPropDefault), 1.0);
    EXPECT_EQ(mix.props.Double(kOfxParamPropMin), 0.0);
    EXPECT_EQ(mix.props.Double(kOfxParamPropMax), 1.0);
    EXPECT_EQ(mix.props.Double(kOfxParamPropDisplayMin), 0.0);
    EXPECT_EQ(mix.props.Double(kOfxParamPropDisplayMax), 1.0);
    const Param& invert = Declared(d, "maskInvert");
    EXPECT_EQ(invert.type, kOfxParamTypeBoolean);
    EXPECT_EQ(invert.props.Int(kOfxParamPropDefault), 0);
    const Param& apply = Declared(d, "maskApply");
    EXPECT_EQ(apply.type, kOfxParamTypeBoolean);
    EXPECT_EQ(apply.props.Int(kOfxParamPropDefault), 1);
    EXPECT_EQ(apply.props.Int(kOfxParamPropAnimates), 0) << "the effect sets it; a key would fight it";
}

TEST(OfxFace, TheVersionIsThePluginsAndTheAngleSlidesOverATurn) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    const Effect& d = loaded.host->Descriptor();
    // The expected numbers come from the reference session's version word, not from the bundle, so
    // a bundle that is merely consistent with itself does not pass.
    const host::VersionNumbers v = host::DecodeVersion(ReferenceSession().VersionWord());
    ASSERT_EQ(d.props.Dimension(kOfxPropVersion), 3u);
    EXPECT_EQ(d.props.Int(kOfxPropVersion, 0), v.major);
    EXPECT_EQ(d.props.Int(kOfxPropVersion, 1), v.minor);
    EXPECT_EQ(d.props.Int(kOfxPropVersion, 2), v.bug);
    EXPECT_EQ(d.props.String(kOfxPropVersionLabel),
              std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.bug));
    // The plug-in struct carries its own major and minor, apart from the descriptor's version
    // property, so the two could drift. It has no third number, which is why bug is compared only
    // above.
    EXPECT_EQ(static_cast<int>(loaded.host->Plugin()->pluginVersionMajor), v.major)
        << "the binary's own numbers agree with the plug-in file's";
    EXPECT_EQ(static_cast<int>(loaded.host->Plugin()->pluginVersionMinor), v.minor);

    const Param& angle = Declared(d, "angle");
    EXPECT_EQ(angle.props.String(kOfxParamPropDoubleType), kOfxParamDoubleTypeAngle);
    EXPECT_EQ(angle.props.Double(kOfxParamPropDisplayMin), 0.0);
    EXPECT_EQ(angle.props.Double(kOfxParamPropDisplayMax), 360.0);
    // A dimension of 0 means no minimum was declared at all, so 0 to 360 bounds the slider and not
    // the value. ParameterTable relies on the same test to print "any".
    EXPECT_EQ(angle.props.Dimension(kOfxParamPropMin), 0u) << "any angle is still taken";
}

// The words of a text, in lower case.
std::vector<std::string> Words(const std::string& text) {
    // Starts with one empty word so that back() is valid from the first character. A new word
    // opens only after a non-empty one, so runs of spaces and punctuation add nothing: "Angle, in
    // degrees." gives angle, in, degrees and a last empty word, which matches no listed spelling.
    std::vector<std::string> words(1);
    for (const char c : text) {
        // The cast matters: isalpha is undefined for a negative char, which a byte of UTF-8 text
        // can be.
        if (std::isalpha(static_cast<unsigned char>(c)) != 0)
            words.back().push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        else if (!words.back().empty())
            words.emplace_back();
    }
    return words;
}

TEST(OfxFace, EveryParameterHasAHelpTextInOneSpelling) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    // The project writes British English: these are the other spellings.
    const std::set<std::string> other{"color",    "colors",    "gray",    "center", "centered",
                                      "behavior", "normalize", "percent", "meter"};
    for (const auto& param : loaded.host->Descriptor().params.params) {
        SCOPED_TRACE(param->name);
        const std::string hint = param->props.String(kOfxParamPropHint);
        // Also keeps front() and back() below from being called on an empty string.
        ASSERT_GT(hint.size(), 8u);
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(hint.front()))) << hint;
        EXPECT_EQ(hint.back(), '.') << hint;
        // Compares whole words, so "percent" is refused while "percentage" passes; a further form
        // has to be listed to be caught.
        for (const std::string& word : Words(hint)) EXPECT_EQ(other.count(word), 0u) << hint;
    }
}

// A cross build cannot run its own vmx-render while building: the native build draws the icon
// and installs it into the bundle both share.
#ifdef VMX_OFX_ICON_DRAWN
TEST(OfxFace, TheIconIsTheSampleAsVmxRenderDrawsIt) {
    const fs::path icon = BuiltBinary().parent_path() / ".." / "Resources" / "net.vellumark.InnerShadow.png";
    ASSERT_TRUE(fs::is_regular_file(icon)) << icon;
    const testing::Picture built = testing::ReadPicture(icon);
    EXPECT_EQ(built.width, 128);
    EXPECT_EQ(built.height, 72);
    // The process id in the name keeps test processes running at the same time from overwriting
    // each other's picture.
    const fs::path drawn =
        fs::temp_directory_path() / ("vmx-ofx-icon-" + std::to_string(platform::ProcessId()) + ".png");
    const testing::RunResult run = testing::RunProgram(
        VMX_RENDER_PROGRAM,
        {"--quiet", "--downsample", "5", "--plugin", VMX_PLUGIN_FILE, VMX_SAMPLE_FILE, drawn.string()},
        fs::temp_directory_path());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Compared inside EXPECT_TRUE so that a mismatch reports a plain false instead of printing
    // pixel data.
    EXPECT_TRUE(testing::ReadPicture(drawn).pixels == built.pixels);
    fs::remove(drawn);
}
#endif

// The docs' table of parameters, one row each in the order declared.
std::string Number(double v) {
    char text[32];
    // %g keeps six significant digits and drops trailing zeros, so 1.0 is written "1" and 0.5
    // stays "0.5". The longest result fits easily in 32 characters.
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

std::string ParameterTable(const Effect& d) {
    std::string table = "| name | label | type | default | range | help |\n|---|---|---|---|---|---|\n";
    for (const auto& param : d.params.params) {
        const PropertySet& p = param->props;
        std::string type, value, range;
        if (param->type == kOfxParamTypeRGB) {
            type = "colour";
            // Colour defaults are declared from 0 to 1 and shown on a scale of 255: 0.2 becomes
            // 51. The range cell stays empty for colours, as it does for switches.
            value = Number(p.Double(kOfxParamPropDefault, 0) * 255) + ", " +
                    Number(p.Double(kOfxParamPropDefault, 1) * 255) + ", " +
                    Number(p.Double(kOfxParamPropDefault, 2) * 255);
        } else if (param->type == kOfxParamTypeChoice) {
            type = "choice";
            for (size_t i = 0; i < p.Dimension(kOfxParamPropChoiceOption); ++i)
                range += (i == 0 ? "" : ", ") + p.String(kOfxParamPropChoiceOption, i);
            // A choice's default is an index into its options, so the table shows the option's
            // text and not the number.
            value = p.String(kOfxParamPropChoiceOption, static_cast<size_t>(p.Int(kOfxParamPropDefault)));
        } else if (param->type == kOfxParamTypeBoolean) {
            type = "on / off";
            value = p.Int(kOfxParamPropDefault) != 0 ? "on" : "off";
        } else {
            // Any type not handled above lands here and is read as a double, so a new kind of
            // parameter needs its own branch.
            type = p.String(kOfxParamPropDoubleType) == kOfxParamDoubleTypeAngle ? "angle" : "number";
            value = Number(p.Double(kOfxParamPropDefault));
            range = p.Dimension(kOfxParamPropMin) != 0
                        ? Number(p.Double(kOfxParamPropMin)) + " to " + Number(p.Double(kOfxParamPropMax))
                        : "any";
            const std::string slider = Number(p.Double(kOfxParamPropDisplayMin)) + " to " +
                                       Number(p.Double(kOfxParamPropDisplayMax));
            // The slider is mentioned only where it differs from the range. For mix both are "0 to
            // 1", so that appears once; for angle the cell reads "any (slider 0 to 360)".
            if (slider != range) range += " (slider " + slider + ")";
        }
        table += "| `" + param->name + "` | " + p.String(kOfxPropLabel) + " | " + type + " | " + value +
                 " | " + range + " | " + p.String(kOfxParamPropHint) + " |\n";
    }
    return table;
}

TEST(OfxFace, TheDocsShowTheParametersTheBundleDeclares) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    const std::string table = ParameterTable(loaded.host->Descriptor());
    const fs::path doc = fs::path(VMX_SOURCE_DIR) / "docs" / "openfx.md";
    std::ifstream in(doc);
    std::stringstream text;
    // If the file cannot be opened the text stays empty, and the search for the opening marker
    // then fails with the path.
    text << in.rdbuf();
    const std::string markdown = text.str();
    const std::string begin = "<!-- parameters: made by tests/openfx/face_test.cpp -->\n",
                      end = "<!-- end -->";
    // The end marker is searched for from the opening one onwards, so an earlier "<!-- end -->" is
    // not taken. With no opening marker the search starts at 0, and the check below reports it.
    const size_t from = markdown.find(begin), to = markdown.find(end, from == std::string::npos ? 0 : from);
    ASSERT_NE(from, std::string::npos) << doc;
    ASSERT_NE(to, std::string::npos) << doc;
    const std::string shown = markdown.substr(from + begin.size(), to - from - begin.size());
    // Both markers are known to exist by now, so only the text between them is replaced. Any value
    // of the variable counts, even an empty one, and a matching table leaves the file untouched.
    if (shown != table && std::getenv("VMX_WRITE_DOCS") != nullptr) {
        std::ofstream(doc) << markdown.substr(0, from + begin.size()) + table + markdown.substr(to);
        // A run that rewrites the docs fails on purpose, so it cannot be mistaken for one that
        // checked them.
        FAIL() << "wrote the table into " << doc << "; run again without VMX_WRITE_DOCS to check it";
    }
    EXPECT_EQ(shown, table)
        << "docs/openfx.md's table is not what the bundle declares; VMX_WRITE_DOCS=1 rewrites it";
}

}  // namespace
}  // namespace vmx::ofx_test
