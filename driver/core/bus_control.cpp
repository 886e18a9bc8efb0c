// The bus control interface: a control program plugs ports in, unplugs and ejects them, counts
// them and asks the interface version. Every other code is the distributor's.
#include "routines.h"

#include <bus_interface.h>
#include <distributor.h>
#include <port_interface.h>
#include <wdmsec.h>

extern "C" {

BOOLEAN SerialInUse(BusRecord *Bus, ULONG SerialNo);
ULONG CountPorts(BusRecord *Bus);
BOOLEAN ValidHardwareIds(PCWSTR Ids, ULONG Length);
// Unplug and eject: the action a selected port gets, under PortListLock; TRUE when the port
// now waits for a relations query to leave.
typedef BOOLEAN PORT_LEAVE_ROUTINE(PortRecord *Port);

PORT_LEAVE_ROUTINE UnplugOne;
PORT_LEAVE_ROUTINE EjectOne;
NTSTATUS SelectPorts(BusRecord *Bus, PIRP Irp, PORT_LEAVE_ROUTINE *Leave);

} // extern "C"

#pragma alloc_text(PAGE, DispatchBusControl)
#pragma alloc_text(PAGE, PlugInPort)
#pragma alloc_text(PAGE, UnplugPort)
#pragma alloc_text(PAGE, EjectPort)
#pragma alloc_text(PAGE, InitPortRecord)
#pragma alloc_text(PAGE, SerialInUse)
#pragma alloc_text(PAGE, CountPorts)
#pragma alloc_text(PAGE, ValidHardwareIds)

extern "C" {

NTSTATUS DispatchBusControl(BusRecord *Bus, PIRP Irp) {
    PAGED_CODE();
    IncrementOutstanding(Bus);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    NTSTATUS status;
    ULONG_PTR information = 0;
    if (Bus->Header.PnpState == Deleted) {
        status = STATUS_NO_SUCH_DEVICE;
    } else {
        switch (stack->Parameters.DeviceIoControl.IoControlCode) {
            case IOCTL_BUS_PLUGIN_PORT:
                status =
                    inputLength >= PLUGIN_REQUEST_FIXED_SIZE + 2 * sizeof(WCHAR) &&
                            static_cast<PlugInRequest *>(buffer)->Size == PLUGIN_REQUEST_FIXED_SIZE
                        ? PlugInPort(Bus, Irp, inputLength)
                        : STATUS_INVALID_PARAMETER;
                break;
            case IOCTL_BUS_UNPLUG_PORT:
            case IOCTL_BUS_EJECT_PORT:
                if (inputLength != sizeof(PortSelectRequest) ||
                    static_cast<PortSelectRequest *>(buffer)->Size != sizeof(PortSelectRequest))
                    status = STATUS_INVALID_PARAMETER;
                else if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_BUS_UNPLUG_PORT)
                    status = UnplugPort(Bus, Irp);
                else
                    status = EjectPort(Bus, Irp);
                break;
            case IOCTL_BUS_GET_PORT_COUNT:
                if (outputLength < sizeof(ULONG)) {
                    status = STATUS_BUFFER_TOO_SMALL;
                    break;
                }
                *static_cast<PULONG>(buffer) = CountPorts(Bus);
                status = STATUS_SUCCESS;
                information = sizeof(ULONG);
                break;
            case IOCTL_BUS_GET_VERSION:
                if (outputLength < sizeof(ULONG)) {
                    status = STATUS_BUFFER_TOO_SMALL;
                    break;
                }
                *static_cast<PULONG>(buffer) = KESTREL_BUS_VERSION;
                status = STATUS_SUCCESS;
                information = sizeof(ULONG);
                break;
            default:
                status = DispatchDistributorControl(Bus->Header.Self, Irp);
                information = Irp->IoStatus.Information;
                break;
        }
    }
    CompleteRequest(Irp, status, information);
    DecrementOutstanding(Bus);
    return status;
}

