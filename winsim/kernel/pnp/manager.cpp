// The Plug and Play manager's worker and the request sequences it sends: start, enumeration of
// children, surprise removal and removal, eject, disable and enable, stop for a rebalance,
// uninstall, and system power changes.
#include "pnp.h"

#include "../cm/registry.h"
#include "../io/device.h"
#include "../io/disk.h"

#include <winsim/io.h>

#include <cfgmgr32.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <thread>

using winsim::BugCheck;
using winsim::cm::MachineRegistry;
using winsim::cm::Value;

namespace winsim::pnp {

// Root enumerator (root.cpp).
void StartRootEnumerator();
void StopRootEnumerator();
PDEVICE_OBJECT CreateRootPdo(DeviceNode *node);
void DeleteRootPdo(PDEVICE_OBJECT pdo);
void SetRootPdoDeviceStates(PDEVICE_OBJECT pdo, const std::vector<int> &states);

namespace {

// ---------------------------------------------------------------------------------------------
// State

struct Manager {
    std::mutex Lock; // the queue
    // Wake tells Run of new work or of Stop; Idle tells WaitIdle that the queue has run dry.
    std::condition_variable Wake, Idle;
    std::deque<std::function<void()>> Work;
    // True while an item runs with Lock released. Without it WaitIdle would take an empty queue
    // for finished work.
    bool Busy = false;
    // Run leaves only when the queue is also empty, so work queued before the stop still runs.
    bool Stop = false;
    std::thread Worker;
    // Lets RunAndWait recognize a call made from the worker itself.
    std::thread::id WorkerId;

