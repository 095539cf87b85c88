// Handles and their account, misuse, thread binding, counting and fault injection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "host/host.h"

namespace vmx::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Handles, AreMasterPointersToUsableBlocksAndAreCounted) {
    Host host;
    HostScope scope(host);
    const HostUtilities& u = *host.NewInput().utils;
    std::vector<HostHandle> handles;
    for (const uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{8}, uint64_t{1000}, uint64_t{3} << 20}) {
        SCOPED_TRACE(size);
        HostHandle handle = u.NewHandle(size);
        ASSERT_NE(handle, nullptr);
        void* block = u.LockHandle(handle);
        EXPECT_EQ(block, *handle);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0xAB, static_cast<size_t>(size));  // the whole block is ours
        handles.push_back(handle);
    }
    EXPECT_EQ(host.LiveHandles(), handles.size());
    u.DisposeHandle(nullptr);  // ignored
    EXPECT_EQ(host.LiveHandles(), handles.size());
    for (HostHandle handle : handles) u.DisposeHandle(handle);
    EXPECT_EQ(host.LiveHandles(), 0u);
    EXPECT_EQ(host.CallCount(Op::DisposeHandle), handles.size() + 1);
}

TEST(Handles, RefusesSizesBeyondTheLimit) {
    Host host;
    HostScope scope(host);
    const HostUtilities& u = *host.NewInput().utils;
    EXPECT_EQ(u.NewHandle(UINT64_MAX), nullptr);
    EXPECT_EQ(u.NewHandle((uint64_t{8} << 30) + 1), nullptr);
    EXPECT_EQ(host.LiveHandles(), 0u);
}

TEST(Handles, MisuseIsRecordedAndHarmsNothing) {
    Host host;
    host.SetMisusePolicy(MisusePolicy::Record);
    HostScope scope(host);
    const HostUtilities& u = *host.NewInput().utils;
    HostHandle kept = u.NewHandle(16);
    std::memcpy(u.LockHandle(kept), "still here", 11);
    HostHandle disposed = u.NewHandle(16);
    u.DisposeHandle(disposed);
    u.DisposeHandle(disposed);
    void* foreignBlock = nullptr;
    HostHandle foreign = &foreignBlock;
    u.DisposeHandle(foreign);
    EXPECT_EQ(u.LockHandle(foreign), nullptr);

    EXPECT_THAT(host.Misuses(), ElementsAre(HasSubstr("already disposed"), HasSubstr("did not make"),
                                            HasSubstr("did not make")));
    EXPECT_EQ(host.LiveHandles(), 1u);
    EXPECT_STREQ(static_cast<const char*>(u.LockHandle(kept)), "still here");
    u.DisposeHandle(kept);
    EXPECT_EQ(host.LiveHandles(), 0u);

    PixelWorld notTheHosts{};
    uint8_t pixels[16] = {};
    notTheHosts.pixels = pixels;
    notTheHosts.width = notTheHosts.height = 2;
    notTheHosts.rowBytes = 8;
    HostInput in = host.NewInput();
    EXPECT_EQ(in.utils->DisposeWorld(in.effectRef, &notTheHosts), ErrBadArgument);
    EXPECT_EQ(host.Misuses().size(), 4u);
}

TEST(HandlesDeathTest, MisuseAbortsByDefaultWithAClearMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Host host;
            HostScope scope(host);
            const HostUtilities& u = *host.NewInput().utils;
            HostHandle handle = u.NewHandle(8);
            u.DisposeHandle(handle);
            u.DisposeHandle(handle);
        },
        "DisposeHandle of a handle that was already disposed of");
}

TEST(BindingDeathTest, ContextFreeOperationsNeedABoundHost) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Host host;
    const HostUtilities& u = *host.NewInput().utils;
    EXPECT_DEATH(u.NewHandle(8), "NewHandle called on a thread with no host bound");
    EXPECT_DEATH(u.Cos(0.0), "Cos called on a thread with no host bound");
}

TEST(Binding, EachThreadActsForTheHostBoundToIt) {
    Host first;
    Host second;
    HostScope outer(first);
    const HostUtilities& u = *first.NewInput().utils;
    HostHandle a = u.NewHandle(4);
    std::thread([&] {
        HostScope scope(second);
        HostHandle b = u.NewHandle(4);
        EXPECT_EQ(second.LiveHandles(), 1u);
        u.DisposeHandle(b);
    }).join();
    {
        HostScope inner(second);  // nests and restores
        u.Sin(1.0);
    }
    u.Cos(1.0);
    EXPECT_EQ(first.LiveHandles(), 1u);
    EXPECT_EQ(first.CallCount(Op::Cos), 1u);
    EXPECT_EQ(first.CallCount(Op::Sin), 0u);
    EXPECT_EQ(second.CallCount(Op::Sin), 1u);
    EXPECT_EQ(second.CallCount(Op::NewHandle), 1u);
    u.DisposeHandle(a);
    EXPECT_EQ(first.LiveHandles(), 0u);
}

