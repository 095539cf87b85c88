// Plates at their own depth, end to end: oiiotool makes EXR, TIFF, DPX and 16-bit PNG inputs
// from an 8-bit straight picture and reads vmx-render's outputs back (as float TIFF files, whose
// samples hold every half, 16-bit and float value exactly). Outside the shadow, and where the
// alpha is 0, every sample comes out as it went in; inside, within one 8-bit step of the 8-bit
// composite of the same picture.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"
#include "tests/cli/tool_fixture.h"

namespace vmx::testing {
namespace {

namespace fs = std::filesystem;

// Red, green, blue and alpha as floats, and any further channels, rows top down.
struct Samples {
    int32_t width = 0, height = 0;
    std::vector<float> rgba;
    // Four floats a pixel, which holds because Read asks for exactly R,G,B,A; c runs from 0 to 3
    // and nothing is checked here. At width 72, channel 3 of pixel (1, 2) is element (2 * 72 + 1)
    // * 4 + 3 = 583.
    float At(int32_t x, int32_t y, int c) const { return rgba[(size_t(y) * width + x) * 4 + size_t(c)]; }
};

// The tests make their inputs with Oiio, run the renderer on them, then look at the outputs in two
// ways: Info gives the header as text to search, Read and Channels give the sample values.
class PlatesTest : public ToolTest {
  protected:
    void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
        // LeakSanitizer's own tracer takes a segmentation fault at the exit of an instrumented
        // vmx-render that has loaded OpenImageIO, when this test starts it; its leak check is off
        // for these runs, the address checks stay.
        savedOptions_ = platform::Environment("ASAN_OPTIONS").value_or("");
        // Added behind a colon so that options already set stay in force: "a=1" becomes
        // "a=1:detect_leaks=0".
        platform::SetEnvironment("ASAN_OPTIONS",
                                 savedOptions_ + (savedOptions_.empty() ? "" : ":") + "detect_leaks=0");
#endif
        // A fatal failure in SetUp keeps the test body from running, so a missing oiiotool fails
        // each test here and does not pass it by.
        const std::optional<fs::path> found = FindOnPath("oiiotool");
        ASSERT_TRUE(found) << "oiiotool (Debian's openimageio-tools) is not installed";
        oiiotool_ = found->string();
    }

#ifdef __SANITIZE_ADDRESS__
    void TearDown() override {
        // GoogleTest calls TearDown even after a failed SetUp, so the variable is put back in that
        // case too and the change does not reach later tests in this process.
        platform::SetEnvironment("ASAN_OPTIONS", savedOptions_);
        ToolTest::TearDown();
    }
    std::string savedOptions_;
#endif

    // A failed oiiotool run is recorded but does not stop the test, since the ASSERT macros cannot
    // be used in a function that returns a value. Later failures in the same test may only follow
    // from this one.
    RunResult Oiio(const std::vector<std::string>& args) const {
        const RunResult result = RunProgram(oiiotool_, args, dir_);
        EXPECT_EQ(result.exitCode, 0) << "oiiotool failed: " << result.err << result.out;
        return result;
    }

    std::string Info(const fs::path& file) const { return Oiio({"--info", "-v", file.string()}).out; }

