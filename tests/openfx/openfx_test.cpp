// The OpenFX bundle as a host drives it, through our own small host written from the
// reference: found by scanning a folder, loaded, described, given images at each depth and row
// layout, rendered whole, in tiles on many threads and at half scale, aborted, unloaded and
// loaded again; held against our host driving the same plug-in file as vmx-render does.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "host/boundary_text.h"
#include "host/param_values.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/process.h"
#include "tests/openfx/openfx_fixture.h"

namespace vmx::ofx_test {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kWidth = 96, kHeight = 72;

size_t ThreadCount() {
    return platform::ThreadCount();
}

// vmx-inner-shadow.so, or .dll on Windows.
fs::path PluginFileName() {
    return fs::path(VMX_PLUGIN_FILE).filename();
}

bool IsLoaded(const fs::path& file) {
    return platform::IsLibraryLoaded(file);
}

TEST(OfxBundle, AHostScanningTheFolderFindsOneImageEffect) {
    const std::vector<fs::path> found = ScanForBinaries(VMX_OFX_PLUGIN_PATH);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].filename(), "VellumarkInnerShadow.ofx");
    EXPECT_TRUE(fs::is_regular_file(found[0].parent_path() / ".." / "Resources" / PluginFileName()))
        << "the plug-in file travels in the bundle";
    Host host;
    ASSERT_EQ(host.Load(found[0]), kOfxStatOK);
    const OfxPlugin* plugin = host.Plugin();
    EXPECT_STREQ(plugin->pluginApi, "OfxImageEffectPluginAPI");
    EXPECT_EQ(plugin->apiVersion, 1);
    EXPECT_STREQ(plugin->pluginIdentifier, "net.vellumark.InnerShadow");
    host.Unload();
}

TEST(OfxDescribe, TheDeclarationIsThePluginsOwn) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    const Effect& d = loaded.host->Descriptor();
    EXPECT_EQ(d.props.String(kOfxImageEffectPluginPropGrouping), "Stylize");
    EXPECT_EQ(d.props.String(kOfxImageEffectPluginRenderThreadSafety), kOfxImageEffectRenderFullySafe);
    EXPECT_EQ(d.props.Int(kOfxImageEffectPropSupportsTiles), 1);
    EXPECT_EQ(d.props.Int(kOfxImageEffectPropSupportsMultiResolution), 1);
    ASSERT_EQ(d.props.Dimension(kOfxImageEffectPropSupportedContexts), 2u);
    EXPECT_EQ(d.props.String(kOfxImageEffectPropSupportedContexts, 0), kOfxImageEffectContextFilter);
    EXPECT_EQ(d.props.String(kOfxImageEffectPropSupportedContexts, 1), kOfxImageEffectContextGeneral);
    ASSERT_EQ(d.props.Dimension(kOfxImageEffectPropSupportedPixelDepths), 3u);
    for (const char* clip : {"Source", "Output"}) {
        ASSERT_EQ(d.clips.count(clip), 1u) << clip;
        EXPECT_EQ(d.clips.at(clip)->props.String(kOfxImageEffectPropSupportedComponents),
                  kOfxImageComponentRGBA);
    }

    const std::vector<std::string> names{"color", "angle",   "distance", "blur", "intensity",  "opacity",
                                         "blend", "quality", "layer",    "mix",  "maskInvert", "maskApply"};
    ASSERT_EQ(d.params.params.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(d.params.params[i]->name, names[i]);
    const std::vector<ParamRecord>& declared = ReferenceSession().Declared();
    for (size_t i = 0; i < 5; ++i) {
        const PropertySet& p = d.params.params[i]->props;
        EXPECT_EQ(p.String(kOfxPropLabel), host::FieldText(declared[i].name));
        EXPECT_FALSE(p.String(kOfxParamPropHint).empty());
        EXPECT_EQ(p.Int(kOfxParamPropAnimates), 1);
    }
    EXPECT_EQ(d.params.params[0]->type, kOfxParamTypeRGB);
    EXPECT_EQ(d.params.params[0]->props.Double(kOfxParamPropDefault, 0),
              declared[0].u.color.defaultValue.red / 255.0);
    EXPECT_EQ(d.params.params[1]->props.String(kOfxParamPropDoubleType), kOfxParamDoubleTypeAngle);
    EXPECT_EQ(d.params.params[1]->props.Double(kOfxParamPropDefault),
              declared[1].u.angle.defaultValue / 65536.0);
    for (size_t i = 2; i < 5; ++i) {
        const PropertySet& p = d.params.params[i]->props;
        const SliderParam& s = declared[i].u.slider;
        EXPECT_EQ(p.Double(kOfxParamPropDefault), s.defaultValue / 65536.0) << names[i];
        EXPECT_EQ(p.Double(kOfxParamPropMin), s.validMin / 65536.0) << names[i];
        EXPECT_EQ(p.Double(kOfxParamPropMax), s.validMax / 65536.0) << names[i];
        EXPECT_EQ(p.Double(kOfxParamPropDisplayMax), s.sliderMax / 65536.0) << names[i];
    }
    const PropertySet& blend = d.params.params[6]->props;
    EXPECT_EQ(blend.String(kOfxParamPropChoiceOption, 0), "Normal");
    EXPECT_EQ(blend.String(kOfxParamPropChoiceOption, 1), "Multiply");
    const PropertySet& quality = d.params.params[7]->props;
    EXPECT_EQ(quality.String(kOfxParamPropChoiceOption, 0), "High");
    EXPECT_EQ(quality.String(kOfxParamPropChoiceOption, 1), "Draft");
    EXPECT_EQ(d.params.params[8]->type, kOfxParamTypeBoolean);
}

// The settings the 8-bit comparison runs over: defaults, every direction, the ends of each
// range, fractions of a pixel, both blends, draft, a coloured shadow, and the layer alone.
std::vector<Settings> Table() {
    std::vector<Settings> t;
    t.push_back({});
    for (const char* angle : {"0", "90", "200.5", "315", "-45"}) {
        Settings s;
        s.angle = angle;
        s.distance = "7.3";
        t.push_back(s);
    }
    for (const char* blur : {"0", "2.5", "50"}) {
        Settings s;
        s.blur = blur;
        t.push_back(s);
    }
    Settings far;
    far.distance = "300";
    far.intensity = "600";
    t.push_back(far);
    Settings none;
    none.distance = "0";
    none.blur = "0";
    t.push_back(none);
    Settings coloured;
    coloured.colour[0] = 200, coloured.colour[1] = 30, coloured.colour[2] = 90;
    coloured.opacity = "60";
    coloured.intensity = "150";
    t.push_back(coloured);
    Settings multiply = coloured;
    multiply.multiply = true;
    multiply.opacity = "33.3";
    t.push_back(multiply);
    Settings draft;
    draft.draft = true;
    draft.distance = "4.6";
    t.push_back(draft);
    Settings layer = coloured;
    layer.layer = true;
    t.push_back(layer);
    return t;
}

