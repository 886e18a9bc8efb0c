// KestrelProbe.sys: a filter for Kestrel's tests, installed on the bus device's stack above the
// bus (UpperFilters), below it (LowerFilters), or both; each instance knows which it is from the
// stack it finds at AddDevice. Above, it is what programs reach first on the bus's handle: it
// takes its own control codes (kestrel_probe_control.h) and otherwise passes everything on.
// Below, it holds, pends or fails what the flags say. Both log every request they receive, so
// that tests can see what reached the bus's lower device and what came back.
#include <ntddk.h>
#include <ntstrsafe.h>

#include <bus_interface.h>

#include "kestrel_probe_control.h"
#include "power.h"
#include "request_names.h"

namespace {

constexpr ULONG kTag = 'borP'; // "Prob"

struct Probe {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT Lower;
    BOOLEAN Upper;
    PDEVICE_RELATIONS GivenList; // the list put into the relations request now going down
};

// Shared by both instances (one driver, one image).
volatile LONG g_flags;
KEVENT g_release; // notification: set by the release, cleared when the flags change
PIRP volatile g_pendedStart;
Probe *g_pendedStartProbe;

LONG Flags() {
    return InterlockedOr(&g_flags, 0);
}

const char *Who(const Probe *probe) {
    return probe->Upper ? "upper" : "lower";
}

const char *MajorName(UCHAR major) {
    switch (major) {
        case IRP_MJ_CREATE:
            return "CREATE";
        case IRP_MJ_CLOSE:
            return "CLOSE";
        case IRP_MJ_READ:
            return "READ";
        case IRP_MJ_WRITE:
            return "WRITE";
        case IRP_MJ_QUERY_INFORMATION:
            return "QUERY_INFORMATION";
        case IRP_MJ_FLUSH_BUFFERS:
            return "FLUSH_BUFFERS";
        case IRP_MJ_DEVICE_CONTROL:
            return "DEVICE_CONTROL";
        case IRP_MJ_CLEANUP:
            return "CLEANUP";
        case IRP_MJ_POWER:
            return "POWER";
        case IRP_MJ_SYSTEM_CONTROL:
            return "SYSTEM_CONTROL";
        case IRP_MJ_PNP:
            return "PNP";
        default:
            return nullptr;
    }
}

void Describe(PIO_STACK_LOCATION stack, PSTR text, size_t size) {
    if (stack->MajorFunction == IRP_MJ_PNP) {
        testdrv::DescribePnp(stack, text, size);
    } else if (stack->MajorFunction == IRP_MJ_POWER) {
        testdrv::DescribePower(stack, text, size);
    } else if (const char *name = MajorName(stack->MajorFunction)) {
        RtlStringCbCopyA(text, size, name);
    } else {
        RtlStringCbPrintfA(text, size, "MJ_0x%02X", stack->MajorFunction);
    }
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS PassDown(Probe *probe, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(probe->Lower, irp);
}

// ---------------------------------------------------------------------------------------------
// Requests the probe sends itself

NTSTATUS SignalSent(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED; // the probe's own request: freed by the sender
}

// Sends the device below one request of the kind asked for and waits for its completion.
NTSTATUS SendToLower(Probe *probe, UCHAR major, UCHAR minor, ULONG_PTR *information) {
    *information = 0;
    PIRP irp = IoAllocateIrp(probe->Lower->StackSize, FALSE);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    DEVICE_CAPABILITIES capabilities;
    RtlZeroMemory(&capabilities, sizeof(capabilities));
    capabilities.Size = sizeof(capabilities);
    capabilities.Version = 1;
    capabilities.Address = 0xFFFFFFFF;
    capabilities.UINumber = 0xFFFFFFFF;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);

    irp->IoStatus.Status = STATUS_NOT_SUPPORTED; // as Plug and Play and power requests start
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    if (major == IRP_MJ_PNP && minor == IRP_MN_QUERY_CAPABILITIES)
        next->Parameters.DeviceCapabilities.Capabilities = &capabilities;
    if (major == IRP_MJ_DEVICE_CONTROL) {
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_BUS_GET_VERSION;
        next->Parameters.DeviceIoControl.OutputBufferLength = sizeof(ULONG);
        irp->AssociatedIrp.SystemBuffer = &capabilities; // room for the answer
    }
    if (major == IRP_MJ_POWER) {
        next->Parameters.Power.Type = SystemPowerState;
        next->Parameters.Power.State.SystemState = PowerSystemWorking;
        next->Parameters.Power.ShutdownType = PowerActionNone;
    }
    IoSetCompletionRoutine(irp, SignalSent, &done, TRUE, TRUE, TRUE);
    if (major == IRP_MJ_POWER)
        PoCallDriver(probe->Lower, irp);
    else
        IoCallDriver(probe->Lower, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

// What a driver above may still send a bus whose removal has just come back up.
void SendAfterRemove(Probe *probe) {
    static const struct {
        UCHAR Major;
        UCHAR Minor;
    } kinds[] = {
        {IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES},
        {IRP_MJ_POWER, IRP_MN_QUERY_POWER},
        {IRP_MJ_CREATE, 0},
        {IRP_MJ_CLEANUP, 0},
        {IRP_MJ_CLOSE, 0},
        {IRP_MJ_FLUSH_BUFFERS, 0},
        {IRP_MJ_SYSTEM_CONTROL, 0},
        {IRP_MJ_DEVICE_CONTROL, 0},
    };
    for (const auto &kind : kinds) {
        ULONG_PTR information;
        NTSTATUS status = SendToLower(probe, kind.Major, kind.Minor, &information);
        DbgPrint("KestrelProbe: upper after remove %s -> %08X\n", MajorName(kind.Major), status);
    }
}

// ---------------------------------------------------------------------------------------------
// What the lower probe holds

void Release() {
    KeSetEvent(&g_release, IO_NO_INCREMENT, FALSE);
    auto *start = static_cast<PIRP>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&g_pendedStart), nullptr));
    if (start == nullptr)
        return;
    Probe *probe = g_pendedStartProbe;
    DbgPrint("KestrelProbe: lower START_DEVICE released\n");
    IoCopyCurrentIrpStackLocationToNext(start);
    IoCallDriver(probe->Lower, start);
}

