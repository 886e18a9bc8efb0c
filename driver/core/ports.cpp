// Port devices: their release, and their answers to Plug and Play and power as the bottom of
// their own device stacks. A port completes every such request itself and passes none down.
#include "routines.h"

#include <distributor.h>
#include <ntstrsafe.h>
#include <port_interface.h>

extern "C" {

NTSTATUS RemovePort(PortRecord *Port, PIRP Irp);
NTSTATUS ReportTargetRelation(PortRecord *Port, PIRP Irp);
NTSTATUS ReportPortId(PortRecord *Port, PIRP Irp);
NTSTATUS ReportPortText(PortRecord *Port, PIRP Irp);
NTSTATUS ReportBusInformation(PIRP Irp);
NTSTATUS ReportCapabilities(PortRecord *Port, PIRP Irp);
NTSTATUS ReportInterface(PortRecord *Port, PIRP Irp);
VOID SetPortFlag(PortRecord *Port, BOOLEAN *Flag, BOOLEAN Value);

// The identity texts are formatted by resident code.
VOID FormatInstanceId(PWSTR Buffer, SIZE_T Chars, ULONG SerialNo);
VOID FormatDescription(PWSTR Buffer, SIZE_T Chars, ULONG SerialNo);

// The interface's routines run at any IRQL.
VOID PortInterfaceReference(PVOID Context);
VOID PortInterfaceDereference(PVOID Context);
BOOLEAN PortGetValue(PVOID Context, PUCHAR Value);
BOOLEAN PortCheck(PVOID Context, PVOID Argument);

} // extern "C"

#pragma alloc_text(PAGE, DestroyPort)
#pragma alloc_text(PAGE, DispatchPortPnp)
#pragma alloc_text(PAGE, DeletedPortPnpStatus)
#pragma alloc_text(PAGE, QueryParentCapabilities)
#pragma alloc_text(PAGE, RemovePort)
#pragma alloc_text(PAGE, ReportTargetRelation)
#pragma alloc_text(PAGE, ReportPortId)
#pragma alloc_text(PAGE, ReportPortText)
#pragma alloc_text(PAGE, ReportBusInformation)
#pragma alloc_text(PAGE, ReportCapabilities)
#pragma alloc_text(PAGE, SetPortFlag)

namespace {

// Every port's compatible IDs: one ID and the list's closing NUL.
const WCHAR CompatibleIds[] = L"{B2B09CEF-9819-469a-984E-5B28CD07D0BF}\\CompatiblePlover\0";

// Room for any 32-bit serial in "%02d" with its NUL.
constexpr SIZE_T InstanceIdChars = 12;
// The two prefixes of the description and the serial.
constexpr SIZE_T DescriptionChars = 24;

// Takes a size in bytes, so callers multiply their character counts by sizeof(WCHAR). A successful
// reply goes out through IoStatus.Information and is Plug and Play's to free. Null means the pool
// is exhausted, and each caller must test for it.
PWSTR AllocateReply(SIZE_T bytes) {
    return static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, KESTREL_POOL_TAG));
}

} // namespace

