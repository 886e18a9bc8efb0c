// The bus device: its creation on the root-enumerated device, its answers to Plug and Play
// (start, stop, removal, surprise removal and the relations that report its ports) and power.
#include "routines.h"

#include <distributor.h>

#include <bus_interface.h>

extern "C" {

IO_COMPLETION_ROUTINE ForwardCompletion;
NTSTATUS StartBus(BusRecord *Bus, PIRP Irp);
NTSTATUS StopBus(BusRecord *Bus, PIRP Irp);
NTSTATUS RemoveBus(BusRecord *Bus, PIRP Irp);
NTSTATUS SurpriseRemoveBus(BusRecord *Bus, PIRP Irp);
NTSTATUS ReportBusRelations(BusRecord *Bus, PIRP Irp);
VOID WaitForCount(BusRecord *Bus, PKEVENT Event, LONG Count);
VOID OrphanPort(PortRecord *Port);
VOID ReleaseUnknownPort(BusRecord *Bus, PortRecord *Port);

} // extern "C"

#pragma alloc_text(PAGE, AddDevice)
#pragma alloc_text(PAGE, DispatchBusPnp)
#pragma alloc_text(PAGE, ForwardAndWait)
#pragma alloc_text(PAGE, DisableBusInterface)
#pragma alloc_text(PAGE, StartBus)
#pragma alloc_text(PAGE, StopBus)
#pragma alloc_text(PAGE, RemoveBus)
#pragma alloc_text(PAGE, SurpriseRemoveBus)
#pragma alloc_text(PAGE, ReportBusRelations)
#pragma alloc_text(PAGE, WaitForCount)
#pragma alloc_text(PAGE, OrphanPort)
#pragma alloc_text(PAGE, ReleaseUnknownPort)

extern "C" {

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    PAGED_CODE();
    PDEVICE_OBJECT device;
    // The exclusive flag is asked for, but the system enforces exclusivity on the named PDO
    // below, from the device's own settings: this unnamed device is never opened by name.
    NTSTATUS status = IoCreateDevice(DriverObject, BUS_RECORD_SIZE, NULL, FILE_DEVICE_BUS_EXTENDER,
                                     FILE_DEVICE_SECURE_OPEN, TRUE, &device);
    if (!NT_SUCCESS(status))
        return status;

    auto *bus = static_cast<BusRecord *>(device->DeviceExtension);
    RtlZeroMemory(device->DeviceExtension, BUS_RECORD_SIZE);
    bus->Header.Self = device;
    bus->Header.IsBus = TRUE;
    bus->Header.IsFilter = FALSE;
    bus->Header.PnpState = NotStarted;
    bus->Header.PreviousPnpState = NotStarted;
    bus->Header.SystemPowerState = PowerSystemWorking;
    bus->Header.DevicePowerState = PowerDeviceUnspecified;
    bus->UnderlyingPdo = PhysicalDeviceObject;
    InitializeListHead(&bus->PortList);
    bus->PortCount = 0;
    ExInitializeFastMutex(&bus->PortListLock);
    bus->OutstandingRequests = 1;
    KeInitializeEvent(&bus->RemoveEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&bus->StopEvent, SynchronizationEvent, TRUE);
    bus->DriverObjectRef = DriverObject;
    device->Flags |= DO_POWER_PAGABLE;

    // Registered now, enabled only by the start.
    NTSTATUS registered = IoRegisterDeviceInterface(PhysicalDeviceObject, &BusInterfaceGuid, NULL,
                                                    &bus->InterfaceName);
    if (!NT_SUCCESS(registered)) {
        IoDeleteDevice(device);
        return registered;
    }
    bus->LowerDevice = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    if (bus->LowerDevice == NULL) {
        // The link name is ours to free; the device's deletion would not free it.
        RtlFreeUnicodeString(&bus->InterfaceName);
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return registered;
}

VOID DisableBusInterface(BusRecord *Bus) {
    PAGED_CODE();
    if (Bus->InterfaceName.Buffer == NULL)
        return;
    IoSetDeviceInterfaceState(&Bus->InterfaceName, FALSE);
    RtlFreeUnicodeString(&Bus->InterfaceName);
    Bus->InterfaceName.Buffer = NULL;
    Bus->InterfaceName.Length = Bus->InterfaceName.MaximumLength = 0;
}

// The request comes back to the caller, which completes it: only a request that went pending
// below has a waiter to wake.
NTSTATUS ForwardCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    if (Irp->PendingReturned)
        KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(BusRecord *Bus, PIRP Irp) {
    PAGED_CODE();
    KEVENT lowerDone;
    KeInitializeEvent(&lowerDone, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, ForwardCompletion, &lowerDone, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(Bus->LowerDevice, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&lowerDone, Executive, KernelMode, FALSE, NULL);
        status = Irp->IoStatus.Status;
    }
    return status;
}

// Waits until the bus's count has fallen to `Count`. A wake is only a hint: an increment can slip
// between another request's decrement and its signal, so the count is read again each time.
VOID WaitForCount(BusRecord *Bus, PKEVENT Event, LONG Count) {
    PAGED_CODE();
    for (;;) {
        KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, NULL);
        if (InterlockedCompareExchange(&Bus->OutstandingRequests, 0, 0) <= Count)
            return;
    }
}