TEST(OfxRender, EightBitsUnpremultipliedAreVmxRendersBytes) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    const Bytes picture = TestPicture(kWidth, kHeight);
    const Picture source = ToPicture(picture, kWidth, kHeight, kOfxBitDepthByte);
    for (const Settings& s : Table()) {
        SCOPED_TRACE(Describe(s));
        Apply(*loaded.instance, s);
        Rendered r = RenderWhole(loaded, source, kWidth, kHeight);
        ASSERT_EQ(r.status, kOfxStatOK);
        EXPECT_SAME_FRAME(Bytes8(r.output, source.bounds), Reference(picture, kWidth, kHeight, s), kWidth);
    }
    EXPECT_EQ(loaded.host->LiveImages(), 0) << "every image fetched was released";
    EXPECT_TRUE(loaded.host->Messages().empty());
}

TEST(OfxRender, TheShadowFallsWhereVmxRenderPutsIt) {
    // Angle 135 moves the layer to the lower right: the shadow is dense along its upper left
    // edges inside the square, in the viewer's top-down picture as in vmx-render's.
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    Bytes square(static_cast<size_t>(kWidth) * kHeight * 4, 0);
    for (int y = 20; y < 50; ++y)
        for (int x = 30; x < 70; ++x) square[(static_cast<size_t>(y) * kWidth + x) * 4 + 3] = 255;
    Settings s;
    s.angle = "135";
    s.distance = "6";
    s.blur = "0";
    s.layer = true;
    Apply(*loaded.instance, s);
    Rendered r = RenderWhole(loaded, ToPicture(square, kWidth, kHeight, kOfxBitDepthByte), kWidth, kHeight);
    ASSERT_EQ(r.status, kOfxStatOK);
    const Bytes got = Bytes8(r.output, OfxRectI{0, 0, kWidth, kHeight});
    auto alpha = [&](int x, int y) { return got[(static_cast<size_t>(y) * kWidth + x) * 4 + 3]; };
    EXPECT_EQ(alpha(32, 22), 255) << "upper left, inside: uncovered by the moved layer";
    EXPECT_EQ(alpha(67, 47), 0) << "lower right, inside: covered";
}

struct DepthCase {
    const char* depth;
    bool premultiplied;
    double tolerance;  // in 8-bit steps
};

TEST(OfxRender, DeeperDepthsAndPremultiplicationWithinTheirSteps) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    const Bytes picture = TestPicture(kWidth, kHeight, 3);
    // The reference is vmx-render's 8-bit result, within half a step of the exact composite (for
    // premultiplied levels, that result premultiplied). Deeper renders round by less than that;
    // premultiplied 8 bits also rounds the Source's colour (half a step) and its own result (half
    // a step), so at most one and a half.
    const DepthCase cases[] = {{kOfxBitDepthShort, false, 1.0},
                               {kOfxBitDepthFloat, false, 1.0},
                               {kOfxBitDepthFloat, true, 1.0},
                               {kOfxBitDepthShort, true, 1.0},
                               {kOfxBitDepthByte, true, 1.5}};
    std::vector<Settings> settings = Table();
    for (const DepthCase& c : cases) {
        for (size_t i = 0; i < settings.size(); i += 3) {
            const Settings& s = settings[i];
            SCOPED_TRACE(std::string(c.depth) + (c.premultiplied ? " premultiplied, " : ", ") + Describe(s));
            Apply(*loaded.instance, s);
            const Picture source = ToPicture(picture, kWidth, kHeight, c.depth, c.premultiplied);
            Rendered r = RenderWhole(loaded, source, kWidth, kHeight);
            ASSERT_EQ(r.status, kOfxStatOK);
            const Bytes want = Reference(picture, kWidth, kHeight, s);
            std::vector<double> expected(want.begin(), want.end());
            if (c.premultiplied) expected = Premultiplied(want);
            double worst = 0;
            const std::string where = Worst(Levels(r.output, source.bounds), expected, kWidth, &worst);
            EXPECT_LE(worst, c.tolerance) << where;
        }
    }
}

// Every pixel partly transparent: a disc whose anti-aliased edge runs from alpha 240 inside to
// 16 outside, in colours whose channels are 0 or 255, so that premultiplying them at 8 bits is
// exact and the 8-bit Source holds the same picture as the deeper ones.
Bytes PartialAlphaPicture(int32_t width, int32_t height) {
    Bytes rgba(static_cast<size_t>(width) * height * 4);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
            const double edge = std::hypot(x - width * 0.45, y - height * 0.5) - height * 0.3;
            const double inside = std::clamp(0.5 - edge / 6, 0.0, 1.0);
            const int colour = (x / 8 + y / 8) % 6 + 1;  // red, green, yellow, blue, magenta, cyan
            for (int c = 0; c < 3; ++c) p[c] = (colour >> c) & 1 ? 255 : 0;
            p[3] = static_cast<uint8_t>(std::lround(16 + 224 * inside));
        }
    }
    return rgba;
}

TEST(OfxRender, PremultipliedPartialAlphaIsVmxRendersPictureUnpremultiplied) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    const Bytes picture = PartialAlphaPicture(kWidth, kHeight);
    Settings coloured;
    coloured.colour[0] = 250, coloured.colour[1] = 210, coloured.colour[2] = 60;
    coloured.distance = "6.5";
    coloured.intensity = "120";
    Settings softer = coloured;
    softer.opacity = "70";
    softer.blur = "9";
    Settings layer = coloured;
    layer.layer = true;
    // The reference is vmx-render's 8-bit picture of the same straight colours. Unpremultiplying
    // magnifies the step the host stores a premultiplied value in by 255 / alpha: at 8 bits
    // that step is what the result is held to, at 16 bits and float one level.
    struct Case {
        const char* depth;
        double storedStep;  // in 8-bit levels
    };
    const Case cases[] = {{kOfxBitDepthByte, 1.0}, {kOfxBitDepthShort, 1.0 / 257}, {kOfxBitDepthFloat, 0.0}};
    for (const Case& c : cases) {
        for (const Settings& s : {coloured, softer, layer}) {
            SCOPED_TRACE(std::string(c.depth) + ", " + Describe(s));
            Apply(*loaded.instance, s);
            Rendered r =
                RenderWhole(loaded, ToPicture(picture, kWidth, kHeight, c.depth, true), kWidth, kHeight);
            ASSERT_EQ(r.status, kOfxStatOK);
            const std::vector<double> got = Levels(r.output, OfxRectI{0, 0, kWidth, kHeight});
            const Bytes want = Reference(picture, kWidth, kHeight, s);
            double worst = 0;
            size_t at = 0;
            for (size_t i = 0; i < want.size(); i += 4) {
                const double alpha = got[i + 3];
                const double allowed = std::max(1.0, c.storedStep * 255 / std::max(alpha, 1.0));
                for (size_t k = 0; k < 4; ++k) {
                    const double straight = k == 3 || alpha == 0 ? got[i + k] : got[i + k] * 255 / alpha;
                    const double off = std::abs(straight - want[i + k]) / (k == 3 ? 1.0 : allowed);
                    if (off > worst) worst = off, at = i + k;
                }
            }
            EXPECT_LE(worst, 1.0) << "pixel (" << at / 4 % kWidth << ", " << at / 4 / kWidth << ") channel "
                                  << at % 4 << ": " << got[at] << " premultiplied by " << got[at / 4 * 4 + 3]
                                  << ", vmx-render " << int(want[at]);
        }
    }

    // The Output is declared premultiplied, in the reference's own word, whatever the Source
    // was called; a word outside the reference's three never reaches the host.
    PropertySet out;
    for (const char* source : {kOfxImagePreMultiplied, "OfxImagePreMultiplied", ""}) {
        SCOPED_TRACE(std::string("Source declared '") + source + "'");
        SetSource(*loaded.instance, OfxRectD{0, 0, kWidth, kHeight}, source);
        ASSERT_EQ(loaded.host->Call(kOfxImageEffectActionGetClipPreferences, loaded.instance, nullptr, &out),
                  kOfxStatOK);
        EXPECT_EQ(out.String(kOfxImageEffectPropPreMultiplication), kOfxImagePreMultiplied);
    }
}

