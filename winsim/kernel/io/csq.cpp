// The cancel-safe queue: the driver keeps the IRPs in its own list under its own lock; this
// code arms and disarms cancellation around its callbacks so that no IRP is lost or completed
// twice when a cancel races an insert or a removal.
//
// One source for both kernels the driver meets: the I/O manager's routines here, and, compiled
// again with CSQ_NAME_PREFIX set to Kit, the Windows build's stand-in for the Driver Kit's static
// library (windows/kit), which binds the driver's imports to the Kit names. So it uses only what
// a driver's own <ntddk.h> declares.
#include <ntddk.h>

#ifndef CSQ_NAME_PREFIX
#define CSQ_NAME_PREFIX Io
#endif
#define CSQ_PASTE(prefix, name) prefix##name
#define CSQ_NAMED(prefix, name) CSQ_PASTE(prefix, name)
#define CSQ_ROUTINE(name) CSQ_NAMED(CSQ_NAME_PREFIX, name)

namespace {

// DriverContext[3] belongs to the queue: the IRP's context record, or the queue itself.
PIO_CSQ QueueOf(PIRP irp, PIO_CSQ_IRP_CONTEXT *context) {
    // A context and a queue both begin with Type, so reading it through the context type is enough
    // to tell which one the slot holds; an empty slot gives a null queue.
    auto *tag = static_cast<PIO_CSQ_IRP_CONTEXT>(irp->Tail.Overlay.DriverContext[3]);
    if (tag != nullptr && tag->Type == IO_TYPE_CSQ_IRP_CONTEXT) {
        *context = tag;
        return tag->Csq;
    }
    *context = nullptr;
    return reinterpret_cast<PIO_CSQ>(tag);
}

// Runs under the queue's lock and cuts the links in both directions. IoCsqRemoveIrp reads
// Context->Irp under that same lock, so null there tells it that the IRP has already left the
// queue.
void Detach(PIRP irp) {
    PIO_CSQ_IRP_CONTEXT context;
    QueueOf(irp, &context);
    if (context)
        context->Irp = nullptr;
    irp->Tail.Overlay.DriverContext[3] = nullptr;
}

VOID NTAPI CsqCancelRoutine(PDEVICE_OBJECT, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    PIO_CSQ_IRP_CONTEXT context;
    PIO_CSQ csq = QueueOf(Irp, &context);
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    csq->CsqRemoveIrp(csq, Irp);
    Detach(Irp);
    csq->CsqReleaseLock(csq, irql);
    csq->CsqCompleteCanceledIrp(csq, Irp);
}

NTSTATUS Initialize(PIO_CSQ csq, ULONG type, PVOID insert, PIO_CSQ_REMOVE_IRP remove,
                    PIO_CSQ_PEEK_NEXT_IRP peek, PIO_CSQ_ACQUIRE_LOCK acquire,
                    PIO_CSQ_RELEASE_LOCK release, PIO_CSQ_COMPLETE_CANCELED_IRP complete) {
    csq->Type = type;
    // Stored under the plain signature whichever kind was given; Type decides whether
    // IoCsqInsertIrpEx casts it back before the call.
    csq->CsqInsertIrp = reinterpret_cast<PIO_CSQ_INSERT_IRP>(insert);
    csq->CsqRemoveIrp = remove;
    csq->CsqPeekNextIrp = peek;
    csq->CsqAcquireLock = acquire;
    csq->CsqReleaseLock = release;
    csq->CsqCompleteCanceledIrp = complete;
    csq->ReservePointer = nullptr;
    return STATUS_SUCCESS;
}

} // namespace

extern "C" {

NTSTATUS NTAPI CSQ_ROUTINE(CsqInitialize)(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP CsqInsertIrp,
                                          PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                                          PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp,
                                          PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                                          PIO_CSQ_RELEASE_LOCK CsqReleaseLock,
                                          PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp) {
    return Initialize(Csq, IO_TYPE_CSQ, reinterpret_cast<PVOID>(CsqInsertIrp), CsqRemoveIrp,
                      CsqPeekNextIrp, CsqAcquireLock, CsqReleaseLock, CsqCompleteCanceledIrp);
}

NTSTATUS NTAPI CSQ_ROUTINE(CsqInitializeEx)(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP_EX CsqInsertIrp,
                                            PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                                            PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp,
                                            PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                                            PIO_CSQ_RELEASE_LOCK CsqReleaseLock,
                                            PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp) {
    return Initialize(Csq, IO_TYPE_CSQ_EX, reinterpret_cast<PVOID>(CsqInsertIrp), CsqRemoveIrp,
                      CsqPeekNextIrp, CsqAcquireLock, CsqReleaseLock, CsqCompleteCanceledIrp);
}

NTSTATUS NTAPI CSQ_ROUTINE(CsqInsertIrpEx)(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context,
                                           PVOID InsertContext) {
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    if (Context) {
        Context->Type = IO_TYPE_CSQ_IRP_CONTEXT;
        Context->Irp = Irp;
        Context->Csq = Csq;
        Irp->Tail.Overlay.DriverContext[3] = Context;
    } else {
        Irp->Tail.Overlay.DriverContext[3] = Csq;
    }
    if (Csq->Type == IO_TYPE_CSQ_EX) {
        NTSTATUS status = reinterpret_cast<PIO_CSQ_INSERT_IRP_EX>(
            reinterpret_cast<PVOID>(Csq->CsqInsertIrp))(Csq, Irp, InsertContext);
        if (!NT_SUCCESS(status)) {
            Detach(Irp);
            Csq->CsqReleaseLock(Csq, irql);
            return status;
        }
    } else {
        Csq->CsqInsertIrp(Csq, Irp);
    }
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, CsqCancelRoutine);
    if (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) &&
        IoSetCancelRoutine(Irp, nullptr) != nullptr) {
        // Cancelled before it was armed: IoCancelIrp found no routine, so finish it here.
        Csq->CsqRemoveIrp(Csq, Irp);
        Detach(Irp);
        Csq->CsqReleaseLock(Csq, irql);
        Csq->CsqCompleteCanceledIrp(Csq, Irp);
        return STATUS_SUCCESS;
    }
    Csq->CsqReleaseLock(Csq, irql);
    return STATUS_SUCCESS;
}

VOID NTAPI CSQ_ROUTINE(CsqInsertIrp)(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context) {
    CSQ_ROUTINE(CsqInsertIrpEx)(Csq, Irp, Context, nullptr);
}

PIRP NTAPI CSQ_ROUTINE(CsqRemoveNextIrp)(PIO_CSQ Csq, PVOID PeekContext) {
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    PIRP irp = Csq->CsqPeekNextIrp(Csq, nullptr, PeekContext);
    // An IRP whose cancel routine is already gone is being cancelled: leave it to that path.
    while (irp != nullptr && IoSetCancelRoutine(irp, nullptr) == nullptr)
        irp = Csq->CsqPeekNextIrp(Csq, irp, PeekContext);
    if (irp != nullptr) {
        Csq->CsqRemoveIrp(Csq, irp);
        Detach(irp);
    }
    Csq->CsqReleaseLock(Csq, irql);
    return irp;
}

PIRP NTAPI CSQ_ROUTINE(CsqRemoveIrp)(PIO_CSQ Csq, PIO_CSQ_IRP_CONTEXT Context) {
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    PIRP irp = Context->Irp;
    if (irp != nullptr) {
        if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
            irp = nullptr;
        } else {
            Csq->CsqRemoveIrp(Csq, irp);
            Detach(irp);
        }
    }
    Csq->CsqReleaseLock(Csq, irql);
    return irp;
}

} // extern "C"
