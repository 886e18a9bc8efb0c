// A root-enumerated device: its driver image is loaded from the disk when the device needs it,
// the device is started and enumerated, its interface is listed and opens the device while it
// is enabled, and the driver is unloaded once its last device is gone.
#include "pnp_fixture.h"

namespace pnptest {
namespace {

using RootDeviceTest = PnpTest;

TEST_F(RootDeviceTest, ItsDriverIsLoadedStartedAndUnloadedWithTheDevice) {
    ASSERT_NO_FATAL_FAILURE(StartBus());
    std::optional<winsim::DeviceNodeInfo> node = machine->Device(bus);
    ASSERT_TRUE(node);
    EXPECT_EQ(Utf8(node->Service), "TestBus");
    EXPECT_TRUE(node->Started);
    EXPECT_EQ(node->Problem, 0u);
    EXPECT_EQ(Utf8All(node->HardwareIds), std::vector<std::string>{"root\\testbus"});
    EXPECT_TRUE(InOrder({"TestBus: DriverEntry", "TestBus: bus AddDevice",
                         "TestBus: bus START_DEVICE", "TestBus: bus interface on 00000000",
                         "TestBus: bus QUERY_DEVICE_RELATIONS BusRelations"}));
    // A device is asked for its children only once it is started.
    std::vector<std::string> requests = RequestsOf("TestBus: bus");
    auto start = std::find(requests.begin(), requests.end(), "START_DEVICE");
    auto relations =
        std::find(requests.begin(), requests.end(), "QUERY_DEVICE_RELATIONS BusRelations");
    EXPECT_LT(start, relations) << Joined(requests);

    // The interface's path reached the bus: its driver answered the control code.
    EXPECT_TRUE(SetFlags(busHandle, TESTBUS_TARGET_BUS, 0)) << GetLastError();
    CloseHandle(busHandle);
    busHandle = INVALID_HANDLE_VALUE;

    winsim::ClearDebugOutput();
    ASSERT_TRUE(machine->UninstallDevice(bus));
    machine->WaitForPnpIdle();
    winsim::io::WaitForDriverUnloads();
    EXPECT_FALSE(machine->Device(bus));
    EXPECT_TRUE(InOrder({"TestBus: bus QUERY_REMOVE_DEVICE", "TestBus: bus REMOVE_DEVICE",
                         "TestBus: bus interface off 00000000", "TestBus: DriverUnload"}));
    EXPECT_TRUE(InterfacePaths(GUID_DEVINTERFACE_TESTBUS).empty());
    EXPECT_EQ(Open(busPath), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RootDeviceTest, ItsInterfaceIsListedAndOpensOnlyWhileEnabled) {
    ASSERT_NO_FATAL_FAILURE(StartBus());
    CloseHandle(busHandle);
    busHandle = INVALID_HANDLE_VALUE;

    ASSERT_TRUE(machine->DisableDevice(bus));
    EXPECT_TRUE(InterfacePaths(GUID_DEVINTERFACE_TESTBUS).empty());
    EXPECT_EQ(Open(busPath), INVALID_HANDLE_VALUE);
    // Still registered: listed among every device's interfaces.
    EXPECT_EQ(Utf8All(InterfacePaths(GUID_DEVINTERFACE_TESTBUS,
                                     CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES)),
              std::vector<std::string>{Utf8(busPath)});

    machine->EnableDevice(bus);
    machine->WaitForPnpIdle();
    EXPECT_EQ(Utf8All(InterfacePaths(GUID_DEVINTERFACE_TESTBUS)),
              std::vector<std::string>{Utf8(busPath)});
    busHandle = Open(busPath);
    EXPECT_NE(busHandle, INVALID_HANDLE_VALUE) << GetLastError();
}

// The image is read from the disk when the device needs it: without the file there is no driver
// (problem 39), and once the file is there a restart loads it.
TEST_F(RootDeviceTest, ADeviceWhoseImageIsMissingHasNoDriverUntilTheFileIsThere) {
    std::filesystem::remove(machine->HostPath(u"C:\\Windows\\System32\\drivers\\TestBus.sys"));
    bus = machine->AddRootDevice(kBusHardwareId, u"TestBus");
    machine->WaitForPnpIdle();
    std::optional<winsim::DeviceNodeInfo> node = machine->Device(bus);
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->Started);
    EXPECT_EQ(node->Problem, static_cast<uint32_t>(CM_PROB_DRIVER_FAILED_LOAD));
    EXPECT_EQ(Count(LogLines(), "TestBus: DriverEntry"), 0u);
    EXPECT_TRUE(InterfacePaths(GUID_DEVINTERFACE_TESTBUS).empty());

    machine->InstallDriverImage(u"TestBus.sys", kBusImage);
    EXPECT_TRUE(machine->RestartDevice(bus));
    machine->WaitForPnpIdle();
    node = machine->Device(bus);
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->Started);
    EXPECT_EQ(node->Problem, 0u);
    EXPECT_EQ(InterfacePaths(GUID_DEVINTERFACE_TESTBUS).size(), 1u);
}

// The machine's shutdown removes the children before their bus, unloads both drivers once, and
// (the fixture checks) leaves no device, driver, file, thread or pool block.
TEST_F(RootDeviceTest, ShutdownRemovesEveryDeviceAndUnloadsTheDrivers) {
    machine->BindDriver(kChildCompatibleId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(AddChild(1));
    ASSERT_NO_FATAL_FAILURE(AddChild(2));
    ASSERT_TRUE(Child(1) && Child(1)->Started);
    ASSERT_TRUE(Child(2) && Child(2)->Started);
    CloseHandle(busHandle);
    busHandle = INVALID_HANDLE_VALUE;

    winsim::ClearDebugOutput();
    machine.reset();
    for (ULONG n : {1u, 2u})
        EXPECT_TRUE(InOrder({FunctionLog(n) + " REMOVE_DEVICE", ChildLog(n) + " REMOVE_DEVICE",
                             "TestBus: bus REMOVE_DEVICE", ChildLog(n) + " deleted"}));
    std::vector<std::string> lines = LogLines();
    EXPECT_EQ(Count(lines, "TestBus: DriverUnload"), 1u);
    EXPECT_EQ(Count(lines, "TestFunc: DriverUnload"), 1u);
}

} // namespace
} // namespace pnptest