    // The channels of file (straight as stored, the data window alone) as floats, through an
    // uncompressed float TIFF that oiiotool writes: every half, 16-bit and float sample exactly.
    std::vector<float> Channels(const fs::path& file, const std::string& channels, int32_t* width,
                                int32_t* height) const {
        // One name for every call: each read-back overwrites the last, so the values are returned
        // and the file is not to be relied on afterwards.
        const fs::path tif = Path("read-back.tif");
        // The attribute keeps oiiotool from premultiplying straight colour on reading. Moving the
        // origin to 0,0 and making the display window equal to the data window leaves just the
        // stored pixels. Without compression and with channels interleaved, the strips are plain
        // rows of floats that can be copied out below.
        Oiio({"--iconfig", "oiio:UnassociatedAlpha", "1", file.string(), "--origin", "+0+0", "--fullpixels",
              "--ch", channels, "-d", "float", "--compression", "none", "--planarconfig", "contig", "-o",
              tif.string()});
        const std::vector<uint8_t> bytes = FileBytes(tif);
        // Values are put together low byte first, as the header check below demands. at() throws
        // on an offset past the end, so a short file ends the test with an exception and not with
        // a stray read.
        const auto u16 = [&](size_t at) { return uint32_t(bytes.at(at)) | uint32_t(bytes.at(at + 1)) << 8; };
        const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
        EXPECT_EQ(u32(0), 0x002A4949u) << "a little-endian TIFF";
        // Bytes 4 to 7 of a TIFF hold the offset of its first directory: a 16-bit entry count,
        // then entries of 12 bytes each.
        const size_t ifd = u32(4);
        uint32_t stripCount = 0, offsets = 0, offsetType = 0, samples = 1, rowsPerStrip = 0;
        for (uint32_t i = 0, n = u16(ifd); i < n; ++i) {
            // Within an entry the tag is at 0, the type at 2, the count at 4 and the value, or the
            // offset of the values, at 8. Entry 3 of a directory at 8 starts at 8 + 2 + 36 = 46.
            const size_t entry = ifd + 2 + i * 12;
            const uint32_t tag = u16(entry), type = u16(entry + 2), count = u32(entry + 4);
            // Type 3 is a 16-bit number; a single one fills only the first two bytes of the field,
            // so the other two are not read.
            const uint32_t value = type == 3 && count == 1 ? u16(entry + 8) : u32(entry + 8);
            if (tag == 256) *width = int32_t(value);
            if (tag == 257) *height = int32_t(value);
            if (tag == 277) samples = value;
            if (tag == 278) rowsPerStrip = value;
            if (tag == 273) stripCount = count, offsets = value, offsetType = type;
        }
        // With one strip the entry's value is the strip's offset itself; with more it is where the
        // table of offsets lies, with 2 or 4 bytes an offset by its type.
        const auto stripOffset = [&](uint32_t i) {
            if (stripCount == 1) return offsets;
            return offsetType == 3 ? u16(offsets + i * 2) : u32(offsets + i * 4);
        };
        std::vector<float> values(size_t(*width) * size_t(*height) * samples);
        // Floats in a full strip. A file may state more rows per strip than the picture has, so
        // the height caps it.
        const size_t perStrip =
            size_t(std::min<uint32_t>(rowsPerStrip, uint32_t(*height))) * size_t(*width) * samples;
        for (uint32_t i = 0; i < stripCount; ++i) {
            // The last strip may be shorter. For 72 x 54 with four channels and 16 rows a strip, a
            // full strip is 4608 floats, and the fourth gets 15552 - 3 * 4608 = 1728, which is 6
            // rows.
            const size_t count = std::min(perStrip, values.size() - i * perStrip);
            EXPECT_LE(stripOffset(i) + count * 4, bytes.size());
            // memcpy, as a strip need not start at an address aligned for float. The bytes are
            // taken as they are, so the machine has to be little-endian like the file.
            std::memcpy(&values[i * perStrip], &bytes[stripOffset(i)], count * sizeof(float));
        }
        return values;
    }

    // Naming the channels fixes their order whatever order the file stores them in, which At
    // depends on. Colour stays straight or premultiplied as the file has it.
    Samples Read(const fs::path& file) const {
        Samples s;
        s.rgba = Channels(file, "R,G,B,A", &s.width, &s.height);
        return s;
    }

    std::string oiiotool_;
};

// Stricter than ==: 0.0 and -0.0 differ, while a NaN matches a NaN of the same bits. That is what
// "comes out as it went in" needs.
bool SameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof(float)) == 0;
}

// The base picture: soft edges over every alpha, written as an 8-bit straight PNG.
constexpr int32_t kWidth = 72, kHeight = 54;

