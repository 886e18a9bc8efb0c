// Children that go: left out of the bus relations (unplugged), ejected, vetoed, gone with a
// surprise-removed parent; a bus that calls Plug and Play while holding its own lock; and the
// eject of a child Plug and Play never heard of.
#include "pnp_fixture.h"

namespace pnptest {
namespace {

using RemovalTest = PnpTest;
using RemovalDeathTest = PnpTest;

struct UnplugCase {
    const char *Name;
    bool Started; // the child has a driver and was started
    std::vector<std::string> Child;
    std::vector<std::string> Function;
};

void PrintTo(const UnplugCase &c, std::ostream *os) {
    *os << c.Name;
}

class UnplugTest : public PnpTest, public testing::WithParamInterface<UnplugCase> {};

// A started child is surprise-removed, then removed; one never started is only removed. Either
// way its bus deletes it at the remove.
TEST_P(UnplugTest, AChildLeftOutOfTheRelationsIsRemoved) {
    machine->BindDriver(kPortId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(AddChild(3, GetParam().Started ? kPortId : u"TESTBUS\\Orphan"));
    ASSERT_TRUE(Child(3));
    ASSERT_EQ(Child(3)->Started, GetParam().Started);

    winsim::ClearDebugOutput();
    ASSERT_TRUE(Unplug(busHandle, 3));
    machine->WaitForPnpIdle();
    EXPECT_EQ(StateChanges(ChildLog(3)), GetParam().Child);
    EXPECT_EQ(StateChanges(FunctionLog(3)), GetParam().Function);
    EXPECT_TRUE(InOrder(
        {"TestBus: bus QUERY_DEVICE_RELATIONS BusRelations", ChildLog(3) + " REMOVE_DEVICE"}));
    if (GetParam().Started) {
        EXPECT_TRUE(
            InOrder({FunctionLog(3) + " SURPRISE_REMOVAL", ChildLog(3) + " SURPRISE_REMOVAL",
                     FunctionLog(3) + " REMOVE_DEVICE", ChildLog(3) + " REMOVE_DEVICE"}));
    }
    EXPECT_FALSE(Child(3));
}

INSTANTIATE_TEST_SUITE_P(
    , UnplugTest,
    testing::Values(UnplugCase{"Started",
                               true,
                               {"SURPRISE_REMOVAL", "REMOVE_DEVICE", "deleted"},
                               {"SURPRISE_REMOVAL", "REMOVE_DEVICE"}},
                    UnplugCase{"NeverStarted", false, {"REMOVE_DEVICE", "deleted"}, {}}),
    [](const testing::TestParamInfo<UnplugCase> &info) { return std::string(info.param.Name); });

// After a surprise removal the remove waits until the last handle on the stack is closed.
TEST_F(RemovalTest, AnOpenHandleHoldsBackTheRemoveAfterASurpriseRemoval) {
    machine->BindDriver(kPortId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(AddChild(3));
    std::vector<std::u16string> paths = InterfacePaths(GUID_DEVINTERFACE_TESTFUNC);
    ASSERT_EQ(paths.size(), 1u);
    HANDLE child = Open(paths[0]);
    ASSERT_NE(child, INVALID_HANDLE_VALUE) << GetLastError();

    winsim::ClearDebugOutput();
    ASSERT_TRUE(Unplug(busHandle, 3));
    machine->WaitForPnpIdle();
    EXPECT_EQ(StateChanges(ChildLog(3)), std::vector<std::string>{"SURPRISE_REMOVAL"});
    EXPECT_TRUE(InterfacePaths(GUID_DEVINTERFACE_TESTFUNC).empty());

    CloseHandle(child);
    machine->WaitForPnpIdle();
    EXPECT_EQ(StateChanges(ChildLog(3)),
              (std::vector<std::string>{"SURPRISE_REMOVAL", "REMOVE_DEVICE", "deleted"}));
    EXPECT_EQ(StateChanges(FunctionLog(3)),
              (std::vector<std::string>{"SURPRISE_REMOVAL", "REMOVE_DEVICE"}));
    EXPECT_FALSE(Child(3));
}

// While a surprise-removed device waits for its last handle, nothing else reaches it: the bus's
// next relations leave it out again, and the same device plugged in again is a new device node
// with the same instance path, started beside it (an unplugged adapter plugged back in while a
// program still holds the old one's handle). The close alone brings the old one's remove.
TEST_F(RemovalTest, ASurpriseRemovedDeviceAwaitsOnlyItsLastCloseWhileItPlugsInAgain) {
    machine->BindDriver(kPortId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(AddChild(3));
    std::u16string instance = Child(3)->InstanceId;
    std::vector<std::u16string> paths = InterfacePaths(GUID_DEVINTERFACE_TESTFUNC);
    ASSERT_EQ(paths.size(), 1u);
    HANDLE old = Open(paths[0]);
    ASSERT_NE(old, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(Unplug(busHandle, 3));
    machine->WaitForPnpIdle();

    winsim::ClearDebugOutput();
    ASSERT_NO_FATAL_FAILURE(AddChild(5)); // the bus is enumerated again without child 3
    EXPECT_EQ(StateChanges(ChildLog(3)), std::vector<std::string>{});
    EXPECT_EQ(StateChanges(FunctionLog(3)), std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(AddChild(3));
    std::vector<winsim::DeviceNodeInfo> named;
    for (const winsim::DeviceNodeInfo &node : machine->Devices())
        if (node.InstanceId == instance)
            named.push_back(node);
    ASSERT_EQ(named.size(), 2u);
    EXPECT_NE(named[0].Started, named[1].Started); // the old one waits, the new one runs
    EXPECT_EQ(StateChanges(ChildLog(3)), (std::vector<std::string>{"START_DEVICE"}));
    ASSERT_EQ(InterfacePaths(GUID_DEVINTERFACE_TESTFUNC).size(), 2u); // children 3 and 5

    winsim::ClearDebugOutput();
    CloseHandle(old);
    machine->WaitForPnpIdle();
    EXPECT_EQ(StateChanges(ChildLog(3)), (std::vector<std::string>{"REMOVE_DEVICE", "deleted"}));
    ASSERT_TRUE(Child(3));
    EXPECT_TRUE(Child(3)->Started);
    EXPECT_EQ(machine->Device(instance)->Started, true);
}

struct EjectCase {
    const char *Name;
    ULONG ChildFlags;
    std::vector<std::string> Child;
    std::vector<std::string> Function;
    bool Stays;
};

void PrintTo(const EjectCase &c, std::ostream *os) {
    *os << c.Name;
}

class EjectTest : public PnpTest, public testing::WithParamInterface<EjectCase> {};

// An eject query-removes and removes the stack, ejects the PDO, and the next relations, which
// leave it out, bring the final remove. A vetoed query-remove cancels it all.
TEST_P(EjectTest, RunsItsSequence) {
    machine->BindDriver(kPortId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(AddChild(4, kPortId, GetParam().ChildFlags));
    ASSERT_TRUE(Child(4) && Child(4)->Started);

    winsim::ClearDebugOutput();
    ASSERT_TRUE(Eject(busHandle, 4)) << GetLastError();
    machine->WaitForPnpIdle();
    EXPECT_EQ(StateChanges(ChildLog(4)), GetParam().Child);
    EXPECT_EQ(StateChanges(FunctionLog(4)), GetParam().Function);
    std::optional<winsim::DeviceNodeInfo> node = Child(4);
    EXPECT_EQ(node.has_value(), GetParam().Stays);
    if (GetParam().Stays) {
        EXPECT_TRUE(node->Started);
        EXPECT_EQ(InterfacePaths(GUID_DEVINTERFACE_TESTFUNC).size(), 1u);
    } else {
        EXPECT_TRUE(
            InOrder({ChildLog(4) + " EJECT", "TestBus: bus QUERY_DEVICE_RELATIONS BusRelations",
                     ChildLog(4) + " REMOVE_DEVICE", ChildLog(4) + " deleted"}));
    }
}

INSTANTIATE_TEST_SUITE_P(, EjectTest,
                         testing::Values(EjectCase{"Accepted",
                                                   0,
                                                   {"QUERY_REMOVE_DEVICE", "REMOVE_DEVICE", "EJECT",
                                                    "REMOVE_DEVICE", "deleted"},
                                                   {"QUERY_REMOVE_DEVICE", "REMOVE_DEVICE"},
                                                   false},
                                         EjectCase{"Vetoed",
                                                   TESTBUS_VETO_QUERY_REMOVE,
                                                   {"QUERY_REMOVE_DEVICE", "CANCEL_REMOVE_DEVICE"},
                                                   {"QUERY_REMOVE_DEVICE", "CANCEL_REMOVE_DEVICE"},
                                                   true}),
                         [](const testing::TestParamInfo<EjectCase> &info) {
                             return std::string(info.param.Name);
                         });

// IoInvalidateDeviceRelations and IoRequestDeviceEject only queue work: a bus that calls them
// holding the lock its relations and removal handlers take goes on.
TEST_F(RemovalTest, ABusCallingPlugAndPlayUnderItsOwnLockDoesNotDeadlock) {
    machine->BindDriver(kPortId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_TRUE(SetFlags(busHandle, TESTBUS_TARGET_BUS, TESTBUS_NOTIFY_UNDER_LOCK));
    HANDLE handle = busHandle;
    auto idle = [this] { machine->WaitForPnpIdle(); };

    EXPECT_TRUE(WithinDeadline("plug-in", [=] { return PlugIn(handle, 5, kPortId); }));
    EXPECT_TRUE(WithinDeadline("plug-in", [=] { return PlugIn(handle, 6, kPortId); }));
    WithinDeadline("enumeration", idle);
    ASSERT_TRUE(Child(5) && Child(5)->Started);
    ASSERT_TRUE(Child(6) && Child(6)->Started);

    EXPECT_TRUE(WithinDeadline("eject", [=] { return Eject(handle, 5); }));
    EXPECT_TRUE(WithinDeadline("unplug", [=] { return Unplug(handle, 6); }));
    WithinDeadline("removal", idle);
    EXPECT_FALSE(Child(5));
    EXPECT_FALSE(Child(6));
    EXPECT_EQ(Count(RequestsOf(ChildLog(5)), "EJECT"), 1u);
    EXPECT_EQ(Count(RequestsOf(ChildLog(6)), "SURPRISE_REMOVAL"), 1u);
}

// A surprise-removed parent takes its children with it: they are surprise-removed and removed
// before it, and its own remove waits for the handle a program holds on it.
TEST_F(RemovalTest, ASurpriseRemovedBusTakesItsChildrenWithIt) {
    machine->BindDriver(kPortId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(AddChild(1));
    ASSERT_NO_FATAL_FAILURE(AddChild(2));

    winsim::ClearDebugOutput();
    WithinDeadline("SurpriseRemoveDevice", [this] { machine->SurpriseRemoveDevice(bus); });
    machine->WaitForPnpIdle();
    std::vector<std::string> busRequests = StateChanges("TestBus: bus");
    EXPECT_EQ(busRequests, std::vector<std::string>{"SURPRISE_REMOVAL"});
    // The interface is gone for new opens; the handle still reaches the bus.
    EXPECT_TRUE(InOrder({"TestBus: bus SURPRISE_REMOVAL", "TestBus: bus interface off 00000000"}));
    EXPECT_TRUE(InterfacePaths(GUID_DEVINTERFACE_TESTBUS).empty());
    EXPECT_EQ(Open(busPath), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SetFlags(busHandle, TESTBUS_TARGET_BUS, 0)) << GetLastError();
    for (ULONG n : {1u, 2u})
        EXPECT_EQ(Count(RequestsOf(ChildLog(n)), "SURPRISE_REMOVAL"), 1u) << n;

    CloseHandle(busHandle);
    busHandle = INVALID_HANDLE_VALUE;
    machine->WaitForPnpIdle();
    winsim::io::WaitForDriverUnloads();
    for (ULONG n : {1u, 2u}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(StateChanges(FunctionLog(n)),
                  (std::vector<std::string>{"SURPRISE_REMOVAL", "REMOVE_DEVICE"}));
        EXPECT_EQ(StateChanges(ChildLog(n)),
                  (std::vector<std::string>{"SURPRISE_REMOVAL", "REMOVE_DEVICE", "deleted"}));
        EXPECT_TRUE(InOrder({ChildLog(n) + " REMOVE_DEVICE", "TestBus: bus REMOVE_DEVICE"}));
    }
    EXPECT_EQ(StateChanges("TestBus: bus"),
              (std::vector<std::string>{"SURPRISE_REMOVAL", "REMOVE_DEVICE"}));
    EXPECT_FALSE(machine->Device(bus));
    EXPECT_FALSE(Child(1));
    EXPECT_FALSE(Child(2));
    std::vector<std::string> lines = LogLines();
    EXPECT_EQ(Count(lines, "TestBus: DriverUnload"), 1u);
    EXPECT_EQ(Count(lines, "TestFunc: DriverUnload"), 1u);
}

// A child surprise-removed when its bus left it out waits for its last handle to close. When
// that close comes while the bus answers an enumeration that leaves it out again with another
// child, the other child's removal removes it (no handle is left), and the enumeration must not
// touch it again: each child is removed once.
TEST_F(RemovalTest, AChildWhoseLastHandleClosesDuringAnEnumerationThatLeavesItOutIsRemovedOnce) {
    machine->BindDriver(kPortId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(AddChild(1));
    ASSERT_NO_FATAL_FAILURE(AddChild(2));
    HANDLE second = INVALID_HANDLE_VALUE;
    for (const std::u16string &path : InterfacePaths(GUID_DEVINTERFACE_TESTFUNC))
        if (Utf8(path).find("&2#") != std::string::npos)
            second = Open(path);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    winsim::ClearDebugOutput();
    ASSERT_TRUE(Unplug(busHandle, 2));
    machine->WaitForPnpIdle();
    ASSERT_EQ(StateChanges(ChildLog(2)), std::vector<std::string>{"SURPRISE_REMOVAL"});

    ASSERT_TRUE(SetFlags(busHandle, TESTBUS_TARGET_BUS, TESTBUS_HOLD_RELATIONS));
    ASSERT_TRUE(Unplug(busHandle, 1));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Count(LogLines(), "TestBus: bus holds its relations") == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    CloseHandle(second); // its removal is queued behind the enumeration
    ASSERT_TRUE(SetFlags(busHandle, TESTBUS_TARGET_BUS, 0));
    machine->WaitForPnpIdle();

    for (ULONG n : {1u, 2u}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(StateChanges(FunctionLog(n)),
                  (std::vector<std::string>{"SURPRISE_REMOVAL", "REMOVE_DEVICE"}));
        EXPECT_EQ(StateChanges(ChildLog(n)),
                  (std::vector<std::string>{"SURPRISE_REMOVAL", "REMOVE_DEVICE", "deleted"}));
        EXPECT_FALSE(Child(n));
    }
}

TEST_F(RemovalDeathTest, EjectingAChildPlugAndPlayNeverHeardOfStopsTheMachine) {
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_TRUE(PlugIn(busHandle, 6, kPortId, 0, TESTBUS_PLUG_QUIETLY));
    EXPECT_DEATH(
        {
            Eject(busHandle, 6);
            machine->WaitForPnpIdle();
        },
        FatalPnpError(2));
    // Unreported, it never saw a request, and its bus deletes it alone at the unplug.
    EXPECT_TRUE(Unplug(busHandle, 6));
    EXPECT_EQ(RequestsOf(ChildLog(6)), std::vector<std::string>{"deleted"});
    EXPECT_FALSE(Child(6));
}

} // namespace
} // namespace pnptest
