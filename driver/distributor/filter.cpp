// The real-port filter: attached on top of a real serial port's stack, it passes every request
// down and copies the data of completed reads (mode 0) or writes and immediate characters
// (mode 1) into the receive rings of the bus's ports numbered up to 8.
//
// Lifetime. Every request inside the filter holds a reference on the filter device and is
// counted in OutstandingRequests; hooked requests keep both until their completion routine,
// set with IoSetCompletionRoutineEx, has run. So a detach, which does not wait, can delete the
// device: its memory stays until the last request is done. One teardown runs, whoever claims it
// first (detach, Plug and Play removal, the bus going).
#include "distributor.h"

extern "C" {

NTSTATUS FilterPnp(FilterRecord *Filter, PIRP Irp);
NTSTATUS ForwardFilterAndWait(FilterRecord *Filter, PIRP Irp, BOOLEAN OwnRequest);
NTSTATUS QueryLowerCapabilities(FilterRecord *Filter);
BOOLEAN StackHoldsDriver(PDEVICE_OBJECT Device, PDRIVER_OBJECT DriverObject);
IO_COMPLETION_ROUTINE HookedCompletion;
IO_COMPLETION_ROUTINE FilterPowerCompletion;
IO_COMPLETION_ROUTINE SignalForward;
VOID FanOut(FilterRecord *Filter, PIRP Irp, UCHAR Major);

} // extern "C"

#pragma alloc_text(PAGE, CreateFilter)
#pragma alloc_text(PAGE, FilterPnp)
#pragma alloc_text(PAGE, ForwardFilterAndWait)
#pragma alloc_text(PAGE, QueryLowerCapabilities)
#pragma alloc_text(PAGE, StackHoldsDriver)
#pragma alloc_text(PAGE, TearDownFilterLocked)
#pragma alloc_text(PAGE, ReleaseFilterOfBus)