struct Format {
    const char* name;
    const char* file;
    std::vector<std::string> make;  // oiiotool's arguments between the PNG (read straight, as float) and -o
    bool straight;                  // the plate's colour is straight, not premultiplied
    const char* depth;              // what oiiotool --info says of the output
};

// In each row, straight has to agree with make: the rows with --premult are the ones marked false,
// and the expected colour is computed from that. The name "TIFF 8" is also compared in the test
// below, so renaming that row changes how it is checked.
const Format kFormats[] = {
    {"EXR half", "plate.exr", {"--premult", "-d", "half", "--compression", "zip"}, false, "half openexr"},
    {"EXR float", "plate.exr", {"--premult", "-d", "float", "--compression", "piz"}, false, "float openexr"},
    {"TIFF 16", "plate.tif", {"-d", "uint16"}, true, "uint16 tiff"},
    {"TIFF 8", "plate.tif", {"-d", "uint8"}, true, "uint8 tiff"},
    {"DPX 16", "plate.dpx", {"-d", "uint16"}, true, "uint16 dpx"},
    {"PNG 16", "plate.png", {"-d", "uint16"}, true, "uint16 png"},
};

// The 8-bit composite is the reference for colour, and the separate shadow layer tells which
// pixels the shadow reaches. Each format is then made from the same picture, rendered with the
// same settings and compared with both.
TEST_F(PlatesTest, EveryDepthKeepsThePlateOutsideTheShadowAndFollowsTheEightBitCompositeInside) {
    const Picture base = SoftPicture(kWidth, kHeight, 11);
    WritePicture(Path("base.png"), base);
    const std::vector<std::string> settings = {"--distance", "6",   "--blur",  "4",
                                               "--angle",    "135", "--color", "204060"};
    const auto render = [&](std::vector<std::string> args) {
        args.insert(args.begin(), settings.begin(), settings.end());
        // After the insert, args[settings.size()] is the caller's first own argument. The layer is
        // rendered without --opacity 80; the composites all get it, so the reference and the
        // plates are made alike.
        if (args[settings.size()] != "--layer") args.insert(args.begin(), {"--opacity", "80"});
        RunOk(args);
    };
    render({Path("base.png"), Path("ref8.png")});
    render({"--layer", Path("base.png"), Path("layer8.png")});
    const Picture ref8 = ReadPicture(Path("ref8.png")), layer8 = ReadPicture(Path("layer8.png"));
    // The offset is dereferenced for every pixel below, so the test cannot go on without it.
    ASSERT_TRUE(layer8.offset);

    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        const fs::path plate = Path(f.file), out = Path(std::string("out-") + f.file);
        std::vector<std::string> make = {"--iconfig", "oiio:UnassociatedAlpha", "1", "-i:type=float",
                                         Path("base.png")};
        make.insert(make.end(), f.make.begin(), f.make.end());
        make.insert(make.end(), {"-o", plate.string()});
        Oiio(make);
        render({plate, out});
        EXPECT_NE(Info(out).find(f.depth), std::string::npos) << Info(out);

        const Samples in = Read(plate), got = Read(out);
        ASSERT_EQ(got.width, kWidth);
        ASSERT_EQ(got.height, kHeight);
        int64_t shaded = 0, kept = 0;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                // From picture to layer coordinates. The layer has its own size and position, so
                // the result can lie outside it: with an offset of 5, x = 3 gives -2, which counts
                // as no shadow.
                const int32_t lx = x - layer8.offset->first, ly = y - layer8.offset->second;
                const bool underShadow =
                    lx >= 0 && ly >= 0 && lx < layer8.width && ly < layer8.height && layer8.At(lx, ly).a != 0;
                const Rgba b = base.At(x, y);
                // A pixel with alpha 0 has to keep even its hidden colour, shadow or not. The
                // comparison is with the plate as read back, not with the PNG, so rounding done
                // while making the plate does not count.
                if (!underShadow || b.a == 0) {
                    ++kept;
                    for (int c = 0; c < 4; ++c)
                        ASSERT_TRUE(SameBits(got.At(x, y, c), in.At(x, y, c)))
                            << "pixel " << x << ", " << y << " channel " << c << ": " << in.At(x, y, c)
                            << " became " << got.At(x, y, c);
                    continue;
                }
                ++shaded;
                // Inside the shadow only the colour may change; the alpha has to keep its very
                // bits.
                ASSERT_TRUE(SameBits(got.At(x, y, 3), in.At(x, y, 3))) << "the alpha at " << x << ", " << y;
                const Rgba r = ref8.At(x, y);
                const uint8_t want[3] = {r.r, r.g, r.b};
                for (int c = 0; c < 3; ++c) {
                    // The 8-bit composite as the sample the plate holds: premultiplied in an EXR.
                    const double expected = f.straight ? want[c] : want[c] * (b.a / 255.0);
                    // An 8-bit plate has to match the 8-bit composite exactly, once v / 255 is
                    // scaled back and rounded. The others may differ by one 8-bit step: in an EXR,
                    // composite 100 at alpha 128 is expected as 50.2, so 49.2 to 51.2 passes.
                    if (std::string(f.name) == "TIFF 8")
                        ASSERT_EQ(std::lround(got.At(x, y, c) * 255.0), want[c])
                            << "pixel " << x << ", " << y;
                    else
                        ASSERT_NEAR(got.At(x, y, c) * 255.0, expected, 1.0)
                            << "pixel " << x << ", " << y << " channel " << c;
                }
            }
        // Of the 3888 pixels enough have to fall on each side, or a shadow that missed the picture
        // or covered it all would leave one of the branches untested.
        EXPECT_GT(shaded, 200);
        EXPECT_GT(kept, 50);
    }
}

