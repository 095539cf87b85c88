// A whole session (global set-up, parameter set-up, a frame with a fractional shift and a blur,
// about, tear-down) with its N-th host call made to fail, for N = 1, 2, ... until a session
// runs with nothing injected, once and from then on. The code each command must give is
// worked out from which operation the N-th call is in a clean session, not from positions
// typed in here. After every faulted session the same host runs a clean one, which must
// match the first clean session byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <iostream>
#include <string>

#include "tests/reliability/session.h"

namespace vmx::reliability {
namespace {

using host::FaultMode;
using host::Op;

constexpr ErrorCode kInjected = 61;  // no code of the interface: it can only come from the fault
constexpr char kInitializationFailure[] = "Vellumark Inner Shadow could not be initialized.";
constexpr char kBlurOutOfMemory[] = "Not enough memory to create blur for Vellumark Layer Effect.";

enum Step { StepSetUp, StepParams, StepFrame, StepAbout, StepSetDown, StepCount };
const char* const kStepNames[] = {"global set-up", "parameter set-up", "frame", "about", "tear-down"};

struct Outcome {
    ErrorCode code = ErrNone;
    std::string message;
    bool showsMessage = false;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "code " << o.code << (o.showsMessage ? " showing \"" : " with \"") << o.message << "\"";
}

struct Session {
    std::array<Outcome, StepCount> steps;
    std::array<uint64_t, StepCount + 1> marks{};  // host calls made before each step, then in all
    std::vector<Op> calls;
    std::vector<uint8_t> frame;  // the rendered frame's pixels, when it rendered
    uint64_t faults = 0;
};

Outcome From(const host::CommandResult& result) {
    return Outcome{result.code, result.Message(), result.ShowsMessage()};
}

// What the first failing call does to the command it is in.
Outcome FirstFailure(Step step, Op op) {
    switch (step) {
        case StepSetUp:
            // Without the string table the message is the built-in one.
            return Outcome{op == Op::NewHandle ? ErrOutOfMemory : kInjected, kInitializationFailure, true};
        case StepParams:
            return Outcome{kInjected, "", false};
        case StepFrame:
            if (op == Op::NewHandle) return Outcome{ErrOutOfMemory, kBlurOutOfMemory, true};
            return Outcome{kInjected, "", false};
        default:
            ADD_FAILURE() << "no call of " << kStepNames[step] << " can fail, yet " << host::OpName(op)
                          << " did";
            return Outcome{};
    }
}

// With a persistent fault every later command fails at its own first failable call: global
// set-up at AcquireStringTable (sent again by the host for any command that needs the effect
// set up), the frame at FillWorld; about and tear-down have none.
std::array<Outcome, StepCount> Expected(const Session& clean, Step first, Op op, FaultMode mode) {
    std::array<Outcome, StepCount> expected = clean.steps;
    expected[first] = FirstFailure(first, op);
    if (mode == FaultMode::Once) return expected;
    for (int s = first + 1; s < StepCount; ++s) {
        if (first == StepSetUp) {
            if (s != StepSetDown) expected[s] = Outcome{kInjected, kInitializationFailure, true};
        } else if (s == StepFrame) {
            expected[s] = Outcome{kInjected, "", false};
        }
    }
    return expected;
}

class FaultLoopTest : public ::testing::Test {
  protected:
    FaultLoopTest() {
        host_.KeepLogs(true);
        host_.SetMisusePolicy(host::MisusePolicy::Record);
        // One thread, so that Iterate8 reports after every row and the reports can be counted.
        host_.SetIterateThreads(1);
        input_ = SoftLayer(host_, 13, 9, 5);
        request_.input = input_.get();
        // 4.3 pixels at 37 degrees: fractions on both axes; blur 2.5 gives radius 3.
        request_.params = ControlValues(DeclaredControls(), Controls{37, 4.3, 2.5, 150, {255, 30, 60, 90}});
        request_.quality = 1;
    }

    Session RunSession() {
        Session session;
        host_.ResetCounts();
        {
            host::Effect effect(host_, EntryPoint());
            session.marks[StepSetUp] = host_.TotalCalls();
            session.steps[StepSetUp] = From(effect.GlobalSetup());
            session.marks[StepParams] = host_.TotalCalls();
            session.steps[StepParams] = From(effect.ParamsSetup());
            session.marks[StepFrame] = host_.TotalCalls();
            {
                const host::Frame frame = host::RenderFrame(effect, request_);
                session.steps[StepFrame] = Outcome{frame.code, frame.message, frame.showsMessage};
                if (frame.code == ErrNone && frame.output) session.frame = Snapshot(*frame.output);
            }
            session.marks[StepAbout] = host_.TotalCalls();
            session.steps[StepAbout] = From(effect.About());
            session.marks[StepSetDown] = host_.TotalCalls();
            session.steps[StepSetDown] = From(effect.GlobalSetdown());
            session.marks[StepCount] = host_.TotalCalls();
        }
        session.calls = host_.CallLog();
        session.faults = host_.FaultsInjected();
        return session;
    }

    // Only the test's own input world may be left once the session is over.
    void ExpectNothingLeft() {
        EXPECT_EQ(host_.LiveHandles(), 0u);
        EXPECT_EQ(host_.LiveWorlds(), 1u);
        EXPECT_EQ(host_.LiveStringTables(), 0u);
        EXPECT_TRUE(host_.Misuses().empty()) << host_.Misuses().front();
    }