TEST(OfxRender, OpaqueSourcesAreCompositedAsUnpremultipliedAndStayOpaque) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    Bytes picture = TestPicture(kWidth, kHeight, 5);
    for (size_t i = 3; i < picture.size(); i += 4) picture[i] = 255;
    Picture source = ToPicture(picture, kWidth, kHeight, kOfxBitDepthByte);
    source.premultiplication = kOfxImageOpaque;
    Settings s;
    s.distance = "9";
    Apply(*loaded.instance, s);
    Rendered r = RenderWhole(loaded, source, kWidth, kHeight);
    ASSERT_EQ(r.status, kOfxStatOK);
    EXPECT_SAME_FRAME(Bytes8(r.output, source.bounds), Reference(picture, kWidth, kHeight, s), kWidth);

    PropertySet out;
    SetSource(*loaded.instance, OfxRectD{0, 0, kWidth, kHeight}, kOfxImageOpaque);
    ASSERT_EQ(loaded.host->Call(kOfxImageEffectActionGetClipPreferences, loaded.instance, nullptr, &out),
              kOfxStatOK);
    EXPECT_EQ(out.String(kOfxImageEffectPropPreMultiplication), kOfxImageOpaque);
    SetParam(*loaded.instance, "layer", {1});
    ASSERT_EQ(loaded.host->Call(kOfxImageEffectActionGetClipPreferences, loaded.instance, nullptr, &out),
              kOfxStatOK);
    EXPECT_EQ(out.String(kOfxImageEffectPropPreMultiplication), kOfxImageUnPreMultiplied)
        << "the shadow layer alone is not opaque";
    SetSource(*loaded.instance, OfxRectD{0, 0, kWidth, kHeight}, kOfxImagePreMultiplied);
    ASSERT_EQ(loaded.host->Call(kOfxImageEffectActionGetClipPreferences, loaded.instance, nullptr, &out),
              kOfxStatOK);
    EXPECT_EQ(out.String(kOfxImageEffectPropPreMultiplication), kOfxImagePreMultiplied);
}

TEST(OfxRender, PaddedAndDownwardRowsRenderAsPlainOnes) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    const Bytes picture = TestPicture(kWidth, kHeight, 7);
    Settings s;
    s.distance = "6.5";
    Apply(*loaded.instance, s);
    for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat}) {
        const Picture plain = ToPicture(picture, kWidth, kHeight, depth);
        Rendered want = RenderWhole(loaded, plain, kWidth, kHeight);
        ASSERT_EQ(want.status, kOfxStatOK);
        for (bool downward : {false, true}) {
            SCOPED_TRACE(std::string(depth) + (downward ? " downward" : " padded"));
            const Picture source = ToPicture(picture, kWidth, kHeight, depth, false, 40, downward);
            Picture output = Picture::Make(depth, source.bounds, 24, !downward);
            SetSource(*loaded.instance, OfxRectD{0, 0, kWidth, kHeight}, kOfxImageUnPreMultiplied);
            RenderRequest request;
            request.window = source.bounds;
            Picture src = source;
            ASSERT_EQ(Render(*loaded.host, *loaded.instance, request, &src, &output).status, kOfxStatOK);
            EXPECT_TRUE(Levels(output, source.bounds) == Levels(want.output, source.bounds));
        }
    }
}

// A picture whose rows lie pitch bytes apart in a buffer of exactly pitch x height bytes (one
// row when the pitch is 0), as a host with that pitch would allocate it.
Picture WithPitch(const std::string& depth, OfxRectI bounds, ptrdiff_t pitch) {
    Picture p = Picture::Make(depth, bounds);
    const size_t row = static_cast<size_t>(p.Width()) * p.PixelBytes();
    p.storage.assign(pitch == 0 ? row : static_cast<size_t>(pitch) * static_cast<size_t>(p.Height()), 0);
    p.storage.shrink_to_fit();
    p.origin = 0;
    p.rowBytes = pitch;
    return p;
}

TEST(OfxRender, ARowPitchThatCannotHoldARowOfSamplesIsRefused) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    Apply(*loaded.instance, Settings{});
    const OfxRectI bounds{0, 0, kWidth, kHeight};
    struct Case {
        const char* depth;
        ptrdiff_t pitch;  // relative to a packed row, or 0 itself
        const char* reason;
    };
    const Case cases[] = {
        {kOfxBitDepthByte, 0, "less than a row"},
        {kOfxBitDepthByte, -64, "less than a row"},
        {kOfxBitDepthFloat, -16, "less than a row"},
        {kOfxBitDepthShort, 1, "whole number of its 2-byte"},
        {kOfxBitDepthFloat, 2, "whole number of its 4-byte"},
    };
    for (const Case& c : cases) {
        for (bool onSource : {true, false}) {
            const ptrdiff_t row =
                static_cast<ptrdiff_t>(Picture::Make(c.depth, bounds).PixelBytes()) * kWidth;
            const ptrdiff_t pitch = c.pitch == 0 ? 0 : row + c.pitch;
            SCOPED_TRACE(std::string(c.depth) + (onSource ? " Source" : " Output") + ", pitch " +
                         std::to_string(pitch));
            Picture good = ToPicture(TestPicture(kWidth, kHeight), kWidth, kHeight, c.depth);
            Picture bad = WithPitch(c.depth, bounds, pitch);
            SetSource(*loaded.instance, OfxRectD{0, 0, kWidth, kHeight}, kOfxImageUnPreMultiplied);
            RenderRequest request;
            request.window = bounds;
            Picture goodOutput = Picture::Make(c.depth, bounds);
            const size_t before = loaded.host->Messages().size();
            EXPECT_EQ(Render(*loaded.host, *loaded.instance, request, onSource ? &bad : &good,
                             onSource ? &goodOutput : &bad)
                          .status,
                      kOfxStatFailed);
            const std::vector<std::string> messages = loaded.host->Messages();
            EXPECT_EQ(messages.size(), before + 1);
            if (messages.size() != before + 1) continue;  // the other cases still run
            EXPECT_NE(messages.back().find(std::string(onSource ? "Source" : "Output") +
                                           " image's row pitch of " + std::to_string(pitch) + " bytes"),
                      std::string::npos)
                << messages.back();
            EXPECT_NE(messages.back().find(c.reason), std::string::npos) << messages.back();
        }
    }
    EXPECT_EQ(loaded.host->LiveImages(), 0);
}

