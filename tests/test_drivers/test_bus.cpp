// TestBus.sys: a small bus driver for the Plug and Play manager's tests. Its bus device takes
// control codes through its device interface: plug in, unplug and eject children, and veto or
// fail what Plug and Play asks. Every Plug and Play and power request a device of the driver
// receives is logged (request_names.h), so that tests can read the sequences Windows sends.
//
// Children are PDOs. A child stays until Plug and Play has been told it is gone (it was left out
// of a bus relations reply, or its bus is removed) and has then sent it IRP_MN_REMOVE_DEVICE.
#include <ntddk.h>
#include <ntstrsafe.h>

#include "power.h"
#include "request_names.h"
#include "requests.h"
#include "test_bus_control.h"

namespace {

using testdrv::Complete;
using testdrv::CompleteUnchanged;
using testdrv::ForwardAndWait;
using testdrv::PassDown;
using testdrv::SucceedAndPassDown;

constexpr ULONG kTag = 'suBT'; // "TBus"

constexpr ULONG kBusKind = 'ssuB';
constexpr ULONG kChildKind = 'dlhC';

struct Common {
    ULONG Kind;
    PDEVICE_OBJECT Self;
};

struct BusExtension {
    Common Header;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT Lower;
    UNICODE_STRING InterfaceName;
    BOOLEAN InterfaceEnabled;
    BOOLEAN Removed; // under g_lock: control requests on handles left open are refused
    volatile LONG Flags;
    LIST_ENTRY Children;        // ChildExtension.Link, under g_lock
    testdrv::PowerPolicy Power; // the bus device owns its stack's power policy
    KEVENT RelationsReleased;   // set while TESTBUS_HOLD_RELATIONS is clear
};

struct ChildExtension {
    Common Header;
    BusExtension *Bus; // null once the bus is gone before the child's own removal
    LIST_ENTRY Link;   // in Bus->Children
    ULONG SerialNo;
    volatile LONG Flags;
    ULONG Options;
    BOOLEAN Present;         // plugged in, neither unplugged nor ejected
    BOOLEAN Reported;        // named in a bus relations reply
    BOOLEAN ReportedMissing; // left out of a reply after being named in one
    BOOLEAN Removed;         // IRP_MN_REMOVE_DEVICE seen since the last start: no stack above
    DEVICE_POWER_STATE DevicePower;
    WCHAR HardwareId[TESTBUS_MAX_ID_CCH];
};

// Guards every bus's list of children and the children's state. One lock for the driver, so
// that a child whose bus is gone still has a lock to take.
FAST_MUTEX g_lock;

LONG ReadFlags(volatile LONG *flags) {
    return InterlockedOr(flags, 0);
}

void LogRequest(Common *device, const char *what) {
    if (device->Kind == kBusKind)
        DbgPrint("TestBus: bus %s\n", what);
    else
        DbgPrint("TestBus: child %u %s\n", reinterpret_cast<ChildExtension *>(device)->SerialNo,
                 what);
}

// ---------------------------------------------------------------------------------------------
// Children

void DeleteChild(ChildExtension *child) {
    DbgPrint("TestBus: child %u deleted\n", child->SerialNo);
    IoDeleteDevice(child->Header.Self);
}

ChildExtension *FindChild(BusExtension *bus, ULONG serialNo, bool presentOnly) {
    for (PLIST_ENTRY e = bus->Children.Flink; e != &bus->Children; e = e->Flink) {
        auto *child = CONTAINING_RECORD(e, ChildExtension, Link);
        if (child->SerialNo == serialNo && (child->Present || !presentOnly))
            return child;
    }
    return nullptr;
}

// A reply to a query: paged pool, freed by the one who asked.
PWSTR AllocateText(size_t characters) {
    return static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, characters * sizeof(WCHAR), kTag));
}

// A copy of `text` with a second NUL: a MULTI_SZ of one string, or a plain string.
NTSTATUS ReplyText(PIRP irp, PCWSTR text) {
    size_t length = 0;
    RtlStringCchLengthW(text, NTSTRSAFE_MAX_CCH, &length);
    PWSTR reply = AllocateText(length + 2);
    if (reply == nullptr)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    RtlStringCchCopyW(reply, length + 2, text);
    reply[length + 1] = UNICODE_NULL;
    return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(reply));
}

