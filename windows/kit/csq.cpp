// The cancel-safe queue, linked into the driver as the kit's static library links it for kernels
// that do not export it. The driver's own routines keep the list and its lock; this code keeps a
// queued request's cancel routine and the driver's removals from completing the same request.
#include <ntddk.h>

extern "C" {
NTSTATUS NTAPI KitCsqInitialize(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP CsqInsertIrp,
                                PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                                PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp,
                                PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                                PIO_CSQ_RELEASE_LOCK CsqReleaseLock,
                                PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp);
NTSTATUS NTAPI KitCsqInitializeEx(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP_EX CsqInsertIrp,
                                  PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                                  PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp,
                                  PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                                  PIO_CSQ_RELEASE_LOCK CsqReleaseLock,
                                  PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp);
VOID NTAPI KitCsqInsertIrp(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context);
NTSTATUS NTAPI KitCsqInsertIrpEx(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context,
                                 PVOID InsertContext);
PIRP NTAPI KitCsqRemoveIrp(PIO_CSQ Csq, PIO_CSQ_IRP_CONTEXT Context);
PIRP NTAPI KitCsqRemoveNextIrp(PIO_CSQ Csq, PVOID PeekContext);
}

namespace {

// The slot the queue keeps in a queued request: its context when the caller gave one, else the
// queue itself. Both records start with their type, which tells them apart.
PVOID &QueueSlot(PIRP Irp) {
    return Irp->Tail.Overlay.DriverContext[3];
}

PIO_CSQ QueueOf(PIRP Irp) {
    PVOID slot = QueueSlot(Irp);
    if (slot == NULL)
        return NULL;
    if (static_cast<PIO_CSQ_IRP_CONTEXT>(slot)->Type == IO_TYPE_CSQ_IRP_CONTEXT)
        return static_cast<PIO_CSQ_IRP_CONTEXT>(slot)->Csq;
    return static_cast<PIO_CSQ>(slot);
}

// Called with the queue's lock held, once the request is the caller's: it leaves the list and
// forgets its context.
VOID TakeLocked(PIO_CSQ Csq, PIRP Irp) {
    Csq->CsqRemoveIrp(Csq, Irp);
    PVOID slot = QueueSlot(Irp);
    if (slot != NULL && static_cast<PIO_CSQ_IRP_CONTEXT>(slot)->Type == IO_TYPE_CSQ_IRP_CONTEXT)
        static_cast<PIO_CSQ_IRP_CONTEXT>(slot)->Irp = NULL;
    QueueSlot(Irp) = NULL;
}

VOID NTAPI CancelQueued(PDEVICE_OBJECT, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    PIO_CSQ csq = QueueOf(Irp);
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    TakeLocked(csq, Irp);
    csq->CsqReleaseLock(csq, irql);
    csq->CsqCompleteCanceledIrp(csq, Irp);
}

// TRUE when the caller, not the cancel routine, now owns the request.
BOOLEAN ClaimFromCancel(PIRP Irp) {
    return IoSetCancelRoutine(Irp, NULL) != NULL;
}

} // namespace

