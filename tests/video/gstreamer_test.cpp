// gst-launch-1.0 with the bridge's frei0r-filter element: every frame equals vmx-render's file
// for the same frame and values.
#include <string>
#include <utility>
#include <vector>

#include "tests/video/video_fixture.h"

namespace vmx::testing {
namespace {

// GStreamer names the element and its properties after the plug-in's and the parameters'
// names; a colour becomes three float properties.
constexpr const char* kElement = "frei0r-filter-vellumark-inner-shadow";

std::vector<std::string> Properties(const Frei0rLook& look) {
    const auto channel = [](uint8_t value) { return DecimalFloat(static_cast<float>(value) / 255.0f); };
    const auto flag = [](bool on) { return on ? "true" : "false"; };
    return {"color-r=" + channel(look.colour.r),
            "color-g=" + channel(look.colour.g),
            "color-b=" + channel(look.colour.b),
            "angle=" + Decimal(look.angle),
            "distance=" + Decimal(look.distance),
            "blur=" + Decimal(look.blur),
            "intensity=" + Decimal(look.intensity),
            "opacity=" + Decimal(look.opacity),
            std::string("multiply=") + flag(look.multiply),
            std::string("draft-quality=") + flag(look.draft),
            std::string("layer-only=") + flag(look.layerOnly)};
}

class GstreamerTest : public VideoTest {
  protected:
    // MOV → PNG decoder → RGBA → the element → RGBA in a file; nothing converts on the way.
    std::vector<Picture> Filter(const Clip& clip, const std::vector<std::string>& properties,
                                const Environment& extra = {}, RunResult* result = nullptr) {
        const std::filesystem::path out = Path("gst-out.rgba");
        std::vector<std::string> args{
            "-q",     "filesrc", "location=" + clip.file.string(), "!", "qtdemux", "!",
            "pngdec", "!",       "video/x-raw,format=RGBA",        "!", kElement};
        args.insert(args.end(), properties.begin(), properties.end());
        args.insert(args.end(),
                    {"!", "video/x-raw,format=RGBA", "!", "filesink", "location=" + out.string()});
        const RunResult run = RunHost("gst-launch-1.0", args, extra);
        if (result != nullptr) {
            *result = run;
        } else {
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(run.err, "");
        }
        return ReadRawFrames(out, clip.width, clip.height);
    }
};

struct GstCase {
    const char* name;
    int32_t width, height;
    bool hostDefaults;  // no properties: the values f0r_construct set
    Frei0rLook look;
};
void PrintTo(const GstCase& c, std::ostream* os) {
    *os << c.name;
}

class GstreamerCases : public GstreamerTest, public ::testing::WithParamInterface<GstCase> {};

TEST_P(GstreamerCases, EveryFrameIsTheRenderersComposite) {
    const GstCase& c = GetParam();
    const Clip clip = MakeClip("clip", c.width, c.height, 3);
    EXPECT_TRUE(SameFrames(Filter(clip, c.hostDefaults ? std::vector<std::string>{} : Properties(c.look)),
                           Expected(clip, c.look)));
}

INSTANTIATE_TEST_SUITE_P(
    Video, GstreamerCases,
    ::testing::Values(GstCase{"Defaults", 64, 48, true, Frei0rLook{}},
                      GstCase{"EveryValueOnAnOddSize", 321, 241, false, kStrong},
                      GstCase{"MultiplyDraft", 80, 48, false, WithSwitches(kStrong, true, true, false)},
                      GstCase{"LayerOnlyOddSize", 321, 241, false,
                              WithSwitches(kStrong, false, false, true)}),
    [](const ::testing::TestParamInfo<GstCase>& info) { return std::string(info.param.name); });

// tee with a queue on each branch: two instances with different values update at the same time.
TEST_F(GstreamerTest, TwoInstancesOnATeeRenderAtOnce) {
    const Clip clip = MakeClip("clip", 160, 96, 6);
    const Frei0rLook first = kStrong, second = WithSwitches(kStrong, true, true, false);
    const std::filesystem::path out1 = Path("tee-1.rgba"), out2 = Path("tee-2.rgba");
    std::vector<std::string> args{
        "-q",     "filesrc", "location=" + clip.file.string(), "!", "qtdemux", "!",
        "pngdec", "!",       "video/x-raw,format=RGBA",        "!", "tee",     "name=split"};
    for (const auto& [look, out] : {std::pair{first, out1}, std::pair{second, out2}}) {
        args.insert(args.end(), {"split.", "!", "queue", "!", kElement});
        const std::vector<std::string> properties = Properties(look);
        args.insert(args.end(), properties.begin(), properties.end());
        args.insert(args.end(),
                    {"!", "video/x-raw,format=RGBA", "!", "filesink", "location=" + out.string()});
    }
    RunHostOk("gst-launch-1.0", args);
    EXPECT_TRUE(SameFrames(ReadRawFrames(out1, clip.width, clip.height), Expected(clip, first)));
    EXPECT_TRUE(SameFrames(ReadRawFrames(out2, clip.width, clip.height), Expected(clip, second)));
}

class GstreamerFailures : public GstreamerTest, public ::testing::WithParamInterface<PluginFailure> {};

TEST_P(GstreamerFailures, FramesPassThroughWithOneLine) {
    const Clip clip = MakeClip("clip", 64, 48, 3);
    RunResult run;
    const std::vector<Picture> frames =
        Filter(clip, Properties(kStrong), {{"VMX_INNER_SHADOW_PLUGIN", GetParam().plugin}}, &run);
    ExpectPassedThrough(run, frames, clip, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Video, GstreamerFailures, ::testing::ValuesIn(FrameFailures()),
                         [](const ::testing::TestParamInfo<PluginFailure>& info) { return info.param.name; });

// GStreamer registers no element for a frei0r filter whose f0r_init fails.
class GstreamerLoadFailures : public GstreamerTest, public ::testing::WithParamInterface<PluginFailure> {};

TEST_P(GstreamerLoadFailures, TheFilterIsRefused) {
    const Clip clip = MakeClip("clip", 64, 48, 2);
    Environment extra = GetParam().extra;
    extra.emplace_back("VMX_INNER_SHADOW_PLUGIN", GetParam().plugin);
    std::vector<std::string> args{
        "-q", "filesrc", "location=" + clip.file.string(), "!", "qtdemux", "!", "pngdec", "!", kElement,
        "!",  "fakesink"};
    ExpectRefused(RunHost("gst-launch-1.0", args, extra), GetParam(),
                  std::string("no element \"") + kElement);
}

INSTANTIATE_TEST_SUITE_P(Video, GstreamerLoadFailures, ::testing::ValuesIn(LoadFailures()),
                         [](const ::testing::TestParamInfo<PluginFailure>& info) { return info.param.name; });

}  // namespace
}  // namespace vmx::testing
