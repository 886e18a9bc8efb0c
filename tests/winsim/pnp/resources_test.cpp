// Hardware resources: a root device's boot configuration reaches its driver at every start, as
// IRP_MN_START_DEVICE's raw and translated lists; a device without one is started with none.
#include "pnp_fixture.h"

namespace pnptest {
namespace {

using ResourcesTest = PnpTest;

std::vector<std::string> StartResources() {
    std::vector<std::string> lines;
    for (const std::string &request : RequestsOf("TestBus: bus"))
        if (request.starts_with("resources "))
            lines.push_back(request);
    return lines;
}

TEST_F(ResourcesTest, ARootDeviceIsStartedWithItsBootConfigurationAtEveryStart) {
    winsim::DeviceProperties properties;
    properties.BootConfig = winsim::BootConfiguration{{{0x300, 16}, {0x3E0, 4}}, {5}};
    ASSERT_NO_FATAL_FAILURE(StartBus(properties));
    CloseHandle(busHandle);
    busHandle = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(machine->RebalanceDevice(bus)); // stop, start again
    ASSERT_TRUE(machine->DisableDevice(bus));   // removed; its node stays
    machine->EnableDevice(bus);
    machine->WaitForPnpIdle();
    ASSERT_TRUE(machine->Device(bus)->Started);

    const std::string given = "resources raw: I/O 0x300-0x30F, I/O 0x3E0-0x3E3, IRQ 5 latched; "
                              "translated: I/O 0x300-0x30F, I/O 0x3E0-0x3E3, IRQ 5 latched";
    EXPECT_EQ(StartResources(), std::vector<std::string>(3, given))
        << Joined(RequestsOf("TestBus: bus"));
    // The lists are the Plug and Play manager's: the fixture's end finds no pool left once the
    // node is gone.
}

TEST_F(ResourcesTest, ADeviceWithoutBootConfigurationIsStartedWithNoResourceLists) {
    ASSERT_NO_FATAL_FAILURE(StartBus());
    EXPECT_EQ(StartResources(), std::vector<std::string>{"resources raw: none; translated: none"});
}

} // namespace
} // namespace pnptest
