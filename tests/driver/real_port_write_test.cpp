// Writes of the virtual ports through the real port (SendToRealPort), reached directly: the
// virtual ports' own writes come with their write handler. The filter here is the sources
// linked into the test, attached by CreateFilter above a real serial port that a program holds
// open with the Win32 serial calls.
#include "status.h"
#include "test_driver.h"

#include <gtest/gtest.h>
#include <machine/machine.h>

#include <distributor.h>
#include <records.h>

#include <windows.h>

#include <chrono>
#include <thread>

namespace kestreltest {
namespace {

using namespace std::chrono_literals;

class RealPortWriteTest : public testing::Test {
protected:
    void SetUp() override {
        line = &machine.AddSerialPort();
        InitializeDistributor();
        for (auto &slot : driver.Object()->MajorFunction)
            slot = DispatchFilter;
        // The bus record the filter serves: no ports, and a device of its own to hold.
        busDevice = driver.AddDevice(CompleteWith(STATUS_SUCCESS));
        RtlZeroMemory(&bus, sizeof bus);
        bus.Header.Self = busDevice;
        InitializeListHead(&bus.PortList);
        WCHAR serial[] = L"\\Device\\Serial0";
        UNICODE_STRING name = RTL_CONSTANT_STRING(serial);
        ASSERT_STATUS(CreateFilter(driver.Object(), &name, &bus, KernelMode), STATUS_SUCCESS);
        filter = static_cast<FilterRecord *>(bus.FilterDevice->DeviceExtension);
    }
    void TearDown() override {
        if (owner != INVALID_HANDLE_VALUE)
            CloseHandle(owner);
        if (filter != nullptr) {
            AcquireDistributorLock();
            TearDownFilterLocked(filter);
            ReleaseDistributorLock();
        }
    }
    // The program that holds the real port, its writes held by CTS flow control.
    void OpenOwner() {
        owner = CreateFileW(L"COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr);
        ASSERT_NE(owner, INVALID_HANDLE_VALUE) << GetLastError();
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(owner, &dcb));
        dcb.BaudRate = 115200;
        dcb.fOutxCtsFlow = TRUE;
        ASSERT_TRUE(SetCommState(owner, &dcb));
    }
    NTSTATUS Send(const char *text, RealPortWrite *write = nullptr) {
        return SendToRealPort(bus.FilterDevice, reinterpret_cast<const UCHAR *>(text),
                              static_cast<ULONG>(strlen(text)), write);
    }

    winsim::Machine machine;
    winsim::SerialLine *line = nullptr;
    TestDriver driver{u"FilterUnit"};
    PDEVICE_OBJECT busDevice = nullptr;
    BusRecord bus;
    FilterRecord *filter = nullptr;
    HANDLE owner = INVALID_HANDLE_VALUE;
};

TEST_F(RealPortWriteTest, IsRefusedUnlessAProgramHoldsTheRealPortAndSettingsApply) {
    EXPECT_STATUS(Send("x"), STATUS_INSUFFICIENT_RESOURCES); // nobody holds the port
    OpenOwner();
    EXPECT_STATUS(Send("x"), STATUS_INSUFFICIENT_RESOURCES); // no settings
    filter->SettingsPresent = TRUE;
    line->SetCts(true);
    EXPECT_STATUS(Send("out"), STATUS_SUCCESS);
    ASSERT_TRUE(line->WaitSent(3, 5s));
    EXPECT_EQ(line->TakeSent(), "out");
    // The owner's cleanup ends it: the write can no longer carry its file object.
    CloseHandle(owner);
    owner = INVALID_HANDLE_VALUE;
    EXPECT_STATUS(Send("x"), STATUS_INSUFFICIENT_RESOURCES);
}

// A write held in the real port by flow control, with no write timeout, would wait for ever:
// its writer's cancellation ends it.
TEST_F(RealPortWriteTest, AWriteHeldInTheRealPortEndsWhenItsWriterCancelsIt) {
    OpenOwner();
    filter->SettingsPresent = TRUE;
    RealPortWrite write;
    InitializeRealPortWrite(&write);
    NTSTATUS status = STATUS_PENDING;
    std::thread writer([&] { status = Send("held", &write); });
    // Held once the real port counts it in its output queue.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    COMSTAT stat{};
    DWORD errors = 0;
    do
        ASSERT_TRUE(ClearCommError(owner, &errors, &stat));
    while (stat.cbOutQue < 4 && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(stat.cbOutQue, 4u);
    CancelRealPortWrite(&write);
    writer.join();
    EXPECT_STATUS(status, STATUS_CANCELLED);
    EXPECT_EQ(line->TakeSent(), "");
    // A write cancelled before it starts never waits.
    EXPECT_STATUS(Send("late", &write), STATUS_CANCELLED);
}

} // namespace
} // namespace kestreltest
