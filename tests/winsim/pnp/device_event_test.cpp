// Disable, enable, restart and rebalance of a bus and of its child: the requests each stack
// receives, the state the devices are left in, and the vetoes that make the events fail.
#include "pnp_fixture.h"

#include <functional>

namespace pnptest {
namespace {

using Strings = std::vector<std::string>;

// A started bus with one started child (serial 1), no handle open on either.
class DeviceEventTest : public PnpTest {
protected:
    // The base SetUp creates the machine, so it runs first. The driver is bound before the child
    // is plugged in, because enumeration looks for a match then, and a child without one stays
    // installed but not started.
    void SetUp() override {
        PnpTest::SetUp();
        machine->BindDriver(kChildCompatibleId, u"TestFunc");
        // StartBus and AddChild use ASSERT internally, which only leaves the helper; the wrapper
        // makes a failure there end SetUp as well.
        ASSERT_NO_FATAL_FAILURE(StartBus());
        ASSERT_NO_FATAL_FAILURE(AddChild(1));
        ASSERT_TRUE(Child(1) && Child(1)->Started);
        // Kept as a copy because the node cannot always be looked up later: once the bus is
        // removed, Child(1) finds nothing.
        child = Child(1)->InstanceId;
        // StartBus leaves the bus open. Resetting the handle to INVALID_HANDLE_VALUE keeps
        // TearDown from closing it a second time.
        CloseHandle(busHandle);
        busHandle = INVALID_HANDLE_VALUE;
    }

