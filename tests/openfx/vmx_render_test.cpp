// The bundle against the built vmx-render itself, run as a user runs it on a PNG file: equal
// settings, equal 8-bit pictures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/tool_fixture.h"
#include "tests/openfx/openfx_fixture.h"

namespace vmx::ofx_test {
namespace {

class OfxAgainstVmxRender : public vmx::testing::ToolTest {
  protected:
    static void WriteRgba(const std::filesystem::path& file, const Bytes& rgba, int32_t w, int32_t h) {
        vmx::testing::Picture png;
        png.width = w, png.height = h;
        for (size_t i = 0; i < rgba.size(); i += 4)
            png.pixels.push_back({rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]});
        vmx::testing::WritePicture(file, png);
    }
};

struct Case {
    std::vector<std::string> options;
    Settings settings;
};

TEST_F(OfxAgainstVmxRender, EqualSettingsGiveTheFileVmxRenderWrites) {
    constexpr int32_t w = 120, h = 90;
    const Bytes rgba = TestPicture(w, h, 31);
    WriteRgba(Path("in.png"), rgba, w, h);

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
        EXPECT_SAME_FRAME(Bytes8(r.output, source.bounds), want, w);
    }
}

// The same mask as a PNG for vmx-render (alpha, or grey without alpha) and as the host's Mask
// (alpha alone or RGBA): equal settings, equal bytes.
TEST_F(OfxAgainstVmxRender, AMaskAndAMixGiveTheFileVmxRenderWrites) {
    constexpr int32_t w = 90, h = 64;
    const Bytes rgba = TestPicture(w, h, 33);
    WriteRgba(Path("in.png"), rgba, w, h);
    std::vector<uint8_t> levels(static_cast<size_t>(w) * h);  // top row first
    for (size_t i = 0; i < levels.size(); ++i)
        levels[i] = static_cast<uint8_t>((i % w) * 255 / (w - 1) ^ (i / w * 3));
    vmx::testing::Picture alphaMask;
    alphaMask.width = w, alphaMask.height = h;
    for (uint8_t level : levels) alphaMask.pixels.push_back({200, 10, 60, level});
    vmx::testing::WritePicture(Path("alpha.png"), alphaMask);
    vmx::testing::PngLayout grey;
    grey.width = w, grey.height = h, grey.colourType = 0;
    grey.samples.assign(levels.begin(), levels.end());
    vmx::testing::WritePng(Path("grey.png"), grey);

    struct MaskCase {
        const char* file;
        const char* components;
        bool invert;
        const char* mix;
        Settings settings;
    };
    Settings multiply;
    multiply.multiply = true;
    multiply.opacity = "70";
    multiply.colour[2] = 200;
    Settings far;
    far.distance = "14.25";
    far.angle = "300";
    const MaskCase cases[] = {
        {"alpha.png", kOfxImageComponentAlpha, false, "1", Settings{}},
        {"alpha.png", kOfxImageComponentRGBA, true, "0.5", multiply},
        {"grey.png", kOfxImageComponentAlpha, false, "0.3", far},
        {"grey.png", kOfxImageComponentRGBA, true, "0.75", Settings{}},
        {nullptr, nullptr, false, "0.6", far},
    };
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    const Picture source = ToPicture(rgba, w, h, kOfxBitDepthByte);
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(std::string(c.file ? c.file : "no mask") + (c.invert ? " inverted" : "") + " mix " +
                     c.mix + ", " + Describe(c.settings));
        char colour[7];
        std::snprintf(colour, sizeof colour, "%02x%02x%02x", c.settings.colour[0], c.settings.colour[1],
                      c.settings.colour[2]);
        std::vector<std::string> args{"--color",    colour,
                                      "--angle",    c.settings.angle,
                                      "--distance", c.settings.distance,
                                      "--opacity",  c.settings.opacity,
                                      "--blend",    c.settings.multiply ? "multiply" : "normal",
                                      "--mix",      c.mix};
        if (c.file != nullptr) args.insert(args.end(), {"--mask", Path(c.file).string()});
        if (c.invert) args.push_back("--mask-invert");
        args.insert(args.end(), {Path("in.png").string(), Path("out.png").string()});
        RunOk(args);
        Bytes want;
        for (const vmx::testing::Rgba& p : vmx::testing::ReadPicture(Path("out.png")).pixels)
            want.insert(want.end(), {p.r, p.g, p.b, p.a});

        Apply(*loaded.instance, c.settings);
        SetParam(*loaded.instance, "mix", {std::strtod(c.mix, nullptr)});
        SetParam(*loaded.instance, "maskInvert", {c.invert ? 1.0 : 0.0});
        ConnectMask(*loaded.host, *loaded.instance, c.file != nullptr);
        std::optional<Picture> mask;
        if (c.file != nullptr) {
            mask = Picture::Make(kOfxBitDepthByte, source.bounds, 0, false, c.components);
            const int channels = std::string(c.components) == kOfxImageComponentAlpha ? 1 : 4;
            for (int32_t row = 0; row < h; ++row)
                for (int32_t x = 0; x < w; ++x)
                    mask->At(x, h - 1 - row)[channels - 1] = levels[static_cast<size_t>(row) * w + x];
        }
        Rendered r = RenderWhole(loaded, source, w, h, 1.0, -1, mask ? &*mask : nullptr);
        ASSERT_EQ(r.status, kOfxStatOK);
        EXPECT_SAME_FRAME(Bytes8(r.output, source.bounds), want, w);
    }
}

}  // namespace
}  // namespace vmx::ofx_test