namespace {

// The most ports a fan-out serves at once: a bus refuses a second port with a serial in use, so
// ports numbered 0 to 8 are at most nine, plus surprise-removed ones waiting for their removal.
constexpr ULONG MaxFanOutPorts = 64;

FilterRecord *FilterOf(PDEVICE_OBJECT Device) {
    return static_cast<FilterRecord *>(Device->DeviceExtension);
}

// Entering and leaving the filter: the count, and the device reference that keeps the record.
VOID Enter(FilterRecord *Filter) {
    ObReferenceObject(Filter->Self);
    InterlockedIncrement(&Filter->OutstandingRequests);
}

VOID Release(FilterRecord *Filter) {
    if (InterlockedDecrement(&Filter->OutstandingRequests) < 0)
        KeSetEvent(&Filter->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

VOID Leave(FilterRecord *Filter) {
    PDEVICE_OBJECT self = Filter->Self;
    Release(Filter);
    ObDereferenceObject(self); // may free the record: nothing touches it after
}

NTSTATUS PassDown(FilterRecord *Filter, PIRP Irp) {
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return IoCallDriver(Filter->LowerDevice, Irp);
}

// The request keeps the filter (count and reference) until HookedCompletion has run.
NTSTATUS Hook(FilterRecord *Filter, PIRP Irp) {
    IoCopyCurrentIrpStackLocationToNext(Irp);
    NTSTATUS status =
        IoSetCompletionRoutineEx(Filter->Self, Irp, HookedCompletion, Filter, TRUE, TRUE, TRUE);
    if (!NT_SUCCESS(status)) {
        // No completion routine can be set: the request passes without being watched.
        IoSkipCurrentIrpStackLocation(Irp);
        NTSTATUS passed = IoCallDriver(Filter->LowerDevice, Irp);
        Leave(Filter);
        return passed;
    }
    return IoCallDriver(Filter->LowerDevice, Irp);
}

// The settings block in force, or FALSE when none is: read whole under the lock that publishes
// it, so that a transfer never meets the mode of one block with the exclusion of another.
BOOLEAN CurrentSettings(FilterRecord *Filter, DistributorSettings *Settings) {
    KIRQL irql;
    KeAcquireSpinLock(&Filter->Lock, &irql);
    BOOLEAN present = Filter->SettingsPresent;
    if (present)
        *Settings = Filter->Settings;
    KeReleaseSpinLock(&Filter->Lock, irql);
    return present;
}

BOOLEAN DistributionRuns(FilterRecord *Filter, UCHAR Mode) {
    DistributorSettings settings;
    return CurrentSettings(Filter, &settings) && settings.Mode == Mode;
}

// The owner of the real port changes: the new one is referenced, the old one let go. With
// Leaving, only when the file object leaving is the owner: another's close leaves it in place.
VOID SetOwner(FilterRecord *Filter, BOOLEAN Open, PFILE_OBJECT Owner, PFILE_OBJECT Leaving = NULL) {
    if (Owner != NULL)
        ObReferenceObject(Owner);
    KIRQL irql;
    KeAcquireSpinLock(&Filter->Lock, &irql);
    PFILE_OBJECT old = NULL;
    if (Leaving == NULL || Filter->OwnerFileObject == Leaving) {
        old = Filter->OwnerFileObject;
        Filter->RealPortOpen = Open;
        Filter->OwnerFileObject = Owner;
    }
    KeReleaseSpinLock(&Filter->Lock, irql);
    if (old != NULL)
        ObDereferenceObject(old);
}

} // namespace

extern "C" {

VOID PublishSettings(FilterRecord *Filter, const DistributorSettings *Settings) {
    KIRQL irql;
    KeAcquireSpinLock(&Filter->Lock, &irql);
    if (Settings != NULL)
        Filter->Settings = *Settings;
    Filter->SettingsPresent = Settings != NULL;
    KeReleaseSpinLock(&Filter->Lock, irql);
}

NTSTATUS CreateFilter(PDRIVER_OBJECT DriverObject, PUNICODE_STRING DeviceName, BusRecord *Bus,
                      KPROCESSOR_MODE RequestorMode) {
    PAGED_CODE();
    FilterAttached = FALSE;
    PDEVICE_OBJECT filter = NULL;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(FilterRecord), NULL, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME, TRUE, &filter);
    if (!NT_SUCCESS(status))
        return status;
    FilterRecord *record = FilterOf(filter);
    RtlZeroMemory(record, sizeof(FilterRecord));
    record->IsFilter = TRUE;
    RtlCopyMemory(record->Signature, "Fltr", 4);
    record->Self = filter;
    KeInitializeEvent(&record->RemoveEvent, NotificationEvent, FALSE);
    KeInitializeSpinLock(&record->Lock);
    record->Bus = Bus;

    // The target is opened on the caller's rights: a kernel open would skip the access check
    // and let any caller have the driver attach where it could not open itself.
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, DeviceName,
                               OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE |
                                   (RequestorMode == UserMode ? OBJ_FORCE_ACCESS_CHECK : 0),
                               NULL, NULL);
    HANDLE handle = NULL;
    IO_STATUS_BLOCK iosb;
    status = ZwOpenFile(&handle, FILE_READ_DATA | FILE_WRITE_DATA, &attributes, &iosb, 0,
                        FILE_NON_DIRECTORY_FILE);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(filter);
        return status;
    }
    PFILE_OBJECT file = NULL;
    status = ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode,
                                       reinterpret_cast<PVOID *>(&file), NULL);
    if (!NT_SUCCESS(status)) {
        ZwClose(handle);
        IoDeleteDevice(filter);
        return status;
    }
    PDEVICE_OBJECT target = IoGetRelatedDeviceObject(file);
    // One of this driver's own stacks would make a port's write come back to the driver, and
    // again, until the stack overflows.
    if (StackHoldsDriver(target, DriverObject)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        // The file object keeps the target alive until the attach is done.
        record->LowerDevice = IoAttachDeviceToDeviceStack(filter, target);
        if (record->LowerDevice == NULL)
            status = STATUS_OBJECT_PATH_NOT_FOUND;
        else if (!(record->LowerDevice->Flags & DO_BUFFERED_IO))
            status = STATUS_PORT_CONNECTION_REFUSED; // the fan-out reads system buffers
    }
    if (!NT_SUCCESS(status) && record->LowerDevice != NULL) {
        IoDetachDevice(record->LowerDevice);
        record->LowerDevice = NULL;
    }
    // Our handle's cleanup and close pass the filter if it is attached; it has no owner yet.
    ObDereferenceObject(file);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(filter);
        return status;
    }
    filter->Flags |= record->LowerDevice->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO);
    filter->Flags |= record->LowerDevice->Flags & (DO_POWER_PAGABLE | DO_POWER_INRUSH);
    filter->Flags &= ~DO_DEVICE_INITIALIZING;
    Bus->FilterDevice = filter; // published only now that it works
    FilterAttached = TRUE;
    return STATUS_SUCCESS;
}

