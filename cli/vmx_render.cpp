// vmx-render: the inner-shadow plug-in on PNG images and frame sequences, driven by our host
// exactly as a compositing host drives it. `vmx-render --help` is the manual.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "host/boundary_text.h"
#include "host/controls.h"
#include "host/registered_text.h"
#include "cli/cli.h"
#include "cli/output_file.h"
#include "png/png_io.h"
#include "cli/plate_files.h"
#include "cli/render_job.h"
#include "cli/sequence.h"
#include "cli/plugin_controls.h"
#include "cli/stop.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/process.h"

namespace vmx::renderer {
namespace {

namespace fs = std::filesystem;

enum ExitCode { kExitOk = 0, kExitFrameFailed = 1, kExitUsage = 2, kExitSetup = 3 };

void PrintLine(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fputc('\n', stream);
}

void PrintError(const std::string& message) {
    PrintLine(stderr, "vmx-render: " + message);
}

// Columns line up by characters, not bytes: localized names are UTF-8.
std::string Padded(const std::string& text, size_t width) {
    size_t characters = 0;
    for (unsigned char c : text) characters += (c & 0xC0) != 0x80 ? 1 : 0;
    return text + std::string(characters < width ? width - characters : 1, ' ');
}

const char* TypeName(int32_t type) {
    switch (type) {
        case ParamTypeColor:
            return "color";
        case ParamTypeAngle:
            return "angle";
        case ParamTypeSlider:
            return "slider";
        default:
            return "other";
    }
}

std::string HexColour(Pixel8 colour) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x%02x%02x", colour.red, colour.green, colour.blue);
    return text;
}

std::string VersionText(int32_t version) {
    const host::VersionNumbers v = host::DecodeVersion(version);
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.bug) +
           " (stage " + std::to_string(v.stage) + ", build " + std::to_string(v.build) + ")";
}

int RunVersion(const InfoOptions& options) {
    // The program's own line first: it holds even when the plug-in cannot be loaded.
    PrintLine(stdout, std::string("vmx-render ") + VMX_VERSION);
    std::fflush(stdout);
    Session session(options.plugin, options.strings);
    PrintLine(stdout, "plug-in: " + host::RegisteredDefault(session.Registration().name) + " " +
                          VersionText(session.VersionWord()) + ", " + platform::Utf8(session.GetPlugin().File()));
    return kExitOk;
}

