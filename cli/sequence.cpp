#include "cli/sequence.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "host/ascii.h"
#include "cli/output_file.h"
#include "cli/plate_files.h"
#include "platform/files.h"

namespace vmx::renderer {
namespace {

namespace fs = std::filesystem;

struct Conversion {
    size_t begin = 0, end = 0;  // the "%0Nd" or "###" text
    int width = 0;
};

constexpr int kMaxWidth = 18;

const char* kPatternForm =
    "a pattern takes %d or %0Nd (N up to 18) for the frame number and %% for a percent sign, or "
    "# signs, one per digit (up to 18), with % as it is";

// The frame-number fields of a name: printf conversions when it has any (then '#' is an
// ordinary character and '%' must be %%), otherwise runs of '#' (then '%' is ordinary).
// Throws UsageError for a '%' that is neither and no '#' to make it ordinary.
std::vector<Conversion> Conversions(std::string_view pattern, bool* hashes = nullptr) {
    std::vector<Conversion> found;
    bool strayPercent = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        int width = 0;
        // Only zero padding: space-padded numbers make file names no one wants.
        if (j < pattern.size() && pattern[j] == '0') {
            ++j;
            while (j < pattern.size() && host::IsDigit(pattern[j]) &&
                   width <= kMaxWidth)
                width = width * 10 + (pattern[j++] - '0');
        }
        if (j >= pattern.size() || pattern[j] != 'd' || width > kMaxWidth) {
            strayPercent = true;
            continue;
        }
        found.push_back(Conversion{i, j + 1, width});
        i = j;
    }
    if (hashes != nullptr) *hashes = false;
    if (!found.empty() || pattern.find('#') == std::string_view::npos) {
        if (strayPercent) throw UsageError("'" + std::string(pattern) + "': " + kPatternForm);
        return found;
    }
    for (size_t i = pattern.find('#'); i != std::string_view::npos; i = pattern.find('#', i)) {
        const size_t end = std::min(pattern.find_first_not_of('#', i), pattern.size());
        if (end - i > size_t{kMaxWidth}) throw UsageError("'" + std::string(pattern) + "': " + kPatternForm);
        found.push_back(Conversion{i, end, static_cast<int>(end - i)});
        i = end;
    }
    if (hashes != nullptr) *hashes = true;
    return found;
}

// A pattern as the literal texts around its fields: literals.size() == widths.size() + 1.
struct Pieces {
    std::vector<std::string> literals;
    std::vector<int> widths;
};

Pieces Split(std::string_view pattern) {
    bool hashes = false;
    const std::vector<Conversion> conversions = Conversions(pattern, &hashes);
    Pieces pieces;
    size_t at = 0;
    const auto literal = [&](std::string_view text) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            out += text[i];
            if (!hashes && text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
        }
        pieces.literals.push_back(std::move(out));
    };
    for (const Conversion& c : conversions) {
        literal(pattern.substr(at, c.begin - at));
        pieces.widths.push_back(c.width);
        at = c.end;
    }
    literal(pattern.substr(at));
    return pieces;
}

bool EndsInPng(std::string_view name) {
    if (name.size() < 4) return false;
    std::string tail(name.substr(name.size() - 4));
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".png";
}

// A PNG, or a plate in one of the formats the library reads and writes (plate_files.h).
bool IsImageName(std::string_view name) {
    return EndsInPng(name) || IsPlateName(name);
}

bool HasDigit(const std::string& name) {
    return std::any_of(name.begin(), name.end(), host::IsDigit);
}

