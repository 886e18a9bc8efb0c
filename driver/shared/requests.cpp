// Completion of the driver's requests, from any of its parts and at any IRQL up to DISPATCH_LEVEL.
#include "requests.h"

extern "C" {

NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Information = Information;
    return CompleteRequestKeepInformation(Irp, Status);
}

NTSTATUS CompleteRequestKeepInformation(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

} // extern "C"
