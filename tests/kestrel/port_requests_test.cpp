// Kestrel's ports as a driver above them meets them: the answers to requests sent straight to a
// port, its stop, sleep and wake, the bus's other control codes and the pool its data lives in;
// and, with KestrelProbe above the bus, an eject racing Plug and Play and the relations an upper
// filter starts.

#include "port_fixture.h"
#include "status.h"

namespace kestreltest {
namespace {

// ---------------------------------------------------------------------------------------------
// What the port answers a driver above

// Sends the port device a request as the driver attached right above it would, and waits.
NTSTATUS SendToPort(PDEVICE_OBJECT port, UCHAR major, UCHAR minor, ULONG_PTR *information) {
    PIRP irp = IoAllocateIrp(port->StackSize, FALSE);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED; // as Plug and Play presets it
    irp->IoStatus.Information = *information;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    IoCallDriver(port, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

struct PortRequestCase {
    const char *Name;
    UCHAR Major;
    UCHAR Minor;
    NTSTATUS Status;
    bool KeepsInformation;
};

class PortRequestTest : public PortTest, public testing::WithParamInterface<PortRequestCase> {};

TEST_P(PortRequestTest, IsAnsweredByThePort) {
    const PortRequestCase &c = GetParam();
    ASSERT_EQ(Plug(3), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    PDEVICE_OBJECT device = PortDevice(u"03");
    ASSERT_NE(device, nullptr);
    const ULONG_PTR marker = 0x5A5A;
    ULONG_PTR information = marker;
    EXPECT_EQ(SendToPort(device, c.Major, c.Minor, &information), c.Status);
    if (c.KeepsInformation) {
        EXPECT_EQ(information, marker);
    }
}

INSTANTIATE_TEST_SUITE_P(
    , PortRequestTest,
    testing::Values(
        PortRequestCase{"QueryStop", IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS, true},
        PortRequestCase{"CancelStop", IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS, true},
        PortRequestCase{"Stop", IRP_MJ_PNP, IRP_MN_STOP_DEVICE, STATUS_SUCCESS, true},
        PortRequestCase{"CancelRemove", IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS,
                        true},
        // A port never holds a paging, dump or hibernation file.
        PortRequestCase{"UsageNotification", IRP_MJ_PNP, IRP_MN_DEVICE_USAGE_NOTIFICATION,
                        STATUS_UNSUCCESSFUL, true},
        // No resources, and no list for them.
        PortRequestCase{"ResourceRequirements", IRP_MJ_PNP, IRP_MN_QUERY_RESOURCE_REQUIREMENTS,
                        STATUS_SUCCESS, true},
        PortRequestCase{"Resources", IRP_MJ_PNP, IRP_MN_QUERY_RESOURCES, STATUS_NOT_SUPPORTED,
                        true},
        // Completed with the status it carries; there is nothing below to pass it to.
        PortRequestCase{"SystemControl", IRP_MJ_SYSTEM_CONTROL, 0, STATUS_NOT_SUPPORTED, true},
        // Left to the system's default handler.
        PortRequestCase{"QueryInformation", IRP_MJ_QUERY_INFORMATION, 0,
                        STATUS_INVALID_DEVICE_REQUEST, false}),
    [](const testing::TestParamInfo<PortRequestCase> &info) {
        return std::string(info.param.Name);
    });

// Plug and Play's stop for a rebalance, and the system's sleep with the device state TestFunc
// asks for: the port goes down and comes back started.
TEST_F(PortTest, StopsForARebalanceAndSleepsAndWakes) {
    ASSERT_EQ(Plug(4), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    PDEVICE_OBJECT device = PortDevice(u"04");
    ASSERT_NE(device, nullptr);
    std::u16string instance = PortWithInstance(u"04")->InstanceId;
    EXPECT_TRUE(machine->RebalanceDevice(instance));
    EXPECT_TRUE(InOrder({"TestFunc: child 4 QUERY_STOP_DEVICE", "TestFunc: child 4 STOP_DEVICE",
                         "TestFunc: child 4 START_DEVICE"}));

    machine->Sleep();
    EXPECT_EQ(winsim::pnp::ReportedDevicePower(device), PowerDeviceD3);
    machine->Wake();
    EXPECT_EQ(winsim::pnp::ReportedDevicePower(device), PowerDeviceD0);
    EXPECT_TRUE(PortWithInstance(u"04")->Started);
}

// The bus control codes it does not know are the distributor's, which refuses this one.
TEST_F(PortTest, AnUnknownBusControlCodeIsRefused) {
    ULONG value = 0;
    DWORD bytes = 1;
    EXPECT_EQ(Ask(CTL_CODE(0x2A, 0x513, METHOD_BUFFERED, FILE_READ_ACCESS), &value, sizeof(value),
                  &value, sizeof(value), &bytes),
              DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(bytes, 0u);
}

// Kestrel's data lives in no-execute pool.
TEST_F(PortTest, PortDataComesFromNoExecutePool) {
    ASSERT_EQ(Plug(5), DWORD(ERROR_SUCCESS));
    size_t nonpaged = 0;
    for (const winsim::PoolUsage &usage : winsim::PoolUsageByTag())
        if (usage.Tag == kKestrelTag && usage.Type != PagedPool) {
            EXPECT_EQ(usage.Type, NonPagedPoolNx) << usage.Blocks << " blocks";
            nonpaged += usage.Blocks;
        }
    EXPECT_EQ(nonpaged, 2u) << "the hardware IDs and the receive storage";
}

// ---------------------------------------------------------------------------------------------
// With KestrelProbe above the bus

class ProbedPortTest : public PortTest {
protected:
    unsigned BusProbes() const override { return UpperProbe; }
};

// The eject comes while the relations reply naming the new port is on its way to Plug and Play,
// which has sent the port nothing yet: Plug and Play could not eject it, so the port leaves as an
// unplugged one does.
TEST_F(ProbedPortTest, AnEjectBeforePlugAndPlayAskedThePortAnythingIsAnUnplug) {
    SetProbeFlags(PROBE_EJECT_AFTER_RELATIONS);
    ASSERT_EQ(Plug(1), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    EXPECT_EQ(CountLines("KestrelProbe: upper eject all -> 00000000"), 1u);
    EXPECT_TRUE(Ports().empty());
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(winsim::LiveSystemThreads(), 0u);
}

struct PortRelationsCase {
    const char *Name;
    bool NoMemory;
    std::string Answer; // how the query came back to the upper probe
};

class PortRelationsTest : public ProbedPortTest,
                          public testing::WithParamInterface<PortRelationsCase> {};

// The upper probe puts an empty list in the query; the bus's ports come after its entries.
TEST_P(PortRelationsTest, FollowTheUpperFiltersList) {
    const PortRelationsCase &c = GetParam();
    ASSERT_EQ(Plug(1), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Plug(2), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    SetProbeFlags(PROBE_PREVIOUS_LIST);
    if (c.NoMemory)
        winsim::FailPoolAllocations(1, kKestrelTag);
    ProbeInvalidate();
    machine->WaitForPnpIdle();
    winsim::ClearPoolFaults();
    const std::string query = "KestrelProbe: upper QUERY_DEVICE_RELATIONS BusRelations -> ";
    EXPECT_EQ(LastLineStartingWith(query), query + c.Answer);
    EXPECT_EQ(Ports().size(), 2u) << "no port left out";
}

INSTANTIATE_TEST_SUITE_P(, PortRelationsTest,
                         testing::Values(PortRelationsCase{"Merged", false, "00000000 count 2 new"},
                                         // The previous list stays in the request.
                                         PortRelationsCase{"NoMemory", true,
                                                           "C000009A count 0 previous"}),
                         [](const testing::TestParamInfo<PortRelationsCase> &info) {
                             return std::string(info.param.Name);
                         });

} // namespace
} // namespace kestreltest
