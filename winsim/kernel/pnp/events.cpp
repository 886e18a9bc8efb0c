// What happens to devices: root devices added and started, surprise removal, eject, disable and
// enable, restart, uninstall, stop for a rebalance, and system power changes.
#include "manager.h"

#include <kernel/contract/device.h>
#include <kernel/contract/disk.h>

#include <winsim/io.h>

#include <cfgmgr32.h>

using winsim::BugCheck;
using winsim::cm::MachineRegistry;

namespace winsim::pnp {

DeviceNode *AddRootDevice(const std::u16string &hardwareId, const std::u16string &service,
                          const std::u16string &instancePath) {
    auto node = std::make_unique<DeviceNode>();
    node->Parent = M().Root.get();
    node->InstancePath = instancePath;
    size_t slash = instancePath.rfind(u'\\');
    node->DeviceId = instancePath.substr(0, slash);
    node->InstanceId = instancePath.substr(slash + 1);
    node->Service = service;
    node->RootEnumerated = true;
    node->Disabled = DisableRecorded(instancePath);
    std::u16string key = EnumPath(node.get());
    auto &reg = MachineRegistry();
    if (!hardwareId.empty())
        node->HardwareIds = {hardwareId};
    else if (auto v = reg.GetValue(key, u"HardwareID"))
        node->HardwareIds = v->AsMultiString().value_or(std::vector<std::u16string>{});
    if (auto v = reg.GetValue(key, u"CompatibleIDs"))
        node->CompatibleIds = v->AsMultiString().value_or(std::vector<std::u16string>{});
    if (auto v = reg.GetValue(key, u"DeviceDesc"))
        node->Description = v->AsString().value_or(u"");
    if (auto v = reg.GetValue(key, u"ClassGUID"))
        node->ClassGuid = v->AsString().value_or(u"");
    node->Pdo = CreateRootPdo(node.get());
    ObfReferenceObject(node->Pdo); // the node's
    io::SetDeviceOpenRefusal(node->Pdo, STATUS_NO_SUCH_DEVICE);
    WriteEnumKey(node.get());
    QueryResources(node.get()); // its boot configuration, from the registry
    DeviceNode *raw = node.get();
    if (trace::On(TracePnp))
        trace::Line(TracePnp, "root device %s added: hardware ID %s, service %s (PDO %s)",
                    NodeText(raw).c_str(),
                    hardwareId.empty() ? "none yet" : trace::Text(hardwareId).c_str(),
                    service.empty() ? "none yet" : trace::Text(service).c_str(),
                    io::DeviceText(raw->Pdo).c_str());
    std::lock_guard guard(g_treeLock);
    M().Root->Children.push_back(std::move(node));
    IndexPdoLocked(raw);
    IndexInstanceLocked(raw);
    return raw;
}

namespace {

// The default status means there is no code to show; only a failure status is added to the line.
void TraceNotStarted(const DeviceNode *node, const char *why, NTSTATUS status = STATUS_SUCCESS) {
    if (!trace::On(TracePnp))
        return;
    if (NT_SUCCESS(status))
        trace::Line(TracePnp, "%s not started: %s", NodeText(node).c_str(), why);
    else
        trace::Line(TracePnp, "%s not started: %s, %s", NodeText(node).c_str(), why,
                    StatusText(status).c_str());
}

} // namespace

void ConfigureAndStart(DeviceNode *node) {
    if (node->Disabled) {
        Set(&DeviceNode::Problem, node, CM_PROB_DISABLED);
        TraceNotStarted(node, "disabled (CM_PROB_DISABLED)");
        return;
    }
    if (node->Service.empty())
        FindDriver(node);
    if (node->Service.empty()) {
        Set(&DeviceNode::Problem, node, CM_PROB_FAILED_INSTALL);
        TraceNotStarted(node, "no driver for its IDs (CM_PROB_FAILED_INSTALL)");
        return;
    }
    io::SetDeviceRemovePending(node->Pdo, false); // a stack is being built on it again
    std::vector<PDRIVER_OBJECT> drivers;
    for (const auto &service : StackServices(node)) {
        PDRIVER_OBJECT driver;
        if (NTSTATUS loaded = LoadService(service, &driver); !NT_SUCCESS(loaded)) {
            Set(&DeviceNode::Problem, node, CM_PROB_DRIVER_FAILED_LOAD);
            TraceNotStarted(
                node,
                ("driver " + trace::Text(service) + " failed to load (CM_PROB_DRIVER_FAILED_LOAD)")
                    .c_str(),
                loaded);
            for (PDRIVER_OBJECT d : drivers)
                UnloadIfUnused(d);
            return;
        }
        drivers.push_back(driver);
    }
    for (PDRIVER_OBJECT driver : drivers) {
        PDRIVER_ADD_DEVICE add = driver->DriverExtension->AddDevice;
        NTSTATUS status = add ? add(driver, node->Pdo) : STATUS_INVALID_DEVICE_REQUEST;
        if (trace::On(TracePnp))
            trace::Line(TracePnp, "AddDevice of %s for %s: %s",
                        trace::Text(ke::FromCounted(&driver->DriverName)).c_str(),
                        NodeText(node).c_str(), StatusText(status).c_str());
        if (!NT_SUCCESS(status)) {
            Set(&DeviceNode::Problem, node, CM_PROB_FAILED_ADD);
            TraceNotStarted(node, "AddDevice failed (CM_PROB_FAILED_ADD)");
            if (IoGetAttachedDevice(node->Pdo) != node->Pdo)
                SendRemove(node);
            Set(&DeviceNode::State, node, NodeState::Initialized);
            for (PDRIVER_OBJECT d : drivers)
                UnloadIfUnused(d);
            return;
        }
    }
    ApplyProperties(node);
    if (trace::On(TracePnp)) {
        std::string resources =
            node->Resources ? "; resources " + ResourcesText(node->Resources) : "";
        trace::Line(TracePnp, "start %s (service %s%s)", NodeText(node).c_str(),
                    node->Service.empty() ? "none: raw" : trace::Text(node->Service).c_str(),
                    resources.c_str());
    }
    NTSTATUS status = SendStart(node);
    if (!NT_SUCCESS(status)) {
        Set(&DeviceNode::Problem, node, CM_PROB_FAILED_START);
        TraceNotStarted(node, "its stack failed IRP_MN_START_DEVICE (CM_PROB_FAILED_START)",
                        status);
        SendRemove(node);
        return;
    }
    Set(&DeviceNode::State, node, NodeState::Started);
    Set(&DeviceNode::Problem, node, 0);
    if (trace::On(TracePnp))
        trace::Line(TracePnp, "%s started", NodeText(node).c_str());
    io::SetDeviceOpenRefusal(node->Pdo, STATUS_SUCCESS);
    PublishInterfaces(node->Pdo);
    Set(&DeviceNode::Capabilities, node, QueryCapabilities(node->Pdo));
    ULONG_PTR state = 0;
    SendPnp(node->Pdo, IRP_MN_QUERY_PNP_DEVICE_STATE, nullptr, &state);
    Enumerate(node);
}

void SurpriseRemove(DeviceNode *node) {
    SurpriseRemoveSubtree(node);
}

namespace {

void TraceEvent(const char *what, const DeviceNode *node) {
    if (trace::On(TracePnp))
        trace::Line(TracePnp, "%s %s", what, NodeText(node).c_str());
}

void TraceVeto(const char *what, const DeviceNode *node) {
    if (trace::On(TracePnp))
        trace::Line(TracePnp, "%s of %s vetoed: a query-remove failed", what,
                    NodeText(node).c_str());
}

} // namespace

void Eject(DeviceNode *node) {
    if (AwaitingClose(node)) {
        // Gone already: it only waits for its last handle to close, which brings its remove.
        if (trace::On(TracePnp))
            trace::Line(TracePnp, "eject of %s: nothing to do, it was surprise-removed",
                        NodeText(node).c_str());
        return;
    }
    TraceEvent("eject", node);
    NTSTATUS status;
    DropReferences(QueryRelations(node->Pdo, RemovalRelations, &status));
    DropReferences(QueryRelations(node->Pdo, EjectionRelations, &status));
    if (!QueryRemoveSubtree(node)) {
        TraceVeto("eject", node);
        return;
    }
    RemoveSubtree(node, true);
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    SendPower(node->Pdo, IRP_MN_SET_POWER, DevicePowerState, d3, PowerActionWarmEject);
    NTSTATUS ejected = SendPnp(node->Pdo, IRP_MN_EJECT);
    if (trace::On(TracePnp))
        trace::Line(TracePnp, "%s ejected: %s; its bus is enumerated again", NodeText(node).c_str(),
                    StatusText(ejected).c_str());
    // The bus now leaves the device out of its relations; that brings its final removal.
    if (node->Parent)
        Enumerate(node->Parent);
}

namespace {

// The query-remove an event that takes the subtree away starts with; a veto ends the event.
bool QueryRemoveFor(const char *event, DeviceNode *node) {
    TraceEvent(event, node);
    if (QueryRemoveSubtree(node))
        return true;
    TraceVeto(event, node);
    return false;
}

} // namespace

// Stops the device and marks the node disabled without touching the registry; Disable adds the
// lasting record. After a veto the node keeps its state and false is returned.
bool StopDisabled(DeviceNode *node) {
    if (node->Disabled)
        return true; // its stack went with the first disable
    if (!QueryRemoveFor("disable", node))
        return false;
    RemoveSubtree(node, true);
    Set(&DeviceNode::Disabled, node, true);
    Set(&DeviceNode::Problem, node, CM_PROB_DISABLED);
    return true;
}

bool Disable(DeviceNode *node) {
    if (!StopDisabled(node))
        return false;
    // Recorded only once the stop has succeeded, so a vetoed disable does not come back at the
    // next boot. A node that was already disabled also gets the global flag here.
    RecordDisable(node->InstancePath, DisableScope::Global, true);
    return true;
}

void StartEnabled(DeviceNode *node) {
    TraceEvent("enable", node);
    // Disabled must be cleared first, or ConfigureAndStart would return at its first check.
    Set(&DeviceNode::Disabled, node, false);
    Set(&DeviceNode::Problem, node, 0);
    if (node->State != NodeState::Started)
        ConfigureAndStart(node);
}

void Enable(DeviceNode *node) {
    // Only the flag for all profiles is cleared; one recorded for the current hardware profile
    // stays in the registry, although the device is started now.
    RecordDisable(node->InstancePath, DisableScope::Global, false);
    StartEnabled(node);
}

// True means that the removal was not vetoed, not that the device runs again: a failed start shows
// only in the node's Problem.
bool Restart(DeviceNode *node) {
    if (!QueryRemoveFor("restart", node))
        return false;
    RemoveSubtree(node, true);
    ConfigureAndStart(node);
    return true;
}

bool Uninstall(DeviceNode *node) {
    if (!QueryRemoveFor("uninstall", node))
        return false;
    // Copied because the removal may take the node with it, and the path is still needed to delete
    // the keys. They go last, so a veto leaves them untouched.
    std::u16string path = node->InstancePath;
    RemoveSubtree(node, false);
    DeleteDeviceKeys(path);
    return true;
}

// Unlike Restart, this keeps the stack: the same device objects are stopped and started again,
// with no AddDevice and no unload.
bool Rebalance(DeviceNode *node) {
    if (node->State != NodeState::Started)
        return false;
    TraceEvent("rebalance (query-stop, stop, start)", node);
    if (NTSTATUS query = SendPnp(node->Pdo, IRP_MN_QUERY_STOP_DEVICE); !NT_SUCCESS(query)) {
        if (trace::On(TracePnp))
            trace::Line(TracePnp, "rebalance of %s refused: IRP_MN_QUERY_STOP_DEVICE failed, %s",
                        NodeText(node).c_str(), StatusText(query).c_str());
        // Drivers that had already agreed to the stop are holding themselves ready for it, so they
        // must be told it will not come, even though the query failed.
        SendPnp(node->Pdo, IRP_MN_CANCEL_STOP_DEVICE);
        return false;
    }
    SendPnp(node->Pdo, IRP_MN_STOP_DEVICE);
    Set(&DeviceNode::State, node, NodeState::Stopped);
    if (NTSTATUS started = SendStart(node); !NT_SUCCESS(started)) {
        Set(&DeviceNode::Problem, node, CM_PROB_FAILED_START);
        TraceNotStarted(node, "its stack failed IRP_MN_START_DEVICE after the stop", started);
        // A stack that cannot start again is of no use stopped, so it is removed as after a failed
        // first start.
        SendRemove(node);
        return false;
    }
    Set(&DeviceNode::State, node, NodeState::Started);
    if (trace::On(TracePnp))
        trace::Line(TracePnp, "%s started again", NodeText(node).c_str());
    Enumerate(node);
    return true;
}

void SetSystemPower(SYSTEM_POWER_STATE state) {
    std::vector<DeviceNode *> nodes;
    // Children come before their parents, so a device goes to sleep while its bus still works.
    // Nodes without a PDO or a stack have no driver to ask and are left out.
    for (DeviceNode *n : PostOrder(M().Root.get())) // deepest first for sleep
        if (n->Pdo && HasStack(n))
            nodes.push_back(n);
    POWER_STATE power;
    power.SystemState = state;
    std::string target = io::PowerStateText(SystemPowerState, power);
    if (trace::On(TracePower))
        trace::Line(TracePower, "system power to %s: %zu device stacks", target.c_str(),
                    nodes.size());
    if (state == PowerSystemWorking) {
        std::reverse(nodes.begin(), nodes.end()); // the root first on wake
        for (DeviceNode *n : nodes)
            SendPower(n->Pdo, IRP_MN_SET_POWER, SystemPowerState, power, PowerActionNone);
        if (trace::On(TracePower))
            trace::Line(TracePower, "system in %s", target.c_str());
        return;
    }
    // Every stack is asked before any is set, so that one refusal finds them all working.
    POWER_STATE working;
    working.SystemState = PowerSystemWorking;
    for (size_t i = 0; i < nodes.size(); ++i)
        if (!NT_SUCCESS(SendPower(nodes[i]->Pdo, IRP_MN_QUERY_POWER, SystemPowerState, power,
                                  PowerActionSleep))) {
            if (trace::On(TracePower))
                trace::Line(TracePower, "%s refused %s: the system stays in S0",
                            NodeText(nodes[i]).c_str(), target.c_str());
            // Only the stacks that had agreed are set back to working. If the third refuses, i is
            // 2 and stacks 0 and 1 get the request; the refusing one and those after it are sent
            // nothing.
            for (size_t k = 0; k < i; ++k)
                SendPower(nodes[k]->Pdo, IRP_MN_SET_POWER, SystemPowerState, working,
                          PowerActionNone);
            return;
        }
    for (DeviceNode *n : nodes)
        SendPower(n->Pdo, IRP_MN_SET_POWER, SystemPowerState, power, PowerActionSleep);
    if (trace::On(TracePower))
        trace::Line(TracePower, "system in %s", target.c_str());
}

// A later binding for the same ID replaces the earlier one. FindDriver consults it only for a
// device with no service in its Enum key, so devices already installed are not affected.
void BindDriver(const std::u16string &id, const std::u16string &service) {
    M().Bindings[id] = service;
}

// Moves the device to the driver its Enum key now names. Without a stack in place there is nothing
// to query or remove, so no veto is possible. As with Restart, true does not promise a successful
// start.
bool Reinstall(DeviceNode *node) {
    if (node->State == NodeState::Started || node->State == NodeState::Stopped) {
        if (!QueryRemoveFor("driver change", node))
            return false;
        RemoveSubtree(node, true);
    } else {
        TraceEvent("driver change", node);
    }
    // Read after the old stack is gone and before the new one is built. A missing Service value
    // empties the node's own, which makes ConfigureAndStart search for a driver.
    ReadDriverFromEnumKey(node);
    ConfigureAndStart(node);
    return true;
}

// Tries 0000, 0001 and so on until no Enum key has the path; for n = 12 the digits are 0012.
// Nothing is reserved: a second call returns the same path until a key is written, as
// AddRootDevice does.
std::u16string FreeRootInstancePath(const std::u16string &name) {
    std::u16string base = u"ROOT\\" + text::Upcase(name) + u"\\";
    for (int n = 0;; ++n) {
        char16_t digits[5] = {char16_t(u'0' + n / 1000 % 10), char16_t(u'0' + n / 100 % 10),
                              char16_t(u'0' + n / 10 % 10), char16_t(u'0' + n % 10), 0};
        std::u16string instance = base + digits;
        if (!MachineRegistry().KeyExists(std::u16string(cm::kEnumKey) + u"\\" + instance))
            return instance;
    }
}

void SetRootDeviceStates(DeviceNode *node, const std::vector<int> &states) {
    SetRootPdoDeviceStates(node->Pdo, states);
}

} // namespace winsim::pnp

extern "C" {

// Only queues work for the Plug and Play thread: a driver may call it holding its locks.
VOID IoRequestDeviceEject(PDEVICE_OBJECT PhysicalDeviceObject) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "IoRequestDeviceEject");
    // The node is indexed by its PDO before the first identity query is sent, so a bus driver may
    // call this even while answering that query.
    if (!winsim::pnp::NodeOfPdo(PhysicalDeviceObject))
        BugCheck(winsim::PNP_DETECTED_FATAL_ERROR,
                 "IoRequestDeviceEject on a device object Plug and Play was never told about", 2,
                 reinterpret_cast<ULONG_PTR>(PhysicalDeviceObject));
    if (winsim::trace::On(winsim::TracePnp))
        winsim::trace::Line(winsim::TracePnp, "IoRequestDeviceEject on %s: eject queued",
                            winsim::pnp::PdoText(PhysicalDeviceObject).c_str());
    winsim::pnp::QueueForPdo(PhysicalDeviceObject, winsim::pnp::Eject);
}

} // extern "C"
