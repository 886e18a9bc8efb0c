// The extensions of the driver's devices. Bus and port records begin with the same header; the
// filter's record carries the two kind flags at the header's offsets, so one read of the flags
// tells the kind of any device the driver owns.
#pragma once

#include <ntddk.h>

#include "receive_buffer.h"

#include <distributor_interface.h>

// Every pool block of the driver carries this tag ("Kstl").
#define KESTREL_POOL_TAG 'ltsK'

// Plug and Play states of bus and port devices.
enum PnpStateValue : ULONG {
    NotStarted = 0, // created; a removed port that is still plugged in comes back here
    Started = 1,
    StopPending = 2,
    Stopped = 3,
    RemovePending = 4,
    SurpriseRemovePending = 5,
    Deleted = 6,
};

struct DeviceRecordHeader {
    PDEVICE_OBJECT Self;
    BOOLEAN IsBus;
    BOOLEAN IsFilter;
    PnpStateValue PnpState;
    PnpStateValue PreviousPnpState; // what a cancel restores
    SYSTEM_POWER_STATE SystemPowerState;
    DEVICE_POWER_STATE DevicePowerState;
};

// The filter's record must put its flags exactly here.
static_assert(FIELD_OFFSET(DeviceRecordHeader, IsBus) == 8, "kind flags move with Self");
static_assert(FIELD_OFFSET(DeviceRecordHeader, IsFilter) == 9, "kind flags move with Self");
static_assert(sizeof(PnpStateValue) == 4 && sizeof(SYSTEM_POWER_STATE) == 4 &&
                  sizeof(DEVICE_POWER_STATE) == 4,
              "states are 32-bit fields");

// Every transition keeps the state it leaves, for a cancel to restore. The state is stored
// atomically: a plug-in reads other ports' states (ReadPnpState) while their own requests change
// them.
FORCEINLINE VOID SetPnpState(DeviceRecordHeader *Record, PnpStateValue State) {
    Record->PreviousPnpState = Record->PnpState;
    InterlockedExchange(reinterpret_cast<volatile LONG *>(&Record->PnpState), State);
}

FORCEINLINE VOID RestorePnpState(DeviceRecordHeader *Record) {
    InterlockedExchange(reinterpret_cast<volatile LONG *>(&Record->PnpState),
                        Record->PreviousPnpState);
}

FORCEINLINE PnpStateValue ReadPnpState(DeviceRecordHeader *Record) {
    return static_cast<PnpStateValue>(
        ReadULongAcquire(reinterpret_cast<ULONG const volatile *>(&Record->PnpState)));
}

// The bus device's extension is this size, whatever the record needs of it.
#define BUS_RECORD_SIZE 232

struct BusRecord {
    DeviceRecordHeader Header;
    PDEVICE_OBJECT UnderlyingPdo; // target of relation invalidations and of the interface
    PDEVICE_OBJECT LowerDevice;   // where every request the bus passes on goes
    LIST_ENTRY PortList;          // PortRecord.BusLink, in order of creation
    ULONG PortCount;
    FAST_MUTEX PortListLock; // the list, the count, and the ports' Present, ReportedMissing,
                             // Reported and ParentBus
    volatile LONG OutstandingRequests; // 1 (the bias the remove takes away) + requests in progress
    KEVENT RemoveEvent;                // set when the count reaches 0
    KEVENT StopEvent;                  // set when it falls to 1, cleared when it rises to 2
    UNICODE_STRING InterfaceName;      // empty once the interface is disabled for good
    PDRIVER_OBJECT DriverObjectRef;
    PDEVICE_OBJECT FilterDevice; // set once a filter is attached; guarded by DistributorLock
    ULONG TargetPort;
    UCHAR WriteToRealPort;
    UCHAR PortWriteEnable[8]; // one byte per port 1 to 8
};

static_assert(sizeof(BusRecord) <= BUS_RECORD_SIZE, "the bus record must fit its extension");

// Links and unlinks of every bus's PortList also happen under this spin lock, so that the data
// path can walk a list at DISPATCH_LEVEL, where PortListLock cannot be taken. (Driver-wide: the
// bus record has no room left.) The bus owns it.
extern "C" KSPIN_LOCK PortLinkLock;

// The port device's extension is this size, whatever the record needs of it.
#define PORT_RECORD_SIZE 512

// Guards the puts into a port's ring against the port's destruction, as the executive's rundown
// protection would: not every kernel exports that (Wine's does not), and a remove lock, which
// every kernel has, does not fit the port's extension. The word is twice the puts in progress,
// plus 1 once the port is going; Enter fails from then on. Leave is one interlocked step, the
// last touch of the port, so that nothing a put does can outlive the record; Drain, at up to
// APC_LEVEL, therefore polls for the last one to leave, as the port's workers poll, rather than
// wait for a signal a leaver would have to send after it let go.
struct PutCount {
    volatile LONG Word;