NTSTATUS DispatchBusPnp(BusRecord *Bus, PIRP Irp) {
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    IncrementOutstanding(Bus);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
            return StartBus(Bus, Irp);
        case IRP_MN_REMOVE_DEVICE:
            return RemoveBus(Bus, Irp);
        case IRP_MN_STOP_DEVICE:
            return StopBus(Bus, Irp);
        case IRP_MN_SURPRISE_REMOVAL:
            return SurpriseRemoveBus(Bus, Irp);
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (stack->Parameters.QueryDeviceRelations.Type == BusRelations)
                return ReportBusRelations(Bus, Irp);
            break;
        case IRP_MN_QUERY_REMOVE_DEVICE:
            // Open handles do not matter: the bus keeps no count of them.
            SetPnpState(&Bus->Header, RemovePending);
            Irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            if (Bus->Header.PnpState == RemovePending)
                RestorePnpState(&Bus->Header);
            Irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_STOP_DEVICE:
            SetPnpState(&Bus->Header, StopPending);
            Irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case IRP_MN_CANCEL_STOP_DEVICE:
            if (Bus->Header.PnpState == StopPending)
                RestorePnpState(&Bus->Header);
            Irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(Bus->LowerDevice, Irp);
    DecrementOutstanding(Bus);
    return status;
}

// The state becomes Started whatever enabling the interface answers; its answer is the start's.
// After a stop the interface is still enabled, and the answer is an informational success.
NTSTATUS StartBus(BusRecord *Bus, PIRP Irp) {
    PAGED_CODE();
    NTSTATUS status = ForwardAndWait(Bus, Irp);
    if (NT_SUCCESS(status)) {
        status = IoSetDeviceInterfaceState(&Bus->InterfaceName, TRUE);
        Bus->Header.DevicePowerState = PowerDeviceD0;
        SetPnpState(&Bus->Header, Started);
    }
    CompleteRequestKeepInformation(Irp, status);
    DecrementOutstanding(Bus);
    return status;
}

// Lets every bus request in progress leave first (its own count is given up meanwhile); new
// requests are not refused while stopped.
NTSTATUS StopBus(BusRecord *Bus, PIRP Irp) {
    PAGED_CODE();
    DecrementOutstanding(Bus);
    WaitForCount(Bus, &Bus->StopEvent, 1);
    IncrementOutstanding(Bus);
    SetPnpState(&Bus->Header, Stopped);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(Bus->LowerDevice, Irp);
    DecrementOutstanding(Bus);
    return status;
}

// A port Plug and Play still has to remove leaves the bus: it keeps its device until its own
// removal, which no longer touches the bus. The bus's PortListLock is held.
VOID OrphanPort(PortRecord *Port) {
    PAGED_CODE();
    InitializeListHead(&Port->BusLink); // already unlinked
    ClearParentBus(Port);
    Port->ReportedMissing = TRUE;
}

// Plug and Play never sent this port a request, so no removal will come for it: it goes now. The
// bus's PortListLock is held.
VOID ReleaseUnknownPort(BusRecord *Bus, PortRecord *Port) {
    PAGED_CODE();
    UnlinkPortLocked(Bus, Port);
    --Bus->PortCount;
    DestroyPort(Port->Header.Self, Port);
}

NTSTATUS SurpriseRemoveBus(BusRecord *Bus, PIRP Irp) {
    PAGED_CODE();
    SetPnpState(&Bus->Header, SurpriseRemovePending);
    DisableBusInterface(Bus); // the control panel can no longer find the bus
    ReleaseFilterOfBus(Bus);  // the real port's user keeps working, without copies
    ExAcquireFastMutex(&Bus->PortListLock);
    while (!IsListEmpty(&Bus->PortList)) {
        PortRecord *port = CONTAINING_RECORD(Bus->PortList.Flink, PortRecord, BusLink);
        if (port->Reported) {
            UnlinkPortLocked(Bus, port);
            OrphanPort(port);
        } else {
            ReleaseUnknownPort(Bus, port);
        }
    }
    ExReleaseFastMutex(&Bus->PortListLock);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(Bus->LowerDevice, Irp);
    DecrementOutstanding(Bus);
    return status;
}

