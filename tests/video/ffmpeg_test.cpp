// ffmpeg's frei0r filter with the bridge: every decoded frame equals vmx-render's file for the
// same frame and values.
#include <string>
#include <vector>

#include "tests/video/video_fixture.h"

namespace vmx::testing {
namespace {

// filter_params: every parameter by position, as ffmpeg parses them (colours as 0xRRGGBB,
// doubles as decimals, booleans y/n).
std::string FilterParams(const Frei0rLook& look) {
    const auto flag = [](bool on) { return on ? "y" : "n"; };
    return "0x" + HexColour(look.colour) + "|" + Decimal(look.angle) + "|" + Decimal(look.distance) + "|" +
           Decimal(look.blur) + "|" + Decimal(look.intensity) + "|" + Decimal(look.opacity) + "|" +
           flag(look.multiply) + "|" + flag(look.draft) + "|" + flag(look.layerOnly);
}

// ffmpeg hands frei0r its frames with rows padded to 64 bytes; a frame whose width is not a
// multiple of 16 is only read right when padded to one first (and cropped back after).
std::string Graph(int32_t width, int32_t height, const std::string& filter) {
    if (width % 16 == 0) return "format=rgba," + filter + ",format=rgba";
    return "format=rgba,pad=w=ceil(iw/16)*16:h=ih:x=0:y=0:color=black@0," + filter +
           ",crop=" + std::to_string(width) + ":" + std::to_string(height) + ":0:0,format=rgba";
}

class FfmpegTest : public VideoTest {
  protected:
    // The clip through the filter graph into raw RGBA frames.
    RunResult RunGraph(const Clip& clip, const std::string& graph, const Environment& extra = {}) {
        return RunHost("ffmpeg",
                       {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", clip.file.string(),
                        "-vf", graph, "-fps_mode", "passthrough", "-an", "-f", "rawvideo", "-pix_fmt", "rgba",
                        Path("ffmpeg-out.rgba").string()},
                       extra);
    }

