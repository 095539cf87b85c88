/*
 * Works out which frames a run renders and which file each one reads and writes. PlanFrames
 * classifies INPUT and OUTPUT as file, folder or %d pattern, builds a plan for the whole
 * selection, checks it for clashing names and only then cuts out the requested chunk. Pattern and
 * folder plans store just a rule and a first number, from which Task derives each frame when
 * asked. Clashes that pattern names cannot reveal, such as those through links, are left to Claim,
 * which has to be called for a frame before its output is written. Claim may run on several
 * threads, with a mutex around the paths already taken.
 */
#include "tools/sequence.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace vmx::tool {
namespace {

namespace fs = std::filesystem;

// One frame-number placeholder: begin is the index of its percent sign and end is one past the d.
// In "f_%04d.png" that is begin 2, end 6, width 4.
struct Conversion {
    size_t begin = 0, end = 0;  // the "%0Nd" text
    int width = 0;
};

// The conversions of a pattern; throws UsageError on anything but %d, %0Nd and %%.
std::vector<Conversion> Conversions(std::string_view pattern) {
    std::vector<Conversion> found;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        // An escaped percent sign is skipped as a pair, so "%%d" is literal text and not a
        // conversion.
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        int width = 0;
        // Only zero padding: space-padded numbers make file names no one wants.
        if (j < pattern.size() && pattern[j] == '0') {
            ++j;
            // Reading stops once width passes 18, so a long run of digits cannot overflow it; the
            // check below then rejects the pattern. "%0d" is accepted with width 0, which means no
            // padding.
            while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])) && width <= 18)
                width = width * 10 + (pattern[j++] - '0');
        }
        if (j >= pattern.size() || pattern[j] != 'd' || width > 18)
            throw UsageError("'" + std::string(pattern) +
                             "': a pattern takes %d or %0Nd (N up to 18) for the frame number and %% for a "
                             "percent sign");
        found.push_back(Conversion{i, j + 1, width});
        // Resumes at the d, which the loop's increment then steps over.
        i = j;
    }
    return found;
}

// Ignores case, so "A.PNG" counts. The lambda takes unsigned char because tolower is undefined for
// negative char values.
bool IsPng(const fs::path& file) {
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".png";
}

enum class Kind { File, Folder, Pattern };

// What is on disk wins over how the text reads: an existing file whose name contains "%d" is a
// File, and its percent signs are never parsed. Text that names nothing existing throws UsageError
// if it holds a malformed conversion, and is a File if it holds none.
Kind Classify(const std::string& text) {
    std::error_code error;
    if (fs::is_directory(text, error)) return Kind::Folder;
    if (fs::exists(text, error)) return Kind::File;
    return IsPattern(text) ? Kind::Pattern : Kind::File;
}

}  // namespace

bool IsPattern(std::string_view text) {
    return !Conversions(text).empty();
}

// Works in two passes: the first puts the number in place of each conversion, the second turns
// "%%" into "%". For 7, "%%_%03d" becomes "%%_007" and then "%_007". A number longer than the
// width is kept whole, so 12345 under "%04d" stays 12345.
std::string FormatPattern(std::string_view pattern, int64_t number) {
    const std::vector<Conversion> conversions = Conversions(pattern);
    std::string text;
    size_t at = 0;
    for (const Conversion& c : conversions) {
        text.append(pattern.substr(at, c.begin - at));
        std::string digits = std::to_string(number);
        if (static_cast<int>(digits.size()) < c.width)
            digits.insert(0, static_cast<size_t>(c.width) - digits.size(), '0');
        text += digits;
        at = c.end;
    }
    text.append(pattern.substr(at));
    // Literal percent signs.
    std::string result;
    // Literal percent signs are still in pairs here and the inserted digits contain none, so
    // collapsing pairs from the left cannot join signs that belong apart.
    for (size_t i = 0; i < text.size(); ++i) {
        result += text[i];
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
    }
    return result;
}

