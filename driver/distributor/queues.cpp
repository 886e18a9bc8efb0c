// A port's two request queues and their worker threads. A read or wait that cannot be answered
// at once waits in its queue; the worker takes the oldest and polls it every millisecond until
// its poll routine completes it or it is cancelled.
//
// QueueLock guards the lists, what each worker holds (CurrentRead, CurrentWait), the abort and
// stop flags. It is held only for those fields, never across a poll or a completion: a poll may
// take it itself, and the completion routines above the port may re-enter the port. When both
// are needed, QueueLock is taken before the receive buffer's lock.
//
// A held request leaves CurrentRead or CurrentWait under the lock before it is completed: once
// completed, its memory may carry the next request, which must not pass for the held one.
#include "distributor.h"
#include <ntifs.h>

namespace {

// One of a port's two queues with its worker, as the code both share sees it.
struct QueueSide {
    PortRecord *Port;
    BOOLEAN *ThreadStop;
    PKTHREAD *Thread;
    PKSEMAPHORE Semaphore;
    PIO_CSQ Queue;
    PLIST_ENTRY List;
    LONGLONG *PollInterval;
    PIRP *Current;
    BOOLEAN *Abort;
    PPORT_POLL_ROUTINE Poll;
    bool IsWait;
};

QueueSide SideOf(PortRecord *Port, bool IsWait) {
    if (IsWait)
        return {Port,
                &Port->WaitThreadStop,
                &Port->WaitThread,
                &Port->WaitSemaphore,
                &Port->WaitQueue,
                &Port->WaitList,
                &Port->WaitPollInterval,
                &Port->CurrentWait,
                &Port->AbortWait,
                PollWait,
                true};
    return {Port,
            &Port->ReadThreadStop,
            &Port->ReadThread,
            &Port->ReadSemaphore,
            &Port->ReadQueue,
            &Port->ReadList,
            &Port->ReadPollInterval,
            &Port->CurrentRead,
            &Port->AbortRead,
            PollRead,
            false};
}

template <bool IsWait> PortRecord *PortOfQueue(PIO_CSQ Csq) {
    if constexpr (IsWait)
        return CONTAINING_RECORD(Csq, PortRecord, WaitQueue);
    else
        return CONTAINING_RECORD(Csq, PortRecord, ReadQueue);
}

PortRecord *PortOfDevice(PDEVICE_OBJECT PortDevice) {
    return static_cast<PortRecord *>(PortDevice->DeviceExtension);
}

// The cancel-safe queue's callbacks, one set per queue.

// Tested under the queue's lock, so that no request slips in behind a removal's flush.
template <bool IsWait> NTSTATUS QueueInsert(PIO_CSQ Csq, PIRP Irp, PVOID InsertContext) {
    UNREFERENCED_PARAMETER(InsertContext);
    PortRecord *port = PortOfQueue<IsWait>(Csq);
    if (port->RequestsEnded)
        return STATUS_DELETE_PENDING;
    InsertTailList(SideOf(port, IsWait).List, &Irp->Tail.Overlay.ListEntry);
    return STATUS_SUCCESS;
}

template <bool IsWait> VOID QueueRemove(PIO_CSQ Csq, PIRP Irp) {
    UNREFERENCED_PARAMETER(Csq);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
}

// A file-object context selects that file's requests. The worker passes the address of its
// Current field instead: the queue removes the last request its peek returns, under the lock,
// so publishing it here leaves no moment in which a taken request is in neither place where
// the cancel operations look for it.
template <bool IsWait> PIRP QueuePeekNext(PIO_CSQ Csq, PIRP Irp, PVOID PeekContext) {
    QueueSide side = SideOf(PortOfQueue<IsWait>(Csq), IsWait);
    bool forWorker = PeekContext == side.Current;
    PIRP found = NULL;
    for (PLIST_ENTRY entry = Irp == NULL ? side.List->Flink : Irp->Tail.Overlay.ListEntry.Flink;
         entry != side.List; entry = entry->Flink) {
        PIRP candidate = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (PeekContext == NULL || forWorker ||
            IoGetCurrentIrpStackLocation(candidate)->FileObject == PeekContext) {
            found = candidate;
            break;
        }
    }
    if (forWorker) {
        // An abort asked for before this take was meant for an earlier request.
        *side.Current = found;
        *side.Abort = FALSE;
    }
    return found;
}

template <bool IsWait> VOID QueueAcquireLock(PIO_CSQ Csq, PKIRQL Irql) {
    KeAcquireSpinLock(&PortOfQueue<IsWait>(Csq)->QueueLock, Irql);
}

template <bool IsWait> VOID QueueReleaseLock(PIO_CSQ Csq, KIRQL Irql) {
    KeReleaseSpinLock(&PortOfQueue<IsWait>(Csq)->QueueLock, Irql);
}

template <bool IsWait> VOID QueueCompleteCanceled(PIO_CSQ Csq, PIRP Irp) {
    if (IsWait)
        WaitEnded(PortOfQueue<IsWait>(Csq), Irp);
    CompleteRequest(Irp, STATUS_CANCELLED, 0);
}

template <bool IsWait> VOID InitializeQueue(QueueSide side) {
    KeInitializeSemaphore(side.Semaphore, 0, MAXLONG);
    InitializeListHead(side.List);
    IoCsqInitializeEx(side.Queue, QueueInsert<IsWait>, QueueRemove<IsWait>, QueuePeekNext<IsWait>,
                      QueueAcquireLock<IsWait>, QueueReleaseLock<IsWait>,
                      QueueCompleteCanceled<IsWait>);
}

// Whether the worker is to cancel the request it holds; a yes gives the request up.
BOOLEAN TakeAbort(QueueSide side, PIRP Irp) {
    KIRQL irql;
    KeAcquireSpinLock(&side.Port->QueueLock, &irql);
    BOOLEAN abort = *side.Abort || ReadBooleanNoFence(&Irp->Cancel);
    if (abort) {
        *side.Abort = FALSE;
        *side.Current = NULL;
    }
    KeReleaseSpinLock(&side.Port->QueueLock, irql);
    return abort;
}

BOOLEAN StopRequested(QueueSide side) {
    KIRQL irql;
    KeAcquireSpinLock(&side.Port->QueueLock, &irql);
    BOOLEAN stop = *side.ThreadStop;
    KeReleaseSpinLock(&side.Port->QueueLock, irql);
    return stop;
}

VOID StartReadTimers(PortRecord *Port) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    Port->ReadLastCount = 0;
    Port->ReadIntervalArmed = FALSE;
    Port->ReadTotalStart = Port->ReadIntervalStart = now.QuadPart;
}