NTSTATUS PendStart(Probe *probe, PIRP irp) {
    IoMarkIrpPending(irp);
    g_pendedStartProbe = probe;
    // Published before the line is logged: a test that saw the line may release it at once.
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&g_pendedStart), irp);
    DbgPrint("KestrelProbe: lower START_DEVICE pending\n");
    return STATUS_PENDING;
}

// ---------------------------------------------------------------------------------------------
// Plug and Play

NTSTATUS UpperPnpDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto *probe = static_cast<Probe *>(context);
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    char text[128];
    testdrv::DescribePnp(stack, text, sizeof(text));
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS &&
        stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
        auto *list = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
        PDEVICE_RELATIONS given = probe->GivenList;
        probe->GivenList = nullptr;
        DbgPrint("KestrelProbe: upper %s -> %08X count %u %s\n", text, status,
                 list ? list->Count : 0,
                 !list           ? "no list"
                 : list == given ? "previous"
                                 : "new");
        // Plug and Play reads no list from a failed query: the one who put it there frees it.
        if (!NT_SUCCESS(status) && list != nullptr && list == given) {
            ExFreePool(list);
            irp->IoStatus.Information = 0;
        }
    } else {
        DbgPrint("KestrelProbe: upper %s -> %08X\n", text, status);
    }
    return STATUS_CONTINUE_COMPLETION;
}

// Ejects every port through the bus's own control code, as a control program would.
void EjectAll(Probe *probe) {
    PortSelectRequest request = {sizeof(PortSelectRequest), 0, {0, 0}};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result;
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_BUS_EJECT_PORT, probe->Lower, &request,
                                             sizeof(request), nullptr, 0, FALSE, &done, &result);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp != nullptr) {
        status = IoCallDriver(probe->Lower, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = result.Status;
        }
    }
    DbgPrint("KestrelProbe: upper eject all -> %08X\n", status);
}

NTSTATUS SignalReturned(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED; // the probe completes it once it is done
}

// The relations query comes back to the probe, which ejects the ports it names before passing
// it on up.
NTSTATUS RelationsThenEject(Probe *probe, PIRP irp) {
    KEVENT returned;
    KeInitializeEvent(&returned, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalReturned, &returned, TRUE, TRUE, TRUE);
    if (IoCallDriver(probe->Lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&returned, Executive, KernelMode, FALSE, nullptr);
    EjectAll(probe);
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS Remove(Probe *probe, PIRP irp) {
    NTSTATUS status = PassDown(probe, irp);
    if (probe->Upper && (Flags() & PROBE_SEND_AFTER_REMOVE))
        SendAfterRemove(probe);
    IoDetachDevice(probe->Lower);
    IoDeleteDevice(probe->Self);
    return status;
}

NTSTATUS UpperPnp(Probe *probe, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE)
        return Remove(probe, irp);
    bool busRelations = stack->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS &&
                        stack->Parameters.QueryDeviceRelations.Type == BusRelations;
    if (busRelations &&
        (InterlockedAnd(&g_flags, ~PROBE_EJECT_AFTER_RELATIONS) & PROBE_EJECT_AFTER_RELATIONS))
        return RelationsThenEject(probe, irp);
    if (busRelations && irp->IoStatus.Information == 0 && (Flags() & PROBE_PREVIOUS_LIST)) {
        auto *list = static_cast<PDEVICE_RELATIONS>(
            ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTag));
        if (list == nullptr)
            return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        list->Count = 0;
        probe->GivenList = list;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, UpperPnpDone, probe, TRUE, TRUE, TRUE);
    return IoCallDriver(probe->Lower, irp);
}

