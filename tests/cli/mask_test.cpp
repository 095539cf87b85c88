// vmx-render's --mask, --mask-invert and --mix: the masked, mixed composite against the plain
// composite and the input blended directly, every kind of mask file, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/cli/expected_frame.h"
#include "tests/cli/tool_fixture.h"

namespace vmx::testing {
namespace {

// source + (effect - source) x mask / 255 x mix / 65536, rounded to the nearest, halves up,
// in signed 64-bit arithmetic (the program works unsigned, in another arrangement).
uint8_t Blend(int64_t source, int64_t effect, int64_t mask, int64_t mix16) {
    // The weight is mask x mix16 out of 255 x 65536 = 16711680. Source 100, effect 200, mask 128
    // and mix16 32768 add 100 x 128 x 32768 / 16711680 = 25.1 to the source, and the result is
    // 125.
    const int64_t full = 255 * 65536;
    // Doubling both sides turns the added half into a whole number, so no fraction is lost. With
    // mask up to 255 and mix16 up to 65536 the sum is never negative, so the division truncates
    // downwards.
    const int64_t twice = 2 * (source * full + (effect - source) * mask * mix16) + full;
    return static_cast<uint8_t>(twice / (2 * full));
}

Rgba Blend(Rgba s, Rgba e, int64_t mask, int64_t mix16) {
    return {Blend(s.r, e.r, mask, mix16), Blend(s.g, e.g, mask, mix16), Blend(s.b, e.b, mask, mix16),
            Blend(s.a, e.a, mask, mix16)};
}

// A mask file of every layout the option takes: its level at each pixel, and how it is stored.
enum class MaskKind { Alpha, Grey, Colour };

struct MaskFile {
    std::vector<uint8_t> levels;  // what the program should read from it
    PngLayout layout;
};

MaskFile MakeMask(int32_t w, int32_t h, MaskKind kind) {
    MaskFile m;
    m.layout.width = w, m.layout.height = h;
    for (int32_t y = 0; y < h; ++y) {
        // The first four columns are 0 and the last four 255; between them the level is the ramp
        // plus 37 a row, wrapped at 256. At x 20, y 22 and width 41, 5100 / 41 gives 124, plus 814
        // is 938, and 938 % 256 is 170.
        for (int32_t x = 0; x < w; ++x) {
            // A ramp across, steps down, and a band of full and of none.
            const uint8_t level = x < 4        ? 0
                                  : x >= w - 4 ? 255
                                               : static_cast<uint8_t>((x * 255 / w + y * 37) % 256);
            switch (kind) {
                case MaskKind::Alpha:  // colour noise that must not count
                    m.layout.colourType = 6;
                    m.layout.samples.insert(m.layout.samples.end(),
                                            {uint16_t(x * 5 % 256), uint16_t(y * 9 % 256), 77, level});
                    m.levels.push_back(level);
                    break;
                case MaskKind::Grey:
                    m.layout.colourType = 0;
                    m.layout.samples.push_back(level);
                    m.levels.push_back(level);
                    break;
                case MaskKind::Colour: {  // Rec. 709's weights, rounded
                    // Red rises with the level while green falls, so a reader that took red alone
                    // or a plain mean would get other levels. Level 100 in row 2 gives 100, 155
                    // and 22, a weighted sum of 1337044, and with 5000 added for rounding, 134.
                    m.layout.colourType = 2;
                    const uint16_t r = level, g = static_cast<uint16_t>(255 - level),
                                   b = static_cast<uint16_t>(y * 11 % 256);
                    m.layout.samples.insert(m.layout.samples.end(), {r, g, b});
                    m.levels.push_back(static_cast<uint8_t>((2126 * r + 7152 * g + 722 * b + 5000) / 10000));
                    break;
                }
            }
        }
    }
    return m;
}

struct MaskCase {
    const char* name;
    MaskKind kind;
    bool invert;
    const char* mix;  // as typed; nullptr: not given
    // The mix in 65536ths, rounded to the nearest: 0.3 x 65536 = 19660.8 gives 19661. Without
    // --mix the weight is full, 65536.
    int64_t mix16;
};

// Each test starts from in.png and its composite without mask or mix. plain_ belongs to distance 4
// and blur 3, so a test that compares with it must pass the same two options; input_ is built
// before SetUp, which writes it out.
class MaskTest : public ToolTest {
  protected:
    void SetUp() override {
        WritePicture(Path("in.png"), input_);
        RunOk({"--distance", "4", "--blur", "3", Path("in.png"), Path("plain.png")});
        plain_ = ReadPicture(Path("plain.png"));
    }
    static constexpr int32_t kW = 41, kH = 23;
    Picture input_ = SoftPicture(kW, kH, 5);
    Picture plain_;
};

TEST_F(MaskTest, TheMaskedMixedCompositeIsTheInputBlendedWithThePlainOne) {
    const MaskCase cases[] = {
        {"alpha", MaskKind::Alpha, false, nullptr, 65536},
        {"alpha inverted, mix 0.5", MaskKind::Alpha, true, "0.5", 32768},
        {"grey, mix 0.25", MaskKind::Grey, false, "0.25", 16384},
        {"grey inverted", MaskKind::Grey, true, "1", 65536},
        {"colour, mix 0.3", MaskKind::Colour, false, "0.3", 19661},
        {"colour, mix 0", MaskKind::Colour, false, "0", 0},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.name);
        const MaskFile mask = MakeMask(kW, kH, c.kind);
        WritePng(Path("mask.png"), mask.layout);
        std::vector<std::string> args{"--distance", "4", "--blur", "3", "--mask", Path("mask.png")};
        if (c.invert) args.push_back("--mask-invert");
        if (c.mix != nullptr) args.insert(args.end(), {"--mix", c.mix});
        args.insert(args.end(), {Path("in.png"), Path("out.png")});
        RunOk(args);
        const Picture got = ReadPicture(Path("out.png"));
        ASSERT_EQ(got.width, kW);
        ASSERT_EQ(got.height, kH);
        int wrong = 0;
        for (int32_t y = 0; y < kH; ++y) {
            for (int32_t x = 0; x < kW; ++x) {
                // Levels are stored row by row, as MakeMask pushed them, and inverting takes the
                // complement: 170 becomes 85.
                int64_t level = mask.levels[static_cast<size_t>(y) * kW + x];
                if (c.invert) level = 255 - level;
                const Rgba want = Blend(input_.At(x, y), plain_.At(x, y), level, c.mix16);
                // The && counts a pixel only when it differs, and just the first three are named;
                // a wrong formula could otherwise print up to 41 x 23 = 943 failures for one case.
                if (!(got.At(x, y) == want) && ++wrong <= 3) ADD_FAILURE() << "pixel " << x << "," << y;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(MaskTest, MixZeroAndAnEmptyMaskGiveTheInputAndMixOneTheComposite) {
    RunOk({"--distance", "4", "--blur", "3", "--mix", "0", Path("in.png"), Path("none.png")});
    EXPECT_EQ(ReadPicture(Path("none.png")).pixels, input_.pixels);
    // Colour type 4 stores two samples a pixel, grey then alpha, so the vector holds 2 x 943 zeros
    // and the even indices are the greys raised to 255 below.
    PngLayout clear{kW, kH, 4, 8, false, std::vector<uint16_t>(size_t{kW} * kH * 2, 0),
                    {}, {}};                                                      // grey and alpha
    for (size_t i = 0; i < clear.samples.size(); i += 2) clear.samples[i] = 255;  // white, alpha 0
    WritePng(Path("clear.png"), clear);
    RunOk(
        {"--distance", "4", "--blur", "3", "--mask", Path("clear.png"), Path("in.png"), Path("cleared.png")});
    EXPECT_EQ(ReadPicture(Path("cleared.png")).pixels, input_.pixels) << "the alpha counts, not the grey";
    RunOk({"--distance", "4", "--blur", "3", "--mix", "1", Path("in.png"), Path("full.png")});
    EXPECT_EQ(ReadPicture(Path("full.png")).pixels, plain_.pixels);
}

TEST_F(MaskTest, APreviewReducesTheMaskAsItReducesTheInput) {
    const MaskFile mask = MakeMask(kW, kH, MaskKind::Alpha);
    WritePng(Path("mask.png"), mask.layout);
    // plain_ cannot serve here: it is full size and blurred by 3, so the composite is rendered
    // again at the reduced size.
    RunOk({"--downsample", "2", "--distance", "4", Path("in.png"), Path("plain2.png")});
    RunOk({"--downsample", "2", "--distance", "4", "--mask", Path("mask.png"), Path("in.png"),
           Path("out2.png")});
    Picture maskPicture{kW, kH, {}, {}};
    // Levels go in as alpha so that the mask passes through the same Reduce as the input; the
    // expected blend then uses the reduced level, not the level of one full-size pixel.
    for (uint8_t level : mask.levels) maskPicture.pixels.push_back(Rgba{0, 0, 0, level});
    const Picture reducedMask = Reduce(maskPicture, 2), reducedInput = Reduce(input_, 2);
    const Picture plain = ReadPicture(Path("plain2.png")), got = ReadPicture(Path("out2.png"));
    ASSERT_EQ(got.width, reducedInput.width);
    for (int32_t y = 0; y < got.height; ++y)
        for (int32_t x = 0; x < got.width; ++x)
            ASSERT_EQ(got.At(x, y),
                      Blend(reducedInput.At(x, y), plain.At(x, y), reducedMask.At(x, y).a, 65536))
                << x << "," << y;
}

TEST_F(MaskTest, ABadMaskIsRefusedInOneLine) {
    // One column short of the frame, 40 x 23 = 920 samples, so the size is what the program has to
    // refuse.
    PngLayout small{kW - 1, kH, 0, 8, false, std::vector<uint16_t>(size_t{kW - 1} * kH, 200), {}, {}};
    WritePng(Path("small.png"), small);
    WriteBytes(Path("text.png"), {'n', 'o', 't', '\n'});
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    };
    const Case cases[] = {
        {{"--mask", Path("small.png")}, 1, "the mask is 40 x 23 pixels, the frame"},
        {{"--mask", Path("text.png")}, 1, "not a PNG"},
        {{"--mask", Path("missing.png")}, 1, "missing.png"},
        {{"--mask-invert"}, 2, "--mask-invert inverts a mask"},
        {{"--mix", "1.5"}, 2, "the mix must be from 0 to 1"},
        {{"--mix", "0@1,-0.5@9"}, 2, "--mix -0.5"},
        {{
             "--mask=",
         },
         2,
         "--mask needs a file name"},
        {{"--layer", "--mix", "0.5"}, 2, "--layer writes the shadow layer alone"},
        {{"--mix", "0.5", "--depth", "16"}, 1, "--mask and --mix take 8-bit PNGs written as PNG only"},
    };
    for (const Case& c : cases) {
        // The options come first and the files last. out.png is shared by the cases, so one
        // wrongly accepted case also fails the check in those after it.
        std::vector<std::string> args = c.args;
        SCOPED_TRACE(args.front());
        args.insert(args.end(), {Path("in.png"), Path("out.png")});
        const RunResult result = Run(args);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(LineCount(result.err), 1) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_FALSE(std::filesystem::exists(Path("out.png")));
    }
}

TEST_F(MaskTest, TheMaskFileIsNeverTheOutput) {
    // The picture has the frame's size, so a size mismatch cannot be what refuses it, and the
    // bytes kept beforehand show that the file was not truncated before the refusal.
    WritePicture(Path("same.png"), SoftPicture(kW, kH, 8));
    const std::vector<uint8_t> before = FileBytes(Path("same.png"));
    const RunResult result = Run({"--mask", Path("same.png"), Path("in.png"), Path("same.png")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(LineCount(result.err), 1) << result.err;
    EXPECT_NE(result.err.find("is the mask file itself"), std::string::npos) << result.err;
    EXPECT_EQ(FileBytes(Path("same.png")), before);
}

}  // namespace
}  // namespace vmx::testing
