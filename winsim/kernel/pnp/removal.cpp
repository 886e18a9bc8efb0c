// Removal: query-remove, remove and surprise removal of subtrees, and the nodes that wait for
// their last handle to close.
#include "manager.h"

#include <kernel/contract/device.h>
#include <kernel/contract/disk.h>

#include <winsim/io.h>

#include <functional>

namespace winsim::pnp {

namespace {

void DetachFromParent(DeviceNode *node, std::vector<std::unique_ptr<DeviceNode>> *into) {
    std::lock_guard guard(g_treeLock);
    UnindexLocked(node);
    auto &siblings = node->Parent ? node->Parent->Children : M().Orphans;
    for (auto it = siblings.begin(); it != siblings.end(); ++it)
        if (it->get() == node) {
            if (into)
                into->push_back(std::move(*it));
            siblings.erase(it);
            return;
        }
}

} // namespace

bool AwaitingClose(const DeviceNode *n) {
    return n->State == NodeState::SurpriseRemoved;
}

// Removes a node whose stack has had its remove request; children still waiting for their
// handles to close become orphans.
void DeleteNode(DeviceNode *node) {
    {
        std::lock_guard guard(g_treeLock);
        for (auto &child : node->Children) {
            child->Parent = nullptr;
            // Out of the tree, an orphan and its subtree are no longer found by instance path.
            for (DeviceNode *n : PostOrder(child.get()))
                UnindexInstanceLocked(n);
            M().Orphans.push_back(std::move(child));
        }
        node->Children.clear();
    }
    if (trace::On(TracePnp))
        trace::Line(TracePnp, "device node %s deleted", NodeText(node).c_str());
    ForgetInterfaceDevice(node->Pdo);
    FreeResources(node);
    PDEVICE_OBJECT pdo = node->Pdo;
    bool root = node->RootEnumerated;
    DetachFromParent(node, nullptr); // frees the node
    if (root)
        DeleteRootPdo(pdo);
    ObfDereferenceObject(pdo);
}

void SendRemove(DeviceNode *node) {
    if (trace::On(TracePnp))
        trace::Line(TracePnp, "remove %s", NodeText(node).c_str());
    io::SetDeviceOpenRefusal(node->Pdo, STATUS_NO_SUCH_DEVICE);
    io::SetDeviceRemovePending(node->Pdo, true);
    SendPnp(node->Pdo, IRP_MN_REMOVE_DEVICE);
    DisableInterfaces(node->Pdo);
    Set(&DeviceNode::State, node, NodeState::Removed);
}

// Remove requests to a subtree, deepest first; descendants go, the top stays unless asked. A
// stack kept that was removed already (a disabled device restarted) gets no second request.
void RemoveSubtree(DeviceNode *top, bool keepTop) {
    for (DeviceNode *n : PostOrder(top)) {
        if (n->State != NodeState::Removed || (n == top && !keepTop))
            SendRemove(n);
        if (n != top || !keepTop)
            DeleteNode(n);
    }
}

// Query-remove to a subtree, deepest first; a veto cancels it for every stack asked.
bool QueryRemoveSubtree(DeviceNode *top) {
    std::vector<DeviceNode *> asked;
    for (DeviceNode *n : PostOrder(top)) {
        if (!HasStack(n))
            continue;
        asked.push_back(n);
        if (trace::On(TracePnp))
            trace::Line(TracePnp, "query remove %s", NodeText(n).c_str());
        if (NTSTATUS status = SendPnp(n->Pdo, IRP_MN_QUERY_REMOVE_DEVICE); !NT_SUCCESS(status)) {
            if (trace::On(TracePnp))
                trace::Line(TracePnp,
                            "%s refused the query-remove: %s; cancelling it for %zu stacks",
                            NodeText(n).c_str(), StatusText(status).c_str(), asked.size());
            for (DeviceNode *a : asked) {
                SendPnp(a->Pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
                io::SetDeviceRemovePending(a->Pdo, false);
            }
            return false;
        }
        // From here nothing may attach to the stack, as it is about to go.
        io::SetDeviceRemovePending(n->Pdo, true);
    }
    return true;
}

// A surprise-removed device gets its remove request once every handle to it is closed.
void FinishRemovals() {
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
        if (trace::On(TracePnp))
            trace::Line(TracePnp, "%s: no handle left open", NodeText(n).c_str());
        SendRemove(n);
        DeleteNode(n);
    }
}

void SurpriseRemoveSubtree(DeviceNode *top) {
    std::vector<DeviceNode *> nodes = PostOrder(top);
    for (DeviceNode *n : nodes) {
        Set(&DeviceNode::ReportedMissing, n, true);
        io::SetDeviceOpenRefusal(n->Pdo, STATUS_DELETE_PENDING);
        io::SetDeviceRemovePending(n->Pdo, true);
        if (HasStack(n)) {
            if (trace::On(TracePnp))
                trace::Line(TracePnp, "surprise removal of %s", NodeText(n).c_str());
            SendPnp(n->Pdo, IRP_MN_SURPRISE_REMOVAL);
            Set(&DeviceNode::State, n, NodeState::SurpriseRemoved);
        }
    }
    for (DeviceNode *n : nodes) {
        if (AwaitingClose(n)) {
            if (OpenCount(n->Pdo) > 0) {
                if (trace::On(TracePnp))
                    trace::Line(TracePnp, "%s: removal waits for its handles to close",
                                NodeText(n).c_str());
                // Gone from the tree's names: the device plugged in again meanwhile is a new
                // node with the same instance path.
                std::lock_guard guard(g_treeLock);
                UnindexInstanceLocked(n);
            }
            continue; // FinishRemovals sends its remove once its handles are closed
        }
        SendRemove(n);
        DeleteNode(n);
    }
    FinishRemovals();
}

} // namespace winsim::pnp
