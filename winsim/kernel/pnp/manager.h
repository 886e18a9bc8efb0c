// What the Plug and Play manager's files share: the manager's state, the worker's rules for
// changing nodes, and the routines one file offers another.
#pragma once

#include <kernel/contract/pnp.h>

#include <kernel/contract/registry.h>

#include <text/case.h>
#include <text/utf.h>
#include <kernel/contract/trace.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace winsim::pnp {

struct Manager {
    std::mutex Lock; // the queue
    std::condition_variable Wake, Idle;
    std::deque<std::function<void()>> Work;
    bool Busy = false;
    bool Stop = false;
    bool ShuttingDown = false; // ends the delay below
    // How long each piece of work waits before it runs: a slow Plug and Play, for seeing how
    // programs cope (WINSIM_PNP_DELAY_MS).
    std::chrono::milliseconds Delay{0};
    std::thread Worker;
    std::thread::id WorkerId;

    std::unordered_set<PDEVICE_OBJECT> EnumerationsQueued; // under Lock: bus relations asked for
    std::unique_ptr<DeviceNode> Root;
    std::vector<std::unique_ptr<DeviceNode>> Orphans; // removed from the tree, awaiting close
    // Indexes of the nodes, under the tree lock, so that finding one costs no walk of the tree:
    // every node by its PDO, the tree's nodes by their instance path (upper case).
    std::unordered_map<PDEVICE_OBJECT, DeviceNode *> ByPdo;
    std::unordered_map<std::u16string, DeviceNode *> ByInstance;
    std::map<std::u16string, std::u16string, text::NameLess> Bindings;
    std::map<std::u16string, PDRIVER_OBJECT, text::NameLess> Drivers; // referenced
};

// The manager of the running machine (null when none runs) and the lock of its tree.
extern Manager *g_manager;
extern std::mutex g_treeLock;
inline Manager &M() {
    return *g_manager;
}

// Only the worker changes a node. What other threads read of it (under the tree lock) it changes
// under that lock too.
template <typename T, typename V> void Set(T DeviceNode::*field, DeviceNode *node, V &&value) {
    std::lock_guard guard(g_treeLock);
    node->*field = std::forward<V>(value);
}

// The last open of a device is gone: removals waiting for it go on. The I/O manager calls it
// through the hook Boot installs.
void OpensReleased(PDEVICE_OBJECT device);
// Small helpers (worker.cpp).
std::u16string EnumPath(const DeviceNode *node);
std::vector<DeviceNode *> PostOrder(DeviceNode *node); // children before their parent
bool HasStack(const DeviceNode *n);
LONG OpenCount(PDEVICE_OBJECT pdo);
// Queues `action` for the node of `pdo`, if it still has one when the worker gets to it; the PDO
// stays referenced meanwhile.
void QueueForPdo(PDEVICE_OBJECT pdo, void (*action)(DeviceNode *));
// In the tree or among the orphans; the tree lock is held.
DeviceNode *FindPdoAnywhereLocked(PDEVICE_OBJECT pdo);
// Keeping the indexes; the tree lock is held. A node is indexed by its PDO when it is linked,
// by its instance path once that is known, and leaves the path index when it leaves the tree.
void IndexPdoLocked(DeviceNode *node);
void IndexInstanceLocked(DeviceNode *node);
void UnindexInstanceLocked(DeviceNode *node);
void UnindexLocked(DeviceNode *node);
// Queues an enumeration of the bus whose PDO this is, unless one is queued and not yet begun:
// several invalidations before the worker gets to it make one query, as on Windows.
void QueueEnumeration(PDEVICE_OBJECT pdo);
// How traces name a node (on the worker) and a PDO (anywhere): the instance path, or the PDO
// while the device is still being asked who it is.
std::string NodeText(const DeviceNode *node);
std::string PdoText(PDEVICE_OBJECT pdo);
// A list of IDs for traces: "A, B" or "none".
std::string IdsText(const std::vector<std::u16string> &ids);

// Requests Plug and Play sends and waits for (requests.cpp).
NTSTATUS Send(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
              const std::function<void(PIO_STACK_LOCATION)> &setup = nullptr,
              ULONG_PTR *information = nullptr);
NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor,
                 const std::function<void(PIO_STACK_LOCATION)> &setup = nullptr,
                 ULONG_PTR *information = nullptr);
NTSTATUS SendPower(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state,
                   POWER_ACTION action);
void ValidateId(const std::u16string &id, PDEVICE_OBJECT pdo);
std::optional<std::vector<std::u16string>> QueryStrings(PDEVICE_OBJECT pdo, UCHAR minor, ULONG type,
                                                        bool multi);
std::u16string QueryText(PDEVICE_OBJECT pdo, UCHAR minor, ULONG type);
DEVICE_CAPABILITIES QueryCapabilities(PDEVICE_OBJECT pdo);
std::vector<PDEVICE_OBJECT> QueryRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type,
                                           NTSTATUS *status);
void DropReferences(const std::vector<PDEVICE_OBJECT> &objects);

// The device's registry keys and its driver stack (drivers.cpp).
void WriteEnumKey(DeviceNode *node);
NTSTATUS LoadService(const std::u16string &service, PDRIVER_OBJECT *driver);
void UnloadIfUnused(PDRIVER_OBJECT driver);
// Finds the service of a device that has none yet (drivers.cpp), and rereads it with the class
// and description once an installer has changed the Enum key.
void FindDriver(DeviceNode *node);
void ReadDriverFromEnumKey(DeviceNode *node);
std::vector<std::u16string> StackServices(const DeviceNode *node);
void ApplyProperties(DeviceNode *node);

// Hardware resources (resources.cpp): the node's boot configuration asked of its PDO and kept,
// the start request carrying it, and the lists freed when the node goes.
void QueryResources(DeviceNode *node);
NTSTATUS SendStart(DeviceNode *node);
void FreeResources(DeviceNode *node);
// A list for traces: "I/O 0x3F8-0x3FF, IRQ 4", or "none".
std::string ResourcesText(const CM_RESOURCE_LIST *list);

// Removal (removal.cpp).
// Surprise-removed: the device is gone for its drivers and programs, and its remove waits for
// the last handle to close. Nothing else happens to it meanwhile.
bool AwaitingClose(const DeviceNode *n);
void DeleteNode(DeviceNode *node);
void SendRemove(DeviceNode *node);
void RemoveSubtree(DeviceNode *top, bool keepTop);
bool QueryRemoveSubtree(DeviceNode *top);
void FinishRemovals();
void SurpriseRemoveSubtree(DeviceNode *top);

// Enumeration (enumeration.cpp).
void Enumerate(DeviceNode *node);

// Root enumerator (root.cpp).
void StartRootEnumerator();
void StopRootEnumerator();
PDEVICE_OBJECT CreateRootPdo(DeviceNode *node);
void DeleteRootPdo(PDEVICE_OBJECT pdo);
void SetRootPdoDeviceStates(PDEVICE_OBJECT pdo, const std::vector<int> &states);

} // namespace winsim::pnp
