// Threaded IRPs: the list of requests queued to the threads that asked for them, which a
// thread's end and CancelIo cancel; the cancel spin lock and IoCancelIrp.
#include "irp_internal.h"

#include <chrono>
#include <thread>
#include <vector>

using winsim::BugCheck;
using namespace winsim::io;

namespace {

KSPIN_LOCK g_cancelLock = 0;

// Threaded IRPs, linked through ThreadListEntry: each names its thread in Tail.Overlay.Thread.
struct QueuedIrps {
    std::mutex Lock;
    LIST_ENTRY Head{&Head, &Head};
};

QueuedIrps &Queued() {
    static QueuedIrps queued;
    return queued;
}

// Cancels the queued IRPs `match` selects: each is held while it is cancelled, so that its
// completion on another thread cannot free it under IoCancelIrp.
template <typename Match> size_t CancelQueued(Match match) {
    std::vector<PIRP> found;
    {
        std::lock_guard guard(Queued().Lock);
        for (PLIST_ENTRY e = Queued().Head.Flink; e != &Queued().Head; e = e->Flink) {
            PIRP irp = CONTAINING_RECORD(e, IRP, ThreadListEntry);
            if (match(irp)) {
                ++ExtraOf(irp)->Holds;
                found.push_back(irp);
            }
        }
    }
    for (PIRP irp : found) {
        IoCancelIrp(irp);
        ReleaseIrpHold(ExtraOf(irp));
    }
    return found.size();
}

bool HasQueuedIrps(PKTHREAD thread) {
    std::lock_guard guard(Queued().Lock);
    for (PLIST_ENTRY e = Queued().Head.Flink; e != &Queued().Head; e = e->Flink)
        if (CONTAINING_RECORD(e, IRP, ThreadListEntry)->Tail.Overlay.Thread ==
            reinterpret_cast<PETHREAD>(thread))
            return true;
    return false;
}

} // namespace

bool winsim::ke::WaitsForOwnPendingRequest(PVOID object) {
    auto *thread = reinterpret_cast<PETHREAD>(KeGetCurrentThread());
    std::lock_guard guard(Queued().Lock);
    for (PLIST_ENTRY e = Queued().Head.Flink; e != &Queued().Head; e = e->Flink) {
        PIRP irp = CONTAINING_RECORD(e, IRP, ThreadListEntry);
        PFILE_OBJECT file = irp->Tail.Overlay.OriginalFileObject;
        if (irp->Tail.Overlay.Thread == thread &&
            (irp->UserEvent == object || (file != nullptr && &file->Event == object)))
            return true;
    }
    return false;
}

namespace winsim::io {

std::mutex &ThreadIrpsLock() {
    return Queued().Lock;
}

void UnqueueThreadIrp(PIRP irp) {
    IrpExtra *extra = ExtraOf(irp);
    std::lock_guard guard(Queued().Lock);
    if (extra->Queued) {
        RemoveEntryList(&irp->ThreadListEntry);
        extra->Queued = false;
    }
}

void QueueThreadIrp(PIRP irp) {
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    std::lock_guard guard(Queued().Lock);
    InsertTailList(&Queued().Head, &irp->ThreadListEntry);
    ExtraOf(irp)->Queued = true;
}

void CancelThreadIo(PKTHREAD thread) {
    auto ofThread = [thread](PIRP irp) {
        return irp->Tail.Overlay.Thread == reinterpret_cast<PETHREAD>(thread);
    };
    if (CancelQueued(ofThread) == 0)
        return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (HasQueuedIrps(thread)) {
        if (std::chrono::steady_clock::now() > deadline)
            BugCheck(winsim::DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                     "a thread ended and its cancelled requests were never completed", 0,
                     reinterpret_cast<ULONG_PTR>(thread));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

size_t CancelFileRequests(PFILE_OBJECT file, PKTHREAD thread, PIO_STATUS_BLOCK iosb) {
    return CancelQueued([=](PIRP irp) {
        return irp->Tail.Overlay.OriginalFileObject == file &&
               (thread == nullptr ||
                irp->Tail.Overlay.Thread == reinterpret_cast<PETHREAD>(thread)) &&
               (iosb == nullptr || irp->UserIosb == iosb);
    });
}

} // namespace winsim::io

extern "C" {

VOID IoAcquireCancelSpinLock(PKIRQL Irql) {
    KeAcquireSpinLock(&g_cancelLock, Irql);
}

VOID IoReleaseCancelSpinLock(KIRQL Irql) {
    KeReleaseSpinLock(&g_cancelLock, Irql);
}

BOOLEAN IoCancelIrp(PIRP Irp) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
    ExtraOf(Irp);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    if (Irp->CurrentLocation > Irp->StackCount)
        Violation("cancel routine set on an IRP that is not with a driver", Irp);
    Irp->CancelIrql = irql;
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    // A held spin lock records its owner's thread state (see irql.cpp).
    if (__atomic_load_n(&g_cancelLock, __ATOMIC_RELAXED) ==
        reinterpret_cast<ULONG_PTR>(&winsim::ke::Current()))
        Violation("cancel routine returned without releasing the cancel spin lock", Irp);
    return TRUE;
}

} // extern "C"