TEST(OfxRender, ASourceSmallerThanItsRegionIsTransparentOutside) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    const Bytes picture = TestPicture(kWidth, kHeight, 9);
    // The host holds only the rows and columns 10 from each edge.
    Bytes cut = picture;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            if (x < 10 || y < 10 || x >= kWidth - 10 || y >= kHeight - 10)
                std::fill_n(&cut[(static_cast<size_t>(y) * kWidth + x) * 4], 4, 0);
    Bytes inner(static_cast<size_t>(kWidth - 20) * (kHeight - 20) * 4);
    for (int y = 10; y < kHeight - 10; ++y)
        std::copy_n(&picture[(static_cast<size_t>(y) * kWidth + 10) * 4], (kWidth - 20) * 4,
                    &inner[static_cast<size_t>(y - 10) * (kWidth - 20) * 4]);
    Picture source = ToPicture(inner, kWidth - 20, kHeight - 20, kOfxBitDepthByte, false, 0, false, 10, 10);
    Settings s;
    s.angle = "30";
    Apply(*loaded.instance, s);
    SetSource(*loaded.instance, OfxRectD{0, 0, kWidth, kHeight}, kOfxImageUnPreMultiplied);
    Picture output = Picture::Make(kOfxBitDepthByte, OfxRectI{0, 0, kWidth, kHeight});
    RenderRequest request;
    request.window = output.bounds;
    ASSERT_EQ(Render(*loaded.host, *loaded.instance, request, &source, &output).status, kOfxStatOK);
    EXPECT_SAME_FRAME(Bytes8(output, output.bounds), Reference(cut, kWidth, kHeight, s), kWidth);
}

TEST(OfxRender, ASourceTheHostCannotFetchIsTransparent) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    Settings s;
    s.layer = true;
    s.colour[1] = 120;
    Apply(*loaded.instance, s);
    SetSource(*loaded.instance, OfxRectD{0, 0, kWidth, kHeight}, kOfxImageUnPreMultiplied);
    Picture output = Picture::Make(kOfxBitDepthByte, OfxRectI{0, 0, kWidth, kHeight});
    RenderRequest request;
    request.window = output.bounds;
    ASSERT_EQ(Render(*loaded.host, *loaded.instance, request, nullptr, &output).status, kOfxStatOK);
    const Bytes clear(static_cast<size_t>(kWidth) * kHeight * 4, 0);
    EXPECT_SAME_FRAME(Bytes8(output, output.bounds), Reference(clear, kWidth, kHeight, s), kWidth);
    EXPECT_TRUE(loaded.host->Messages().empty());
}

// Tiles of a 4 x 3 grid on eight threads at once through one instance (RenderTiles), each
// given only the Source its region of interest asked for: the same bytes as one whole render,
// with the shadow coming from every side, from near and far, sharp and blurred, draft and high,
// the composite and the layer alone. At each depth every angle meets every distance, and every
// blur every variant; not the whole product, since each call starts eight threads, and under
// ThreadSanitizer a run that started some 1,150 of them now and then failed to map a thread's
// state.
TEST(OfxTiles, TilesOnEightThreadsAreOneRender) {
    constexpr int32_t w = 200, h = 150;
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    const Bytes picture = TestPicture(w, h, 11);
    const char* const depths[] = {kOfxBitDepthByte, kOfxBitDepthFloat};
    const char* const angles[] = {"0", "37", "135", "250"};
    const char* const distances[] = {"0", "17.25", "90"};
    const char* const blurs[] = {"0", "13.5"};
    for (int i = 0; i < 24; ++i) {
        const char* depth = depths[i / 12];
        const int variant = i % 3;
        Settings s;
        s.angle = angles[i % 4];
        s.distance = distances[(i / 4) % 3];
        s.blur = blurs[i % 2];
        s.intensity = "80";
        s.draft = variant == 1;
        s.layer = variant == 2;
        SCOPED_TRACE(std::string(depth) + " angle " + s.angle + " distance " + s.distance + " blur " + s.blur +
                     (s.draft ? " draft" : s.layer ? " layer" : ""));
        Apply(*loaded.instance, s);
        const Picture source = ToPicture(picture, w, h, depth);
        Rendered whole = RenderWhole(loaded, source, w, h);
        ASSERT_EQ(whole.status, kOfxStatOK);
        Picture tiled = Picture::Make(depth, source.bounds);
        EXPECT_EQ(RenderTiles(loaded, source, nullptr, &tiled), 0);
        ASSERT_TRUE(Levels(tiled, source.bounds) == Levels(whole.output, source.bounds))
            << "a tiled render differs from the whole one";
    }
}

// A window's region of interest is the window and where its shadow comes from, on that side
// only: a shadow moved 90 pixels right reads 90 pixels to the left of the window and no more than
// its step and a pixel of slack elsewhere; blurred, the blur's reach on every side.
TEST(OfxTiles, TheRegionOfInterestReachesOnlyWhereTheShadowComesFrom) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    SetSource(*loaded.instance, OfxRectD{0, 0, 1000, 800}, kOfxImageUnPreMultiplied);
    RenderRequest request;
    request.window = OfxRectI{400, 300, 500, 400};
    struct Case {
        const char* blur;
        double left, bottom, right, top;  // how far beyond the window, at most (the left at least)
    };
    for (const Case& c : {Case{"0", 90, 2, 2, 2}, Case{"10", 90 + 10, 11, 11, 11}}) {
        SCOPED_TRACE(std::string("blur ") + c.blur);
        Settings s;
        s.angle = "90";
        s.distance = "90";
        s.blur = c.blur;
        Apply(*loaded.instance, s);
        const OfxRectD roi = RegionOfInterest(*loaded.host, *loaded.instance, request);
        EXPECT_LE(roi.x1, 400 - 90);  // where the shadow comes from
        EXPECT_GE(roi.x1, 400 - c.left - 2);
        EXPECT_LE(roi.x2, 500 + c.right);
        EXPECT_GE(roi.x2, 500);  // the composite reads the window itself
        EXPECT_GE(roi.y1, 300 - c.bottom);
        EXPECT_LE(roi.y1, 300);
        EXPECT_LE(roi.y2, 400 + c.top);
        EXPECT_GE(roi.y2, 400);
    }
}