// Whether a port outside surprise removal already has this serial. PortListLock is held.
BOOLEAN SerialInUse(BusRecord *Bus, ULONG SerialNo) {
    PAGED_CODE();
    for (PLIST_ENTRY link = Bus->PortList.Flink; link != &Bus->PortList; link = link->Flink) {
        PortRecord *port = CONTAINING_RECORD(link, PortRecord, BusLink);
        if (port->SerialNo == SerialNo && ReadPnpState(&port->Header) != SurpriseRemovePending)
            return TRUE;
    }
    return FALSE;
}

// Every linked port, present or not. PortCount is not the answer: ports the bus orphaned have
// left the list but are still counted there.
ULONG CountPorts(BusRecord *Bus) {
    PAGED_CODE();
    ULONG count = 0;
    ExAcquireFastMutex(&Bus->PortListLock);
    for (PLIST_ENTRY link = Bus->PortList.Flink; link != &Bus->PortList; link = link->Flink)
        ++count;
    ExReleaseFastMutex(&Bus->PortListLock);
    return count;
}

// The IDs become the device's identity towards Plug and Play, which stops the computer on an
// ID it cannot take: every ID up to the list's end must be one it accepts, and the list must
// name at least one, within the sizes the system allows.
BOOLEAN ValidHardwareIds(PCWSTR Ids, ULONG Length) {
    PAGED_CODE();
    if (Length > PLUGIN_MAX_HARDWARE_IDS_LENGTH || Ids[0] == L'\0')
        return FALSE;
    ULONG position = 0;
    while (Ids[position] != L'\0') {
        ULONG start = position;
        for (; Ids[position] != L'\0'; ++position) {
            if (!PLUGIN_ID_CHARACTER_ALLOWED(Ids[position]))
                return FALSE;
        }
        if (position - start > PLUGIN_MAX_ID_LENGTH)
            return FALSE;
        ++position; // the ID's NUL; the list's last two characters are NULs, so this stays inside
    }
    return TRUE;
}

