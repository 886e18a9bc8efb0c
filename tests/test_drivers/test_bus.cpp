// TestBus.sys: a small bus driver for the Plug and Play manager's tests. Its bus device takes
// control codes through its device interface: plug in, unplug and eject children, and veto or
// fail what Plug and Play asks. Every Plug and Play and power request a device of the driver
// receives is logged (request_names.h), so that tests can read the sequences Windows sends.
//
// Children are PDOs. A child stays until Plug and Play has been told it is gone (it was left out
// of a bus relations reply, or its bus is removed) and has then sent it IRP_MN_REMOVE_DEVICE.
//
// This file dispatches the requests and adds the bus device; test_bus_fdo.cpp has the bus
// device's Plug and Play, test_bus_children.cpp the children's, test_bus_control.cpp the
// control codes.
#include <ntddk.h>

#include "request_names.h"
#include "test_bus.h"

namespace testbus {

// Guards every bus's list of children and the children's state. One lock for the driver, so
// that a child whose bus is gone still has a lock to take.
FAST_MUTEX g_lock;

} // namespace testbus

namespace {

using namespace testbus;

void LogRequest(Common *device, const char *what) {
    if (device->Kind == kBusKind)
        DbgPrint("TestBus: bus %s\n", what);
    else
        DbgPrint("TestBus: child %u %s\n", reinterpret_cast<ChildExtension *>(device)->SerialNo,
                 what);
}

// ---------------------------------------------------------------------------------------------
// Dispatch

DRIVER_ADD_DEVICE AddDevice;
DRIVER_UNLOAD Unload;
DRIVER_DISPATCH DispatchPnp;
DRIVER_DISPATCH DispatchPower;
DRIVER_DISPATCH DispatchOpenClose;
DRIVER_DISPATCH DispatchControl;

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    PAGED_CODE();
    auto *common = static_cast<Common *>(device->DeviceExtension);
    char text[96];
    testdrv::DescribePnp(IoGetCurrentIrpStackLocation(irp), text, sizeof(text));
    LogRequest(common, text);
    if (common->Kind == kBusKind)
        return BusPnp(reinterpret_cast<BusExtension *>(common), irp);
    return ChildPnp(reinterpret_cast<ChildExtension *>(common), irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    auto *common = static_cast<Common *>(device->DeviceExtension);
    char text[64];
    testdrv::DescribePower(IoGetCurrentIrpStackLocation(irp), text, sizeof(text));
    LogRequest(common, text);
    if (common->Kind == kBusKind)
        return testdrv::DispatchOwnedPower(&reinterpret_cast<BusExtension *>(common)->Power, irp);
    return ChildPower(reinterpret_cast<ChildExtension *>(common), irp);
}

NTSTATUS DispatchOpenClose(PDEVICE_OBJECT, PIRP irp) {
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
    auto *common = static_cast<Common *>(device->DeviceExtension);
    if (common->Kind != kBusKind)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    return BusControl(reinterpret_cast<BusExtension *>(common), irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PAGED_CODE();
    DbgPrint("TestBus: bus AddDevice\n");
    PDEVICE_OBJECT fdo;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(BusExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                       FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    auto *bus = static_cast<BusExtension *>(fdo->DeviceExtension);
    RtlZeroMemory(bus, sizeof(*bus));
    bus->Header.Kind = kBusKind;
    bus->Header.Self = fdo;
    bus->Pdo = pdo;
    InitializeListHead(&bus->Children);
    KeInitializeEvent(&bus->RelationsReleased, NotificationEvent, TRUE);
    status =
        IoRegisterDeviceInterface(pdo, &GUID_DEVINTERFACE_TESTBUS, nullptr, &bus->InterfaceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        return status;
    }
    bus->Lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (bus->Lower == nullptr) {
        RtlFreeUnicodeString(&bus->InterfaceName);
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    testdrv::StartPowerPolicy(&bus->Power, fdo, pdo, bus->Lower);
    fdo->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT) {
    PAGED_CODE();
    DbgPrint("TestBus: DriverUnload\n");
}

} // namespace

#pragma alloc_text(PAGE, AddDevice)
#pragma alloc_text(PAGE, Unload)
#pragma alloc_text(PAGE, DispatchPnp)

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    DbgPrint("TestBus: DriverEntry\n");
    ExInitializeFastMutex(&g_lock);
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = Unload;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    return STATUS_SUCCESS;
}