    host::Host host_;
    host::OwnedWorld input_;
    host::FrameRequest request_;
};

TEST_F(FaultLoopTest, EveryHostCallFailedOnceOrFromThenOnGivesItsCodeAndLeavesTheHostWhole) {
    const Session clean = RunSession();
    for (int s = 0; s < StepCount; ++s) ASSERT_EQ(clean.steps[s].code, ErrNone) << kStepNames[s];
    ASSERT_FALSE(clean.frame.empty());
    ASSERT_NE(clean.steps[StepAbout].message.find("Vellumark Inner Shadow, v1.2"), std::string::npos);
    ExpectNothingLeft();

    uint64_t injected = 0, sessions = 1;
    for (const FaultMode mode : {FaultMode::Once, FaultMode::Persistent}) {
        uint64_t nth = 1;
        for (;; ++nth) {
            SCOPED_TRACE(::testing::Message()
                         << "call " << nth << (mode == FaultMode::Once ? " once" : " onward"));
            // A fault at a call that cannot fail moves on to the next one that can.
            uint64_t hit = nth;
            while (hit <= clean.calls.size() && !host::CanFail(clean.calls[hit - 1])) ++hit;

            host_.ClearFaults();
            host_.FailAnyCall(nth, kInjected, mode);
            const Session faulted = RunSession();
            ++sessions;
            injected += faulted.faults;
            ExpectNothingLeft();

            if (hit > clean.calls.size()) {
                EXPECT_EQ(faulted.faults, 0u);
                EXPECT_EQ(faulted.steps, clean.steps);
                EXPECT_EQ(faulted.frame, clean.frame);
                break;
            }
            const Op op = clean.calls[hit - 1];
            int first = 0;
            while (first + 1 < StepCount && clean.marks[first + 1] < hit) ++first;
            SCOPED_TRACE(::testing::Message() << host::OpName(op) << " in " << kStepNames[first]);
            // Up to the fault the session is the clean one, call for call.
            ASSERT_GE(faulted.calls.size(), hit);
            EXPECT_TRUE(std::equal(clean.calls.begin(), clean.calls.begin() + static_cast<ptrdiff_t>(hit),
                                   faulted.calls.begin()));
            EXPECT_GE(faulted.faults, 1u);
            if (mode == FaultMode::Once) {
                EXPECT_EQ(faulted.faults, 1u);
            }

            const std::array<Outcome, StepCount> expected =
                Expected(clean, static_cast<Step>(first), op, mode);
            for (int s = 0; s < StepCount; ++s) EXPECT_EQ(faulted.steps[s], expected[s]) << kStepNames[s];
            if (expected[StepFrame].code == ErrNone) {
                EXPECT_EQ(faulted.frame, clean.frame);
            }

            // The host serves the next session as if nothing had happened.
            host_.ClearFaults();
            const Session after = RunSession();
            ++sessions;
            EXPECT_EQ(after.steps, clean.steps);
            EXPECT_EQ(after.frame, clean.frame);
            EXPECT_EQ(after.calls, clean.calls);
            ExpectNothingLeft();
            ASSERT_LT(nth, 10 * clean.calls.size());
        }
        // The loop went past every failable call of the session.
        EXPECT_EQ(nth, clean.calls.size() + 1 -
                           static_cast<uint64_t>(
                               std::find_if(clean.calls.rbegin(), clean.calls.rend(), host::CanFail) -
                               clean.calls.rbegin()));
    }
    std::cout << "[ figures  ] " << clean.calls.size() << " host calls per session, " << injected
              << " failed in " << sessions << " sessions\n";
}

// Progress answers "stop" at each report of a frame in turn, the host's own Iterate8 reports
// included: the frame ends with that answer right there, and the next frame is whole.
TEST_F(FaultLoopTest, AFrameStoppedAtAnyProgressReportEndsThereAndTheNextOneRenders) {
    host::Effect effect(host_, EntryPoint());
    ASSERT_EQ(effect.GlobalSetup().code, ErrNone);
    host_.ResetCounts();
    std::vector<uint8_t> whole;
    {
        const host::Frame frame = host::RenderFrame(effect, request_);
        ASSERT_EQ(frame.code, ErrNone);
        whole = Snapshot(*frame.output);
    }
    const size_t reports = host_.ProgressLog().size();
    ASSERT_GT(reports, 40u);  // every row and column of the shift, every row of the colouring

    for (size_t stopAt = 0; stopAt < reports; ++stopAt) {
        SCOPED_TRACE(::testing::Message() << "stop at report " << stopAt);
        size_t seen = 0;
        host_.SetProgressObserver(
            [&seen, stopAt](int32_t, int32_t) { return seen++ == stopAt ? ErrInterrupted : ErrNone; });
        host_.ResetCounts();
        {
            const host::Frame frame = host::RenderFrame(effect, request_);
            EXPECT_EQ(frame.code, ErrInterrupted);
            EXPECT_FALSE(frame.showsMessage);
            EXPECT_EQ(frame.message, "");
        }
        EXPECT_EQ(seen, stopAt + 1);
        EXPECT_EQ(host_.ProgressLog().size(), stopAt + 1);
        EXPECT_EQ(host_.LiveHandles(), 1u);  // the global state only
        EXPECT_EQ(host_.LiveWorlds(), 1u);
        host_.SetProgressObserver(nullptr);
        const host::Frame next = host::RenderFrame(effect, request_);
        ASSERT_EQ(next.code, ErrNone);
        EXPECT_EQ(Snapshot(*next.output), whole);
    }
    EXPECT_TRUE(host_.Misuses().empty());
}

}  // namespace
}  // namespace vmx::reliability