// Digit runs compare as numbers, so that frame_2 comes before frame_10; names without a digit
// follow the numbered ones. Names that tie (f01 and f1) go by their bytes.
bool NaturalLess(const std::string& a, const std::string& b) {
    const bool numberedA = HasDigit(a), numberedB = HasDigit(b);
    if (numberedA != numberedB) return numberedA;
    size_t i = 0, j = 0;
    while (numberedA && i < a.size() && j < b.size()) {
        if (host::IsDigit(a[i]) && host::IsDigit(b[j])) {
            size_t endA = i, endB = j;
            while (endA < a.size() && host::IsDigit(a[endA])) ++endA;
            while (endB < b.size() && host::IsDigit(b[endB])) ++endB;
            while (i + 1 < endA && a[i] == '0') ++i;
            while (j + 1 < endB && b[j] == '0') ++j;
            const std::string_view x(a.data() + i, endA - i), y(b.data() + j, endB - j);
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            i = endA;
            j = endB;
        } else {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    if (numberedA && (i < a.size()) != (j < b.size())) return j < b.size();
    return a < b;
}

enum class Kind { File, Folder, Pattern, None };

// A name that exists is what it is; a missing one is a pattern when it has a frame-number
// field, read as one only when --frames is given (without it, a '%' that is no conversion
// is part of a name).
Kind ClassifyInput(const RenderOptions& options) {
    if (options.input == "-") return Kind::File;
    std::error_code error;
    if (fs::is_directory(platform::PathFromUtf8(options.input), error)) return Kind::Folder;
    if (fs::exists(platform::PathFromUtf8(options.input), error)) return Kind::File;
    if (options.frames) return IsPattern(options.input) ? Kind::Pattern : Kind::File;
    try {
        return IsPattern(options.input) ? Kind::Pattern : Kind::File;
    } catch (const UsageError&) {
        return Kind::File;
    }
}

// One frame without --frames writes the name as it is typed: 50%.png, a#1.png.
Kind ClassifyOutput(const RenderOptions& options, Kind in) {
    const std::string& output = options.output;
    if (output.empty()) return Kind::None;  // --list without OUTPUT
    if (output == kStandardStream) return Kind::File;
    std::error_code error;
    if (fs::is_directory(platform::PathFromUtf8(output), error) || output.back() == '/') return Kind::Folder;
    if (in == Kind::File && !options.frames) return Kind::File;
    return IsPattern(output) ? Kind::Pattern : Kind::File;
}

[[noreturn]] void RefuseOutputName(const std::string& output, const std::string& reason) {
    throw UsageError("'" + output + "': " + reason +
                     "; OUTPUT is a .png, .exr, .tif or .dpx file, a folder (out/, made when missing), a pattern "
                     "such as out/%04d.png or out/####.exr, - (standard output) or an existing device or FIFO");
}

// The number is part of a pattern's file name, not only of its folders'.
bool NumberInFileName(const std::string& pattern) {
    const std::vector<Conversion> conversions = Conversions(pattern);
    const size_t slash = pattern.rfind('/');
    return !conversions.empty() && (slash == std::string::npos || conversions.back().begin > slash);
}

}  // namespace

bool IsPattern(std::string_view text) {
    return !Conversions(text).empty();
}

std::string FormatPattern(std::string_view pattern, int64_t number) {
    const Pieces pieces = Split(pattern);
    const std::string digits = std::to_string(number);
    std::string text = pieces.literals[0];
    for (size_t i = 0; i < pieces.widths.size(); ++i) {
        if (static_cast<int>(digits.size()) < pieces.widths[i])
            text.append(static_cast<size_t>(pieces.widths[i]) - digits.size(), '0');
        text += digits;
        text += pieces.literals[i + 1];
    }
    return text;
}

std::optional<int64_t> MatchPattern(std::string_view pattern, std::string_view text) {
    Pieces pieces;
    try {
        pieces = Split(pattern);
    } catch (const UsageError&) {
        return std::nullopt;
    }
    if (pieces.widths.empty()) return std::nullopt;
    size_t literal = 0;
    for (const std::string& piece : pieces.literals) literal += piece.size();
    // Each field shows the number's digits, padded to its width: the literal text and the
    // number's length fix the name's length.
    for (size_t digits = 1; digits <= size_t{kMaxWidth}; ++digits) {
        size_t length = literal;
        for (const int width : pieces.widths) length += std::max(digits, static_cast<size_t>(width));
        if (length != text.size()) continue;
        const size_t shown = std::max(digits, static_cast<size_t>(pieces.widths[0]));
        const std::string_view number = text.substr(pieces.literals[0].size(), shown);
        if (!std::all_of(number.begin(), number.end(), host::IsDigit))
            return std::nullopt;
        const int64_t n = std::stoll(std::string(number));
        if (FormatPattern(pattern, n) == text) return n;
    }
    return std::nullopt;
}

// Where the tasks come from, and what Claim needs to know.
struct FramePlan::Source {
    enum class Kind { List, Pattern, Folder } kind = Kind::List;
    std::vector<FrameTask> tasks;  // List
    std::string inPattern;         // Pattern
    std::vector<fs::path> files;   // Folder: every PNG of the folder, in name order
    int64_t first = 0;             // the first task's number
    size_t count = 0;
    size_t selected = 0;  // count before the chunk was taken
    std::string output;   // the OUTPUT argument
    bool outputIsFolder = false;

    // Outputs that may alias without their names showing it (the number only in folder
    // names): each claimed, by its canonical path.
    bool claimOutputs = false;
    mutable std::mutex mutex;
    mutable std::unordered_map<std::string, int64_t> claimed;
    // Input patterns: the canonical folder before the first numbered part, and the rest.
    std::string inputPrefix, inputRest;
};

namespace {

// Paths compared as text have '/' between their parts on every system.
std::string Slashed(std::string text) {
    if constexpr (fs::path::preferred_separator != '/')
        std::replace(text.begin(), text.end(), static_cast<char>(fs::path::preferred_separator), '/');
    return text;
}

std::string Canonical(const fs::path& file) {
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(file, error);
    return Slashed(platform::Utf8(error ? fs::absolute(file, error).lexically_normal() : canonical));
}

std::string Described(int64_t number, const fs::path& input) {
    return std::to_string(number) + " (" + (input == "-" ? std::string("standard input") : platform::Utf8(input)) +
           ")";
}

}  // namespace

FramePlan::FramePlan() : source_(std::make_unique<Source>()) {}
FramePlan::~FramePlan() = default;
FramePlan::FramePlan(FramePlan&&) noexcept = default;
FramePlan& FramePlan::operator=(FramePlan&&) noexcept = default;

FramePlan FramePlan::FromTasks(std::vector<FrameTask> tasks, bool sequence) {
    FramePlan plan;
    plan.sequence = sequence;
    plan.source_->count = plan.source_->selected = tasks.size();
    plan.source_->tasks = std::move(tasks);
    return plan;
}

size_t FramePlan::Count() const {
    return source_->count;
}

size_t FramePlan::Selected() const {
    return source_->selected;
}

FrameTask FramePlan::Task(size_t index) const {
    const Source& s = *source_;
    if (s.kind == Source::Kind::List) return s.tasks[index];
    FrameTask task;
    task.number = s.first + static_cast<int64_t>(index);
    task.input = s.kind == Source::Kind::Pattern ? platform::PathFromUtf8(FormatPattern(s.inPattern, task.number))
                                                 : s.files[static_cast<size_t>(task.number - 1)];
    task.output = s.outputIsFolder ? platform::PathFromUtf8(s.output) / task.input.filename()
                                   : platform::PathFromUtf8(FormatPattern(s.output, task.number));
    return task;
}

void FramePlan::Claim(const FrameTask& task) const {
    const Source& s = *source_;
    if (s.kind != Source::Kind::Pattern) return;  // lists are the caller's; folders are checked whole
    const std::string output = Canonical(task.output);
    if (s.claimOutputs) {
        std::lock_guard lock(s.mutex);
        const auto [at, fresh] = s.claimed.emplace(output, task.number);
        if (!fresh)
            throw FrameConflict("frame " + Described(task.number, task.input) + " would be written to " +
                                platform::Utf8(task.output) +
                                ", through a link the same file as the output of frame " +
                                std::to_string(at->second) + " of this run; not rendered");
    }
    const std::string prefix = s.inputPrefix + (s.inputPrefix.ends_with('/') ? "" : "/");
    if (!output.starts_with(prefix)) return;
    const auto other = MatchPattern(s.inputRest, std::string_view(output).substr(prefix.size()));
    if (!other || *other == task.number || *other < s.first ||
        static_cast<uint64_t>(*other - s.first) >= s.count)
        return;
    const fs::path input = platform::PathFromUtf8(FormatPattern(s.inPattern, *other));
    if (Canonical(input) == output)
        throw FrameConflict("frame " + Described(task.number, task.input) + " would be written to " +
                            platform::Utf8(task.output) + ", the input of frame " + Described(*other, input) +
                            " of this run; not rendered");
}

FramePlan PlanSelected(const RenderOptions& options);

namespace {

// Chunk i of n over c frames: the first c % n chunks one frame larger than the others, so
// that sizes differ by at most one and the chunks follow each other without a gap.
void TakeChunk(FramePlan::Source& s, const Chunk& chunk) {
    const uint64_t total = s.count, n = static_cast<uint64_t>(chunk.count);
    const uint64_t i = static_cast<uint64_t>(chunk.index);
    const uint64_t base = total / n, larger = total % n;
    const uint64_t start = i * base + std::min(i, larger);
    s.count = static_cast<size_t>(base + (i < larger ? 1 : 0));
    if (s.kind == FramePlan::Source::Kind::List) {
        if (s.count == 0) s.tasks.clear();
    } else {
        s.first += static_cast<int64_t>(start);
    }
}

}  // namespace

FramePlan PlanFrames(const RenderOptions& options) {
    FramePlan plan = PlanSelected(options);
    plan.source_->selected = plan.source_->count;
    if (options.chunk) TakeChunk(*plan.source_, *options.chunk);
    return plan;
}

FramePlan PlanSelected(const RenderOptions& options) {
    const bool standardInput = options.input == "-";
    const Kind in = ClassifyInput(options);
    const bool range = options.frames && options.frames->first != options.frames->last;
    if (options.output == kStandardStream && (in != Kind::File || range))
        throw UsageError(
            "'-' as OUTPUT is standard output and takes one frame; a sequence needs an OUTPUT "
            "pattern or folder");
    if (in == Kind::Pattern && !options.frames)
        throw UsageError("'" + options.input +
                         "' names no file; read as a pattern, --frames FIRST-LAST says which frames to "
                         "render");
    const Kind out = ClassifyOutput(options, in);
    FramePlan plan;
    FramePlan::Source& s = *plan.source_;
    plan.sequence = in != Kind::File;
    s.output = options.output;
    s.outputIsFolder = out == Kind::Folder;
    if (in != Kind::File && out == Kind::File)
        throw UsageError("'" + options.output +
                         "': a sequence needs an OUTPUT pattern (like out/%04d.png) or a folder (out/, made "
                         "when missing)");
    // The file's contents are PNG whatever its name says; a name that says otherwise is a
    // mistake to catch before anything is written.
    if (out == Kind::Pattern && !IsImageName(options.output))
        RefuseOutputName(options.output, "an OUTPUT pattern must end in .png or an image format's extension");
    if (out == Kind::File && options.output != kStandardStream && !IsImageName(options.output) &&
        !WrittenInPlace(platform::PathFromUtf8(options.output)))
        RefuseOutputName(options.output,
                         "vmx-render writes PNG, EXR, TIFF or DPX files, and this name ends in none of them");
    if (out == Kind::Folder && in != Kind::Folder && !standardInput &&
        !IsImageName(platform::Utf8(platform::PathFromUtf8(options.input).filename())))
        RefuseOutputName(options.output,
                         "a file from " + options.input +
                             " would keep its name in the folder, and it is no PNG, EXR, TIFF or DPX name");

    if (in == Kind::File) {
        const bool animated = std::any_of(options.controls.begin(), options.controls.end(),
                                          [](const Track& t) { return t.Animated(); }) ||
                              options.opacity.Animated();
        if (standardInput && range)
            throw UsageError(
                "'-' reads one frame from standard input; a sequence needs an IN_PATTERN "
                "or an IN_FOLDER");
        if (range)
            throw UsageError("--frames " + options.frames->text +
                             ": a single INPUT file is one frame; give a pattern or a folder for a sequence");
        if (!options.frames && animated)
            throw UsageError("keyframes with a single INPUT file need --frames N to say which frame it is");
        if (standardInput && out == Kind::Folder)
            throw UsageError("'-' (standard input) has no file name to write into the folder " +
                             options.output + "; give OUTPUT as a file name");
        const int64_t number = options.frames ? options.frames->first : 1;
        FrameTask task{number, platform::PathFromUtf8(options.input), {}};
        task.output = out == Kind::Folder    ? platform::PathFromUtf8(options.output) / task.input.filename()
                      : out == Kind::Pattern ? platform::PathFromUtf8(FormatPattern(options.output, number))
                                             : platform::PathFromUtf8(options.output);
        return FramePlan::FromTasks({task}, false);
    }

    if (in == Kind::Pattern) {
        s.kind = FramePlan::Source::Kind::Pattern;
        s.inPattern = options.input;
        s.first = options.frames->first;
        s.count = static_cast<size_t>(options.frames->last - options.frames->first + 1);
        // Where the input's numbered part starts: the canonical folder before it, for Claim.
        const std::string pattern = Slashed(options.input);
        const size_t slash = pattern.rfind('/', Conversions(pattern).front().begin);
        const std::string prefix = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : pattern.substr(0, slash);
        s.inputPrefix = Canonical(prefix);
        s.inputRest = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    } else {
        s.kind = FramePlan::Source::Kind::Folder;
        std::error_code error;
        for (fs::directory_iterator it(platform::PathFromUtf8(options.input), error), end; !error && it != end;
             it.increment(error))
            if (IsImageName(platform::Utf8(it->path().filename())) &&
                !platform::Utf8(it->path().filename()).starts_with('.') && it->is_regular_file(error))
                s.files.push_back(it->path());
        if (error) throw SequenceError("cannot list the folder " + options.input + ": " + error.message());
        std::sort(s.files.begin(), s.files.end(), [](const fs::path& a, const fs::path& b) {
            return NaturalLess(platform::Utf8(a.filename()), platform::Utf8(b.filename()));
        });
        const int64_t count = static_cast<int64_t>(s.files.size());
        const int64_t first = std::max<int64_t>(options.frames ? options.frames->first : 1, 1);
        const int64_t last = options.frames ? std::min(options.frames->last, count) : count;
        s.first = first;
        s.count = last >= first ? static_cast<size_t>(last - first + 1) : 0;
        if (s.count == 0)
            throw SequenceError(options.frames
                                    ? "the folder " + options.input + " holds " + std::to_string(count) +
                                          " PNG files, none at positions " + options.frames->text
                                    : "the folder " + options.input + " holds no PNG files");
    }

    // Two frames into one file, decided from the names where the names decide it.
    if (s.count >= 2 && out != Kind::None) {
        const FrameTask a = plan.Task(0), b = plan.Task(1);
        const bool sameName = out == Kind::Folder
                                  ? in == Kind::Pattern && !NumberInFileName(options.input)
                                  : a.output.lexically_normal() == b.output.lexically_normal();
        if (sameName)
            throw UsageError("frames " + Described(a.number, a.input) + " and " +
                             Described(b.number, b.input) + " would both be written to " + platform::Utf8(a.output) +
                             ": the frame number must be part of the output's file name");
    }
    // A number only in folder names keeps outputs apart unless the folders are one; found
    // as the frames start.
    s.claimOutputs = in == Kind::Pattern && out == Kind::Pattern && !NumberInFileName(options.output);

    if (s.kind == FramePlan::Source::Kind::Folder && out != Kind::None) {
        // The folder's names are all in memory: every output is checked against every other
        // and against every input, through links and '..'.
        std::unordered_map<std::string, int64_t> inputs, outputs;
        for (size_t i = 0; i < s.files.size(); ++i) inputs.emplace(Canonical(s.files[i]), int64_t(i) + 1);
        for (size_t i = 0; i < s.count; ++i) {
            const FrameTask task = plan.Task(i);
            const std::string output = Canonical(task.output);
            const auto [at, fresh] = outputs.emplace(output, task.number);
            if (!fresh)
                throw SequenceError("frames " + Described(at->second, s.files[size_t(at->second - 1)]) +
                                    " and " + Described(task.number, task.input) +
                                    " would both be written to " + platform::Utf8(task.output) +
                                    "; nothing is rendered");
            const auto source = inputs.find(output);
            if (source != inputs.end() && source->second != task.number)
                throw SequenceError("frame " + Described(task.number, task.input) + " would be written to " +
                                    platform::Utf8(task.output) + ", the input of frame " +
                                    Described(source->second, s.files[size_t(source->second - 1)]) +
                                    "; nothing is rendered");
        }
    }
    return plan;
}

}  // namespace vmx::renderer
