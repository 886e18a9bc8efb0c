// Hardware resources: a device's boot configuration, asked of its PDO once Plug and Play knows
// the device, kept with its node and handed to its stack at every start.
//
// There is no arbiter: what the PDO reports is what the device is given, as Windows gives a
// legacy device its boot configuration when nothing else claims it. Resource requirements are
// asked for but not read.
#include "manager.h"

#include <cstdio>
#include <cstring>

using winsim::BugCheck;

namespace winsim::pnp {

namespace {

constexpr ULONG kResourceTag = 'RpnP'; // "PnpR"

// Bounds that no real device comes near; past them a reply is taken as garbage.
constexpr ULONG kMaxFullDescriptors = 64;
constexpr ULONG kMaxPartialDescriptors = 256;
constexpr ULONG kMaxDeviceSpecificData = 64 * 1024;

PCM_RESOURCE_LIST PoolCopy(const CM_RESOURCE_LIST *list, size_t size) {
    auto *copy =
        static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(PagedPool, size, kResourceTag));
    if (copy)
        memcpy(copy, list, size);
    return copy;
}

} // namespace

size_t ResourceListSize(const CM_RESOURCE_LIST *list, ULONG *descriptors) {
    if (descriptors)
        *descriptors = 0;
    if (list->Count > kMaxFullDescriptors)
        return 0;
    auto *at = reinterpret_cast<const UCHAR *>(list->List);
    for (ULONG f = 0; f < list->Count; ++f) {
        auto *full = reinterpret_cast<const CM_FULL_RESOURCE_DESCRIPTOR *>(at);
        ULONG count = full->PartialResourceList.Count;
        if (count > kMaxPartialDescriptors)
            return 0;
        if (descriptors)
            *descriptors += count;
        at = reinterpret_cast<const UCHAR *>(full->PartialResourceList.PartialDescriptors);
        for (ULONG p = 0; p < count; ++p) {
            auto *partial = reinterpret_cast<const CM_PARTIAL_RESOURCE_DESCRIPTOR *>(at);
            at += sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
            if (partial->Type == CmResourceTypeDeviceSpecific) {
                ULONG data = partial->u.DeviceSpecificData.DataSize;
                if (data > kMaxDeviceSpecificData)
                    return 0;
                at += data;
            }
        }
    }
    return static_cast<size_t>(at - reinterpret_cast<const UCHAR *>(list));
}

std::string ResourcesText(const CM_RESOURCE_LIST *list) {
    std::string text;
    auto add = [&](const char *format, auto... values) {
        char one[80];
        std::snprintf(one, sizeof one, format, values...);
        text += (text.empty() ? "" : ", ") + std::string(one);
    };
    auto *at = list ? reinterpret_cast<const UCHAR *>(list->List) : nullptr;
    for (ULONG f = 0; list && f < list->Count; ++f) {
        auto *full = reinterpret_cast<const CM_FULL_RESOURCE_DESCRIPTOR *>(at);
        at = reinterpret_cast<const UCHAR *>(full->PartialResourceList.PartialDescriptors);
        for (ULONG p = 0; p < full->PartialResourceList.Count; ++p) {
            auto *d = reinterpret_cast<const CM_PARTIAL_RESOURCE_DESCRIPTOR *>(at);
            at += sizeof *d;
            auto first = static_cast<unsigned long long>(d->u.Generic.Start.QuadPart);
            unsigned long long last = first + d->u.Generic.Length - 1;
            switch (d->Type) {
                case CmResourceTypePort:
                    add((d->Flags & CM_RESOURCE_PORT_IO) ? "I/O 0x%llX-0x%llX"
                                                         : "port memory 0x%llX-0x%llX",
                        first, last);
                    break;
                case CmResourceTypeInterrupt:
                    add("IRQ %u", static_cast<unsigned>(d->u.Interrupt.Vector));
                    break;
                case CmResourceTypeMemory:
                    add("memory 0x%llX-0x%llX", first, last);
                    break;
                case CmResourceTypeDma:
                    add("DMA %u", static_cast<unsigned>(d->u.Dma.Channel));
                    break;
                case CmResourceTypeDeviceSpecific:
                    add("device-specific data (%u bytes)",
                        static_cast<unsigned>(d->u.DeviceSpecificData.DataSize));
                    at += d->u.DeviceSpecificData.DataSize;
                    break;
                default:
                    add("resource type %u", static_cast<unsigned>(d->Type));
                    break;
            }
        }
    }
    return text.empty() ? "none" : text;
}

// The PDO's reply is paged pool the caller frees, as on Windows; Plug and Play keeps a copy.
void QueryResources(DeviceNode *node) {
    ULONG_PTR information = 0;
    NTSTATUS status = SendPnp(node->Pdo, IRP_MN_QUERY_RESOURCES, nullptr, &information);
    if (!NT_SUCCESS(status) || information == 0)
        return;
    auto *reply = reinterpret_cast<PCM_RESOURCE_LIST>(information);
    ULONG descriptors = 0;
    size_t size = ResourceListSize(reply, &descriptors);
    if (size == 0)
        BugCheck(PNP_DETECTED_FATAL_ERROR,
                 "a driver answered IRP_MN_QUERY_RESOURCES with a malformed resource list", 0,
                 reinterpret_cast<ULONG_PTR>(node->Pdo));
    if (descriptors > 0) {
        FreeResources(node);
        node->Resources = PoolCopy(reply, size);
        // Departure from Windows: the translated list is the raw one. I/O ports translate to
        // themselves on a PC; an interrupt keeps its IRQ as vector and level, since no HAL maps
        // IRQs to processor vectors here.
        node->ResourcesTranslated = node->Resources ? PoolCopy(reply, size) : nullptr;
        if (!node->ResourcesTranslated)
            FreeResources(node);
        if (!node->Resources && trace::On(TracePnp))
            trace::Line(TracePnp, "%s: no pool to keep its resources: it is started without",
                        NodeText(node).c_str());
    }
    ExFreePool(reply);
}

NTSTATUS SendStart(DeviceNode *node) {
    return SendPnp(node->Pdo, IRP_MN_START_DEVICE, [node](PIO_STACK_LOCATION s) {
        s->Parameters.StartDevice.AllocatedResources = node->Resources;
        s->Parameters.StartDevice.AllocatedResourcesTranslated = node->ResourcesTranslated;
    });
}

void FreeResources(DeviceNode *node) {
    if (node->Resources)
        ExFreePoolWithTag(node->Resources, kResourceTag);
    if (node->ResourcesTranslated)
        ExFreePoolWithTag(node->ResourcesTranslated, kResourceTag);
    node->Resources = nullptr;
    node->ResourcesTranslated = nullptr;
}

} // namespace winsim::pnp
