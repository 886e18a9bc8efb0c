// Writes of the virtual ports that go out through the real port, on behalf of the program that
// holds it open: the write carries that program's file object, straight to the device below the
// filter, so it is never copied back to the ports. The write can wait indefinitely in the real
// port (flow control without write timeouts), so the port's request pends meanwhile and ends
// from the real port's completion; its cancellation and its handle's cleanup end the real write.
//
// Who finishes the port's request. A record counts its holders: the dispatch routine until it
// has returned, the real port's write until its completion routine has run, and the port
// request's cancel routine while it is set. The last one to let go completes the port's request
// and frees the record with the real port's write; a cleanup holds the record briefly too.
#include "distributor.h"

extern "C" {

IO_COMPLETION_ROUTINE RealPortWriteDone;
DRIVER_CANCEL CancelRoutedWrite;

} // extern "C"

#pragma alloc_text(INIT, InitializeRealPortWrites)

namespace {

// The writes held in the real port, for their handles' cleanup.
LIST_ENTRY HeldWrites;
KSPIN_LOCK HeldWritesLock; // guards the list and its records' Linked and CancelSent

struct RoutedWrite {
    LIST_ENTRY Link; // in HeldWrites while Linked
    BOOLEAN Linked;
    BOOLEAN CancelSent;    // a cleanup has cancelled the real write
    volatile LONG Holders; // the last to let go finishes
    PortRecord *Port;      // the port's request keeps the port's device
    PIRP PortIrp;
    PFILE_OBJECT PortFile; // whose cleanup ends the write
    ULONG_PTR Information; // what the port's request ends with
    ULONG Events;          // noted in the port's ring when it ends
    PIRP Injected;         // the real port's write
    PFILE_OBJECT Owner;    // referenced
    FilterRecord *Filter;  // counted, its device referenced
};

// The port's request ends with success and its length whatever became of the real port's
// write: the bytes were handed on, as a serial port hands them to its line.
VOID Finish(RoutedWrite *Write) {
    PortRecord *port = Write->Port;
    if (Write->Events != 0 && port->Puts.Enter()) {
        port->Receive.NoteEvent(Write->Events);
        port->Puts.Leave();
    }
    IoFreeIrp(Write->Injected);
    ObDereferenceObject(Write->Owner);
    FilterRecord *filter = Write->Filter;
    PDEVICE_OBJECT filterDevice = filter->Self;
    if (InterlockedDecrement(&filter->OutstandingRequests) < 0)
        KeSetEvent(&filter->RemoveEvent, IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(filterDevice);
    PIRP irp = Write->PortIrp;
    ULONG_PTR information = Write->Information;
    ExFreePoolWithTag(Write, KESTREL_POOL_TAG);
    CompleteRequest(irp, STATUS_SUCCESS, information);
}

VOID LetGo(RoutedWrite *Write) {
    if (InterlockedDecrement(&Write->Holders) == 0)
        Finish(Write);
}

// The owner's file object and a counted, referenced filter, or FALSE when the real port is not
// to be written now.
BOOLEAN EnterFilter(PDEVICE_OBJECT FilterDevice, FilterRecord **Filter, PFILE_OBJECT *Owner) {
    auto *filter = static_cast<FilterRecord *>(FilterDevice->DeviceExtension);
    ObReferenceObject(FilterDevice);
    InterlockedIncrement(&filter->OutstandingRequests);
    PFILE_OBJECT owner = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&filter->Lock, &irql);
    if (filter->TeardownClaimed == 0 && filter->LowerDevice != NULL && filter->RealPortOpen &&
        filter->SettingsPresent && filter->OwnerFileObject != NULL) {
        owner = filter->OwnerFileObject;
        ObReferenceObject(owner); // the owner's cleanup may let go of it meanwhile
    }
    KeReleaseSpinLock(&filter->Lock, irql);
    if (owner == NULL) {
        if (InterlockedDecrement(&filter->OutstandingRequests) < 0)
            KeSetEvent(&filter->RemoveEvent, IO_NO_INCREMENT, FALSE);
        ObDereferenceObject(FilterDevice);
        return FALSE;
    }
    *Filter = filter;
    *Owner = owner;
    return TRUE;
}

} // namespace