// Finds the frame number that would turn pattern into text. The digit count comes from the lengths
// alone: "f%04d.png" has 5 literal characters, so "f0012.png" leaves 4 digits and gives 12. The
// candidate is then formatted again and compared, which is what checks the literal text, the
// padding and the other conversions.
std::optional<int64_t> MatchPattern(std::string_view pattern, std::string_view text) {
    std::vector<Conversion> conversions;
    try {
        conversions = Conversions(pattern);
    } catch (const UsageError&) {
        return std::nullopt;
    }
    if (conversions.empty()) return std::nullopt;
    // Every conversion shows the same digits, so the literal text fixes their length.
    size_t literal = pattern.size();
    // Counts the literal characters as they appear in text: the pattern's length less its
    // conversions, and less one for each "%%" pair in the loop below.
    for (const Conversion& c : conversions) literal -= c.end - c.begin;
    for (size_t i = 0; i + 1 < pattern.size(); ++i)
        if (pattern[i] == '%' && pattern[i + 1] == '%') --literal, ++i;
    if (text.size() < literal || (text.size() - literal) % conversions.size() != 0) return std::nullopt;
    const size_t digits = (text.size() - literal) / conversions.size();
    // Eighteen digits fit in int64_t, so stoll below cannot overflow.
    if (digits == 0 || digits > 18) return std::nullopt;
    // The first conversion's digits sit after the unescaped literal text before it.
    size_t at = 0;
    // Steps through pattern and text together; a "%%" takes two places in the pattern but one in
    // the text. For "%%a%d" the digits start at position 2 of the text.
    for (size_t i = 0; i < conversions.front().begin; ++i, ++at)
        if (pattern[i] == '%') ++i;
    const std::string_view number = text.substr(at, digits);
    // Keeps signs, spaces and letters away from stoll, which would accept some of them or throw.
    if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int64_t n = std::stoll(std::string(number));
    // Rejects text that only resembles the pattern: "f12.png" gives 12 under "f%04d.png", but
    // formatting 12 yields "f0012.png".
    if (FormatPattern(pattern, n) != text) return std::nullopt;
    return n;
}

// Where the tasks come from, and what Claim needs to know.
struct FramePlan::Source {
    // Selects which of the fields below are in use, and how Task turns an index into files.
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
    // Mutable because Claim is const yet records paths; the mutex guards claimed alone, since the
    // other fields stay fixed once planning is over.
    mutable std::mutex mutex;
    mutable std::unordered_map<std::string, int64_t> claimed;
    // Input patterns: the canonical folder before the first numbered part, and the rest.
    std::string inputPrefix, inputRest;
};

namespace {

// Resolves links and dots in the part of the path that exists and normalises the rest, so it also
// works for outputs not yet written. If that fails, the absolute path tidied by its text alone is
// used, which does not see through links.
std::string Canonical(const fs::path& file) {
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(file, error);
    return (error ? fs::absolute(file, error).lexically_normal() : canonical).string();
}

std::string Described(int64_t number, const fs::path& input) {
    return std::to_string(number) + " (" + (input == "-" ? std::string("standard input") : input.string()) +
           ")";
}

// Looks at the last path component only: "out/%04d/a.png" gives false.
bool NumberInFileName(const std::string& pattern) {
    return IsPattern(fs::path(pattern).filename().string());
}

}  // namespace

FramePlan::FramePlan() : source_(std::make_unique<Source>()) {}
// The destructor and the moves are defined here because they need Source to be a complete type.
FramePlan::~FramePlan() = default;
FramePlan::FramePlan(FramePlan&&) noexcept = default;
FramePlan& FramePlan::operator=(FramePlan&&) noexcept = default;

FramePlan FramePlan::FromTasks(std::vector<FrameTask> tasks, bool sequence) {
    FramePlan plan;
    plan.sequence = sequence;
    // The size is read before the vector is moved away on the next line.
    plan.source_->count = plan.source_->selected = tasks.size();
    plan.source_->tasks = std::move(tasks);
    return plan;
}

// Frames in this plan after any chunk was taken, and so the limit for Task's index.
size_t FramePlan::Count() const {
    return source_->count;
}

size_t FramePlan::Selected() const {
    return source_->selected;
}

// Derives a frame from its index, which must be below Count(). Pattern and folder frames are
// numbered upwards from first, so after chunking index 0 is the chunk's first frame. In a folder
// the number is the 1-based position in name order, hence the -1 into files. An OUTPUT folder
// keeps the input's file name.
FrameTask FramePlan::Task(size_t index) const {
    const Source& s = *source_;
    if (s.kind == Source::Kind::List) return s.tasks[index];
    FrameTask task;
    task.number = s.first + static_cast<int64_t>(index);
    task.input = s.kind == Source::Kind::Pattern ? fs::path(FormatPattern(s.inPattern, task.number))
                                                 : s.files[static_cast<size_t>(task.number - 1)];
    task.output = s.outputIsFolder ? fs::path(s.output) / task.input.filename()
                                   : fs::path(FormatPattern(s.output, task.number));
    return task;
}