// Whether any device of the stack the device belongs to is this driver's.
BOOLEAN StackHoldsDriver(PDEVICE_OBJECT Device, PDRIVER_OBJECT DriverObject) {
    PAGED_CODE();
    PDEVICE_OBJECT base = IoGetDeviceAttachmentBaseRef(Device);
    BOOLEAN found = FALSE;
    for (PDEVICE_OBJECT d = base; d != NULL && !found; d = d->AttachedDevice)
        found = d->DriverObject == DriverObject;
    ObDereferenceObject(base);
    return found;
}

NTSTATUS DispatchFilter(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    FilterRecord *filter = FilterOf(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE)
        return FilterPnp(filter, Irp);
    Enter(filter);
    NTSTATUS status;
    // The owner's reference goes at its cleanup whatever happens to the request: held on, it
    // would keep the file object, and so its close, for ever.
    UCHAR major = stack->MajorFunction;
    if (major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE)
        SetOwner(filter, FALSE, NULL, stack->FileObject);
    // A real port surprise-removed still gets its owner's cleanup, to end the owner's requests,
    // and its power requests, which must reach the bus driver; the rest fails.
    FilterStateValue state = filter->FilterState;
    BOOLEAN passes =
        major == IRP_MJ_PNP || major == IRP_MJ_CLOSE ||
        (state == FilterSurpriseRemoved && (major == IRP_MJ_CLEANUP || major == IRP_MJ_POWER));
    if (!passes && (state == FilterSurpriseRemoved || state == FilterRemoved)) {
        if (major == IRP_MJ_POWER)
            PoStartNextPowerIrp(Irp);
        status = CompleteRequest(Irp, STATUS_DELETE_PENDING, 0);
        Leave(filter);
        return status;
    }
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE:
            return Hook(filter, Irp);
        case IRP_MJ_CLOSE:
        case IRP_MJ_CLEANUP:
            status = PassDown(filter, Irp);
            break;
        case IRP_MJ_READ:
            if (DistributionRuns(filter, DISTRIBUTOR_MODE_READ))
                return Hook(filter, Irp);
            status = PassDown(filter, Irp);
            break;
        case IRP_MJ_WRITE:
            if (DistributionRuns(filter, DISTRIBUTOR_MODE_WRITE))
                return Hook(filter, Irp);
            status = PassDown(filter, Irp);
            break;
        case IRP_MJ_DEVICE_CONTROL:
            if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_IMMEDIATE_CHAR &&
                DistributionRuns(filter, DISTRIBUTOR_MODE_WRITE))
                return Hook(filter, Irp);
            status = PassDown(filter, Irp);
            break;
        case IRP_MJ_POWER:
            if (stack->MinorFunction == IRP_MN_SET_POWER &&
                stack->Parameters.Power.Type == DevicePowerState &&
                stack->Parameters.Power.State.DeviceState > PowerDeviceD0 &&
                filter->FilterState == FilterStarted)
                filter->FilterState = FilterPoweredDown;
            Enter(filter); // the completion routine's
            IoCopyCurrentIrpStackLocationToNext(Irp);
            if (NT_SUCCESS(IoSetCompletionRoutineEx(DeviceObject, Irp, FilterPowerCompletion,
                                                    filter, TRUE, TRUE, TRUE))) {
                status = PoCallDriver(filter->LowerDevice, Irp);
            } else {
                Leave(filter);
                PoStartNextPowerIrp(Irp);
                IoSkipCurrentIrpStackLocation(Irp);
                status = PoCallDriver(filter->LowerDevice, Irp);
            }
            break;
        case IRP_MJ_PNP:
            status = FilterPnp(filter, Irp);
            break;
        default:
            status = PassDown(filter, Irp);
            break;
    }
    Leave(filter);
    return status;
}