NTSTATUS ChildQueryId(ChildExtension *child, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            return ReplyText(irp, (child->Options & TESTBUS_PLUG_GENERIC_DEVICE_ID)
                                      ? TESTBUS_GENERIC_DEVICE_ID
                                      : child->HardwareId);
        case BusQueryInstanceID: {
            WCHAR serial[16];
            RtlStringCchPrintfW(serial, RTL_NUMBER_OF(serial), L"%u", child->SerialNo);
            return ReplyText(irp, serial);
        }
        case BusQueryHardwareIDs:
            return ReplyText(irp, child->HardwareId);
        case BusQueryCompatibleIDs:
            return ReplyText(irp, TESTBUS_COMPATIBLE_ID);
        default:
            return CompleteUnchanged(irp);
    }
}

NTSTATUS ChildQueryText(ChildExtension *child, PIRP irp) {
    WCHAR text[32];
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceText.DeviceTextType) {
        case DeviceTextDescription:
            RtlStringCchPrintfW(text, RTL_NUMBER_OF(text), L"Test child %u", child->SerialNo);
            return ReplyText(irp, text);
        case DeviceTextLocationInformation:
            RtlStringCchPrintfW(text, RTL_NUMBER_OF(text), L"Slot %u", child->SerialNo);
            return ReplyText(irp, text);
        default:
            return CompleteUnchanged(irp);
    }
}

NTSTATUS ChildQueryCapabilities(ChildExtension *child, PIRP irp) {
    PDEVICE_CAPABILITIES caps =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES))
        return Complete(irp, STATUS_UNSUCCESSFUL);
    caps->DeviceD1 = FALSE;
    caps->DeviceD2 = FALSE;
    caps->LockSupported = FALSE;
    caps->EjectSupported = TRUE;
    caps->Removable = TRUE;
    caps->DockDevice = FALSE;
    caps->UniqueID = FALSE; // the serial is unique on this bus only
    caps->RawDeviceOK = FALSE;
    caps->SurpriseRemovalOK = TRUE;
    caps->Address = child->SerialNo;
    caps->UINumber = child->SerialNo;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s)
        caps->DeviceState[s] = PowerDeviceD3;
    caps->SystemWake = PowerSystemUnspecified;
    caps->DeviceWake = PowerDeviceUnspecified;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS ChildQueryBusInformation(PIRP irp) {
    auto *info = static_cast<PPNP_BUS_INFORMATION>(
        ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), kTag));
    if (info == nullptr)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    info->BusTypeGuid = GUID_BUS_TYPE_TESTBUS;
    info->LegacyBusType = PNPBus;
    info->BusNumber = 0;
    return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(info));
}

NTSTATUS ChildQueryRelations(ChildExtension *child, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type !=
        TargetDeviceRelation)
        return CompleteUnchanged(irp);
    auto *relations = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTag));
    if (relations == nullptr)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    ObReferenceObject(child->Header.Self);
    relations->Count = 1;
    relations->Objects[0] = child->Header.Self;
    return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
}

// Removal: the PDO goes only once Plug and Play knows the child is gone; otherwise it stays, not
// started, for Plug and Play to start again.
NTSTATUS ChildRemove(ChildExtension *child, PIRP irp) {
    ExAcquireFastMutex(&g_lock);
    child->Removed = TRUE;
    bool destroy = child->Bus == nullptr || child->ReportedMissing;
    if (destroy && child->Bus != nullptr)
        RemoveEntryList(&child->Link);
    ExReleaseFastMutex(&g_lock);
    Complete(irp, STATUS_SUCCESS);
    if (destroy)
        DeleteChild(child);
    return STATUS_SUCCESS;
}

