// The bundle against the built vmx-render itself, run as a user runs it on a PNG file: equal
// settings, equal 8-bit pictures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/openfx/openfx_fixture.h"
#include "tests/renderer/tool_fixture.h"

namespace vmx::ofx_test {
namespace {

class OfxAgainstVmxRender : public vmx::testing::ToolTest {};

struct Case {
    std::vector<std::string> options;
    Settings settings;
};

TEST_F(OfxAgainstVmxRender, EqualSettingsGiveTheFileVmxRenderWrites) {
    constexpr int32_t w = 120, h = 90;
    const Bytes rgba = TestPicture(w, h, 31);
    vmx::testing::Picture png;
    png.width = w, png.height = h;
    for (size_t i = 0; i < rgba.size(); i += 4) png.pixels.push_back({rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]});
    vmx::testing::WritePicture(Path("in.png"), png);

    Settings coloured;
    coloured.colour[0] = 0x20, coloured.colour[1] = 0x90, coloured.colour[2] = 0xC8;
    coloured.angle = "222.5";
    coloured.distance = "9.75";
    coloured.blur = "12";
    coloured.intensity = "40";
    coloured.opacity = "70";
    coloured.multiply = true;
    Settings draft;
    draft.draft = true;
    draft.distance = "3.5";
    Settings turned;  // past the plug-in's fixed-point angles: both take whole turns off
    turned.angle = "40000";
    turned.distance = "8";
    const Case cases[] = {
        {{"--angle", "40000", "--distance", "8"}, turned},
        {{}, Settings{}},
        {{"--color", "2090C8", "--angle", "222.5", "--distance", "9.75", "--blur", "12", "--intensity", "40",
          "--opacity", "70", "--blend", "multiply"},
         coloured},
        {{"--quality", "draft", "--distance", "3.5"}, draft},
    };
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    const Picture source = ToPicture(rgba, w, h, kOfxBitDepthByte);
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.settings));
        std::vector<std::string> args = c.options;
        args.push_back(Path("in.png").string());
        args.push_back(Path("out.png").string());
        RunOk(args);
        const vmx::testing::Picture written = vmx::testing::ReadPicture(Path("out.png"));
        Bytes want;
        for (const vmx::testing::Rgba& p : written.pixels) want.insert(want.end(), {p.r, p.g, p.b, p.a});

        Apply(*loaded.instance, c.settings);
        Rendered r = RenderWhole(loaded, source, w, h);
        ASSERT_EQ(r.status, kOfxStatOK);
        EXPECT_SAME_BYTES(Bytes8(r.output, source.bounds), want, w);
    }
}

}  // namespace
}  // namespace vmx::ofx_test