NTSTATUS HookedCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    FilterRecord *filter = static_cast<FilterRecord *>(Context);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = Irp->IoStatus.Status;
    if (stack->MajorFunction == IRP_MJ_CREATE) {
        if (NT_SUCCESS(status))
            SetOwner(filter, TRUE, stack->FileObject);
    } else if ((status == STATUS_SUCCESS || status == STATUS_TIMEOUT) &&
               Irp->AssociatedIrp.SystemBuffer != NULL) {
        // Serial drivers complete an immediate character with no byte count: its one byte is
        // in the input.
        BOOLEAN immediate = stack->MajorFunction == IRP_MJ_DEVICE_CONTROL;
        if (immediate ? stack->Parameters.DeviceIoControl.InputBufferLength >= 1
                      : Irp->IoStatus.Information != 0)
            FanOut(filter, Irp, stack->MajorFunction);
    }
    Leave(filter);
    return STATUS_CONTINUE_COMPLETION;
}

NTSTATUS FilterPowerCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    FilterRecord *filter = static_cast<FilterRecord *>(Context);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (NT_SUCCESS(Irp->IoStatus.Status) && stack->MinorFunction == IRP_MN_SET_POWER &&
        stack->Parameters.Power.Type == DevicePowerState &&
        stack->Parameters.Power.State.DeviceState == PowerDeviceD0 &&
        filter->FilterState == FilterPoweredDown)
        filter->FilterState = FilterStarted;
    PoStartNextPowerIrp(Irp);
    Leave(filter);
    return STATUS_CONTINUE_COMPLETION;
}

// Copies a completed transfer into the rings of the ports numbered up to 8, except the
// excluded one. A reference on the bus device keeps its record, its put count each port,
// and no spin lock is held across a put, whose pacing may pause.
VOID FanOut(FilterRecord *Filter, PIRP Irp, UCHAR Major) {
    // A request finishes under the settings current at its completion.
    DistributorSettings settings;
    UCHAR mode = Major == IRP_MJ_READ ? DISTRIBUTOR_MODE_READ : DISTRIBUTOR_MODE_WRITE;
    if (!CurrentSettings(Filter, &settings) || settings.Mode != mode)
        return;
    const UCHAR *data = static_cast<const UCHAR *>(Irp->AssociatedIrp.SystemBuffer);
    ULONG length =
        Major == IRP_MJ_DEVICE_CONTROL ? 1 : static_cast<ULONG>(Irp->IoStatus.Information);

    KIRQL irql;
    KeAcquireSpinLock(&Filter->Lock, &irql);
    BusRecord *bus = Filter->Bus;
    if (bus != NULL)
        ObReferenceObject(bus->Header.Self);
    KeReleaseSpinLock(&Filter->Lock, irql);
    if (bus == NULL)
        return;

    PortRecord *ports[MaxFanOutPorts];
    ULONG count = 0;
    KeAcquireSpinLock(&PortLinkLock, &irql);
    for (PLIST_ENTRY link = bus->PortList.Flink; link != &bus->PortList && count < MaxFanOutPorts;
         link = link->Flink) {
        PortRecord *port = CONTAINING_RECORD(link, PortRecord, BusLink);
        if (port->SerialNo == settings.ExcludedPort || port->SerialNo > 8)
            continue;
        if (port->Puts.Enter())
            ports[count++] = port;
    }
    KeReleaseSpinLock(&PortLinkLock, irql);
    for (ULONG i = 0; i < count; ++i) {
        ports[i]->Receive.PutPaced(data, length);
        ports[i]->Puts.Leave();
    }
    ObDereferenceObject(bus->Header.Self);
}