TEST_F(PlatesTest, DepthOptionWritesTheAskedDepthAndPngTakesSixteenForFloat) {
    WritePicture(Path("base.png"), SoftPicture(40, 30, 3));
    Oiio({Path("base.png"), "-d", "half", "-o", Path("plate.exr")});
    // The output path has to come last in args, as the loop asks for the info of args.back(). The
    // third case gives no --depth: the half plate goes to a PNG, which has no float samples, and
    // comes out with 16 bits.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--depth", "float", Path("plate.exr"), Path("f.exr")}, "float openexr"},
        {{"--depth", "16", Path("plate.exr"), Path("s.tif")}, "uint16 tiff"},
        {{Path("plate.exr"), Path("p.png")}, "uint16 png"},
        {{"--depth", "half", Path("base.png"), Path("h.exr")}, "half openexr"},
        {{"--depth", "16", Path("base.png"), Path("s.png")}, "uint16 png"},
    };
    for (const auto& c : cases) {
        RunOk(c.args);
        EXPECT_NE(Info(c.args.back()).find(c.says), std::string::npos)
            << c.args.back() << ": " << Info(c.args.back());
    }
    // A wrong option value ends with exit code 2 and a message listing the depths, unlike an
    // unreadable input, which ends with 1.
    const RunResult bad = Run({"--depth", "12", Path("plate.exr"), Path("x.exr")});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("8, 16, half or float"), std::string::npos) << bad.err;
}