// A fixed sequence of host calls of several kinds, as a plug-in might make them, returning
// what each failable call answered (0 or the code; NewHandle: 0 or -1 for no handle).
std::vector<int> RunSequence(Host& host) {
    HostScope scope(host);
    HostInput in = host.NewInput();
    const HostUtilities& u = *in.utils;
    std::vector<int> answers;
    HostHandle handle = u.NewHandle(8);  // 1 NewHandle
    answers.push_back(handle != nullptr ? 0 : -1);
    if (handle != nullptr) u.LockHandle(handle);  // 2 LockHandle
    PixelWorld world{};
    const ErrorCode made = u.NewWorld(in.effectRef, 4, 4, 0, &world);  // 3 NewWorld
    answers.push_back(made);
    answers.push_back(in.interact->Progress(in.effectRef, 1, 2));  // 4 Progress
    u.Cos(0.5);                                                    // 5 Cos
    if (made == ErrNone)
        answers.push_back(u.FillWorld(in.effectRef, nullptr, nullptr, &world));    // 6 FillWorld
    if (made == ErrNone) answers.push_back(u.DisposeWorld(in.effectRef, &world));  // 7 DisposeWorld
    u.DisposeHandle(handle);                                                       // 8 DisposeHandle
    return answers;
}

TEST(Faults, NewHandleFailsAtTheChosenCallOnceOrFromThenOn) {
    for (const FaultMode mode : {FaultMode::Once, FaultMode::Persistent}) {
        Host host;
        HostScope scope(host);
        const HostUtilities& u = *host.NewInput().utils;
        host.FailCall(Op::NewHandle, 2, ErrGeneric, mode);
        std::vector<bool> given;
        for (int i = 0; i < 4; ++i) {
            HostHandle handle = u.NewHandle(8);
            given.push_back(handle != nullptr);
            u.DisposeHandle(handle);
        }
        if (mode == FaultMode::Once) {
            EXPECT_THAT(given, ElementsAre(true, false, true, true));
            EXPECT_EQ(host.FaultsInjected(), 1u);
        } else {
            EXPECT_THAT(given, ElementsAre(true, false, false, false));
            EXPECT_EQ(host.FaultsInjected(), 3u);
        }
        EXPECT_EQ(host.CallCount(Op::NewHandle), 4u);
        EXPECT_EQ(host.LiveHandles(), 0u);
    }
}

TEST(Faults, FailAnyCallCountsEveryCallAndMovesOnFromOnesThatCannotFail) {
    struct Case {
        uint64_t nth;
        std::vector<int> answers;
        uint64_t calls;  // a failed NewHandle or NewWorld leaves out the calls that needed it
    };
    // Calls: 1 NewHandle, 2 LockHandle, 3 NewWorld, 4 Progress, 5 Cos, 6 FillWorld,
    // 7 DisposeWorld, 8 DisposeHandle.
    const Case cases[] = {
        {1, {-1, 0, 0, 0, 0}, 7},  // no handle, so no LockHandle
        {2, {0, 9, 0}, 6},         // LockHandle cannot fail: NewWorld, the next, does
        {3, {0, 9, 0}, 6},        {4, {0, 0, 9, 0, 0}, 8},
        {5, {0, 0, 0, 9, 0}, 8},  // Cos cannot fail: FillWorld does
        {7, {0, 0, 0, 0, 9}, 8},  // DisposeWorld reports the code, and still takes the world back
        {8, {0, 0, 0, 0, 0}, 8},  // nothing failable is left
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nth);
        Host host;
        host.FailAnyCall(c.nth, 9);
        EXPECT_EQ(RunSequence(host), c.answers);
        EXPECT_EQ(host.LiveHandles(), 0u);
        EXPECT_EQ(host.LiveWorlds(), 0u);
        EXPECT_EQ(host.FaultsInjected(), c.nth == 8 ? 0u : 1u);
        EXPECT_EQ(host.TotalCalls(), c.calls);
    }
}

TEST(Faults, PersistentAnyCallFailsEveryFailableCallFromThenOn) {
    Host host;
    host.FailAnyCall(4, 5, FaultMode::Persistent);
    EXPECT_EQ(RunSequence(host), (std::vector<int>{0, 0, 5, 5, 5}));
    EXPECT_EQ(host.FaultsInjected(), 3u);
    EXPECT_EQ(host.LiveWorlds(), 0u);
    host.ClearFaults();
    EXPECT_EQ(host.FaultsInjected(), 0u);
    EXPECT_EQ(RunSequence(host), (std::vector<int>{0, 0, 0, 0, 0}));
}

TEST(Faults, OperationsThatCannotFailAreRefused) {
    Host host;
    for (const Op op : {Op::LockHandle, Op::DisposeHandle, Op::Cos, Op::Sin, Op::Sprintf, Op::Strcpy,
                        Op::LookupString, Op::ReleaseStringTable}) {
        SCOPED_TRACE(OpName(op));
        EXPECT_FALSE(CanFail(op));
        EXPECT_THROW(host.FailCall(op, 1), std::invalid_argument);
    }
    EXPECT_THROW(host.FailCall(Op::NewWorld, 0), std::invalid_argument);
}

