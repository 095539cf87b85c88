// The frei0r bridge inside the programs people use: a clip the test makes (PNG frames in MOV,
// so alpha is lossless), the program run as a user runs it with FREI0R_PATH at the build tree,
// every output frame decoded as RGBA bytes, and vmx-render's file for the same frame and values
// as the expectation.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/cli/tool_fixture.h"

namespace vmx::testing {

// The values as a frei0r host holds them: doubles normalised to 0..1 and a colour of 8-bit
// channels (every host hands the bridge channel / 255 as a float).
struct Frei0rLook {
    Rgba colour{0, 0, 0, 255};
    double angle = 120.0 / 360, distance = 5.0 / 300, blur = 5.0 / 50, intensity = 0, opacity = 1;
    bool multiply = false, draft = false, layerOnly = false;
};

// Every value away from its default, with fractions that exercise the rounding to 16.16.
inline const Frei0rLook kStrong{Rgba{0x20, 0x30, 0x40, 255}, 0.3, 0.0123, 0.07, 0.1, 0.8};

inline Frei0rLook WithSwitches(Frei0rLook look, bool multiply, bool draft, bool layerOnly) {
    look.multiply = multiply;
    look.draft = draft;
    look.layerOnly = layerOnly;
    return look;
}

// The shortest decimal that reads back as the same double (what a user would type).
std::string Decimal(double value);
// The same for a float, for hosts that hold colour channels as floats.
std::string DecimalFloat(float value);
std::string HexColour(Rgba colour);  // RRGGBB

// vmx-render's options for the same look: each normalised value becomes the decimal of the
// 16.16 value the bridge makes of it.
std::vector<std::string> RenderOptions(const Frei0rLook& look);

using Environment = std::vector<std::pair<std::string, std::string>>;

struct Clip {
    std::filesystem::path file;       // the MOV
    std::filesystem::path framesDir;  // the PNGs it was made from, 001.png ...
    int32_t width = 0, height = 0;
    std::vector<Picture> frames;
};

class VideoTest : public ToolTest {
  protected:
    // A program found on PATH (a missing one throws, which fails the test) with FREI0R_PATH
    // at the bridge's build folder, its own GStreamer registry, the C locale, the sanitizer
    // runtime preloaded in a sanitized build, and `extra`.
    RunResult RunHost(const std::string& program, const std::vector<std::string>& args,
                      const Environment& extra = {}) const;
    // Runs and expects exit 0 and nothing on standard error.
    void RunHostOk(const std::string& program, const std::vector<std::string>& args,
                   const Environment& extra = {}) const;

    // `count` different soft-edged frames written as PNGs and joined into a MOV by ffmpeg;
    // decoding the MOV must give them back byte for byte.
    Clip MakeClip(const std::string& name, int32_t width, int32_t height, int count) const;

    // vmx-render's composite (or, for layer only, the shadow layer cropped to the frame at its
    // oFFs position) of each frame of the clip, with one look per frame.
    std::vector<Picture> Expected(const Clip& clip, const std::vector<Frei0rLook>& looks) const;
    std::vector<Picture> Expected(const Clip& clip, const Frei0rLook& look) const {
        return Expected(clip, std::vector<Frei0rLook>(clip.frames.size(), look));
    }

    // Raw RGBA frames of one size, as `-f rawvideo -pix_fmt rgba` or a GStreamer filesink write them.
    std::vector<Picture> ReadRawFrames(const std::filesystem::path& file, int32_t width,
                                       int32_t height) const;
};

// frei0r has no error channel for frames: a plug-in that refuses to render must leave every
// frame as it came and say why in one line. A plug-in file that cannot be loaded or set up is
// a refused filter instead, where the host can refuse one.
struct PluginFailure {
    std::string name;
    std::string plugin;  // VMX_INNER_SHADOW_PLUGIN
    std::string reason;  // what the one line names
    Environment extra;
};
std::vector<PluginFailure> FrameFailures();
std::vector<PluginFailure> LoadFailures();
inline void PrintTo(const PluginFailure& failure, std::ostream* os) {
    *os << failure.name;
}

// Same frame count, and every frame byte for byte; a difference names the frame, the number of
// pixels that differ and the first of them.
::testing::AssertionResult SameFrames(const std::vector<Picture>& actual,
                                      const std::vector<Picture>& expected);

// Lines of a program's standard error.
std::vector<std::string> Lines(const std::string& text);

// A run of a host with a failing plug-in: it ended well, every frame came out as it went in,
// and standard error holds one line naming the failure's reason (and saying so when it is a
// load failure).
void ExpectPassedThrough(const RunResult& run, const std::vector<Picture>& frames, const Clip& clip,
                         const PluginFailure& failure);

// A run of a host whose filter was refused: a failure exit, the bridge's one line naming the
// reason, and the host's own error among the other lines.
void ExpectRefused(const RunResult& run, const PluginFailure& failure, const std::string& hostError);

// The bridge's lines in a program's standard error.
std::vector<std::string> BridgeLines(const std::string& text);

}  // namespace vmx::testing
