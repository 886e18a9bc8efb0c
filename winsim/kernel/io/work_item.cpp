// Work items: the routine runs at PASSIVE_LEVEL in a system worker thread while the work item
// holds a reference on its device, so the driver's image stays loaded until the routine returns.
#include <kernel/contract/iomgr.h>

#include <winsim/io.h>

#include <atomic>

using winsim::BugCheck;

namespace {

constexpr ULONG kWorkItemTag = 'kroW'; // "Work"

// One worker per queue type, as Windows keeps separate queues: a delayed item that waits for a
// critical one does not block it.
winsim::ke::WorkQueue &Queue(WORK_QUEUE_TYPE type) {
    // Never destroyed: a worker may still be finishing its last item when the process exits.
    static auto *queues = new winsim::ke::WorkQueue[MaximumWorkQueue];
    return queues[type < MaximumWorkQueue ? type : DelayedWorkQueue];
}

} // namespace

struct _IO_WORKITEM {
    PDEVICE_OBJECT DeviceObject;
    std::atomic<bool> Queued;
};

extern "C" {

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem");
    auto *item = static_cast<PIO_WORKITEM>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(_IO_WORKITEM), kWorkItemTag));
    if (item == nullptr)
        return nullptr;
    item->DeviceObject = DeviceObject;
    new (&item->Queued) std::atomic<bool>(false);
    return item;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeWorkItem");
    if (IoWorkItem->Queued.load())
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "IoFreeWorkItem of a work item still queued", 0x1060,
                 reinterpret_cast<ULONG_PTR>(IoWorkItem));
    ExFreePoolWithTag(IoWorkItem, kWorkItemTag);
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                     WORK_QUEUE_TYPE QueueType, PVOID Context) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem");
    if (IoWorkItem->Queued.exchange(true))
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "IoQueueWorkItem of a work item already queued", 0x1061,
                 reinterpret_cast<ULONG_PTR>(IoWorkItem));
    PDEVICE_OBJECT device = IoWorkItem->DeviceObject;
    ObfReferenceObject(device);
    Queue(QueueType).Queue([IoWorkItem, WorkerRoutine, device, Context] {
        // The routine may queue the item again or free it: it is no longer queued once it runs.
        IoWorkItem->Queued.store(false);
        WorkerRoutine(device, Context);
        if (KeGetCurrentIrql() != PASSIVE_LEVEL)
            BugCheck(winsim::IRQL_NOT_LESS_OR_EQUAL, "work item routine returned at a raised IRQL",
                     KeGetCurrentIrql(), 0, reinterpret_cast<ULONG_PTR>(WorkerRoutine));
        ObfDereferenceObject(device);
    });
}

} // extern "C"

namespace winsim::io {

void StartWorkItemQueues() {
    for (int type = 0; type < MaximumWorkQueue; ++type)
        Queue(static_cast<WORK_QUEUE_TYPE>(type)).Start("system worker: work items");
}

void WaitForWorkItems() {
    for (int type = 0; type < MaximumWorkQueue; ++type)
        Queue(static_cast<WORK_QUEUE_TYPE>(type)).WaitIdle();
}

} // namespace winsim::io