NTSTATUS ChildPnp(ChildExtension *child, PIRP irp) {
    LONG flags = ReadFlags(&child->Flags);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE:
            if (flags & TESTBUS_FAIL_START)
                return Complete(irp, STATUS_UNSUCCESSFUL);
            ExAcquireFastMutex(&g_lock);
            child->Removed = FALSE;
            ExReleaseFastMutex(&g_lock);
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MN_QUERY_STOP_DEVICE:
            return Complete(irp, (flags & TESTBUS_VETO_QUERY_STOP) ? STATUS_UNSUCCESSFUL
                                                                   : STATUS_SUCCESS);
        case IRP_MN_QUERY_REMOVE_DEVICE:
            return Complete(irp, (flags & TESTBUS_VETO_QUERY_REMOVE) ? STATUS_UNSUCCESSFUL
                                                                     : STATUS_SUCCESS);
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MN_REMOVE_DEVICE:
            return ChildRemove(child, irp);
        case IRP_MN_EJECT:
            ExAcquireFastMutex(&g_lock);
            child->Present = FALSE; // the next bus relations leave it out
            ExReleaseFastMutex(&g_lock);
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MN_QUERY_ID:
            return ChildQueryId(child, irp);
        case IRP_MN_QUERY_DEVICE_TEXT:
            return ChildQueryText(child, irp);
        case IRP_MN_QUERY_CAPABILITIES:
            return ChildQueryCapabilities(child, irp);
        case IRP_MN_QUERY_BUS_INFORMATION:
            return ChildQueryBusInformation(irp);
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            return ChildQueryRelations(child, irp);
        default:
            // A PDO completes what it does not handle as it came: Plug and Play preset the status.
            return CompleteUnchanged(irp);
    }
}

NTSTATUS ChildPower(ChildExtension *child, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PoStartNextPowerIrp(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_SET_POWER:
            if (stack->Parameters.Power.Type == DevicePowerState) {
                PoSetPowerState(child->Header.Self, DevicePowerState,
                                stack->Parameters.Power.State);
                child->DevicePower = stack->Parameters.Power.State.DeviceState;
            }
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MN_QUERY_POWER:
            return Complete(irp, STATUS_SUCCESS);
        default:
            return CompleteUnchanged(irp);
    }
}

// ---------------------------------------------------------------------------------------------
// The bus

// Every start enables the interface, and its result is the start's: after a stop the interface
// is still enabled and the answer is STATUS_OBJECT_NAME_EXISTS, a success. The result is logged
// as "TestBus: bus interface on|off <status>".
NTSTATUS EnableInterface(BusExtension *bus) {
    NTSTATUS status = IoSetDeviceInterfaceState(&bus->InterfaceName, TRUE);
    DbgPrint("TestBus: bus interface on %08X\n", status);
    if (NT_SUCCESS(status))
        bus->InterfaceEnabled = TRUE;
    return status;
}

void DisableInterface(BusExtension *bus) {
    if (!bus->InterfaceEnabled)
        return;
    NTSTATUS status = IoSetDeviceInterfaceState(&bus->InterfaceName, FALSE);
    DbgPrint("TestBus: bus interface off %08X\n", status);
    bus->InterfaceEnabled = FALSE;
}

// The present children, each referenced once for Plug and Play, after whatever an upper
// filter already put in the reply.
NTSTATUS BusRelationsReply(BusExtension *bus, PIRP irp) {
    if (ReadFlags(&bus->Flags) & TESTBUS_HOLD_RELATIONS) {
        DbgPrint("TestBus: bus holds its relations\n");
        while (ReadFlags(&bus->Flags) & TESTBUS_HOLD_RELATIONS)
            KeWaitForSingleObject(&bus->RelationsReleased, Executive, KernelMode, FALSE, nullptr);
    }
    auto *previous = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    ULONG previousCount = previous ? previous->Count : 0;
    ExAcquireFastMutex(&g_lock);
    ULONG present = 0;
    for (PLIST_ENTRY e = bus->Children.Flink; e != &bus->Children; e = e->Flink)
        if (CONTAINING_RECORD(e, ChildExtension, Link)->Present)
            ++present;
    ULONG count = previousCount + present;
    SIZE_T size =
        FIELD_OFFSET(DEVICE_RELATIONS, Objects) + (count ? count : 1) * sizeof(PDEVICE_OBJECT);
    auto *relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, kTag));
    if (relations == nullptr) {
        ExReleaseFastMutex(&g_lock);
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, irp->IoStatus.Information);
    }
    relations->Count = count;
    if (previous)
        RtlCopyMemory(relations->Objects, previous->Objects,
                      previousCount * sizeof(PDEVICE_OBJECT));
    ULONG next = previousCount;
    for (PLIST_ENTRY e = bus->Children.Flink; e != &bus->Children; e = e->Flink) {
        auto *child = CONTAINING_RECORD(e, ChildExtension, Link);
        if (child->Present) {
            ObReferenceObject(child->Header.Self);
            relations->Objects[next++] = child->Header.Self;
            child->Reported = TRUE;
        } else if (child->Reported) {
            child->ReportedMissing = TRUE;
        }
    }
    ExReleaseFastMutex(&g_lock);
    if (previous)
        ExFreePool(previous);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return SucceedAndPassDown(bus->Lower, irp);
}

