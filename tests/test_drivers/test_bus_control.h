// What programs and tests share with the test bus (TestBus.sys) and its children's function
// driver (TestFunc.sys): the interface classes, the bus's control codes and their inputs.
// Include <ntddk.h> (drivers) or <windows.h> and <winioctl.h> (programs) first.
#pragma once

// The bus's interface: programs find the bus through it and send it the control codes below.
// {5C7B0E1A-3F0D-4C1E-9A43-2B6D8E0F17A1}
static const GUID GUID_DEVINTERFACE_TESTBUS = {
    0x5c7b0e1a, 0x3f0d, 0x4c1e, {0x9a, 0x43, 0x2b, 0x6d, 0x8e, 0x0f, 0x17, 0xa1}};

// The children's interface, registered by TestFunc on each child it serves.
// {A0D35E52-71C4-4E58-B1F0-6E9C2D4B8A33}
static const GUID GUID_DEVINTERFACE_TESTFUNC = {
    0xa0d35e52, 0x71c4, 0x4e58, {0xb1, 0xf0, 0x6e, 0x9c, 0x2d, 0x4b, 0x8a, 0x33}};

// The bus type the children report in their bus information.
// {E4C1B7D6-08A2-4F3B-8D5E-91A0C3F6B2D4}
static const GUID GUID_BUS_TYPE_TESTBUS = {
    0xe4c1b7d6, 0x08a2, 0x4f3b, {0x8d, 0x5e, 0x91, 0xa0, 0xc3, 0xf6, 0xb2, 0xd4}};

// The compatible ID every child reports; a function driver can be bound to it.
#define TESTBUS_COMPATIBLE_ID L"TESTBUS\\Child"
// The device ID of children plugged in with TESTBUS_PLUG_GENERIC_DEVICE_ID.
#define TESTBUS_GENERIC_DEVICE_ID L"TESTBUS\\Generic"

#define TESTBUS_MAX_ID_CCH 200 // characters of a hardware ID, its terminating NUL included

// Plug in a child. Input: TESTBUS_PLUG_IN.
#define IOCTL_TESTBUS_PLUG_IN                                                                      \
    CTL_CODE(FILE_DEVICE_BUS_EXTENDER, 0x800, METHOD_BUFFERED, FILE_WRITE_ACCESS)
// Unplug a child: the next bus relations leave it out. Input: TESTBUS_CHILD.
#define IOCTL_TESTBUS_UNPLUG                                                                       \
    CTL_CODE(FILE_DEVICE_BUS_EXTENDER, 0x801, METHOD_BUFFERED, FILE_WRITE_ACCESS)
// Eject a child (IoRequestDeviceEject on its PDO). Input: TESTBUS_CHILD.
#define IOCTL_TESTBUS_EJECT                                                                        \
    CTL_CODE(FILE_DEVICE_BUS_EXTENDER, 0x802, METHOD_BUFFERED, FILE_WRITE_ACCESS)
// Set the flags of the bus or of a child. Input: TESTBUS_FLAGS.
#define IOCTL_TESTBUS_SET_FLAGS                                                                    \
    CTL_CODE(FILE_DEVICE_BUS_EXTENDER, 0x803, METHOD_BUFFERED, FILE_WRITE_ACCESS)

// Flags of the bus or of a child.
#define TESTBUS_VETO_QUERY_REMOVE 0x0001 // fail IRP_MN_QUERY_REMOVE_DEVICE
#define TESTBUS_VETO_QUERY_STOP 0x0002   // fail IRP_MN_QUERY_STOP_DEVICE
#define TESTBUS_FAIL_START 0x0004        // a child fails IRP_MN_START_DEVICE
// The bus calls IoInvalidateDeviceRelations and IoRequestDeviceEject while holding the fast
// mutex its relations and removal handlers take.
#define TESTBUS_NOTIFY_UNDER_LOCK 0x0008
// A slow bus: the bus answers a bus relations query only once this flag is cleared, logging
// "holds its relations" when it begins to wait.
#define TESTBUS_HOLD_RELATIONS 0x0010

// Plug-in options.
#define TESTBUS_PLUG_QUIETLY 0x0001 // do not tell Plug and Play: the child stays unreported
// Report TESTBUS_GENERIC_DEVICE_ID as the device ID instead of the hardware ID.
#define TESTBUS_PLUG_GENERIC_DEVICE_ID 0x0002

typedef struct _TESTBUS_PLUG_IN {
    ULONG SerialNo;                       // the child's instance ID, in decimal
    ULONG Flags;                          // TESTBUS_VETO_*, TESTBUS_FAIL_START
    ULONG Options;                        // TESTBUS_PLUG_*
    WCHAR HardwareId[TESTBUS_MAX_ID_CCH]; // NUL-terminated; deliberately not checked, so that
                                          // Plug and Play's own checks can be seen
} TESTBUS_PLUG_IN, *PTESTBUS_PLUG_IN;

typedef struct _TESTBUS_CHILD {
    ULONG SerialNo;
} TESTBUS_CHILD, *PTESTBUS_CHILD;

#define TESTBUS_TARGET_BUS 0xFFFFFFFF

typedef struct _TESTBUS_FLAGS {
    ULONG Target; // TESTBUS_TARGET_BUS or a child's serial number
    ULONG Flags;  // replaces the target's flags
} TESTBUS_FLAGS, *PTESTBUS_FLAGS;