    // The top node has no PDO, so walks that send requests have to leave it out, as SetSystemPower
    // does.
    std::unique_ptr<DeviceNode> Root;
    std::vector<std::unique_ptr<DeviceNode>> Orphans; // removed from the tree, awaiting close
    // Hardware or compatible ID to service name, read by MatchService.
    std::map<std::u16string, std::u16string, cm::NameLess> Bindings;
    std::map<std::u16string, PDRIVER_OBJECT, cm::NameLess> Drivers; // referenced
};

// Null before Boot and after Shutdown. Entry points that drivers can reach at such times test it
// before they use M().
Manager *g_manager = nullptr;
// Guards the Children and Orphans lists and a node's identity against readers on other threads. It
// is not recursive and is never held while a request is sent, because a driver handling that
// request may call back into a lookup that takes it.
std::mutex g_treeLock;

Manager &M() {
    return *g_manager;
}

// Folds ASCII letters only; other characters pass unchanged.
std::u16string Upper(std::u16string s) {
    for (auto &c : s)
        if (c >= u'a' && c <= u'z')
            c = char16_t(c - 32);
    return s;
}

// Depends on InstancePath alone, so it also works for a node that is not in the tree, as
// EnumerateNewChild needs.
std::u16string EnumPath(const DeviceNode *node) {
    return std::u16string(cm::kEnumKey) + u"\\" + node->InstancePath;
}

// The callback must not delete nodes, since the walk is still iterating over the Children lists.
// Use PostOrder for that.
template <typename F> void ForSubtreePostOrder(DeviceNode *node, F f) {
    for (auto &child : node->Children)
        ForSubtreePostOrder(child.get(), f);
    f(node);
}

// A snapshot that callers may walk while deleting the nodes in it. A root with children A (itself
// with child A1) and B gives A1, A, B, root.
std::vector<DeviceNode *> PostOrder(DeviceNode *node) {
    std::vector<DeviceNode *> nodes;
    ForSubtreePostOrder(node, [&](DeviceNode *n) { nodes.push_back(n); });
    return nodes;
}

// A stopped device keeps its drivers attached, so it still takes part in removal and power
// requests.
bool HasStack(const DeviceNode *n) {
    return n->State == NodeState::Started || n->State == NodeState::Stopped;
}

// This field counts open handles and is separate from the object references that
// ObfReferenceObject takes.
LONG OpenCount(PDEVICE_OBJECT pdo) {
    std::lock_guard guard(io::DatabaseLock());
    return pdo->ReferenceCount;
}

// ---------------------------------------------------------------------------------------------
// Requests

// Replies handed to Plug and Play in paged pool, which Plug and Play frees.
bool ReturnsPool(UCHAR major, UCHAR minor) {
    // Device relations are left out because their list also carries object references, which
    // freeing the memory would leak. Device state is left out because its reply is a set of flags,
    // not a pointer.
    return major == IRP_MJ_PNP &&
           (minor == IRP_MN_QUERY_ID || minor == IRP_MN_QUERY_DEVICE_TEXT ||
            minor == IRP_MN_QUERY_BUS_INFORMATION || minor == IRP_MN_QUERY_RESOURCES ||
            minor == IRP_MN_QUERY_RESOURCE_REQUIREMENTS);
}

// Sends a Plug and Play or power request to the top of the device's stack and waits for it.
// Plug and Play requests start as STATUS_NOT_SUPPORTED, so an uninterested stack answers that.
NTSTATUS Send(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
              const std::function<void(PIO_STACK_LOCATION)> &setup = nullptr,
              ULONG_PTR *information = nullptr) {
    // The reference keeps the top device in existence until the request is back. The request is
    // sized by the top's StackSize so that each driver below finds its own stack location.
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
    // A caller that passes information takes over the reply, including any pool it points to, and
    // receives the value even when the request failed.
    if (information)
        *information = info;
    else if (NT_SUCCESS(status) && info && ReturnsPool(major, minor))
        ExFreePool(reinterpret_cast<PVOID>(info)); // a reply nobody asked to read
    return status;
}

NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor,
                 const std::function<void(PIO_STACK_LOCATION)> &setup = nullptr,
                 ULONG_PTR *information = nullptr) {
    return Send(pdo, IRP_MJ_PNP, minor, setup, information);
}

// Stops the system. The kind becomes the first bugcheck parameter and the PDO the second.
[[noreturn]] void FatalId(const char *what, PDEVICE_OBJECT pdo, ULONG_PTR kind) {
    char rule[200];
    std::snprintf(rule, sizeof rule, "a bus driver reported a child with %s", what);
    BugCheck(PNP_DETECTED_FATAL_ERROR, rule, kind, reinterpret_cast<ULONG_PTR>(pdo));
}

void ValidateId(const std::u16string &id, PDEVICE_OBJECT pdo) {
    if (id.empty())
        FatalId("an empty ID", pdo, 3);
    // An ID of exactly 200 characters passes; 201 stops the system.
    if (id.size() > 200)
        FatalId("an ID longer than 200 characters", pdo, 3);
    // Accepts 0x21 to 0x7F except the comma. A space, 0x20, is refused, as is anything beyond
    // ASCII.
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
    // No value means the driver failed the query or returned nothing. A reply holding just an
    // empty string gives an empty vector instead.
    if (!NT_SUCCESS(status) || info == 0)
        return std::nullopt;
    auto *text = reinterpret_cast<const char16_t *>(info);
    std::vector<std::u16string> strings;
    // For a list the loop reads up to the empty string: AB, C and the end mark are read at offsets
    // 0, 3 and 5. A single string stops after the first, as nothing need follow its terminator.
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

// Folds a refused query and an empty reply into an empty string; callers that need a value check
// for that.
std::u16string QueryText(PDEVICE_OBJECT pdo, UCHAR minor, ULONG type) {
    auto strings = QueryStrings(pdo, minor, type, false);
    return strings && !strings->empty() ? strings->front() : std::u16string();
}

// The status is ignored: a stack that does not answer leaves the presets, with Address and
// UINumber at all ones for unknown. The request may point at this local because Send waits for
// completion.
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
    // The list is freed here, while the references travel with the returned pointers until the
    // caller passes them to DropReferences. Success without a list gives an empty vector, which
    // Enumerate reads as a bus with no children.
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
    // Capturing the arguments by reference works because Send calls the setup before it returns.
    return Send(pdo, IRP_MJ_POWER, minor, [&](PIO_STACK_LOCATION s) {
        s->Parameters.Power.Type = type;
        s->Parameters.Power.State = state;
        s->Parameters.Power.ShutdownType = action;
    });
}

// ---------------------------------------------------------------------------------------------
// Registry

void WriteEnumKey(DeviceNode *node) {
    // The two ID lists are written even when empty. Empty description, location and service are
    // skipped, so a value already in the registry is not overwritten by nothing.
    auto &reg = MachineRegistry();
    std::u16string key = EnumPath(node);
    reg.SetValue(key, u"HardwareID", Value::MultiString(node->HardwareIds));
    reg.SetValue(key, u"CompatibleIDs", Value::MultiString(node->CompatibleIds));
    if (!node->Description.empty())
        reg.SetValue(key, u"DeviceDesc", Value::String(node->Description));
    if (!node->Location.empty())
        reg.SetValue(key, u"LocationInformation", Value::String(node->Location));
    if (!node->Service.empty())
        reg.SetValue(key, u"Service", Value::String(node->Service));
}

// A missing value and one that is no string list both give an empty list.
std::vector<std::u16string> MultiValue(const std::u16string &key, const std::u16string &name) {
    auto value = MachineRegistry().GetValue(key, name);
    if (!value)
        return {};
    return value->AsMultiString().value_or(std::vector<std::u16string>{});
}

// The node must have a ClassGuid; callers test for that, since the path would otherwise name no
// particular class.
std::u16string ClassKey(const DeviceNode *node) {
    return std::u16string(cm::kClassKey) + u"\\" + node->ClassGuid;
}

// ---------------------------------------------------------------------------------------------
// Drivers

NTSTATUS LoadService(const std::u16string &service, PDRIVER_OBJECT *driver) {
    // Returns a driver whose reference belongs to the Drivers map, not to the caller, so callers
    // must not dereference it themselves.
    io::WaitForDriverUnloads();
    auto it = M().Drivers.find(service);
    if (it != M().Drivers.end()) {
        bool unloading;
        {
            std::lock_guard guard(io::DatabaseLock());
            unloading = io::RecordOf(it->second)->Unloading;
        }
        // An image on its way out cannot take new devices. Its entry and reference are dropped and
        // the service is loaded again below.
        if (!unloading) {
            *driver = it->second;
            return STATUS_SUCCESS;
        }
        ObfDereferenceObject(it->second);
        M().Drivers.erase(it);
    }
    std::u16string key = std::u16string(cm::kServicesKey) + u"\\" + service;
    auto image = MachineRegistry().GetValue(key, u"ImagePath");
    std::optional<std::u16string> path = image ? image->AsString() : std::nullopt;
    // A service without an image path and one whose file is absent give the same status.
    if (!path)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    std::filesystem::path host = disk::HostPath(*path);
    std::error_code ec;
    if (host.empty() || !std::filesystem::exists(host, ec))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    NTSTATUS status = io::LoadDriverImage(service, host, driver);
    if (!NT_SUCCESS(status))
        return status;
    io::SetUnloadWhenNoDevices(*driver, true);
    // The map's own reference keeps the driver object readable after its last device is gone, so
    // the Unloading test on the next lookup still has a valid object to look at.
    ObfReferenceObject(*driver);
    M().Drivers[service] = *driver;
    return STATUS_SUCCESS;
}

// A driver loaded for a stack that was never built has no device to unload it with; one whose
// device was created and deleted again is already being unloaded by the I/O manager.
void UnloadIfUnused(PDRIVER_OBJECT driver) {
    // A driver that still has devices is left alone. One already unloading only loses its map
    // entry and reference; one that never had a device is also unloaded here.
    bool unloading, unused;
    {
        std::lock_guard guard(io::DatabaseLock());
        io::DriverRecord *record = io::RecordOf(driver);
        unloading = record->Unloading;
        unused = !unloading && record->DeviceObjects == 0 && driver->DeviceObject == nullptr;
    }
    if (!unused && !unloading)
        return;
    for (auto it = M().Drivers.begin(); it != M().Drivers.end(); ++it)
        if (it->second == driver) {
            M().Drivers.erase(it);
            break;
        }
    if (unused)
        io::UnloadDriver(driver);
    // Dropped last, because UnloadDriver above still needs the object.
    ObfDereferenceObject(driver);
}

// Hardware IDs win over compatible IDs, and earlier entries over later ones. With hardware IDs A,
// B, compatible ID C and bindings for B and C, the service of B is chosen. An empty result means
// no binding.
std::u16string MatchService(const DeviceNode *node) {
    for (const auto *ids : {&node->HardwareIds, &node->CompatibleIds})
        for (const auto &id : *ids) {
            auto it = M().Bindings.find(id);
            if (it != M().Bindings.end())
                return it->second;
        }
    return {};
}

// Lower filters, function driver, upper filters: the device's lists before the class's.
std::vector<std::u16string> StackServices(const DeviceNode *node) {
    // ConfigureAndStart calls AddDevice in this order, and each driver attaches on top of those
    // before it. Device lower L1, class lower L2, service F and upper U1 stack from the bottom as
    // L1, L2, F, U1.
    std::u16string key = EnumPath(node);
    std::vector<std::u16string> services = MultiValue(key, u"LowerFilters");
    if (!node->ClassGuid.empty())
        for (auto &s : MultiValue(ClassKey(node), u"LowerFilters"))
            services.push_back(s);
    services.push_back(node->Service);
    for (auto &s : MultiValue(key, u"UpperFilters"))
        services.push_back(s);
    if (!node->ClassGuid.empty())
        for (auto &s : MultiValue(ClassKey(node), u"UpperFilters"))
            services.push_back(s);
    return services;
}

// The device's Security and Exclusive properties (the device's own, else its class's) go to
// its PDO, where opens are checked.
void ApplyProperties(DeviceNode *node) {
    // Looks at the device's key first and falls back to its class only when the value is absent
    // there.
    auto find = [node](const char16_t *name) -> std::optional<Value> {
        auto &reg = MachineRegistry();
        if (auto value = reg.GetValue(EnumPath(node), name))
            return value;
        return node->ClassGuid.empty() ? std::nullopt : reg.GetValue(ClassKey(node), name);
    };
    // Nonzero sets the flag and zero clears it. Without the value the flag stays as the bus driver
    // left it.
    if (auto exclusive = find(u"Exclusive"); exclusive && exclusive->AsDword()) {
        std::lock_guard guard(io::DatabaseLock());
        if (*exclusive->AsDword())
            node->Pdo->Flags |= DO_EXCLUSIVE;
        else
            node->Pdo->Flags &= ~DO_EXCLUSIVE;
    }
    if (auto security = find(u"Security"); security && security->AsString())
        io::SetDeviceSecurity(node->Pdo, *security->AsString());
}

// ---------------------------------------------------------------------------------------------
// Node lifetime

void DetachFromParent(DeviceNode *node, std::vector<std::unique_ptr<DeviceNode>> *into) {
    // A node without a parent is looked for among the orphans. With a null into, erasing the entry
    // destroys the node, so the caller's pointer is dead afterwards.
    std::lock_guard guard(g_treeLock);
    auto &siblings = node->Parent ? node->Parent->Children : M().Orphans;
    for (auto it = siblings.begin(); it != siblings.end(); ++it)
        if (it->get() == node) {
            if (into)
                into->push_back(std::move(*it));
            siblings.erase(it);
            return;
        }
}

// Removes a node whose stack has had its remove request; children still waiting for their
// handles to close become orphans.
void DeleteNode(DeviceNode *node) {
    {
        std::lock_guard guard(g_treeLock);
        // Parent is cleared under the same lock as the move, so a later DetachFromParent searches
        // the orphans and not the children of a freed node.
        for (auto &child : node->Children) {
            child->Parent = nullptr;
            M().Orphans.push_back(std::move(child));
        }
        // The moves left null pointers here, which no walk may meet.
        node->Children.clear();
    }
    DropInterfaces(node->Pdo);
    // Both values are read now because detaching frees the node. The node's reference to its PDO
    // is released last, so the PDO is still valid for DeleteRootPdo.
    PDEVICE_OBJECT pdo = node->Pdo;
    bool root = node->RootEnumerated;
    DetachFromParent(node, nullptr); // frees the node
    if (root)
        DeleteRootPdo(pdo);
    ObfDereferenceObject(pdo);
}

// New opens are refused before the request goes out, so none can arrive while the drivers take the
// stack apart. The result is ignored and the node counts as removed either way.
void SendRemove(DeviceNode *node) {
    io::SetDeviceOpenRefusal(node->Pdo, STATUS_NO_SUCH_DEVICE);
    SendPnp(node->Pdo, IRP_MN_REMOVE_DEVICE);
    node->State = NodeState::Removed;
}

// Remove requests to a subtree, deepest first; descendants go, the top stays unless asked.
void RemoveSubtree(DeviceNode *top, bool keepTop) {
    for (DeviceNode *n : PostOrder(top)) {
        // A descendant already removed is not asked again, but the top always is: a device kept
        // after an eject gets its final remove request this way once its bus stops reporting it.
        if (n->State != NodeState::Removed || n == top)
            SendRemove(n);
        if (n != top || !keepTop)
            DeleteNode(n);
    }
}

// Query-remove to a subtree, deepest first; a veto cancels it for every stack asked.
bool QueryRemoveSubtree(DeviceNode *top) {
    // Nothing changes if the answer is no. Nodes without a stack have no say, so a subtree with no
    // stacks at all agrees.
    std::vector<DeviceNode *> asked;
    for (DeviceNode *n : PostOrder(top)) {
        if (!HasStack(n))
            continue;
        // Recorded before the request is sent, so the stack that refuses also gets the cancel.
        asked.push_back(n);
        if (!NT_SUCCESS(SendPnp(n->Pdo, IRP_MN_QUERY_REMOVE_DEVICE))) {
            for (DeviceNode *a : asked)
                SendPnp(a->Pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
            return false;
        }
    }
    return true;
}

bool AwaitingClose(const DeviceNode *n) {
    return n->State == NodeState::SurpriseRemoved;
}

// A surprise-removed device gets its remove request once every handle to it is closed.
void FinishRemovals() {
    // Nodes are collected first because DeleteNode changes the very lists being walked. The
    // pointers stay valid when a parent goes before its child, since orphaning moves ownership and
    // not the node.
    std::vector<DeviceNode *> ready;
    std::function<void(DeviceNode *)> visit = [&](DeviceNode *n) {
        for (auto &c : n->Children)
            visit(c.get());
        if (AwaitingClose(n) && OpenCount(n->Pdo) == 0)
            ready.push_back(n);
    };
    visit(M().Root.get());
    for (auto &o : M().Orphans)
        visit(o.get());
    for (DeviceNode *n : ready) {
        SendRemove(n);
        DeleteNode(n);
    }
}

void SurpriseRemoveSubtree(DeviceNode *top) {
    // Works in two passes, so the whole subtree has been told of the loss before any node is
    // deleted. The top may be freed on return.
    std::vector<DeviceNode *> nodes = PostOrder(top);
    for (DeviceNode *n : nodes) {
        n->ReportedMissing = true;
        io::SetDeviceOpenRefusal(n->Pdo, STATUS_DELETE_PENDING);
        if (HasStack(n)) {
            SendPnp(n->Pdo, IRP_MN_SURPRISE_REMOVAL);
            n->State = NodeState::SurpriseRemoved;
        }
    }
    for (DeviceNode *n : nodes) {
        if (AwaitingClose(n))
            continue; // FinishRemovals sends its remove once its handles are closed
        SendRemove(n);
        DeleteNode(n);
    }
    // Devices with no open handles are removed right away; the others wait until OpensReleased
    // queues another try.
    FinishRemovals();
}

// ---------------------------------------------------------------------------------------------
// Enumeration

std::u16string ParentPrefix(const DeviceNode *parent) {
    // Makes equal instance IDs under different parents distinct. Depth counts the parent itself,
    // so 1 means directly below the root. The hash covers the uppercased parent path, which makes
    // the result repeatable. Depth 2 with hash 1a2b3c gives 2&001a2b3c&0.
    int depth = 0;
    for (const DeviceNode *p = parent; p; p = p->Parent)
        ++depth;
    uint32_t hash = 2166136261u;
    for (char16_t c : Upper(parent->InstancePath))
        hash = (hash ^ c) * 16777619u;
    char text[32];
    std::snprintf(text, sizeof text, "%x&%08x&0", depth, hash);
    return disk::Utf16(text);
}

// Two paths are equal when neither sorts before the other, the same rule the maps here use.
DeviceNode *FindInstance(DeviceNode *n, const std::u16string &path) {
    if (!cm::NameLess()(n->InstancePath, path) && !cm::NameLess()(path, n->InstancePath))
        return n;
    for (auto &c : n->Children)
        if (DeviceNode *found = FindInstance(c.get(), path))
            return found;
    return nullptr;
}

DeviceNode *FindPdo(DeviceNode *n, PDEVICE_OBJECT pdo) {
    if (n->Pdo == pdo)
        return n;
    for (auto &c : n->Children)
        if (DeviceNode *found = FindPdo(c.get(), pdo))
            return found;
    return nullptr;
}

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
        // The node's own reference, separate from the one in the relations reply and released by
        // DeleteNode.
        ObfReferenceObject(pdo);
        std::lock_guard guard(g_treeLock);
        parent->Children.push_back(std::move(created));
    }
    {
        std::lock_guard guard(io::DatabaseLock());
        pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
    }
    // Stays in force until ConfigureAndStart has started the device.
    io::SetDeviceOpenRefusal(pdo, STATUS_NO_SUCH_DEVICE);
    DeviceNode found; // the identity, published under the tree lock at the end
    found.DeviceId = QueryText(pdo, IRP_MN_QUERY_ID, BusQueryDeviceID);
    // The device ID is required: a refused query gives an empty text, which stops the system here.
    // The instance ID may be empty and is checked only when present.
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
    // The answers to these three are not kept; Send frees their pool.
    SendPnp(pdo, IRP_MN_QUERY_BUS_INFORMATION);
    SendPnp(pdo, IRP_MN_QUERY_RESOURCES);
    SendPnp(pdo, IRP_MN_QUERY_RESOURCE_REQUIREMENTS);

