// Kernel contract. Included by Plug and Play's parts and the device keys, and above by the Win32
// services (a service is not deleted while its driver is loaded), SetupAPI and the configuration manager's calls
// (they work on this device tree) and the machine (it adds and removes devices); tests reach
// device nodes through it.
//
// The Plug and Play manager: the device tree, its worker thread and the request sequences
// Windows sends; device interfaces and power requests live beside it.
#pragma once

#include <kernel/contract/iomgr.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace winsim::pnp {

enum class NodeState {
    Initialized, // enumerated; no driver stack
    Started,
    Stopped,         // stopped for a rebalance
    Removed,         // its stack got the remove request; the PDO remains
    SurpriseRemoved, // waiting for its handles to close before the remove request
};

// Only the Plug and Play worker changes a node; it reads its nodes freely. Every field other
// threads read (the tree's shape, the identity, the status) it changes under TreeLock(), which
// those threads hold while they read.
struct DeviceNode {
    // The tree, under TreeLock.
    DeviceNode *Parent = nullptr;
    std::vector<std::unique_ptr<DeviceNode>> Children;
    // The identity, set once under TreeLock; empty InstancePath while the device is being asked
    // who it is.
    std::u16string InstancePath;
    std::u16string DeviceId, InstanceId;
    std::vector<std::u16string> HardwareIds, CompatibleIds;
    std::u16string Description, Location, ClassGuid;
    PDEVICE_OBJECT Pdo = nullptr; // referenced by the node; set before the node is linked
    bool RootEnumerated = false;
    // The status, changed under TreeLock.
    std::u16string Service;
    bool Disabled = false;
    bool ReportedMissing = false;
    NodeState State = NodeState::Initialized;
    ULONG Problem = 0;
    DEVICE_CAPABILITIES Capabilities{};
    // What its PDO answered to IRP_MN_QUERY_RESOURCES (its boot configuration), copied into Plug
    // and Play's own paged pool, and the translated list; null when it reported none. Given to
    // every start, freed with the node. Only the worker touches them.
    PCM_RESOURCE_LIST Resources = nullptr;
    PCM_RESOURCE_LIST ResourcesTranslated = nullptr;
};

// Boots the manager for a new machine (root enumerator, worker) and shuts it down, removing
// every device deepest first.
void Boot();
void Shutdown();

// Queues work for the worker; WaitIdle returns when the queue is empty and the worker is idle.
void Queue(std::function<void()> work);
void WaitIdle();
bool WaitIdleFor(std::chrono::milliseconds timeout); // false when still busy then
// The Plug and Play part of the hang report: whether the worker is busy, and the work queued.
std::string QueueReport();
// Runs work on the worker and waits for it; returns what it returned.
bool RunAndWait(std::function<bool()> work);

// Lookups, under the tree lock. The node pointer is only stable on the worker.
DeviceNode *NodeOfPdo(PDEVICE_OBJECT pdo);
DeviceNode *NodeOfInstance(const std::u16string &instancePath);
std::u16string InstancePathOfPdo(PDEVICE_OBJECT pdo);
bool IsStarted(PDEVICE_OBJECT pdo);
std::mutex &TreeLock();
// The tree's node of an instance path, without regard to case; the tree lock is held.
DeviceNode *FindInstanceLocked(const std::u16string &path);
// The size of a resource list, its device-specific data included, and how many partial
// descriptors it holds; 0 when it is not well formed.
size_t ResourceListSize(const CM_RESOURCE_LIST *list, ULONG *descriptors = nullptr);
DeviceNode *Root();

// Machine controls (run on the worker by the Machine). An empty hardware ID takes the device's
// IDs from its Enum key, as an installer registered them.
DeviceNode *AddRootDevice(const std::u16string &hardwareId, const std::u16string &service,
                          const std::u16string &instancePath);
void ConfigureAndStart(DeviceNode *node);
// Asks every started bus of the subtree for its children again, the node first.
void EnumerateSubtree(DeviceNode *node);
void SurpriseRemove(DeviceNode *node);
void Eject(DeviceNode *node);
bool Disable(DeviceNode *node); // recorded for every hardware profile
void Enable(DeviceNode *node);
// The stop and start halves of Disable and Enable, for callers that keep their own record: the
// stop is false when a driver vetoed it; the start starts the device unless it is started.
bool StopDisabled(DeviceNode *node);
void StartEnabled(DeviceNode *node);
bool Restart(DeviceNode *node);
bool Uninstall(DeviceNode *node);
bool Rebalance(DeviceNode *node);
void SetSystemPower(SYSTEM_POWER_STATE state);
void BindDriver(const std::u16string &id, const std::u16string &service);
// The device's driver was installed or changed in the registry: its stack is taken down (false,
// changing nothing, when a driver vetoes that) and built again with the service, class and
// description its Enum key now names.
bool Reinstall(DeviceNode *node);
// What installs a driver on a new device that has none, as Windows' user-mode Plug and Play
// service does from the driver store: called on the worker with the device's instance path and
// IDs; true when it installed one (the device's Enum key then names its service).
using DeviceInstaller = bool (*)(const std::u16string &instancePath,
                                 const std::vector<std::u16string> &hardwareIds,
                                 const std::vector<std::u16string> &compatibleIds);
void SetDeviceInstaller(DeviceInstaller installer);
// "ROOT\<NAME>\000n" for the first n whose Enum key does not exist yet, as Windows numbers a
// new root-enumerated device (the name upper case).
std::u16string FreeRootInstancePath(const std::u16string &name);
// Whether Plug and Play has the service's driver loaded (asked of the worker).
bool ServiceLoaded(const std::u16string &service);
void SetRootDeviceStates(DeviceNode *node, const std::vector<int> &states);

// What the registry keeps of a device's state across restarts (config_flags.cpp): a disable
// for every hardware profile or for the current one, and a removal a driver's veto put off.
// Plug and Play reads the disable whenever it makes a node; at boot, before any device is
// enumerated, the removals put off are carried out (the devices' keys deleted).
enum class DisableScope { Global, CurrentProfile };
void RecordDisable(const std::u16string &instancePath, DisableScope scope, bool disabled);
bool DisableRecorded(const std::u16string &instancePath);
void RecordPendingRemoval(const std::u16string &instancePath);
void CompletePendingRemovals();
// A device no longer registered: its Enum key and its hardware profile's key go.
void DeleteDeviceKeys(const std::u16string &instancePath);

// Device interfaces (interface.cpp): links of a device appear once its start has completed.
void PublishInterfaces(PDEVICE_OBJECT pdo);
// At a device's removal its interfaces still enabled are disabled; when its PDO goes, their
// registrations stay, without a device, until it comes back.
void DisableInterfaces(PDEVICE_OBJECT pdo);
void ForgetInterfaceDevice(PDEVICE_OBJECT pdo);
void ResetInterfaces();
// Every registered interface, for programs' enumeration: its class, its device, its path as
// programs open it ("\\?\..."), and whether programs can open it now.
struct InterfaceRecord {
    GUID Class;
    std::u16string InstancePath;
    std::u16string Path;
    bool Published;
};
std::vector<InterfaceRecord> ListInterfaces();

// Power (power.cpp): what a device last reported with PoSetPowerState (unspecified when it
// reported nothing).
void ResetPowerStates();
// Passes power requests on to pageable devices at PASSIVE_LEVEL (PoCallDriver).
ke::WorkQueue &PowerWorker();
DEVICE_POWER_STATE ReportedDevicePower(PDEVICE_OBJECT device);

} // namespace winsim::pnp