    VOID Initialize() { InterlockedExchange(&Word, 0); }
    BOOLEAN Enter() {
        for (;;) {
            LONG word = InterlockedCompareExchange(&Word, 0, 0);
            if ((word & 1) != 0)
                return FALSE;
            if (InterlockedCompareExchange(&Word, word + 2, word) == word)
                return TRUE;
        }
    }
    VOID Leave() { InterlockedExchangeAdd(&Word, -2); }
    VOID Drain() {
        LARGE_INTEGER interval;
        interval.QuadPart = -10000; // 1 ms
        InterlockedOr(&Word, 1);
        while (InterlockedCompareExchange(&Word, 1, 1) != 1)
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
};

struct PortRecord {
    DeviceRecordHeader Header;
    PDEVICE_OBJECT ParentBus; // the bus device; cleared when the bus orphans the port
    PWSTR HardwareIds;        // private nonpaged multi-string; null once the port is released
    ULONG SerialNo;
    LIST_ENTRY BusLink; // in the bus's PortList
    BOOLEAN Present;    // reported to Plug and Play; cleared by unplug and eject
    BOOLEAN ReportedMissing;
    BOOLEAN Reported; // Plug and Play has sent the port a request, so it has its device node
    volatile LONG InterfaceRefs; // references held on the port's interface

    ReceiveBuffer Receive;
    // Held by the data path while it puts into Receive; the port waits for it before it goes.
    PutCount Puts;

    // The two request queues and their workers. QueueLock guards both lists, the current
    // requests and the abort and stop flags; the settings of Receive are written under it too.
    BOOLEAN WaitThreadStop;
    PKTHREAD WaitThread;      // referenced
    KSEMAPHORE WaitSemaphore; // released once per queued wait and once to stop
    IO_CSQ WaitQueue;
    LIST_ENTRY WaitList; // the requests behind WaitQueue, in arrival order
    LONGLONG WaitPollInterval;
    BOOLEAN ReadThreadStop;
    PKTHREAD ReadThread;
    KSEMAPHORE ReadSemaphore;
    IO_CSQ ReadQueue;
    LIST_ENTRY ReadList;
    LONGLONG ReadPollInterval;
    PIRP CurrentRead; // what each worker holds and polls; let go of before it is completed
    PIRP CurrentWait;
    BOOLEAN AbortRead; // the worker is to cancel what it holds; cleared when it takes the next
    BOOLEAN AbortWait;
    // Set by a surprise removal or a removal, cleared by a start, under QueueLock: the port's
    // reads and waits were ended and new ones are refused.
    BOOLEAN RequestsEnded;
    LONG OpenHandles; // open file objects: each holds the finest system timer, any the ring
    KSPIN_LOCK QueueLock;

    // The read timers of the request the read worker holds.
    LONGLONG ReadTotalStart;    // 0: no total timer runs
    LONGLONG ReadIntervalStart; // 0: none
    ULONG ReadLastCount;
    BOOLEAN ReadIntervalArmed;
};

static_assert(sizeof(PortRecord) <= PORT_RECORD_SIZE, "the port record must fit its extension");

// Plug and Play states of the filter device, its own numbering.
enum FilterStateValue : ULONG {
    FilterNotStarted = 0,
    FilterStarting = 1,
    FilterStarted = 2,
    FilterStartFailed = 3,
    FilterStopped = 4,
    FilterPoweredDown = 5,
    FilterSurpriseRemoved = 6,
    FilterRemoved = 7,
};

struct FilterRecord {
    PVOID HeaderSlot;  // where the other records keep Self: the kind flags follow at its offsets
    BOOLEAN IsBus;     // FALSE
    BOOLEAN IsFilter;  // TRUE
    CHAR Signature[4]; // "Fltr"
    FilterStateValue FilterState;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT LowerDevice;
    DEVICE_CAPABILITIES LowerCapabilities;
    volatile LONG OutstandingRequests; // requests inside the filter; below 0 once removal waits
    KEVENT RemoveEvent;
    BOOLEAN SettingsPresent;
    DistributorSettings Settings;
    // Lock guards Bus, RealPortOpen and OwnerFileObject.
    BusRecord *Bus; // null once the bus has let the filter go
    BOOLEAN RealPortOpen;
    PFILE_OBJECT OwnerFileObject; // referenced while it is the owner
    KSPIN_LOCK Lock;
    volatile LONG TeardownClaimed; // whoever sets it first detaches and deletes the filter
};

static_assert(FIELD_OFFSET(FilterRecord, IsBus) == FIELD_OFFSET(DeviceRecordHeader, IsBus),
              "the filter's kind flags sit where every record has them");
static_assert(FIELD_OFFSET(FilterRecord, IsFilter) == FIELD_OFFSET(DeviceRecordHeader, IsFilter),
              "the filter's kind flags sit where every record has them");
