// What vmx-render writes, pixel by pixel: layers and composites of small images against the
// direct evaluation, previews, keyframes, and every PNG layout it reads.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include "tests/cli/expected_frame.h"
#include "tests/cli/tool_fixture.h"

namespace vmx::testing {
namespace {

// Counts mismatching pixels and describes the first few.
template <class Same, class Describe>
int Mismatches(int32_t width, int32_t height, Same same, Describe describe) {
    // The count rises for each mismatch, but a failure is printed just for the first four, so a
    // wholly wrong picture does not flood the log. ADD_FAILURE is non-fatal, so the loop runs on
    // to the last pixel and the returned number is the full total.
    int count = 0;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            if (!same(x, y) && ++count <= 4)
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << describe(x, y);
    return count;
}

std::string Show(const Rgba& p) {
    return "rgba " + std::to_string(p.r) + " " + std::to_string(p.g) + " " + std::to_string(p.b) + " " +
           std::to_string(p.a);
}

void ExpectPicture(const Picture& got, const Picture& want) {
    // The sizes are asserted before any pixel is compared, because the loop takes its bounds from
    // got and reads want at the same coordinates. A failed ASSERT returns from this helper alone;
    // the calling test carries on.
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    // Comparing the count with 0 adds one last failure that states the total, after the few pixels
    // described inside Mismatches.
    EXPECT_EQ(Mismatches(
                  got.width, got.height, [&](int32_t x, int32_t y) { return got.At(x, y) == want.At(x, y); },
                  [&](int32_t x, int32_t y) { return Show(got.At(x, y)) + ", want " + Show(want.At(x, y)); }),
              0);
}

void ExpectLayerFile(const Picture& got, const ExpectedLayer& want) {
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    // The offset is optional and is dereferenced just below, so its absence has to end the helper
    // here.
    ASSERT_TRUE(got.offset.has_value()) << "no oFFs chunk";
    // The file stores the origin with its sign turned round: a layer whose originX is 12 must
    // carry an x offset of -12.
    EXPECT_EQ(got.offset->first, -want.originX);
    EXPECT_EQ(got.offset->second, -want.originY);
    // The comparison is exact in the four channels, with no tolerance, and it also holds where
    // alpha is 0: the colour of a fully transparent pixel counts too.
    const auto same = [&](int32_t x, int32_t y) {
        const Rgba p = got.At(x, y);
        const ReferencePixel q = want.At(x, y);
        return p.a == q.alpha && p.r == q.red && p.g == q.green && p.b == q.blue;
    };
    const auto describe = [&](int32_t x, int32_t y) {
        const ReferencePixel q = want.At(x, y);
        // The reference pixel is repacked as Rgba so that both halves of the message come out of
        // Show in the same order, red first and alpha last.
        return Show(got.At(x, y)) + ", want " + Show(Rgba{q.red, q.green, q.blue, q.alpha});
    };
    EXPECT_EQ(Mismatches(got.width, got.height, same, describe), 0);
}

// The look shapes the shadow layer; opacity and blend enter only when the composite is made. One
// case can therefore check both outputs from a single expected layer.
struct OutputCase {
    Look look;
    double opacity;
    TestBlend blend;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to name the failing
// parameter; without it the value would be shown as raw bytes.
void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << "angle " << c.look.angle << " distance " << c.look.distance << " blur " << c.look.blur
        << " intensity " << c.look.intensity << (c.look.draft ? " draft" : " high") << " 1/"
        << c.look.downsample << " opacity " << c.opacity
        << (c.blend == TestBlend::Multiply ? " multiply" : " normal");
}

class OutputTest : public ToolTest, public ::testing::WithParamInterface<OutputCase> {};

// The tool runs twice on the same input, first for the layer alone and then for the composite. The
// composite's expectation is built from the expected layer, not from the file the first run wrote,
// so an error in that file cannot hide one in the second.
TEST_P(OutputTest, LayerAndCompositeMatchTheDirectEvaluation) {
    const OutputCase& c = GetParam();
    // The factors 2, 3 and 8 in the table do not divide the width 37, so the reduced cases include
    // partial blocks at the edge. The third argument varies with the factor, which gives cases
    // with the same factor the same picture.
    const Picture input = SoftPicture(37, 26, 11 + c.look.downsample);
    WritePicture(Path("in.png"), input);
    // Both expectations start from the reduced picture: the effect is evaluated after the
    // reduction, not reduced afterwards.
    const Picture reduced = Reduce(input, c.look.downsample);
    const ExpectedLayer layer = ExpectLayer(reduced, c.look);

    std::vector<std::string> args = c.look.Arguments();
    args.insert(args.end(), {"--layer", Path("in.png"), Path("layer.png")});
    RunOk(args);
    ExpectLayerFile(ReadPicture(Path("layer.png")), layer);

    // The list is rebuilt rather than extended, since the first run's arguments hold --layer and
    // its file names, and the tool refuses --layer together with --opacity.
    args = c.look.Arguments();
    char opacity[32];
    // With %g, 37.5 and 100 are written without trailing zeros. It keeps six significant digits,
    // so an opacity in the table with more digits would reach the tool rounded while the
    // expectation used the full value.
    std::snprintf(opacity, sizeof opacity, "%g", c.opacity);
    args.insert(args.end(),
                {"--opacity", opacity, "--blend", c.blend == TestBlend::Normal ? "normal" : "multiply",
                 Path("in.png"), Path("composite.png")});
    RunOk(args);
    const Picture composite = ReadPicture(Path("composite.png"));
    // A composite carries no offset, unlike the layer file.
    EXPECT_FALSE(composite.offset.has_value());
    ExpectPicture(composite, ExpectComposite(reduced, layer, c.opacity, c.blend));
}

// The inner braces fill Look in order: angle, distance, blur, intensity, colour, draft,
// downsample. Entries that stop early take the member defaults for the rest, so {120, 5, 5, 0}
// leaves colour, quality and factor as Look declares them.
const OutputCase kOutputCases[] = {
    {{120, 5, 5, 0}, 100, TestBlend::Normal},
    {{45, 7.25, 2.5, 50, {40, 80, 120, 255}}, 37.5, TestBlend::Normal},
    {{200, 12.75, 10, 600, {255, 255, 255, 255}}, 100, TestBlend::Multiply},
    {{300, 1.5, 0, 0, {200, 30, 30, 255}}, 60, TestBlend::Multiply},  // no blur: the complement alone
    {{330, 4.5, 7.75, 250, {0, 0, 0, 255}, true}, 100, TestBlend::Normal},
    {{-45, 60, 4, 0, {10, 200, 90, 255}}, 80, TestBlend::Normal},  // the copy leaves the layer
    {{120, 5, 5, 0, {0, 0, 0, 255}, false, 2}, 100, TestBlend::Normal},
    {{250, 9.75, 13, 300, {90, 20, 160, 255}, false, 3}, 50, TestBlend::Multiply},
    {{10, 3, 0, 0, {0, 0, 0, 255}, true, 2}, 100, TestBlend::Normal},
    {{77, 300, 50, 600, {0, 0, 0, 255}, false, 8}, 100, TestBlend::Normal},  // the largest values at 1/8
};

INSTANTIATE_TEST_SUITE_P(Looks, OutputTest, ::testing::ValuesIn(kOutputCases));

// The plug-in's own defaults when no control is given.
TEST_F(ToolTest, DefaultsAreThePluginsDeclaredOnes) {
    // The expectation comes from a default Look, so the member defaults of Look have to stay equal
    // to the values the plug-in declares.
    const Picture input = SoftPicture(20, 17, 3);
    WritePicture(Path("in.png"), input);
    RunOk({"--layer", Path("in.png"), Path("layer.png")});
    ExpectLayerFile(ReadPicture(Path("layer.png")), ExpectLayer(input, Look{}));
}

// A preview's reduced input: block means of alpha and of alpha-weighted colour, and image
// sides that the factor does not divide.
TEST_F(ToolTest, DownsampleAveragesBlocksInsideTheImage) {
    Picture input;
    input.width = 5;
    input.height = 3;
    input.pixels = {
        {255, 0, 0, 255}, {0, 0, 255, 1},  {9, 9, 9, 0}, {9, 9, 9, 0}, {100, 50, 0, 128},
        {0, 255, 0, 0},   {0, 0, 0, 0},    {9, 9, 9, 0}, {3, 5, 7, 0}, {200, 150, 100, 255},
        {10, 20, 30, 4},  {50, 60, 70, 5}, {1, 2, 3, 0}, {4, 5, 6, 0}, {0, 0, 0, 0},
    };
    WritePicture(Path("in.png"), input);
    // At opacity 0 the shadow adds nothing, so the output is the reduced input itself.
    RunOk({"--downsample", "2", "--opacity", "0", Path("in.png"), Path("out.png")});
    const Picture out = ReadPicture(Path("out.png"));
    // Block (0,0): alpha (255 + 1 + 0 + 0 + 2) / 4 = 64; red 255*255 / 256 = 254.00 -> 254; blue 255 / 256
    // -> 1. Block (1,0): no alpha, so the plain mean of (9,9,9) x 3 and (3,5,7): (30+2)/4 = 8, (32+2)/4 = 8,
    // (34+2)/4 = 9. Block (2,0): two pixels; alpha (128 + 255 + 1) / 2 = 192; red (100*128 + 200*255 + 191) /
    // 383 = 167. Block (0,1): one row of two pixels; alpha (4 + 5 + 1) / 2 = 5; red (40 + 250 + 4) / 9 = 32.
    Picture want;
    // Sides round up: 5 / 2 gives 3 columns and 3 / 2 gives 2 rows, the last of each holding
    // partial blocks.
    want.width = 3;
    want.height = 2;
    // The green pixel in block (0,0) has alpha 0 and so must not tint it. Block (1,1) has no alpha
    // either and takes the plain mean of its two pixels: (1+4+1)/2 = 3, (2+5+1)/2 = 4, (3+6+1)/2 =
    // 5. Block (2,1) is one empty pixel.
    want.pixels = {{254, 0, 1, 64}, {8, 8, 9, 0}, {167, 117, 67, 192},
                   {32, 42, 52, 5}, {3, 4, 5, 0}, {0, 0, 0, 0}};
    ExpectPicture(out, want);
    // The same output is held against Reduce, which ties the helper that the other tests rely on
    // to the values worked out by hand above.
    ExpectPicture(out, Reduce(input, 2));
}

// Keyframes: frames between two keys take the straight line between them, rounded to 16.16
// half away from zero; frames outside the keys hold the nearest key.
TEST_F(ToolTest, KeyframesInterpolateAndHold) {
    const Picture input = SoftPicture(24, 18, 5);
    // The five inputs are the same picture, so differences between the outputs come from the
    // keyframes alone.
    for (int n = 0; n <= 4; ++n) WritePicture(Path("in" + std::to_string(n) + ".png"), input);
    RunOk({"--frames", "0-4", "--distance", "0@1,10@4", "--blur", "3@1,1@3", "--layer",
           Path("in%d.png").string(), Path("out%d.png").string()});
    // Frame 2: distance 10/3 = 218453.33/65536 -> 218453; blur 2 exactly.
    struct Expected {
        int frame;
        double distance, blur;
    };
    // Distance has keys at frames 1 and 4, blur at 1 and 3, so each holds at different frames.
    // Frame 0 lies before both first keys. Frame 3 has distance 20/3 = 436906.67/65536, rounded to
    // 436907, and sits on the last blur key; frame 4 holds blur 1.
    const Expected expected[] = {
        {0, 0, 3}, {1, 0, 3}, {2, 218453 / 65536.0, 2}, {3, 436907 / 65536.0, 1}, {4, 10, 1},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE("frame " + std::to_string(e.frame));
        Look look;
        look.distance = e.distance;
        look.blur = e.blur;
        ExpectLayerFile(ReadPicture(Path("out" + std::to_string(e.frame) + ".png")),
                        ExpectLayer(input, look));
    }
}

// The writer's settings change the file, never the pixels; a picture tall enough to be
// compressed in many strips reads back exactly at every level and filter.
TEST_F(ToolTest, EveryWriterSettingKeepsThePixels) {
    Picture input = SoftPicture(301, 203, 8);
    // Red wraps to 0 at column 256, since the picture is 301 wide; green stays below 203. The
    // alpha from SoftPicture is kept.
    for (int32_t y = 0; y < input.height; ++y)  // smooth colours, so that the levels differ
        for (int32_t x = 0; x < input.width; ++x)
            input.At(x, y) = Rgba{uint8_t(x), uint8_t(y), 40, input.At(x, y).a};
    WritePicture(Path("in.png"), input);
    // The files are kept in loop order, so the first is level 0 with filter sub and the last is
    // level 9 with filter none. The size checks below depend on that order.
    std::vector<std::vector<uint8_t>> files;
    for (const char* level : {"0", "1", "2", "9"}) {
        for (const char* filter : {"sub", "none"}) {
            SCOPED_TRACE(std::string("level ") + level + ", filter " + filter);
            RunOk({"--opacity", "0", "--png-level", level, "--png-filter", filter, Path("in.png"),
                   Path("out.png")});
            ExpectPicture(ReadPicture(Path("out.png")), input);
            files.push_back(FileBytes(Path("out.png")));
        }
    }
    // Each row is one filter byte and 301 x 4 channel bytes, 1205 in all; 203 rows make 244615. A
    // stored file cannot be smaller than this, and the level 9 file must stay below three quarters
    // of it, 183461.
    const size_t raw = (size_t{1} + 301 * 4) * 203;
    EXPECT_GE(files.front().size(), raw) << "level 0 stores";
    EXPECT_LT(files.back().size(), raw * 3 / 4) << "level 9 compresses";
}

// Every PNG layout is read as straight 8-bit RGBA; at opacity 0 the composite is the input as
// read, so the output shows exactly what was decoded.
struct FormatCase {
    // The name becomes part of the test's name, and decoded lists the pixels row by row, width x
    // height of them.
    const char* name;
    PngLayout layout;
    std::vector<Rgba> decoded;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.name;
}

class FormatTest : public ToolTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatTest, IsReadAsStraightRgba8) {
    const FormatCase& c = GetParam();
    WritePng(Path("in.png"), c.layout);
    // A 16-bit file is written at its own depth unless 8 bits are asked for.
    RunOk({"--depth", "8", "--opacity", "0", Path("in.png"), Path("out.png")});
    // The expected size comes from the layout itself, so a wrong sample count in the table shows
    // up as a wrong height.
    Picture want;
    want.width = c.layout.width;
    want.height = c.layout.height;
    want.pixels = c.decoded;
    ExpectPicture(ReadPicture(Path("out.png")), want);
}

PngLayout Layout(int colourType, int bitDepth, int32_t width, std::vector<uint16_t> samples,
             bool interlaced = false) {
    PngLayout layout;
    layout.colourType = colourType;
    layout.bitDepth = bitDepth;
    layout.width = width;
    // The height follows from the sample count: eight samples at width 2 with four channels are 8
    // / 2 / 4 = 1 row. Grey and palette pixels take one sample, grey with alpha two, RGB three,
    // RGBA four. The divisions drop a remainder silently, so the count must be a whole number of
    // rows.
    layout.height = static_cast<int32_t>(samples.size()) / width /
                  (colourType == 0 || colourType == 3 ? 1
                   : colourType == 4                  ? 2
                   : colourType == 2                  ? 3
                                                      : 4);
    // The move has to follow the height computation, which still reads the size of samples.
    layout.samples = std::move(samples);
    layout.interlaced = interlaced;
    return layout;
}

PngLayout WithKey(PngLayout layout, std::vector<uint16_t> key) {
    // The key is given at the file's own depth, with one value for grey and three for RGB. A pixel
    // equal to it reads back with alpha 0 but keeps its colour: grey 7 of 15 becomes 119, 119,
    // 119, 0.
    layout.key = std::move(key);
    return layout;
}

PngLayout WithPalette(PngLayout layout, std::vector<Rgba> palette) {
    layout.palette = std::move(palette);
    return layout;
}

// 16 to 8 bits: v x 255 / 65535, rounded.
uint8_t From16(uint16_t v) {
    // 65535 / 255 is 257, so 0x0080 = 128 gives 0.498 and rounds to 0, while 0x0081 = 129 gives
    // 0.502 and rounds to 1. Taking just the high byte would make both 0. As 257 is odd, no value
    // falls exactly halfway.
    return static_cast<uint8_t>(std::lround(v * 255.0 / 65535.0));
}

// A 9 x 9 interlaced picture, every pass holding pixels.
PngLayout InterlacedRgba() {
    std::vector<uint16_t> samples;
    // The largest i is 80, so i * 3 stops at 240 and 255 - i at 175; the other two channels pass
    // 255 and need the remainder.
    for (int i = 0; i < 81; ++i)
        samples.insert(samples.end(),
                       {uint16_t(i * 3), uint16_t(255 - i), uint16_t(i * 7 % 256), uint16_t(i * 11 % 256)});
    return Layout(6, 8, 9, samples, true);
}

std::vector<Rgba> InterlacedRgbaDecoded() {
    std::vector<Rgba> pixels;
    // These formulas repeat those of InterlacedRgba in plain row order and must change together
    // with them; pixels put in the wrong place by de-interlacing then differ.
    for (int i = 0; i < 81; ++i)
        pixels.push_back(Rgba{uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 7 % 256), uint8_t(i * 11 % 256)});
    return pixels;
}

