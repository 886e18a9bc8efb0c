// TestBus.sys's children: the PDOs it plugs in, answering what Plug and Play asks of a device
// (identifiers, text, capabilities, bus information) and going only once Plug and Play knows
// they are gone.
#include <ntddk.h>
#include <ntstrsafe.h>

#include "test_bus.h"

namespace testbus {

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

namespace {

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

} // namespace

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

} // namespace testbus