    // The clip through `-vf`, decoded to raw RGBA frames.
    std::vector<Picture> Filter(const Clip& clip, const std::string& filter, const Environment& extra = {},
                                RunResult* result = nullptr) {
        const RunResult run = RunGraph(clip, Graph(clip.width, clip.height, filter), extra);
        if (result != nullptr) {
            *result = run;
        } else {
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(run.err, "");
        }
        return ReadRawFrames(Path("ffmpeg-out.rgba"), clip.width, clip.height);
    }
};

struct FfmpegCase {
    const char* name;
    int32_t width, height;
    bool hostDefaults;  // no filter_params: the values f0r_construct set
    Frei0rLook look;
};
void PrintTo(const FfmpegCase& c, std::ostream* os) {
    *os << c.name;
}

class FfmpegCases : public FfmpegTest, public ::testing::WithParamInterface<FfmpegCase> {};

TEST_P(FfmpegCases, EveryFrameIsTheRenderersComposite) {
    const FfmpegCase& c = GetParam();
    const Clip clip = MakeClip("clip", c.width, c.height, 3);
    std::string filter = "frei0r=filter_name=vmx_inner_shadow";
    if (!c.hostDefaults) filter += ":filter_params=" + FilterParams(c.look);
    EXPECT_TRUE(SameFrames(Filter(clip, filter), Expected(clip, c.look)));
}

INSTANTIATE_TEST_SUITE_P(
    Video, FfmpegCases,
    ::testing::Values(FfmpegCase{"Defaults", 64, 48, true, Frei0rLook{}},
                      FfmpegCase{"EveryValue", 96, 64, false, kStrong},
                      FfmpegCase{"OddSizePaddedToSixteen", 321, 241, false, kStrong},
                      FfmpegCase{"Multiply", 80, 48, false, WithSwitches(kStrong, true, false, false)},
                      FfmpegCase{"Draft", 80, 48, false, WithSwitches(kStrong, false, true, false)},
                      FfmpegCase{"LayerOnly", 80, 48, false, WithSwitches(kStrong, false, false, true)},
                      FfmpegCase{"LayerOnlyOddSize", 321, 241, false,
                                 WithSwitches(kStrong, true, true, true)}),
    [](const ::testing::TestParamInfo<FfmpegCase>& info) { return std::string(info.param.name); });

// ffmpeg animates a filter by commands: sendcmd sets new values on the running instance from
// the first frame at or after 0.06 s (frame 2 at 25 frames a second) on.
TEST_F(FfmpegTest, SendcmdChangesTheValuesBetweenFrames) {
    const Clip clip = MakeClip("clip", 96, 64, 4);
    const Frei0rLook before = kStrong;
    Frei0rLook moved = WithSwitches(kStrong, true, false, false);
    moved.distance = 0.05;
    moved.opacity = 0.5;
    const std::string filter = "sendcmd=c='0.06 frei0r filter_params " + FilterParams(moved) +
                               "',frei0r=filter_name=vmx_inner_shadow:filter_params=" + FilterParams(before);
    EXPECT_TRUE(SameFrames(Filter(clip, filter), Expected(clip, {before, before, moved, moved})));
}

class FfmpegFailures : public FfmpegTest, public ::testing::WithParamInterface<PluginFailure> {};

TEST_P(FfmpegFailures, FramesPassThroughWithOneLine) {
    const Clip clip = MakeClip("clip", 64, 48, 3);
    RunResult run;
    const std::vector<Picture> frames =
        Filter(clip, "frei0r=filter_name=vmx_inner_shadow:filter_params=" + FilterParams(kStrong),
               {{"VMX_INNER_SHADOW_PLUGIN", GetParam().plugin}}, &run);
    ExpectPassedThrough(run, frames, clip, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Video, FfmpegFailures, ::testing::ValuesIn(FrameFailures()),
                         [](const ::testing::TestParamInfo<PluginFailure>& info) { return info.param.name; });

// ffmpeg takes only a negative f0r_init as failure, but refuses a filter without an instance.
class FfmpegLoadFailures : public FfmpegTest, public ::testing::WithParamInterface<PluginFailure> {};

TEST_P(FfmpegLoadFailures, TheFilterIsRefused) {
    const Clip clip = MakeClip("clip", 64, 48, 2);
    Environment extra = GetParam().extra;
    extra.emplace_back("VMX_INNER_SHADOW_PLUGIN", GetParam().plugin);
    const RunResult run = RunGraph(
        clip, Graph(64, 48, "frei0r=filter_name=vmx_inner_shadow:filter_params=" + FilterParams(kStrong)),
        extra);
    ExpectRefused(run, GetParam(), "Impossible to load frei0r instance");
}

INSTANTIATE_TEST_SUITE_P(Video, FfmpegLoadFailures, ::testing::ValuesIn(LoadFailures()),
                         [](const ::testing::TestParamInfo<PluginFailure>& info) { return info.param.name; });

// ffmpeg 5.1 hands frei0r rows padded to 64 bytes: at a width that is not a multiple of 16 the
// bridge says how to pad and crop back, and that graph renders the frames right.
TEST_F(FfmpegTest, AnOddWidthGetsAdviceThatWorks) {
    const Clip clip = MakeClip("clip", 321, 241, 2);
    const std::string params = FilterParams(kStrong);
    const RunResult plain = RunGraph(clip, "format=rgba,frei0r=vmx_inner_shadow:" + params + ",format=rgba");
    EXPECT_EQ(plain.exitCode, 0) << plain.err;
    const std::string prefix =
        "vmx_inner_shadow: ffmpeg reads and writes a frame 321 pixels wide skewed (rows "
        "padded to 64 bytes); pad it to a multiple of 16 and crop back: ";
    const std::string advice =
        "format=rgba,pad=w=ceil(iw/16)*16:h=ih:color=black@0,frei0r=vmx_inner_shadow:...,crop=321:241:0:0";
    EXPECT_EQ(plain.err, prefix + advice + "\n");
    const std::vector<Picture> expected = Expected(clip, kStrong);
    EXPECT_FALSE(SameFrames(ReadRawFrames(Path("ffmpeg-out.rgba"), 321, 241), expected))
        << "this ffmpeg no longer skews the frame: the advice is needless";

    std::string graph = advice;
    graph.replace(graph.find("..."), 3, params);
    const RunResult padded = RunGraph(clip, graph + ",format=rgba");
    EXPECT_EQ(padded.exitCode, 0) << padded.err;
    EXPECT_EQ(padded.err, "");
    EXPECT_TRUE(SameFrames(ReadRawFrames(Path("ffmpeg-out.rgba"), 321, 241), expected));
}

// A distance typed in pixels: clamped to the end of its range, said once.
TEST_F(FfmpegTest, AValueOutsideItsRangeIsClampedWithOneLine) {
    const Clip clip = MakeClip("clip", 64, 48, 3);
    Frei0rLook typed = kStrong, used = kStrong;
    typed.distance = 12;
    used.distance = 1;
    RunResult run;
    const std::vector<Picture> frames =
        Filter(clip, "frei0r=filter_name=vmx_inner_shadow:filter_params=" + FilterParams(typed), {}, &run);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(
        run.err,
        "vmx_inner_shadow: Distance 12 is outside 0..1 (0..1 spans 0 to 300 pixels); using 1 (300 pixels)\n");
    EXPECT_TRUE(SameFrames(frames, Expected(clip, used)));
}

// A frame whose shadow layer the plug-in would cut off at 30000 pixels comes out as it went in.
TEST_F(FfmpegTest, AShadowLayerPastThePluginsLimitPassesThrough) {
    const Clip clip = MakeClip("wide", 30000, 1, 2);
    RunResult run;
    const std::vector<Picture> frames = Filter(clip, "frei0r=filter_name=vmx_inner_shadow", {}, &run);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(SameFrames(frames, clip.frames));
    EXPECT_EQ(
        run.err,
        "vmx_inner_shadow: the frame is 30000 x 1 pixels; at these settings its shadow layer would pass the "
        "plug-in's limit of 30000 pixels on each axis (frames pass through unchanged)\n");
}

}  // namespace
}  // namespace vmx::testing
