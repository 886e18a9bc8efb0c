// Sleep and wake: every stack receives the system power requests, its power policy owner asks
// for the device state its capabilities name, and children go down before their parent and come
// up after it.
#include "pnp_fixture.h"

namespace pnptest {
namespace {

using Strings = std::vector<std::string>;
using PowerTest = PnpTest;

Strings SetPower(const std::string &who) {
    return Only(RequestsOf(who), {"SET_POWER"});
}

TEST_F(PowerTest, SleepAndWakeReachEveryStack) {
    machine->BindDriver(kChildCompatibleId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(AddChild(1));
    const std::string busLog = "TestBus: bus";

    winsim::ClearDebugOutput();
    machine->Sleep();
    for (const std::string &who : {busLog, FunctionLog(1), ChildLog(1)})
        EXPECT_EQ(SetPower(who), (Strings{"SET_POWER S3", "SET_POWER D3"})) << who;
    // Every stack is asked before any is set: one refusal must find all of them still working.
    std::vector<std::string> lines = LogLines();
    size_t firstSet = lines.size(), queries = 0, queriesBeforeSet = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].ends_with(" SET_POWER S3") && firstSet == lines.size())
            firstSet = i;
        if (lines[i].ends_with(" QUERY_POWER S3")) {
            ++queries;
            queriesBeforeSet += i < firstSet;
        }
    }
    EXPECT_EQ(queries, 3u) << Joined(lines);
    EXPECT_EQ(queriesBeforeSet, queries) << Joined(lines);
    // A parent is powered down only once its children are.
    EXPECT_TRUE(InOrder({FunctionLog(1) + " SET_POWER D3", ChildLog(1) + " SET_POWER D3",
                         busLog + " SET_POWER S3", busLog + " SET_POWER D3"}));

    winsim::ClearDebugOutput();
    machine->Wake();
    for (const std::string &who : {busLog, FunctionLog(1), ChildLog(1)})
        EXPECT_EQ(SetPower(who), (Strings{"SET_POWER S0", "SET_POWER D0"})) << who;
    EXPECT_TRUE(InOrder({busLog + " SET_POWER S0", FunctionLog(1) + " SET_POWER S0"}));

    // Working again.
    EXPECT_TRUE(SetFlags(busHandle, TESTBUS_TARGET_BUS, 0)) << GetLastError();
    ASSERT_TRUE(Child(1));
    EXPECT_TRUE(Child(1)->Started);
}

// The bus's power policy takes the device state for S3 from the capabilities its stack reports,
// which come from the root PDO.
TEST_F(PowerTest, ThePolicyOwnerGetsTheDeviceStateItsCapabilitiesName) {
    ASSERT_NO_FATAL_FAILURE(StartBus());
    CloseHandle(busHandle);
    busHandle = INVALID_HANDLE_VALUE;
    // Index: system state (unspecified, S0..S5); value: device state (D0 = 1 ... D3 = 4).
    machine->SetRootCapabilitiesDeviceState(bus, {0, 1, 4, 4, 3, 4, 4});
    ASSERT_TRUE(machine->RestartDevice(bus));
    machine->WaitForPnpIdle();

    winsim::ClearDebugOutput();
    machine->Sleep();
    EXPECT_EQ(SetPower("TestBus: bus"), (Strings{"SET_POWER S3", "SET_POWER D2"}));
    winsim::ClearDebugOutput();
    machine->Wake();
    EXPECT_EQ(SetPower("TestBus: bus"), (Strings{"SET_POWER S0", "SET_POWER D0"}));
}

} // namespace
} // namespace pnptest
