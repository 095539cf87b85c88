// Many different frames at once from several threads through one loaded plug-in, one host and
// one effect, each checked against the same frame rendered alone; about texts and translations
// read and written meanwhile, and the host's accounting exact afterwards. Built and run under
// ThreadSanitizer as well (the tsan preset runs the suites named Concurrency*).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/composite.h"
#include "host/composite_rows.h"
#include "host/parallel.h"
#include "tests/reliability/session.h"

namespace vmx::reliability {
namespace {

using host::Op;

constexpr int kThreads = 8;
constexpr int kRounds = 3;
constexpr char kTranslatedOutOfMemory[] = "Kein Speicher f\xC3\xBCr die Unsch\xC3\xA4rfe (%s %n %x)";
constexpr char kOutOfMemoryKey[] = "$$$/CV/VellumarkLayerStyleSupport/LStr/0008";

struct Case {
    int32_t width, height;
    Controls controls;
    int32_t quality;
    Ratio downsampleX, downsampleY;
};

// Sizes, offsets in every direction, with and without the fraction and the blur, and three
// downsample factors, so that no two frames are alike.
const Case kCases[] = {
    {31, 23, {120, 5, 5, 0, {255, 0, 0, 0}}, 1, {1, 1}, {1, 1}},
    {17, 40, {37, 4.3, 2.5, 150, {255, 30, 60, 90}}, 1, {1, 1}, {1, 1}},
    {40, 12, {200, 12.7, 10, 600, {0, 255, 255, 255}}, 1, {1, 2}, {1, 2}},
    {9, 9, {300, 1.2, 1, 100, {255, 1, 2, 3}}, 0, {1, 1}, {1, 1}},
    {25, 18, {90, 0, 3, 0, {255, 200, 100, 0}}, 1, {1, 3}, {1, 2}},
    {12, 30, {135, 2.2, 50, 0, {255, 9, 9, 9}}, 1, {1, 1}, {1, 1}},
    {33, 21, {-45, 20, 0, 0, {255, 50, 0, 50}}, 1, {1, 1}, {1, 1}},
    {1, 1, {10, 3, 7.7, 250, {255, 0, 128, 0}}, 1, {1, 1}, {1, 1}},
    {28, 5, {250, 9.9, 13, 300, {255, 77, 66, 55}}, 0, {1, 2}, {1, 1}},
    {6, 27, {330, 4.5, 0, 0, {255, 10, 20, 30}}, 1, {1, 1}, {1, 3}},
    {19, 19, {180, 6.6, 2.0, 99, {255, 5, 6, 7}}, 1, {1, 1}, {1, 1}},
    {36, 14, {0, 0, 0, 0, {255, 250, 240, 230}}, 0, {1, 1}, {1, 1}},
    // Outputs of more than 2 MiB: their memory comes from, and goes back to, the host's
    // shared cache of large blocks.
    {760, 690, {160, 3.7, 4, 200, {255, 120, 20, 220}}, 1, {1, 1}, {1, 1}},
    {1300, 420, {20, 2.5, 0, 0, {255, 60, 160, 10}}, 1, {1, 1}, {1, 1}},
    // Large enough that the host spreads its fill and copy of the output over its workers.
    {1100, 1000, {70, 2, 0, 0, {255, 90, 10, 200}}, 0, {1, 1}, {1, 1}},
};
constexpr size_t kCaseCount = std::size(kCases);

struct Rendered {
    ErrorCode code = ErrNone;
    std::string message;
    int32_t width = 0, height = 0, originX = 0, originY = 0;
    std::vector<uint8_t> pixels;
    bool operator==(const Rendered&) const = default;
};

class ConcurrencyTest : public ::testing::Test {
  protected:
    ConcurrencyTest() : effect_(host_, EntryPoint()) {
        host_.SetMisusePolicy(host::MisusePolicy::Record);
        host_.SetIterateThreads(2);  // the host's workers serve several frames at once too
        host_.SetTranslation(kOutOfMemoryKey, kTranslatedOutOfMemory);
        EXPECT_EQ(effect_.GlobalSetup().code, ErrNone);
        EXPECT_EQ(effect_.ParamsSetup().code, ErrNone);
        const std::vector<ParamRecord> declared = host_.DeclaredParams();
        for (size_t i = 0; i < kCaseCount; ++i) {
            const Case& c = kCases[i];
            inputs_.push_back(SoftLayer(host_, c.width, c.height, static_cast<uint32_t>(100 + i)));
            params_.push_back(ControlValues(declared, c.controls));
        }
    }