// Throws FrameConflict if this frame's output is a file that another frame of the run writes or
// reads. Claim each frame once: where outputs are recorded, a second call for the same frame is
// itself a conflict.
void FramePlan::Claim(const FrameTask& task) const {
    const Source& s = *source_;
    if (s.kind != Source::Kind::Pattern) return;  // lists are the caller's; folders are checked whole
    const std::string output = Canonical(task.output);
    if (s.claimOutputs) {
        // Held through the throw as well, because at points into the map and another thread's
        // insert could invalidate it.
        std::lock_guard lock(s.mutex);
        // The first frame to claim a path keeps it; emplace leaves the existing entry alone and
        // returns it, so the message can name that frame.
        const auto [at, fresh] = s.claimed.emplace(output, task.number);
        if (!fresh)
            throw FrameConflict("frame " + Described(task.number, task.input) + " would be written to " +
                                task.output.string() +
                                ", through a link the same file as the output of frame " +
                                std::to_string(at->second) + " of this run; not rendered");
    }
    // Ending the prefix with a slash keeps "/in" from matching "/input/x.png"; a prefix that is
    // the root already has one.
    const std::string prefix = s.inputPrefix + (s.inputPrefix.ends_with('/') ? "" : "/");
    if (!output.starts_with(prefix)) return;
    // Reads a frame number back out of the output path, which avoids comparing it with every
    // input. The frame's own input is let through here, since RenderFileOrThrow refuses that case,
    // and so are numbers outside this plan.
    const auto other = MatchPattern(s.inputRest, std::string_view(output).substr(prefix.size()));
    if (!other || *other == task.number || *other < s.first ||
        static_cast<uint64_t>(*other - s.first) >= s.count)
        return;
    const fs::path input = FormatPattern(s.inPattern, *other);
    // The numbered part of the input may itself pass through links, so the match on names is
    // confirmed on the resolved path.
    if (Canonical(input) == output)
        throw FrameConflict("frame " + Described(task.number, task.input) + " would be written to " +
                            task.output.string() + ", the input of frame " + Described(*other, input) +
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
        // A list from PlanSelected holds a single task, so a chunk either keeps it or drops it.
        if (s.count == 0) s.tasks.clear();
    } else {
        s.first += static_cast<int64_t>(start);
    }
}

}  // namespace

// The chunk is cut last, so the name checks cover the whole selection and also find a clash
// between frames of different chunks.
FramePlan PlanFrames(const RenderOptions& options) {
    FramePlan plan = PlanSelected(options);
    plan.source_->selected = plan.source_->count;
    if (options.chunk) TakeChunk(*plan.source_, *options.chunk);
    return plan;
}

