// PLACEHOLDER poll routines until the port's read path and its serial control exist. Nothing
// queues a request on a port before then (reads, writes and device control to ports still go to
// the system's default handler), so neither is reached; each fails the request if it were.
#include "distributor.h"

extern "C" {

NTSTATUS PollRead(PortRecord *Port, PIRP Irp) {
    UNREFERENCED_PARAMETER(Port);
    ASSERT(!"PollRead placeholder reached");
    return CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

NTSTATUS PollWait(PortRecord *Port, PIRP Irp) {
    UNREFERENCED_PARAMETER(Port);
    ASSERT(!"PollWait placeholder reached");
    return CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

} // extern "C"
