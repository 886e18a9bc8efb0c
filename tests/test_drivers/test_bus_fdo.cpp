// TestBus.sys's bus device in Plug and Play: its start and interface, its relations reply naming
// the present children, and its removal taking with it the children Plug and Play is done with.
#include <ntddk.h>
#include <ntstrsafe.h>

#include "test_bus.h"

namespace testbus {

namespace {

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

} // namespace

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

} // namespace testbus
