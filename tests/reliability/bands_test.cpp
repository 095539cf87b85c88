// Frames rendered in bands against the same frame in one plug-in call: the same bytes over a
// table of settings (BandsTable), and a stop, a failing band, the front end's finish of each
// band and a frame at the size limit on several threads (ConcurrencyBands, run under ThreadSanitizer by the tsan preset).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/boundary_text.h"
#include "host/region.h"
#include "tests/reliability/session.h"

namespace vmx::reliability {
namespace {

using host::Op;

struct Rendered {
    ErrorCode code = ErrNone;
    std::string message;
    int32_t originX = 0, originY = 0, height = 0;
    std::vector<uint8_t> pixels;
};

class BandsFixture : public ::testing::Test {
  protected:
    BandsFixture() : effect_(host_, EntryPoint()) {
        EXPECT_EQ(effect_.GlobalSetup().code, ErrNone);
        EXPECT_EQ(effect_.ParamsSetup().code, ErrNone);
        declared_ = host_.DeclaredParams();
        handles_ = host_.LiveHandles();  // the plug-in's global data
    }

    // The plug-in's own frame: frame set-up, the output it asked for, one render command.
    Rendered OneCall(const PixelWorld& input, std::vector<ParamRecord> controls, int32_t quality, Ratio ratio) {
        ParamRecord layer{};
        layer.type = ParamTypeLayer;
        layer.u.layer = input;
        std::array<ParamRecord*, 6> params{&layer, &controls[0], &controls[1], &controls[2], &controls[3],
                                           &controls[4]};
        HostInput in = host_.NewInput();
        in.quality = quality;
        in.downsampleX = in.downsampleY = ratio;
        HostOutput out{};
        EXPECT_EQ(effect_.Command(CmdFrameSetup, in, out, params.data(), nullptr), ErrNone);
        host::OwnedWorld output = host_.MakeWorld(out.width, out.height);
        in.originX = out.originX;
        in.originY = out.originY;
        Rendered r;
        r.originX = out.originX;
        r.originY = out.originY;
        r.height = out.height;
        HostOutput rendered{};
        r.code = effect_.Command(CmdRender, in, rendered, params.data(), output.get());
        r.message = host::FieldText(rendered.message);
        r.pixels = Snapshot(*output);
        return r;
    }

    host::Frame Banded(const PixelWorld& input, const std::vector<ParamRecord>& controls, int32_t quality,
                       Ratio ratio, int bands) {
        host::FrameRequest request;
        request.input = &input;
        request.params = controls;
        request.quality = quality;
        request.downsampleX = request.downsampleY = ratio;
        request.bands = bands;
        return host::RenderFrame(effect_, request);
    }

