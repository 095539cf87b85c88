// The command entry point as a host sees it: global set-up, about, tear-down and the
// commands it does not handle, through the loaded plug-in file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/fixture/plugin_fixture.h"

namespace vmx::testing {
namespace {

// Drives the loaded plug-in through its command entry point and checks what it leaves in the
// host's input and output records. Global set-up first acquires the string table, then a handle
// whose block begins with the table handle; about finds its text through that state, and tear-down
// gives both back. Tear-down needs the global data from set-up, so tests that call the raw entry
// copy it into the new output record by hand, while host::Effect carries it between commands.
// Injected faults and the host's live counts show what survives a failure.
constexpr char kDefaultAbout[] =
    "Vellumark Inner Shadow, v1.2#{cr}#{cr}"
    "Copyright 2026 the Vellumark Layer Effects developers. All rights reserved.#{cr}#{cr}"
    "Recreates Vellumark#{rsquo}s Inner Shadow layer effect.";
constexpr char kInitializationFailure[] = "Vellumark Inner Shadow could not be initialized.";

class LifecycleTest : public PluginTest {
protected:
    // A failed global set-up tells the user, and leaves no state, capability or version behind.
    void ExpectFailedSetup(const HostInput& in, const HostOutput& out) {
        EXPECT_EQ(host_.LiveStringTables(), 0u);
        EXPECT_EQ(host_.LiveHandles(), 0u);
        EXPECT_NE(out.outFlags & OutFlagShowMessage, 0u);
        EXPECT_EQ(out.outFlags & 0x200200u, 0u);
        EXPECT_STREQ(out.message, kInitializationFailure);
        EXPECT_EQ(out.globalData, nullptr);
        EXPECT_EQ(in.globalData, nullptr);
        EXPECT_EQ(out.version, 0);
    }
};

TEST_F(LifecycleTest, GlobalSetupHandsOverTheTableAndKeepsItsHandle) {
    HostInput in = host_.NewInput();
    HostOutput out{};
    ASSERT_EQ(Run(CmdGlobalSetup, in, out), ErrNone);
    EXPECT_EQ(out.version, 591361);
    EXPECT_EQ(out.outFlags & 0x200200u, 0x200200u);
    EXPECT_EQ(out.outFlags & OutFlagShowMessage, 0u);
    ASSERT_NE(out.globalData, nullptr);
    EXPECT_EQ(in.globalData, out.globalData);
    EXPECT_EQ(host_.LiveHandles(), 1u);
    EXPECT_EQ(host_.LiveStringTables(), 1u);

    // The output record is seeded with the live handle, so the null found after tear-down can't be
    // its starting value.
    HostOutput down{};
    down.globalData = in.globalData;
    ASSERT_EQ(Run(CmdGlobalSetdown, in, down), ErrNone);
    EXPECT_EQ(in.globalData, nullptr);
    EXPECT_EQ(down.globalData, nullptr);
    EXPECT_EQ(host_.LiveHandles(), 0u);
    EXPECT_EQ(host_.LiveStringTables(), 0u);
}

TEST_F(LifecycleTest, AboutGivesTheTitleVersionCopyrightAndDescription) {
    host::Effect effect(host_, filterMain_);
    ASSERT_EQ(effect.GlobalSetup().code, ErrNone);
    const host::CommandResult about = effect.About();
    EXPECT_EQ(about.code, ErrNone);
    EXPECT_EQ(about.Message(), kDefaultAbout);
    EXPECT_FALSE(about.ShowsMessage());
    EXPECT_EQ(effect.GlobalSetdown().code, ErrNone);
    EXPECT_EQ(host_.LiveHandles(), 0u);
}

// Without a set-up there is no handle to find the table through, so about must succeed and leave
// the message as out{} made it: empty.
TEST_F(LifecycleTest, AboutWithoutGlobalStateWritesNothing) {
    HostInput in = host_.NewInput();
    HostOutput out{};
    EXPECT_EQ(Run(CmdAbout, in, out), ErrNone);
    EXPECT_STREQ(out.message, "");
}

TEST_F(LifecycleTest, CommandsItDoesNotHandleReturnZeroAndChangeNothing) {
    HostInput setupIn = host_.NewInput();
    HostOutput setupOut{};
    ASSERT_EQ(Run(CmdGlobalSetup, setupIn, setupOut), ErrNone);
    // The last two values don't fit int32_t; the cast at the call turns 0x80000000 into the lowest
    // value and 0xFFFFFFFF into -1, so negative commands are covered too.
    for (const uint32_t command : {2u, 5u, 6u, 7u, 8u, 9u, 12u, 13u, 100u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(command);
        HostInput in = host_.NewInput();
        in.globalData = setupIn.globalData;
        HostOutput out;
        // Filling with a non-zero pattern makes a stray write of zero visible too, and the byte
        // copies below keep padding in the comparison.
        std::memset(&out, 0x5C, sizeof out);
        HostInput inBefore;
        HostOutput outBefore;
        std::memcpy(&inBefore, &in, sizeof in);
        std::memcpy(&outBefore, &out, sizeof out);
        host_.ResetCounts();
        EXPECT_EQ(Run(static_cast<int32_t>(command), in, out), ErrNone);
        EXPECT_EQ(std::memcmp(&in, &inBefore, sizeof in), 0);
        EXPECT_EQ(std::memcmp(&out, &outBefore, sizeof out), 0);
        EXPECT_EQ(host_.TotalCalls(), 0u);
    }
    HostOutput down{};
    down.globalData = setupIn.globalData;
    EXPECT_EQ(Run(CmdGlobalSetdown, setupIn, down), ErrNone);
    EXPECT_EQ(host_.LiveHandles(), 0u);
}

// Set-up takes the table before it asks for the handle, so a handle failure comes with a table
// already held; one acquire and one release show that it was returned.
TEST_F(LifecycleTest, NewHandleFailureReleasesTheTableAndReportsOutOfMemory) {
    host_.FailCall(host::Op::NewHandle, 1);
    HostInput in = host_.NewInput();
    HostOutput out{};
    EXPECT_EQ(Run(CmdGlobalSetup, in, out), ErrOutOfMemory);
    EXPECT_EQ(host_.CallCount(host::Op::AcquireStringTable), 1u);
    EXPECT_EQ(host_.CallCount(host::Op::ReleaseStringTable), 1u);
    ExpectFailedSetup(in, out);
}

// The host's own code, 9, comes back rather than a fixed one, and the absence of a NewHandle call
// shows that set-up stops at the failed table.
TEST_F(LifecycleTest, StringTableFailureReturnsItsCodeAndWritesNoState) {
    host_.FailCall(host::Op::AcquireStringTable, 1, 9);
    HostInput in = host_.NewInput();
    HostOutput out{};
    EXPECT_EQ(Run(CmdGlobalSetup, in, out), 9);
    EXPECT_EQ(host_.CallCount(host::Op::NewHandle), 0u);
    ExpectFailedSetup(in, out);

    // The host is left able to set the effect up normally.
    HostOutput again{};
    HostInput fresh = host_.NewInput();
    ASSERT_EQ(Run(CmdGlobalSetup, fresh, again), ErrNone);
    HostOutput down{};
    down.globalData = fresh.globalData;
    EXPECT_EQ(Run(CmdGlobalSetdown, fresh, down), ErrNone);
    EXPECT_EQ(host_.LiveHandles(), 0u);
}

// Tear-down must clear the table handle in the block before it frees the block; the host's
// DisposeHandle is wrapped so the test can look at the block as it is handed back.
HostUtilities gForwarded;
// Starts non-null so that the null check fails if the wrapper is never called.
void* gTableAtDispose = reinterpret_cast<void*>(1);
// A table entry is a plain function pointer and carries no state, so the result goes through the
// globals. The handle points to the block's address, and the block is read before the call is
// forwarded, because afterwards it is gone.
void InspectingDisposeHandle(HostHandle handle) {
    gTableAtDispose = handle != nullptr ? *static_cast<void**>(*handle) : nullptr;
    gForwarded.DisposeHandle(handle);
}

TEST_F(LifecycleTest, TearDownClearsTheTableHandleBeforeFreeingTheBlock) {
    HostInput in = host_.NewInput();
    HostOutput out{};
    ASSERT_EQ(Run(CmdGlobalSetup, in, out), ErrNone);
    ASSERT_NE(*static_cast<void**>(*in.globalData), nullptr);

    // Copied while in.utils still points to the host's table; taken after the switch, it would
    // hold the wrapper, which would then call itself without end.
    gForwarded = *in.utils;
    HostUtilities inspecting = *in.utils;
    inspecting.DisposeHandle = InspectingDisposeHandle;
    in.utils = &inspecting;
    HostOutput down{};
    down.globalData = in.globalData;
    ASSERT_EQ(Run(CmdGlobalSetdown, in, down), ErrNone);
    EXPECT_EQ(gTableAtDispose, nullptr);
    EXPECT_EQ(host_.CallCount(host::Op::DisposeHandle), 1u);
    EXPECT_EQ(host_.LiveHandles(), 0u);
    EXPECT_EQ(host_.LiveStringTables(), 0u);
}

TEST_F(LifecycleTest, SetUpAndTearDownRepeatWithoutLeaking) {
    for (int round = 0; round < 3; ++round) {
        host::Effect effect(host_, filterMain_);
        ASSERT_EQ(effect.GlobalSetup().code, ErrNone);
        EXPECT_EQ(effect.About().Message(), kDefaultAbout);
        ASSERT_EQ(effect.GlobalSetdown().code, ErrNone);
        EXPECT_EQ(host_.LiveHandles(), 0u);
        EXPECT_EQ(host_.LiveStringTables(), 0u);
    }
}

}  // namespace
}  // namespace vmx::testing
