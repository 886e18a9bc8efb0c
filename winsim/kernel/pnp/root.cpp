// The root enumerator: the bus driver of root-enumerated devices. Its PDOs answer what a root
// PDO answers; their identity comes from the registry, as an installer wrote it.
#include <kernel/contract/pnp.h>

#include <kernel/contract/registry.h>

#include <cstring>

namespace winsim::pnp {

namespace {

// Creates the device objects at the bottom of root device stacks and answers the requests that
// reach them. StartRootEnumerator registers the driver and must run before CreateRootPdo, which
// copies a node's IDs and description into a RootPdo record. RootPnp and RootPower answer from
// fixed replies and that record, except for boot resources, which are read from the registry at
// each query. Requests left unhandled are completed with the status they arrived with.
// DeleteRootPdo ends both record and device, and StopRootEnumerator comes after the last of them.
constexpr ULONG kRootTag = 'tooR'; // "Root"

// A copy of the node's identity, so replies do not depend on the node's own strings. DeviceStates
// is indexed by system power state.
struct RootPdo {
    std::u16string DeviceId, InstanceId, Description;
    std::vector<std::u16string> HardwareIds, CompatibleIds;
    DEVICE_POWER_STATE DeviceStates[PowerSystemMaximum];
};

PDRIVER_OBJECT g_rootDriver = nullptr;

// The extension holds just a pointer, since it is raw memory in which the record's strings would
// be neither constructed nor destroyed.
RootPdo *Of(PDEVICE_OBJECT pdo) {
    return *static_cast<RootPdo **>(pdo->DeviceExtension);
}

// Replies are paged pool, freed by whoever asked.
PWSTR PoolStrings(const std::vector<std::u16string> &strings, bool multi) {
    // Each string takes its length plus a terminator, and one more zero ends the list: AB and CDE
    // need 1 + 3 + 4 = 8 characters, 16 bytes. An empty list still gets its closing zero.
    size_t chars = 1;
    for (const auto &s : strings)
        chars += s.size() + 1;
    auto *buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, chars * 2, kRootTag));
    if (!buffer)
        return nullptr;
    size_t at = 0;
    for (const auto &s : strings) {
        memcpy(buffer + at, s.data(), s.size() * 2);
        at += s.size();
        buffer[at++] = 0;
        if (!multi)
            break;
    }
    buffer[at] = 0;
    return buffer;
}

// Status and information are stored before IoCompleteRequest, after which the IRP may be gone; the
// return value therefore comes from the argument.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS ReplyStrings(PIRP irp, const std::vector<std::u16string> &strings, bool multi) {
    PWSTR reply = PoolStrings(strings, multi);
    if (!reply)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(reply));
}

// A root device's boot configuration is what its installer recorded, as Windows keeps it for
// legacy hardware: Enum\<instance>\LogConf, BootConfig (REG_RESOURCE_LIST). The reply is a
// paged pool copy, freed by whoever asked.
NTSTATUS ReplyBootConfig(PIRP irp, const RootPdo *pdo) {
    std::u16string key = std::u16string(cm::kEnumKey) + u"\\" + pdo->DeviceId + u"\\" +
                         pdo->InstanceId + u"\\LogConf";
    auto value = cm::MachineRegistry().GetValue(key, u"BootConfig");
    // A value too short to hold even the list's leading count is treated like a missing one.
    if (!value || value->Type != cm::RegResourceList || value->Data.size() < sizeof(ULONG)) {
        NTSTATUS status = irp->IoStatus.Status; // no boot configuration: as it came
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    void *reply = ExAllocatePoolWithTag(PagedPool, value->Data.size(), kRootTag);
    if (!reply)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    memcpy(reply, value->Data.data(), value->Data.size());
    return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(reply));
}

