// Enumeration: a bus's relations compared with its children, new children asked who they are,
// children no longer reported removed.
#include "manager.h"

#include <kernel/contract/device.h>

#include <winsim/departures.h>
#include <winsim/io.h>

#include <algorithm>
#include <cstdio>

using winsim::BugCheck;
using winsim::cm::MachineRegistry;

namespace winsim::pnp {

namespace {

// Departure from Windows: the prefix of a child without a unique ID is "<depth>&<hash of the
// parent's instance path>&0", shaped like Windows' but not computed as Windows computes it.
std::u16string ParentPrefix(const DeviceNode *parent) {
    int depth = 0;
    for (const DeviceNode *p = parent; p; p = p->Parent)
        ++depth;
    uint32_t hash = 2166136261u;
    for (char16_t c : text::Upcase(parent->InstancePath))
        hash = (hash ^ c) * 16777619u;
    char text[32];
    std::snprintf(text, sizeof text, "%x&%08x&0", depth, hash);
    return text::Utf8ToUtf16(text).value();
}

} // namespace

namespace {

// The queries Windows sends a PDO it has just been told about, in its order. Its device node
// exists before the first of them, as on Windows, so that the bus driver may eject the device as
// soon as Plug and Play has sent it a request; the node is listed once its identity is known.
DeviceNode *EnumerateNewChild(DeviceNode *parent, PDEVICE_OBJECT pdo) {
    DeviceNode *node;
    {
        auto created = std::make_unique<DeviceNode>();
        created->Parent = parent;
        created->Pdo = pdo;
        node = created.get();
        ObfReferenceObject(pdo);
        std::lock_guard guard(g_treeLock);
        parent->Children.push_back(std::move(created));
        IndexPdoLocked(node);
    }
    {
        std::lock_guard guard(io::DatabaseLock());
        pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
    }
    io::SetDeviceOpenRefusal(pdo, STATUS_NO_SUCH_DEVICE);
    DeviceNode found; // the identity, published under the tree lock at the end
    found.DeviceId = QueryText(pdo, IRP_MN_QUERY_ID, BusQueryDeviceID);
    ValidateId(found.DeviceId, pdo);
    found.InstanceId = QueryText(pdo, IRP_MN_QUERY_ID, BusQueryInstanceID);
    if (!found.InstanceId.empty())
        ValidateId(found.InstanceId, pdo);
    found.Capabilities = QueryCapabilities(pdo);
    found.Description = QueryText(pdo, IRP_MN_QUERY_DEVICE_TEXT, DeviceTextDescription);
    found.Location = QueryText(pdo, IRP_MN_QUERY_DEVICE_TEXT, DeviceTextLocationInformation);
    found.HardwareIds = QueryStrings(pdo, IRP_MN_QUERY_ID, BusQueryHardwareIDs, true)
                            .value_or(std::vector<std::u16string>{});
    found.CompatibleIds = QueryStrings(pdo, IRP_MN_QUERY_ID, BusQueryCompatibleIDs, true)
                              .value_or(std::vector<std::u16string>{});
    for (const auto *ids : {&found.HardwareIds, &found.CompatibleIds})
        for (const auto &id : *ids)
            ValidateId(id, pdo);
    SendPnp(pdo, IRP_MN_QUERY_BUS_INFORMATION);
    QueryResources(node);
    SendPnp(pdo, IRP_MN_QUERY_RESOURCE_REQUIREMENTS);

    found.InstancePath =
        found.DeviceId + u"\\" +
        (found.Capabilities.UniqueID ? found.InstanceId
                                     : ParentPrefix(parent) + u"&" + found.InstanceId);
    if (NodeOfInstance(found.InstancePath))
        BugCheck(PNP_DETECTED_FATAL_ERROR,
                 "a bus driver reported two children with the same device and instance ID", 1,
                 reinterpret_cast<ULONG_PTR>(pdo));
    if (auto classGuid = MachineRegistry().GetValue(EnumPath(&found), u"ClassGUID"))
        found.ClassGuid = classGuid->AsString().value_or(u"");
    {
        std::lock_guard guard(g_treeLock);
        node->DeviceId = std::move(found.DeviceId);
        node->InstanceId = std::move(found.InstanceId);
        node->Capabilities = found.Capabilities;
        node->Description = std::move(found.Description);
        node->Location = std::move(found.Location);
        node->HardwareIds = std::move(found.HardwareIds);
        node->CompatibleIds = std::move(found.CompatibleIds);
        node->ClassGuid = std::move(found.ClassGuid);
        node->InstancePath = std::move(found.InstancePath);
        node->Disabled = DisableRecorded(node->InstancePath);
        IndexInstanceLocked(node);
    }
    WriteEnumKey(node);
    if (trace::On(TracePnp))
        trace::Line(TracePnp,
                    "new child %s of %s (PDO %s): hardware IDs %s; compatible IDs %s; "
                    "description \"%s\"",
                    NodeText(node).c_str(), NodeText(parent).c_str(), io::DeviceText(pdo).c_str(),
                    IdsText(node->HardwareIds).c_str(), IdsText(node->CompatibleIds).c_str(),
                    trace::Text(node->Description).c_str());
    return node;
}

} // namespace

void Enumerate(DeviceNode *node) {
    if (node->State != NodeState::Started)
        return;
    NTSTATUS status;
    std::vector<PDEVICE_OBJECT> reported = QueryRelations(node->Pdo, BusRelations, &status);
    if (!NT_SUCCESS(status)) {
        if (trace::On(TracePnp))
            trace::Line(TracePnp, "enumerate %s: no bus relations (%s)", NodeText(node).c_str(),
                        StatusText(status).c_str());
        return;
    }
    std::unordered_set<PDEVICE_OBJECT> reportedSet(reported.begin(), reported.end());
    std::unordered_set<PDEVICE_OBJECT> known;
    // Held by their PDOs, referenced: removing one child may delete another (FinishRemovals
    // deletes every surprise-removed node whose last handle has closed).
    std::vector<PDEVICE_OBJECT> missing;
    for (auto &child : node->Children) {
        known.insert(child->Pdo);
        // One left out before and surprise-removed already waits for its handles to close.
        if (!reportedSet.count(child->Pdo) && !AwaitingClose(child.get())) {
            ObfReferenceObject(child->Pdo);
            missing.push_back(child->Pdo);
        }
    }
    if (trace::On(TracePnp))
        trace::Line(TracePnp, "enumerate %s: %zu children reported, %zu no longer",
                    NodeText(node).c_str(), reported.size(), missing.size());
    for (PDEVICE_OBJECT pdo : missing) {
        DeviceNode *child = NodeOfPdo(pdo);
        if (child == nullptr || child->Parent != node)
            continue; // gone with an earlier removal
        if (trace::On(TracePnp))
            trace::Line(TracePnp, "%s no longer reported by its bus: %s", NodeText(child).c_str(),
                        HasStack(child) ? "surprise removal" : "removal");
        if (HasStack(child)) {
            SurpriseRemoveSubtree(child);
        } else {
            Set(&DeviceNode::ReportedMissing, child, true);
            RemoveSubtree(child, false);
        }
    }
    DropReferences(missing);
    std::vector<DeviceNode *> added;
    for (PDEVICE_OBJECT pdo : reported)
        if (!known.count(pdo))
            added.push_back(EnumerateNewChild(node, pdo));
    DropReferences(reported);
    for (DeviceNode *child : added)
        ConfigureAndStart(child);
}

void EnumerateSubtree(DeviceNode *node) {
    // The root's children are the root enumerator's: the registry made them, not a bus query.
    if (node->Pdo != nullptr)
        Enumerate(node);
    // Only a node's own enumeration changes its children, so the index stays good.
    for (size_t i = 0; i < node->Children.size(); ++i)
        EnumerateSubtree(node->Children[i].get());
}

} // namespace winsim::pnp

extern "C" {

// Only queues work for the Plug and Play thread: a driver may call them holding its locks.
VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "IoInvalidateDeviceRelations");
    if (Type != BusRelations) {
        winsim::Unmodelled("IoInvalidateDeviceRelations",
                           "relations other than BusRelations (nothing is queried again)",
                           __builtin_return_address(0));
        return;
    }
    if (!winsim::pnp::g_manager)
        return;
    // The PDO it names must be one Plug and Play knows; an FDO or a device never reported is a
    // driver's bug Windows stops on.
    PDEVICE_OBJECT pdo = DeviceObject;
    if (!winsim::pnp::NodeOfPdo(pdo))
        winsim::BugCheck(winsim::PNP_DETECTED_FATAL_ERROR,
                         "IoInvalidateDeviceRelations on a device object that is not a PDO "
                         "Plug and Play knows",
                         2, reinterpret_cast<ULONG_PTR>(DeviceObject));
    if (winsim::trace::On(winsim::TracePnp))
        winsim::trace::Line(winsim::TracePnp,
                            "IoInvalidateDeviceRelations(BusRelations) on %s: enumeration queued",
                            winsim::pnp::PdoText(pdo).c_str());
    winsim::pnp::QueueEnumeration(pdo);
}

} // extern "C"