FramePlan PlanSelected(const RenderOptions& options) {
    const bool standardInput = options.input == "-";
    // "-" skips Classify, so a file or folder of that name on disk has no effect.
    const Kind in = standardInput ? Kind::File : Classify(options.input);
    const Kind out = Classify(options.output);
    FramePlan plan;
    FramePlan::Source& s = *plan.source_;
    plan.sequence = in != Kind::File;
    s.output = options.output;
    s.outputIsFolder = out == Kind::Folder;

    if (in == Kind::File) {
        // Keyframed controls or opacity depend on the frame number, which a single file name does
        // not supply.
        const bool animated = std::any_of(options.controls.begin(), options.controls.end(),
                                          [](const Track& t) { return t.Animated(); }) ||
                              options.opacity.Animated();
        if (standardInput && options.frames && options.frames->first != options.frames->last)
            throw UsageError(
                "'-' reads one frame from standard input; a sequence needs an IN_PATTERN "
                "or an IN_FOLDER");
        if (options.frames && options.frames->first != options.frames->last)
            throw UsageError("--frames " + options.frames->text +
                             ": a single INPUT file is one frame; give a pattern or a folder for a sequence");
        if (!options.frames && (animated || out == Kind::Pattern))
            throw UsageError(std::string(animated ? "keyframes" : "an OUTPUT pattern") +
                             " with a single INPUT file need --frames N to say which frame it is");
        if (standardInput && out == Kind::Folder)
            throw UsageError("'-' (standard input) has no file name to write into the folder " +
                             options.output + "; give OUTPUT as a file name");
        // The default of 1 is reached only when neither a keyframe nor the output name depends on
        // the number.
        const int64_t number = options.frames ? options.frames->first : 1;
        FrameTask task{number, options.input, {}};
        task.output = out == Kind::Folder    ? fs::path(options.output) / task.input.filename()
                      : out == Kind::Pattern ? fs::path(FormatPattern(options.output, number))
                                             : fs::path(options.output);
        return FramePlan::FromTasks({task}, false);
    }
    if (out == Kind::File)
        throw UsageError("'" + options.output +
                         "': a sequence needs an OUTPUT pattern (like out/%04d.png) or an "
                         "existing folder");

    if (in == Kind::Pattern) {
        if (!options.frames)
            throw UsageError("'" + options.input +
                             "' is a pattern; --frames FIRST-LAST says which frames to render");
        s.kind = FramePlan::Source::Kind::Pattern;
        s.inPattern = options.input;
        s.first = options.frames->first;
        // Both ends are included, so 1-100 is 100 frames; first must not be above last, or the
        // cast would yield a huge count.
        s.count = static_cast<size_t>(options.frames->last - options.frames->first + 1);
        // Where the input's numbered part starts: the canonical folder before it, for Claim.
        fs::path prefix, rest;
        bool numbered = false;
        // Splits at the first component that holds a conversion; later ones all go to rest,
        // numbered or not. "/shots/%03d/a.png" gives "/shots" and "%03d/a.png".
        for (const fs::path& part : fs::path(options.input)) {
            numbered = numbered || IsPattern(part.string());
            (numbered ? rest : prefix) /= part;
        }
        // A pattern that starts with its numbered part has no folder before it, so the current one
        // stands in.
        s.inputPrefix = Canonical(prefix.empty() ? fs::path(".") : prefix);
        s.inputRest = rest.string();
    } else {
        s.kind = FramePlan::Source::Kind::Folder;
        std::error_code error;
        for (fs::directory_iterator it(options.input, error), end; !error && it != end; it.increment(error))
            if (IsPng(it->path()) && it->is_regular_file(error)) s.files.push_back(it->path());
        if (error) throw SequenceError("cannot list the folder " + options.input + ": " + error.message());
        // Directory order is unspecified, so sorting is what makes positions repeatable. The
        // comparison is by character: "10.png" comes before "2.png".
        std::sort(s.files.begin(), s.files.end(), [](const fs::path& a, const fs::path& b) {
            return a.filename().string() < b.filename().string();
        });
        const int64_t count = static_cast<int64_t>(s.files.size());
        // The requested range is clamped to the files present: 5-9 in a folder of 7 becomes 5 to
        // 7, or 3 frames. In a folder of 4, last falls below first and the count is 0.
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
    if (s.count >= 2) {
        // Two neighbouring frames are enough, because pattern names differ only by the number.
        // "out/%04d/../x.png" normalises to "out/x.png" for both and is refused. For an OUTPUT
        // folder the input's file name decides, so "in/%03d/a.png" would write each frame to
        // a.png.
        const FrameTask a = plan.Task(0), b = plan.Task(1);
        const bool sameName = out == Kind::Folder
                                  ? in == Kind::Pattern && !NumberInFileName(options.input)
                                  : a.output.lexically_normal() == b.output.lexically_normal();
        if (sameName)
            throw UsageError("frames " + Described(a.number, a.input) + " and " +
                             Described(b.number, b.input) + " would both be written to " + a.output.string() +
                             ": the frame number must be part of the output's file name");
    }
    // A number only in folder names keeps outputs apart unless the folders are one; found
    // as the frames start.
    s.claimOutputs = in == Kind::Pattern && out == Kind::Pattern && !NumberInFileName(options.output);

    if (s.kind == FramePlan::Source::Kind::Folder) {
        // The folder's names are all in memory: every output is checked against every other
        // and against every input, through links and '..'.
        std::unordered_map<std::string, int64_t> inputs, outputs;
        // Takes in every PNG of the folder, not just the selected ones, so overwriting a file
        // outside --frames is refused as well.
        for (size_t i = 0; i < s.files.size(); ++i) inputs.emplace(Canonical(s.files[i]), int64_t(i) + 1);
        for (size_t i = 0; i < s.count; ++i) {
            const FrameTask task = plan.Task(i);
            const std::string output = Canonical(task.output);
            // Keyed by resolved path, so two names that reach one file through links collide here.
            const auto [at, fresh] = outputs.emplace(output, task.number);
            if (!fresh)
                throw SequenceError("frames " + Described(at->second, s.files[size_t(at->second - 1)]) +
                                    " and " + Described(task.number, task.input) +
                                    " would both be written to " + task.output.string() +
                                    "; nothing is rendered");
            const auto source = inputs.find(output);
            // A frame that writes onto its own input is not reported here; RenderFileOrThrow
            // refuses it when the frame is rendered.
            if (source != inputs.end() && source->second != task.number)
                throw SequenceError("frame " + Described(task.number, task.input) + " would be written to " +
                                    task.output.string() + ", the input of frame " +
                                    Described(source->second, s.files[size_t(source->second - 1)]) +
                                    "; nothing is rendered");
        }
    }
    return plan;
}

}  // namespace vmx::tool