    // Device BUS\DEV with instance 5 becomes BUS\DEV\5 if the ID is unique, else
    // BUS\DEV\2&001a2b3c&0&5 with the parent's prefix.
    found.InstancePath =
        found.DeviceId + u"\\" +
        (found.Capabilities.UniqueID ? found.InstanceId
                                     : ParentPrefix(parent) + u"&" + found.InstanceId);
    // The new node is already in the tree but still has an empty path, so it cannot match itself.
    if (FindInstance(M().Root.get(), found.InstancePath))
        BugCheck(PNP_DETECTED_FATAL_ERROR,
                 "a bus driver reported two children with the same device and instance ID", 1,
                 reinterpret_cast<ULONG_PTR>(pdo));
    // Needs the instance path set above, as that names the key.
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
    }
    // Reads from the node, since the strings of found have been moved out.
    WriteEnumKey(node);
    return node;
}

// Brings the children in line with what the bus reports: the missing go first, then new ones are
// identified and started. A failed query proves nothing about the children, so they are left as
// they are.
void Enumerate(DeviceNode *node) {
    if (node->State != NodeState::Started)
        return;
    NTSTATUS status;
    std::vector<PDEVICE_OBJECT> reported = QueryRelations(node->Pdo, BusRelations, &status);
    if (!NT_SUCCESS(status))
        return;
    // Gathered beforehand because removal erases entries from Children.
    std::vector<DeviceNode *> missing;
    for (auto &child : node->Children)
        if (std::find(reported.begin(), reported.end(), child->Pdo) == reported.end())
            missing.push_back(child.get());
    for (DeviceNode *child : missing) {
        if (HasStack(child)) {
            SurpriseRemoveSubtree(child);
        } else {
            child->ReportedMissing = true;
            RemoveSubtree(child, false);
        }
    }
    std::vector<DeviceNode *> added;
    for (PDEVICE_OBJECT pdo : reported)
        if (!FindPdo(node, pdo))
            added.push_back(EnumerateNewChild(node, pdo));
    // Released only after each new node has taken its own reference, so no PDO can vanish in
    // between.
    DropReferences(reported);
    // Starting waits until all new siblings are in the tree. ConfigureAndStart enumerates in turn,
    // so this recurses down through buses below.
    for (DeviceNode *child : added)
        ConfigureAndStart(child);
}

