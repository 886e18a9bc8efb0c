// The distributor's control codes on the bus device: attach and detach the real-port filter,
// apply a settings block or the routing alone, stop distribution, count filters and report the
// filter's state. All run at PASSIVE_LEVEL, one at a time under DistributorLock.
#include "distributor.h"

extern "C" {

// A synchronization event resets itself when it satisfies a wait, so each set lets one waiter in.
KEVENT DistributorLock;

NTSTATUS AttachFilter(BusRecord *Bus, PIRP Irp, ULONG InputLength);
NTSTATUS DetachFilter(BusRecord *Bus);
NTSTATUS ApplySettings(BusRecord *Bus, PIRP Irp, ULONG InputLength, BOOLEAN RoutingOnly);
NTSTATUS ReportValue(PIRP Irp, ULONG OutputLength, ULONG Value);
ULONG FilterStateValueOf(BusRecord *Bus);

} // extern "C"

#pragma alloc_text(INIT, InitializeDistributor)
#pragma alloc_text(PAGE, AcquireDistributorLock)
#pragma alloc_text(PAGE, ReleaseDistributorLock)
#pragma alloc_text(PAGE, DispatchDistributorControl)
#pragma alloc_text(PAGE, AttachFilter)
#pragma alloc_text(PAGE, DetachFilter)
#pragma alloc_text(PAGE, ApplySettings)
#pragma alloc_text(PAGE, ReportValue)
#pragma alloc_text(PAGE, FilterStateValueOf)

extern "C" {

VOID InitializeDistributor() {
    KeInitializeEvent(&DistributorLock, SynchronizationEvent, TRUE);
    InitializeRealPortWrites();
}

VOID AcquireDistributorLock() {
    PAGED_CODE();
    KeEnterCriticalRegion();
    KeWaitForSingleObject(&DistributorLock, Executive, KernelMode, FALSE, NULL);
}

VOID ReleaseDistributorLock() {
    PAGED_CODE();
    KeSetEvent(&DistributorLock, IO_NO_INCREMENT, FALSE);
    KeLeaveCriticalRegion();
}

NTSTATUS DispatchDistributorControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    Irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL)
        return STATUS_INVALID_PARAMETER;
    auto *bus = static_cast<BusRecord *>(DeviceObject->DeviceExtension);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    NTSTATUS status;
    AcquireDistributorLock();
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_DISTRIBUTOR_ATTACH_FILTER:
            status = AttachFilter(bus, Irp, in);
            break;
        case IOCTL_DISTRIBUTOR_DETACH_FILTER:
            status = DetachFilter(bus);
            break;
        case IOCTL_DISTRIBUTOR_SET_SETTINGS:
            status = ApplySettings(bus, Irp, in, FALSE);
            break;
        case IOCTL_DISTRIBUTOR_SET_ROUTING:
            status = ApplySettings(bus, Irp, in, TRUE);
            break;
        case IOCTL_DISTRIBUTOR_STOP:
            if (FilterAttached && bus->FilterDevice != NULL) {
                PublishSettings(static_cast<FilterRecord *>(bus->FilterDevice->DeviceExtension),
                                NULL);
                status = STATUS_SUCCESS;
            } else {
                status = STATUS_DEVICE_DOES_NOT_EXIST;
            }
            break;
        case IOCTL_DISTRIBUTOR_GET_FILTER_COUNT:
            status = ReportValue(Irp, out, static_cast<ULONG>(AttachedFilterCount));
            break;
        case IOCTL_DISTRIBUTOR_GET_FILTER_STATE:
            status = ReportValue(Irp, out, FilterStateValueOf(bus));
            break;
        default:
            status = STATUS_INVALID_PARAMETER;
            break;
    }
    ReleaseDistributorLock();
    if (!NT_SUCCESS(status))
        Irp->IoStatus.Information = 0;
    return status;
}