NTSTATUS PlugInPort(BusRecord *Bus, PIRP Irp, ULONG InputLength) {
    PAGED_CODE();
    auto *request = static_cast<PlugInRequest *>(Irp->AssociatedIrp.SystemBuffer);
    ULONG length = (InputLength - PLUGIN_REQUEST_FIXED_SIZE) / sizeof(WCHAR);
    PCWSTR ids = request->HardwareIds;
    if (ids[length - 1] != L'\0' || ids[length - 2] != L'\0' || !ValidHardwareIds(ids, length))
        return STATUS_INVALID_PARAMETER;

    ExAcquireFastMutex(&Bus->PortListLock);
    BOOLEAN inUse = SerialInUse(Bus, request->SerialNo);
    ExReleaseFastMutex(&Bus->PortListLock);
    if (inUse)
        return STATUS_INVALID_PARAMETER;

    WCHAR sddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
    UNICODE_STRING security = RTL_CONSTANT_STRING(sddl);
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDeviceSecure(Bus->Header.Self->DriverObject, PORT_RECORD_SIZE, NULL,
                                           FILE_DEVICE_BUS_EXTENDER,
                                           FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN,
                                           FALSE, &security, &PortClassGuid, &device);
    if (!NT_SUCCESS(status))
        return status;

    auto *port = static_cast<PortRecord *>(device->DeviceExtension);
    port->HardwareIds = static_cast<PWSTR>(
        ExAllocatePoolWithTag(NonPagedPoolNx, length * sizeof(WCHAR), KESTREL_POOL_TAG));
    if (port->HardwareIds == NULL) {
        IoDeleteDevice(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(port->HardwareIds, ids, length * sizeof(WCHAR));
    port->SerialNo = request->SerialNo;
    status = InitPortRecord(device, Bus);
    if (!NT_SUCCESS(status))
        return status;
    IoInvalidateDeviceRelations(Bus->UnderlyingPdo, BusRelations);
    return status;
}

NTSTATUS InitPortRecord(PDEVICE_OBJECT PortDevice, BusRecord *Bus) {
    PAGED_CODE();
    auto *port = static_cast<PortRecord *>(PortDevice->DeviceExtension);
    port->Header.IsBus = FALSE;
    port->Header.IsFilter = FALSE;
    port->Header.Self = PortDevice;
    port->Present = TRUE;
    port->ReportedMissing = FALSE;
    port->Reported = FALSE;
    port->ParentBus = Bus->Header.Self;
    KeInitializeSpinLock(&port->QueueLock);
    port->Puts.Initialize();
    port->CurrentRead = port->CurrentWait = NULL;
    port->AbortRead = port->AbortWait = FALSE;
    port->RequestsEnded = FALSE;

    // A port without its workers or its storage would keep its requests for ever: it is not
    // built at all.
    NTSTATUS status = StartWaitWorker(PortDevice);
    if (NT_SUCCESS(status))
        status = StartReadWorker(PortDevice);
    if (NT_SUCCESS(status) && !port->Receive.Initialize())
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status)) {
        DestroyPort(PortDevice, port);
        return status;
    }

    port->Header.PnpState = port->Header.PreviousPnpState = NotStarted;
    port->Header.DevicePowerState = PowerDeviceD3;
    port->Header.SystemPowerState = PowerSystemWorking;
    PortDevice->Flags |= DO_POWER_PAGABLE;
    // Once linked, the port can be in the next relations reply at once, and a device still
    // initialising must never reach Plug and Play.
    PortDevice->Flags &= ~DO_DEVICE_INITIALIZING;

    // The serial is tested again in the same hold that links the port, so that two plug-ins of
    // one serial cannot both pass the first test.
    ExAcquireFastMutex(&Bus->PortListLock);
    BOOLEAN inUse = SerialInUse(Bus, port->SerialNo);
    if (!inUse) {
        LinkPortLocked(Bus, port);
        ++Bus->PortCount;
    }
    ExReleaseFastMutex(&Bus->PortListLock);
    if (inUse) {
        DestroyPort(PortDevice, port);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// The walk and its two actions are resident: they run under PortListLock, and the eject calls
// into Plug and Play from there.

// Unplugging only clears the presence the relations query reports.
BOOLEAN UnplugOne(PortRecord *Port) {
    Port->Present = FALSE;
    return TRUE;
}

// Plug and Play ejects only devices it knows, and it knows a port once it has sent it a request
// (a relations reply alone may still be on its way to it): any other port leaves as an unplugged
// one does, at the next relations query, and one already left out is on its way.
BOOLEAN EjectOne(PortRecord *Port) {
    if (!Port->Reported)
        return UnplugOne(Port);
    if (!Port->ReportedMissing)
        IoRequestDeviceEject(Port->Header.Self);
    return FALSE;
}

// Gives every port the request means (serial 0: every port) its way out.
NTSTATUS SelectPorts(BusRecord *Bus, PIRP Irp, PORT_LEAVE_ROUTINE *Leave) {
    ULONG serial = static_cast<PortSelectRequest *>(Irp->AssociatedIrp.SystemBuffer)->SerialNo;
    ExAcquireFastMutex(&Bus->PortListLock);
    if (Bus->PortCount == 0) {
        ExReleaseFastMutex(&Bus->PortListLock);
        return STATUS_NO_SUCH_DEVICE;
    }
    BOOLEAN matched = FALSE;
    BOOLEAN invalidate = FALSE;
    for (PLIST_ENTRY link = Bus->PortList.Flink; link != &Bus->PortList; link = link->Flink) {
        PortRecord *port = CONTAINING_RECORD(link, PortRecord, BusLink);
        if (serial != 0 && port->SerialNo != serial)
            continue;
        matched = TRUE;
        invalidate |= Leave(port);
        if (serial != 0)
            break;
    }
    ExReleaseFastMutex(&Bus->PortListLock);
    if (invalidate)
        IoInvalidateDeviceRelations(Bus->UnderlyingPdo, BusRelations);
    return matched ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS UnplugPort(BusRecord *Bus, PIRP Irp) {
    PAGED_CODE();
    return SelectPorts(Bus, Irp, UnplugOne);
}

NTSTATUS EjectPort(BusRecord *Bus, PIRP Irp) {
    PAGED_CODE();
    return SelectPorts(Bus, Irp, EjectOne);
}

} // extern "C"