TEST(OfxScale, AHalfScaleRenderIsThePluginsDownsampleOfOneHalf) {
    constexpr int32_t w = 80, h = 60;
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    const Bytes half = TestPicture(w, h, 13);
    Settings s;
    s.distance = "11";
    s.blur = "7";
    Apply(*loaded.instance, s);
    Rendered r = RenderWhole(loaded, ToPicture(half, w, h, kOfxBitDepthByte), w, h, 0.5);
    ASSERT_EQ(r.status, kOfxStatOK);
    EXPECT_SAME_FRAME(Bytes8(r.output, OfxRectI{0, 0, w, h}),
                      Reference(half, w, h, s, Ratio{1, 2}, Ratio{1, 2}), w);
    // Different from the same picture at full scale: the scale did reach the plug-in.
    EXPECT_NE(Bytes8(r.output, OfxRectI{0, 0, w, h}), Reference(half, w, h, s));
}

TEST(OfxScale, WidePixelsHalveTheHorizontalFactor) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    const Bytes picture = TestPicture(kWidth, kHeight, 15);
    Settings s;
    s.angle = "100";
    s.distance = "12";
    Apply(*loaded.instance, s);
    const Picture source = ToPicture(picture, kWidth, kHeight, kOfxBitDepthByte);
    SetSource(*loaded.instance, OfxRectD{0, 0, 2.0 * kWidth, kHeight}, kOfxImageUnPreMultiplied, 2.0);
    Picture output = Picture::Make(kOfxBitDepthByte, source.bounds);
    Picture src = source;
    RenderRequest request;
    request.window = source.bounds;
    ASSERT_EQ(Render(*loaded.host, *loaded.instance, request, &src, &output).status, kOfxStatOK);
    EXPECT_SAME_FRAME(Bytes8(output, source.bounds),
                      Reference(picture, kWidth, kHeight, s, Ratio{1, 2}, Ratio{1, 1}), kWidth);
}

TEST(OfxRender, TheHostsDraftFlagSelectsDraftQuality) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    const Bytes picture = TestPicture(kWidth, kHeight, 17);
    Settings s;
    s.distance = "4.6";
    Apply(*loaded.instance, s);
    Rendered r =
        RenderWhole(loaded, ToPicture(picture, kWidth, kHeight, kOfxBitDepthByte), kWidth, kHeight, 1.0, 1);
    ASSERT_EQ(r.status, kOfxStatOK);
    Settings draft = s;
    draft.draft = true;
    const Bytes got = Bytes8(r.output, OfxRectI{0, 0, kWidth, kHeight});
    EXPECT_SAME_FRAME(got, Reference(picture, kWidth, kHeight, draft), kWidth);
    EXPECT_NE(got, Reference(picture, kWidth, kHeight, s));
}

TEST(OfxRender, KeyframesAnimateTheValuesReadAtRenderTime) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    const Bytes picture = TestPicture(kWidth, kHeight, 19);
    Apply(*loaded.instance, Settings{});
    SetKey(*loaded.instance, "distance", 0, {2});
    SetKey(*loaded.instance, "distance", 10, {22});
    SetKey(*loaded.instance, "opacity", 0, {100});
    SetKey(*loaded.instance, "opacity", 10, {50});
    const Picture source = ToPicture(picture, kWidth, kHeight, kOfxBitDepthByte);
    SetSource(*loaded.instance, OfxRectD{0, 0, kWidth, kHeight}, kOfxImageUnPreMultiplied);
    for (double time : {0.0, 5.0}) {
        Picture output = Picture::Make(kOfxBitDepthByte, source.bounds);
        Picture src = source;
        RenderRequest request;
        request.window = source.bounds;
        request.time = time;
        ASSERT_EQ(Render(*loaded.host, *loaded.instance, request, &src, &output).status, kOfxStatOK);
        Settings want;
        want.distance = time == 0 ? "2" : "12";
        want.opacity = time == 0 ? "100" : "75";
        EXPECT_SAME_FRAME(Bytes8(output, source.bounds), Reference(picture, kWidth, kHeight, want), kWidth)
            << time;
    }
}

// An angle a host accepts past the plug-in's fixed-point range (about 32768 degrees) turns
// the shadow as the angle nearest inside by whole turns: typed, and driven frame by frame.
TEST(OfxRender, AnglesPastTheFixedPointRangeTurnTheShadow) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    const Bytes picture = TestPicture(kWidth, kHeight, 27);
    const Picture source = ToPicture(picture, kWidth, kHeight, kOfxBitDepthByte);
    Settings s;
    s.distance = "7.5";
    struct Case {
        double angle;
        const char* taken;
    };
    for (const Case& c : {Case{40000, "32440"}, Case{-1e9, "-32680"}, Case{32767.5, "32767.5"}}) {
        SCOPED_TRACE(c.angle);
        Apply(*loaded.instance, s);
        SetParam(*loaded.instance, "angle", {c.angle});
        Rendered r = RenderWhole(loaded, source, kWidth, kHeight);
        ASSERT_EQ(r.status, kOfxStatOK);
        Settings want = s;
        want.angle = c.taken;
        EXPECT_SAME_FRAME(Bytes8(r.output, source.bounds), Reference(picture, kWidth, kHeight, want), kWidth);
    }
    Settings stopped = s;
    stopped.angle = "8";  // where 40000 pointed while the conversion saturated at 32768
    Apply(*loaded.instance, s);
    SetParam(*loaded.instance, "angle", {40000});
    EXPECT_NE(Bytes8(RenderWhole(loaded, source, kWidth, kHeight).output, source.bounds),
              Reference(picture, kWidth, kHeight, stopped));

    // 50 degrees a frame: frame 900 is at 45000.
    SetKey(*loaded.instance, "angle", 0, {0});
    SetKey(*loaded.instance, "angle", 1000, {50000});
    SetSource(*loaded.instance, OfxRectD{0, 0, kWidth, kHeight}, kOfxImageUnPreMultiplied);
    Picture output = Picture::Make(kOfxBitDepthByte, source.bounds);
    Picture src = source;
    RenderRequest request;
    request.window = source.bounds;
    request.time = 900;
    ASSERT_EQ(Render(*loaded.host, *loaded.instance, request, &src, &output).status, kOfxStatOK);
    Settings frame900 = s;
    frame900.angle = "32760";
    EXPECT_SAME_FRAME(Bytes8(output, source.bounds), Reference(picture, kWidth, kHeight, frame900), kWidth);
}

TEST(OfxRender, OpacityZeroIsAnIdentityOnTheSource) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    Settings s;
    s.opacity = "0";
    Apply(*loaded.instance, s);
    PropertySet in, out;
    in.Set(kOfxPropTime, 3.0);
    ASSERT_EQ(loaded.host->Call(kOfxImageEffectActionIsIdentity, loaded.instance, &in, &out), kOfxStatOK);
    EXPECT_EQ(out.String(kOfxPropName), "Source");
    EXPECT_EQ(out.Double(kOfxPropTime), 3.0);

    // A host that renders anyway gets the Source's own values, beyond 0..1 too.
    Picture source = ToPicture(TestPicture(kWidth, kHeight, 21), kWidth, kHeight, kOfxBitDepthFloat);
    const float odd[4] = {1.75f, -0.25f, 0.3333f, 0.5f};
    std::memcpy(source.At(40, 30), odd, sizeof odd);
    Rendered r = RenderWhole(loaded, source, kWidth, kHeight);
    ASSERT_EQ(r.status, kOfxStatOK);
    EXPECT_TRUE(Levels(r.output, source.bounds) == Levels(source, source.bounds));

    SetParam(*loaded.instance, "layer", {1});
    PropertySet notIdentity;
    EXPECT_EQ(loaded.host->Call(kOfxImageEffectActionIsIdentity, loaded.instance, &in, &notIdentity),
              kOfxStatReplyDefault)
        << "the layer alone is not the Source";
}

