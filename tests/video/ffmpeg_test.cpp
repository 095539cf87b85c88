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
    // The clip through `-vf`, decoded to raw RGBA frames.
    std::vector<Picture> Filter(const Clip& clip, const std::string& filter, const Environment& extra = {},
                                RunResult* result = nullptr) {
        const std::filesystem::path out = Path("ffmpeg-out.rgba");
        const RunResult run =
            RunHost("ffmpeg",
                    {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", clip.file.string(), "-vf",
                     Graph(clip.width, clip.height, filter), "-fps_mode", "passthrough", "-an", "-f",
                     "rawvideo", "-pix_fmt", "rgba", out.string()},
                    extra);
        if (result != nullptr) {
            *result = run;
        } else {
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(run.err, "");
        }
        return ReadRawFrames(out, clip.width, clip.height);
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

INSTANTIATE_TEST_SUITE_P(Video, FfmpegFailures, ::testing::ValuesIn(PluginFailures()),
                         [](const ::testing::TestParamInfo<PluginFailure>& info) { return info.param.name; });

}  // namespace
}  // namespace vmx::testing