    host::Host host_;
    host::Effect effect_;
    std::vector<ParamRecord> declared_;
    size_t handles_ = 0;
};

using BandsTable = BandsFixture;

// The layer's noise reaches every edge, so each band's cut meets shadow, and 47 rows give
// output heights that 2, 7 and 13 do not divide; the last count is one row per band.
TEST_F(BandsTable, EveryBandCountGivesTheBytesOfOneCall) {
    const host::OwnedWorld layer = SoftLayer(host_, 61, 47, 7);
    int compared = 0;
    for (const double distance : {0.0, 12.0, 300.0})
        for (const double blur : {0.0, 5.0, 50.0})
            for (const double angle : {0.0, 37.0, 135.0, 225.0})
                for (const int32_t quality : {0, 1})
                    for (const uint32_t reduce : {1u, 2u})
                        for (const double intensity : {0.0, 600.0}) {
                            const std::vector<ParamRecord> controls = ControlValues(
                                declared_, Controls{angle, distance, blur, intensity, {255, 20, 40, 60}});
                            const Ratio ratio{1, reduce};
                            const Rendered one = OneCall(*layer, controls, quality, ratio);
                            ASSERT_EQ(one.code, ErrNone);
                            const int32_t height = one.height;
                            for (const int bands : {2, 7, 13, height}) {
                                SCOPED_TRACE(::testing::Message()
                                             << "distance " << distance << ", blur " << blur << ", angle " << angle
                                             << ", quality " << quality << ", 1/" << reduce << ", intensity "
                                             << intensity << ", " << bands << " bands of " << height << " rows");
                                const host::Frame frame = Banded(*layer, controls, quality, ratio, bands);
                                ASSERT_EQ(frame.code, ErrNone);
                                EXPECT_EQ(frame.renders, std::min(bands, height));
                                EXPECT_EQ(frame.originX, one.originX);
                                EXPECT_EQ(frame.originY, one.originY);
                                ASSERT_EQ(Snapshot(*frame.output), one.pixels);
                                ++compared;
                            }
                        }
    EXPECT_EQ(compared, 288 * 4);
    EXPECT_EQ(host_.LiveHandles(), handles_);
}

// The host's choice: one call where bands cannot pay, several where they can.
TEST_F(BandsTable, BandsAreChosenOnlyWhereTheyPay) {
    const host::ShadowReach reach{4, 5, 4, 4, 0, 0};
    EXPECT_EQ(host::ChooseBands(2174, 3855, reach, 1), 1);    // one thread
    EXPECT_EQ(host::ChooseBands(100, 100, reach, 15), 1);     // a small frame
    EXPECT_EQ(host::ChooseBands(2174, 3855, reach, 15), 15);  // UHD on 15 threads
    EXPECT_EQ(host::ChooseBands(2174, 3855, reach, 6), 6);
    // A reach of 99 rows: no band shorter than its margin.
    EXPECT_EQ(host::ChooseBands(400, 30000, host::ShadowReach{49, 50, 49, 49, 0, 0}, 15), 4);
    // A front end that finishes each band: bands of a core's cache while margins stay small.
    EXPECT_EQ(host::ChooseBands(2174, 3855, reach, 15, true), 45);
    EXPECT_EQ(host::ChooseBands(2174, 3855, host::ShadowReach{6, 7, 6, 7, 0, 0}, 15, true), 30);  // margins allow two rounds
    EXPECT_EQ(host::ChooseBands(2174, 3855, host::ShadowReach{49, 50, 49, 49, 0, 0}, 15, true), 15);
    EXPECT_EQ(host::ChooseBands(1080, 1920, reach, 15, true), 15);
    EXPECT_EQ(host::ChooseBands(2174, 3855, reach, 1, true), 1);
}

using ConcurrencyBands = BandsFixture;

TEST_F(ConcurrencyBands, AStopInTheMiddleEndsEveryBand) {
    const host::OwnedWorld layer = SoftLayer(host_, 300, 240, 3);
    const std::vector<ParamRecord> controls = ControlValues(declared_, Controls{37, 12, 5, 0});
    const size_t worlds = host_.LiveWorlds();
    for (const bool byFlag : {true, false}) {
        SCOPED_TRACE(byFlag ? "the host's stop flag" : "the progress answer");
        std::atomic<bool> flag{false};
        host_.SetStopFlag(&flag);
        host::FrameRequest request;
        request.input = layer.get();
        request.params = controls;
        request.bands = 6;
        int32_t last = 0, calls = 0;
        request.progress = [&](int32_t count, int32_t total) -> ErrorCode {
            EXPECT_GE(count, last);
            EXPECT_LE(count, total);
            last = count;
            ++calls;
            if (count == 0) return ErrNone;
            if (byFlag) flag.store(true);
            return byFlag ? ErrNone : ErrorCode{77};
        };
        const host::Frame frame = host::RenderFrame(effect_, request);
        EXPECT_EQ(frame.code, byFlag ? ErrInterrupted : 77);
        EXPECT_FALSE(frame.hostRefused);
        EXPECT_GT(calls, 0);
        EXPECT_LT(last, frame.output->height);
        host_.SetStopFlag(nullptr);
        EXPECT_EQ(host_.LiveHandles(), handles_);
        EXPECT_EQ(host_.LiveWorlds(), worlds + 1);  // the frame's output alone
    }
    const host::Frame next = Banded(*layer, controls, 1, Ratio{1, 1}, 0);
    EXPECT_EQ(next.code, ErrNone);
}

// A band that cannot have its blur's memory fails the frame with the message one call gives.
TEST_F(ConcurrencyBands, AFailingBandFailsTheFrameAsOneCallWould) {
    const host::OwnedWorld layer = SoftLayer(host_, 200, 150, 5);
    const std::vector<ParamRecord> controls = ControlValues(declared_, Controls{135, 12, 5, 0});
    host_.FailCall(Op::NewHandle, 1);
    const Rendered one = OneCall(*layer, controls, 1, Ratio{1, 1});
    host_.ClearFaults();
    ASSERT_EQ(one.code, ErrOutOfMemory);
    for (const uint64_t nth : {1, 4, 9}) {
        SCOPED_TRACE(nth);
        host_.FailCall(Op::NewHandle, nth);
        const host::Frame frame = Banded(*layer, controls, 1, Ratio{1, 1}, 5);
        host_.ClearFaults();
        EXPECT_EQ(frame.code, one.code);
        EXPECT_EQ(frame.message, one.message);
        EXPECT_TRUE(frame.showsMessage);
        EXPECT_EQ(host_.LiveHandles(), handles_);
    }
}

// A front end's finish sees each band's rows once they are rendered, on the band's thread, and
// the bands' rows together are the output's; a finish that fails fails the frame with its words.
TEST_F(ConcurrencyBands, EachBandIsFinishedOnceItsRowsAreRendered) {
    const host::OwnedWorld layer = SoftLayer(host_, 300, 240, 3);
    const std::vector<ParamRecord> controls = ControlValues(declared_, Controls{37, 12, 5, 0});
    const Rendered one = OneCall(*layer, controls, 1, Ratio{1, 1});
    ASSERT_EQ(one.code, ErrNone);
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "a failing finish" : "finishes that succeed");
        std::mutex mutex;
        std::vector<std::pair<int32_t, int32_t>> finished;
        std::atomic<int> early{0};
        host::FrameRequest request;
        request.input = layer.get();
        request.params = controls;
        request.bands = 6;
        request.finish = [&](const PixelWorld& output, int32_t originX, int32_t originY, int32_t first,
                             int32_t end, int threads) -> std::string {
            EXPECT_EQ(threads, 1);
            EXPECT_EQ(originX, one.originX);
            EXPECT_EQ(originY, one.originY);
            const size_t row = static_cast<size_t>(output.width) * sizeof(Pixel8);
            for (int32_t y = first; y < end; ++y)
                if (std::memcmp(output.pixels + static_cast<ptrdiff_t>(y) * output.rowBytes,
                                one.pixels.data() + row * static_cast<size_t>(y), row) != 0)
                    early.fetch_add(1);
            std::lock_guard lock(mutex);
            finished.emplace_back(first, end);
            return failing && first <= 100 && 100 < end ? "no room for the composite" : "";
        };
        const host::Frame frame = host::RenderFrame(effect_, request);
        EXPECT_EQ(early.load(), 0) << "rows finished before they were rendered";
        if (failing) {
            EXPECT_EQ(frame.code, ErrOutOfMemory);
            EXPECT_EQ(host::FailureReason(frame), "no room for the composite (code 4)");
            continue;
        }
        ASSERT_EQ(frame.code, ErrNone);
        EXPECT_EQ(Snapshot(*frame.output), one.pixels);
        std::sort(finished.begin(), finished.end());
        ASSERT_EQ(finished.size(), 6u);
        int32_t next = 0;
        for (const auto& [first, end] : finished) {
            EXPECT_EQ(first, next);
            EXPECT_GT(end, first);
            next = end;
        }
        EXPECT_EQ(next, one.height);
    }
    EXPECT_EQ(host_.LiveHandles(), handles_);
}

// Held at the plug-in's limit, a frame is one call, whatever the bands asked.
TEST_F(ConcurrencyBands, AFrameAtTheLimitIsOneCall) {
    const host::OwnedWorld layer = SoftLayer(host_, 29800, 3, 9);
    const std::vector<ParamRecord> controls = ControlValues(declared_, Controls{90, 300, 5, 100});
    const Rendered one = OneCall(*layer, controls, 1, Ratio{1, 1});
    const host::Frame frame = Banded(*layer, controls, 1, Ratio{1, 1}, 4);
    ASSERT_EQ(frame.code, one.code);
    EXPECT_EQ(frame.output->width, host::kOutputSideLimit);
    EXPECT_EQ(frame.renders, 1);
    EXPECT_EQ(Snapshot(*frame.output), one.pixels);
}

}  // namespace
}  // namespace vmx::reliability