VOID RunWorker(QueueSide side) {
    KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
    for (;;) {
        KeWaitForSingleObject(side.Semaphore, Executive, KernelMode, FALSE, NULL);
        if (StopRequested(side))
            PsTerminateSystemThread(STATUS_SUCCESS);
        // A wake with nothing queued is normal: the request it stood for was cancelled.
        PIRP irp = IoCsqRemoveNextIrp(side.Queue, side.Current);
        if (irp == NULL)
            continue;
        if (!side.IsWait)
            StartReadTimers(side.Port);
        for (;;) {
            if (TakeAbort(side, irp)) {
                if (side.IsWait)
                    WaitEnded(side.Port, irp);
                CompleteRequest(irp, STATUS_CANCELLED, 0);
                break;
            }
            // A poll that completes the request has let go of it first (ReadEnded, WaitEnded).
            if (side.Poll(side.Port, irp) != STATUS_PENDING)
                break;
            LARGE_INTEGER interval;
            interval.QuadPart = *side.PollInterval;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
    }
}

template <bool IsWait> NTSTATUS StartWorker(PDEVICE_OBJECT PortDevice, PKSTART_ROUTINE Routine) {
    QueueSide side = SideOf(PortOfDevice(PortDevice), IsWait);
    InitializeQueue<IsWait>(side);
    *side.PollInterval = -10000; // 1 ms, relative
    *side.ThreadStop = FALSE;
    *side.Thread = NULL;
    // Created from a control program's request: without a kernel handle the thread's handle
    // would land in that program's handle table.
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL,
                                           Routine, PortDevice);
    if (!NT_SUCCESS(status))
        return status;
    PVOID thread;
    NTSTATUS referenced = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType,
                                                    KernelMode, &thread, NULL);
    if (NT_SUCCESS(referenced)) {
        *side.Thread = static_cast<PKTHREAD>(thread);
    } else {
        // Without a reference nobody could wait for the thread's end: end it now.
        *side.ThreadStop = TRUE;
        KeReleaseSemaphore(side.Semaphore, IO_NO_INCREMENT, 1, FALSE);
        ZwWaitForSingleObject(handle, FALSE, NULL);
        status = referenced;
    }
    ZwClose(handle);
    return status;
}