// ---------------------------------------------------------------------------------------------
// Worker

void Run() {
    KeGetCurrentThread()->SystemThread = TRUE;
    std::unique_lock lock(M().Lock);
    for (;;) {
        // Testing the condition under the lock means that work queued before the wait began is not
        // missed.
        M().Wake.wait(lock, [] { return M().Stop || !M().Work.empty(); });
        if (M().Work.empty())
            return;
        auto work = std::move(M().Work.front());
        M().Work.pop_front();
        M().Busy = true;
        // Work runs without the queue lock, so it may call Queue itself.
        lock.unlock();
        work();
        lock.lock();
        M().Busy = false;
        // Work added by the item just finished keeps waiters asleep until that is done too.
        if (M().Work.empty())
            M().Idle.notify_all();
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The manager's interface

std::mutex &TreeLock() {
    return g_treeLock;
}
DeviceNode *Root() {
    return M().Root.get();
}

// In the tree or among the orphans; the tree lock is held.
DeviceNode *FindPdoAnywhere(PDEVICE_OBJECT pdo) {
    if (DeviceNode *n = FindPdo(M().Root.get(), pdo))
        return n;
    for (auto &o : M().Orphans)
        if (DeviceNode *n = FindPdo(o.get(), pdo))
            return n;
    return nullptr;
}

// The lock covers the search alone, so the pointer is good only until the node is deleted. The
// queued requests below therefore look it up on the worker.
DeviceNode *NodeOfPdo(PDEVICE_OBJECT pdo) {
    if (!g_manager)
        return nullptr;
    std::lock_guard guard(g_treeLock);
    return FindPdoAnywhere(pdo);
}

DeviceNode *NodeOfInstance(const std::u16string &instancePath) {
    if (instancePath.empty()) // the path of nodes still being enumerated
        return nullptr;
    std::lock_guard guard(g_treeLock);
    // Searches the tree only: an orphan waiting for its handles to close is not found by path.
    return FindInstance(M().Root.get(), instancePath);
}

// Returns a copy made under the lock, usable after the node is gone. The result is empty without a
// manager, for an unknown PDO and for one still being identified.
std::u16string InstancePathOfPdo(PDEVICE_OBJECT pdo) {
    if (!g_manager)
        return {};
    std::lock_guard guard(g_treeLock);
    DeviceNode *n = FindPdoAnywhere(pdo);
    return n ? n->InstancePath : std::u16string();
}

bool IsStarted(PDEVICE_OBJECT pdo) {
    if (!g_manager)
        return false;
    std::lock_guard guard(g_treeLock);
    DeviceNode *n = FindPdoAnywhere(pdo);
    return n && n->State == NodeState::Started;
}

// Queued because the removal sends requests and must run on the worker. The device itself is not
// needed, as FinishRemovals checks every waiting node.
void OpensReleased(PDEVICE_OBJECT) {
    if (g_manager)
        Queue(FinishRemovals);
}

// Items run one at a time in the order queued. Since this returns before the work runs, the
// function must own or reference what it uses, unless its caller waits as RunAndWait does.
void Queue(std::function<void()> work) {
    std::lock_guard guard(M().Lock);
    M().Work.push_back(std::move(work));
    M().Wake.notify_one();
}

// Must not be called from the worker: Busy is true there, so the wait would never end.
void WaitIdle() {
    std::unique_lock lock(M().Lock);
    M().Idle.wait(lock, [] { return M().Work.empty() && !M().Busy; });
}

// On the worker the work runs at once, since waiting for an item behind the current one would
// block forever. Elsewhere it runs after whatever is already queued.
bool RunAndWait(std::function<bool()> work) {
    if (std::this_thread::get_id() == M().WorkerId)
        return work();
    std::promise<bool> done;
    auto result = done.get_future();
    // Capturing locals by reference works because this function blocks until the result is set.
    Queue([&] { done.set_value(work()); });
    return result.get();
}

void Boot() {
    g_manager = new Manager;
    auto root = std::make_unique<DeviceNode>();
    root->InstancePath = u"HTREE\\ROOT\\0";
    root->State = NodeState::Started;
    M().Root = std::move(root);
    StartRootEnumerator();
    // Started last, so the worker finds the root node and root enumerator in place.
    M().Worker = std::thread(Run);
    M().WorkerId = M().Worker.get_id();
}

// The devices go on the worker, like other removals, and only then is the thread stopped and
// joined. The manager is deleted after that, when no work can use it any more.
void Shutdown() {
    RunAndWait([] {
        FinishRemovals();
        // Each pass deletes the last child with its whole subtree, so the loop ends.
        while (!M().Root->Children.empty())
            RemoveSubtree(M().Root->Children.back().get(), false);
        // Nodes still waiting for a handle to close are removed now without waiting further.
        while (!M().Orphans.empty()) {
            DeviceNode *orphan = M().Orphans.back().get();
            RemoveSubtree(orphan, false);
        }
        io::WaitForDriverUnloads();
        // The map's references go after the devices, whose stacks used these drivers.
        for (auto &[service, driver] : M().Drivers)
            ObfDereferenceObject(driver);
        M().Drivers.clear();
        StopRootEnumerator();
        return true;
    });
    {
        std::lock_guard guard(M().Lock);
        M().Stop = true;
        M().Wake.notify_one();
    }
    M().Worker.join();
    ResetInterfaces();
    ResetPowerStates();
    delete g_manager;
    g_manager = nullptr;
}

// Adds the node without starting it; ConfigureAndStart does that. The path must contain a
// backslash: ROOT\KESTREL\0000 splits at the last one into device ID ROOT\KESTREL and instance
// 0000.
DeviceNode *AddRootDevice(const std::u16string &hardwareId, const std::u16string &service,
                          const std::u16string &instancePath) {
    auto node = std::make_unique<DeviceNode>();
    node->Parent = M().Root.get();
    node->InstancePath = instancePath;
    size_t slash = instancePath.rfind(u'\\');
    node->DeviceId = instancePath.substr(0, slash);
    node->InstanceId = instancePath.substr(slash + 1);
    node->HardwareIds = {hardwareId};
    node->Service = service;
    node->RootEnumerated = true;
    std::u16string key = EnumPath(node.get());
    auto &reg = MachineRegistry();
    // Stored values are read before WriteEnumKey runs, which would otherwise replace the
    // compatible IDs with an empty list.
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
    DeviceNode *raw = node.get();
    // Listed last, so other threads never find a half-filled node.
    std::lock_guard guard(g_treeLock);
    M().Root->Children.push_back(std::move(node));
    return raw;
}

// Takes a node from identified to started and then enumerates its children. A failure returns
// early, leaving the node in the tree with the reason in Problem.
void ConfigureAndStart(DeviceNode *node) {
    if (node->Disabled) {
        node->Problem = CM_PROB_DISABLED;
        return;
    }
    // A service already set is kept. One found by matching is also written to the registry.
    if (node->Service.empty()) {
        node->Service = MatchService(node);
        if (!node->Service.empty())
            WriteEnumKey(node);
    }
    if (node->Service.empty()) {
        node->Problem = CM_PROB_FAILED_INSTALL;
        return;
    }
    // All services are loaded before any AddDevice is called, so a missing filter is found while
    // no stack has been built.
    std::vector<PDRIVER_OBJECT> drivers;
    for (const auto &service : StackServices(node)) {
        PDRIVER_OBJECT driver;
        if (!NT_SUCCESS(LoadService(service, &driver))) {
            node->Problem = CM_PROB_DRIVER_FAILED_LOAD;
            for (PDRIVER_OBJECT d : drivers)
                UnloadIfUnused(d);
            return;
        }
        drivers.push_back(driver);
    }
    for (PDRIVER_OBJECT driver : drivers) {
        PDRIVER_ADD_DEVICE add = driver->DriverExtension->AddDevice;
        NTSTATUS status = add ? add(driver, node->Pdo) : STATUS_INVALID_DEVICE_REQUEST;
        if (!NT_SUCCESS(status)) {
            node->Problem = CM_PROB_FAILED_ADD;
            // Drivers that attached before the failure need a remove request to detach. With
            // nothing attached, the request would reach the PDO alone, so it is not sent.
            if (IoGetAttachedDevice(node->Pdo) != node->Pdo)
                SendRemove(node);
            // Overrides the Removed state set by SendRemove, as the device itself is still there.
            node->State = NodeState::Initialized;
            for (PDRIVER_OBJECT d : drivers)
                UnloadIfUnused(d);
            return;
        }
    }
    // Done before the start, so the device's security and exclusivity are in place when opens are
    // first let in.
    ApplyProperties(node);
    NTSTATUS status = SendPnp(node->Pdo, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(status)) {
        node->Problem = CM_PROB_FAILED_START;
        SendRemove(node);
        return;
    }
    // The order matters: once the state is Started, an interface being enabled publishes itself,
    // and PublishInterfaces then catches those enabled earlier. Opens are allowed first, so a
    // program that finds a link can use it.
    node->State = NodeState::Started;
    node->Problem = 0;
    io::SetDeviceOpenRefusal(node->Pdo, STATUS_SUCCESS);
    PublishInterfaces(node->Pdo);
    // Asked again because the full stack may answer differently from the bare PDO queried during
    // enumeration.
    node->Capabilities = QueryCapabilities(node->Pdo);
    ULONG_PTR state = 0;
    SendPnp(node->Pdo, IRP_MN_QUERY_PNP_DEVICE_STATE, nullptr, &state);
    Enumerate(node);
}

void SurpriseRemove(DeviceNode *node) {
    SurpriseRemoveSubtree(node);
}

// A refusal ends the eject with the device still running.
void Eject(DeviceNode *node) {
    NTSTATUS status;
    DropReferences(QueryRelations(node->Pdo, RemovalRelations, &status));
    DropReferences(QueryRelations(node->Pdo, EjectionRelations, &status));
    if (!QueryRemoveSubtree(node))
        return;
    // The node is kept because its PDO still has to receive the power-down and the eject request.
    RemoveSubtree(node, true);
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    SendPower(node->Pdo, IRP_MN_SET_POWER, DevicePowerState, d3, PowerActionWarmEject);
    SendPnp(node->Pdo, IRP_MN_EJECT);
    // The bus now leaves the device out of its relations; that brings its final removal.
    if (node->Parent)
        Enumerate(node->Parent);
}

// Follows the attachments down to the bottom device; one attached to nothing is returned as is. No
// reference is added.
PDEVICE_OBJECT PdoOf(PDEVICE_OBJECT device) {
    std::lock_guard guard(io::DatabaseLock());
    while (io::RecordOf(device)->AttachedTo)
        device = io::RecordOf(device)->AttachedTo;
    return device;
}

// A veto leaves the device running and its settings untouched. Otherwise the node stays listed
// without a stack, and the registry records the choice until Enable writes 0.
bool Disable(DeviceNode *node) {
    if (!QueryRemoveSubtree(node))
        return false;
    RemoveSubtree(node, true);
    node->Disabled = true;
    node->Problem = CM_PROB_DISABLED;
    MachineRegistry().SetValue(EnumPath(node), u"ConfigFlags", Value::Dword(1));
    return true;
}

// Disabled has to be cleared first, or ConfigureAndStart would return at once. A device already
// running is not started again.
void Enable(DeviceNode *node) {
    node->Disabled = false;
    node->Problem = 0;
    MachineRegistry().SetValue(EnumPath(node), u"ConfigFlags", Value::Dword(0));
    if (node->State != NodeState::Started)
        ConfigureAndStart(node);
}

// True means that the old stack was taken down. Whether the new one started is told by State and
// Problem.
bool Restart(DeviceNode *node) {
    if (!QueryRemoveSubtree(node))
        return false;
    RemoveSubtree(node, true);
    ConfigureAndStart(node);
    return true;
}

bool Uninstall(DeviceNode *node) {
    if (!QueryRemoveSubtree(node))
        return false;
    // Built before the removal, which frees the node.
    std::u16string key = EnumPath(node);
    RemoveSubtree(node, false);
    MachineRegistry().DeleteKey(key);
    return true;
}

// Stops and restarts the device with its drivers still attached, unlike Restart, which rebuilds
// the stack. A refused query or a failed start returns false; the failed start also removes the
// stack.
bool Rebalance(DeviceNode *node) {
    if (node->State != NodeState::Started)
        return false;
    if (!NT_SUCCESS(SendPnp(node->Pdo, IRP_MN_QUERY_STOP_DEVICE))) {
        SendPnp(node->Pdo, IRP_MN_CANCEL_STOP_DEVICE);
        return false;
    }
    SendPnp(node->Pdo, IRP_MN_STOP_DEVICE);
    node->State = NodeState::Stopped;
    if (!NT_SUCCESS(SendPnp(node->Pdo, IRP_MN_START_DEVICE))) {
        node->Problem = CM_PROB_FAILED_START;
        SendRemove(node);
        return false;
    }
    node->State = NodeState::Started;
    // The set of children may have changed while the bus was stopped.
    Enumerate(node);
    return true;
}

void SetSystemPower(SYSTEM_POWER_STATE state) {
    std::vector<DeviceNode *> nodes;
    for (DeviceNode *n : PostOrder(M().Root.get())) // deepest first for sleep
        if (n->Pdo && HasStack(n))
            nodes.push_back(n);
    POWER_STATE power;
    power.SystemState = state;
    if (state == PowerSystemWorking) {
        // Reversing the deepest-first order puts each parent before its children, so a bus is
        // working before the devices on it wake.
        std::reverse(nodes.begin(), nodes.end()); // the root first on wake
        for (DeviceNode *n : nodes)
            SendPower(n->Pdo, IRP_MN_SET_POWER, SystemPowerState, power, PowerActionNone);
        return;
    }
    // Every stack is asked before any is set, so that one refusal finds them all working.
    POWER_STATE working;
    working.SystemState = PowerSystemWorking;
    // If the third of five refuses, the first two are set back to working and the rest are never
    // asked. A request no driver handles keeps its initial failure status and counts as a refusal.
    for (size_t i = 0; i < nodes.size(); ++i)
        if (!NT_SUCCESS(SendPower(nodes[i]->Pdo, IRP_MN_QUERY_POWER, SystemPowerState, power,
                                  PowerActionSleep))) {
            for (size_t k = 0; k < i; ++k)
                SendPower(nodes[k]->Pdo, IRP_MN_SET_POWER, SystemPowerState, working,
                          PowerActionNone);
            return;
        }
    for (DeviceNode *n : nodes)
        SendPower(n->Pdo, IRP_MN_SET_POWER, SystemPowerState, power, PowerActionSleep);
}

// A second binding for the same ID replaces the first. Nodes that already have a service keep it,
// since only nodes without one are matched.
void BindDriver(const std::u16string &id, const std::u16string &service) {
    M().Bindings[id] = service;
}

void SetRootDeviceStates(DeviceNode *node, const std::vector<int> &states) {
    SetRootPdoDeviceStates(node->Pdo, states);
}

} // namespace winsim::pnp

extern "C" {

// Both only queue work for the Plug and Play thread: a driver may call them holding its locks.
VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "IoInvalidateDeviceRelations");
    if (Type != BusRelations || !winsim::pnp::g_manager)
        return;
    // Any device of a stack will do, since the nodes are found by the PDO at its bottom.
    PDEVICE_OBJECT pdo = winsim::pnp::PdoOf(DeviceObject);
    // Held until the queued work has run, so the address cannot pass to another device object
    // meanwhile. The node may still be gone by then, hence the lookup inside.
    ObfReferenceObject(pdo);
    winsim::pnp::Queue([pdo] {
        if (auto *node = winsim::pnp::NodeOfPdo(pdo))
            winsim::pnp::Enumerate(node);
        ObfDereferenceObject(pdo);
    });
}

VOID IoRequestDeviceEject(PDEVICE_OBJECT PhysicalDeviceObject) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "IoRequestDeviceEject");
    if (!winsim::pnp::NodeOfPdo(PhysicalDeviceObject))
        BugCheck(winsim::PNP_DETECTED_FATAL_ERROR,
                 "IoRequestDeviceEject on a device object Plug and Play was never told about", 2,
                 reinterpret_cast<ULONG_PTR>(PhysicalDeviceObject));
    // The work item releases this whether or not it finds the node.
    ObfReferenceObject(PhysicalDeviceObject);
    winsim::pnp::Queue([PhysicalDeviceObject] {
        if (auto *node = winsim::pnp::NodeOfPdo(PhysicalDeviceObject))
            winsim::pnp::Eject(node);
        ObfDereferenceObject(PhysicalDeviceObject);
    });
}

} // extern "C"