TEST(Accounting, CountsAndLogsEveryCallInOrder) {
    Host host;
    host.KeepLogs(true);
    RunSequence(host);
    EXPECT_THAT(host.CallLog(), ElementsAre(Op::NewHandle, Op::LockHandle, Op::NewWorld, Op::Progress,
                                            Op::Cos, Op::FillWorld, Op::DisposeWorld, Op::DisposeHandle));
    EXPECT_EQ(host.TotalCalls(), 8u);
    EXPECT_EQ(host.CallCount(Op::NewWorld), 1u);
    EXPECT_EQ(host.CallCount(Op::Sin), 0u);
    ASSERT_EQ(host.ProgressLog().size(), 1u);
    EXPECT_EQ(host.ProgressLog()[0].count, 1);
    EXPECT_EQ(host.ProgressLog()[0].total, 2);
    host.ResetCounts();
    EXPECT_EQ(host.TotalCalls(), 0u);
    EXPECT_TRUE(host.CallLog().empty());
    EXPECT_TRUE(host.ProgressLog().empty());

    // Without KeepLogs(true) the calls are counted and nothing is logged.
    Host quiet;
    RunSequence(quiet);
    EXPECT_EQ(quiet.TotalCalls(), 8u);
    EXPECT_EQ(quiet.CallCount(Op::Progress), 1u);
    EXPECT_TRUE(quiet.CallLog().empty());
    EXPECT_TRUE(quiet.ProgressLog().empty());
}

TEST(Progress, TheObserverDecidesTheAnswer) {
    Host host;
    host.KeepLogs(true);
    HostInput in = host.NewInput();
    EXPECT_EQ(in.interact->Progress(in.effectRef, 1, 10), ErrNone);
    host.SetProgressObserver(
        [](int32_t count, int32_t total) { return count == total ? ErrInterrupted : ErrNone; });
    EXPECT_EQ(in.interact->Progress(in.effectRef, 9, 10), ErrNone);
    EXPECT_EQ(in.interact->Progress(in.effectRef, 10, 10), ErrInterrupted);
    host.SetProgressObserver(nullptr);
    EXPECT_EQ(in.interact->Progress(in.effectRef, 10, 10), ErrNone);
    EXPECT_EQ(host.ProgressLog().size(), 4u);
}

TEST(AddParam, KeepsCopiesOfValidDeclarationsInOrder) {
    Host host;
    HostInput in = host.NewInput();
    ParamRecord colour{};
    colour.type = ParamTypeColor;
    std::strcpy(colour.name, "Color");
    colour.u.color.value = Pixel8{255, 1, 2, 3};
    ParamRecord slider{};
    slider.type = ParamTypeSlider;
    std::strcpy(slider.name, "Blur");
    slider.u.slider = SliderParam{5 << 16, {}, {}, 0, 50 << 16, 0, 50 << 16, 5 << 16, 1, 0};
    ASSERT_EQ(in.interact->AddParam(in.effectRef, -1, &colour), ErrNone);
    colour.u.color.value.red = 99;  // the host holds its own copy
    ASSERT_EQ(in.interact->AddParam(in.effectRef, -1, &slider), ErrNone);

    struct Bad {
        const char* why;
        ParamRecord record;
        int32_t index;
    };
    std::vector<Bad> bad;
    bad.push_back({"unknown type", slider, -1});
    bad.back().record.type = 9;
    bad.push_back({"name without its NUL", slider, -1});
    std::memset(bad.back().record.name, 'n', ParamNameSize);
    bad.push_back({"default outside the valid range", slider, -1});
    bad.back().record.u.slider.defaultValue = 51 << 16;
    bad.push_back({"inverted slider range", slider, -1});
    bad.back().record.u.slider.sliderMin = 60 << 16;
    // Only -1 appends; no index is taken, not even the one the control would get.
    for (const int32_t index : {3, 2, 1, 0, 7, -2, INT32_MIN, INT32_MAX})
        bad.push_back({"an index instead of -1", slider, index});
    for (const Bad& b : bad) {
        SCOPED_TRACE(::testing::Message() << b.why << ", index " << b.index);
        EXPECT_EQ(in.interact->AddParam(in.effectRef, b.index, &b.record), ErrBadArgument);
    }
    EXPECT_EQ(in.interact->AddParam(in.effectRef, -1, nullptr), ErrBadArgument);

    const std::vector<ParamRecord> declared = host.DeclaredParams();
    ASSERT_EQ(declared.size(), 2u);
    EXPECT_STREQ(declared[0].name, "Color");
    EXPECT_EQ(declared[0].u.color.value.red, 1);
    EXPECT_STREQ(declared[1].name, "Blur");
    EXPECT_EQ(declared[1].u.slider.validMax, 50 << 16);
}

}  // namespace
}  // namespace vmx::host
