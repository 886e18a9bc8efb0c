// Writes of the virtual ports that go out through the real port, on behalf of the program that
// holds it open: the write carries that program's file object, straight to the device below the
// filter, so it is never copied back to the ports. The write can wait indefinitely in the real
// port (flow control without write timeouts); the virtual port's cancellation ends it.
#include "distributor.h"

extern "C" {

IO_COMPLETION_ROUTINE RealPortWriteDone;

} // extern "C"

#pragma alloc_text(PAGE, SendToRealPort)

extern "C" {

VOID InitializeRealPortWrite(RealPortWrite *Write) {
    KeInitializeSpinLock(&Write->Lock);
    Write->Irp = NULL;
    Write->Cancelled = FALSE;
}

VOID CancelRealPortWrite(RealPortWrite *Write) {
    KIRQL irql;
    KeAcquireSpinLock(&Write->Lock, &irql);
    Write->Cancelled = TRUE;
    // The request stays valid while it is recorded here: SendToRealPort takes it back under
    // this lock before it finishes it.
    if (Write->Irp != NULL)
        IoCancelIrp(Write->Irp);
    KeReleaseSpinLock(&Write->Lock, irql);
}

// Stops the request's completion so that SendToRealPort can take it back from the cancel side
// before it is finished and freed.
NTSTATUS RealPortWriteDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SendToRealPort(PDEVICE_OBJECT FilterDevice, const UCHAR *Bytes, ULONG Length,
                        RealPortWrite *Write) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return STATUS_INSUFFICIENT_RESOURCES;
    PAGED_CODE();
    if (!FilterAttached || FilterDevice == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto *filter = static_cast<FilterRecord *>(FilterDevice->DeviceExtension);
    // Counted and referenced like any request inside the filter, so that a teardown waits for
    // it or keeps the record; refused once a teardown is under way.
    ObReferenceObject(FilterDevice);
    InterlockedIncrement(&filter->OutstandingRequests);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    PFILE_OBJECT owner = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&filter->Lock, &irql);
    if (filter->TeardownClaimed == 0 && filter->LowerDevice != NULL && filter->RealPortOpen &&
        filter->SettingsPresent && filter->OwnerFileObject != NULL) {
        owner = filter->OwnerFileObject;
        ObReferenceObject(owner); // the owner's cleanup may let go of it meanwhile
    }
    KeReleaseSpinLock(&filter->Lock, irql);

    if (owner != NULL) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        PIRP irp =
            IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, filter->LowerDevice,
                                         const_cast<UCHAR *>(Bytes), Length, NULL, &done, &iosb);
        if (irp != NULL) {
            KEVENT returned;
            KeInitializeEvent(&returned, NotificationEvent, FALSE);
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->FileObject = owner;
            IoSetCompletionRoutine(irp, RealPortWriteDone, &returned, TRUE, TRUE, TRUE);
            BOOLEAN cancelled = FALSE;
            if (Write != NULL) {
                KeAcquireSpinLock(&Write->Lock, &irql);
                Write->Irp = irp;
                cancelled = Write->Cancelled;
                KeReleaseSpinLock(&Write->Lock, irql);
            }
            if (cancelled)
                IoCancelIrp(irp); // cancelled before it was sent: it ends as soon as it pends
            IoCallDriver(filter->LowerDevice, irp);
            KeWaitForSingleObject(&returned, Executive, KernelMode, FALSE, NULL);
            if (Write != NULL) {
                KeAcquireSpinLock(&Write->Lock, &irql);
                Write->Irp = NULL;
                KeReleaseSpinLock(&Write->Lock, irql);
            }
            status = irp->IoStatus.Status;
            // Now nobody else holds it: the I/O manager finishes and frees it.
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        }
        ObDereferenceObject(owner);
    }
    if (InterlockedDecrement(&filter->OutstandingRequests) < 0)
        KeSetEvent(&filter->RemoveEvent, IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(FilterDevice);
    return status;
}

} // extern "C"
