// A device node's removal state is its whole stack's: a named device above the PDO, as a serial
// port's FDO behind COMn, is refused and counted like the PDO itself; and what Plug and Play
// does itself at a removal, such as disabling the interfaces a driver left enabled.
#include "pnp_fixture.h"
#include "status.h"
#include "test_driver.h"

#include <kernel/contract/pnp.h>

#include <atomic>

namespace pnptest {
namespace {

using StackStateTest = PnpTest;

// Attaches a new device of `driver` to the stack of `pdo` and takes it away again; false when
// the attachment is refused.
bool TryAttach(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    EXPECT_STATUS(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_SUCCESS);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    PDEVICE_OBJECT below = IoAttachDeviceToDeviceStack(device, pdo);
    if (below != nullptr)
        IoDetachDevice(below);
    IoDeleteDevice(device);
    return below != nullptr;
}

// Windows: after a surprise removal, opens through any named device of the stack fail, the
// remove request waits for the handles open on every device of the stack, and nothing may
// attach to the stack any more.
TEST_F(StackStateTest, ASurpriseRemovedStackIsRefusedAndAwaitedThroughItsNamedUpperDevice) {
    machine->BindDriver(kPortId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(AddChild(3));
    ASSERT_TRUE(Child(3) && Child(3)->Started);
    PDEVICE_OBJECT pdo = winsim::pnp::NodeOfInstance(Child(3)->InstanceId)->Pdo;

    // A named device on top of the stack, with a DOS name programs open, as a port's COMn.
    std::atomic<bool> removed{false};
    TestDriver upper(u"NamedTop");
    PDEVICE_OBJECT named = upper.AddDevice(
        [&](PDEVICE_OBJECT device, PIRP irp) {
            if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_PNP &&
                IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_REMOVE_DEVICE)
                removed = true;
            return PassDown()(device, irp);
        },
        IoGetAttachedDevice(pdo), L"\\Device\\NamedTop3");
    UNICODE_STRING link, target;
    RtlInitUnicodeString(&link, L"\\DosDevices\\NAMEDTOP3");
    RtlInitUnicodeString(&target, L"\\Device\\NamedTop3");
    ASSERT_STATUS(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    HANDLE handle = Open(u"\\\\.\\NAMEDTOP3");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();

    winsim::ClearDebugOutput();
    ASSERT_TRUE(Unplug(busHandle, 3));
    machine->WaitForPnpIdle();
    EXPECT_EQ(StateChanges(ChildLog(3)), std::vector<std::string>{"SURPRISE_REMOVAL"})
        << "the handle on the named upper device holds the remove back";
    EXPECT_FALSE(removed.load());
    EXPECT_EQ(Open(u"\\\\.\\NAMEDTOP3"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED)); // STATUS_DELETE_PENDING's error
    TestDriver late(u"LateFilter");
    PDEVICE_OBJECT lateDevice = late.AddDevice(PassDown(), named);
    EXPECT_EQ(TestDriver::Lower(lateDevice), nullptr) << "nothing attaches to a stack going away";

    CloseHandle(handle);
    machine->WaitForPnpIdle();
    EXPECT_TRUE(removed.load());
    EXPECT_EQ(StateChanges(ChildLog(3)),
              (std::vector<std::string>{"SURPRISE_REMOVAL", "REMOVE_DEVICE", "deleted"}));
    EXPECT_STATUS(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
}

// Windows: a stack is remove-pending from a query-remove that succeeded, so nothing attaches to
// it while it goes; a query-remove cancelled (a parent vetoed) lifts the mark.
TEST_F(StackStateTest, AStackIsRemovePendingFromItsQueryRemoveUntilACancel) {
    machine->BindDriver(kPortId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(AddChild(4));
    PDEVICE_OBJECT pdo = winsim::pnp::NodeOfInstance(Child(4)->InstanceId)->Pdo;
    TestDriver probe(u"RemoveProbe");
    bool attachRefusedAtRemove = false;
    probe.AddDevice(
        [&](PDEVICE_OBJECT device, PIRP irp) {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE)
                attachRefusedAtRemove = !TryAttach(device->DriverObject, pdo);
            return PassDown()(device, irp);
        },
        IoGetAttachedDevice(pdo));

    // The child's query-remove succeeds, the bus's fails: the child's is cancelled.
    ASSERT_TRUE(SetFlags(busHandle, TESTBUS_TARGET_BUS, TESTBUS_VETO_QUERY_REMOVE));
    EXPECT_FALSE(machine->DisableDevice(bus));
    EXPECT_TRUE(InOrder(
        {FunctionLog(4) + " QUERY_REMOVE_DEVICE", FunctionLog(4) + " CANCEL_REMOVE_DEVICE"}));
    EXPECT_TRUE(TryAttach(probe.Object(), pdo)) << "the cancel lifted the mark";

    ASSERT_TRUE(SetFlags(busHandle, TESTBUS_TARGET_BUS, 0));
    EXPECT_TRUE(machine->DisableDevice(Child(4)->InstanceId));
    machine->WaitForPnpIdle();
    EXPECT_TRUE(attachRefusedAtRemove);
}

// Windows: at a device's removal Plug and Play disables the interfaces its driver left enabled;
// their registrations stay, listed with every device's, under the DeviceClasses key.
TEST_F(StackStateTest, InterfacesLeftEnabledAreDisabledAtTheRemovalAndStayRegistered) {
    // {6B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D}
    static const GUID kLeftEnabled = {
        0x6b1c2d3e, 0x4f50, 0x4a6b, {0x8c, 0x7d, 0x9e, 0x0f, 0x1a, 0x2b, 0x3c, 0x4d}};
    machine->BindDriver(kPortId, u"TestFunc");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(AddChild(5));
    std::u16string instance = Child(5)->InstanceId;
    PDEVICE_OBJECT pdo = winsim::pnp::NodeOfInstance(instance)->Pdo;
    UNICODE_STRING link{};
    ASSERT_STATUS(IoRegisterDeviceInterface(pdo, &kLeftEnabled, nullptr, &link), STATUS_SUCCESS);
    ASSERT_STATUS(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    RtlFreeUnicodeString(&link);
    ASSERT_EQ(InterfacePaths(kLeftEnabled).size(), 1u);

    ASSERT_TRUE(machine->DisableDevice(instance));
    machine->WaitForPnpIdle();
    EXPECT_TRUE(InterfacePaths(kLeftEnabled).empty()) << "disabled at the removal";
    std::vector<std::u16string> registered =
        InterfacePaths(kLeftEnabled, CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES);
    ASSERT_EQ(registered.size(), 1u) << "the registration stays";

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\"
                                L"DeviceClasses\\{6b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d}");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE classKey = nullptr;
    EXPECT_STATUS(ZwOpenKey(&classKey, KEY_READ, &attributes), STATUS_SUCCESS);
    if (classKey != nullptr)
        ZwClose(classKey);
}

} // namespace
} // namespace pnptest