// The composite is the data window's: the same pixels composite alike wherever the window
// lies, and the windows come out as they went in.
TEST_F(PlatesTest, DataWindowsSmallerLargerAndOffsetAreKept) {
    WritePicture(Path("base.png"), SoftPicture(48, 36, 5));
    Oiio({Path("base.png"), "-d", "half", "-o", Path("plain.exr")});
    RunOk({Path("plain.exr"), Path("plain-out.exr")});
    // The reference is the same picture with its data window at the origin.
    const Samples want = Read(Path("plain-out.exr"));
    // The picture is 48 x 36 throughout. At +10+7 it lies within 80 x 60; at -6-4 it reaches 42 x
    // 32 and so covers the 32 x 24 display window; at +100+200 it sticks out of its display window
    // by 10 to the right and below.
    const struct {
        const char* what;
        const char* origin;
        const char* full;
        const char* dataLine;
        const char* fullLine;
    } cases[] = {
        {"smaller, inside", "+10+7", "80x60+0+0", "pixel data origin: x=10, y=7",
         "full/display size: 80 x 60"},
        {"larger", "-6-4", "32x24+0+0", "pixel data origin: x=-6, y=-4", "full/display size: 32 x 24"},
        {"offset", "+100+200", "48x36+90+190", "pixel data origin: x=100, y=200",
         "full/display origin: 90, 190"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Oiio({Path("plain.exr"), "--origin", c.origin, "--fullsize", c.full, "-o", Path("window.exr")});
        RunOk({Path("window.exr"), Path("window-out.exr")});
        const std::string info = Info(Path("window-out.exr"));
        EXPECT_NE(info.find(c.dataLine), std::string::npos) << info;
        EXPECT_NE(info.find(c.fullLine), std::string::npos) << info;
        const Samples got = Read(Path("window-out.exr"));
        // Read moves every data window to 0,0, so this compares pixels alone and the position
        // rests on the info lines above. The sizes have to match first, as memcmp reads want's
        // length from both.
        ASSERT_EQ(got.rgba.size(), want.rgba.size());
        EXPECT_EQ(std::memcmp(got.rgba.data(), want.rgba.data(), want.rgba.size() * sizeof(float)), 0);
    }
}

TEST_F(PlatesTest, LayerToExrPutsItsPositionInTheDataWindow) {
    WritePicture(Path("base.png"), SoftPicture(40, 30, 9));
    RunOk({"--layer", "--distance", "9", Path("base.png"), Path("layer.png")});
    const Picture layer8 = ReadPicture(Path("layer.png"));
    ASSERT_TRUE(layer8.offset);
    // A 40 x 30 data window at 20,30 in a 100 x 100 display window, so that the input's own origin
    // has to show up in the layer's position.
    Oiio({Path("base.png"), "-d", "half", "--origin", "+20+30", "--fullsize", "100x100+0+0", "-o",
          Path("in.exr")});
    RunOk({"--layer", "--distance", "9", Path("in.exr"), Path("layer.exr")});
    const std::string info = Info(Path("layer.exr"));
    // The layer's offset counts from the input's first stored pixel, so the two add up: an offset
    // of -3, 5 would give x=17, y=35.
    EXPECT_NE(info.find("pixel data origin: x=" + std::to_string(20 + layer8.offset->first) +
                        ", y=" + std::to_string(30 + layer8.offset->second)),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("full/display size: 100 x 100"), std::string::npos) << info;
    // From a PNG, the display window is the input's picture.
    RunOk({"--layer", "--distance", "9", Path("base.png"), Path("from-png.exr")});
    const std::string fromPng = Info(Path("from-png.exr"));
    EXPECT_NE(fromPng.find("pixel data origin: x=" + std::to_string(layer8.offset->first) +
                           ", y=" + std::to_string(layer8.offset->second)),
              std::string::npos)
        << fromPng;
    EXPECT_NE(fromPng.find("full/display size: 40 x 30"), std::string::npos) << fromPng;
    const Samples got = Read(Path("layer.exr"));
    // At does not check its arguments, so the sizes have to agree before the loop.
    ASSERT_EQ(got.width, layer8.width);
    ASSERT_EQ(got.height, layer8.height);
    // A half just below 1 can be about 0.06 of an 8-bit step off its value. The limit of 0.2
    // leaves room for that rounding and still catches an alpha that is a whole step out.
    for (int32_t y = 0; y < got.height; ++y)
        for (int32_t x = 0; x < got.width; ++x)
            ASSERT_NEAR(got.At(x, y, 3) * 255.0F, layer8.At(x, y).a, 0.2) << x << ", " << y;
}

TEST_F(PlatesTest, MetadataAndOtherChannelsPassThrough) {
    WritePicture(Path("base.png"), SoftPicture(32, 24, 2));
    // Z=0.25 adds a fifth channel filled with that value. The attributes are of different types, a
    // timecode, a rational and an array of floats, so that each kind is seen to get through.
    Oiio({Path("base.png"), "--ch", "R,G,B,A,Z=0.25", "--attrib:type=timecode", "smpte:TimeCode",
          "01:02:03:04", "--attrib:type=rational", "FramesPerSecond", "25/1", "--attrib:type=float[8]",
          "chromaticities", "0.64,0.33,0.3,0.6,0.15,0.06,0.3127,0.329", "-d", "half", "--compression", "piz",
          "-o", Path("meta.exr")});
    RunOk({Path("meta.exr"), Path("kept.exr")});
    // The same plate twice: without the option the output keeps the input's piz, with it zip
    // replaces piz and the other metadata still has to stay.
    RunOk({"--compression", "zip", Path("meta.exr"), Path("zip.exr")});
    const std::string kept = Info(Path("kept.exr")), zip = Info(Path("zip.exr"));
    for (const char* line :
         {"channel list: R, G, B, A, Z", "smpte:TimeCode: 01:02:03:04", "FramesPerSecond: 25/1",
          "chromaticities: 0.64, 0.33, 0.3, 0.6, 0.15, 0.06, 0.3127, 0.329"}) {
        EXPECT_NE(kept.find(line), std::string::npos) << line << "\n" << kept;
        EXPECT_NE(zip.find(line), std::string::npos) << line << "\n" << zip;
    }
    EXPECT_NE(kept.find("compression: \"piz\""), std::string::npos) << kept;
    EXPECT_NE(zip.find("compression: \"zip\""), std::string::npos) << zip;
    int32_t w = 0, h = 0;
    const std::vector<float> in = Channels(Path("meta.exr"), "Z", &w, &h);
    const std::vector<float> out = Channels(Path("kept.exr"), "Z", &w, &h);
    // One value a pixel, 768 in all, shows that Z alone was read; it also keeps the comparison
    // below from being met by two empty vectors.
    EXPECT_EQ(in.size(), size_t{32} * 24);
    EXPECT_EQ(in, out);
}

TEST_F(PlatesTest, BrokenAndForeignFilesGetOneLineAndNoOutput) {
    WritePicture(Path("base.png"), SoftPicture(64, 64, 4));
    Oiio({Path("base.png"), "-d", "half", "--compression", "zip", "-o", Path("good.exr")});
    Oiio({Path("base.png"), "-d", "uint16", "-o", Path("good.tif")});
    const std::vector<uint8_t> exr = FileBytes(Path("good.exr")), tif = FileBytes(Path("good.tif"));
    WriteBytes(Path("truncated.exr"), std::vector<uint8_t>(exr.begin(), exr.begin() + long(exr.size() / 2)));
    WriteBytes(Path("truncated.tif"), std::vector<uint8_t>(tif.begin(), tif.begin() + long(tif.size() / 2)));
    std::vector<uint8_t> corrupt = exr;
    // XOR with a value other than 0 changes every one of the 64 bytes, whatever they were, while
    // the file keeps its length and its first third.
    for (size_t i = corrupt.size() / 3; i < corrupt.size() / 3 + 64; ++i) corrupt[i] ^= 0x5A;
    WriteBytes(Path("corrupt.exr"), corrupt);
    WriteBytes(Path("text.exr"), {'n', 'o', 't', ' ', 'a', 'n', ' ', 'e', 'x', 'r', '\n'});
    WriteBytes(Path("empty.dpx"), {});
    // Whole files under the wrong extension: a PNG named as an EXR and an EXR named as a TIFF have
    // to be refused as well.
    fs::copy_file(Path("base.png"), Path("png.exr"));
    fs::copy_file(Path("good.exr"), Path("exr.tif"));
    for (const char* name :
         {"truncated.exr", "truncated.tif", "corrupt.exr", "text.exr", "empty.dpx", "png.exr", "exr.tif"}) {
        SCOPED_TRACE(name);
        const RunResult result = Run({Path(name), Path("out.exr")});
        EXPECT_EQ(result.exitCode, 1);
        // One newline in all means one message, and rfind from position 0 only matches at the
        // start, so that line has to open with the program's name and the input's path.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(result.err.rfind("vmx-render: " + Path(name).string() + ": ", 0), 0u) << result.err;
        EXPECT_FALSE(fs::exists(Path("out.exr")));
    }
    // The folder is searched for names starting with .vmx- too, as a failed run must not leave
    // such files behind.
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".vmx-")) << entry.path();
}