extern "C" {

BOOLEAN RouteToRealPort(PDEVICE_OBJECT FilterDevice, PortRecord *Port, PIRP Irp, const UCHAR *Bytes,
                        ULONG Length, ULONG_PTR Information, ULONG Events, NTSTATUS *Status) {
    if (!FilterAttached || FilterDevice == NULL)
        return FALSE;
    FilterRecord *filter = NULL;
    PFILE_OBJECT owner = NULL;
    if (!EnterFilter(FilterDevice, &filter, &owner))
        return FALSE;
    auto *write = static_cast<RoutedWrite *>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(RoutedWrite), KESTREL_POOL_TAG));
    PIRP injected = write != NULL ? IoAllocateIrp(filter->LowerDevice->StackSize, FALSE) : NULL;
    if (injected == NULL) {
        if (write != NULL)
            ExFreePoolWithTag(write, KESTREL_POOL_TAG);
        ObDereferenceObject(owner);
        if (InterlockedDecrement(&filter->OutstandingRequests) < 0)
            KeSetEvent(&filter->RemoveEvent, IO_NO_INCREMENT, FALSE);
        ObDereferenceObject(FilterDevice);
        return FALSE; // the bytes are lost, as when nobody holds the real port
    }
    // The port's request keeps its system buffer until it is completed, after the real write.
    injected->AssociatedIrp.SystemBuffer = const_cast<UCHAR *>(Bytes);
    injected->UserBuffer = const_cast<UCHAR *>(Bytes);
    injected->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(injected);
    next->MajorFunction = IRP_MJ_WRITE;
    next->Parameters.Write.Length = Length;
    next->Parameters.Write.ByteOffset.QuadPart = 0;
    next->FileObject = owner;

    write->Linked = TRUE;
    write->CancelSent = FALSE;
    write->Holders = 3; // this routine, the completion routine, the cancel routine
    write->Port = Port;
    write->PortIrp = Irp;
    write->PortFile = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    write->Information = Information;
    write->Events = Events;
    write->Injected = injected;
    write->Owner = owner;
    write->Filter = filter;
    IoSetCompletionRoutine(injected, RealPortWriteDone, write, TRUE, TRUE, TRUE);
    KIRQL irql;
    KeAcquireSpinLock(&HeldWritesLock, &irql);
    InsertTailList(&HeldWrites, &write->Link);
    KeReleaseSpinLock(&HeldWritesLock, irql);

    Irp->Tail.Overlay.DriverContext[0] = write;
    IoSetCancelRoutine(Irp, CancelRoutedWrite);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        IoCancelIrp(injected); // cancelled already: the real write ends as soon as it pends
        InterlockedDecrement(&write->Holders);
    }
    if (IoCallDriver(filter->LowerDevice, injected) != STATUS_PENDING && write->Holders == 1) {
        // Done inside the call, and no cancel routine runs: nobody else holds the record.
        write->Holders = 0;
        Finish(write);
        *Status = STATUS_SUCCESS;
        return TRUE;
    }
    IoMarkIrpPending(Irp);
    LetGo(write);
    *Status = STATUS_PENDING;
    return TRUE;
}

NTSTATUS RealPortWriteDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    auto *write = static_cast<RoutedWrite *>(Context);
    KIRQL irql;
    KeAcquireSpinLock(&HeldWritesLock, &irql);
    if (write->Linked) {
        RemoveEntryList(&write->Link);
        write->Linked = FALSE;
    }
    KeReleaseSpinLock(&HeldWritesLock, irql);
    if (IoSetCancelRoutine(write->PortIrp, NULL) != NULL)
        InterlockedDecrement(&write->Holders); // the cancel routine's share: it never runs now
    LetGo(write);
    // The real port's write is freed with the record, never by the I/O manager.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID CancelRoutedWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    auto *write = static_cast<RoutedWrite *>(Irp->Tail.Overlay.DriverContext[0]);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    IoCancelIrp(write->Injected); // kept by this routine's share of the record
    LetGo(write);
}

VOID InitializeRealPortWrites() {
    InitializeListHead(&HeldWrites);
    KeInitializeSpinLock(&HeldWritesLock);
}

VOID CancelRealPortWrites(PFILE_OBJECT FileObject) {
    constexpr ULONG Batch = 16;
    for (;;) {
        RoutedWrite *found[Batch];
        ULONG count = 0;
        KIRQL irql;
        KeAcquireSpinLock(&HeldWritesLock, &irql);
        for (PLIST_ENTRY link = HeldWrites.Flink; link != &HeldWrites && count < Batch;
             link = link->Flink) {
            RoutedWrite *write = CONTAINING_RECORD(link, RoutedWrite, Link);
            if (write->PortFile != FileObject || write->CancelSent)
                continue;
            write->CancelSent = TRUE;
            InterlockedIncrement(&write->Holders);
            found[count++] = write;
        }
        KeReleaseSpinLock(&HeldWritesLock, irql);
        for (ULONG i = 0; i < count; ++i) {
            IoCancelIrp(found[i]->Injected);
            LetGo(found[i]);
        }
        if (count < Batch)
            return;
    }
}

} // extern "C"