extern "C" {

NTSTATUS NTAPI KitCsqInitialize(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP CsqInsertIrp,
                                PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                                PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp,
                                PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                                PIO_CSQ_RELEASE_LOCK CsqReleaseLock,
                                PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp) {
    Csq->Type = IO_TYPE_CSQ;
    Csq->CsqInsertIrp = CsqInsertIrp;
    Csq->CsqRemoveIrp = CsqRemoveIrp;
    Csq->CsqPeekNextIrp = CsqPeekNextIrp;
    Csq->CsqAcquireLock = CsqAcquireLock;
    Csq->CsqReleaseLock = CsqReleaseLock;
    Csq->CsqCompleteCanceledIrp = CsqCompleteCanceledIrp;
    Csq->ReservePointer = NULL;
    return STATUS_SUCCESS;
}

// The extended queue's insert routine may refuse a request, which then stays the caller's.
NTSTATUS NTAPI KitCsqInitializeEx(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP_EX CsqInsertIrp,
                                  PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                                  PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp,
                                  PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                                  PIO_CSQ_RELEASE_LOCK CsqReleaseLock,
                                  PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp) {
    KitCsqInitialize(
        Csq, reinterpret_cast<PIO_CSQ_INSERT_IRP>(reinterpret_cast<PVOID>(CsqInsertIrp)),
        CsqRemoveIrp, CsqPeekNextIrp, CsqAcquireLock, CsqReleaseLock, CsqCompleteCanceledIrp);
    Csq->Type = IO_TYPE_CSQ_EX;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI KitCsqInsertIrpEx(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context,
                                 PVOID InsertContext) {
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    if (Context != NULL) {
        Context->Type = IO_TYPE_CSQ_IRP_CONTEXT;
        Context->Irp = Irp;
        Context->Csq = Csq;
        QueueSlot(Irp) = Context;
    } else {
        QueueSlot(Irp) = Csq;
    }
    if (Csq->Type == IO_TYPE_CSQ_EX) {
        NTSTATUS status = reinterpret_cast<PIO_CSQ_INSERT_IRP_EX>(
            reinterpret_cast<PVOID>(Csq->CsqInsertIrp))(Csq, Irp, InsertContext);
        if (!NT_SUCCESS(status)) {
            if (Context != NULL)
                Context->Irp = NULL;
            QueueSlot(Irp) = NULL;
            Csq->CsqReleaseLock(Csq, irql);
            return status;
        }
    } else {
        Csq->CsqInsertIrp(Csq, Irp);
    }
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, CancelQueued);
    // Cancelled before the routine was set: nobody else will end it.
    if (Irp->Cancel && ClaimFromCancel(Irp)) {
        TakeLocked(Csq, Irp);
        Csq->CsqReleaseLock(Csq, irql);
        Csq->CsqCompleteCanceledIrp(Csq, Irp);
        return STATUS_SUCCESS;
    }
    Csq->CsqReleaseLock(Csq, irql);
    return STATUS_SUCCESS;
}

VOID NTAPI KitCsqInsertIrp(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context) {
    KitCsqInsertIrpEx(Csq, Irp, Context, NULL);
}

PIRP NTAPI KitCsqRemoveIrp(PIO_CSQ Csq, PIO_CSQ_IRP_CONTEXT Context) {
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    PIRP irp = Context->Irp;
    // A request whose cancel routine already runs is that routine's to end.
    if (irp != NULL && ClaimFromCancel(irp))
        TakeLocked(Csq, irp);
    else
        irp = NULL;
    Csq->CsqReleaseLock(Csq, irql);
    return irp;
}

PIRP NTAPI KitCsqRemoveNextIrp(PIO_CSQ Csq, PVOID PeekContext) {
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    PIRP irp = Csq->CsqPeekNextIrp(Csq, NULL, PeekContext);
    while (irp != NULL && !ClaimFromCancel(irp))
        irp = Csq->CsqPeekNextIrp(Csq, irp, PeekContext);
    if (irp != NULL)
        TakeLocked(Csq, irp);
    Csq->CsqReleaseLock(Csq, irql);
    return irp;
}

// The driver's calls go through the import table: these slots bind them to the routines above
// rather than to a kernel that may not export them.
PVOID __imp_IoCsqInitialize = reinterpret_cast<PVOID>(KitCsqInitialize);
PVOID __imp_IoCsqInitializeEx = reinterpret_cast<PVOID>(KitCsqInitializeEx);
PVOID __imp_IoCsqInsertIrp = reinterpret_cast<PVOID>(KitCsqInsertIrp);
PVOID __imp_IoCsqInsertIrpEx = reinterpret_cast<PVOID>(KitCsqInsertIrpEx);
PVOID __imp_IoCsqRemoveIrp = reinterpret_cast<PVOID>(KitCsqRemoveIrp);
PVOID __imp_IoCsqRemoveNextIrp = reinterpret_cast<PVOID>(KitCsqRemoveNextIrp);

} // extern "C"
