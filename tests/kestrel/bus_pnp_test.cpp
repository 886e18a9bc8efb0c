// The bus device's answers to requests: the routing of each kind, the bus relations of an empty
// bus, the stop and the removal that wait for requests in progress, a start the drivers below
// complete later, a start that fails below, surprise removal, and the refusals after removal.
#include "bus_fixture.h"
#include "status.h"

namespace kestreltest {
namespace {

const std::string kUpper = "KestrelProbe: upper ";
const std::string kLower = "KestrelProbe: lower ";

// ---------------------------------------------------------------------------------------------
// Routing

struct RouteCase {
    const char *Name;
    UCHAR Major;
    UCHAR Minor;
    NTSTATUS Status;
    std::string LowerLine; // what the lower probe logs if the request reaches it
    bool PassedDown;
};

class BusRouteTest : public BusTest, public testing::WithParamInterface<RouteCase> {};

// Every route leaves the bus's count of requests in progress as it found it: a stop that follows
// does not wait for ever.
TEST_P(BusRouteTest, AnswersOrPassesDown) {
    const RouteCase &c = GetParam();
    StartBus(BothProbes);
    size_t lowerBefore = CountLines(kLower + c.LowerLine);

    PROBE_RESULT result = ProbeSend(c.Major, c.Minor);
    EXPECT_EQ(result.Status, c.Status);
    EXPECT_EQ(CountLines(kLower + c.LowerLine), lowerBefore + (c.PassedDown ? 1 : 0));

    auto rebalance = std::async(std::launch::async, [&] { return machine->RebalanceDevice(bus); });
    EXPECT_TRUE(WithinDeadline("the stop after the request", rebalance));
}

INSTANTIATE_TEST_SUITE_P(
    , BusRouteTest,
    testing::Values(
        RouteCase{"Create", IRP_MJ_CREATE, 0, STATUS_SUCCESS, "CREATE", false},
        RouteCase{"Close", IRP_MJ_CLOSE, 0, STATUS_SUCCESS, "CLOSE", false},
        RouteCase{"Cleanup", IRP_MJ_CLEANUP, 0, STATUS_SUCCESS, "CLEANUP", false},
        RouteCase{"Flush", IRP_MJ_FLUSH_BUFFERS, 0, STATUS_SUCCESS, "FLUSH_BUFFERS", false},
        // The bus is no port: it is not read or written.
        RouteCase{"Read", IRP_MJ_READ, 0, STATUS_INVALID_DEVICE_REQUEST, "READ", false},
        RouteCase{"Write", IRP_MJ_WRITE, 0, STATUS_INVALID_DEVICE_REQUEST, "WRITE", false},
        // Left to the system's default handler.
        RouteCase{"QueryInformation", IRP_MJ_QUERY_INFORMATION, 0, STATUS_INVALID_DEVICE_REQUEST,
                  "QUERY_INFORMATION", false},
        // Passed down; the root device's PDO below has no answer of its own.
        RouteCase{"SystemControl", IRP_MJ_SYSTEM_CONTROL, 0, STATUS_INVALID_DEVICE_REQUEST,
                  "SYSTEM_CONTROL", true},
        RouteCase{"Power", IRP_MJ_POWER, IRP_MN_QUERY_POWER, STATUS_SUCCESS, "QUERY_POWER S0",
                  true},
        RouteCase{"OtherPnp", IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_SUCCESS,
                  "QUERY_CAPABILITIES Version=1 Size=64 Address=FFFFFFFF UINumber=FFFFFFFF", true}),
    [](const testing::TestParamInfo<RouteCase> &info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------------------------
// Bus relations of a bus with no ports

struct RelationsCase {
    const char *Name;
    ULONG ProbeFlags;
    bool NoMemory;
    std::string Answer; // how the query came back to the upper probe
    bool PassedDown;
    uint64_t ListsAllocated; // by Kestrel
};

class BusRelationsTest : public BusTest, public testing::WithParamInterface<RelationsCase> {};

TEST_P(BusRelationsTest, AnswersForAnEmptyBus) {
    const RelationsCase &c = GetParam();
    StartBus(BothProbes);
    SetProbeFlags(c.ProbeFlags);
    const std::string query = "QUERY_DEVICE_RELATIONS BusRelations";
    size_t queriesBefore = CountLines(kUpper + query);
    size_t lowerBefore = CountLines(kLower + query);
    uint64_t allocationsBefore = winsim::PoolAllocations(kKestrelTag);

    if (c.NoMemory)
        winsim::FailPoolAllocations(1, kKestrelTag);
    ProbeInvalidate();
    machine->WaitForPnpIdle();
    winsim::ClearPoolFaults();

    ASSERT_EQ(CountLines(kUpper + query), queriesBefore + 1);
    EXPECT_EQ(LastLineStartingWith(kUpper + query + " -> "), kUpper + query + " -> " + c.Answer);
    EXPECT_EQ(CountLines(kLower + query), lowerBefore + (c.PassedDown ? 1 : 0));
    EXPECT_EQ(winsim::PoolAllocations(kKestrelTag) - allocationsBefore, c.ListsAllocated);
    EXPECT_TRUE(machine->Device(bus)->Started);
}

INSTANTIATE_TEST_SUITE_P(
    , BusRelationsTest,
    testing::Values(RelationsCase{"NoPreviousList", 0, false, "00000000 count 0 new", true, 1},
                    // The upper filter's list, untouched and not replaced.
                    RelationsCase{"PreviousList", PROBE_PREVIOUS_LIST, false,
                                  "00000000 count 0 previous", true, 0},
                    RelationsCase{"NoMemoryForTheList", 0, true, "C000009A count 0 no list", false,
                                  0}),
    [](const testing::TestParamInfo<RelationsCase> &info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------------------------
// Requests in progress

struct DrainCase {
    const char *Name;
    bool Remove; // disable (query-remove, remove) rather than rebalance (query-stop, stop, start)
    std::string Request;
};

class BusDrainTest : public BusTest, public testing::WithParamInterface<DrainCase> {};

// A system control request the lower probe holds is a bus request in progress until the probe
// lets it go: the stop or remove request reaches the bus meanwhile, and goes on down only after.
TEST_P(BusDrainTest, WaitsForTheRequestInProgress) {
    const DrainCase &c = GetParam();
    StartBus(BothProbes);
    SetProbeFlags(PROBE_HOLD_SYSTEM_CONTROL);
    std::future<NTSTATUS> held;
    std::future<bool> event;
    ReleaseOnExit release(busHandle);
    held = std::async(std::launch::async, [&] { return ProbeSend(IRP_MJ_SYSTEM_CONTROL).Status; });
    ASSERT_TRUE(WaitForLine(kLower + "SYSTEM_CONTROL held"));

    event = std::async(std::launch::async, [&] {
        return c.Remove ? machine->DisableDevice(bus) : machine->RebalanceDevice(bus);
    });
    ASSERT_TRUE(WaitForLine(kUpper + c.Request));
    // The time a bus that does not wait would take to pass the request on.
    const auto grace = std::chrono::milliseconds(100);
    std::this_thread::sleep_for(grace);
    EXPECT_EQ(CountLines(kLower + c.Request), 0u);

    ProbeRelease();
    EXPECT_TRUE(WithinDeadline("the Plug and Play event", event));
    EXPECT_STATUS(WithinDeadline("the held request", held), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(InOrder({kLower + "SYSTEM_CONTROL released", kLower + c.Request}));
}

INSTANTIATE_TEST_SUITE_P(, BusDrainTest,
                         testing::Values(DrainCase{"Stop", false, "STOP_DEVICE"},
                                         DrainCase{"Remove", true, "REMOVE_DEVICE"}),
                         [](const testing::TestParamInfo<DrainCase> &info) {
                             return std::string(info.param.Name);
                         });

// ---------------------------------------------------------------------------------------------
// Start

// The start after a rebalance's stop goes pending below and is completed there from another
// thread; the bus waits for it and completes it itself, with what enabling its interface
// answered: the interface was still enabled.
TEST_F(BusTest, CompletesAStartThatPendedBelow) {
    StartBus(BothProbes);
    SetProbeFlags(PROBE_PEND_START);
    std::future<bool> rebalance;
    ReleaseOnExit release(busHandle);
    rebalance = std::async(std::launch::async, [&] { return machine->RebalanceDevice(bus); });
    ASSERT_TRUE(WaitForLine(kLower + "START_DEVICE pending"));
    EXPECT_EQ(CountLinesStartingWith(kUpper + "START_DEVICE -> "), 1u); // the first start only

    ProbeRelease();
    EXPECT_TRUE(WithinDeadline("the rebalance", rebalance));
    EXPECT_TRUE(InOrder({kLower + "START_DEVICE pending", kLower + "START_DEVICE released",
                         kUpper + "START_DEVICE -> 40000000"}));
    EXPECT_TRUE(machine->Device(bus)->Started);
    EXPECT_EQ(BusInterfacePaths().size(), 1u);
    EXPECT_STATUS(ProbeSend(IRP_MJ_CREATE).Status, STATUS_SUCCESS);
}

TEST_F(BusTest, AStartThatFailsBelowFailsWithItsStatus) {
    StartBus(BothProbes);
    SetProbeFlags(PROBE_FAIL_START);
    EXPECT_FALSE(machine->RebalanceDevice(bus));
    machine->WaitForPnpIdle();

    EXPECT_EQ(LastLineStartingWith(kUpper + "START_DEVICE -> "),
              kUpper + "START_DEVICE -> C0000001");
    std::optional<winsim::DeviceNodeInfo> node = machine->Device(bus);
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->Started);
    EXPECT_EQ(node->Problem, static_cast<uint32_t>(CM_PROB_FAILED_START));
    EXPECT_TRUE(BusInterfacePaths().empty());
}

// ---------------------------------------------------------------------------------------------
// Removal

// The interface goes at the surprise removal, while a program still holds the bus open; the
// removal that follows the last close finds it gone and takes the rest.
TEST_F(BusTest, SurpriseRemovalDisablesTheInterfaceAtOnce) {
    StartBus();
    machine->SurpriseRemoveDevice(bus);
    EXPECT_TRUE(BusInterfacePaths().empty());
    EXPECT_TRUE(machine->Device(bus)); // its removal waits for the handle
    HANDLE again = OpenBus(busPath);
    EXPECT_EQ(again, INVALID_HANDLE_VALUE);
    if (again != INVALID_HANDLE_VALUE)
        CloseHandle(again);

    CloseBus();
    machine->WaitForPnpIdle();
    winsim::io::WaitForDriverUnloads();
    EXPECT_FALSE(machine->Device(bus));
    EXPECT_TRUE(BusInterfacePaths().empty());
    EXPECT_EQ(winsim::PoolBlocks(kKestrelTag), 0u) << winsim::PoolReport(kKestrelTag);
}

// After query-remove and remove, what a driver above still sends the bus is refused and not
// passed to the device below, which would have answered otherwise.
TEST_F(BusTest, RefusesRequestsOnceRemoved) {
    StartBus(UpperProbe);
    SetProbeFlags(PROBE_SEND_AFTER_REMOVE);
    CloseBus();
    ASSERT_TRUE(machine->DisableDevice(bus));

    EXPECT_TRUE(InOrder({kUpper + "QUERY_REMOVE_DEVICE -> 00000000", kUpper + "REMOVE_DEVICE"}));
    for (const char *request : {"PNP", "POWER", "CREATE", "CLEANUP", "CLOSE", "FLUSH_BUFFERS",
                                "SYSTEM_CONTROL", "DEVICE_CONTROL"})
        EXPECT_EQ(LastLineStartingWith(kUpper + "after remove " + request + " "),
                  kUpper + "after remove " + request + " -> C000000E");
}

} // namespace
} // namespace kestreltest