// Children Plug and Play has removed, or never heard of, go with the bus. A child whose stack
// is still there (its removal waits for its handles) is left to its own removal.
NTSTATUS BusRemove(BusExtension *bus, PIRP irp) {
    LIST_ENTRY doomed;
    InitializeListHead(&doomed);
    ExAcquireFastMutex(&g_lock);
    bus->Removed = TRUE;
    while (!IsListEmpty(&bus->Children)) {
        auto *child = CONTAINING_RECORD(RemoveHeadList(&bus->Children), ChildExtension, Link);
        if (!child->Reported || child->Removed) {
            InsertTailList(&doomed, &child->Link);
        } else {
            child->Bus = nullptr;
            InitializeListHead(&child->Link);
        }
    }
    ExReleaseFastMutex(&g_lock);
    while (!IsListEmpty(&doomed))
        DeleteChild(CONTAINING_RECORD(RemoveHeadList(&doomed), ChildExtension, Link));

    DisableInterface(bus);
    NTSTATUS status = SucceedAndPassDown(bus->Lower, irp);
    IoDetachDevice(bus->Lower);
    RtlFreeUnicodeString(&bus->InterfaceName);
    IoDeleteDevice(bus->Header.Self);
    return status;
}

// What a start gave the bus device, one list: "I/O 0x300-0x30F, IRQ 5 latched", "none" when
// null. Plug and Play gives a device's resources as one full descriptor.
void DescribeResources(const CM_RESOURCE_LIST *list, char *text, size_t size) {
    RtlStringCbCopyA(text, size, list ? "" : "none");
    if (list && list->Count > 0) {
        const CM_PARTIAL_RESOURCE_LIST &partials = list->List[0].PartialResourceList;
        for (ULONG i = 0; i < partials.Count; ++i) {
            const CM_PARTIAL_RESOURCE_DESCRIPTOR &d = partials.PartialDescriptors[i];
            char one[64];
            if (d.Type == CmResourceTypePort)
                RtlStringCbPrintfA(one, sizeof one, "%sI/O 0x%I64X-0x%I64X", *text ? ", " : "",
                                   d.u.Port.Start.QuadPart,
                                   d.u.Port.Start.QuadPart + d.u.Port.Length - 1);
            else if (d.Type == CmResourceTypeInterrupt)
                RtlStringCbPrintfA(one, sizeof one, "%sIRQ %lu%s", *text ? ", " : "",
                                   d.u.Interrupt.Vector,
                                   (d.Flags & CM_RESOURCE_INTERRUPT_LATCHED) ? " latched" : "");
            else
                RtlStringCbPrintfA(one, sizeof one, "%stype %u", *text ? ", " : "", d.Type);
            RtlStringCbCatA(text, size, one);
        }
    }
}

void LogStartResources(PIO_STACK_LOCATION stack) {
    char raw[160], translated[160];
    DescribeResources(stack->Parameters.StartDevice.AllocatedResources, raw, sizeof raw);
    DescribeResources(stack->Parameters.StartDevice.AllocatedResourcesTranslated, translated,
                      sizeof translated);
    DbgPrint("TestBus: bus resources raw: %s; translated: %s\n", raw, translated);
}