TEST(OfxAbort, TheHostsAbortStopsTheRenderAndTheNextOneWorks) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    const Bytes picture = TestPicture(kWidth, kHeight, 23);
    const Picture source = ToPicture(picture, kWidth, kHeight, kOfxBitDepthByte);
    Apply(*loaded.instance, Settings{});
    loaded.instance->abortAfterPolls = 10;
    Rendered aborted = RenderWhole(loaded, source, kWidth, kHeight);
    EXPECT_EQ(aborted.status, kOfxStatFailed);
    EXPECT_GT(loaded.instance->polls.load(), 10) << "the abort was asked during the render";
    EXPECT_LT(loaded.instance->polls.load(), 40) << "and the render stopped soon after";
    EXPECT_TRUE(loaded.host->Messages().empty()) << "an abort is not a failure to report";
    EXPECT_EQ(loaded.host->ProgressStarts(), loaded.host->ProgressEnds());

    loaded.instance->abortAfterPolls = -1;
    Rendered next = RenderWhole(loaded, source, kWidth, kHeight);
    ASSERT_EQ(next.status, kOfxStatOK);
    EXPECT_SAME_FRAME(Bytes8(next.output, source.bounds), Reference(picture, kWidth, kHeight, Settings{}),
                      kWidth);
    EXPECT_GT(loaded.host->ProgressUpdates(), 0);
    EXPECT_EQ(loaded.host->LiveImages(), 0);
}

TEST(OfxAbort, CancellingTheProgressBarStopsTheRender) {
    Host::Options options;
    options.cancelProgressAt = true;
    Loaded loaded(options);
    ASSERT_TRUE(loaded.Ok());
    Apply(*loaded.instance, Settings{});
    Rendered r = RenderWhole(
        loaded, ToPicture(TestPicture(kWidth, kHeight), kWidth, kHeight, kOfxBitDepthByte), kWidth, kHeight);
    EXPECT_EQ(r.status, kOfxStatFailed);
    EXPECT_EQ(loaded.host->ProgressStarts(), 1);
    EXPECT_EQ(loaded.host->ProgressEnds(), 1);
}

TEST(OfxLifecycle, LoadAndUnloadTwiceLeaveNoThreadAndNoPluginBehind) {
    const fs::path plugin = BuiltBinary().parent_path() / ".." / "Resources" / PluginFileName();
    const Bytes picture = TestPicture(720, 576);
    const Bytes want = Reference(picture, 720, 576, Settings{});
    const size_t threadsBefore = ThreadCount();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            Loaded loaded;  // large enough for the host to spread rows over its workers
            ASSERT_TRUE(loaded.Ok());
            Apply(*loaded.instance, Settings{});
            Rendered r = RenderWhole(loaded, ToPicture(picture, 720, 576, kOfxBitDepthByte), 720, 576);
            ASSERT_EQ(r.status, kOfxStatOK);
            EXPECT_SAME_FRAME(Bytes8(r.output, OfxRectI{0, 0, 720, 576}), want, 720);
            EXPECT_TRUE(IsLoaded(fs::canonical(plugin)));
        }
        EXPECT_EQ(ThreadCount(), threadsBefore) << "worker threads outlived Unload";
        EXPECT_FALSE(IsLoaded(fs::canonical(plugin))) << "the plug-in file stayed loaded";
        EXPECT_FALSE(IsLoaded(BuiltBinary()));
    }
}

// A plug-in file the bridge cannot use, named by the override variable.
class OfxFailure : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("vmx-ofx-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
    }
    void TearDown() override {
        platform::UnsetEnvironment("VMX_INNER_SHADOW_PLUGIN");
        fs::remove_all(folder_);
    }
    // Load with the override; the status, the messages and what went to standard error.
    void LoadWith(const fs::path& plugin, OfxStatus* status, std::vector<std::string>* messages,
                  std::string* errors) {
        platform::SetEnvironment("VMX_INNER_SHADOW_PLUGIN", platform::Utf8(plugin));
        Host host;
        ::testing::internal::CaptureStderr();
        *status = host.Load(BuiltBinary());
        *errors = ::testing::internal::GetCapturedStderr();
        *messages = host.Messages();
        host.Unload();
        platform::UnsetEnvironment("VMX_INNER_SHADOW_PLUGIN");
    }
    fs::path folder_;
};

TEST_F(OfxFailure, APluginFileThatCannotBeUsedFailsLoadWithOneReason) {
    const fs::path text = folder_ / "not-a-library.so";
    std::ofstream(text) << "not a library\n";
    // Missing, not a library, a folder, and a library that is not a plug-in (the bridge itself).
    const fs::path cases[] = {folder_ / "missing.so", text, folder_, BuiltBinary()};
    for (const fs::path& plugin : cases) {
        SCOPED_TRACE(plugin.string());
        OfxStatus status = kOfxStatOK;
        std::vector<std::string> messages;
        std::string errors;
        LoadWith(plugin, &status, &messages, &errors);
        EXPECT_EQ(status, kOfxStatFailed);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].rfind(kOfxMessageError, 0), 0u) << messages[0];
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_EQ(errors.rfind("vmx_inner_shadow: ", 0), 0u) << errors;
    }
    Loaded loaded;  // and then the right file loads and renders
    ASSERT_TRUE(loaded.Ok());
    Rendered r = RenderWhole(
        loaded, ToPicture(TestPicture(kWidth, kHeight), kWidth, kHeight, kOfxBitDepthByte), kWidth, kHeight);
    EXPECT_EQ(r.status, kOfxStatOK);
}