extern "C" {

NTSTATUS DestroyPort(PDEVICE_OBJECT PortDevice, PortRecord *Port) {
    PAGED_CODE();
    // A put that took the port before it left the list finishes with its ring first.
    Port->Puts.Drain();
    if (Port->HardwareIds != NULL) {
        ExFreePoolWithTag(Port->HardwareIds, KESTREL_POOL_TAG);
        Port->HardwareIds = NULL;
        StopWaitWorker(PortDevice);
        StopReadWorker(PortDevice);
        Port->Receive.Free();
        ForgetPortHandles(Port);
    }
    IoDeleteDevice(PortDevice);
    return STATUS_SUCCESS;
}

NTSTATUS DispatchPortPnp(PortRecord *Port, PIRP Irp) {
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = Irp->IoStatus.Status; // what the request carries stays unless answered
    // A request from Plug and Play means it has the port's device node: from now on the port
    // may be ejected through it.
    if (!Port->Reported)
        SetPortFlag(Port, &Port->Reported, TRUE);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
            Port->Header.DevicePowerState = PowerDeviceD0;
            SetPnpState(&Port->Header, Started);
            AcceptPortRequests(Port);
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_REMOVE_DEVICE:
            if (InterlockedCompareExchange(&Port->InterfaceRefs, 0, 0) != 0) {
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            SetPnpState(&Port->Header, RemovePending);
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_REMOVE_DEVICE:
            return RemovePort(Port, Irp);
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            if (Port->Header.PnpState == RemovePending)
                RestorePnpState(&Port->Header);
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_STOP_DEVICE:
            SetPnpState(&Port->Header, Stopped);
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_STOP_DEVICE:
            SetPnpState(&Port->Header, StopPending);
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_CANCEL_STOP_DEVICE:
            if (Port->Header.PnpState == StopPending)
                RestorePnpState(&Port->Header);
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation)
                return ReportTargetRelation(Port, Irp);
            break;
        case IRP_MN_QUERY_INTERFACE:
            return ReportInterface(Port, Irp);
        case IRP_MN_QUERY_CAPABILITIES:
            return ReportCapabilities(Port, Irp);
        case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
            status = STATUS_SUCCESS; // no resources, and no list
            break;
        case IRP_MN_QUERY_DEVICE_TEXT:
            return ReportPortText(Port, Irp);
        case IRP_MN_EJECT:
            SetPortFlag(Port, &Port->Present, FALSE);
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_ID:
            return ReportPortId(Port, Irp);
        case IRP_MN_QUERY_BUS_INFORMATION:
            return ReportBusInformation(Irp);
        case IRP_MN_DEVICE_USAGE_NOTIFICATION:
            status = STATUS_UNSUCCESSFUL; // no paging, dump or hibernation file on a port
            break;
        case IRP_MN_SURPRISE_REMOVAL:
            SetPnpState(&Port->Header, SurpriseRemovePending);
            EndPortRequests(Port);
            status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    return CompleteRequestKeepInformation(Irp, status);
}

// The port is gone, but Plug and Play may still send it a request that must not fail: when an
// eject follows an unplug, the eject's remove deletes the port and the relations query after it
// brings a second one. Those succeed and change nothing; any other request is refused.
NTSTATUS DeletedPortPnpStatus(PIRP Irp) {
    PAGED_CODE();
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            return STATUS_SUCCESS;
        default:
            return STATUS_NO_SUCH_DEVICE;
    }
}

// A port left out of the relations goes for good; a present one only stops being started (a
// disable or a driver update), keeping its storage and workers.
NTSTATUS RemovePort(PortRecord *Port, PIRP Irp) {
    PAGED_CODE();
    EndPortRequests(Port);
    // An unplug may change them meanwhile, under the bus's PortListLock.
    BOOLEAN missing, present;
    if (Port->ParentBus != NULL) {
        auto *bus = static_cast<BusRecord *>(Port->ParentBus->DeviceExtension);
        ExAcquireFastMutex(&bus->PortListLock);
        missing = Port->ReportedMissing;
        present = Port->Present;
        ExReleaseFastMutex(&bus->PortListLock);
    } else {
        missing = Port->ReportedMissing;
        present = Port->Present;
    }
    if (missing) {
        SetPnpState(&Port->Header, Deleted);
        if (Port->ParentBus != NULL) {
            auto *bus = static_cast<BusRecord *>(Port->ParentBus->DeviceExtension);
            ExAcquireFastMutex(&bus->PortListLock);
            UnlinkPortLocked(bus, Port);
            --bus->PortCount;
            ExReleaseFastMutex(&bus->PortListLock);
        }
        DestroyPort(Port->Header.Self, Port);
    } else if (present) {
        SetPnpState(&Port->Header, NotStarted);
    }
    return CompleteRequestKeepInformation(Irp, STATUS_SUCCESS);
}

// Changes a flag the bus side reads under its PortListLock, under that lock while the port has
// a bus.
VOID SetPortFlag(PortRecord *Port, BOOLEAN *Flag, BOOLEAN Value) {
    PAGED_CODE();
    PDEVICE_OBJECT parent = Port->ParentBus;
    if (parent == NULL) {
        *Flag = Value;
        return;
    }
    auto *bus = static_cast<BusRecord *>(parent->DeviceExtension);
    // A fast mutex raises to APC_LEVEL and cannot be taken above it, nor again by a thread that
    // holds it, so callers must not already own PortListLock.
    ExAcquireFastMutex(&bus->PortListLock);
    *Flag = Value;
    ExReleaseFastMutex(&bus->PortListLock);
}

