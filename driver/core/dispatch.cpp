// The driver's entry and unload, the one routine every request enters through and its routing by
// device kind, system control, the counting of the bus device's requests in progress, and the
// bus device's create, close, cleanup and flush.
#include "routines.h"

#include <distributor.h>

extern "C" {

UNICODE_STRING RegistryPathCopy;
PDRIVER_DISPATCH DefaultHandler;

NTSTATUS CallDefaultHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp);

} // extern "C"

#pragma alloc_text(INIT, DriverEntry)
#pragma alloc_text(PAGE, DriverUnload)
#pragma alloc_text(PAGE, DispatchRequest)
#pragma alloc_text(PAGE, DispatchSystemControl)
#pragma alloc_text(PAGE, DispatchBusOpenClose)

extern "C" {

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    PAGED_CODE();
    ULONG size = RegistryPath->Length + sizeof(WCHAR);
    RegistryPathCopy.Buffer =
        static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, size, KESTREL_POOL_TAG));
    if (RegistryPathCopy.Buffer == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RegistryPathCopy.Length = 0;
    RegistryPathCopy.MaximumLength =
        static_cast<USHORT>(size > UNICODE_STRING_MAX_BYTES ? UNICODE_STRING_MAX_BYTES : size);
    RtlCopyUnicodeString(&RegistryPathCopy, RegistryPath);

    // Taken before the table is touched: what the system left there answers every request the
    // driver does not handle.
    DefaultHandler = DriverObject->MajorFunction[IRP_MJ_CREATE];
    for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
        DriverObject->MajorFunction[major] = DispatchRequest;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    DriverObject->DriverUnload = DriverUnload;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    KeInitializeSpinLock(&PortLinkLock);
    InitializeDistributor();
    return STATUS_SUCCESS;
}

VOID DriverUnload(PDRIVER_OBJECT DriverObject) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(DriverObject);
    if (RegistryPathCopy.Buffer != NULL) {
        ExFreePool(RegistryPathCopy.Buffer);
        RegistryPathCopy.Buffer = NULL;
        RegistryPathCopy.Length = RegistryPathCopy.MaximumLength = 0;
    }
}

NTSTATUS CallDefaultHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (DefaultHandler != NULL)
        return DefaultHandler(DeviceObject, Irp);
    return CompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
}

// The order of the tests is fixed: the filter flag before anything else (a filter's record is
// not a header beyond its flags), then the major function, and for Plug and Play the Deleted
// state before the choice between bus and port.
NTSTATUS DispatchRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    auto *record = static_cast<DeviceRecordHeader *>(DeviceObject->DeviceExtension);
    if (record->IsFilter)
        return DispatchFilter(DeviceObject, Irp);
    BOOLEAN isBus = record->IsBus;
    auto *bus = reinterpret_cast<BusRecord *>(record);
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
        case IRP_MJ_FLUSH_BUFFERS:
        case IRP_MJ_CLEANUP:
            if (isBus)
                return DispatchBusOpenClose(bus, Irp);
            return DispatchPortOpenClose(DeviceObject, Irp);
        case IRP_MJ_READ:
        case IRP_MJ_WRITE:
            return DispatchPortReadWrite(DeviceObject, Irp);
        case IRP_MJ_DEVICE_CONTROL:
            if (isBus)
                return DispatchBusControl(bus, Irp);
            return DispatchPortControl(DeviceObject, Irp);
        case IRP_MJ_POWER:
            if (isBus)
                return DispatchBusPower(bus, Irp);
            return DispatchPortPower(reinterpret_cast<PortRecord *>(record), Irp);
        case IRP_MJ_PNP:
            // An upper filter's relations list stays where it is: the request was not served.
            if (record->PnpState == Deleted)
                return CompleteRequestKeepInformation(Irp, isBus ? STATUS_NO_SUCH_DEVICE
                                                                 : DeletedPortPnpStatus(Irp));
            if (isBus)
                return DispatchBusPnp(bus, Irp);
            return DispatchPortPnp(reinterpret_cast<PortRecord *>(record), Irp);
        default:
            break;
    }
    return CallDefaultHandler(DeviceObject, Irp);
}

// The driver registers no WMI provider: the bus passes system control down, the others answer
// it as it came.
NTSTATUS DispatchSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    auto *record = static_cast<DeviceRecordHeader *>(DeviceObject->DeviceExtension);
    if (!record->IsBus)
        return CompleteRequestKeepInformation(Irp, Irp->IoStatus.Status);
    auto *bus = reinterpret_cast<BusRecord *>(record);
    NTSTATUS status;
    IncrementOutstanding(bus);
    if (bus->Header.PnpState == Deleted) {
        status = CompleteRequest(Irp, STATUS_NO_SUCH_DEVICE, 0);
    } else {
        IoCopyCurrentIrpStackLocationToNext(Irp);
        status = IoCallDriver(bus->LowerDevice, Irp);
    }
    DecrementOutstanding(bus);
    return status;
}

// The bus keeps no count of its handles: exclusivity is the system's, on the device's PDO.
NTSTATUS DispatchBusOpenClose(BusRecord *Bus, PIRP Irp) {
    PAGED_CODE();
    IncrementOutstanding(Bus);
    NTSTATUS status = CompleteRequest(
        Irp, Bus->Header.PnpState == Deleted ? STATUS_NO_SUCH_DEVICE : STATUS_SUCCESS, 0);
    DecrementOutstanding(Bus);
    return status;
}

// The count is the truth and the events only wake-ups: an increment and its event operation
// are not one step, so a waiter must read the count again after every wake.
VOID IncrementOutstanding(BusRecord *Bus) {
    if (InterlockedIncrement(&Bus->OutstandingRequests) == 2)
        KeClearEvent(&Bus->StopEvent);
}

VOID DecrementOutstanding(BusRecord *Bus) {
    LONG count = InterlockedDecrement(&Bus->OutstandingRequests);
    if (count == 1)
        KeSetEvent(&Bus->StopEvent, IO_NO_INCREMENT, FALSE);
    else if (count == 0)
        KeSetEvent(&Bus->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

} // extern "C"
