// The extensions of the driver's devices. Bus and port records begin with the same header; the
// filter's record carries the two kind flags at the header's offsets, so one read of the flags
// tells the kind of any device the driver owns.
#pragma once

#include <ntddk.h>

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

// Every transition keeps the state it leaves, for a cancel to restore.
FORCEINLINE VOID SetPnpState(DeviceRecordHeader *Record, PnpStateValue State) {
    Record->PreviousPnpState = Record->PnpState;
    Record->PnpState = State;
}

FORCEINLINE VOID RestorePnpState(DeviceRecordHeader *Record) {
    Record->PnpState = Record->PreviousPnpState;
}

// The bus device's extension is this size, whatever the record needs of it.
#define BUS_RECORD_SIZE 232

struct BusRecord {
    DeviceRecordHeader Header;
    PDEVICE_OBJECT UnderlyingPdo; // target of relation invalidations and of the interface
    PDEVICE_OBJECT LowerDevice;   // where every request the bus passes on goes
    LIST_ENTRY PortList;          // PortRecord.BusLink, in order of creation
    ULONG PortCount;
    FAST_MUTEX PortListLock; // the list, the count, and the ports' Present, ReportedMissing
                             // and ParentBus as the bus side changes them
    volatile LONG OutstandingRequests; // 1 (the bias the remove takes away) + requests in progress
    KEVENT RemoveEvent;                // set when the count reaches 0
    KEVENT StopEvent;                  // set when it falls to 1, cleared when it rises to 2
    UNICODE_STRING InterfaceName;      // empty once the interface is disabled for good
    PDRIVER_OBJECT DriverObjectRef;
    PDEVICE_OBJECT FilterDevice;
    ULONG TargetPort;
    UCHAR WriteToRealPort;
    UCHAR PortWriteEnable[8]; // one byte per port 1 to 8
};

static_assert(sizeof(BusRecord) <= BUS_RECORD_SIZE, "the bus record must fit its extension");

// PLACEHOLDER: what the bus side needs of a port until ports exist. The port's own record
// (hardware IDs, serial number, interface references, receive buffer, queues and workers) and
// its fixed size complete this declaration, keeping these fields in this order around the ones
// it adds.
struct PortRecord {
    DeviceRecordHeader Header;
    PDEVICE_OBJECT ParentBus; // the bus device; cleared when the bus orphans the port
    LIST_ENTRY BusLink;       // in the bus's PortList
    BOOLEAN Present;
    BOOLEAN ReportedMissing;
};
