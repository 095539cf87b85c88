#include "tests/video/video_fixture.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "host/param_values.h"

extern char** environ;

namespace vmx::testing {
namespace {

// The 16.16 value the bridge makes of a normalised value, as vmx-render reads it back.
std::string Scaled(double normalised, int32_t maximum) {
    return host::FormatFixed(host::FixedFromNormalized(normalised, 0, maximum * Fixed16One));
}

std::string FrameName(size_t index) {
    char name[32];
    std::snprintf(name, sizeof name, "%03zu.png", index + 1);
    return name;
}

}  // namespace

std::string Decimal(double value) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

std::string DecimalFloat(float value) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

std::string HexColour(Rgba colour) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x%02x%02x", colour.r, colour.g, colour.b);
    return text;
}

std::vector<std::string> RenderOptions(const Frei0rLook& look) {
    std::vector<std::string> options{"--quiet",
                                     "--color",
                                     HexColour(look.colour),
                                     "--angle",
                                     Scaled(look.angle, 360),
                                     "--distance",
                                     Scaled(look.distance, 300),
                                     "--blur",
                                     Scaled(look.blur, 50),
                                     "--intensity",
                                     Scaled(look.intensity, 600),
                                     "--quality",
                                     look.draft ? "draft" : "high"};
    // The layer alone does not depend on how it would be composited.
    if (look.layerOnly) {
        options.push_back("--layer");
    } else {
        options.insert(options.end(), {"--opacity", Scaled(look.opacity, 100), "--blend",
                                       look.multiply ? "multiply" : "normal"});
    }
    return options;
}

std::vector<PluginFailure> FrameFailures() {
    return {{"RefusingPlugin", VMX_REFUSING_PLUGIN_FILE, "renders nothing", {}}};
}

std::vector<PluginFailure> LoadFailures() {
    const std::string missing = "/nonexistent/vmx-inner-shadow.so";
    return {{"MissingPlugin", missing, missing + " does not exist", {}},
            {"NotALibrary", VMX_VIDEO_TEST_SOURCE, "ffmpeg_test.cpp", {}},
            {"RefusingGlobalSetup",
             VMX_HOSTILE_PLUGIN_FILE,
             "global set-up",
             {{"VMX_HOSTILE", "message-global-setup"}}}};
}

RunResult VideoTest::RunHost(const std::string& program, const std::vector<std::string>& args,
                             const Environment& extra) const {
    const std::optional<std::filesystem::path> file = FindOnPath(program);
    if (!file) throw std::runtime_error(program + " is not on PATH (scripts/install-test-deps installs it)");

    Environment settings{{"FREI0R_PATH", VMX_FREI0R_DIR},
                         {"GST_REGISTRY", (dir_ / "gst-registry.bin").string()},
                         {"LC_ALL", "C"}};
    if (std::string(VMX_HOST_PRELOAD) != "") {
        settings.emplace_back("LD_PRELOAD", VMX_HOST_PRELOAD);
        // melt and GStreamer leave their own allocations (libmlt, glib, drivers) at exit; the
        // bridge's leaks are the lifecycle test's business, memory errors stay fatal here.
        if (program != "ffmpeg") {
            const char* options = std::getenv("ASAN_OPTIONS");
            settings.emplace_back("ASAN_OPTIONS",
                                  std::string(options != nullptr ? options : "") + ":detect_leaks=0");
        }
    }
    settings.insert(settings.end(), extra.begin(), extra.end());
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string key = text.substr(0, text.find('='));
        bool replaced = key == "VMX_INNER_SHADOW_PLUGIN";
        for (const auto& [name, value] : settings) replaced = replaced || name == key;
        if (!replaced) entries.push_back(text);
    }
    for (const auto& [name, value] : settings) entries.push_back(name + "=" + value);

    std::vector<char*> environment;
    for (std::string& e : entries) environment.push_back(e.data());
    environment.push_back(nullptr);
    return RunProgram(file->string(), args, dir_, environment.data());
}

void VideoTest::RunHostOk(const std::string& program, const std::vector<std::string>& args,
                          const Environment& extra) const {
    const RunResult result = RunHost(program, args, extra);
    EXPECT_EQ(result.exitCode, 0) << program << ": " << result.err;
    EXPECT_EQ(result.err, "") << program;
}

Clip VideoTest::MakeClip(const std::string& name, int32_t width, int32_t height, int count) const {
    Clip clip;
    clip.width = width;
    clip.height = height;
    clip.framesDir = dir_ / name;
    clip.file = dir_ / (name + ".mov");
    std::filesystem::create_directories(clip.framesDir);
    for (int i = 0; i < count; ++i) {
        clip.frames.push_back(SoftPicture(width, height, 1000u * width + 17u * i + height));
        WritePicture(clip.framesDir / FrameName(i), clip.frames.back());
    }
    const RunResult made =
        RunHost("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-framerate", "25", "-i",
                           (clip.framesDir / "%03d.png").string(), "-c:v", "png", "-pix_fmt", "rgba",
                           clip.file.string()});
    if (made.exitCode != 0)
        throw std::runtime_error("ffmpeg could not make " + clip.file.string() + ": " + made.err);

    const std::filesystem::path decoded = dir_ / (name + "-decoded.rgba");
    const RunResult read =
        RunHost("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", clip.file.string(),
                           "-f", "rawvideo", "-pix_fmt", "rgba", decoded.string()});
    if (read.exitCode != 0)
        throw std::runtime_error("ffmpeg could not decode " + clip.file.string() + ": " + read.err);
    const ::testing::AssertionResult same = SameFrames(ReadRawFrames(decoded, width, height), clip.frames);
    if (!same)
        throw std::runtime_error("the clip does not decode to its frames: " + std::string(same.message()));
    return clip;
}