NTSTATUS ReportTargetRelation(PortRecord *Port, PIRP Irp) {
    PAGED_CODE();
    auto *relations = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), KESTREL_POOL_TAG));
    if (relations == NULL)
        return CompleteRequestKeepInformation(Irp, STATUS_INSUFFICIENT_RESOURCES);
    // DEVICE_RELATIONS has room for one object built in, so the plain structure size is enough for
    // this single entry.
    relations->Count = 1;
    relations->Objects[0] = Port->Header.Self;
    ObReferenceObject(Port->Header.Self); // dropped by Plug and Play
    return CompleteRequest(Irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
}

// Picks a source text and its length in characters, closing NULs included, then copies it into a
// block Plug and Play can free. The instance ID is formatted straight into its own block, and
// unknown ID types go back with the status they came with.
NTSTATUS ReportPortId(PortRecord *Port, PIRP Irp) {
    PAGED_CODE();
    PCWSTR source;
    SIZE_T chars;
    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
        case BusQueryHardwareIDs:
            // The whole list up to its closing NUL; Plug and Play takes the first as device ID.
            source = Port->HardwareIds;
            // The inner loop crosses one ID and the step after it crosses that ID's NUL; the last
            // increment counts the closing NUL. For A, NUL, B, C, NUL, NUL the count goes 2, 5,
            // then 6. An empty list gives 1. A list without its second NUL would be read past its
            // end.
            chars = 0;
            while (source[chars] != L'\0') {
                while (source[chars] != L'\0')
                    ++chars;
                ++chars;
            }
            ++chars;
            break;
        case BusQueryCompatibleIDs:
            source = CompatibleIds;
            // The array size counts both the NUL written in the literal and the one the language
            // adds, which together end a multi-string.
            chars = RTL_NUMBER_OF(CompatibleIds);
            break;
        case BusQueryInstanceID: {
            PWSTR id = AllocateReply(InstanceIdChars * sizeof(WCHAR));
            if (id == NULL)
                return CompleteRequestKeepInformation(Irp, STATUS_INSUFFICIENT_RESOURCES);
            FormatInstanceId(id, InstanceIdChars, Port->SerialNo);
            return CompleteRequest(Irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(id));
        }
        default:
            return CompleteRequestKeepInformation(Irp, Irp->IoStatus.Status);
    }
    PWSTR reply = AllocateReply(chars * sizeof(WCHAR));
    if (reply == NULL)
        return CompleteRequestKeepInformation(Irp, STATUS_INSUFFICIENT_RESOURCES);
    // A copy is needed because Plug and Play frees what it receives, while the source is the
    // port's own block or a constant.
    RtlCopyMemory(reply, source, chars * sizeof(WCHAR));
    return CompleteRequest(Irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(reply));
}

NTSTATUS ReportPortText(PortRecord *Port, PIRP Irp) {
    PAGED_CODE();
    // Only the description is answered; another text type, such as location, keeps its status and
    // information.
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryDeviceText.DeviceTextType !=
        DeviceTextDescription)
        return CompleteRequestKeepInformation(Irp, Irp->IoStatus.Status);
    if (Irp->IoStatus.Information != 0) // a text from above stays
        return CompleteRequestKeepInformation(Irp, STATUS_SUCCESS);
    PWSTR text = AllocateReply(DescriptionChars * sizeof(WCHAR));
    if (text == NULL)
        return CompleteRequestKeepInformation(Irp, STATUS_INSUFFICIENT_RESOURCES);
    FormatDescription(text, DescriptionChars, Port->SerialNo);
    return CompleteRequest(Irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(text));
}

// The answer is the same for every port, so no port record is needed.
NTSTATUS ReportBusInformation(PIRP Irp) {
    PAGED_CODE();
    auto *information = static_cast<PPNP_BUS_INFORMATION>(
        ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), KESTREL_POOL_TAG));
    if (information == NULL)
        return CompleteRequestKeepInformation(Irp, STATUS_INSUFFICIENT_RESOURCES);
    information->BusTypeGuid = PortBusTypeGuid;
    information->LegacyBusType = PNPBus;
    information->BusNumber = 0;
    return CompleteRequest(Irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(information));
}