// The plug-in file a message names is a clean path: the bundle's Contents/Resources, not
// its binary's folder and "..", and an override as it leads, not as it was typed.
TEST_F(OfxFailure, AMissingPluginFileIsNamedByItsCleanPath) {
    const fs::path bundle = folder_ / "Copy.ofx.bundle";
    fs::create_directories(bundle / "Contents" / "Linux-x86-64");
    fs::copy_file(BuiltBinary(), bundle / "Contents" / "Linux-x86-64" / "Copy.ofx");
    fs::create_directories(folder_ / "sub");
    struct Case {
        const char* override;  // empty: the bundle's own
        fs::path binary, named;
    };
    const Case cases[] = {
        {"", bundle / "Contents" / "Linux-x86-64" / "Copy.ofx",
         bundle / "Contents" / "Resources" / PluginFileName()},
        {"/./sub/../missing.so", BuiltBinary(), folder_ / "missing.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named.string());
        if (*c.override != '\0')
            platform::SetEnvironment("VMX_INNER_SHADOW_PLUGIN", platform::Utf8(folder_) + c.override);
        Host host;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(host.Load(c.binary), kOfxStatFailed);
        const std::string errors = ::testing::internal::GetCapturedStderr();
        const std::vector<std::string> messages = host.Messages();
        ASSERT_EQ(messages.size(), 1u);
        for (const std::string& text : {messages[0], errors}) {
            EXPECT_NE(text.find(c.named.string()), std::string::npos) << text;
            EXPECT_EQ(text.find("/../"), std::string::npos) << text;
            EXPECT_EQ(text.find("/./"), std::string::npos) << text;
        }
        host.Unload();
        platform::UnsetEnvironment("VMX_INNER_SHADOW_PLUGIN");
    }
}

TEST_F(OfxFailure, AfterALoadThatFailedEveryActionFails) {
    struct Case {
        const char* name;
        Host::Options options;
        bool pluginMissing = false;
    };
    Case cases[] = {{"no property suite", {}},
                    {"no image effect suite", {}},
                    {"no parameter suite", {}},
                    {"no plug-in file", {}, true}};
    cases[0].options.propertySuite = false;
    cases[1].options.effectSuite = false;
    cases[2].options.parameterSuite = false;
    const char* actions[] = {kOfxActionDescribe,
                             kOfxImageEffectActionDescribeInContext,
                             kOfxActionCreateInstance,
                             kOfxImageEffectActionGetRegionOfDefinition,
                             kOfxImageEffectActionGetRegionsOfInterest,
                             kOfxImageEffectActionGetClipPreferences,
                             kOfxImageEffectActionIsIdentity,
                             kOfxImageEffectActionRender,
                             "OfxActionPurgeCaches",
                             kOfxActionDestroyInstance};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pluginMissing) platform::SetEnvironment("VMX_INNER_SHADOW_PLUGIN", platform::Utf8(folder_ / "missing.so"));
        Host host(c.options);
        ::testing::internal::CaptureStderr();
        EXPECT_NE(host.Load(BuiltBinary()), kOfxStatOK);
        ::testing::internal::GetCapturedStderr();
        Effect effect;
        effect.host = &host;
        effect.props.Set(kOfxImageEffectPropContext, std::string(kOfxImageEffectContextFilter));
        for (const char* action : actions) {
            PropertySet in, out;
            in.Set(kOfxPropTime, 0.0);
            EXPECT_EQ(host.Call(action, &effect, &in, &out), kOfxStatFailed) << action;
        }
        host.Unload();
        platform::UnsetEnvironment("VMX_INNER_SHADOW_PLUGIN");
    }
    Loaded loaded;  // and a host that has everything loads it again
    ASSERT_TRUE(loaded.Ok());
}

// What a render cannot go on without, missing or not a number: the render fails and says
// why, rather than answer OK having written nothing or convert a NaN to an integer.
TEST_F(OfxFailure, ARenderWithoutItsWindowBoundsRegionOrScaleFailsWithTheReason) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    Apply(*loaded.instance, Settings{});
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<std::string> requestWithheld, sourceWithheld, outputWithheld;
        OfxRectD rod;
        double scaleX, scaleY;
        const char* reason;
    };
    const OfxRectD whole{0, 0, kWidth, kHeight};
    const Case cases[] = {
        {"no render window", {kOfxImageEffectPropRenderWindow}, {}, {}, whole, 1, 1, "no render window"},
        {"Output without bounds",
         {},
         {},
         {kOfxImagePropBounds},
         whole,
         1,
         1,
         "the Output image has no bounds"},
        {"Source without bounds",
         {},
         {kOfxImagePropBounds},
         {},
         whole,
         1,
         1,
         "the Source image has no bounds"},
        {"region of definition NaN", {}, {}, {}, {nan, 0, kWidth, kHeight}, 1, 1, "region of definition"},
        {"region of definition NaN at the top",
         {},
         {},
         {},
         {0, 0, kWidth, nan},
         1,
         1,
         "region of definition"},
        {"render scale infinite", {}, {}, {}, whole, inf, 1, "render scale"},
        {"render scale NaN", {}, {}, {}, whole, 1, nan, "render scale"},
        {"render scale negative", {}, {}, {}, whole, -0.5, -0.5, "render scale"},
    };
    const Picture plain = ToPicture(TestPicture(kWidth, kHeight), kWidth, kHeight, kOfxBitDepthByte);
    ::testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetSource(*loaded.instance, c.rod, kOfxImageUnPreMultiplied);
        Picture source = plain, output = Picture::Make(kOfxBitDepthByte, plain.bounds);
        source.withheld = c.sourceWithheld;
        output.withheld = c.outputWithheld;
        RenderRequest request;
        request.window = plain.bounds;
        request.scaleX = c.scaleX, request.scaleY = c.scaleY;
        request.withheld = c.requestWithheld;
        const size_t before = loaded.host->Messages().size();
        EXPECT_EQ(Render(*loaded.host, *loaded.instance, request, &source, &output).status, kOfxStatFailed);
        const std::vector<std::string> messages = loaded.host->Messages();
        ASSERT_EQ(messages.size(), before + 1);
        EXPECT_NE(messages.back().find(c.reason), std::string::npos) << messages.back();
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded.host->LiveImages(), 0);
}

TEST_F(OfxFailure, APluginThatRefusesAFrameFailsItWithItsMessage) {
    platform::SetEnvironment("VMX_INNER_SHADOW_PLUGIN", VMX_REFUSING_PLUGIN_FILE);
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    const Picture source = ToPicture(TestPicture(kWidth, kHeight), kWidth, kHeight, kOfxBitDepthByte);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(RenderWhole(loaded, source, kWidth, kHeight).status, kOfxStatFailed);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(errors.find("This test effect renders nothing."), std::string::npos) << errors;
    ASSERT_EQ(loaded.host->Messages().size(), 1u) << "the same reason is posted once";
    // Its frames past the middle of Distance go through: a later render works.
    SetParam(*loaded.instance, "distance", {250});
    EXPECT_EQ(RenderWhole(loaded, source, kWidth, kHeight).status, kOfxStatOK);
    EXPECT_EQ(loaded.host->LiveImages(), 0);
}

TEST_F(OfxFailure, WithoutAMessageSuiteTheReasonStillGoesToStandardError) {
    platform::SetEnvironment("VMX_INNER_SHADOW_PLUGIN", platform::Utf8(folder_ / "missing.so"));
    Host::Options options;
    options.messageSuite = false;
    Host host(options);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(host.Load(BuiltBinary()), kOfxStatFailed);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("missing.so"), std::string::npos) << errors;
    host.Unload();
}