VOID CompleteQueued(QueueSide side) {
    PIRP irp;
    while ((irp = IoCsqRemoveNextIrp(side.Queue, NULL)) != NULL) {
        if (side.IsWait)
            WaitEnded(side.Port, irp);
        CompleteRequest(irp, STATUS_CANCELLED, 0);
    }
}

VOID CancelQueued(QueueSide side) {
    CompleteQueued(side);
    KIRQL irql;
    KeAcquireSpinLock(&side.Port->QueueLock, &irql);
    if (*side.Current != NULL)
        *side.Abort = TRUE;
    KeReleaseSpinLock(&side.Port->QueueLock, irql);
}

// The requests of one file object: those in the queue end at once, the held one at the worker's
// next check. A request sent without a file object belongs to no handle's close.
VOID CancelFileQueued(QueueSide side, PFILE_OBJECT FileObject) {
    if (FileObject == NULL)
        return;
    PIRP irp;
    while ((irp = IoCsqRemoveNextIrp(side.Queue, FileObject)) != NULL) {
        if (side.IsWait)
            WaitEnded(side.Port, irp);
        CompleteRequest(irp, STATUS_CANCELLED, 0);
    }
    KIRQL irql;
    KeAcquireSpinLock(&side.Port->QueueLock, &irql);
    // Still held, so not completed: its stack location is the request's own.
    if (*side.Current != NULL &&
        IoGetCurrentIrpStackLocation(*side.Current)->FileObject == FileObject)
        *side.Abort = TRUE;
    KeReleaseSpinLock(&side.Port->QueueLock, irql);
}

NTSTATUS StopWorker(QueueSide side) {
    // A worker that never started belongs to a port that was never built: nothing was queued.
    if (*side.Thread == NULL)
        return STATUS_SUCCESS;
    CancelQueued(side);
    KIRQL irql;
    KeAcquireSpinLock(&side.Port->QueueLock, &irql);
    *side.ThreadStop = TRUE;
    KeReleaseSpinLock(&side.Port->QueueLock, irql);
    KeReleaseSemaphore(side.Semaphore, IO_NO_INCREMENT, 1, FALSE);
    KeWaitForSingleObject(*side.Thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(*side.Thread);
    *side.Thread = NULL;
    return STATUS_SUCCESS;
}

} // namespace

extern "C" {

NTSTATUS StartOrQueue(PortRecord *Port, PIRP Irp, PPORT_POLL_ROUTINE Poll, PIO_CSQ Queue,
                      PKSEMAPHORE Semaphore, PLIST_ENTRY List) {
    // Only the list is tested: a read the worker holds does not stop a new one from being tried
    // at once (a wait-on-mask has claimed the port's one wait in progress before it comes here).
    KIRQL irql;
    KeAcquireSpinLock(&Port->QueueLock, &irql);
    BOOLEAN ended = Port->RequestsEnded;
    BOOLEAN empty = IsListEmpty(List);
    KeReleaseSpinLock(&Port->QueueLock, irql);
    // A refused wait gives up its claim on the port's one wait in progress.
    if (ended) {
        if (Queue == &Port->WaitQueue)
            WaitEnded(Port, Irp);
        return CompleteRequest(Irp, STATUS_DELETE_PENDING, 0);
    }
    if (empty) {
        NTSTATUS status = Poll(Port, Irp);
        if (status != STATUS_PENDING)
            return status;
    }
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_PENDING;
    NTSTATUS inserted = IoCsqInsertIrpEx(Queue, Irp, NULL, NULL);
    if (!NT_SUCCESS(inserted)) {
        if (Queue == &Port->WaitQueue)
            WaitEnded(Port, Irp);
        return CompleteRequest(Irp, inserted, 0);
    }
    KeReleaseSemaphore(Semaphore, IO_NO_INCREMENT, 1, FALSE);
    return STATUS_PENDING;
}

// Reads and waits are refused from here on, and those queued or held end cancelled: a program
// blocked in one learns that its port is gone.
VOID EndPortRequests(PortRecord *Port) {
    KIRQL irql;
    KeAcquireSpinLock(&Port->QueueLock, &irql);
    Port->RequestsEnded = TRUE;
    KeReleaseSpinLock(&Port->QueueLock, irql);
    CancelQueued(SideOf(Port, false));
    CancelQueued(SideOf(Port, true));
}

VOID AcceptPortRequests(PortRecord *Port) {
    KIRQL irql;
    KeAcquireSpinLock(&Port->QueueLock, &irql);
    Port->RequestsEnded = FALSE;
    KeReleaseSpinLock(&Port->QueueLock, irql);
}

// A deleted port refuses everything; its reads and waits as at its removal.
NTSTATUS DeletedPortStatus(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction == IRP_MJ_READ ||
        (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
         stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_WAIT_ON_MASK))
        return STATUS_DELETE_PENDING;
    return STATUS_NO_SUCH_DEVICE;
}

