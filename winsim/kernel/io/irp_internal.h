// What the IRP core keeps about each IRP, in front of the IRP itself.
#pragma once

#include "iomgr.h"

namespace winsim::io {

struct alignas(16) IrpExtra {
    ULONG Magic;
    // The allocation lives while the owner's reference or a caller's frame holds it: an
    // IoCallDriver still on the stack may inspect the IRP after its completion freed it.
    std::atomic<int> Holds;
    std::atomic<bool> FreeRequested;
    std::atomic<bool> Outstanding; // sent down and not yet handed back by completion
    // Per stack location, one bit each: the completion walk has passed it, found it marked
    // pending; its driver's dispatch routine returned STATUS_PENDING.
    std::atomic<uint64_t> Passed;
    std::atomic<uint64_t> PendingSeen;
    std::atomic<uint64_t> ReturnedPending;
    std::atomic<uint64_t> MarkedBySystem; // marked pending by the system, not by the driver
    std::atomic<uint64_t> RoutineCounted; // its completion routine is counted as in flight
    std::atomic<uint64_t> InDispatch;     // its driver's dispatch routine is running
    std::atomic<uint64_t> Forced;         // its completion was made to pend (ForcePendingIo)
    // The status the completion walk carried out of each location it passed: what that
    // location's dispatch routine must return, unless it returned STATUS_PENDING.
    NTSTATUS PassedStatus[64];
    bool IoManagerOwned;  // the I/O manager completes it at the top and frees it
    bool FileReferenced;  // the request holds a reference on its file object
    bool EventReferenced; // ... and on the event object it signals
    bool Queued;          // on the list of threaded IRPs
    ULONG OutputLength;   // bound for copying a buffered read back
    bool Foreign;         // the IRP lives in the driver's memory (IoInitializeIrp)
    bool Sent;            // IoCallDriver has had it since it was allocated or reused
};

IrpExtra *ExtraOf(PIRP irp);
// The completion walk of IoCompleteRequest, from the IRP's current location up.
void CompleteWalk(PIRP irp);
// Frees the system buffer and the MDLs the I/O manager set up for a request.
void ReleaseRequestResources(PIRP irp);
// Builds a threaded request the I/O manager owns: buffers for the transfer method, the next
// stack location's parameters, the file object reference. Returns null when out of resources.
PIRP BuildRequest(PDEVICE_OBJECT device, const FileRequest &request, PFILE_OBJECT file,
                  bool queueToThread);

} // namespace winsim::io
