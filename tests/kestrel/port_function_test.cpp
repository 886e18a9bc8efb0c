// The port function driver stand-in above Kestrel's ports: the COM name it gives a port, the line
// settings it answers itself, and the requests it passes down to the port device.
#include "port_fixture.h"

#include <kernel/contract/registry.h>
#include <winsim/com_names.h>
#include <status.h>

#include <ntddser.h>

namespace kestreltest {
namespace {

// Ports plugged in with an ID no driver is bound to get the stand-in through their compatible ID.
const std::vector<std::u16string> kUnboundIds = {u"ACME\\VirtualSerial"};

class PortFunctionTest : public PortTest {
protected:
    void SetUp() override {
        PortTest::SetUp();
        machine->InstallPortFunctionDriver();
    }
    HANDLE OpenCom(const char16_t *name) {
        return CreateFileW(reinterpret_cast<LPCWSTR>(name), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // A device control sent to the top of the port's stack, as a driver above would send it.
    NTSTATUS Control(PDEVICE_OBJECT pdo, ULONG code, void *in, ULONG inSize, void *out,
                     ULONG outSize, ULONG_PTR *information = nullptr) {
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK result{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, top, in, inSize, out, outSize, FALSE, &done,
                                                 &result);
        return CallAndWait(top, irp, &done, &result, information);
    }
    std::optional<std::u16string> SerialComm(const std::u16string &device) {
        auto value = winsim::cm::MachineRegistry().GetValue(winsim::cm::kSerialCommKey, device);
        return value ? value->AsString() : std::nullopt;
    }
};

TEST_F(PortFunctionTest, APortGetsTheComNameOfItsSerialNumberAndItsRequestsReachThePort) {
    ASSERT_EQ(Plug(7, kUnboundIds), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    std::optional<winsim::DeviceNodeInfo> node = PortWithInstance(u"07");
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(Utf8(node->Service), "Plover");
    EXPECT_TRUE(node->Started);
    EXPECT_EQ(Utf8(SerialComm(u"\\Device\\Plover0").value_or(u"")), "COM7");

    // The open reaches the port device, which serves it.
    HANDLE com7 = OpenCom(u"\\\\.\\COM7");
    ASSERT_NE(com7, INVALID_HANDLE_VALUE) << GetLastError();

    // Line settings are the stand-in's own; other codes go down to the port.
    PDEVICE_OBJECT pdo = PortDevice(u"07");
    ASSERT_NE(pdo, nullptr);
    SERIAL_BAUD_RATE baud{115200};
    EXPECT_STATUS(Control(pdo, IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud, nullptr, 0),
                  STATUS_SUCCESS);
    SERIAL_BAUD_RATE read{};
    ULONG_PTR information = 0;
    EXPECT_STATUS(
        Control(pdo, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &read, sizeof read, &information),
        STATUS_SUCCESS);
    EXPECT_EQ(read.BaudRate, 115200u);
    EXPECT_EQ(information, sizeof read);
    SERIAL_TIMEOUTS timeouts{1, 2, 3, 4, 5};
    ASSERT_TRUE(SetCommTimeouts(com7, reinterpret_cast<COMMTIMEOUTS *>(&timeouts)));
    SERIAL_TIMEOUTS back{};
    EXPECT_STATUS(
        Control(pdo, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &back, sizeof back, &information),
        STATUS_SUCCESS);
    EXPECT_EQ(information, sizeof back);
    EXPECT_EQ(back.ReadTotalTimeoutConstant, 3u);
    CloseHandle(com7);

    // Unplugged, the port loses its name.
    ASSERT_EQ(Unplug(7), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    EXPECT_FALSE(SerialComm(u"\\Device\\Plover0").has_value());
    EXPECT_EQ(OpenCom(u"\\\\.\\COM7"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(PortFunctionTest, ATakenNameGivesTheNextFreeOneWhichThePortKeeps) {
    machine->AddSerialPort({7});
    ASSERT_EQ(Plug(7, kUnboundIds), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    EXPECT_EQ(Utf8(SerialComm(u"\\Device\\Plover0").value_or(u"")), "COM8");
    // Plugged in again, the port keeps the name it was given.
    ASSERT_EQ(Unplug(7), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    ASSERT_EQ(Plug(7, kUnboundIds), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    EXPECT_EQ(Utf8(SerialComm(u"\\Device\\Plover0").value_or(u"")), "COM8");
}

// Windows' COM name database starts with 256 names and grows to 4,096: a port's own number beyond
// the first 256 becomes its name, and a port that finds every one of the 4,096 names taken is
// refused its start.
TEST_F(PortFunctionTest,
       TheComNameDatabaseGrowsTo4096NamesAsOnWindowsAndAPortBeyondThemFailsToStart) {
    auto comDbBytes = [] {
        auto value = winsim::cm::MachineRegistry().GetValue(
            u"System\\CurrentControlSet\\Control\\COM Name Arbiter", u"ComDB");
        return value ? value->Data.size() : 0;
    };
    ASSERT_EQ(Plug(3000, kUnboundIds), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    EXPECT_EQ(Utf8(SerialComm(u"\\Device\\Plover0").value_or(u"")), "COM3000");
    EXPECT_EQ(comDbBytes(), 3072u / 8) << "grown by whole steps of 1,024 names";

    for (uint32_t n = 1; n <= 4096; ++n) {
        if (n != 3000) {
            ASSERT_TRUE(winsim::ClaimComNumberExactly(n)) << n;
        }
    }
    EXPECT_EQ(comDbBytes(), 4096u / 8);
    EXPECT_FALSE(winsim::ClaimComNumberExactly(4097)) << "4,096 names at most";
    ASSERT_EQ(Plug(5, kUnboundIds), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    auto ports = Ports();
    ASSERT_EQ(ports.size(), 2u);
    size_t started = 0;
    for (const auto &port : ports) {
        if (port.Started) {
            ++started;
        } else {
            EXPECT_EQ(port.Problem, static_cast<uint32_t>(CM_PROB_FAILED_START));
        }
    }
    EXPECT_EQ(started, 1u) << "the port beyond the last name does not start";
    auto named = [] {
        std::set<std::string> names;
        auto &registry = winsim::cm::MachineRegistry();
        for (const auto &device : registry.ValueNames(winsim::cm::kSerialCommKey))
            names.insert(Utf8(
                registry.GetValue(winsim::cm::kSerialCommKey, device)->AsString().value_or(u"")));
        return names;
    };
    EXPECT_EQ(named(), std::set<std::string>{"COM3000"}) << "the refused port has no name";

    // A name given back is the next port's.
    winsim::ReleaseComNumber(4000);
    ASSERT_EQ(Plug(6, kUnboundIds), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    EXPECT_EQ(named(), (std::set<std::string>{"COM3000", "COM4000"}));
}

} // namespace
} // namespace kestreltest