// A FIFO and a device are read as streams, and one that is no plate stops at its first bytes.
TEST_F(PlatesTest, FifosAndDevicesAsInputs) {
    WritePicture(Path("base.png"), SoftPicture(40, 30, 8));
    Oiio({Path("base.png"), "-d", "half", "-o", Path("plate.exr")});
    // The same plate read from an ordinary file is the reference for the one read from the pipe.
    RunOk({Path("plate.exr"), Path("want.exr")});
    ASSERT_EQ(::mkfifo(Path("pipe.exr").c_str(), 0600), 0);
    // A pipe has no length to ask for and cannot be rewound, so the input has to be read in one
    // pass from start to end.
    FifoWriter writer(Path("pipe.exr"), FileBytes(Path("plate.exr")));
    RunOk({Path("pipe.exr"), Path("got.exr")});
    EXPECT_TRUE(writer.Finish());
    EXPECT_EQ(Read(Path("got.exr")).rgba, Read(Path("want.exr")).rgba);
    // /dev/zero never comes to an end, so a program that read its whole input before looking at it
    // would not return.
    fs::create_symlink("/dev/zero", Path("zero.exr"));
    const RunResult zero = Run({Path("zero.exr"), Path("zero-out.exr")});
    EXPECT_EQ(zero.exitCode, 1);
    EXPECT_EQ(zero.err, "vmx-render: " + Path("zero.exr").string() + ": not an EXR file\n");
}

