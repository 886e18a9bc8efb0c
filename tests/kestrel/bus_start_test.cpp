// The bus device from its installation to its removal: Plug and Play loads the driver, adds and
// starts the bus, programs find it through its interface and open it as the installer's
// settings allow; a driver that cannot load or a bus that cannot be added leaves nothing
// behind, and neither does the driver's unload.
#include "bus_fixture.h"

namespace kestreltest {
namespace {

TEST_F(BusTest, StartsWithItsInterfaceForOneProgramAtATime) {
    AddBus();
    std::optional<winsim::DeviceNodeInfo> node = machine->Device(bus);
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->Started);
    EXPECT_EQ(node->Problem, 0u);

    std::vector<std::u16string> paths = BusInterfacePaths();
    ASSERT_EQ(paths.size(), 1u);
    HANDLE first = OpenBus(paths[0]);
    ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE second = OpenBus(paths[0]);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    if (second != INVALID_HANDLE_VALUE)
        CloseHandle(second);
    CloseHandle(first);

    HANDLE again = OpenBus(paths[0]);
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
    if (again != INVALID_HANDLE_VALUE)
        CloseHandle(again);
}

struct UserCase {
    const char *Name;
    winsim::UserKind User;
    bool Opens;
};

class BusOpenTest : public BusTest, public testing::WithParamInterface<UserCase> {};

TEST_P(BusOpenTest, AdmitsOnlyElevatedAdministrators) {
    AddBus();
    std::vector<std::u16string> paths = BusInterfacePaths();
    ASSERT_EQ(paths.size(), 1u);
    machine->SetUser(GetParam().User);
    HANDLE handle = OpenBus(paths[0]);
    EXPECT_EQ(handle != INVALID_HANDLE_VALUE, GetParam().Opens) << GetLastError();
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    else
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

INSTANTIATE_TEST_SUITE_P(
    , BusOpenTest,
    testing::Values(
        UserCase{"ElevatedAdministrator", winsim::UserKind::AdministratorElevated, true},
        UserCase{"UnelevatedAdministrator", winsim::UserKind::AdministratorUnelevated, false},
        UserCase{"StandardUser", winsim::UserKind::StandardUser, false}),
    [](const testing::TestParamInfo<UserCase> &info) { return std::string(info.param.Name); });

// Which allocation fails: the first of `Tag` after `Skip` others succeeded.
struct LoadFailureCase {
    const char *Name;
    ULONG Tag;
    ULONG Skip;
    uint32_t Problem;
};

class BusLoadFailureTest : public BusTest, public testing::WithParamInterface<LoadFailureCase> {};

TEST_P(BusLoadFailureTest, LeavesNothingBehind) {
    const LoadFailureCase &c = GetParam();
    size_t devices = winsim::io::LiveDeviceObjects();
    uint64_t failures = winsim::PoolFailuresInjected();
    winsim::FailPoolAllocations(1, c.Tag, c.Skip);
    AddBus();
    winsim::ClearPoolFaults();
    EXPECT_EQ(winsim::PoolFailuresInjected() - failures, 1u);

    std::optional<winsim::DeviceNodeInfo> node = machine->Device(bus);
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->Started);
    EXPECT_EQ(node->Problem, c.Problem);
    EXPECT_TRUE(BusInterfacePaths().empty());
    // The driver is gone, and with it the copy of its registry path.
    winsim::io::WaitForDriverUnloads();
    EXPECT_EQ(winsim::PoolBlocks(kKestrelTag), 0u) << winsim::PoolReport(kKestrelTag);
    EXPECT_EQ(winsim::io::LiveDeviceObjects(), devices + 1); // the root device's PDO only
}

INSTANTIATE_TEST_SUITE_P(
    , BusLoadFailureTest,
    testing::Values(
        // DriverEntry's copy of its registry path.
        LoadFailureCase{"NoMemoryForTheRegistryPath", kKestrelTag, 0, CM_PROB_DRIVER_FAILED_LOAD},
        // The device objects' records: the root device's PDO first, then the bus device.
        LoadFailureCase{"BusDeviceNotCreated", 'iveD', 1, CM_PROB_FAILED_ADD},
        // The link name of the bus interface.
        LoadFailureCase{"InterfaceNotRegistered", ' fnI', 0, CM_PROB_FAILED_ADD}),
    [](const testing::TestParamInfo<LoadFailureCase> &info) {
        return std::string(info.param.Name);
    });

// The driver's unload frees its copy of the registry path; the verifier checks at the unload
// that no device, thread or pool block of the image is left.
TEST_F(BusTest, UninstallUnloadsTheDriverWithNothingLeft) {
    size_t devices = winsim::io::LiveDeviceObjects();
    StartBus(BothProbes);
    CloseBus();
    ASSERT_TRUE(machine->UninstallDevice(bus));
    winsim::io::WaitForDriverUnloads();

    EXPECT_FALSE(machine->Device(bus));
    EXPECT_TRUE(BusInterfacePaths().empty());
    EXPECT_EQ(winsim::io::LiveDeviceObjects(), devices);
    EXPECT_EQ(winsim::LiveSystemThreads(), 0u);
    EXPECT_EQ(winsim::PoolBlocks(kKestrelTag), 0u) << winsim::PoolReport(kKestrelTag);
}

} // namespace
} // namespace kestreltest
