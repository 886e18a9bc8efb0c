// PLACEHOLDER for the distributor's control handler until the filter and its control codes
// exist: every code the bus does not know itself is refused.
#include "distributor.h"

#pragma alloc_text(PAGE, DispatchDistributorControl)

extern "C" {

NTSTATUS DispatchDistributorControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(DeviceObject);
    Irp->IoStatus.Information = 0;
    return STATUS_INVALID_PARAMETER;
}

} // extern "C"
