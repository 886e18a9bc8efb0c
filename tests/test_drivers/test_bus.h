// TestBus.sys's own declarations, shared by its parts: the devices' extensions, the driver's one
// lock, and the routines each part offers the others (test_bus.cpp tells what the driver does).
#pragma once

#include <ntddk.h>

#include "power.h"
#include "requests.h"
#include "test_bus_control.h"

namespace testbus {

using testdrv::Complete;
using testdrv::CompleteUnchanged;
using testdrv::ForwardAndWait;
using testdrv::PassDown;
using testdrv::SucceedAndPassDown;

constexpr ULONG kTag = 'suBT'; // "TBus"

constexpr ULONG kBusKind = 'ssuB';
constexpr ULONG kChildKind = 'dlhC';

struct Common {
    ULONG Kind;
    PDEVICE_OBJECT Self;
};

struct BusExtension {
    Common Header;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT Lower;
    UNICODE_STRING InterfaceName;
    BOOLEAN InterfaceEnabled;
    BOOLEAN Removed; // under g_lock: control requests on handles left open are refused
    volatile LONG Flags;
    LIST_ENTRY Children;        // ChildExtension.Link, under g_lock
    testdrv::PowerPolicy Power; // the bus device owns its stack's power policy
    KEVENT RelationsReleased;   // set while TESTBUS_HOLD_RELATIONS is clear
};

struct ChildExtension {
    Common Header;
    BusExtension *Bus; // null once the bus is gone before the child's own removal
    LIST_ENTRY Link;   // in Bus->Children
    ULONG SerialNo;
    volatile LONG Flags;
    ULONG Options;
    BOOLEAN Present;         // plugged in, neither unplugged nor ejected
    BOOLEAN Reported;        // named in a bus relations reply
    BOOLEAN ReportedMissing; // left out of a reply after being named in one
    BOOLEAN Removed;         // IRP_MN_REMOVE_DEVICE seen since the last start: no stack above
    DEVICE_POWER_STATE DevicePower;
    WCHAR HardwareId[TESTBUS_MAX_ID_CCH];
};

// Guards every bus's list of children and the children's state. One lock for the driver, so
// that a child whose bus is gone still has a lock to take.
extern FAST_MUTEX g_lock;

inline LONG ReadFlags(volatile LONG *flags) {
    return InterlockedOr(flags, 0);
}

// The children (test_bus_children.cpp).
void DeleteChild(ChildExtension *child);
ChildExtension *FindChild(BusExtension *bus, ULONG serialNo, bool presentOnly);
NTSTATUS ChildPnp(ChildExtension *child, PIRP irp);
NTSTATUS ChildPower(ChildExtension *child, PIRP irp);

// The bus device's Plug and Play (test_bus_fdo.cpp) and its control codes (test_bus_control.cpp).
NTSTATUS BusPnp(BusExtension *bus, PIRP irp);
NTSTATUS BusControl(BusExtension *bus, PIRP irp);

} // namespace testbus