// Fills the caller's structure from the bus stack's power mapping, adjusted to the states a port
// supports, then from fixed flags. The parent is asked first, so a failure leaves the caller's
// structure unchanged.
NTSTATUS ReportCapabilities(PortRecord *Port, PIRP Irp) {
    PAGED_CODE();
    PDEVICE_CAPABILITIES capabilities =
        IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    if (capabilities->Version != 1 || capabilities->Size < sizeof(DEVICE_CAPABILITIES))
        return CompleteRequestKeepInformation(Irp, STATUS_UNSUCCESSFUL);
    DEVICE_CAPABILITIES parent;
    NTSTATUS status = QueryParentCapabilities(Port, &parent);
    if (!NT_SUCCESS(status))
        return CompleteRequestKeepInformation(Irp, status);

    // The bounds cover the whole DeviceState array, so the hibernate and shutdown entries keep the
    // parent's values; the entries between are adjusted below.
    for (int state = PowerSystemUnspecified; state <= PowerSystemShutdown; ++state)
        capabilities->DeviceState[state] = parent.DeviceState[state];
    capabilities->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // A parent's D0 is kept and anything else is replaced, so D2, which a port does not support,
    // cannot remain for the sleeping states. A parent giving D2, D0 and D3 for S1, S2 and S3
    // yields D1, D0 and D3.
    if (capabilities->DeviceState[PowerSystemSleeping1] != PowerDeviceD0)
        capabilities->DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
    for (int state = PowerSystemSleeping2; state <= PowerSystemSleeping3; ++state)
        if (capabilities->DeviceState[state] != PowerDeviceD0)
            capabilities->DeviceState[state] = PowerDeviceD3;
    // Must agree with the DeviceD1 and WakeFromD1 flags set below.
    capabilities->DeviceWake = PowerDeviceD1;
    capabilities->D1Latency = capabilities->D2Latency = capabilities->D3Latency = 0;

    capabilities->DeviceD1 = TRUE;
    // Pairs with the IRP_MN_EJECT case of DispatchPortPnp, which carries the ejection out.
    capabilities->EjectSupported = TRUE;
    capabilities->Removable = TRUE;
    capabilities->SurpriseRemovalOK = TRUE;
    capabilities->WakeFromD1 = TRUE;
    capabilities->DeviceD2 = FALSE;
    capabilities->UniqueID = FALSE; // the instance ID is unique only among the bus's children
    capabilities->SilentInstall = FALSE;
    capabilities->WakeFromD0 = FALSE;
    capabilities->WakeFromD2 = FALSE;
    capabilities->WakeFromD3 = FALSE;
    capabilities->HardwareDisabled = FALSE;
    capabilities->Address = capabilities->UINumber = Port->SerialNo;
    // The result is in the caller's structure, so Information has nothing to carry.
    return CompleteRequestKeepInformation(Irp, STATUS_SUCCESS);
}

// Asks the bus's stack, from its top, for its capabilities. An orphaned port has no bus to
// ask.
NTSTATUS QueryParentCapabilities(PortRecord *Port, PDEVICE_CAPABILITIES Capabilities) {
    // The call blocks until the stack answers, and its completion needs an APC delivered to this
    // thread. Callers must therefore be at PASSIVE_LEVEL and hold no fast mutex such as
    // PortListLock.
    PAGED_CODE();
    PDEVICE_OBJECT parent = Port->ParentBus;
    if (parent == NULL)
        return STATUS_NO_SUCH_DEVICE;
    auto *bus = static_cast<BusRecord *>(parent->DeviceExtension);
    if (bus->Header.PnpState == Deleted)
        return STATUS_NO_SUCH_DEVICE;

    RtlZeroMemory(Capabilities, sizeof(*Capabilities));
    Capabilities->Size = sizeof(DEVICE_CAPABILITIES);
    Capabilities->Version = 1;
    // All ones stands for unknown, which is what remains if no driver in the stack fills these in.
    Capabilities->Address = Capabilities->UINumber = 0xFFFFFFFF;

    // Starting at the top lets filters attached above the bus adjust the answer. The reference
    // keeps that device object from going away during the call, and both exits below drop it.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(bus->LowerDevice);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus;
    // The I/O manager frees this request when it completes, so there is no IoFreeIrp here and irp
    // must not be touched after it is sent.
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, NULL, 0, NULL, &done, &ioStatus);
    if (irp == NULL) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Plug and Play requests must start with this status; if no driver handles the request, it
    // comes back as the result.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = Capabilities;
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) {
        // The event, the status block and the caller's capabilities must outlive the request, so
        // the wait has no timeout and cannot be alerted. Returning early would let the completion
        // write into a dead stack frame.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = ioStatus.Status;
    }
    ObDereferenceObject(top);
    return status;
}

