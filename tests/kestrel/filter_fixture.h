// Tests of the real-port filter and the distributor control codes: a bus with ports, a real
// serial port (COM1 on \Device\Serial0) whose far end the test holds, the control program's
// requests on the bus, and a program that holds the real port with the Win32 serial calls.
#pragma once

#include "port_fixture.h"

#include <distributor_interface.h>
#include <kernel/contract/device.h>
#include <records.h>
#include <status.h>
#include <test_driver.h>

#include <cstring>
#include <functional>

namespace kestreltest {

class FilterTest : public PortTest {
protected:
    void SetUp() override {
        PortTest::SetUp();
        serial = &machine->AddSerialPort();
    }
    void TearDown() override {
        if (owner != INVALID_HANDLE_VALUE)
            CloseHandle(owner);
        PortTest::TearDown();
    }

    // A distributor request on the bus: its status as the driver completed it.
    // `arm` runs just before the request is sent (to inject faults into it alone).
    NTSTATUS Distribute(DWORD code, const void *input = nullptr, DWORD inputSize = 0,
                        void *output = nullptr, DWORD outputSize = 0, DWORD *bytes = nullptr,
                        const std::function<void()> &arm = {}) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (arm)
            arm();
        BOOL done = DeviceIoControl(busHandle, code, const_cast<void *>(input), inputSize, output,
                                    outputSize, nullptr, &overlapped);
        DWORD error = GetLastError();
        if (arm)
            winsim::FailPoolAllocations(0);
        DWORD transferred = 0;
        // Refused before a request was built: nothing will complete.
        if (!done && error != ERROR_IO_PENDING &&
            static_cast<NTSTATUS>(overlapped.Internal) == STATUS_PENDING)
            overlapped.Internal = static_cast<ULONG_PTR>(STATUS_INSUFFICIENT_RESOURCES);
        else
            GetOverlappedResult(busHandle, &overlapped, &transferred, TRUE);
        CloseHandle(overlapped.hEvent);
        if (bytes)
            *bytes = transferred;
        return static_cast<NTSTATUS>(overlapped.Internal);
    }
    NTSTATUS Attach(const std::string &name) {
        return Distribute(IOCTL_DISTRIBUTOR_ATTACH_FILTER, name.c_str(),
                          static_cast<DWORD>(name.size() + 1));
    }
    NTSTATUS Detach() { return Distribute(IOCTL_DISTRIBUTOR_DETACH_FILTER); }
    NTSTATUS Stop() { return Distribute(IOCTL_DISTRIBUTOR_STOP); }
    static DistributorSettings Settings(UCHAR mode, ULONG excluded = 0xFFFFFFFF) {
        DistributorSettings s{};
        s.Mode = mode & 0x7F;
        s.PacingOff = 1; // the tests' puts never pause
        s.ExcludedPort = excluded;
        return s;
    }
    NTSTATUS Apply(const DistributorSettings &settings, DWORD *bytes = nullptr) {
        return Distribute(IOCTL_DISTRIBUTOR_SET_SETTINGS, &settings, sizeof settings, nullptr, 0,
                          bytes);
    }
    ULONG Query(DWORD code) {
        ULONG value = 0xDEAD;
        DWORD bytes = 0;
        EXPECT_STATUS(Distribute(code, nullptr, 0, &value, sizeof value, &bytes), STATUS_SUCCESS);
        EXPECT_EQ(bytes, sizeof value);
        return value;
    }
    ULONG FilterCount() { return Query(IOCTL_DISTRIBUTOR_GET_FILTER_COUNT); }
    ULONG FilterState() { return Query(IOCTL_DISTRIBUTOR_GET_FILTER_STATE); }

    // Ports' rings are watched directly, so that these tests see the filter's copies alone, also
    // for ports 0 and 1, which no program can open under their own number (COM1 is the real
    // port's): a plugged-in port with its ring enabled stands for a port a program has open.
    // Programs reading the copies through their ports are the port I/O tests' subject.
    ReceiveBuffer *PlugOpenPort(ULONG serialNo) {
        EXPECT_EQ(Plug(serialNo), DWORD(ERROR_SUCCESS));
        machine->WaitForPnpIdle();
        // A port's instance ID is its serial as "%02d".
        std::string digits = (serialNo < 10 ? "0" : "") + std::to_string(serialNo);
        PDEVICE_OBJECT pdo = PortDevice(std::u16string(digits.begin(), digits.end()));
        EXPECT_NE(pdo, nullptr);
        if (pdo == nullptr)
            return nullptr;
        ReceiveBuffer *ring = &static_cast<PortRecord *>(pdo->DeviceExtension)->Receive;
        ring->Enable(TRUE);
        return ring;
    }
    static std::string Take(ReceiveBuffer *ring) {
        UCHAR data[8192];
        ULONG got = ring->Get(data, sizeof data);
        return std::string(reinterpret_cast<char *>(data), got);
    }

    // The program that holds the real port: COM1 with the Win32 serial calls.
    void OpenOwner(bool overlapped = false) {
        owner = CreateFileW(L"COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
        ASSERT_NE(owner, INVALID_HANDLE_VALUE) << GetLastError();
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(owner, &dcb));
        dcb.BaudRate = 115200;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        ASSERT_TRUE(SetCommState(owner, &dcb));
    }
    void OwnerTimeouts(DWORD interval, DWORD multiplier, DWORD constant) {
        COMMTIMEOUTS t{interval, multiplier, constant, 0, 0};
        ASSERT_TRUE(SetCommTimeouts(owner, &t));
    }
    std::string OwnerRead(DWORD length) {
        std::string buffer(length, '\0');
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(owner, buffer.data(), length, &got, nullptr)) << GetLastError();
        buffer.resize(got);
        return buffer;
    }

    std::u16string SerialInstance() {
        for (const winsim::DeviceNodeInfo &node : machine->Devices())
            if (node.Service == u"Serial")
                return node.InstanceId;
        return {};
    }

    winsim::SerialLine *serial = nullptr;
    HANDLE owner = INVALID_HANDLE_VALUE;
};

} // namespace kestreltest
