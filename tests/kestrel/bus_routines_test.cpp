// The bus routines reached directly, for what no caller can bring about on demand: an attach
// that finds the device below going away, the wake a racing request leaves on the stop's event,
// and a driver object without a default handler. The driver here is the sources linked into the
// test; its bus attaches to the PDO of a root device whose own driver Plug and Play could not
// load.

#include <gtest/gtest.h>
#include "status.h"
#include <machine/machine.h>
#include <winsim/executive.h>
#include <winsim/io.h>

#include <kernel/contract/device.h>
#include <kernel/contract/pnp.h>

#include <records.h>
#include <routines.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace kestreltest {
namespace {

constexpr ULONG kKestrelTag = 'ltsK';
constexpr ULONG kInterfaceLinkTag = ' fnI'; // the link names IoRegisterDeviceInterface hands out

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED; // the test's own request: it frees it
}

// Sends a device a request, as a driver above it would, and waits for its completion.
NTSTATUS Send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor, ULONG_PTR *information = nullptr) {
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0x5A5A;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    if (information)
        *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS EntryWithoutDefaultHandler(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    driver->MajorFunction[IRP_MJ_CREATE] = nullptr;
    return DriverEntry(driver, registryPath);
}

class BusRoutinesTest : public testing::Test {
protected:
    void SetUp() override {
        baselineBlocks_ = winsim::PoolBlocks();
        machine.emplace();
        instance = machine->AddRootDevice(u"root\\kestrelunit", u"NoSuchDriver");
        machine->WaitForPnpIdle();
        winsim::pnp::DeviceNode *node = winsim::pnp::NodeOfInstance(instance);
        ASSERT_NE(node, nullptr);
        pdo = node->Pdo;
    }

    void TearDown() override {
        if (driver != nullptr) {
            EXPECT_STATUS(winsim::io::UnloadDriver(driver), STATUS_SUCCESS);
        }
        machine.reset();
        EXPECT_EQ(winsim::io::LiveDeviceObjects(), 0u);
        EXPECT_EQ(winsim::io::LiveDriverObjects(), 0u);
        EXPECT_EQ(winsim::PoolBlocks(kKestrelTag), 0u) << winsim::PoolReport(kKestrelTag);
        EXPECT_EQ(winsim::PoolBlocks(), baselineBlocks_) << winsim::PoolReport();
    }

    void Load(PDRIVER_INITIALIZE entry = DriverEntry) {
        ASSERT_STATUS(winsim::io::CreateDriver(u"Kestrel", entry, &driver), STATUS_SUCCESS);
    }

    // Adds the bus device on the PDO, as Plug and Play would.
    BusRecord *AddBus() {
        EXPECT_STATUS(driver->DriverExtension->AddDevice(driver, pdo), STATUS_SUCCESS);
        if (driver->DeviceObject == nullptr)
            return nullptr;
        return static_cast<BusRecord *>(driver->DeviceObject->DeviceExtension);
    }

    std::optional<winsim::Machine> machine;
    std::u16string instance;
    PDEVICE_OBJECT pdo = nullptr;
    PDRIVER_OBJECT driver = nullptr;

private:
    size_t baselineBlocks_ = 0;
};

TEST_F(BusRoutinesTest, AFailedAttachFreesTheInterfaceLink) {
    Load();
    size_t links = winsim::PoolBlocks(kInterfaceLinkTag);
    // Disabled, the device's stack is removed: its PDO stays, but nothing may attach to it.
    ASSERT_TRUE(machine->DisableDevice(instance));
    NTSTATUS status = driver->DriverExtension->AddDevice(driver, pdo);

    EXPECT_STATUS(status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(driver->DeviceObject, nullptr);
    EXPECT_EQ(winsim::PoolBlocks(kInterfaceLinkTag), links)
        << winsim::PoolReport(kInterfaceLinkTag);
}

// Request X's decrement has brought the count to 1 but not yet signalled the stop's event;
// request Y enters (clearing the event), then X signals. The event is set while Y is still in
// progress: a stop that trusted it would go on.
TEST_F(BusRoutinesTest, AStopWokenWhileARequestIsInProgressWaitsOn) {
    Load();
    BusRecord *bus = AddBus();
    ASSERT_NE(bus, nullptr);
    PDEVICE_OBJECT device = bus->Header.Self;
    IncrementOutstanding(bus);                           // X enters
    InterlockedDecrement(&bus->OutstandingRequests);     // X leaves...
    IncrementOutstanding(bus);                           // Y enters
    KeSetEvent(&bus->StopEvent, IO_NO_INCREMENT, FALSE); // ...and X's signal comes late

    auto stop = std::async(std::launch::async,
                           [&] { return Send(device, IRP_MJ_PNP, IRP_MN_STOP_DEVICE); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stop.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           winsim::WaitingThreads(&bus->StopEvent) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_NE(stop.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the stop went on while a request was in progress";
    EXPECT_EQ(winsim::WaitingThreads(&bus->StopEvent), 1u);
    EXPECT_NE(bus->Header.PnpState, Stopped);

    DecrementOutstanding(bus); // Y leaves
    EXPECT_STATUS(stop.get(), STATUS_SUCCESS);
    EXPECT_EQ(bus->Header.PnpState, Stopped);
    EXPECT_STATUS(Send(device, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
}

// A port is linked into the bus's list, where the next relations query finds it, only once it has
// stopped initialising: a function driver may attach to it as soon as Plug and Play has it. The
// test holds PortListLock, so the port's creation stops where it would link the port, and looks
// at the port once the creating thread waits there.
TEST_F(BusRoutinesTest, APortIsDoneInitialisingBeforeItIsLinked) {
    Load();
    BusRecord *bus = AddBus();
    ASSERT_NE(bus, nullptr);
    PDEVICE_OBJECT port;
    ASSERT_STATUS(IoCreateDevice(driver, PORT_RECORD_SIZE, nullptr, FILE_DEVICE_BUS_EXTENDER,
                                 FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &port),
                  STATUS_SUCCESS);
    auto *record = static_cast<PortRecord *>(port->DeviceExtension);
    record->HardwareIds =
        static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPoolNx, 4 * sizeof(WCHAR), kKestrelTag));
    ASSERT_NE(record->HardwareIds, nullptr);
    RtlCopyMemory(record->HardwareIds, L"A\0\0", 4 * sizeof(WCHAR));

    ExAcquireFastMutex(&bus->PortListLock);
    auto created = std::async(std::launch::async, [&] { return InitPortRecord(port, bus); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (winsim::WaitingThreads(&bus->PortListLock.Event) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(winsim::WaitingThreads(&bus->PortListLock.Event), 1u) << "the creation waits to link";
    bool initialising = (port->Flags & DO_DEVICE_INITIALIZING) != 0;
    bool linked = !IsListEmpty(&bus->PortList);
    ExReleaseFastMutex(&bus->PortListLock);
    EXPECT_FALSE(initialising) << "still initialising when it would be linked";
    EXPECT_FALSE(linked);
    EXPECT_STATUS(created.get(), STATUS_SUCCESS);
    EXPECT_FALSE(IsListEmpty(&bus->PortList));
    EXPECT_STATUS(Send(bus->Header.Self, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
}

struct DefaultCase {
    const char *Name;
    PDRIVER_INITIALIZE Entry;
    NTSTATUS Status;
    bool ClearsInformation;
};

void PrintTo(const DefaultCase &c, std::ostream *os) {
    *os << c.Name;
}

class BusDefaultHandlerTest : public BusRoutinesTest,
                              public testing::WithParamInterface<DefaultCase> {};

TEST_P(BusDefaultHandlerTest, AnswersWhatTheDriverLeavesAlone) {
    Load(GetParam().Entry);
    BusRecord *bus = AddBus();
    ASSERT_NE(bus, nullptr);
    ULONG_PTR information = 1;
    EXPECT_EQ(Send(bus->Header.Self, IRP_MJ_QUERY_INFORMATION, 0, &information), GetParam().Status);
    if (GetParam().ClearsInformation) {
        EXPECT_EQ(information, 0u);
    }
    EXPECT_STATUS(Send(bus->Header.Self, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    , BusDefaultHandlerTest,
    testing::Values(
        // The system's handler, kept from the driver object before DriverEntry filled it.
        DefaultCase{"SystemHandler", DriverEntry, STATUS_INVALID_DEVICE_REQUEST, false},
        DefaultCase{"NoHandler", EntryWithoutDefaultHandler, STATUS_INVALID_PARAMETER, true}),
    [](const testing::TestParamInfo<DefaultCase> &info) { return std::string(info.param.Name); });

} // namespace
} // namespace kestreltest
