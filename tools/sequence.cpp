#include "tools/sequence.h"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace vmx::tool {
namespace {

namespace fs = std::filesystem;

struct Conversion {
    size_t begin = 0, end = 0;  // the "%0Nd" text
    int width = 0;
};

// The conversions of a pattern; throws UsageError on anything but %d, %0Nd and %%.
std::vector<Conversion> Conversions(std::string_view pattern) {
    std::vector<Conversion> found;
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
            while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])) && width <= 18)
                width = width * 10 + (pattern[j++] - '0');
        }
        if (j >= pattern.size() || pattern[j] != 'd' || width > 18)
            throw UsageError("'" + std::string(pattern) +
                             "': a pattern takes %d or %0Nd (N up to 18) for the frame number and %% for a "
                             "percent sign");
        found.push_back(Conversion{i, j + 1, width});
        i = j;
    }
    return found;
}

bool IsPng(const fs::path& file) {
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".png";
}

enum class Kind { File, Folder, Pattern };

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
    for (size_t i = 0; i < text.size(); ++i) {
        result += text[i];
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
    }
    return result;
}

FramePlan PlanFrames(const RenderOptions& options) {
    const Kind in = Classify(options.input);
    const Kind out = Classify(options.output);
    FramePlan plan;
    plan.sequence = in != Kind::File;

    const auto outputFor = [&](int64_t number, const fs::path& input) -> fs::path {
        if (out == Kind::Folder) return fs::path(options.output) / input.filename();
        return FormatPattern(options.output, number);
    };

    if (in == Kind::File) {
        const bool animated = std::any_of(options.controls.begin(), options.controls.end(),
                                          [](const Track& t) { return t.Animated(); }) ||
                              options.opacity.Animated();
        if (options.frames && options.frames->first != options.frames->last)
            throw UsageError("--frames " + std::to_string(options.frames->first) + "-" +
                             std::to_string(options.frames->last) +
                             ": a single INPUT file is one frame; give a pattern or a folder for a sequence");
        if (!options.frames && (animated || out == Kind::Pattern))
            throw UsageError(std::string(animated ? "keyframes" : "an OUTPUT pattern") +
                             " with a single INPUT file need --frames N to say which frame it is");
        const int64_t number = options.frames ? options.frames->first : 1;
        plan.tasks.push_back(
            FrameTask{number, options.input,
                      out == Kind::File ? fs::path(options.output) : outputFor(number, options.input)});
        return plan;
    }
    if (out == Kind::File)
        throw UsageError("'" + options.output +
                         "': a sequence needs an OUTPUT pattern (like out/%04d.png) or an "
                         "existing folder");

    if (in == Kind::Pattern) {
        if (!options.frames)
            throw UsageError("'" + options.input +
                             "' is a pattern; --frames FIRST-LAST says which frames to render");
        for (int64_t n = options.frames->first; n <= options.frames->last; ++n)
            plan.tasks.push_back(FrameTask{n, FormatPattern(options.input, n), {}});
    } else {
        std::vector<fs::path> files;
        std::error_code error;
        for (fs::directory_iterator it(options.input, error), end; !error && it != end; it.increment(error))
            if (IsPng(it->path()) && it->is_regular_file(error)) files.push_back(it->path());
        if (error) throw SequenceError("cannot list the folder " + options.input + ": " + error.message());
        std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
            return a.filename().string() < b.filename().string();
        });
        const int64_t count = static_cast<int64_t>(files.size());
        const int64_t first = options.frames ? options.frames->first : 1;
        const int64_t last = options.frames ? std::min(options.frames->last, count) : count;
        for (int64_t n = std::max<int64_t>(first, 1); n <= last; ++n)
            plan.tasks.push_back(FrameTask{n, files[static_cast<size_t>(n - 1)], {}});
        if (plan.tasks.empty())
            throw SequenceError(options.frames
                                    ? "the folder " + options.input + " holds " + std::to_string(count) +
                                          " PNG files, none at positions " +
                                          std::to_string(options.frames->first) + "-" +
                                          std::to_string(options.frames->last)
                                    : "the folder " + options.input + " holds no PNG files");
    }
    for (FrameTask& task : plan.tasks) task.output = outputFor(task.number, task.input);
    return plan;
}

}  // namespace vmx::tool