NTSTATUS BusPnp(BusExtension *bus, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    LONG flags = ReadFlags(&bus->Flags);
    NTSTATUS status;
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
            LogStartResources(stack);
            status = ForwardAndWait(bus->Lower, irp);
            if (NT_SUCCESS(status))
                status = EnableInterface(bus);
            return Complete(irp, status);
        case IRP_MN_QUERY_CAPABILITIES:
            status = ForwardAndWait(bus->Lower, irp);
            if (NT_SUCCESS(status))
                testdrv::KeepDeviceStates(&bus->Power,
                                          stack->Parameters.DeviceCapabilities.Capabilities);
            return Complete(irp, status, irp->IoStatus.Information);
        case IRP_MN_QUERY_STOP_DEVICE:
            if (flags & TESTBUS_VETO_QUERY_STOP)
                return Complete(irp, STATUS_UNSUCCESSFUL);
            return SucceedAndPassDown(bus->Lower, irp);
        case IRP_MN_QUERY_REMOVE_DEVICE:
            if (flags & TESTBUS_VETO_QUERY_REMOVE)
                return Complete(irp, STATUS_UNSUCCESSFUL);
            return SucceedAndPassDown(bus->Lower, irp);
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            return SucceedAndPassDown(bus->Lower, irp);
        case IRP_MN_SURPRISE_REMOVAL:
            DisableInterface(bus);
            return SucceedAndPassDown(bus->Lower, irp);
        case IRP_MN_REMOVE_DEVICE:
            return BusRemove(bus, irp);
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (stack->Parameters.QueryDeviceRelations.Type == BusRelations)
                return BusRelationsReply(bus, irp);
            return PassDown(bus->Lower, irp);
        default:
            return PassDown(bus->Lower, irp);
    }
}

// ---------------------------------------------------------------------------------------------
// Control codes

void NotifyRelations(BusExtension *bus) {
    IoInvalidateDeviceRelations(bus->Pdo, BusRelations);
}

NTSTATUS PlugIn(BusExtension *bus, PTESTBUS_PLUG_IN request, ULONG length) {
    size_t idLength = 0;
    if (length < sizeof(TESTBUS_PLUG_IN) ||
        !NT_SUCCESS(RtlStringCchLengthW(request->HardwareId, TESTBUS_MAX_ID_CCH, &idLength)) ||
        idLength == 0)
        return STATUS_INVALID_PARAMETER;

    PDEVICE_OBJECT pdo;
    NTSTATUS status = IoCreateDevice(
        bus->Header.Self->DriverObject, sizeof(ChildExtension), nullptr, FILE_DEVICE_UNKNOWN,
        FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &pdo);
    if (!NT_SUCCESS(status))
        return status;
    auto *child = static_cast<ChildExtension *>(pdo->DeviceExtension);
    RtlZeroMemory(child, sizeof(*child));
    child->Header.Kind = kChildKind;
    child->Header.Self = pdo;
    child->Bus = bus;
    child->SerialNo = request->SerialNo;
    child->Flags = static_cast<LONG>(request->Flags);
    child->Options = request->Options;
    child->Present = TRUE;
    child->DevicePower = PowerDeviceD0;
    RtlStringCchCopyW(child->HardwareId, TESTBUS_MAX_ID_CCH, request->HardwareId);
    pdo->Flags |= DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;

    bool tell = !(request->Options & TESTBUS_PLUG_QUIETLY);
    bool underLock = ReadFlags(&bus->Flags) & TESTBUS_NOTIFY_UNDER_LOCK;
    ExAcquireFastMutex(&g_lock);
    if (bus->Removed) {
        ExReleaseFastMutex(&g_lock);
        IoDeleteDevice(pdo);
        return STATUS_DELETE_PENDING;
    }
    InsertTailList(&bus->Children, &child->Link);
    if (tell && underLock)
        NotifyRelations(bus);
    ExReleaseFastMutex(&g_lock);
    if (tell && !underLock)
        NotifyRelations(bus);
    return STATUS_SUCCESS;
}

