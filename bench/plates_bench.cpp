// Plates: a UHD EXR half sequence through vmx-render at Blur 5, against oiiotool reading and
// writing the same frames with the same compression, the I/O-only floor such a render is held
// to. Both run from the shell's side: vmx-render and oiiotool as programs, frames one after
// another (jobs 1, as oiiotool takes them) and, for vmx-render, side by side as well.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "bench/title_card.h"
#include "cli/output_file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 12;
constexpr int32_t kWidth = 3840, kHeight = 2160;

struct ScratchFolder {
    fs::path path = fs::temp_directory_path() / ("vmx-plates-bench-" + std::to_string(::getpid()));
    ScratchFolder() { fs::create_directories(path / "in"); }
    ~ScratchFolder() {
        std::error_code error;
        fs::remove_all(path, error);
    }
};

const fs::path& Scratch() {
    static const ScratchFolder folder;
    return folder.path;
}

// The program on PATH (or by its path) with these arguments; whether it ended with 0.
bool Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The title card with a camera's grain, premultiplied and made half by oiiotool, zip-compressed
// as oiiotool writes EXR by default; the same file at every frame number.
bool MakeFrames() {
    static const bool made = [] {
        const fs::path card = Scratch() / "card.png";
        const std::vector<Pixel8> pixels = vmx::bench::TitleCard(kWidth, kHeight, 12);
        vmx::renderer::WritePngFile(card, reinterpret_cast<const uint8_t*>(pixels.data()),
                                    ptrdiff_t{kWidth} * 4, kWidth, kHeight, {});
        const fs::path first = Scratch() / "in" / "0001.exr";
        if (!Run({"oiiotool", "--iconfig", "oiio:UnassociatedAlpha", "1", "-i:type=float", card.string(),
                  "--premult", "-d", "half", "--compression", "zip", "-o", first.string()}))
            return false;
        for (int n = 2; n <= kFrames; ++n) {
            char name[16];
            std::snprintf(name, sizeof name, "%04d.exr", n);
            fs::copy_file(first, Scratch() / "in" / name, fs::copy_options::overwrite_existing);
        }
        return true;
    }();
    return made;
}

enum Tool { VmxRender = 0, Oiiotool = 1 };

// tool: who reads and writes the sequence (0 vmx-render, 1 oiiotool); jobs: vmx-render's --jobs (0: every
// core).
void BM_ExrHalfSequence(benchmark::State& state) {
    if (!MakeFrames()) {
        state.SkipWithError("oiiotool (openimageio-tools) could not make the frames");
        return;
    }
    const std::string in = (Scratch() / "in" / "%04d.exr").string();
    const std::string out = (Scratch() / "out" / "%04d.exr").string();
    const std::string frames = "1-" + std::to_string(kFrames);
    std::vector<std::string> args;
    if (state.range(0) == Oiiotool)
        args = {"oiiotool", "--frames", frames, in, "--compression", "zip", "-o", out};
    else
        args = {VMX_RENDER_PROGRAM,
                "--quiet",
                "--no-sync",
                "--blur",
                "5",
                "--jobs",
                std::to_string(state.range(1)),
                "--frames",
                frames,
                in,
                out};
    if (state.range(1) == 0 && state.range(0) == VmxRender) args.erase(args.begin() + 5, args.begin() + 7);
    fs::create_directories(Scratch() / "out");
    for (auto _ : state)
        if (!Run(args)) state.SkipWithError("the program failed");
    state.counters["frames_per_s"] = benchmark::Counter(
        static_cast<double>(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExrHalfSequence)
    ->ArgNames({"tool", "jobs"})
    ->Args({Oiiotool, 1})
    ->Args({VmxRender, 1})
    ->Args({VmxRender, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
