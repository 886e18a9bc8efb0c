// What the distributor's parts share: the driver-wide state, the routing copied from a settings
// block, and the ports' request queues with their worker threads.
#pragma once

#include <records.h>
#include <requests.h>

#include <distributor_interface.h>

extern "C" {

// Driver-wide state. Plain values read without a lock on the data path: a settings request
// may change them while data flows, and either value is a consistent choice.
extern BOOLEAN FilterAttached;
extern LONG AttachedFilterCount;
extern BOOLEAN ReceivePacingOff;

// Takes the pacing switch and the write routing of a settings block; leaves byte 0 holding the
// mode alone.
VOID ApplyRouting(BusRecord *Bus, DistributorSettings *Settings);

// A poll routine either completes the request and returns the status it completed it with, or
// leaves it untouched and returns STATUS_PENDING.
typedef NTSTATUS PORT_POLL_ROUTINE(PortRecord *Port, PIRP Irp);
typedef PORT_POLL_ROUTINE *PPORT_POLL_ROUTINE;

PORT_POLL_ROUTINE PollRead;
PORT_POLL_ROUTINE PollWait;

// Tries the request once when nothing waits before it, and queues it for the worker otherwise.
NTSTATUS StartOrQueue(PortRecord *Port, PIRP Irp, PPORT_POLL_ROUTINE Poll, PIO_CSQ Queue,
                      PKSEMAPHORE Semaphore, PLIST_ENTRY List);

NTSTATUS StartReadWorker(PDEVICE_OBJECT PortDevice);
NTSTATUS StartWaitWorker(PDEVICE_OBJECT PortDevice);
NTSTATUS StopReadWorker(PDEVICE_OBJECT PortDevice);
NTSTATUS StopWaitWorker(PDEVICE_OBJECT PortDevice);
VOID CancelQueuedReads(PDEVICE_OBJECT PortDevice);
VOID CancelQueuedWaits(PDEVICE_OBJECT PortDevice);
// Cancels the reads waiting in the queue, leaving the one the worker holds to go on.
VOID CancelWaitingReads(PortRecord *Port);
// At a surprise removal or a removal: the reads and waits queued and held end cancelled, and
// new ones are refused with STATUS_DELETE_PENDING until a start accepts them again.
VOID EndPortRequests(PortRecord *Port);
VOID AcceptPortRequests(PortRecord *Port);
// The status a Deleted port refuses a request with.
NTSTATUS DeletedPortStatus(PIRP Irp);
// Cancels the reads and waits of one file object, queued or held, and no other's: what a
// handle's cleanup and close end.
VOID CancelFileRequests(PortRecord *Port, PFILE_OBJECT FileObject);

KSTART_ROUTINE ReadWorker;
KSTART_ROUTINE WaitWorker;

// A poll routine calls these just before it completes its request: a held request is let go of
// first. WaitEnded also ends the port's wait-pending state when no other wait is queued or held.
VOID ReadEnded(PortRecord *Port, PIRP Irp);
VOID WaitEnded(PortRecord *Port, PIRP Irp);
// Takes the port's one wait in progress for a new wait-on-mask: FALSE while another is queued,
// held or in its first attempt.
BOOLEAN ClaimWait(PortRecord *Port);

// A port's open, close, cleanup and flush; its reads and writes (and the bus's, refused); its
// serial control. The upper driver sends them at PASSIVE_LEVEL with buffered I/O.
NTSTATUS DispatchPortOpenClose(PDEVICE_OBJECT PortDevice, PIRP Irp);
NTSTATUS DispatchPortReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchPortControl(PDEVICE_OBJECT PortDevice, PIRP Irp);
// Puts a new wait mask in force and completes the request that carried it.
NTSTATUS SetWaitMask(PortRecord *Port, PIRP Irp, ULONG Mask);
// The port goes: the handles still open on it no longer count.
VOID ForgetPortHandles(PortRecord *Port);

// Sends a port's bytes where its number and the bus's routing say: the real port, the target
// port or the null-modem partner. Irp is the request the bytes came with. TRUE when the real
// port took them: the request is then this routine's, and *Status what the dispatch routine
// returns; it ends with STATUS_SUCCESS and Information once the real port's write ends, and
// Events are then noted in the port's ring. FALSE: the caller completes the request.
BOOLEAN RouteWrite(const UCHAR *Bytes, ULONG Length, PortRecord *Port, PIRP Irp,
                   ULONG_PTR Information, ULONG Events, NTSTATUS *Status);

} // extern "C"

extern "C" {

// Answers the distributor's control codes on the bus device: returns the status and sets the
// request's byte count, leaving the completion to the bus.
NTSTATUS DispatchDistributorControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Serialises attach, detach, the settings requests, stop, the queries and the teardown of the
// filter, at PASSIVE_LEVEL: a synchronization event (set: free) held inside a critical region,
// so that its holder cannot be suspended while every routed write and the bus's removal wait.
extern KEVENT DistributorLock;
VOID InitializeDistributor();
VOID AcquireDistributorLock();
VOID ReleaseDistributorLock();

// The real-port filter. CreateFilter attaches it to the named device's stack on the caller's
// rights (RequestorMode: the caller's mode, whose access is checked).
NTSTATUS CreateFilter(PDRIVER_OBJECT DriverObject, PUNICODE_STRING DeviceName, BusRecord *Bus,
                      KPROCESSOR_MODE RequestorMode);
NTSTATUS DispatchFilter(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Puts a settings block in force whole, against the transfers being copied; null: none.
VOID PublishSettings(FilterRecord *Filter, const DistributorSettings *Settings);
// Detaches and deletes the filter unless someone else already claimed its teardown; FALSE then.
// Called with DistributorLock held.
BOOLEAN TearDownFilterLocked(FilterRecord *Filter);
// The bus is going: its filter is torn down, or, while another device sits above the filter,
// let go of (it then only passes requests through until its stack is removed). A fan-out still
// under way holds the bus device, whose record then outlives it. PASSIVE_LEVEL.
VOID ReleaseFilterOfBus(BusRecord *Bus);

// Writes a port's request's bytes to the real port on behalf of the program that holds it open
// (RouteWrite's contract, at PASSIVE_LEVEL). FALSE when the real port is not to be written: no
// owner, no settings, a teardown under way. The caller keeps FilterDevice: a reference taken
// while DistributorLock guards the bus's FilterDevice.
BOOLEAN RouteToRealPort(PDEVICE_OBJECT FilterDevice, PortRecord *Port, PIRP Irp, const UCHAR *Bytes,
                        ULONG Length, ULONG_PTR Information, ULONG Events, NTSTATUS *Status);
// The cleanup of a port's FileObject: its writes held in the real port are cancelled there.
VOID CancelRealPortWrites(PFILE_OBJECT FileObject);
VOID InitializeRealPortWrites();

} // extern "C"