// Columns x0..x1 of an RGBA picture, top row first.
Bytes Columns(const Bytes& rgba, int32_t width, int32_t height, int32_t x0, int32_t x1) {
    Bytes cut;
    for (int32_t y = 0; y < height; ++y) {
        const auto row = rgba.begin() + (static_cast<ptrdiff_t>(y) * width + x0) * 4;
        cut.insert(cut.end(), row, row + static_cast<ptrdiff_t>(x1 - x0) * 4);
    }
    return cut;
}

// Past the plug-in's 30000 pixels the window renders as pieces under the limit: at either
// edge and across the middle, where the pieces meet, it is what a narrower picture of the same
// columns gives there.
TEST_F(OfxFailure, AWindowPastTheSizeLimitRendersInPieces) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    Apply(*loaded.instance, Settings{});
    constexpr int32_t wide = 31000, high = 6, cut = 2000;
    const Bytes picture = TestPicture(wide, high, 3);
    Rendered r = RenderWhole(loaded, ToPicture(picture, wide, high, kOfxBitDepthByte), wide, high);
    ASSERT_EQ(r.status, kOfxStatOK);
    EXPECT_TRUE(loaded.host->Messages().empty());
    for (const int32_t first : {0, wide / 2 - cut / 2, wide - cut}) {
        SCOPED_TRACE(first);
        const Bytes narrow = Columns(picture, wide, high, first, first + cut);
        const Bytes want = Reference(narrow, cut, high, Settings{});
        const int32_t from = first == 0 ? 0 : first == wide - cut ? cut / 2 : cut / 4;
        const int32_t to = first == 0 ? cut / 2 : first == wide - cut ? cut : cut * 3 / 4;
        EXPECT_SAME_FRAME(Bytes8(r.output, OfxRectI{first + from, 0, first + to, high}),
                          Columns(want, cut, high, from, to), to - from);
    }
    EXPECT_EQ(loaded.host->LiveImages(), 0);
}

// Windows the bridge renders in bands (VMX_FRAME_THREADS=8) are those of one plug-in call
// (VMX_FRAME_THREADS=1), over the bridges' table of settings, whole and at half scale in turn.
TEST(FrameBandsOfx, BandedWindowsAreThoseOfOneCall) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    constexpr int32_t width = 1280, height = 803;
    Bytes picture = TestPicture(width, height, 6);
    testing::OpaqueBorder(picture, width, height);
    const Picture source = ToPicture(picture, width, height, kOfxBitDepthByte);
    int compared = 0;
    for (const Settings& s : testing::BandSettings()) {
        const double scale = compared / 2 % 2 == 0 ? 1.0 : 0.5;
        SCOPED_TRACE(Describe(s) + " at scale " + std::to_string(scale));
        Apply(*loaded.instance, s);
        platform::SetEnvironment("VMX_FRAME_THREADS", "1");
        const Rendered one = RenderWhole(loaded, source, width, height, scale);
        platform::SetEnvironment("VMX_FRAME_THREADS", "8");
        const Rendered banded = RenderWhole(loaded, source, width, height, scale);
        platform::UnsetEnvironment("VMX_FRAME_THREADS");
        ASSERT_EQ(one.status, kOfxStatOK);
        ASSERT_EQ(banded.status, kOfxStatOK);
        const OfxRectI all = banded.output.bounds;
        EXPECT_SAME_FRAME(Bytes8(banded.output, all), Bytes8(one.output, all), all.x2 - all.x1);
        ++compared;
    }
    EXPECT_EQ(compared, 36);
}

// With the host's multithread suite the bands run on its threads, never more than the CPUs it
// offers, and the frame is what vmx-render writes.
TEST(OfxThreads, BandsRunOnTheHostsThreadsAndNoMoreThanItOffers) {
    Host::Options options;
    options.threadCpus = 3;
    Loaded loaded(options);
    ASSERT_TRUE(loaded.Ok());
    Settings s;
    s.distance = "12", s.blur = "5", s.angle = "37";
    Apply(*loaded.instance, s);
    constexpr int32_t width = 1280, height = 720;
    const Bytes picture = TestPicture(width, height, 4);
    Rendered r = RenderWhole(loaded, ToPicture(picture, width, height, kOfxBitDepthByte), width, height);
    ASSERT_EQ(r.status, kOfxStatOK);
    EXPECT_SAME_FRAME(Bytes8(r.output, OfxRectI{0, 0, width, height}), Reference(picture, width, height, s), width);
    EXPECT_GE(loaded.host->ThreadCalls(), 1);
    EXPECT_LE(loaded.host->MostThreadsAsked(), 3u);
    EXPECT_GE(loaded.host->MostThreadsAsked(), 2u);

    // The render's own thread waits in the host's multiThread: the bands ask the abort.
    loaded.instance->abortAfterPolls = 3;
    const int before = loaded.instance->polls.load();
    Rendered aborted = RenderWhole(loaded, ToPicture(picture, width, height, kOfxBitDepthByte), width, height);
    EXPECT_EQ(aborted.status, kOfxStatFailed);
    EXPECT_LT(loaded.instance->polls.load() - before, 60) << "every band stopped soon after";
    EXPECT_TRUE(loaded.host->Messages().empty());
}

TEST(OfxInstall, TheUserComponentLaysTheBundleIntoAPluginFolder) {
#ifdef VMX_OFX_USER_INSTALL
    // Under wine the build system's cmake cannot be run from here: ctest installed it first.
    const fs::path folder = VMX_OFX_USER_INSTALL;
#else
    const fs::path folder = fs::temp_directory_path() / ("vmx-ofx-install-" + std::to_string(platform::ProcessId()));
    fs::remove_all(folder);
    const std::string command = std::string("'") + VMX_CMAKE_COMMAND + "' --install '" + VMX_BINARY_DIR +
                                "' --component openfx-user --prefix '" + folder.string() + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
#endif
    const std::vector<fs::path> found = ScanForBinaries(folder);
    ASSERT_EQ(found.size(), 1u);
    const fs::path plugin = found[0].parent_path() / ".." / "Resources" / PluginFileName();
    EXPECT_TRUE(fs::is_regular_file(plugin));
#ifdef VMX_OFX_ICON_DRAWN
    EXPECT_TRUE(
        fs::is_regular_file(found[0].parent_path() / ".." / "Resources" / "net.vellumark.InnerShadow.png"))
        << "the icon is installed with the bundle";
#endif
    {
        Loaded loaded({}, found[0]);
        ASSERT_TRUE(loaded.Ok());
        EXPECT_TRUE(IsLoaded(fs::canonical(plugin))) << "the installed bundle uses its own plug-in file";
        const Bytes picture = TestPicture(kWidth, kHeight);
        Rendered r =
            RenderWhole(loaded, ToPicture(picture, kWidth, kHeight, kOfxBitDepthByte), kWidth, kHeight);
        ASSERT_EQ(r.status, kOfxStatOK);
        EXPECT_SAME_FRAME(Bytes8(r.output, OfxRectI{0, 0, kWidth, kHeight}),
                          Reference(picture, kWidth, kHeight, Settings{}), kWidth);
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace vmx::ofx_test