NTSTATUS LowerPnp(Probe *probe, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE:
            if (Flags() & PROBE_FAIL_START)
                return Complete(irp, STATUS_UNSUCCESSFUL);
            if (Flags() & PROBE_PEND_START)
                return PendStart(probe, irp);
            return PassDown(probe, irp);
        case IRP_MN_REMOVE_DEVICE:
            return Remove(probe, irp);
        default:
            return PassDown(probe, irp);
    }
}

// ---------------------------------------------------------------------------------------------
// The upper probe's control codes

NTSTATUS UpperControl(Probe *probe, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_PROBE_SET_FLAGS:
            if (in < sizeof(ULONG))
                return Complete(irp, STATUS_INVALID_PARAMETER);
            KeClearEvent(&g_release);
            InterlockedExchange(&g_flags, *static_cast<LONG *>(buffer));
            return Complete(irp, STATUS_SUCCESS);
        case IOCTL_PROBE_SEND: {
            if (in < sizeof(PROBE_SEND) || out < sizeof(PROBE_RESULT))
                return Complete(irp, STATUS_INVALID_PARAMETER);
            PROBE_SEND send = *static_cast<PPROBE_SEND>(buffer);
            ULONG_PTR information;
            PROBE_RESULT result;
            result.Status =
                SendToLower(probe, send.MajorFunction, send.MinorFunction, &information);
            result.Information = static_cast<ULONG>(information);
            *static_cast<PPROBE_RESULT>(buffer) = result;
            return Complete(irp, STATUS_SUCCESS, sizeof(PROBE_RESULT));
        }
        case IOCTL_PROBE_RELEASE:
            Release();
            return Complete(irp, STATUS_SUCCESS);
        case IOCTL_PROBE_INVALIDATE:
            IoInvalidateDeviceRelations(probe->Pdo, BusRelations);
            return Complete(irp, STATUS_SUCCESS);
        default:
            return PassDown(probe, irp);
    }
}

// ---------------------------------------------------------------------------------------------
// Dispatch

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto *probe = static_cast<Probe *>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    char text[128];
    Describe(stack, text, sizeof(text));
    DbgPrint("KestrelProbe: %s %s\n", Who(probe), text);
    switch (stack->MajorFunction) {
        case IRP_MJ_PNP:
            return probe->Upper ? UpperPnp(probe, irp) : LowerPnp(probe, irp);
        case IRP_MJ_POWER:
            return testdrv::PassPowerDown(probe->Lower, irp);
        case IRP_MJ_DEVICE_CONTROL:
            if (probe->Upper)
                return UpperControl(probe, irp);
            break;
        case IRP_MJ_SYSTEM_CONTROL:
            if (!probe->Upper && (Flags() & PROBE_HOLD_SYSTEM_CONTROL)) {
                DbgPrint("KestrelProbe: lower SYSTEM_CONTROL held\n");
                KeWaitForSingleObject(&g_release, Executive, KernelMode, FALSE, nullptr);
                DbgPrint("KestrelProbe: lower SYSTEM_CONTROL released\n");
            }
            break;
        default:
            break;
    }
    return PassDown(probe, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(Probe), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto *probe = static_cast<Probe *>(device->DeviceExtension);
    RtlZeroMemory(probe, sizeof(*probe));
    probe->Self = device;
    probe->Pdo = pdo;
    // Lower filters are added before the function driver, upper ones after it.
    probe->Upper = IoGetAttachedDevice(pdo) != pdo;
    probe->Lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (probe->Lower == nullptr) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->DeviceType = probe->Lower->DeviceType;
    device->Characteristics = probe->Lower->Characteristics;
    device->Flags |= probe->Lower->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    DbgPrint("KestrelProbe: %s AddDevice\n", Who(probe));
    return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT) {}

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    InterlockedExchange(&g_flags, 0);
    KeInitializeEvent(&g_release, NotificationEvent, FALSE);
    g_pendedStart = nullptr;
    g_pendedStartProbe = nullptr;
    for (PDRIVER_DISPATCH &routine : DriverObject->MajorFunction)
        routine = Dispatch;
    DriverObject->DriverUnload = Unload;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}
