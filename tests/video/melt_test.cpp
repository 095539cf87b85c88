// melt's frei0r filter with the bridge: parameters by index and by name, keyframes, and
// consumer workers; every frame equals vmx-render's file for the same frame and values.
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/video/video_fixture.h"

namespace vmx::testing {
namespace {

// A keyframed property as melt reads "0=0.01;7=0.05": linear between keys, the first value
// before the first key and the last after the last, in doubles the way melt computes them.
struct Keys {
    std::vector<std::pair<int, double>> keys;

    std::string Text() const {
        std::string text;
        for (const auto& [frame, value] : keys) {
            if (!text.empty()) text += ';';
            text += std::to_string(frame);
            text += '=';
            text += Decimal(value);
        }
        return text;
    }
    double At(int position) const {
        if (position <= keys.front().first) return keys.front().second;
        for (size_t k = 0; k + 1 < keys.size(); ++k) {
            const auto [f1, y1] = keys[k];
            const auto [f2, y2] = keys[k + 1];
            if (position >= f2) continue;
            const double progress = static_cast<double>(position - f1) / static_cast<double>(f2 - f1);
            return y1 + (y2 - y1) * progress;
        }
        return keys.back().second;
    }
};

// Property names by index ("0" ... "8") or by the bridge's parameter names.
const char* const kNames[] = {"Color",   "Angle",    "Distance",      "Blur",      "Intensity",
                              "Opacity", "Multiply", "Draft quality", "Layer only"};

std::vector<std::string> Properties(const Frei0rLook& look, bool byName) {
    std::string colour = "#";
    colour += HexColour(look.colour);
    const std::string values[] = {colour,
                                  Decimal(look.angle),
                                  Decimal(look.distance),
                                  Decimal(look.blur),
                                  Decimal(look.intensity),
                                  Decimal(look.opacity),
                                  look.multiply ? "1" : "0",
                                  look.draft ? "1" : "0",
                                  look.layerOnly ? "1" : "0"};
    std::vector<std::string> properties;
    for (int i = 0; i < 9; ++i) {
        std::string property = byName ? std::string(kNames[i]) : std::to_string(i);
        property += '=';
        property += values[i];
        properties.push_back(property);
    }
    return properties;
}

class MeltTest : public VideoTest {
  protected:
    // The clip through the filter with these properties, written as raw RGBA by the avformat
    // consumer (`real_time` < 0: that many workers, no frame dropped). The profile is the
    // clip's own, so nothing is scaled.
    std::vector<Picture> Filter(const Clip& clip, const std::vector<std::string>& properties, int realTime,
                                const Environment& extra = {}, RunResult* result = nullptr) {
        const std::filesystem::path profile = Path("profile"), out = Path("melt-out.rgba");
        std::ofstream(profile) << "description=clip\nframe_rate_num=25\nframe_rate_den=1\nwidth="
                               << clip.width << "\nheight=" << clip.height
                               << "\nprogressive=1\nsample_aspect_num=1\nsample_aspect_den=1\n"
                                  "display_aspect_num="
                               << clip.width << "\ndisplay_aspect_den=" << clip.height
                               << "\ncolorspace=709\n";
        std::vector<std::string> args{"-quiet",           "-profile", profile.string(),
                                      clip.file.string(), "-filter",  "frei0r.vmx_inner_shadow"};
        args.insert(args.end(), properties.begin(), properties.end());
        args.insert(args.end(), {"-consumer", "avformat:" + out.string(), "f=rawvideo", "vcodec=rawvideo",
                                 "pix_fmt=rgba", "an=1", "real_time=" + std::to_string(realTime)});
        const RunResult run = RunHost("melt", args, extra);
        if (result != nullptr) {
            *result = run;
        } else {
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(run.err, "");
        }
        return ReadRawFrames(out, clip.width, clip.height);
    }
};

TEST_F(MeltTest, ParametersByIndexOnAnOddSize) {
    const Clip clip = MakeClip("clip", 321, 241, 3);
    EXPECT_TRUE(SameFrames(Filter(clip, Properties(kStrong, false), -1), Expected(clip, kStrong)));
}

TEST_F(MeltTest, ParametersByNameWithMultiplyAndDraft) {
    Frei0rLook look = kStrong;
    look.multiply = look.draft = true;
    const Clip clip = MakeClip("clip", 80, 48, 3);
    EXPECT_TRUE(SameFrames(Filter(clip, Properties(look, true), -1), Expected(clip, look)));
}

TEST_F(MeltTest, LayerOnlyByName) {
    Frei0rLook look = kStrong;
    look.layerOnly = true;
    const Clip clip = MakeClip("clip", 321, 241, 2);
    EXPECT_TRUE(SameFrames(Filter(clip, Properties(look, true), -1), Expected(clip, look)));
}

TEST_F(MeltTest, NoPropertiesGiveTheDeclaredDefaults) {
    const Clip clip = MakeClip("clip", 64, 48, 2);
    EXPECT_TRUE(SameFrames(Filter(clip, {}, -1), Expected(clip, Frei0rLook{})));
}

// Keyframed Distance and Opacity: each frame gets melt's interpolated values, turned into
// 16.16 by the bridge exactly as vmx-render turns the same decimal.
struct KeyframeCase {
    const char* name;
    bool byName;
    int realTime;
    int frames;
};
void PrintTo(const KeyframeCase& c, std::ostream* os) {
    *os << c.name;
}

class MeltKeyframes : public MeltTest, public ::testing::WithParamInterface<KeyframeCase> {};

TEST_P(MeltKeyframes, EveryFrameGetsMeltsInterpolatedValues) {
    const KeyframeCase& c = GetParam();
    const int last = c.frames - 1;
    const Keys distance{{{0, 0.01}, {last, 0.05}}};
    const Keys opacity{{{0, 1.0}, {last / 2, 0.25}, {last, 0.9}}};
    const Clip clip = MakeClip("clip", 96, 64, c.frames);

    std::vector<std::string> properties = Properties(kStrong, c.byName);
    properties[2] = std::string(c.byName ? "Distance" : "2") + "=" + distance.Text();
    properties[5] = std::string(c.byName ? "Opacity" : "5") + "=" + opacity.Text();
    std::vector<Frei0rLook> looks;
    for (int position = 0; position < c.frames; ++position) {
        Frei0rLook look = kStrong;
        look.distance = distance.At(position);
        look.opacity = opacity.At(position);
        looks.push_back(look);
    }
    EXPECT_TRUE(SameFrames(Filter(clip, properties, c.realTime), Expected(clip, looks)));
}

INSTANTIATE_TEST_SUITE_P(Video, MeltKeyframes,
                         ::testing::Values(KeyframeCase{"ByName", true, -1, 8},
                                           KeyframeCase{"ByIndexWithFourWorkers", false, -4, 12}),
                         [](const ::testing::TestParamInfo<KeyframeCase>& info) { return info.param.name; });

class MeltFailures : public MeltTest, public ::testing::WithParamInterface<PluginFailure> {};

TEST_P(MeltFailures, FramesPassThroughWithOneLine) {
    const Clip clip = MakeClip("clip", 64, 48, 3);
    RunResult run;
    const std::vector<Picture> frames =
        Filter(clip, Properties(kStrong, false), -1, {{"VMX_INNER_SHADOW_PLUGIN", GetParam().plugin}}, &run);
    ExpectPassedThrough(run, frames, clip, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Video, MeltFailures, ::testing::ValuesIn(FrameFailures()),
                         [](const ::testing::TestParamInfo<PluginFailure>& info) { return info.param.name; });

// melt cannot refuse a filter: it ignores f0r_init, updates a null instance into frames it never
// filled, and ends with 0 whatever failed. So inside MLT a load failure passes frames through.
class MeltLoadFailures : public MeltTest, public ::testing::WithParamInterface<PluginFailure> {};

TEST_P(MeltLoadFailures, FramesPassThroughWithOneLine) {
    const Clip clip = MakeClip("clip", 64, 48, 3);
    Environment extra = GetParam().extra;
    extra.emplace_back("VMX_INNER_SHADOW_PLUGIN", GetParam().plugin);
    RunResult run;
    const std::vector<Picture> frames = Filter(clip, Properties(kStrong, false), -1, extra, &run);
    ExpectPassedThrough(run, frames, clip, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Video, MeltLoadFailures, ::testing::ValuesIn(LoadFailures()),
                         [](const ::testing::TestParamInfo<PluginFailure>& info) { return info.param.name; });

// A distance typed in pixels: clamped to the end of its range, said once per instance.
TEST_F(MeltTest, AValueOutsideItsRangeIsClampedWithOneLine) {
    const Clip clip = MakeClip("clip", 64, 48, 3);
    Frei0rLook used = kStrong;
    used.distance = 1;
    std::vector<std::string> properties = Properties(kStrong, true);
    properties[2] = "Distance=12";
    RunResult run;
    const std::vector<Picture> frames = Filter(clip, properties, -1, {}, &run);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.err);
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines)
        EXPECT_EQ(line,
                  "vmx_inner_shadow: Distance 12 is outside 0..1 (0..1 spans 0 to 300 pixels); "
                  "using 1 (300 pixels)");
    EXPECT_TRUE(SameFrames(frames, Expected(clip, used)));
}

}  // namespace
}  // namespace vmx::testing