// A sequence through both kinds of pattern, then a re-run that renders only the frames whose
// output is missing or does not read to its end.
TEST_F(PlatesTest, SequencesWithEitherPatternAndSkipExisting) {
    WritePicture(Path("base.png"), SoftPicture(40, 30, 6));
    fs::create_directory(Path("in"));
    // All frames hold the same picture, so outputs can only differ through the settings for their
    // frame.
    for (int i = 1; i <= 4; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "in/%04d.exr", i);
        Oiio({Path("base.png"), "-d", "half", "-o", Path(name)});
    }
    // The blur is given as value@frame, 0 at frame 1 and 8 at frame 4. The three runs name the
    // same frames by hashes, by a printf pattern and by a folder without --frames, and none of the
    // output folders exists beforehand.
    RunOk({"--frames", "1-4", "--blur", "0@1,8@4", Path("in/####.exr"), Path("hash/####.exr")});
    RunOk({"--frames", "1-4", "--blur", "0@1,8@4", Path("in/%04d.exr"), Path("printf/%04d.exr")});
    RunOk({"--blur", "0@1,8@4", Path("in"), Path("folder/")});
    for (int i = 1; i <= 4; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%04d.exr", i);
        const std::vector<uint8_t> hash = FileBytes(Path("hash") / name);
        // Without this, empty outputs would match each other and pass.
        EXPECT_FALSE(hash.empty());
        EXPECT_EQ(FileBytes(Path("printf") / name), hash) << name;
        EXPECT_EQ(FileBytes(Path("folder") / name), hash) << name;
    }
    // Shows that the blur followed the frame number; had it been ignored, the comparisons above
    // would still hold.
    EXPECT_NE(FileBytes(Path("hash/0001.exr")), FileBytes(Path("hash/0004.exr")));

    const std::vector<uint8_t> third = FileBytes(Path("hash/0003.exr"));
    // Only the last 40 bytes go, so the file still exists and begins as it should, and just
    // reading it to its end shows that it is not whole.
    WriteBytes(Path("hash/0003.exr"),
               std::vector<uint8_t>(third.begin(), third.begin() + long(third.size() - 40)));
    fs::remove(Path("hash/0002.exr"));
    const auto untouched = fs::last_write_time(Path("hash/0001.exr"));
    const RunResult again = Run({"--skip-existing", "--frames", "1-4", "--blur", "0@1,8@4",
                                 Path("in/####.exr"), Path("hash/####.exr")});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    // Frames 1 and 4 are whole and skipped; 2 is gone and 3 is cut short, so those two are written
    // again.
    EXPECT_NE(again.err.find("4 frames: 2 written, 2 skipped"), std::string::npos) << again.err;
    EXPECT_EQ(FileBytes(Path("hash/0003.exr")), third);
    EXPECT_EQ(FileBytes(Path("hash/0002.exr")), FileBytes(Path("printf/0002.exr")));
    // Equal bytes would not tell a skipped frame from one rendered again, so the time of writing
    // is compared.
    EXPECT_EQ(fs::last_write_time(Path("hash/0001.exr")), untouched);
}