// Takes g_lock and finds the plugged-in child `serialNo` of a bus not yet removed; with none,
// lets the lock go again and returns null.
ChildExtension *LockPresentChild(BusExtension *bus, ULONG serialNo) {
    ExAcquireFastMutex(&g_lock);
    ChildExtension *child = bus->Removed ? nullptr : FindChild(bus, serialNo, true);
    if (child == nullptr)
        ExReleaseFastMutex(&g_lock);
    return child;
}

NTSTATUS Unplug(BusExtension *bus, ULONG serialNo) {
    bool underLock = ReadFlags(&bus->Flags) & TESTBUS_NOTIFY_UNDER_LOCK;
    ChildExtension *child = LockPresentChild(bus, serialNo);
    if (child == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    child->Present = FALSE;
    // Plug and Play never heard of it: nobody else will remove it.
    bool destroy = !child->Reported;
    if (destroy)
        RemoveEntryList(&child->Link);
    if (!destroy && underLock)
        NotifyRelations(bus);
    ExReleaseFastMutex(&g_lock);
    if (destroy)
        DeleteChild(child);
    else if (!underLock)
        NotifyRelations(bus);
    return STATUS_SUCCESS;
}

// Deliberately no check that Plug and Play knows the child: ejecting one it was never told
// about is the bus driver's fault that Plug and Play must catch.
NTSTATUS Eject(BusExtension *bus, ULONG serialNo) {
    bool underLock = ReadFlags(&bus->Flags) & TESTBUS_NOTIFY_UNDER_LOCK;
    ChildExtension *child = LockPresentChild(bus, serialNo);
    if (child == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    PDEVICE_OBJECT pdo = child->Header.Self;
    if (underLock)
        IoRequestDeviceEject(pdo);
    else
        ObReferenceObject(pdo);
    ExReleaseFastMutex(&g_lock);
    if (!underLock) {
        IoRequestDeviceEject(pdo);
        ObDereferenceObject(pdo);
    }
    return STATUS_SUCCESS;
}

NTSTATUS SetFlags(BusExtension *bus, PTESTBUS_FLAGS request) {
    if (request->Target == TESTBUS_TARGET_BUS) {
        if (request->Flags & TESTBUS_HOLD_RELATIONS)
            KeClearEvent(&bus->RelationsReleased);
        InterlockedExchange(&bus->Flags, static_cast<LONG>(request->Flags));
        if (!(request->Flags & TESTBUS_HOLD_RELATIONS))
            KeSetEvent(&bus->RelationsReleased, IO_NO_INCREMENT, FALSE);
        return STATUS_SUCCESS;
    }
    ExAcquireFastMutex(&g_lock);
    ChildExtension *child = bus->Removed ? nullptr : FindChild(bus, request->Target, false);
    if (child)
        InterlockedExchange(&child->Flags, static_cast<LONG>(request->Flags));
    ExReleaseFastMutex(&g_lock);
    return child ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

NTSTATUS BusControl(BusExtension *bus, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
    PVOID input = irp->AssociatedIrp.SystemBuffer;
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_TESTBUS_PLUG_IN)
        return Complete(irp, PlugIn(bus, static_cast<PTESTBUS_PLUG_IN>(input), length));
    if (code == IOCTL_TESTBUS_UNPLUG || code == IOCTL_TESTBUS_EJECT) {
        if (length < sizeof(TESTBUS_CHILD))
            return Complete(irp, STATUS_INVALID_PARAMETER);
        ULONG serialNo = static_cast<PTESTBUS_CHILD>(input)->SerialNo;
        return Complete(irp, code == IOCTL_TESTBUS_UNPLUG ? Unplug(bus, serialNo)
                                                          : Eject(bus, serialNo));
    }
    if (code == IOCTL_TESTBUS_SET_FLAGS) {
        if (length < sizeof(TESTBUS_FLAGS))
            return Complete(irp, STATUS_INVALID_PARAMETER);
        return Complete(irp, SetFlags(bus, static_cast<PTESTBUS_FLAGS>(input)));
    }
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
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
