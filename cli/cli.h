// The command line of vmx-render: what a run is asked to do, parsed and checked for form.
// Ranges are not checked here: they are the plug-in's, known only once it has declared its
// parameters (see plugin_controls.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/composite.h"
#include "host/controls.h"
#include "host/param_values.h"
#include "plugin/shell/host_interface.h"
#include "png/png_io.h"
#include "cli/plate.h"

namespace vmx::renderer {

// A command line the program cannot run; the message is the whole one-line explanation.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using host::FormatFixed;
using host::ParseFixed;

struct Keyframe {
    int64_t frame = 0;
    int64_t value = 0;  // in units of 1/65536, a Fixed16's or, for the angle, beyond
    std::string text;   // the value as typed, for messages
};

// A numeric setting over a sequence: one value, or keyframes interpolated linearly and held
// before the first and after the last. Empty when the option was not given. Values are not
// held to a Fixed16 here: the ranges are checked against the plug-in's, and an angle past
// them turns on (host::AngleInRange) rather than stop.
class Track {
  public:
    Track() = default;
    explicit Track(std::vector<Keyframe> keys);  // sorted by frame, frames distinct
    bool Empty() const { return keys_.empty(); }
    bool Animated() const { return keys_.size() > 1; }
    const std::vector<Keyframe>& Keys() const { return keys_; }
    // The value at a frame; rounded half away from zero between keyframes.
    int64_t At(int64_t frame) const;

  private:
    std::vector<Keyframe> keys_;
};

// VALUE or VALUE@FRAME[,VALUE@FRAME...]; throws UsageError naming the option.
Track ParseTrack(std::string_view option, std::string_view text);

inline constexpr int64_t kMaxFrameNumber = 999'999'999;

struct FrameRange {
    int64_t first = 0, last = 0;
    std::string text;  // as typed, for messages
};

// The index-th (from 0) of count near-equal contiguous parts of the selected frames.
struct Chunk {
    int64_t index = 0, count = 1;
    std::string text;  // as typed, for messages
};

using host::Blend;

inline constexpr int kDefaultPngLevel = 2;

struct RenderOptions {
    std::string input, output;
    std::optional<Pixel8> colour;  // red, green, blue; alpha 255
    // The numeric controls by host::ControlIndex; the colour's is unused (it is colour above).
    std::array<Track, host::kControlCount> controls;
    Track opacity;  // per cent; empty: 100
    std::string mask;  // the Mask picture; empty: none
    bool maskInvert = false;
    Track mix;  // 0 to 1; empty: 1
    int32_t quality = 1;
    int32_t downsample = 1;
    bool layer = false;
    Blend blend = Blend::Normal;
    int pngLevel = kDefaultPngLevel;
    png::PngFilter pngFilter = png::PngFilter::Sub;
    std::optional<Depth> depth;  // of the files written; empty: the input's
    std::string compression;     // of the EXR, TIFF or DPX files written; empty: the input's
    int jobs = 0;                    // 0: the machine's cores, as many as the memory budget holds
    std::optional<uint64_t> memory;  // bytes the frames may hold at once; empty: DefaultMemoryBudget
    std::optional<FrameRange> frames;
    std::optional<Chunk> chunk;
    bool skipExisting = false;  // frames whose output is already a complete PNG are not rendered
    bool list = false;          // print each frame's number and files, render nothing
    bool quiet = false;
    bool sync = true;     // outputs durable (synced) before the run reports them written
    std::string plugin;   // empty: the plug-in file beside the program
    std::string strings;  // empty: no translations
};

struct InfoOptions {  // info and --version
    std::string plugin, strings;
};

struct CommandLine {
    enum class Kind { Help, Version, Info, Render } kind = Kind::Help;
    InfoOptions info;
    RenderOptions render;
};

// Throws UsageError.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

const char* HelpText();

// The words an option's value may be (--quality: high, draft), in the order --help names
// them; empty for an option that takes any value, none, or is not one.
std::vector<std::string_view> OptionChoices(std::string_view name);

}  // namespace vmx::renderer
