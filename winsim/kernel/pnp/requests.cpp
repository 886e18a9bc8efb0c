// The requests Plug and Play sends a device's stack and waits for: queries of IDs, texts,
// capabilities and relations, and power requests.
#include "manager.h"

#include <kernel/contract/device.h>
#include <kernel/contract/disk.h>

#include <winsim/io.h>

#include <cstdio>

using winsim::BugCheck;

namespace winsim::pnp {

namespace {

// Replies handed to Plug and Play in paged pool, which Plug and Play frees.
bool ReturnsPool(UCHAR major, UCHAR minor) {
    return major == IRP_MJ_PNP &&
           (minor == IRP_MN_QUERY_ID || minor == IRP_MN_QUERY_DEVICE_TEXT ||
            minor == IRP_MN_QUERY_BUS_INFORMATION || minor == IRP_MN_QUERY_RESOURCES ||
            minor == IRP_MN_QUERY_RESOURCE_REQUIREMENTS);
}

} // namespace

// Sends a Plug and Play or power request to the top of the device's stack and waits for it.
// Plug and Play requests start as STATUS_NOT_SUPPORTED, so an uninterested stack answers that.
NTSTATUS Send(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
              const std::function<void(PIO_STACK_LOCATION)> &setup, ULONG_PTR *information) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = io::AllocateSystemIrp(top->StackSize);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    if (setup)
        setup(next);
    ULONG_PTR info = 0;
    NTSTATUS status = io::SendAndWait(top, irp, &info);
    ObfDereferenceObject(top);
    if (information)
        *information = info;
    else if (NT_SUCCESS(status) && info && ReturnsPool(major, minor))
        ExFreePool(reinterpret_cast<PVOID>(info)); // a reply nobody asked to read
    return status;
}

NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor,
                 const std::function<void(PIO_STACK_LOCATION)> &setup, ULONG_PTR *information) {
    return Send(pdo, IRP_MJ_PNP, minor, setup, information);
}

namespace {

[[noreturn]] void FatalId(const char *what, PDEVICE_OBJECT pdo, ULONG_PTR kind) {
    char rule[200];
    std::snprintf(rule, sizeof rule, "a bus driver reported a child with %s", what);
    BugCheck(PNP_DETECTED_FATAL_ERROR, rule, kind, reinterpret_cast<ULONG_PTR>(pdo));
}

} // namespace

void ValidateId(const std::u16string &id, PDEVICE_OBJECT pdo) {
    if (id.empty())
        FatalId("an empty ID", pdo, 3);
    if (id.size() > 200)
        FatalId("an ID longer than 200 characters", pdo, 3);
    for (char16_t c : id)
        if (c <= 0x20 || c > 0x7F || c == u',')
            FatalId("an invalid character in an ID", pdo, 3);
}

// The text a driver returned (paged pool) for an ID or text query, freed here.
std::optional<std::vector<std::u16string>> QueryStrings(PDEVICE_OBJECT pdo, UCHAR minor, ULONG type,
                                                        bool multi) {
    ULONG_PTR info = 0;
    NTSTATUS status = SendPnp(
        pdo, minor,
        [&](PIO_STACK_LOCATION s) {
            if (minor == IRP_MN_QUERY_ID)
                s->Parameters.QueryId.IdType = static_cast<BUS_QUERY_ID_TYPE>(type);
            else
                s->Parameters.QueryDeviceText.DeviceTextType = static_cast<DEVICE_TEXT_TYPE>(type);
        },
        &info);
    if (!NT_SUCCESS(status) || info == 0)
        return std::nullopt;
    auto *text = reinterpret_cast<const char16_t *>(info);
    std::vector<std::u16string> strings;
    for (size_t i = 0;;) {
        std::u16string one(text + i);
        if (one.empty())
            break;
        strings.push_back(one);
        i += one.size() + 1;
        if (!multi)
            break;
    }
    ExFreePool(reinterpret_cast<PVOID>(info));
    return strings;
}

std::u16string QueryText(PDEVICE_OBJECT pdo, UCHAR minor, ULONG type) {
    auto strings = QueryStrings(pdo, minor, type, false);
    return strings && !strings->empty() ? strings->front() : std::u16string();
}

DEVICE_CAPABILITIES QueryCapabilities(PDEVICE_OBJECT pdo) {
    DEVICE_CAPABILITIES caps;
    memset(&caps, 0, sizeof caps);
    caps.Size = sizeof caps;
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    SendPnp(pdo, IRP_MN_QUERY_CAPABILITIES,
            [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; });
    return caps;
}

// Relations replies: the list (paged pool) and one reference per object, both dropped here.
std::vector<PDEVICE_OBJECT> QueryRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type,
                                           NTSTATUS *status) {
    ULONG_PTR info = 0;
    *status = SendPnp(
        pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
        [&](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = type; }, &info);
    std::vector<PDEVICE_OBJECT> objects;
    if (NT_SUCCESS(*status) && info) {
        auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(info);
        objects.assign(relations->Objects, relations->Objects + relations->Count);
        ExFreePool(relations);
    }
    return objects;
}

void DropReferences(const std::vector<PDEVICE_OBJECT> &objects) {
    for (PDEVICE_OBJECT d : objects)
        ObfDereferenceObject(d);
}

NTSTATUS SendPower(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state,
                   POWER_ACTION action) {
    NTSTATUS status = Send(pdo, IRP_MJ_POWER, minor, [&](PIO_STACK_LOCATION s) {
        s->Parameters.Power.Type = type;
        s->Parameters.Power.State = state;
        s->Parameters.Power.ShutdownType = action;
    });
    if (trace::On(TracePower))
        trace::Line(TracePower, "%s %s to %s: %s", io::PowerMinorName(minor),
                    io::PowerStateText(type, state).c_str(), PdoText(pdo).c_str(),
                    StatusText(status).c_str());
    return status;
}

} // namespace winsim::pnp