int RunInfo(const InfoOptions& options) {
    Session session(options.plugin, options.strings);
    const host::Registration& effect = session.Registration();
    const int32_t version = session.VersionWord();
    std::string out;
    out += "Plug-in file:  " + platform::Utf8(session.GetPlugin().File()) + "\n";
    out += "Name:          " + host::RegisteredWithKey(effect.name) + "\n";
    out += "Match name:    " + effect.matchName + "\n";
    out += "Category:      " + host::RegisteredWithKey(effect.category) + "\n";
    out += "Entry point:   " + effect.entryPoint + "\n";
    out += "Version:       " + VersionText(version) + "\n";
    if (session.GetPlugin().Effects().size() > 1)
        out += "(the file registers " + std::to_string(session.GetPlugin().Effects().size()) +
               " effects; vmx-render uses the first)\n";
    out += "\nAbout:\n";
    const std::string about = session.AboutText();
    size_t start = 0;
    while (start <= about.size()) {
        const size_t end = about.find('\n', start);
        const std::string line =
            about.substr(start, end == std::string::npos ? std::string::npos : end - start);
        out += line.empty() ? "\n" : "  " + line + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    out += "\nParameters (option, index, name, type, default, range):\n";
    for (const host::Control& control : host::kControls) {
        const ParamRecord& p = session.Declared()[control.index];
        std::string line = "  " + Padded(control.option, 13) + Padded(std::to_string(control.index + 1), 3) +
                           Padded(host::FieldText(p.name), 12) + Padded(TypeName(p.type), 8);
        if (p.type == ParamTypeColor) {
            line += "default " + HexColour(p.u.color.defaultValue);
        } else if (p.type == ParamTypeAngle) {
            line += Padded("default " + FormatFixed(p.u.angle.defaultValue), 13) + control.unit +
                    ", any value";
        } else if (p.type == ParamTypeSlider) {
            line += Padded("default " + FormatFixed(p.u.slider.defaultValue), 13) + "from " +
                    FormatFixed(p.u.slider.validMin) + " to " + FormatFixed(p.u.slider.validMax);
        }
        out += line + "\n";
    }
    std::fputs(out.c_str(), stdout);
    return kExitOk;
}

// Whether a run would leave this frame's output. Only an input that is a regular file is
// looked at: reading a FIFO would take its frame from the run. Without the plug-in a layer's
// size is unknown, and the frame is listed as one to render.
bool ListedAsComplete(Session* session, const RenderOptions& options, const FrameTask& task) {
    std::error_code error;
    if (!fs::is_regular_file(task.input, error) || fs::equivalent(task.input, task.output, error)) return false;
    try {
        if (session != nullptr) return OutputIsComplete(*session, options, task);
        if (options.layer) return false;
        if (IsPlateName(platform::Utf8(task.input))) {
            const PlateReader input(task.input);
            return IsPlateName(platform::Utf8(task.output)) ? IsCompletePlate(task.output, input.Width(), input.Height())
                                                     : IsCompletePng(task.output, input.Width(), input.Height());
        }
        const png::PngDecoder input(task.input);
        const int32_t n = options.downsample;
        if (IsPlateName(platform::Utf8(task.output)))
            return IsCompletePlate(task.output, (input.Width() + n - 1) / n, (input.Height() + n - 1) / n);
        return IsCompletePng(task.output, (input.Width() + n - 1) / n, (input.Height() + n - 1) / n);
    } catch (const std::exception&) {
        return false;
    }
}

// Each frame's number and files, one line each; nothing is rendered. The plug-in is loaded
// when its file is there, so that values outside its ranges are refused as a run refuses them.
int RunList(const RenderOptions& options, const FramePlan& plan) {
    std::optional<Session> session;
    fs::path plugin = platform::PathFromUtf8(options.plugin);
    try {
        if (plugin.empty()) plugin = DefaultPluginFile();
    } catch (const SetupError&) {
        // No file to take is a file that is not there.
    }
    std::error_code error;
    if (!plugin.empty() && fs::exists(plugin, error)) {
        session.emplace(platform::Utf8(plugin), options.strings);
        CheckRanges(options, session->Declared());
    }
    for (size_t i = 0; i < plan.Count(); ++i) {
        const FrameTask task = plan.Task(i);
        std::string line = std::to_string(task.number) + "\t" + platform::Utf8(task.input);
        if (!options.output.empty()) line += " -> " + platform::Utf8(task.output);
        if (options.skipExisting && !options.output.empty() &&
            ListedAsComplete(session ? &*session : nullptr, options, task))
            line += "\t(complete, skipped)";
        PrintLine(stdout, line);
        if (std::ferror(stdout) != 0) break;
    }
    if (plan.Count() == 0)
        PrintError("chunk " + options.chunk->text + " holds no frame (" + std::to_string(plan.Selected()) +
                   " selected, " + std::to_string(options.chunk->count) + " chunks)");
    return kExitOk;
}

int RunRender(const RenderOptions& options) {
    const FramePlan plan = PlanFrames(options);
    if (options.list) return RunList(options, plan);
    SetFramesPlanned(plan.Count());
    Session session(options.plugin, options.strings);
    CheckRanges(options, session.Declared());
    if (plan.Count() == 0) {
        // A job array with more tasks than frames: the extra tasks succeed, doing nothing.
        PrintError("chunk " + options.chunk->text + " holds no frame (" + std::to_string(plan.Selected()) +
                   " frame" + (plan.Selected() == 1 ? "" : "s") + " selected, " +
                   std::to_string(options.chunk->count) + " chunks); nothing to render");
        return kExitOk;
    }
    // An output folder that cannot be made stops the run before any frame is read.
    try {
        MakeOutputFolder(plan.Task(0).output);
    } catch (const png::ImageError& e) {
        PrintError(platform::Utf8(plan.Task(0).output) + ": " + e.what());
        return kExitFrameFailed;
    }

    Console console(!options.quiet && platform::IsTerminal(platform::kStandardError));
    // A stop ends every frame under way at its next line.
    session.GetHost().SetStopFlag(StopFlag());
    size_t skipped = 0;
    const size_t failed = RenderAll(session, options, plan, console, &skipped);
    session.GetHost().SetStopFlag(nullptr);
    if (StopRequested()) {
        StopReported();
        console.Error(std::string("stopped by ") + (StopSignal() == SIGINT ? "SIGINT" : "SIGTERM") + "; " +
                      std::to_string(OutputsWritten()) + " of " + std::to_string(plan.Count()) +
                      " frames written");
        return 128 + StopSignal();
    }
    if (options.skipExisting) {
        const size_t count = plan.Count();
        console.Error((options.chunk ? "chunk " + options.chunk->text + ", " : std::string()) +
                      std::to_string(count) + " frame" + (count == 1 ? "" : "s") + ": " +
                      std::to_string(count - skipped - failed) + " written, " + std::to_string(skipped) +
                      " skipped (already complete), " + std::to_string(failed) + " failed");
    } else if (failed > 0 && plan.Count() > 1) {
        console.Error(std::to_string(failed) + " of " + std::to_string(plan.Count()) + " frames failed");
    }
    return failed == 0 ? kExitOk : kExitFrameFailed;
}

int Run(const std::vector<std::string>& args) {
    try {
        const CommandLine line = ParseCommandLine(args);
        switch (line.kind) {
            case CommandLine::Kind::Help:
                std::fputs(HelpText(), stdout);
                return kExitOk;
            case CommandLine::Kind::Version:
                return RunVersion(line.info);
            case CommandLine::Kind::Info:
                return RunInfo(line.info);
            case CommandLine::Kind::Render:
                return RunRender(line.render);
        }
    } catch (const UsageError& e) {
        PrintError(e.what());
        return kExitUsage;
    } catch (const SetupError& e) {
        PrintError(e.what());
        return kExitSetup;
    } catch (const std::exception& e) {
        PrintError(e.what());
        return kExitFrameFailed;
    }
    return kExitOk;
}

// What stdio still holds for standard output reaches it, or the run says it did not.
int FinishStandardOutput(int code) {
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0 && std::fclose(stdout) == 0) return code;
    PrintError(std::string("cannot write to standard output: ") + std::strerror(errno));
    return code == kExitOk ? kExitFrameFailed : code;
}

}  // namespace
}  // namespace vmx::renderer

int main(int argc, char** argv) {
    // Large buffers straight from the system and back to it when freed: with the allocator's
    // moving threshold a frame's buffers would stay in the heap of the thread that freed them,
    // and the next frame, on another thread, would take as much again past the memory budget.
    vmx::platform::ReturnLargeBlocksToSystem(256 * 1024);
    vmx::platform::HoldClosedStandardStreams();
    vmx::platform::UseBinaryStandardStreams();
    vmx::renderer::InstallSignalHandlers();
    const std::vector<std::string> arguments = vmx::platform::Arguments(argc, argv);
    int code = vmx::renderer::Run(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    if (vmx::renderer::StopRequested() && code == 0) code = 128 + vmx::renderer::StopSignal();
    return vmx::renderer::FinishStandardOutput(code);
}