NTSTATUS FilterPnp(FilterRecord *Filter, PIRP Irp) {
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status;
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
            Filter->FilterState = FilterStarting;
            status = ForwardFilterAndWait(Filter, Irp, FALSE);
            if (NT_SUCCESS(status))
                status = QueryLowerCapabilities(Filter);
            Filter->FilterState = NT_SUCCESS(status) ? FilterStarted : FilterStartFailed;
            return CompleteRequestKeepInformation(Irp, status);
        case IRP_MN_QUERY_STOP_DEVICE:
            // A powered-down real port cannot stop; the refusal belongs here, never at the stop.
            if (Filter->FilterState == FilterPoweredDown)
                return CompleteRequest(Irp, STATUS_DEVICE_POWER_FAILURE, 0);
            Irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(Filter, Irp);
        case IRP_MN_QUERY_REMOVE_DEVICE:
            Irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(Filter, Irp);
        case IRP_MN_STOP_DEVICE:
            if (Filter->FilterState == FilterStarted)
                Filter->FilterState = FilterStopped;
            return PassDown(Filter, Irp);
        case IRP_MN_SURPRISE_REMOVAL:
            Irp->IoStatus.Status = STATUS_SUCCESS;
            Filter->FilterState = FilterSurpriseRemoved;
            return PassDown(Filter, Irp);
        case IRP_MN_REMOVE_DEVICE: {
            if (Filter->FilterState == FilterRemoved)
                return PassDown(Filter, Irp);
            Filter->FilterState = FilterRemoved;
            PDEVICE_OBJECT lower = Filter->LowerDevice;
            IoCopyCurrentIrpStackLocationToNext(Irp);
            status = IoCallDriver(lower, Irp);
            Release(Filter); // below 0 once nothing else is inside
            KeWaitForSingleObject(&Filter->RemoveEvent, Executive, KernelMode, FALSE, NULL);
            AcquireDistributorLock();
            TearDownFilterLocked(Filter);
            ReleaseDistributorLock();
            return status;
        }
        default:
            return PassDown(Filter, Irp);
    }
}

// Sends the request down and waits for it to come back. The driver's own request has no
// current stack location to copy: its next one is already filled.
NTSTATUS ForwardFilterAndWait(FilterRecord *Filter, PIRP Irp, BOOLEAN OwnRequest) {
    PAGED_CODE();
    Enter(Filter);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    if (!OwnRequest)
        IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalForward, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(Filter->LowerDevice, Irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = Irp->IoStatus.Status;
    Leave(Filter);
    return status;
}

NTSTATUS SignalForward(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS QueryLowerCapabilities(FilterRecord *Filter) {
    PAGED_CODE();
    PIRP irp = IoAllocateIrp(Filter->LowerDevice->StackSize, FALSE);
    if (irp == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(&Filter->LowerCapabilities, sizeof(DEVICE_CAPABILITIES));
    Filter->LowerCapabilities.Size = sizeof(DEVICE_CAPABILITIES);
    Filter->LowerCapabilities.Version = 1;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = &Filter->LowerCapabilities;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    NTSTATUS status = ForwardFilterAndWait(Filter, irp, TRUE);
    IoFreeIrp(irp);
    return status;
}

BOOLEAN TearDownFilterLocked(FilterRecord *Filter) {
    PAGED_CODE();
    if (InterlockedExchange(&Filter->TeardownClaimed, 1) != 0)
        return FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Filter->Lock, &irql);
    BusRecord *bus = Filter->Bus;
    Filter->Bus = NULL;
    KeReleaseSpinLock(&Filter->Lock, irql);
    if (bus != NULL && bus->FilterDevice == Filter->Self)
        bus->FilterDevice = NULL;
    SetOwner(Filter, FALSE, NULL);
    if (--AttachedFilterCount < 0)
        AttachedFilterCount = 0;
    FilterAttached = FALSE;
    IoDetachDevice(Filter->LowerDevice);
    IoDeleteDevice(Filter->Self); // its memory stays while requests still hold it
    return TRUE;
}

VOID ReleaseFilterOfBus(BusRecord *Bus) {
    PAGED_CODE();
    AcquireDistributorLock();
    if (Bus->FilterDevice != NULL) {
        FilterRecord *filter = FilterOf(Bus->FilterDevice);
        if (filter->Self->AttachedDevice == NULL) {
            TearDownFilterLocked(filter);
        } else {
            // A device above the filter still sends through it: the filter stays in the stack,
            // passing requests, until the stack's removal takes it.
            KIRQL irql;
            KeAcquireSpinLock(&filter->Lock, &irql);
            filter->Bus = NULL;
            KeReleaseSpinLock(&filter->Lock, irql);
            PublishSettings(filter, NULL);
            Bus->FilterDevice = NULL;
        }
    }
    ReleaseDistributorLock();
}

} // extern "C"
