// Children a bus reports: enumerated with the requests Windows sends a new PDO, given their
// function driver and started, or left installed without one; instance paths built from the
// parent's prefix; and the IDs Plug and Play refuses by stopping the machine.
#include "pnp_fixture.h"

#include <atomic>
#include <cctype>
#include <thread>

namespace pnptest {
namespace {

using EnumerationTest = PnpTest;
using EnumerationDeathTest = PnpTest;

std::string Upper(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST_F(EnumerationTest, ReportedChildrenAreEnumeratedAndStartedWithTheirDriver) {
    machine->BindDriver(kChildCompatibleId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    EXPECT_FALSE(Child(1));
    ASSERT_NO_FATAL_FAILURE(AddChild(1));
    ASSERT_NO_FATAL_FAILURE(AddChild(2));
    for (ULONG n : {1u, 2u}) {
        SCOPED_TRACE(n);
        std::optional<winsim::DeviceNodeInfo> node = Child(n);
        ASSERT_TRUE(node);
        EXPECT_EQ(Utf8All(node->HardwareIds), std::vector<std::string>{"TESTBUS\\Port"});
        EXPECT_EQ(Utf8All(node->CompatibleIds), std::vector<std::string>{"TESTBUS\\Child"});
        EXPECT_EQ(Utf8(node->Service), "TestFunc");
        EXPECT_TRUE(node->Started);
        EXPECT_EQ(node->Problem, 0u);
        EXPECT_EQ(Utf8(node->Description), "Test child " + std::to_string(n));
        EXPECT_EQ(Utf8(node->Location), "Slot " + std::to_string(n));
        EXPECT_TRUE(InOrder({FunctionLog(n) + " AddDevice", FunctionLog(n) + " START_DEVICE",
                             ChildLog(n) + " START_DEVICE"}));
    }
    EXPECT_EQ(Count(LogLines(), "TestFunc: DriverEntry"), 1u);

    // Programs open the children through their function driver's interface.
    std::vector<std::u16string> paths = InterfacePaths(GUID_DEVINTERFACE_TESTFUNC);
    EXPECT_EQ(paths.size(), 2u);
    for (const std::u16string &path : paths) {
        HANDLE child = Open(path);
        EXPECT_NE(child, INVALID_HANDLE_VALUE) << Utf8(path) << ": " << GetLastError();
        if (child != INVALID_HANDLE_VALUE)
            CloseHandle(child);
    }
}

// A program lists the devices while Plug and Play enumerates, starts and removes children: what
// it reads is guarded (the thread sanitizer build checks that), and it sees only devices whose
// identity is known.
TEST_F(EnumerationTest, DevicesAreListedSafelyWhilePlugAndPlayWorks) {
    machine->BindDriver(kChildCompatibleId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    std::atomic<bool> done{false};
    std::atomic<size_t> nameless{0};
    std::thread lister([&] {
        while (!done)
            for (const winsim::DeviceNodeInfo &device : machine->Devices())
                if (device.Parent == bus && device.HardwareIds.empty())
                    ++nameless;
    });
    constexpr ULONG kChildren = 16;
    for (ULONG n = 1; n <= kChildren; ++n)
        EXPECT_TRUE(PlugIn(busHandle, n, kPortId)) << GetLastError();
    for (ULONG n = 1; n <= kChildren; ++n)
        EXPECT_TRUE(Unplug(busHandle, n)) << GetLastError();
    machine->WaitForPnpIdle();
    done = true;
    lister.join();
    EXPECT_EQ(nameless.load(), 0u);
    EXPECT_FALSE(Child(1));
}

TEST_F(EnumerationTest, AChildWithoutAMatchingDriverStaysInstalledWithoutOne) {
    machine->BindDriver(kPortId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(AddChild(1));
    ASSERT_NO_FATAL_FAILURE(AddChild(2, u"TESTBUS\\Orphan"));

    std::optional<winsim::DeviceNodeInfo> orphan = Child(2);
    ASSERT_TRUE(orphan);
    EXPECT_FALSE(orphan->Started);
    EXPECT_EQ(orphan->Problem, static_cast<uint32_t>(CM_PROB_FAILED_INSTALL));
    EXPECT_EQ(Utf8(orphan->Service), "");
    EXPECT_EQ(Utf8All(orphan->HardwareIds), std::vector<std::string>{"TESTBUS\\Orphan"});
    EXPECT_EQ(Count(RequestsOf(ChildLog(2)), "START_DEVICE"), 0u);
    ASSERT_TRUE(Child(1));
    EXPECT_TRUE(Child(1)->Started);
}

TEST_F(EnumerationTest, ANewChildIsQueriedAsWindowsQueriesItThenStarted) {
    machine->BindDriver(kChildCompatibleId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(AddChild(7));

    std::vector<std::string> requests = RequestsOf(ChildLog(7));
    auto start = std::find(requests.begin(), requests.end(), "START_DEVICE");
    ASSERT_NE(start, requests.end()) << Joined(requests);
    std::vector<std::string> beforeStart(requests.begin(), start);
    std::vector<std::string> afterStart(start + 1, requests.end());

    // The device node is named by the device and instance IDs: they come first.
    ASSERT_GE(beforeStart.size(), 2u) << Joined(requests);
    EXPECT_EQ(beforeStart[0], "QUERY_ID DeviceID") << Joined(requests);
    EXPECT_EQ(beforeStart[1], "QUERY_ID InstanceID") << Joined(requests);
    // Capabilities arrive preset: Version 1, Size 64, Address and UINumber 0xFFFFFFFF.
    const std::string preset =
        "QUERY_CAPABILITIES Version=1 Size=64 Address=FFFFFFFF UINumber=FFFFFFFF";
    for (const std::string &request :
         {preset, std::string("QUERY_DEVICE_TEXT Description"),
          std::string("QUERY_DEVICE_TEXT LocationInformation"), std::string("QUERY_ID HardwareIDs"),
          std::string("QUERY_ID CompatibleIDs"), std::string("QUERY_BUS_INFORMATION"),
          std::string("QUERY_RESOURCES"), std::string("QUERY_RESOURCE_REQUIREMENTS")})
        EXPECT_EQ(Count(beforeStart, request), 1u) << request << " in: " << Joined(requests);
    for (const std::string &request : requests) {
        if (request.starts_with("QUERY_CAPABILITIES")) {
            EXPECT_EQ(request, preset);
        }
    }
    // The function driver is added before the start goes down its stack, once.
    EXPECT_EQ(Count(requests, "START_DEVICE"), 1u);
    EXPECT_TRUE(
        InOrder({ChildLog(7) + " QUERY_RESOURCE_REQUIREMENTS", FunctionLog(7) + " AddDevice",
                 FunctionLog(7) + " START_DEVICE", ChildLog(7) + " START_DEVICE"}));
    // A started device is asked for its state and its own children.
    EXPECT_EQ(Count(afterStart, "QUERY_PNP_DEVICE_STATE"), 1u) << Joined(requests);
    EXPECT_GE(Count(afterStart, "QUERY_DEVICE_RELATIONS BusRelations"), 1u) << Joined(requests);
}

// With UniqueID clear the instance ID is unique on its bus only: the instance path is the device
// ID, the parent's prefix and the instance ID, so equal IDs under two buses do not collide.
TEST_F(EnumerationTest, WithoutAUniqueIdTheInstancePathCarriesTheParentsPrefix) {
    ASSERT_NO_FATAL_FAILURE(StartBus());
    std::u16string secondBus = machine->AddRootDevice(kBusHardwareId, u"TestBus");
    machine->WaitForPnpIdle();
    std::vector<std::u16string> paths = InterfacePaths(GUID_DEVINTERFACE_TESTBUS);
    ASSERT_EQ(paths.size(), 2u);
    HANDLE second = Open(paths[0] == busPath ? paths[1] : paths[0]);
    ASSERT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();

    ASSERT_NO_FATAL_FAILURE(AddChild(7));
    ASSERT_NO_FATAL_FAILURE(AddChild(8));
    EXPECT_TRUE(PlugIn(second, 7, kPortId));
    machine->WaitForPnpIdle();
    CloseHandle(second);

    std::vector<std::string> paths7, prefixes;
    for (const winsim::DeviceNodeInfo &node : machine->Devices()) {
        std::string path = Upper(Utf8(node.InstanceId));
        if (!path.starts_with("TESTBUS\\PORT\\"))
            continue;
        size_t amp = path.rfind('&');
        ASSERT_NE(amp, std::string::npos) << path;
        std::string prefix = path.substr(13, amp - 13);
        EXPECT_FALSE(prefix.empty()) << path;
        if (path.ends_with("&7"))
            paths7.push_back(path);
        if (node.Parent == bus)
            prefixes.push_back(prefix);
    }
    ASSERT_EQ(paths7.size(), 2u);
    EXPECT_NE(paths7[0], paths7[1]);
    // Siblings share their parent's prefix.
    ASSERT_EQ(prefixes.size(), 2u);
    EXPECT_EQ(prefixes[0], prefixes[1]);
    EXPECT_TRUE(machine->Device(secondBus));
}

TEST_F(EnumerationTest, AChildThatFailsToStartIsRemovedAndKeepsItsProblem) {
    machine->BindDriver(kChildCompatibleId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(AddChild(9, kPortId, TESTBUS_FAIL_START));

    std::optional<winsim::DeviceNodeInfo> node = Child(9);
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->Started);
    EXPECT_EQ(node->Problem, static_cast<uint32_t>(CM_PROB_FAILED_START));
    EXPECT_EQ(StateChanges(FunctionLog(9)),
              (std::vector<std::string>{"AddDevice", "START_DEVICE", "REMOVE_DEVICE"}));
    EXPECT_EQ(StateChanges(ChildLog(9)),
              (std::vector<std::string>{"START_DEVICE", "REMOVE_DEVICE"}));
    EXPECT_TRUE(InterfacePaths(GUID_DEVINTERFACE_TESTFUNC).empty());
}

// ---------------------------------------------------------------------------------------------
// IDs Plug and Play refuses

struct BadId {
    const char *Name;
    std::u16string HardwareId;
    ULONG Options; // TESTBUS_PLUG_GENERIC_DEVICE_ID: only the hardware ID is bad
};

void PrintTo(const BadId &c, std::ostream *os) {
    *os << c.Name;
}

class InvalidIdDeathTest : public PnpTest, public testing::WithParamInterface<BadId> {};

TEST_P(InvalidIdDeathTest, StopsTheMachine) {
    ASSERT_NO_FATAL_FAILURE(StartBus());
    EXPECT_DEATH(
        {
            PlugIn(busHandle, 1, GetParam().HardwareId, 0, GetParam().Options);
            machine->WaitForPnpIdle();
        },
        FatalPnpError(3));
}

INSTANTIATE_TEST_SUITE_P(, InvalidIdDeathTest,
                         testing::Values(BadId{"Space", u"TESTBUS\\Bad Port", 0},
                                         BadId{"ControlCharacter", u"TESTBUS\\Bad\tPort", 0},
                                         BadId{"Comma", u"TESTBUS\\Bad,Port", 0},
                                         BadId{"BeyondAscii", u"TESTBUS\\Caf\u00e9", 0},
                                         BadId{"SpaceInHardwareIdOnly", u"TESTBUS\\Bad Port",
                                               TESTBUS_PLUG_GENERIC_DEVICE_ID},
                                         BadId{"CommaInHardwareIdOnly", u"TESTBUS\\Bad,Port",
                                               TESTBUS_PLUG_GENERIC_DEVICE_ID}),
                         [](const testing::TestParamInfo<BadId> &info) {
                             return std::string(info.param.Name);
                         });

TEST_F(EnumerationDeathTest, TwoSiblingsWithTheSameDeviceAndInstanceIdsStopTheMachine) {
    ASSERT_NO_FATAL_FAILURE(StartBus());
    EXPECT_DEATH(
        {
            PlugIn(busHandle, 5, kPortId);
            PlugIn(busHandle, 5, kPortId);
            machine->WaitForPnpIdle();
        },
        FatalPnpError(1));
    // The same serial under another device ID is another device.
    ASSERT_NO_FATAL_FAILURE(AddChild(5));
    ASSERT_NO_FATAL_FAILURE(AddChild(5, u"TESTBUS\\Other"));
    size_t fives = 0;
    for (const winsim::DeviceNodeInfo &node : machine->Devices())
        fives += node.Parent == bus && Upper(Utf8(node.InstanceId)).ends_with("&5");
    EXPECT_EQ(fives, 2u);
}

} // namespace
} // namespace pnptest