NTSTATUS AttachFilter(BusRecord *Bus, PIRP Irp, ULONG InputLength) {
    PAGED_CODE();
    // The count covers the whole driver, so a filter attached through one bus also refuses an
    // attach on another.
    if (AttachedFilterCount > 0)
        return STATUS_DEVICE_ALREADY_ATTACHED;
    // The name must end within the input; an empty input has no buffer at all.
    const CHAR *input = static_cast<const CHAR *>(Irp->AssociatedIrp.SystemBuffer);
    if (input == NULL || InputLength == 0)
        return STATUS_INVALID_PARAMETER;
    ULONG length = 0;
    while (length < InputLength && input[length] != '\0')
        ++length;
    // Reaching InputLength means no terminator was found. The upper bound keeps length + 1 within
    // a USHORT: 65534 gives a MaximumLength of 65535, while 65535 would wrap to 0.
    if (length == InputLength || length > MAXUSHORT - 1)
        return STATUS_INVALID_PARAMETER;
    ANSI_STRING ansi;
    ansi.Buffer = const_cast<PCHAR>(input);
    ansi.Length = static_cast<USHORT>(length);
    ansi.MaximumLength = static_cast<USHORT>(length + 1);
    UNICODE_STRING name;
    // TRUE makes the routine allocate the Unicode buffer, which is freed below whether or not
    // CreateFilter succeeds. A failed conversion leaves nothing to free.
    NTSTATUS status = RtlAnsiStringToUnicodeString(&name, &ansi, TRUE);
    if (!NT_SUCCESS(status))
        return status;
    status = CreateFilter(Bus->DriverObjectRef, &name, Bus, Irp->RequestorMode);
    RtlFreeUnicodeString(&name);
    // RouteWrite routes the writes of ports 1 to 8 only while this count is not zero, so a failed
    // attach must not raise it.
    if (NT_SUCCESS(status))
        ++AttachedFilterCount;
    return status;
}

NTSTATUS DetachFilter(BusRecord *Bus) {
    PAGED_CODE();
    if (!FilterAttached || Bus->FilterDevice == NULL)
        return STATUS_DEVICE_DOES_NOT_EXIST;
    auto *filter = static_cast<FilterRecord *>(Bus->FilterDevice->DeviceExtension);
    if (filter->LowerDevice == NULL)
        return STATUS_DEVICE_DOES_NOT_EXIST;
    // A device above the filter would be left pointing at a deleted device.
    if (filter->Self->AttachedDevice != NULL)
        return STATUS_INVALID_DEVICE_STATE;
    return TearDownFilterLocked(filter) ? STATUS_SUCCESS : STATUS_DEVICE_DOES_NOT_EXIST;
}

NTSTATUS ApplySettings(BusRecord *Bus, PIRP Irp, ULONG InputLength, BOOLEAN RoutingOnly) {
    PAGED_CODE();
    auto *block = static_cast<DistributorSettings *>(Irp->AssociatedIrp.SystemBuffer);
    if (InputLength < sizeof(DistributorSettings) || block == NULL)
        return STATUS_INVALID_PARAMETER;
    ApplyRouting(Bus, block);
    if (!RoutingOnly) {
        if (!FilterAttached || Bus->FilterDevice == NULL)
            return STATUS_DEVICE_DOES_NOT_EXIST;
        auto *filter = static_cast<FilterRecord *>(Bus->FilterDevice->DeviceExtension);
        PublishSettings(filter, block);
    }
    Irp->IoStatus.Information = sizeof(DistributorSettings);
    return STATUS_SUCCESS;
}

NTSTATUS ReportValue(PIRP Irp, ULONG OutputLength, ULONG Value) {
    PAGED_CODE();
    if (OutputLength < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    PVOID output = Irp->MdlAddress != NULL
                       ? MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority)
                       : NULL;
    if (output == NULL)
        return STATUS_INVALID_PARAMETER;
    // The caller's buffer, mapped as it lies: it need not be aligned.
    RtlCopyMemory(output, &Value, sizeof Value);
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// The first two results stand alone; after them the value is a set of flags.
ULONG FilterStateValueOf(BusRecord *Bus) {
    PAGED_CODE();
    if (!FilterAttached || Bus->FilterDevice == NULL)
        return DISTRIBUTOR_STATE_NO_FILTER;
    auto *filter = static_cast<FilterRecord *>(Bus->FilterDevice->DeviceExtension);
    if (filter->LowerDevice == NULL)
        return DISTRIBUTOR_STATE_NOT_ATTACHED;
    // Zero means attached, idle and with nothing above. With settings applied and another device
    // on top, the result is BUSY and DEVICE_ABOVE together, even if no request is outstanding.
    ULONG value = 0;
    if (filter->OutstandingRequests != 0 || filter->SettingsPresent)
        value |= DISTRIBUTOR_STATE_BUSY;
    // While this flag is reported, DetachFilter refuses with STATUS_INVALID_DEVICE_STATE.
    if (filter->Self->AttachedDevice != NULL)
        value |= DISTRIBUTOR_STATE_DEVICE_ABOVE;
    return value;
}

} // extern "C"
