// The Plug and Play manager's state and worker thread: the queue of work, the tree and its
// lookups, boot and shutdown.
#include "manager.h"

#include <kernel/contract/device.h>
#include <kernel/contract/disk.h>

#include <winsim/io.h>

#include <cstdio>
#include <cstdlib>
#include <future>

namespace winsim::pnp {

namespace {

void Run() {
    KeGetCurrentThread()->SystemThread = TRUE;
    ke::SetThreadRole("Plug and Play worker");
    std::unique_lock lock(M().Lock);
    for (;;) {
        {
            ke::HostWaitScope idle("Plug and Play work (idle)");
            M().Wake.wait(lock, [] { return M().Stop || !M().Work.empty(); });
        }
        if (M().Work.empty())
            return;
        auto work = std::move(M().Work.front());
        M().Work.pop_front();
        M().Busy = true;
        // A shutting-down machine has no program left to watch the slowness: the delay ends.
        if (M().Delay.count() > 0)
            M().Wake.wait_for(lock, M().Delay, [] { return M().ShuttingDown; });
        lock.unlock();
        work();
        lock.lock();
        M().Busy = false;
        if (M().Work.empty())
            M().Idle.notify_all();
    }
}

} // namespace

Manager *g_manager = nullptr;
// Not recursive: code that holds it must use the Locked lookups, as NodeOfPdo or InstancePathOfPdo
// would lock it again.
std::mutex g_treeLock;

std::u16string EnumPath(const DeviceNode *node) {
    return std::u16string(cm::kEnumKey) + u"\\" + node->InstancePath;
}

namespace {

template <typename F> void ForSubtreePostOrder(DeviceNode *node, F f) {
    for (auto &child : node->Children)
        ForSubtreePostOrder(child.get(), f);
    f(node);
}

} // namespace

// Children come before their parent: A with children B and D, where B has child C, gives C, B, D,
// A. The result is a separate list, so RemoveSubtree can delete each node as it goes without
// disturbing the walk.
std::vector<DeviceNode *> PostOrder(DeviceNode *node) {
    std::vector<DeviceNode *> nodes;
    ForSubtreePostOrder(node, [&](DeviceNode *n) { nodes.push_back(n); });
    return nodes;
}

bool HasStack(const DeviceNode *n) {
    return n->State == NodeState::Started || n->State == NodeState::Stopped;
}

LONG OpenCount(PDEVICE_OBJECT pdo) {
    return io::StackOpenCount(pdo);
}

std::mutex &TreeLock() {
    return g_treeLock;
}
DeviceNode *Root() {
    return M().Root.get();
}

// Finds orphans too, since DeleteNode takes only their instance paths out of the index.
DeviceNode *FindPdoAnywhereLocked(PDEVICE_OBJECT pdo) {
    auto found = M().ByPdo.find(pdo);
    return found == M().ByPdo.end() ? nullptr : found->second;
}

DeviceNode *FindInstanceLocked(const std::u16string &path) {
    auto found = M().ByInstance.find(text::Upcase(path));
    return found == M().ByInstance.end() ? nullptr : found->second;
}

void IndexPdoLocked(DeviceNode *node) {
    if (node->Pdo != nullptr)
        M().ByPdo[node->Pdo] = node;
}

void IndexInstanceLocked(DeviceNode *node) {
    if (!node->InstancePath.empty())
        M().ByInstance[text::Upcase(node->InstancePath)] = node;
}

// The entry is erased only if it still points to this node; a later node indexed under the same
// path has replaced it and must stay findable.
void UnindexInstanceLocked(DeviceNode *node) {
    auto found = M().ByInstance.find(text::Upcase(node->InstancePath));
    if (found != M().ByInstance.end() && found->second == node)
        M().ByInstance.erase(found);
}

void UnindexLocked(DeviceNode *node) {
    UnindexInstanceLocked(node);
    auto found = M().ByPdo.find(node->Pdo);
    if (found != M().ByPdo.end() && found->second == node)
        M().ByPdo.erase(found);
}

std::string NodeText(const DeviceNode *node) {
    return node->InstancePath.empty() ? io::DeviceText(node->Pdo) : trace::Text(node->InstancePath);
}

std::string PdoText(PDEVICE_OBJECT pdo) {
    std::u16string path = InstancePathOfPdo(pdo);
    return path.empty() ? io::DeviceText(pdo) : trace::Text(path);
}

std::string IdsText(const std::vector<std::u16string> &ids) {
    std::string text;
    for (const auto &id : ids)
        text += (text.empty() ? "" : ", ") + trace::Text(id);
    return text.empty() ? "none" : text;
}

DeviceNode *NodeOfPdo(PDEVICE_OBJECT pdo) {
    if (!g_manager)
        return nullptr;
    std::lock_guard guard(g_treeLock);
    return FindPdoAnywhereLocked(pdo);
}

DeviceNode *NodeOfInstance(const std::u16string &instancePath) {
    if (instancePath.empty()) // the path of nodes still being enumerated
        return nullptr;
    std::lock_guard guard(g_treeLock);
    return FindInstanceLocked(instancePath);
}

std::u16string InstancePathOfPdo(PDEVICE_OBJECT pdo) {
    if (!g_manager)
        return {};
    std::lock_guard guard(g_treeLock);
    DeviceNode *n = FindPdoAnywhereLocked(pdo);
    return n ? n->InstancePath : std::u16string();
}

bool IsStarted(PDEVICE_OBJECT pdo) {
    if (!g_manager)
        return false;
    std::lock_guard guard(g_treeLock);
    DeviceNode *n = FindPdoAnywhereLocked(pdo);
    return n && n->State == NodeState::Started;
}

// The PDO is not needed, because FinishRemovals checks the whole tree and the orphans. It is
// queued so that removal happens on the worker, not in the caller.
void OpensReleased(PDEVICE_OBJECT) {
    if (g_manager)
        Queue(FinishRemovals);
}

void Queue(std::function<void()> work) {
    std::lock_guard guard(M().Lock);
    M().Work.push_back(std::move(work));
    M().Wake.notify_one();
}

// The reference keeps the PDO's address from being reused before the item runs. The node is looked
// up only then, and the action is skipped if it has gone.
void QueueForPdo(PDEVICE_OBJECT pdo, void (*action)(DeviceNode *)) {
    ObfReferenceObject(pdo);
    Queue([pdo, action] {
        if (DeviceNode *node = NodeOfPdo(pdo))
            action(node);
        ObfDereferenceObject(pdo);
    });
}

void QueueEnumeration(PDEVICE_OBJECT pdo) {
    {
        std::lock_guard guard(M().Lock);
        if (!M().EnumerationsQueued.insert(pdo).second)
            return;
    }
    ObfReferenceObject(pdo);
    Queue([pdo] {
        {
            std::lock_guard guard(M().Lock);
            // Erased before Enumerate runs, so a request arriving during the enumeration queues
            // another one instead of being lost.
            M().EnumerationsQueued.erase(pdo);
        }
        if (DeviceNode *node = NodeOfPdo(pdo))
            Enumerate(node);
        ObfDereferenceObject(pdo);
    });
}

void WaitIdle() {
    ke::HostWaitScope waiting("Plug and Play to be idle");
    std::unique_lock lock(M().Lock);
    M().Idle.wait(lock, [] { return M().Work.empty() && !M().Busy; });
}

bool WaitIdleFor(std::chrono::milliseconds timeout) {
    ke::HostWaitScope waiting("Plug and Play to be idle");
    std::unique_lock lock(M().Lock);
    return M().Idle.wait_for(lock, timeout, [] { return M().Work.empty() && !M().Busy; });
}

std::string QueueReport() {
    if (g_manager == nullptr)
        return "Plug and Play: not running\n";
    std::lock_guard guard(M().Lock);
    return std::string("Plug and Play: ") + (M().Busy ? "busy" : "idle") + ", " +
           std::to_string(M().Work.size()) + " pieces of work queued, " +
           std::to_string(M().EnumerationsQueued.size()) + " enumerations asked for\n";
}

bool RunAndWait(std::function<bool()> work) {
    if (std::this_thread::get_id() == M().WorkerId)
        return work();
    std::promise<bool> done;
    auto result = done.get_future();
    Queue([&] { done.set_value(work()); });
    ke::HostWaitScope waiting("Plug and Play to carry out a request");
    return result.get();
}

namespace {

// WINSIM_PNP_DELAY_MS, when set: a whole number of milliseconds up to a minute.
std::chrono::milliseconds DelayFromEnvironment() {
    const char *text = std::getenv("WINSIM_PNP_DELAY_MS");
    if (text == nullptr || *text == 0)
        return std::chrono::milliseconds(0);
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    // Text after the number is refused, as in 250ms, where end stops at the m. A number too large
    // for long becomes LONG_MAX and fails the range check.
    if (*end != 0 || value < 0 || value > 60000) {
        std::fprintf(stderr,
                     "winsim: WINSIM_PNP_DELAY_MS=%s is not a number of milliseconds from 0 to "
                     "60000; Plug and Play is not slowed\n",
                     text);
        return std::chrono::milliseconds(0);
    }
    return std::chrono::milliseconds(value);
}

} // namespace

void Boot() {
    g_manager = new Manager;
    M().Delay = DelayFromEnvironment();
    auto root = std::make_unique<DeviceNode>();
    root->InstancePath = u"HTREE\\ROOT\\0";
    root->State = NodeState::Started;
    M().Root = std::move(root);
    {
        std::lock_guard guard(g_treeLock);
        IndexInstanceLocked(M().Root.get());
    }
    CompletePendingRemovals();
    io::SetLastOpenHook(OpensReleased);
    StartRootEnumerator();
    M().Worker = std::thread(Run);
    M().WorkerId = M().Worker.get_id();
}

void Shutdown() {
    {
        std::lock_guard guard(M().Lock);
        M().ShuttingDown = true;
        M().Wake.notify_one();
    }
    PowerWorker().WaitIdle();
    RunAndWait([] {
        FinishRemovals();
        while (!M().Root->Children.empty())
            RemoveSubtree(M().Root->Children.back().get(), false);
        while (!M().Orphans.empty()) {
            DeviceNode *orphan = M().Orphans.back().get();
            RemoveSubtree(orphan, false);
        }
        io::WaitForDriverUnloads();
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
    io::SetLastOpenHook(nullptr);
    delete g_manager;
    g_manager = nullptr;
}

} // namespace winsim::pnp