NTSTATUS RootPnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    RootPdo *pdo = Of(device);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_EJECT:
            // None of these changes any state here. Even a remove request leaves the device and
            // its record alive until DeleteNode calls DeleteRootPdo.
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MN_QUERY_CAPABILITIES: {
            // The structure belongs to the sender, and fields not set here keep what they arrived
            // with, such as the address QueryCapabilities presets.
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            for (int s = 0; s < PowerSystemMaximum; ++s)
                caps->DeviceState[s] = pdo->DeviceStates[s];
            caps->SystemWake = PowerSystemUnspecified;
            caps->DeviceWake = PowerDeviceUnspecified;
            caps->SilentInstall = TRUE;
            return Complete(irp, STATUS_SUCCESS);
        }
        case IRP_MN_QUERY_ID:
            switch (stack->Parameters.QueryId.IdType) {
                case BusQueryDeviceID:
                    return ReplyStrings(irp, {pdo->DeviceId}, false);
                case BusQueryInstanceID:
                    return ReplyStrings(irp, {pdo->InstanceId}, false);
                case BusQueryHardwareIDs:
                    return ReplyStrings(irp, pdo->HardwareIds, true);
                case BusQueryCompatibleIDs:
                    return ReplyStrings(irp, pdo->CompatibleIds, true);
                default:
                    break;
            }
            break;
        case IRP_MN_QUERY_DEVICE_TEXT:
            // Without a description the request goes on to be completed with its incoming status,
            // so the asker gets no text rather than an empty one.
            if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription &&
                !pdo->Description.empty())
                return ReplyStrings(irp, {pdo->Description}, false);
            break;
        case IRP_MN_QUERY_RESOURCES:
            return ReplyBootConfig(irp, pdo);
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
                auto *relations = static_cast<PDEVICE_RELATIONS>(
                    ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kRootTag));
                if (!relations)
                    return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
                relations->Count = 1;
                relations->Objects[0] = device;
                // Whoever receives the list drops one reference per object, so the device must
                // gain one here.
                ObfReferenceObject(device);
                return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
            }
            break;
        default:
            break;
    }
    // A PDO completes what it does not handle as it stands.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS RootPower(PDEVICE_OBJECT, PIRP irp) {
    PoStartNextPowerIrp(irp);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER)
        return Complete(irp, STATUS_SUCCESS);
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS RootEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_PNP] = RootPnp;
    driver->MajorFunction[IRP_MJ_POWER] = RootPower;
    return STATUS_SUCCESS;
}

} // namespace

void StartRootEnumerator() {
    io::CreateDriver(u"PnpManager", RootEntry, &g_rootDriver);
}

void StopRootEnumerator() {
    io::UnloadDriver(g_rootDriver);
    g_rootDriver = nullptr;
}

PDEVICE_OBJECT CreateRootPdo(DeviceNode *node) {
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status = IoCreateDevice(g_rootDriver, sizeof(RootPdo *), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(status))
        BugCheck(winsim::PNP_DETECTED_FATAL_ERROR, "no device object for a root device", 4, status);
    auto *record = new RootPdo{node->DeviceId,    node->InstanceId,    node->Description,
                               node->HardwareIds, node->CompatibleIds, {}};
    // Working in S0; D3 in every sleeping state, as root PDOs report by default.
    record->DeviceStates[PowerSystemUnspecified] = PowerDeviceUnspecified;
    record->DeviceStates[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s)
        record->DeviceStates[s] = PowerDeviceD3;
    *static_cast<RootPdo **>(pdo->DeviceExtension) = record;
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    // IoCreateDevice sets this flag, and on Windows nothing can attach to the device until its
    // creator clears it.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return pdo;
}

// The record goes first, because its pointer is read from the device extension, which may not
// outlive IoDeleteDevice. DeleteNode drops its own reference to the object after this call.
void DeleteRootPdo(PDEVICE_OBJECT pdo) {
    delete Of(pdo);
    IoDeleteDevice(pdo);
}

// Entry s sets the device state for system state s; missing entries keep their values and surplus
// ones are ignored. On a new PDO, {0, 1, 3} gives unspecified, D0 in S0 and D2 in S1, while S2 and
// deeper keep D3.
void SetRootPdoDeviceStates(PDEVICE_OBJECT pdo, const std::vector<int> &states) {
    for (size_t s = 0; s < states.size() && s < PowerSystemMaximum; ++s)
        Of(pdo)->DeviceStates[s] = static_cast<DEVICE_POWER_STATE>(states[s]);
}

} // namespace winsim::pnp