    Rendered Render(size_t index) {
        const Case& c = kCases[index];
        host::FrameRequest request;
        request.input = inputs_[index].get();
        request.params = params_[index];
        request.quality = c.quality;
        request.downsampleX = c.downsampleX;
        request.downsampleY = c.downsampleY;
        const host::Frame frame = host::RenderFrame(effect_, request);
        Rendered r;
        r.code = frame.code;
        r.message = frame.message;
        if (frame.output) {
            r.width = frame.output->width;
            r.height = frame.output->height;
            r.originX = frame.originX;
            r.originY = frame.originY;
            if (frame.code == ErrNone) r.pixels = Snapshot(*frame.output);
        }
        return r;
    }

    // Each thread renders every case, starting at a different one, kRounds times, while one
    // more thread asks for the about text over and over.
    void RenderAllAtOnce(const std::vector<Rendered>& alone, uint64_t* abouts) {
        std::vector<int> mismatches(kThreads, 0);
        std::atomic<bool> framesDone{false};
        const std::string aboutAlone = effect_.About().Message();
        std::atomic<uint64_t> aboutCalls{1};
        std::atomic<int> aboutMismatches{0};
        std::thread texts([&] {
            while (!framesDone.load()) {
                if (effect_.About().Message() != aboutAlone) ++aboutMismatches;
                ++aboutCalls;
                // Translations change under the running frames; tables already acquired keep theirs.
                host_.SetTranslation("$$$/CV/Unrelated/Key", std::to_string(aboutCalls.load()));
            }
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    for (size_t i = 0; i < kCaseCount; ++i) {
                        const size_t index = (static_cast<size_t>(t) * 5 + i) % kCaseCount;
                        if (!(Render(index) == alone[index])) ++mismatches[static_cast<size_t>(t)];
                    }
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        framesDone = true;
        texts.join();
        EXPECT_EQ(aboutMismatches.load(), 0);
        for (size_t t = 0; t < mismatches.size(); ++t)
            EXPECT_EQ(mismatches[t], 0) << "frames that differed on thread " << t;
        *abouts = aboutCalls.load();
    }

    host::Host host_;
    host::Effect effect_;
    std::vector<host::OwnedWorld> inputs_;
    std::vector<std::vector<ParamRecord>> params_;
};

TEST_F(ConcurrencyTest, FramesRenderedAtOnceEqualTheSameFramesRenderedAlone) {
    std::vector<Rendered> alone;
    uint64_t calls = 0, progress = 0;
    for (size_t i = 0; i < kCaseCount; ++i) {
        host_.ResetCounts();
        alone.push_back(Render(i));
        ASSERT_EQ(alone.back().code, ErrNone) << "case " << i << ": " << alone.back().message;
        calls += host_.TotalCalls();
        progress += host_.CallCount(Op::Progress);
    }
    host_.ResetCounts();
    uint64_t abouts = 0;
    RenderAllAtOnce(alone, &abouts);

    // Not a call lost or counted twice: an about is a lookup and a Sprintf. (How often
    // Iterate8 reports depends on how its rows fall to the workers, so the log is not compared.)
    constexpr uint64_t frames = uint64_t{kThreads} * kRounds;
    EXPECT_EQ(host_.TotalCalls(), frames * calls + 2 * abouts);
    EXPECT_EQ(host_.CallCount(Op::Sprintf), abouts);
    EXPECT_EQ(host_.CallCount(Op::Progress), frames * progress);
    EXPECT_EQ(host_.LiveHandles(), 1u);  // the global state
    EXPECT_EQ(host_.LiveWorlds(), kCaseCount);
    EXPECT_EQ(host_.LiveStringTables(), 1u);
    EXPECT_TRUE(host_.Misuses().empty());
}

// With host memory refused to every blur, the blurred frames all fail at once, each with
// the translated message in its own record, and the others still render whole.
TEST_F(ConcurrencyTest, OutOfMemoryFramesReportTheTranslatedMessageWhileOthersRender) {
    host_.FailCall(Op::NewHandle, 1, ErrOutOfMemory, host::FaultMode::Persistent);
    std::vector<Rendered> alone;
    size_t failing = 0;
    for (size_t i = 0; i < kCaseCount; ++i) {
        alone.push_back(Render(i));
        const bool blurred = kCases[i].controls.blur != 0;
        EXPECT_EQ(alone.back().code, blurred ? ErrOutOfMemory : ErrNone) << "case " << i;
        if (blurred) {
            // Its conversions are printed as they stand, none is obeyed.
            EXPECT_EQ(alone.back().message, kTranslatedOutOfMemory);
            ++failing;
        }
    }
    ASSERT_GT(failing, 0u);
    ASSERT_LT(failing, kCaseCount);
    uint64_t abouts = 0;
    RenderAllAtOnce(alone, &abouts);
    EXPECT_EQ(host_.LiveHandles(), 1u);
    EXPECT_EQ(host_.LiveWorlds(), kCaseCount);
    EXPECT_TRUE(host_.Misuses().empty());

    host_.ClearFaults();
    for (size_t i = 0; i < kCaseCount; ++i) EXPECT_EQ(Render(i).code, ErrNone) << "case " << i;
}

// Renders share the workers while another thread stops the pool over and over and shares it
// out for composites of its own. Every
// frame and every composite comes out as it does alone.
TEST_F(ConcurrencyTest, RendersShareTheWorkersWithCompositesWhileThePoolIsStopped) {
    std::vector<Rendered> alone;
    for (size_t i = 0; i < kCaseCount; ++i) alone.push_back(Render(i));
    host::OwnedWorld layer = SoftLayer(host_, 700, 520, 7);
    host::OwnedWorld shadow = SoftLayer(host_, 710, 530, 8);
    const host::OwnedWorld start = SoftLayer(host_, 700, 520, 7);
    const size_t bytes = static_cast<size_t>(start->rowBytes) * static_cast<size_t>(start->height);
    host::OwnedWorld expected = SoftLayer(host_, 700, 520, 7);
    host::CompositeRowsPlain(*expected, *shadow, 3, 4, 70 * Fixed16One, host::Blend::Multiply, 0, 520);
    const std::vector<uint8_t> composited = Snapshot(*expected);

    std::atomic<bool> framesDone{false};
    std::atomic<int> compositeMismatches{0};
    std::thread churn([&] {
        for (int round = 0; !framesDone.load() || round < 3; ++round) {
            std::memcpy(layer->pixels, start->pixels, bytes);
            host::Composite(*layer, *shadow, 3, 4, 70 * Fixed16One, host::Blend::Multiply, 0);
            if (Snapshot(*layer) != composited) ++compositeMismatches;
            if (round % 2 == 0) host::StopWorkers();
        }
    });
    uint64_t abouts = 0;
    RenderAllAtOnce(alone, &abouts);
    framesDone = true;
    churn.join();
    EXPECT_EQ(compositeMismatches.load(), 0);
    EXPECT_TRUE(host_.Misuses().empty());
}

}  // namespace
}  // namespace vmx::reliability