// From the Deleted state on, new requests are refused; the bus then waits for those in progress,
// takes its ports with it (or orphans those Plug and Play has yet to remove) and goes.
NTSTATUS RemoveBus(BusRecord *Bus, PIRP Irp) {
    PAGED_CODE();
    if (Bus->Header.PnpState != SurpriseRemovePending)
        DisableBusInterface(Bus);
    SetPnpState(&Bus->Header, Deleted);
    DecrementOutstanding(Bus); // this request
    DecrementOutstanding(Bus); // the bias
    WaitForCount(Bus, &Bus->RemoveEvent, 0);
    ReleaseFilterOfBus(Bus);

    ExAcquireFastMutex(&Bus->PortListLock);
    while (!IsListEmpty(&Bus->PortList)) {
        PortRecord *port = CONTAINING_RECORD(Bus->PortList.Flink, PortRecord, BusLink);
        UnlinkPortLocked(Bus, port);
        if (port->Header.PnpState == SurpriseRemovePending) {
            OrphanPort(port);
        } else {
            --Bus->PortCount;
            DestroyPort(port->Header.Self, port);
        }
    }
    ExReleaseFastMutex(&Bus->PortListLock);

    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(Bus->LowerDevice, Irp);
    IoDetachDevice(Bus->LowerDevice);
    IoDeleteDevice(Bus->Header.Self);
    return status;
}

// The present ports, each referenced once for Plug and Play, after whatever an upper filter put
// in the request; ports no longer present are left out and marked missing, or released at once
// when Plug and Play never saw them.
NTSTATUS ReportBusRelations(BusRecord *Bus, PIRP Irp) {
    PAGED_CODE();
    ExAcquireFastMutex(&Bus->PortListLock);
    auto *previous = reinterpret_cast<PDEVICE_RELATIONS>(Irp->IoStatus.Information);
    ULONG previousCount = previous != NULL ? previous->Count : 0;
    if (previous != NULL && Bus->PortCount == 0) {
        ExReleaseFastMutex(&Bus->PortListLock);
        IoSkipCurrentIrpStackLocation(Irp);
        NTSTATUS status = IoCallDriver(Bus->LowerDevice, Irp);
        DecrementOutstanding(Bus);
        return status;
    }

    ULONG present = 0;
    for (PLIST_ENTRY link = Bus->PortList.Flink; link != &Bus->PortList; link = link->Flink)
        if (CONTAINING_RECORD(link, PortRecord, BusLink)->Present)
            ++present;
    SIZE_T count = static_cast<SIZE_T>(previousCount) + present;
    SIZE_T size = sizeof(DEVICE_RELATIONS) + (count > 0 ? count - 1 : 0) * sizeof(PDEVICE_OBJECT);
    auto *relations =
        static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, KESTREL_POOL_TAG));
    if (relations == NULL) {
        ExReleaseFastMutex(&Bus->PortListLock);
        NTSTATUS status = CompleteRequestKeepInformation(Irp, STATUS_INSUFFICIENT_RESOURCES);
        DecrementOutstanding(Bus);
        return status;
    }

    if (previousCount > 0)
        RtlCopyMemory(relations->Objects, previous->Objects,
                      previousCount * sizeof(PDEVICE_OBJECT));
    relations->Count = static_cast<ULONG>(count);
    ULONG next = previousCount;
    for (PLIST_ENTRY link = Bus->PortList.Flink; link != &Bus->PortList;) {
        PortRecord *port = CONTAINING_RECORD(link, PortRecord, BusLink);
        link = link->Flink;
        if (port->Present) {
            ObReferenceObject(port->Header.Self); // dropped by Plug and Play
            relations->Objects[next++] = port->Header.Self;
        } else if (port->Reported) {
            port->ReportedMissing = TRUE;
        } else {
            ReleaseUnknownPort(Bus, port);
        }
    }
    if (previous != NULL)
        ExFreePool(previous);
    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    ExReleaseFastMutex(&Bus->PortListLock);

    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(Bus->LowerDevice, Irp);
    DecrementOutstanding(Bus);
    return status;
}

// Power passes through: the bus keeps no power state of its own from these requests.
NTSTATUS DispatchBusPower(BusRecord *Bus, PIRP Irp) {
    if (Bus->Header.PnpState == Deleted) {
        PoStartNextPowerIrp(Irp);
        return CompleteRequest(Irp, STATUS_NO_SUCH_DEVICE, 0);
    }
    IncrementOutstanding(Bus);
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = PoCallDriver(Bus->LowerDevice, Irp);
    DecrementOutstanding(Bus);
    return status;
}

KSPIN_LOCK PortLinkLock;

// Resident: they hold a spin lock.
VOID LinkPortLocked(BusRecord *Bus, PortRecord *Port) {
    KIRQL irql;
    KeAcquireSpinLock(&PortLinkLock, &irql);
    InsertTailList(&Bus->PortList, &Port->BusLink);
    KeReleaseSpinLock(&PortLinkLock, irql);
}

// A write in progress on the port reads its bus under the same lock.
VOID ClearParentBus(PortRecord *Port) {
    KIRQL irql;
    KeAcquireSpinLock(&PortLinkLock, &irql);
    Port->ParentBus = NULL;
    KeReleaseSpinLock(&PortLinkLock, irql);
}

VOID UnlinkPortLocked(BusRecord *Bus, PortRecord *Port) {
    UNREFERENCED_PARAMETER(Bus);
    KIRQL irql;
    KeAcquireSpinLock(&PortLinkLock, &irql);
    RemoveEntryList(&Port->BusLink);
    KeReleaseSpinLock(&PortLinkLock, irql);
}

} // extern "C"