// Killed at once while frames are under way, a run leaves whole files only; the next run into
// the folder removes what the killed one left and completes the rest.
TEST_F(PlatesTest, AKilledRenderLeavesNothingHalfWritten) {
    // Large frames, and 24 of them, give the run enough work to be still busy when it is killed.
    Oiio({"--pattern", "fill:top=0.1,0.2,0.3,1:bottom=0.9,0.8,0.7,1", "1024x768", "4", "-d", "half", "-o",
          Path("big.exr")});
    fs::create_directory(Path("in"));
    for (int i = 1; i <= 24; ++i) fs::copy_file(Path("big.exr"), Path("in/" + std::to_string(i) + ".exr"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Named strings, because execl gets pointers into them. If it fails, _exit leaves without
        // the parent's exit handlers and the child ends by itself, which the WIFSIGNALED check
        // then reports.
        const std::string in = Path("in").string(), out = Path("out").string() + "/";
        ::execl(VMX_RENDER_PROGRAM, VMX_RENDER_PROGRAM, "--quiet", "--jobs", "3", in.c_str(), out.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Until the first file is in place, then at once.
    for (int i = 0; i < 2000 && !fs::exists(Path("out/1.exr")) && !fs::exists(Path("out/2.exr")) &&
                    !fs::exists(Path("out/3.exr"));
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(child, SIGKILL);
    // Waiting makes sure that the child is gone before the folder is looked at. A run that had
    // already ended by itself shows a normal exit here and not a signal, and fails the check.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    // At this point files starting with .vmx- may be there and are passed over; any other name has
    // to be a complete picture, and --stats has to read all of its pixels to tell.
    size_t whole = 0;
    for (const auto& entry : fs::directory_iterator(Path("out"))) {
        if (entry.path().filename().string().starts_with(".vmx-")) continue;
        EXPECT_EQ(RunProgram(oiiotool_, {"--stats", entry.path().string()}, dir_).exitCode, 0)
            << entry.path() << " does not read to its end";
        ++whole;
    }
    // With all 24 in place the kill would have interrupted nothing, and the rest of the test would
    // prove little.
    EXPECT_LT(whole, 24u) << "the run was not stopped under way";
    const RunResult rest = Run({"--quiet", "--skip-existing", Path("in"), Path("out/")});
    EXPECT_EQ(rest.exitCode, 0) << rest.err;
    // No .vmx- name and exactly 24 files together mean that the leftovers are gone and each frame
    // has its output.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(Path("out"))) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".vmx-")) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 24u);
}

}  // namespace
}  // namespace vmx::testing
