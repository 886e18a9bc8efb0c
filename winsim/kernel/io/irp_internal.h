// What the IRP core keeps about each IRP, in front of the IRP itself.
#pragma once

#include <kernel/contract/iomgr.h>

#include <functional>
#include <mutex>

namespace winsim::io {

// Where a synchronous request's final completion is handed to the thread that waits for it.
struct Handoff {
    KEVENT Arrived;            // the walk reached the top in another thread
    bool FinishedHere = false; // ... or in the requester's own thread, which finished it then
};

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
    bool IoManagerOwned;        // the I/O manager completes it at the top and frees it
    bool FileReferenced;        // the request holds a reference on its file object
    bool EventReferenced;       // ... and on the event object it signals
    bool Queued;                // on the list of threaded IRPs
    ULONG OutputLength;         // bound for copying a buffered read back
    bool Foreign;               // the IRP lives in the driver's memory (IoInitializeIrp)
    Handoff *Requester;         // a synchronous request: its requester finishes it (CallAndFinish)
    bool Sent;                  // IoCallDriver has had it since it was allocated or reused
    PIO_APC_ROUTINE ApcRoutine; // the requester's user APC at completion (FileRequest)
    PVOID ApcContext;
    // For the hang report: on the list of IRPs in existence (guarded by its lock), and when it
    // was first sent (steady clock, nanoseconds).
    LIST_ENTRY Live;
    std::atomic<int64_t> SentAt;
};

// Writes a request's outcome to its status block and queues its user APC to the requester,
// ApcRoutine(ApcContext, iosb, 0) at the thread's next alertable wait.
void QueueCompletionApc(PKTHREAD requester, PIO_APC_ROUTINE routine, PVOID context,
                        PIO_STATUS_BLOCK iosb, NTSTATUS status, ULONG_PTR information);

IrpExtra *ExtraOf(PIRP irp);
// Drops one hold on an IRP's record; the last frees an allocated IRP's record (irp.cpp).
void ReleaseIrpHold(IrpExtra *extra);
// The steady clock in nanoseconds, as IrpExtra::SentAt keeps it.
int64_t SteadyNow();
// Visits every IRP in existence under the list's lock, with the IRP of a record sent and not yet
// completed back (null for the others); returns how many there are. For the hang report.
size_t VisitLiveIrps(const std::function<void(IrpExtra *extra, PIRP irp)> &visit);

// Threaded IRPs (irp_threads.cpp): the lock of their list, under which a queued IRP's thread is
// read, and taking an IRP off its thread's list if it is on it.
std::mutex &ThreadIrpsLock();
void UnqueueThreadIrp(PIRP irp);
// The verifier's I/O rules (irp_checks.cpp). Locations are numbered as CurrentLocation counts
// them; each has a bit in IrpExtra's masks (none past 63).
[[noreturn]] void Violation(const char *rule, PIRP irp, ULONG_PTR p3 = 0);
std::string RoutineName(void *routine);
uint64_t LocationBit(int location);
void CheckPendingMarked(PIRP irp, IrpExtra *extra, uint64_t bit);
void CheckReturnedStatus(PIRP irp, IrpExtra *extra, int location, NTSTATUS returned,
                         PDRIVER_DISPATCH dispatch);
void CheckCompletion(PIRP irp);
// An IRP freed while IoCallDriver frames still hold its memory is filled with a pattern; when a
// dispatch routine returns, a changed pattern, or the pattern returned as its status, shows the
// routine touched the IRP after its completion.
void FillFreedIrp(PIRP irp);
void CheckUntouchedAfterCompletion(PIRP irp, NTSTATUS returned, PDRIVER_DISPATCH dispatch);
// Counts a completion routine as held by an IRP in flight (sent), or no longer (passed).
void CountRoutine(PIO_COMPLETION_ROUTINE routine, bool sent);
// Whether to make this completion pend (ForcePendingIo), and the worker that then runs it.
bool DrawForcedPending();
ke::WorkQueue &ForcedCompletions();

// The completion walk of IoCompleteRequest, from the IRP's current location up.
void CompleteWalk(PIRP irp);
// Sends a threaded request the I/O manager owns and waits for it; its final completion (copy
// back, status, event) runs in this thread, as the APC Windows queues to the requester does,
// whichever thread completed it. Returns what IoCallDriver returned.
NTSTATUS CallAndFinish(PDEVICE_OBJECT device, PIRP irp);
// Frees the system buffer and the MDLs the I/O manager set up for a request.
void ReleaseRequestResources(PIRP irp);
// Builds a threaded request the I/O manager owns: buffers for the transfer method, the next
// stack location's parameters, the file object reference. Returns null when out of resources.
PIRP BuildRequest(PDEVICE_OBJECT device, const FileRequest &request, PFILE_OBJECT file,
                  bool queueToThread);

} // namespace winsim::io