// Grey below 8 bits is stretched to the full range: 1 of 1 becomes 255, and 5 of 15 becomes 5 x 17
// = 85. The 16-bit values sit around the rounding limits, and in grey_alpha16 an alpha of 0x0001
// rounds to 0 while the colour stays 255.
const FormatCase kFormats[] = {
    {"rgba8", Layout(6, 8, 2, {1, 2, 3, 4, 250, 251, 252, 253}), {{1, 2, 3, 4}, {250, 251, 252, 253}}},
    {"rgb8_opaque", Layout(2, 8, 2, {10, 20, 30, 40, 50, 60}), {{10, 20, 30, 255}, {40, 50, 60, 255}}},
    {"rgba16_rounded",
     Layout(6, 16, 3,
          {0x8080, 0x807F, 0xFFFF, 0x0080, 0x0081, 0x017F, 0x0000, 0x7FFF, 0x1234, 0xABCD, 0xFF7F, 0xFF80}),
     {{From16(0x8080), From16(0x807F), 255, From16(0x0080)},
      {From16(0x0081), From16(0x017F), 0, From16(0x7FFF)},
      {From16(0x1234), From16(0xABCD), From16(0xFF7F), From16(0xFF80)}}},
    {"rgb16_with_key",
     WithKey(Layout(2, 16, 2, {0x1000, 0x2000, 0x3000, 0xFFFF, 0x0101, 0x8000}), {0x1000, 0x2000, 0x3000}),
     {{From16(0x1000), From16(0x2000), From16(0x3000), 0}, {255, 1, From16(0x8000), 255}}},
    {"grey1", Layout(0, 1, 3, {1, 0, 1}), {{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}}},
    {"grey4_with_key",
     WithKey(Layout(0, 4, 3, {5, 15, 7}), {7}),
     {{85, 85, 85, 255}, {255, 255, 255, 255}, {119, 119, 119, 0}}},
    {"grey8", Layout(0, 8, 2, {0, 200}), {{0, 0, 0, 255}, {200, 200, 200, 255}}},
    {"grey_alpha16",
     Layout(4, 16, 2, {0x4000, 0xC000, 0xFFFF, 0x0001}),
     {{From16(0x4000), From16(0x4000), From16(0x4000), From16(0xC000)}, {255, 255, 255, 0}}},
    {"palette4_short_trns",
     WithPalette(Layout(3, 4, 4, {0, 1, 2, 1}), {{10, 20, 30, 0}, {40, 50, 60, 128}, {70, 80, 90, 255}}),
     {{10, 20, 30, 0}, {40, 50, 60, 128}, {70, 80, 90, 255}, {40, 50, 60, 128}}},
    {"rgba8_interlaced", InterlacedRgba(), InterlacedRgbaDecoded()},
    {"palette8_interlaced",
     WithPalette(Layout(3, 8, 3, {2, 0, 1, 1, 2, 0, 0, 1, 2}, true),
                 {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}}),
     {{9, 10, 11, 12},
      {1, 2, 3, 4},
      {5, 6, 7, 8},
      {5, 6, 7, 8},
      {9, 10, 11, 12},
      {1, 2, 3, 4},
      {1, 2, 3, 4},
      {5, 6, 7, 8},
      {9, 10, 11, 12}}},
};

INSTANTIATE_TEST_SUITE_P(Layouts, FormatTest, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                             // GoogleTest accepts letters, digits and underscores here and needs
                             // the names to be unique, which limits what the name field may hold.
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vmx::testing
