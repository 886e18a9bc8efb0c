// The test drivers' request handling, one copy for all: completing a request, passing it down as
// it came, and sending it down to wait for the lower drivers' answer (TestBus's bus device,
// TestFunc's function device).
#pragma once

#include <ntddk.h>

namespace testdrv {

inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Completes a request with the status it already holds.
inline NTSTATUS CompleteUnchanged(PIRP irp) {
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

inline NTSTATUS SucceedAndPassDown(PDEVICE_OBJECT lower, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(lower, irp);
}

namespace request_detail {

inline NTSTATUS SignalLowerDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    if (irp->PendingReturned)
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED; // the dispatch routine completes it
}

} // namespace request_detail

// Sends the request down and waits until the lower drivers have completed it.
inline NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, request_detail::SignalLowerDone, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

} // namespace testdrv