    // Instance ID of child 1, the ID passed to the machine when a case targets the child.
    std::u16string child;
};

// Selects the device an event is sent to and, in the veto cases, also the device that refuses.
enum class Target { Bus, Child };

struct EventCase {
    const char *Name;
    Target On;
    // Its requests are not part of the expected lists, since the log is cleared after it.
    std::function<void(winsim::Machine &, const std::u16string &)> Before; // may be empty
    std::function<bool(winsim::Machine &, const std::u16string &)> Event;
    // Exact state changes expected, in order; an empty list means none may arrive. Function and
    // Child are the two layers of the child's stack: what TestFunc logs for it and what TestBus
    // logs for it.
    Strings Bus, Function, Child;
    // False means disabled, not merely stopped: the test then also expects CM_PROB_DISABLED and no
    // bus interface.
    bool BusStarted;
    std::optional<uint32_t> ChildProblem; // nullopt: the child node is gone
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const EventCase &c, std::ostream *os) {
    *os << c.Name;
}

class DeviceEventSequenceTest : public DeviceEventTest,
                                public testing::WithParamInterface<EventCase> {};

// Runs one row of the table: prepare, clear the log, send the event, wait, then compare the three
// logs and the state of both nodes. Each row gets its own machine from SetUp, so rows do not
// affect each other.
TEST_P(DeviceEventSequenceTest, RunsItsSequence) {
    const EventCase &c = GetParam();
    const std::u16string &target = c.On == Target::Bus ? bus : child;
    if (c.Before) {
        c.Before(*machine, target);
        // Without this wait, late requests from the preparation could land after the log is
        // cleared and be counted as the event's.
        machine->WaitForPnpIdle();
    }
    winsim::ClearDebugOutput();
    EXPECT_TRUE(c.Event(*machine, target));
    machine->WaitForPnpIdle();

    // StateChanges drops queries such as QUERY_ID, so only the requests that change state have to
    // match the table.
    EXPECT_EQ(StateChanges("TestBus: bus"), c.Bus);
    EXPECT_EQ(StateChanges(FunctionLog(1)), c.Function);
    EXPECT_EQ(StateChanges(ChildLog(1)), c.Child);
    std::optional<winsim::DeviceNodeInfo> busNode = machine->Device(bus);
    // The bus node must outlast even a disable; the assertion also guards the dereferences below.
    ASSERT_TRUE(busNode);
    EXPECT_EQ(busNode->Started, c.BusStarted);
    EXPECT_EQ(busNode->Disabled, !c.BusStarted);
    EXPECT_EQ(busNode->Problem, c.BusStarted ? 0u : static_cast<uint32_t>(CM_PROB_DISABLED));
    EXPECT_EQ(InterfacePaths(GUID_DEVINTERFACE_TESTBUS).size(), c.BusStarted ? 1u : 0u);
    std::optional<winsim::DeviceNodeInfo> childNode = Child(1);
    // Fatal because the block below dereferences ChildProblem whenever the node exists; equal
    // presence makes that valid.
    ASSERT_EQ(childNode.has_value(), c.ChildProblem.has_value());
    if (childNode) {
        EXPECT_EQ(childNode->Problem, *c.ChildProblem);
        // One number decides the rest: 0 means started, not disabled and one TestFunc interface,
        // while CM_PROB_DISABLED means not started, disabled and no interface.
        EXPECT_EQ(childNode->Started, *c.ChildProblem == 0);
        EXPECT_EQ(childNode->Disabled, *c.ChildProblem == CM_PROB_DISABLED);
        EXPECT_EQ(InterfacePaths(GUID_DEVINTERFACE_TESTFUNC).size(), childNode->Started ? 1u : 0u);
    }
}

bool Disable(winsim::Machine &m, const std::u16string &id) {
    return m.DisableDevice(id);
}
// Reports true regardless, so the caller's check of the result proves nothing here; the logs and
// node state show whether the enable worked.
bool Enable(winsim::Machine &m, const std::u16string &id) {
    m.EnableDevice(id);
    return true;
}
bool Restart(winsim::Machine &m, const std::u16string &id) {
    return m.RestartDevice(id);
}
// Before returns nothing to the test, so the result is checked here.
void DisableFirst(winsim::Machine &m, const std::u16string &id) {
    EXPECT_TRUE(m.DisableDevice(id));
}

// What a removed device receives when nobody refuses. A child disabled on its own gets just this
// pair; one removed along with its bus also logs "deleted".
const Strings kRemoved = {"QUERY_REMOVE_DEVICE", "REMOVE_DEVICE"};

// The bus forgets its children when its device goes: a child removed with its bus is deleted,
// and the bus comes back without it.
INSTANTIATE_TEST_SUITE_P(
    , DeviceEventSequenceTest,
    testing::Values(EventCase{"DisableBus",
                              Target::Bus,
                              {},
                              Disable,
                              kRemoved,
                              kRemoved,
                              {"QUERY_REMOVE_DEVICE", "REMOVE_DEVICE", "deleted"},
                              false,
                              std::nullopt},
                    EventCase{"EnableBus",
                              Target::Bus,
                              DisableFirst,
                              Enable,
                              {"AddDevice", "START_DEVICE"},
                              {},
                              {},
                              true,
                              std::nullopt},
                    EventCase{"RestartBus",
                              Target::Bus,
                              {},
                              Restart,
                              {"QUERY_REMOVE_DEVICE", "REMOVE_DEVICE", "AddDevice", "START_DEVICE"},
                              kRemoved,
                              {"QUERY_REMOVE_DEVICE", "REMOVE_DEVICE", "deleted"},
                              true,
                              std::nullopt},
                    EventCase{"DisableChild",
                              Target::Child,
                              {},
                              Disable,
                              {},
                              kRemoved,
                              kRemoved,
                              true,
                              CM_PROB_DISABLED},
                    EventCase{"EnableChild",
                              Target::Child,
                              DisableFirst,
                              Enable,
                              {},
                              {"AddDevice", "START_DEVICE"},
                              {"START_DEVICE"},
                              true,
                              0u},
                    EventCase{"RestartChild",
                              Target::Child,
                              {},
                              Restart,
                              {},
                              {"QUERY_REMOVE_DEVICE", "REMOVE_DEVICE", "AddDevice", "START_DEVICE"},
                              {"QUERY_REMOVE_DEVICE", "REMOVE_DEVICE", "START_DEVICE"},
                              true,
                              0u}),
    [](const testing::TestParamInfo<EventCase> &info) { return std::string(info.param.Name); });

// Descendants are query-removed before their parent and removed before it; the driver goes
// with its last device and comes back for the next one.
TEST_F(DeviceEventTest, ABusIsRemovedAfterItsChildrenAndItsDriverUnloaded) {
    winsim::ClearDebugOutput();
    ASSERT_TRUE(machine->DisableDevice(bus));
    machine->WaitForPnpIdle();
    // The DriverUnload lines checked below are read only after this separate wait for the unloads.
    winsim::io::WaitForDriverUnloads();
    // All three queries come before the first removal, so a refusal by any of them can still leave
    // the whole tree intact.
    EXPECT_TRUE(InOrder({FunctionLog(1) + " QUERY_REMOVE_DEVICE",
                         ChildLog(1) + " QUERY_REMOVE_DEVICE", "TestBus: bus QUERY_REMOVE_DEVICE",
                         FunctionLog(1) + " REMOVE_DEVICE", ChildLog(1) + " REMOVE_DEVICE",
                         "TestBus: bus REMOVE_DEVICE", "TestBus: DriverUnload"}));
    // Counted apart from the ordered list, so its position relative to the bus's own lines is left
    // open.
    EXPECT_EQ(Count(LogLines(), "TestFunc: DriverUnload"), 1u);

    winsim::ClearDebugOutput();
    machine->EnableDevice(bus);
    machine->WaitForPnpIdle();
    // DriverEntry in the freshly cleared log shows that the image was loaded again, not merely
    // given a new device.
    EXPECT_TRUE(
        InOrder({"TestBus: DriverEntry", "TestBus: bus AddDevice", "TestBus: bus START_DEVICE"}));
}

// Handles survive a rebalance: the stack is stopped and started again under them. The interface
// stayed enabled, so enabling it at the new start answers STATUS_OBJECT_NAME_EXISTS.
TEST_F(DeviceEventTest, RebalanceStopsAndStartsTheBus) {
    // Stored in the fixture's member, so TearDown closes it even if an assertion ends the test
    // early.
    busHandle = Open(busPath);
    ASSERT_NE(busHandle, INVALID_HANDLE_VALUE) << GetLastError();
    winsim::ClearDebugOutput();
    EXPECT_TRUE(machine->RebalanceDevice(bus));
    machine->WaitForPnpIdle();
    // The exact match also rules out AddDevice and REMOVE_DEVICE: the same device object is
    // restarted.
    EXPECT_EQ(StateChanges("TestBus: bus"),
              (Strings{"QUERY_STOP_DEVICE", "STOP_DEVICE", "START_DEVICE"}));
    // 40000000 is STATUS_OBJECT_NAME_EXISTS in hex, an informational status that NT_SUCCESS
    // accepts.
    EXPECT_TRUE(InOrder({"TestBus: bus START_DEVICE", "TestBus: bus interface on 40000000"}));
    ASSERT_TRUE(machine->Device(bus));
    EXPECT_TRUE(machine->Device(bus)->Started);
    // The path is unchanged, so one a program saved before the rebalance still names the bus.
    EXPECT_EQ(Utf8All(InterfacePaths(GUID_DEVINTERFACE_TESTBUS)), Strings{Utf8(busPath)});
    // Sent through the handle opened before the stop, to show that it reaches the restarted stack.
    EXPECT_TRUE(SetFlags(busHandle, TESTBUS_TARGET_BUS, 0)) << GetLastError();
}

// ---------------------------------------------------------------------------------------------
// Vetoes: the event fails, the devices asked are told it is cancelled, nothing is removed or
// stopped.

struct VetoCase {
    const char *Name;
    // May differ from On: in DisableBusVetoedByChild the event goes to the bus and the child
    // refuses it.
    Target Vetoing;
    ULONG Flags;
    Target On;
    std::function<bool(winsim::Machine &, const std::u16string &)> Event;
    Strings Vetoer; // what the vetoing device receives
};

void PrintTo(const VetoCase &c, std::ostream *os) {
    *os << c.Name;
}

class DeviceEventVetoTest : public DeviceEventTest, public testing::WithParamInterface<VetoCase> {};

// Arms the veto through the bus's control interface, sends the event and expects it to fail with
// both devices still started and both interfaces present.
TEST_P(DeviceEventVetoTest, FailsTheEvent) {
    const VetoCase &c = GetParam();
    HANDLE handle = Open(busPath);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
    // The 1 is the child's serial number; flags for either device are set through the bus handle.
    ASSERT_TRUE(SetFlags(handle, c.Vetoing == Target::Bus ? TESTBUS_TARGET_BUS : 1, c.Flags));
    // Closed before the event, so the refusal comes from the flag with no handle of this test
    // open.
    CloseHandle(handle);

    winsim::ClearDebugOutput();
    EXPECT_FALSE(c.Event(*machine, c.On == Target::Bus ? bus : child));
    machine->WaitForPnpIdle();
    // Only the vetoing device has its exact sequence checked; the loop below holds all three logs
    // to looser rules.
    EXPECT_EQ(StateChanges(c.Vetoing == Target::Bus ? "TestBus: bus" : ChildLog(1)), c.Vetoer);
    // Whoever was asked before the veto hears it is cancelled (a driver below the one that
    // failed the query may hear of the cancel alone).
    for (const std::string &who : {std::string("TestBus: bus"), FunctionLog(1), ChildLog(1)}) {
        Strings changes = StateChanges(who);
        // Count compares whole entries, so QUERY_REMOVE_DEVICE is not mistaken for REMOVE_DEVICE.
        EXPECT_EQ(Count(changes, "REMOVE_DEVICE") + Count(changes, "STOP_DEVICE"), 0u)
            << who << ": " << Joined(changes);
        // One query with one cancel passes (1 >= 1), as does a cancel alone (1 >= 0); a query left
        // without its cancel fails (0 >= 1).
        EXPECT_GE(Count(changes, "CANCEL_REMOVE_DEVICE"), Count(changes, "QUERY_REMOVE_DEVICE"))
            << who << ": " << Joined(changes);
        EXPECT_GE(Count(changes, "CANCEL_STOP_DEVICE"), Count(changes, "QUERY_STOP_DEVICE"))
            << who << ": " << Joined(changes);
    }
    ASSERT_TRUE(machine->Device(bus));
    EXPECT_TRUE(machine->Device(bus)->Started);
    ASSERT_TRUE(Child(1));
    EXPECT_TRUE(Child(1)->Started);
    EXPECT_EQ(InterfacePaths(GUID_DEVINTERFACE_TESTBUS).size(), 1u);
    EXPECT_EQ(InterfacePaths(GUID_DEVINTERFACE_TESTFUNC).size(), 1u);
}

bool Uninstall(winsim::Machine &m, const std::u16string &id) {
    return m.UninstallDevice(id);
}
bool Rebalance(winsim::Machine &m, const std::u16string &id) {
    return m.RebalanceDevice(id);
}

// The device that refuses hears the cancel too, so its own query is followed by one.
const Strings kRemoveCancelled = {"QUERY_REMOVE_DEVICE", "CANCEL_REMOVE_DEVICE"};

// The removal events share one expected pair and only the rebalance uses the stop pair. Case names
// become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    , DeviceEventVetoTest,
    testing::Values(VetoCase{"DisableBusVetoedByBus", Target::Bus, TESTBUS_VETO_QUERY_REMOVE,
                             Target::Bus, Disable, kRemoveCancelled},
                    VetoCase{"DisableBusVetoedByChild", Target::Child, TESTBUS_VETO_QUERY_REMOVE,
                             Target::Bus, Disable, kRemoveCancelled},
                    VetoCase{"DisableChildVetoedByChild", Target::Child, TESTBUS_VETO_QUERY_REMOVE,
                             Target::Child, Disable, kRemoveCancelled},
                    VetoCase{"RestartBusVetoedByBus", Target::Bus, TESTBUS_VETO_QUERY_REMOVE,
                             Target::Bus, Restart, kRemoveCancelled},
                    VetoCase{"UninstallBusVetoedByChild", Target::Child, TESTBUS_VETO_QUERY_REMOVE,
                             Target::Bus, Uninstall, kRemoveCancelled},
                    VetoCase{"RebalanceBusVetoedByBus",
                             Target::Bus,
                             TESTBUS_VETO_QUERY_STOP,
                             Target::Bus,
                             Rebalance,
                             {"QUERY_STOP_DEVICE", "CANCEL_STOP_DEVICE"}}),
    [](const testing::TestParamInfo<VetoCase> &info) { return std::string(info.param.Name); });

} // namespace
} // namespace pnptest
