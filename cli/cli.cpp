/*
 * Turns vmx-render's argument list into a CommandLine and throws UsageError, with a message, for
 * input it does not accept. One constant table, kOptions, drives the work: the parser looks names
 * up in it, checks words against an entry's choices and calls the entry's setter, and the help
 * text and the spelling suggestions come from the same entries. Parsing takes two passes: the
 * first splits the arguments into options and file names, the second applies the options in the
 * order given. Rules that involve several options are checked last. Values that change over frames
 * become a Track, which interpolates between sorted keyframes in fixed point.
 */
#include "cli/cli.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <span>

#include "host/ascii.h"
#include "host/controls.h"
#include "cli/memory_budget.h"

namespace vmx::renderer {
namespace {

// Reads a plain decimal number within low to high, both included; nullopt stands for every kind of
// failure, so the caller words the message.
std::optional<int64_t> ParseInteger(std::string_view text, int64_t low, int64_t high) {
    // Digits only: from_chars alone would take a leading minus and would stop quietly at the first
    // other character. Leading zeros pass, so 007 reads as 7.
    if (text.empty() || !std::all_of(text.begin(), text.end(), host::IsDigit)) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A digit string too long for int64_t comes back as an error code rather than a wrapped value,
    // so the range test sees only true values.
    if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// Returns 0 to 15, or -1 for a character that is no hexadecimal digit; ParseColour relies on the
// sign to reject text before it combines digits.
int HexDigit(char c) {
    if (host::IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Builds the common message for a value that cannot be used, with the text as typed. It never
// returns, which is why callers dereference their optionals right after a failed check without an
// else.
[[noreturn]] void Refuse(std::string_view option, std::string_view value, std::string_view expected) {
    throw UsageError(std::string(option) + ": '" + std::string(value) + "' is not accepted; expected " +
                     std::string(expected));
}

Pixel8 ParseColour(std::string_view option, std::string_view text) {
    std::string_view hex = text;
    if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
    Pixel8 colour{255, 0, 0, 0};
    // Size and digits are checked before any indexing, so the byte lambda below can read hex[at +
    // 1] and multiply without meeting -1. The message quotes the text with its # as typed, not the
    // shortened view.
    if (hex.size() != 6 || !std::all_of(hex.begin(), hex.end(), [](char c) { return HexDigit(c) >= 0; }))
        Refuse(option, text, "RRGGBB, six hexadecimal digits, a leading # allowed (e.g. --color 1a2b3c)");
    // Joins two digits, the high one first: in 1a2b3c the pair at 0 gives 1 * 16 + 10 = 26.
    const auto byte = [&](size_t at) {
        return static_cast<uint8_t>(HexDigit(hex[at]) * 16 + HexDigit(hex[at + 1]));
    };
    colour.red = byte(0);
    colour.green = byte(2);
    colour.blue = byte(4);
    return colour;
}

// Accepts one number or two joined by a dash, both ends included. The text is kept in the result
// beside the numbers.
FrameRange ParseFrames(std::string_view text) {
    constexpr const char* kForm = "FIRST-LAST or N, frame numbers from 0 to 999999999 (e.g. --frames 1-240)";
    // Without a dash, substr(0, npos) is the whole text and both ends are the same number, so 7
    // means 7 to 7. Only the first dash splits: 1-2-3 leaves 2-3 as the last part, which
    // ParseInteger refuses, and -5 leaves an empty first part, refused as well.
    const size_t dash = text.find('-');
    const std::string_view first = text.substr(0, dash);
    const std::string_view last = dash == std::string_view::npos ? first : text.substr(dash + 1);
    const auto a = ParseInteger(first, 0, kMaxFrameNumber);
    const auto b = ParseInteger(last, 0, kMaxFrameNumber);
    if (!a || !b) Refuse("--frames", text, kForm);
    if (*a > *b)
        throw UsageError("--frames: '" + std::string(text) + "' runs backwards; FIRST must not exceed LAST");
    return FrameRange{*a, *b, std::string(text)};
}

// A job array's task index is passed as the scheduler counts it: from 1, or from 0 with
// --chunk-index-base 0.
Chunk ParseChunk(std::string_view text, int64_t base) {
    // One more than the highest frame number, which is how many frame numbers there are from 0. It
    // also bounds the index, so that the last chunk can be named when counting from 1.
    constexpr int64_t kMaxChunks = kMaxFrameNumber + 1;
    const std::string form =
        base == 1
            ? "I/N, chunk I of N chunks, I from 1 to N (e.g. --chunk 3/10)"
            : "I/N, chunk I of N chunks, I from 0 to N-1 as --chunk-index-base 0 counts (e.g. --chunk 0/10)";
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) Refuse("--chunk", text, form);
    const auto index = ParseInteger(text.substr(0, slash), 0, kMaxChunks);
    const auto count = ParseInteger(text.substr(slash + 1), 1, kMaxChunks);
    // The index is judged relative to the base: from 1, 10/10 is the last chunk and 0/10 is
    // refused; from 0, 0/10 is the first and 10/10 is refused. The null tests must stay in front,
    // as the later terms dereference both optionals.
    if (!index || !count || *index < base || *index - base >= *count) Refuse("--chunk", text, form);
    // The stored index counts from 0 whatever the base, so 3/10 from 1 and 2/10 from 0 both give
    // index 2 of 10. The text stays as typed.
    return Chunk{*index - base, *count, std::string(text)};
}

// ParseInteger for options that hold a small number. Text that is no number and a number out of
// range get the same message. The callers cast the result to a narrower type, which loses nothing
// because their upper bounds are small.
int64_t ParseBounded(std::string_view option, std::string_view text, int64_t low, int64_t high,
                     std::string_view expected) {
    const auto value = ParseInteger(text, low, high);
    if (!value) Refuse(option, text, expected);
    return *value;
}

// What the options given to a render set, as the loop over them goes.
struct RenderParse {
    // Refers to the render options inside the CommandLine being built, so a setter's write lands
    // there directly and this object must not outlive that CommandLine.
    RenderOptions& options;
    int64_t chunkBase = 1;
    std::optional<std::string> chunk = {};  // parsed once the base is known
};

using Apply = void (*)(RenderParse&, std::string_view name, std::string_view value);

// The control index is a template argument so that each numeric control has its own plain function
// for the table's apply pointer. The whole track is replaced, so of a repeated option the last one
// counts.
template <host::ControlIndex control>
void SetControl(RenderParse& p, std::string_view name, std::string_view value) {
    p.options.controls[control] = ParseTrack(name, value);
}

void SetColour(RenderParse& p, std::string_view name, std::string_view value) {
    p.options.colour = ParseColour(name, value);
}

// Checking the keys alone covers every frame: Track::At holds the end values outside the keys and
// stays between two neighbours inside them, so no interpolated opacity can leave 0 to 100.
void SetOpacity(RenderParse& p, std::string_view name, std::string_view value) {
    p.options.opacity = ParseTrack(name, value);
    for (const Keyframe& key : p.options.opacity.Keys())
        if (key.value < 0 || key.value > 100 * Fixed16One)
            throw UsageError("--opacity " + key.text + ": the opacity must be from 0 to 100 per cent");
}

// The same reasoning as for the opacity, with 0 to 1 as the range: if every key is inside, so is
// each frame.
void SetMix(RenderParse& p, std::string_view name, std::string_view value) {
    p.options.mix = ParseTrack(name, value);
    for (const Keyframe& key : p.options.mix.Keys())
        if (key.value < 0 || key.value > Fixed16One)
            throw UsageError("--mix " + key.text + ": the mix must be from 0 to 1");
}

// A flag: the option sets a RenderOptions member to value.
template <bool RenderOptions::*member, bool value>
void SetFlag(RenderParse& p, std::string_view, std::string_view) {
    p.options.*member = value;
}

template <std::string RenderOptions::*member>
void SetText(RenderParse& p, std::string_view, std::string_view value) {
    p.options.*member = value;
}

// Tests one word and takes anything else as draft. That holds only because ParseCommandLine has
// already refused words outside the entry's choices; SetBlend, SetPngFilter and SetChunkIndexBase
// lean on the same check, so a third word in one of those lists needs a change in its setter too.
void SetQuality(RenderParse& p, std::string_view, std::string_view value) {
    p.options.quality = value == "high" ? 1 : 0;
}

void SetDownsample(RenderParse& p, std::string_view name, std::string_view value) {
    p.options.downsample =
        static_cast<int32_t>(ParseBounded(name, value, 1, 8, "N from 1 to 8 (e.g. --downsample 2)"));
}

void SetBlend(RenderParse& p, std::string_view, std::string_view value) {
    p.options.blend = value == "normal" ? Blend::Normal : Blend::Multiply;
}

void SetPngLevel(RenderParse& p, std::string_view name, std::string_view value) {
    p.options.pngLevel = static_cast<int>(ParseBounded(name, value, 0, 9, "N from 0 (none) to 9 (smallest)"));
}

void SetPngFilter(RenderParse& p, std::string_view, std::string_view value) {
    p.options.pngFilter = value == "sub" ? png::PngFilter::Sub : png::PngFilter::None;
}

// The word has passed the kDepths check by the time it gets here, so a word added to that list
// must be one ParseDepth knows.
void SetDepth(RenderParse& p, std::string_view, std::string_view value) {
    p.options.depth = ParseDepth(value);
}

// Only an empty value or one with a space, tab or newline is refused here; the name itself is
// passed on unchecked, since which names are valid depends on the output's format.
void SetCompression(RenderParse& p, std::string_view name, std::string_view value) {
    if (value.empty() || value.find_first_of(" \t\n") != std::string_view::npos)
        Refuse(name, value, "a compression the output's format names, such as zip, piz, dwaa or lzw");
    p.options.compression = std::string(value);
}

void SetJobs(RenderParse& p, std::string_view name, std::string_view value) {
    p.options.jobs = static_cast<int>(ParseBounded(name, value, 1, 1024, "N from 1 to 1024 (e.g. --jobs 4)"));
}

// The parsed size is stored first and tested afterwards; on failure Refuse throws, so the empty
// value never reaches a caller.
void SetMemory(RenderParse& p, std::string_view name, std::string_view value) {
    p.options.memory = ParseMemorySize(value);
    if (!p.options.memory)
        Refuse(name, value, "a size in bytes with an optional K, M, G or T suffix (e.g. --memory 6G)");
}

void SetFrames(RenderParse& p, std::string_view, std::string_view value) {
    p.options.frames = ParseFrames(value);
}

// Keeps the text only. What the index means depends on --chunk-index-base, which may come later on
// the command line, so ParseCommandLine calls ParseChunk after all setters have run.
void SetChunk(RenderParse& p, std::string_view, std::string_view value) {
    p.chunk = std::string(value);
}

void SetChunkIndexBase(RenderParse& p, std::string_view, std::string_view value) {
    p.chunkBase = value == "0" ? 0 : 1;
}

// Named because the parser compares against them as well as listing them in the table; one
// spelling then serves both.
constexpr std::string_view kHelpOption = "--help", kHelpAlias = "-h", kVersionOption = "--version",
                           kListOption = "--list";

// The words allowed for the options that take one of a few. The table's spans point into these
// arrays, and OptionChoices hands the words out, so they must have static storage.
constexpr std::string_view kQualities[] = {"high", "draft"};
constexpr std::string_view kBlends[] = {"normal", "multiply"};
constexpr std::string_view kPngFilters[] = {"sub", "none"};
constexpr std::string_view kDepths[] = {"8", "16", "half", "float"};
constexpr std::string_view kChunkIndexBases[] = {"0", "1"};

// One option: how it is parsed and how --help shows it. --help lists the options in this
// order, the heading before and the note after the option that carries it.
struct Option {
    std::string_view heading = {};  // the section of --help that begins here
    // Must be unique in the table, with its leading dashes: FindOption stops at the first match.
    std::string_view name = {};
    // Of the options equally near a misspelt name, the lowest is suggested: the order of the
    // list they were once kept in, so that the suggestions stay as they were.
    int tieRank = 0;
    std::string_view alias = {};                     // another name, matched only as a whole argument
    std::string_view value = {};                     // the value's name in --help; empty: it takes none
    std::span<const std::string_view> choices = {};  // the words the value may be; empty: any text
    std::string_view refusal = {};                   // what is expected instead of a word not in choices
    std::string_view help = {};                      // --help's lines from its description column on
    std::string_view note = {};                      // whole lines of --help after the option's
    Apply apply = nullptr;  // a render's; nullptr: read before the others (--list) or not a render's
};

// Where an option's description starts in --help.
constexpr size_t kHelpColumn = 22;

// To add an option, put an entry where --help should show it and give it an apply function.
// Leaving value empty makes it a flag, which decides whether the parser consumes the next
// argument. The initialisers must follow the order of Option's members, as C++ requires of
// designated ones. An entry with neither apply nor a special case in ParseCommandLine would be
// accepted and do nothing.
constexpr Option kOptions[] = {
    {.heading =
         "Effect controls (defaults and ranges are the ones the plug-in declares; see vmx-render info):",
     .name = host::kControls[host::ControlColour].option,
     .tieRank = 0,
     .value = "RRGGBB",
     .help = "shadow color, hexadecimal, a leading # allowed        --color '#203040'",
     .apply = SetColour},
    {.name = host::kControls[host::ControlAngle].option,
     .tieRank = 1,
     .value = "DEG",
     .help = "direction of the offset in degrees, clockwise from up\n"
             "(0 up, 90 right); any value                          --angle 135",
     .apply = SetControl<host::ControlAngle>},
    {.name = host::kControls[host::ControlDistance].option,
     .tieRank = 2,
     .value = "PX",
     .help = "how far the shadow is offset, in pixels               --distance 12",
     .apply = SetControl<host::ControlDistance>},
    {.name = host::kControls[host::ControlBlur].option,
     .tieRank = 3,
     .value = "PX",
     .help = "softness of the shadow's edge, in pixels              --blur 7.5",
     .apply = SetControl<host::ControlBlur>},
    {.name = host::kControls[host::ControlIntensity].option,
     .tieRank = 4,
     .value = "PCT",
     .help = "extra strength of the blurred shadow, in per cent     --intensity 40",
     .note = "  Numbers are decimal and rounded to 1/65536. Every numeric control also takes keyframes,\n"
             "  VALUE@FRAME[,VALUE@FRAME...], linear between frames and held outside them:\n"
             "                                                            --distance 0@1,20@48,20@96\n",
     .apply = SetControl<host::ControlIntensity>},
    {.heading = "Output:",
     .name = "--layer",
     .tieRank = 19,
     .help = "write the plug-in's shadow layer instead of the composite: its full\n"
             "size, RGBA, with its position relative to the input in the PNG's\n"
             "oFFs chunk (an EXR's data window)                      --layer",
     .apply = SetFlag<&RenderOptions::layer, true>},
    {.name = "--opacity",
     .tieRank = 5,
     .value = "PCT",
     .help = "shadow opacity in the composite, 0 to 100, keyframes allowed\n"
             "(default 100)                                          --opacity 60",
     .apply = SetOpacity},
    {.name = "--blend",
     .tieRank = 8,
     .value = "MODE",
     .choices = kBlends,
     .refusal = "normal or multiply (e.g. --blend multiply)",
     .help = "normal (the shadow covers the layer's color) or multiply (the\n"
             "shadow's color is multiplied into it); default normal --blend multiply",
     .apply = SetBlend},
    {.name = "--mask",
     .tieRank = 25,
     .value = "FILE",
     .help = "a PNG of the input's size that limits the effect: its alpha, or its\n"
             "grey level when it has none; 0 keeps the input, 255 the composite\n"
             "                                                       --mask matte.png",
     .apply = SetText<&RenderOptions::mask>},
    {.name = "--mask-invert",
     .tieRank = 26,
     .help = "use 255 minus the mask's level                         --mask-invert",
     .apply = SetFlag<&RenderOptions::maskInvert, true>},
    {.name = "--mix",
     .tieRank = 27,
     .value = "MIX",
     .help = "how much of the composite, 0 (the input) to 1, keyframes allowed\n"
             "(default 1)                                            --mix 0.5",
     .apply = SetMix},
    {.name = "--quality",
     .tieRank = 6,
     .value = "Q",
     .choices = kQualities,
     .refusal = "high or draft (e.g. --quality draft)",
     .help = "high (sub-pixel shadow placement) or draft; default high\n"
             "                                                       --quality draft",
     .apply = SetQuality},
    {.name = "--downsample",
     .tieRank = 7,
     .value = "N",
     .help = "render a 1/N-resolution preview, N from 1 to 8; the output is the\n"
             "input's size divided by N, rounded up                  --downsample 4",
     .apply = SetDownsample},
    {.name = "--png-level",
     .tieRank = 17,
     .value = "N",
     .help = "zlib level of the PNGs written, 0 (fastest, largest) to 9 (smallest,\n"
             "slowest); default 2                                    --png-level 6",
     .apply = SetPngLevel},
    {.name = "--png-filter",
     .tieRank = 18,
     .value = "F",
     .choices = kPngFilters,
     .refusal = "sub or none (e.g. --png-filter none)",
     .help = "row filter of the PNGs written: sub (default; best on smooth pictures)\n"
             "or none (faster and smaller on grainy ones)        --png-filter none",
     .apply = SetPngFilter},
    {.name = "--depth",
     .tieRank = 25,
     .value = "D",
     .choices = kDepths,
     .refusal = "8, 16, half or float (e.g. --depth half)",
     .help = "samples of the files written: 8, 16, half or float (default: the\n"
             "input's; PNG holds 8 and 16)                            --depth 16",
     .apply = SetDepth},
    {.name = "--compression",
     .tieRank = 26,
     .value = "C",
     .help = "compression of the EXR, TIFF or DPX files written, as the format names\n"
             "it (default: the input's)                         --compression piz",
     .apply = SetCompression},
    {.name = "--no-sync",
     .tieRank = 22,
     .help = "do not wait for each file to reach the disk (by default a file and its\n"
             "folder are synced, so every output survives a power cut once the run\n"
             "has ended with 0); faster on slow or network disks     --no-sync",
     .note = "  OUTPUT is a name ending in .png, .exr, .tif, .tiff or .dpx (any case), a folder (existing,\n"
             "  or a name ending in /), a pattern ending in one of those, '-' (standard output, one\n"
             "  frame, PNG) or an existing device or FIFO (PNG), which is written to, never replaced;\n"
             "  a link to a file is replaced by the new file. Any other name (out.jpg) is refused.\n"
             "  Missing output folders are made, with their parents.\n"
             "  With one INPUT file and no --frames, both names are taken as typed (50%.png, a#1.png).\n",
     .apply = SetFlag<&RenderOptions::sync, false>},
    {.heading = "Sequences:",
     .name = "--frames",
     .tieRank = 11,
     .value = "A-B",
     .help = "frame numbers to render: with patterns the numbers filled in, with\n"
             "folders the positions of the images, starting at 1. A single file is\n"
             "one frame: --frames N then says which, for keyframes.\n"
             "                                               --frames 101-200",
     .note = "  Patterns hold the number as # signs, one per digit (shots/a/####.png), or printf-style\n"
             "  as %04d or %d (then %% is a percent sign and # is ordinary; in a # pattern % is\n"
             "  ordinary). A folder's frames are its .png, .exr, .tif, .tiff and .dpx files (any case),\n"
             "  hidden files and other files left out, in natural order: digit runs compare as numbers\n"
             "  (frame_2 before frame_10), names without a digit after the numbered ones, by name.\n",
     .apply = SetFrames},
    {.name = "--chunk",
     .tieRank = 12,
     .value = "I/N",
     .help = "only the I-th of N contiguous parts of the frames --frames selects,\n"
             "for one task of a job array: sizes differ by at most one frame, the\n"
             "earlier parts the larger; a part with no frame writes nothing and\n"
             "ends with 0                                            --chunk 3/10",
     .apply = SetChunk},
    {.name = "--chunk-index-base",
     .tieRank = 13,
     .value = "B",
     .choices = kChunkIndexBases,
     .refusal = "0 or 1, where the scheduler's task index starts (e.g. --chunk-index-base 0)",
     .help = "1 (default): I counts from 1; 0: from 0, so that a scheduler's\n"
             "0-based task index is passed as it is\n"
             "                          --chunk-index-base 0 --chunk 0/10",
     .apply = SetChunkIndexBase},
    {.name = "--skip-existing",
     .tieRank = 14,
     .help = "leave every frame whose output is already a complete image of the size\n"
             "the frame is written at (a regular file, not a link, that reads to its\n"
             "end): a re-run after a crash renders only what is missing, damaged or\n"
             "of another size; one line at the end counts both\n"
             "                                                 --skip-existing",
     .apply = SetFlag<&RenderOptions::skipExisting, true>},
    {.name = kListOption,
     .tieRank = 15,
     .help = "print each frame's number, input and output (tab-separated number,\n"
             "then INPUT -> OUTPUT) and render nothing; OUTPUT may be left out. When\n"
             "the plug-in file is there, values outside its ranges are refused\n"
             "                                                 --list plates/"},
    {.name = "--jobs",
     .tieRank = 16,
     .value = "N",
     .help = "frames rendered at once through the one loaded plug-in; default: the\n"
             "machine's cores, or fewer when the memory budget holds fewer\n"
             "                                                       --jobs 4",
     .apply = SetJobs},
    {.name = "--memory",
     .tieRank = 21,
     .value = "SIZE",
     .help = "memory the frames in progress may use together, in bytes or with a\n"
             "K, M, G or T suffix; a frame starts only when its estimated peak\n"
             "fits, one that alone is larger fails; default: three quarters of\n"
             "the memory available (MemAvailable and the cgroup's limit)\n"
             "                                                       --memory 6G",
     .apply = SetMemory},
    {.heading = "Set-up:",
     .name = "--plugin",
     .tieRank = 10,
     .value = "FILE",
     .help = "plug-in file; default: the one beside vmx-render, else the one\n"
             "installed in ../lib/vellumark; where vmx-render cannot tell its\n"
             "folder, the one installed under the prefix it was built for, never\n"
             "one in the current folder                        --plugin my/fx.so",
     .apply = SetText<&RenderOptions::plugin>},
    {.name = "--strings",
     .tieRank = 9,
     .value = "FILE",
     .help = "translations of the plug-in's texts, UTF-8 lines key=text\n"
             "                                          --strings locales/de.txt",
     .apply = SetText<&RenderOptions::strings>},
    {.name = "--quiet",
     .tieRank = 20,
     .help = "no progress bar (there is one on standard error only when it is a\n"
             "terminal)",
     .apply = SetFlag<&RenderOptions::quiet, true>},
    {.name = kVersionOption,
     .tieRank = 23,
     .help = "the program's version and the plug-in's, from its registration"},
    {.name = kHelpOption, .tieRank = 24, .alias = kHelpAlias, .help = "this text"},
};

// Matches the full name exactly, case included, and does not look at aliases. The pointer goes
// into the constant table, so it stays valid for the whole run; nullptr means there is no such
// option.
const Option* FindOption(std::string_view name) {
    for (const Option& option : kOptions)
        if (name == option.name) return &option;
    return nullptr;
}

// For an entry without choices this is false for any word, so the caller has to test for an empty
// list first.
bool IsChoice(const Option& option, std::string_view value) {
    return std::find(option.choices.begin(), option.choices.end(), value) != option.choices.end();
}

// Puts the fixed opening and closing text around one block per table entry: heading, name with its
// value, description, note.
std::string BuildHelpText() {
    std::string text =
        R"(vmx-render: the inner-shadow effect on PNG, EXR, TIFF and DPX images and frame sequences,
through the plug-in, each at its own depth.

Usage:
  vmx-render [OPTIONS] INPUT.png OUTPUT.png
  vmx-render [OPTIONS] --frames FIRST-LAST IN_PATTERN OUT_PATTERN
  vmx-render [OPTIONS] [--frames FIRST-LAST] IN_FOLDER OUT_FOLDER
  vmx-render --list [OPTIONS] INPUT [OUTPUT]
  vmx-render info [--plugin FILE] [--strings FILE]
  vmx-render --version [--plugin FILE]

By default OUTPUT is the composite: the layer with the shadow inside it, at the input's size.

)";
    const std::string indent(kHelpColumn, ' ');
    for (const Option& option : kOptions) {
        if (!option.heading.empty()) text.append(option.heading).append("\n");
        std::string head = "  ";
        if (!option.alias.empty()) head.append(option.alias).append(", ");
        head.append(option.name);
        if (!option.value.empty()) head.append(" ").append(option.value);
        // A head shorter than the column is padded up to it, so "  --blend MODE", 14 characters,
        // gets 8 spaces. One that reaches the column would touch the description, so it gets a
        // line of its own: "  --chunk-index-base B" is exactly 22 characters long.
        text += head.size() < kHelpColumn ? head + std::string(kHelpColumn - head.size(), ' ')
                                          : head + "\n" + indent;
        // Each line break inside a description is followed by the indent, so the table's strings
        // hold no margin of their own. Notes are appended as they are and must bring their own
        // margin and final newline.
        for (const char c : option.help) text += c == '\n' ? "\n" + indent : std::string(1, c);
        text.append("\n").append(option.note);
    }
    text += R"(
Exit codes: 0 every frame written (or, with --skip-existing, skipped; also a --chunk part
without frames); 1 one or more frames failed (each is named on standard error, the others
are still written), or the files named cannot be started on (a missing input folder, an
output folder that cannot be made); 2 the command line is wrong (nothing is written);
3 the plug-in or the translations could not be loaded or set up; 130 / 143 stopped by
SIGINT / SIGTERM (the frames finished are kept, no partial file is left).

Examples:
  vmx-render samples/badge.png badge-shadow.png
  vmx-render --color 102040 --angle 45 --distance 8 --blur 12 title.png title-shadow.png
  vmx-render --layer title.png title-layer.png
  vmx-render --mask matte.png --mix 0.5 title.png title-masked.png
  vmx-render --frames 1-240 --blur 0@1,30@240 --jobs 8 shots/a/%04d.png out/a/%04d.png
  vmx-render --frames 1-240 --chunk 3/24 --skip-existing shots/a/####.png out/a/####.png
  vmx-render --list plates/
  vmx-render --frames 1001-1100 --depth half plates/%04d.exr out/%04d.exr
)";
    return text;
}

// Edits between two names, a swap of neighbours counting as one.
size_t EditDistance(std::string_view a, std::string_view b) {
    // d[i][j] is the number of edits between the first i characters of a and the first j of b. The
    // extra row and column stand for an empty beginning, which costs one edit per character.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            // The cheapest of dropping a character, adding one, or replacing one; the replacement
            // costs 0 when the two characters are equal.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // The last two characters are each other's mirror, so one swap settles both: --lsit is
            // 1 away from --list, where replacements alone would make it 2. The i and j tests keep
            // the indices from falling below 0.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The option a misspelt name most likely meant: the only one it begins, or the nearest
// within a few edits; empty when none is near.
std::string NearestOption(std::string_view name) {
    const Option* prefixed = nullptr;
    int prefixes = 0;
    for (const Option& option : kOptions) {
        // More than the two dashes is required, as those begin every long option. --ver begins
        // only --version and is settled here; --mas begins both --mask and --mask-invert, so the
        // edit distance decides.
        if (name.size() > 2 && option.name.starts_with(name)) {
            prefixed = &option;
            ++prefixes;
        }
    }
    if (prefixes == 1) return std::string(prefixed->name);
    const Option* nearest = nullptr;
    // One above the largest distance accepted, because the comparison below is strict: names of up
    // to 11 characters may be 2 edits away, one of 12 characters 3.
    size_t best = std::max<size_t>(2, name.size() / 4) + 1;
    for (const Option& option : kOptions) {
        const size_t distance = EditDistance(name, option.name);
        // The tie rule applies only once something has been found. Without the nullptr test an
        // option exactly at the limit would be accepted, and nearest would be dereferenced while
        // null.
        if (distance < best ||
            (nearest != nullptr && distance == best && option.tieRank < nearest->tieRank)) {
            best = distance;
            nearest = &option;
        }
    }
    return nearest != nullptr ? std::string(nearest->name) : "";
}

}  // namespace

// Takes the keys as they come. At needs them sorted by frame with no frame twice, which ParseTrack
// sees to before it calls this.
Track::Track(std::vector<Keyframe> keys) : keys_(std::move(keys)) {}

// Value at a frame, in the same fixed-point units as the keys. With no keys it is 0, which cannot
// be told from a real 0, so code that needs a default for an option not given has to ask Empty
// first.
int64_t Track::At(int64_t frame) const {
    if (keys_.empty()) return 0;
    // These two tests hold the end values outside the keys, and a single key therefore gives a
    // constant. They also leave a frame strictly between the first and the last key, so the search
    // below finds neither begin nor end, and both next and next - 1 are valid.
    if (frame <= keys_.front().frame) return keys_.front().value;
    if (frame >= keys_.back().frame) return keys_.back().value;
    const auto next = std::upper_bound(keys_.begin(), keys_.end(), frame,
                                       [](int64_t f, const Keyframe& key) { return f < key.frame; });
    const Keyframe& b = *next;
    const Keyframe& a = *(next - 1);
    // |b - a| < 2^63 and the frame distance < 2^30: the product needs more than 64 bits.
    __extension__ using Int128 = __int128;
    const Int128 numerator = (Int128{b.value} - a.value) * (frame - a.frame);
    // At least 1, because neighbouring keys never share a frame; the divisions below depend on it.
    const int64_t span = b.frame - a.frame;
    const Int128 magnitude = numerator < 0 ? -numerator : numerator;
    // Rounds to the nearest unit, halves away from the earlier key. The sign is taken off first so
    // that rising and falling tracks round alike: from 0 to 5 over 2 frames the middle is 0 + 3 =
    // 3, and from 5 to 0 it is 5 - 3 = 2.
    const auto step = static_cast<int64_t>(magnitude / span + ((magnitude % span) * 2 >= span ? 1 : 0));
    return a.value + (numerator < 0 ? -step : step);
}

// Reads one number, or a comma-separated list of keyframes in any order, into a sorted Track. A
// lone number becomes a single key at frame 0, which At holds for every frame.
Track ParseTrack(std::string_view option, std::string_view text) {
    const std::string form = "a decimal number or keyframes VALUE@FRAME[,VALUE@FRAME...] (e.g. " +
                             std::string(option) + " 5 or " + std::string(option) + " 0@1,20@48)";
    std::vector<Keyframe> keys;
    std::vector<std::string_view> keyTexts;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        // With no further comma the length is npos, which takes the rest of the text.
        const std::string_view item =
            text.substr(start, comma == std::string_view::npos ? comma : comma - start);
        // The first @ splits the item, and without one the whole item is the value. In 1@2@3 the
        // frame part is 2@3, which ParseInteger refuses.
        const size_t at = item.find('@');
        const auto value = host::ParseUnits(item.substr(0, at));
        if (!value) Refuse(option, text, form);
        Keyframe key{0, *value, std::string(item.substr(0, at))};
        if (at != std::string_view::npos) {
            const auto frame = ParseInteger(item.substr(at + 1), 0, kMaxFrameNumber);
            if (!frame) Refuse(option, text, form);
            key.frame = *frame;
            // Two keys on one frame would give At a zero span to divide by. Both items are quoted
            // as typed: 0@1,5@1 reports 0@1 and 5@1. Index k is right for both lists only because
            // the sort comes after the loop.
            for (size_t k = 0; k < keys.size(); ++k)
                if (keys[k].frame == key.frame)
                    throw UsageError(std::string(option) + ": frame " + std::string(item.substr(at + 1)) +
                                     " has two keyframes (" + std::string(keyTexts[k]) + " and " +
                                     std::string(item) + ")");
        } else if (comma != std::string_view::npos || start != 0) {
            Refuse(option, text, form);
        }
        keys.push_back(key);
        keyTexts.push_back(item);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Sorting is what makes the binary search in At valid; from here on keys and keyTexts no
    // longer match by index.
    std::sort(keys.begin(), keys.end(),
              [](const Keyframe& a, const Keyframe& b) { return a.frame < b.frame; });
    return Track(std::move(keys));
}

// Hand-written rather than on CLI11 (Debian's 2.1.2): there `--plugin= IN OUT` takes IN as the
// plug-in, `--layer=true` passes as a flag, a repeated option is an error unless each option
// is told otherwise, an unknown one gets no nearest name, and each of our messages would be
// rebuilt from its exceptions; the loop below is all it would replace, the checks stay.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> given;
    bool optionsEnded = false, version = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A single dash is shorter than 2 characters and so counts as a file name, which is how
        // standard output is named. After -- everything is a file name, even with a leading dash.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Returns the line as constructed, with nothing filled in. Later arguments are not looked
        // at, but a mistake before --help has already thrown, and a --help that follows an option
        // needing a value is taken as that value.
        if (arg == kHelpOption || arg == kHelpAlias) return line;
        // Only the first = splits, so a value may contain more of them. Without one, equals is
        // npos and name is the whole argument.
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const Option* option = FindOption(name);
        if (option == nullptr) {
            const std::string nearest = NearestOption(name);
            throw UsageError("unknown option '" + name + "'" +
                             (nearest.empty() ? "" : " (did you mean " + nearest + "?)") +
                             "; vmx-render --help lists them");
        }
        std::string value;
        if (option->value.empty()) {
            if (equals != std::string::npos) throw UsageError(name + " takes no value");
        } else if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like, so --angle -45 works; the
            // increment keeps the loop from reading it again as an option.
            value = args[++i];
        } else {
            throw UsageError(name + " needs a value; vmx-render --help shows its form");
        }
        if (name == kVersionOption) {
            version = true;
            continue;
        }
        // Kept in the order typed, repeats included, so that the last of a repeated option wins
        // when they are applied.
        given.emplace_back(name, value);
    }

    // An empty name would otherwise quietly mean the default plug-in, or no translations.
    for (const auto& [name, value] : given)
        if ((name == "--plugin" || name == "--strings" || name == "--mask") && value.empty())
            throw UsageError(name + " needs a file name; an empty one names no file");

    // The word info counts only as the first file name; an input file of that name can be given as
    // ./info. --version takes precedence over it and allows no file name at all, so --version info
    // is refused.
    if (version || (!positional.empty() && positional.front() == "info")) {
        const std::string what = version ? "--version" : "info";
        line.kind = version ? CommandLine::Kind::Version : CommandLine::Kind::Info;
        if (positional.size() > (version ? 0 : 1))
            throw UsageError(what + " takes no file names, only --plugin FILE and --strings FILE");
        for (const auto& [name, value] : given) {
            if (name == "--plugin") {
                line.info.plugin = value;
            } else if (name == "--strings") {
                line.info.strings = value;
            } else {
                throw UsageError(what + " takes only --plugin FILE and --strings FILE, not " + name);
            }
        }
        return line;
    }

    line.kind = CommandLine::Kind::Render;
    RenderOptions& r = line.render;
    // --list is looked for before the file names are counted, because it changes how many are
    // allowed: one or two instead of exactly two.
    r.list = std::any_of(given.begin(), given.end(), [](const auto& g) { return g.first == kListOption; });
    if (r.list ? positional.empty() || positional.size() > 2 : positional.size() != 2)
        throw UsageError(
            std::string(r.list ? "--list takes INPUT [OUTPUT]" : "expected INPUT.png OUTPUT.png (or info)") +
            "; got " + std::to_string(positional.size()) + " file name" +
            (positional.size() == 1 ? "" : "s") + "; vmx-render --help explains");
    r.input = positional[0];
    if (positional.size() > 1) r.output = positional[1];
    RenderParse parse{r};
    for (const auto& [name, value] : given) {
        // Never null: a name enters given only after FindOption has found it in the first pass.
        const Option& option = *FindOption(name);
        // Must come before apply, since the setters for such options do not check their word
        // again.
        if (!option.choices.empty() && !IsChoice(option, value)) Refuse(name, value, option.refusal);
        // Of the options that can reach this point, --list has no setter; it was read above.
        if (option.apply != nullptr) option.apply(parse, name, value);
    }
    // Now that every option has been seen, the base is known, and --chunk 0/10 --chunk-index-base
    // 0 means the same in either order.
    if (parse.chunk) r.chunk = ParseChunk(*parse.chunk, parse.chunkBase);
    // These checks come after the loop so that the order of the options does not matter. A track
    // that was given counts even at its default, so --layer --opacity 100 is refused, while
    // --layer --blend normal passes because only the resulting mode is compared.
    if (r.layer && (!r.opacity.Empty() || r.blend != Blend::Normal))
        throw UsageError("--opacity and --blend shape the composite; --layer writes the shadow layer alone");
    if (r.layer && (!r.mask.empty() || r.maskInvert || !r.mix.Empty()))
        throw UsageError(
            "--mask, --mask-invert and --mix shape the composite; --layer writes the shadow layer alone");
    if (r.maskInvert && r.mask.empty())
        throw UsageError("--mask-invert inverts a mask; give one with --mask FILE");

    return line;
}

// The text is built on the first call and kept in a static, so the pointer returned stays valid
// after the function ends and later calls cost nothing.
const char* HelpText() {
    static const std::string text = BuildHelpText();
    return text.c_str();
}

// The words an option accepts, in the table's order. An unknown name and an option that takes free
// text or no value both give an empty list. The views point at string constants, so they outlast
// the vector.
std::vector<std::string_view> OptionChoices(std::string_view name) {
    const Option* option = FindOption(name);
    if (option == nullptr) return {};
    return {option->choices.begin(), option->choices.end()};
}

}  // namespace vmx::renderer