std::vector<Picture> VideoTest::Expected(const Clip& clip, const std::vector<Frei0rLook>& looks) const {
    const std::filesystem::path out = dir_ / (clip.framesDir.filename().string() + "-expected");
    std::filesystem::create_directories(out);
    std::vector<Picture> expected;
    for (size_t i = 0; i < clip.frames.size(); ++i) {
        std::vector<std::string> args = RenderOptions(looks.at(i));
        args.push_back((clip.framesDir / FrameName(i)).string());
        args.push_back((out / FrameName(i)).string());
        const RunResult rendered = Run(args);
        if (rendered.exitCode != 0) throw std::runtime_error("vmx-render failed: " + rendered.err);
        Picture picture = ReadPicture(out / FrameName(i));
        if (looks[i].layerOnly) {
            // The layer starts at its oFFs position relative to the frame; outside it, transparent black.
            const auto [left, top] = picture.offset.value_or(std::pair<int32_t, int32_t>{0, 0});
            Picture cropped;
            cropped.width = clip.width;
            cropped.height = clip.height;
            for (int32_t y = 0; y < clip.height; ++y) {
                for (int32_t x = 0; x < clip.width; ++x) {
                    const int32_t lx = x - left, ly = y - top;
                    const bool inside = lx >= 0 && ly >= 0 && lx < picture.width && ly < picture.height;
                    cropped.pixels.push_back(inside ? picture.At(lx, ly) : Rgba{0, 0, 0, 0});
                }
            }
            picture = cropped;
        }
        expected.push_back(picture);
    }
    return expected;
}

std::vector<Picture> VideoTest::ReadRawFrames(const std::filesystem::path& file, int32_t width,
                                              int32_t height) const {
    const std::vector<uint8_t> bytes = FileBytes(file);
    const size_t frameBytes = static_cast<size_t>(width) * height * 4;
    if (bytes.size() % frameBytes != 0) {
        throw std::runtime_error(file.string() + " holds " + std::to_string(bytes.size()) +
                                 " bytes, not whole frames of " + std::to_string(frameBytes));
    }
    std::vector<Picture> frames;
    for (size_t start = 0; start < bytes.size(); start += frameBytes) {
        Picture picture;
        picture.width = width;
        picture.height = height;
        picture.pixels.resize(static_cast<size_t>(width) * height);
        std::memcpy(picture.pixels.data(), bytes.data() + start, frameBytes);
        frames.push_back(std::move(picture));
    }
    return frames;
}

::testing::AssertionResult SameFrames(const std::vector<Picture>& actual,
                                      const std::vector<Picture>& expected) {
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure() << actual.size() << " frames, expected " << expected.size();
    }
    for (size_t f = 0; f < actual.size(); ++f) {
        const Picture &a = actual[f], &e = expected[f];
        if (a.width != e.width || a.height != e.height) {
            return ::testing::AssertionFailure() << "frame " << f << " is " << a.width << "x" << a.height
                                                 << ", expected " << e.width << "x" << e.height;
        }
        size_t differing = 0, first = 0;
        for (size_t i = 0; i < a.pixels.size(); ++i) {
            if (a.pixels[i] == e.pixels[i]) continue;
            if (differing++ == 0) first = i;
        }
        if (differing != 0) {
            const Rgba &p = a.pixels[first], &q = e.pixels[first];
            return ::testing::AssertionFailure()
                   << "frame " << f << ": " << differing << " of " << a.pixels.size()
                   << " pixels differ, first at (" << first % a.width << ", " << first / a.width << "): RGBA "
                   << +p.r << " " << +p.g << " " << +p.b << " " << +p.a << ", expected " << +q.r << " "
                   << +q.g << " " << +q.b << " " << +q.a;
        }
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

void ExpectPassedThrough(const RunResult& run, const std::vector<Picture>& frames, const Clip& clip,
                         const PluginFailure& failure) {
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(SameFrames(frames, clip.frames));
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].rfind("vmx_inner_shadow: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(failure.reason), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" (frames pass through unchanged)")) << lines[0];
}

std::vector<std::string> BridgeLines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::string& line : Lines(text))
        if (line.rfind("vmx_inner_shadow: ", 0) == 0) lines.push_back(std::move(line));
    return lines;
}

void ExpectRefused(const RunResult& run, const PluginFailure& failure, const std::string& hostError) {
    EXPECT_NE(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = BridgeLines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_NE(lines[0].find(failure.reason), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" (the filter cannot be used)")) << lines[0];
    EXPECT_NE(run.err.find(hostError), std::string::npos) << run.err;
}

}  // namespace vmx::testing