// Serials show signed, as "%02d" gives them; the buffers hold every 32-bit value whole.
VOID FormatInstanceId(PWSTR Buffer, SIZE_T Chars, ULONG SerialNo) {
    // Serial 7 gives 07, 123 gives 123 and 0xFFFFFFFF gives -1. The longest, -2147483648, takes 11
    // characters and its NUL, exactly InstanceIdChars.
    RtlStringCchPrintfW(Buffer, Chars, L"%02d", static_cast<LONG>(SerialNo));
}

VOID FormatDescription(PWSTR Buffer, SIZE_T Chars, ULONG SerialNo) {
    // Serial 7 gives Ibis_Plover_07. The prefixes take 5 and 7 characters, so with an 11-character
    // serial and the NUL the text fills DescriptionChars, 24, exactly.
    RtlStringCchPrintfW(Buffer, Chars, L"%ws%ws%02d", L"Ibis_", L"Plover_",
                        static_cast<LONG>(SerialNo));
}

// Resident, with the interface routines it hands out.
NTSTATUS ReportInterface(PortRecord *Port, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // A request for another interface is not this port's to refuse, so its status stays as it
    // came.
    if (!IsEqualGUID(*stack->Parameters.QueryInterface.InterfaceType, PortInterfaceGuid))
        return CompleteRequestKeepInformation(Irp, Irp->IoStatus.Status);
    // Checked before the first write, because the requester owns the buffer and may have sized it
    // for a smaller structure.
    if (stack->Parameters.QueryInterface.Size < sizeof(PortInterface))
        return CompleteRequestKeepInformation(Irp, STATUS_INVALID_PARAMETER);
    auto *reply = reinterpret_cast<PortInterface *>(stack->Parameters.QueryInterface.Interface);
    reply->InterfaceReference = PortInterfaceReference;
    reply->InterfaceDereference = PortInterfaceDereference;
    // The requester passes this pointer back to each routine, and the reference routines cast it
    // to PortRecord without a check.
    reply->Context = Port;
    reply->GetValue = PortGetValue;
    reply->CheckFirst = PortCheck;
    reply->CheckSecond = PortCheck;
    InterlockedIncrement(&Port->InterfaceRefs); // the requester's, given back by dereference
    return CompleteRequestKeepInformation(Irp, STATUS_SUCCESS);
}

// Each call must be matched by one dereference. A query leaves the count at 1, a further reference
// makes it 2, and after two dereferences it is 0 and a query for removal succeeds again.
VOID PortInterfaceReference(PVOID Context) {
    InterlockedIncrement(&static_cast<PortRecord *>(Context)->InterfaceRefs);
}

VOID PortInterfaceDereference(PVOID Context) {
    InterlockedDecrement(&static_cast<PortRecord *>(Context)->InterfaceRefs);
}

// Every port reports the same fixed value, and Context is not used.
BOOLEAN PortGetValue(PVOID Context, PUCHAR Value) {
    UNREFERENCED_PARAMETER(Context);
    *Value = 10;
    return TRUE;
}

// Fills both the CheckFirst and CheckSecond slots; it agrees to whatever is asked without looking
// at the argument.
BOOLEAN PortCheck(PVOID Context, PVOID Argument) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Argument);
    return TRUE;
}

// Resident, as the whole power path is. A set-power request must never fail, not even on a
// removed port: an eject after an unplug brings its D3 once the port is gone.
NTSTATUS DispatchPortPower(PortRecord *Port, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = Irp->IoStatus.Status;
    BOOLEAN deleted = ReadPnpState(&Port->Header) == Deleted;
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        POWER_STATE state = stack->Parameters.Power.State;
        if (stack->Parameters.Power.Type == SystemPowerState) {
            Port->Header.SystemPowerState = state.SystemState;
            status = STATUS_SUCCESS;
        } else if (stack->Parameters.Power.Type == DevicePowerState) {
            PoSetPowerState(Port->Header.Self, DevicePowerState, state);
            Port->Header.DevicePowerState = state.DeviceState;
            status = STATUS_SUCCESS;
        }
    } else if (deleted) {
        status = STATUS_NO_SUCH_DEVICE;
    } else if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
        status = STATUS_SUCCESS; // no hardware: every state is accepted
    }
    PoStartNextPowerIrp(Irp);
    return CompleteRequestKeepInformation(Irp, status);
}

} // extern "C"
