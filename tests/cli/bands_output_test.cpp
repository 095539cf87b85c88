// vmx-render's files with a frame rendered in bands (VMX_FRAME_THREADS=8) are those of one
// plug-in call (VMX_FRAME_THREADS=1), byte for byte, over a table of settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/tool_fixture.h"

// Declared at global scope, because inside the namespace it would name a different variable from
// the C library's.
extern char** environ;

namespace vmx::testing {
namespace {

class BandsOutputTest : public ToolTest {
  protected:
    // Runs vmx-render with this process's environment, but with VMX_FRAME_THREADS set to the given
    // count for the child alone.
    RunResult RunWithThreads(const std::string& threads, const std::vector<std::string>& args) const {
        std::vector<std::string> variables;
        // An inherited VMX_FRAME_THREADS is left out: with two entries of one name, the child
        // could read the old one.
        for (char** v = environ; *v != nullptr; ++v)
            if (std::string(*v).rfind("VMX_FRAME_THREADS=", 0) != 0) variables.emplace_back(*v);
        variables.push_back("VMX_FRAME_THREADS=" + threads);
        // Pointers are taken only once variables has stopped growing, as a reallocation would
        // leave them dangling. The null ends the list.
        std::vector<char*> pointers;
        for (std::string& v : variables) pointers.push_back(v.data());
        pointers.push_back(nullptr);
        return RunProgram(VMX_RENDER_PROGRAM, args, dir_, pointers.data());
    }
};

// 1280 x 803 pixels: enough for eight bands, an output height that eight do not divide, and
// shadow along every edge, where the picture's border is opaque.
TEST_F(BandsOutputTest, BandedFilesAreThoseOfOneCall) {
    Picture picture = SoftPicture(1280, 803, 11);
    for (int32_t y = 0; y < picture.height; ++y)
        for (int32_t x = 0; x < picture.width; ++x)
            if (x < 3 || y < 3 || x >= picture.width - 3 || y >= picture.height - 3) picture.At(x, y).a = 230;
    WritePicture(Path("in.png"), picture);
    int compared = 0;
    for (const char* distance : {"0", "12", "300"})
        for (const char* blur : {"0", "5", "50"})
            for (const char* quality : {"high", "draft"})
                for (const char* downsample : {"1", "2"}) {
                    // compared is the index of this combination. Downsample alternates with it, so
                    // 1 goes with the layer and 2 with the composite; the angle likewise follows
                    // quality, 37 for high and 225 for draft, while every third index gets
                    // intensity 600.
                    const bool layer = compared % 2 == 0;
                    const char* angle = compared % 4 < 2 ? "37" : "225";
                    const char* intensity = compared % 3 == 0 ? "600" : "0";
                    SCOPED_TRACE(std::string("distance ") + distance + ", blur " + blur + ", " + quality +
                                 ", 1/" + downsample + ", angle " + angle + ", intensity " + intensity +
                                 (layer ? ", layer" : ", composite"));
                    std::vector<std::string> args{"--distance", distance, "--blur",       blur,
                                                  "--angle",    angle,    "--intensity",  intensity,
                                                  "--quality",  quality,  "--downsample", downsample,
                                                  "--no-sync"};
                    if (layer) args.push_back("--layer");
                    std::vector<std::string> one = args, banded = args;
                    one.insert(one.end(), {Path("in.png").string(), Path("one.png").string()});
                    banded.insert(banded.end(), {Path("in.png").string(), Path("banded.png").string()});
                    const RunResult a = RunWithThreads("1", one), b = RunWithThreads("8", banded);
                    // Exit codes are checked before the bytes: both output names are reused each
                    // round, so a failed run could leave the previous round's file to be compared.
                    ASSERT_EQ(a.exitCode, 0) << a.err;
                    ASSERT_EQ(b.exitCode, 0) << b.err;
                    ASSERT_EQ(FileBytes(Path("banded.png")), FileBytes(Path("one.png")));
                    ++compared;
                }
    // 3 distances x 3 blurs x 2 qualities x 2 downsamples.
    EXPECT_EQ(compared, 36);
}

}  // namespace
}  // namespace vmx::testing
