// The real serial port model's hardware resources: a PC's COM ports are started with their UART's
// I/O ports and interrupt, and a port whose boot configuration lacks them is not started.
#include "status.h"
#include "wide.h"

#include <machine/machine.h>
#include <winsim/executive.h>

#include <windows.h>

#include <cfgmgr32.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// What Serial.sys told the debugger it took at its start.
bool DebugOutputHas(const std::string &line) {
    // The newline is part of the search, so the text must run to the end of its output line:
    // "interrupt 4" does not match a line that ends in "interrupt 43".
    return winsim::DebugOutput().find(line + "\n") != std::string::npos;
}

TEST(SerialResourcesTest, ComPortsAreStartedWithTheirUartsStandardIoPortsAndInterrupt) {
    // Cleared before the machine exists, so a line found later can't be left over from an earlier
    // test.
    winsim::ClearDebugOutput();
    winsim::Machine machine;
    struct Expected {
        uint32_t Com;
        const char *Started;
    };
    // Each range is eight ports long, both ends included: 0x3F8 to 0x3FF. Odd COM numbers expect
    // interrupt 4 and even ones interrupt 3, and the Serial number is one below the COM number.
    const Expected ports[] = {
        {1, "Serial: \\Device\\Serial0 at I/O ports 0x3F8-0x3FF, interrupt 4"},
        {2, "Serial: \\Device\\Serial1 at I/O ports 0x2F8-0x2FF, interrupt 3"},
        {3, "Serial: \\Device\\Serial2 at I/O ports 0x3E8-0x3EF, interrupt 4"},
        {4, "Serial: \\Device\\Serial3 at I/O ports 0x2E8-0x2EF, interrupt 3"},
        // Beyond COM4 a PC has no standard: eight ports of its own.
        {5, "Serial: \\Device\\Serial4 at I/O ports 0x4000-0x4007, interrupt 4"},
        {6, "Serial: \\Device\\Serial5 at I/O ports 0x4008-0x400F, interrupt 3"},
    };
    for (const Expected &port : ports) {
        winsim::SerialLine &line = machine.AddSerialPort({port.Com});
        EXPECT_EQ(Utf8(line.ComName()), "COM" + std::to_string(port.Com));
        EXPECT_TRUE(DebugOutputHas(port.Started)) << winsim::DebugOutput();
    }
}

// One boot configuration that falls short of the eight I/O ports and an interrupt, with the name
// its test instance gets.
struct MissingCase {
    const char *Name;
    winsim::BootConfiguration Resources;
};

class SerialMissingResourcesTest : public ::testing::TestWithParam<MissingCase> {};

TEST_P(SerialMissingResourcesTest, APortWithoutItsUartsResourcesFailsToStart) {
    winsim::ClearDebugOutput();
    winsim::Machine machine;
    winsim::SerialPortOptions options;
    options.ComNumber = 1;
    options.Resources = GetParam().Resources;
    // The failed start reaches the caller as an exception, yet the device node stays in the
    // machine, which is why it can be looked up afterwards.
    EXPECT_THROW(machine.AddSerialPort(options), std::runtime_error);

    std::optional<winsim::DeviceNodeInfo> port;
    for (const winsim::DeviceNodeInfo &node : machine.Devices())
        if (Utf8(node.InstanceId).starts_with("ROOT\\*PNP0501\\"))
            port = node;
    // Stops here if no node matched, since the checks below dereference the optional.
    ASSERT_TRUE(port);
    EXPECT_FALSE(port->Started);
    EXPECT_EQ(port->Problem, uint32_t{CM_PROB_FAILED_START});
    EXPECT_TRUE(DebugOutputHas(
        "Serial: \\Device\\Serial0 not started: it needs 8 I/O ports and an interrupt"));
    // No COM1 for programs.
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(u"COM1"), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    // The name itself is missing, so the error is "not found" and not the "access denied" of a
    // port that is already open.
    EXPECT_EQ(GetLastError(), DWORD{ERROR_FILE_NOT_FOUND});
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
}

// The first list holds I/O ranges as start and length, the second interrupts. FourIoPorts has a
// valid interrupt 4 but a range of 4 ports where 8 are needed, so a range that is merely present
// must not be enough.
INSTANTIATE_TEST_SUITE_P(BootConfigurations, SerialMissingResourcesTest,
                         ::testing::Values(MissingCase{"NoInterrupt", {{{0x3F8, 8}}, {}}},
                                           MissingCase{"NoIoPorts", {{}, {4}}},
                                           MissingCase{"FourIoPorts", {{{0x3F8, 4}}, {4}}},
                                           MissingCase{"Nothing", {{}, {}}}),
                         [](const ::testing::TestParamInfo<MissingCase> &info) {
                             return info.param.Name;
                         });

} // namespace