VOID ReadWorker(PVOID StartContext) {
    RunWorker(SideOf(PortOfDevice(static_cast<PDEVICE_OBJECT>(StartContext)), false));
}

VOID WaitWorker(PVOID StartContext) {
    RunWorker(SideOf(PortOfDevice(static_cast<PDEVICE_OBJECT>(StartContext)), true));
}

NTSTATUS StartReadWorker(PDEVICE_OBJECT PortDevice) {
    return StartWorker<false>(PortDevice, ReadWorker);
}

NTSTATUS StartWaitWorker(PDEVICE_OBJECT PortDevice) {
    return StartWorker<true>(PortDevice, WaitWorker);
}

NTSTATUS StopReadWorker(PDEVICE_OBJECT PortDevice) {
    return StopWorker(SideOf(PortOfDevice(PortDevice), false));
}

NTSTATUS StopWaitWorker(PDEVICE_OBJECT PortDevice) {
    return StopWorker(SideOf(PortOfDevice(PortDevice), true));
}

VOID CancelQueuedReads(PDEVICE_OBJECT PortDevice) {
    CancelQueued(SideOf(PortOfDevice(PortDevice), false));
}

VOID CancelQueuedWaits(PDEVICE_OBJECT PortDevice) {
    CancelQueued(SideOf(PortOfDevice(PortDevice), true));
}

VOID CancelWaitingReads(PortRecord *Port) {
    CompleteQueued(SideOf(Port, false));
}

VOID CancelFileRequests(PortRecord *Port, PFILE_OBJECT FileObject) {
    CancelFileQueued(SideOf(Port, false), FileObject);
    CancelFileQueued(SideOf(Port, true), FileObject);
}

VOID ReadEnded(PortRecord *Port, PIRP Irp) {
    KIRQL irql;
    KeAcquireSpinLock(&Port->QueueLock, &irql);
    if (Port->CurrentRead == Irp) {
        Port->CurrentRead = NULL;
        Port->AbortRead = FALSE;
    }
    KeReleaseSpinLock(&Port->QueueLock, irql);
}

VOID WaitEnded(PortRecord *Port, PIRP Irp) {
    KIRQL irql;
    KeAcquireSpinLock(&Port->QueueLock, &irql);
    if (Port->CurrentWait == Irp) {
        Port->CurrentWait = NULL;
        Port->AbortWait = FALSE;
    }
    if (IsListEmpty(&Port->WaitList) && Port->CurrentWait == NULL)
        Port->Receive.SetWaitPending(FALSE);
    KeReleaseSpinLock(&Port->QueueLock, irql);
}

BOOLEAN ClaimWait(PortRecord *Port) {
    KIRQL irql;
    KeAcquireSpinLock(&Port->QueueLock, &irql);
    // The pending flag is tested and set in one step, under the lock every wait's end takes.
    BOOLEAN claimed = IsListEmpty(&Port->WaitList) && Port->CurrentWait == NULL &&
                      !Port->Receive.SetWaitPending(TRUE);
    KeReleaseSpinLock(&Port->QueueLock, irql);
    return claimed;
}

} // extern "C"
