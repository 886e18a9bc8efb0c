// What Kestrel's tests share with KestrelProbe.sys, the filter they install above and below the
// bus device: its control codes, their records, its flags and the lines it logs.
// Include <ntddk.h> (driver) or <windows.h> and <winioctl.h> (programs) first.
#pragma once

// The codes the upper probe takes from programs on the bus device's handle; every other code
// goes on to the bus.
//
// Replace the flags (both probes share them) and clear the release. Input: ULONG.
#define IOCTL_PROBE_SET_FLAGS CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA00, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Send the bus one request built by the probe, in the caller's thread, and wait for it.
// Input: PROBE_SEND; output: PROBE_RESULT.
#define IOCTL_PROBE_SEND CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA01, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Let go what the lower probe holds: a held system control returns, a pended start goes down
// (in the caller's thread).
#define IOCTL_PROBE_RELEASE CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA02, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Ask Plug and Play to query the bus relations again.
#define IOCTL_PROBE_INVALIDATE                                                                     \
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA03, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Upper: a bus relations query that arrives with no list gets an empty one (count 0) before it
// goes down, as an upper filter of the bus may do.
#define PROBE_PREVIOUS_LIST 0x0001
// Lower: a system control request waits in the probe's dispatch routine until the release.
#define PROBE_HOLD_SYSTEM_CONTROL 0x0002
// Lower: the start request is marked pending and goes down only at the release.
#define PROBE_PEND_START 0x0004
// Lower: the start request fails with STATUS_UNSUCCESSFUL.
#define PROBE_FAIL_START 0x0008
// Upper: once the remove request has come back from the bus, and before the probe detaches,
// the bus is sent one request of each kind it answers (PROBE_AFTER_REMOVE_LINE lines).
#define PROBE_SEND_AFTER_REMOVE 0x0010
// Upper: the next bus relations query, once it has come back from the bus and before it goes on
// up to Plug and Play, is held while the probe ejects every port through the bus's control code
// (IOCTL_BUS_EJECT_PORT, serial 0); the flag then clears. Line: "KestrelProbe: upper eject all
// -> <status>".
#define PROBE_EJECT_AFTER_RELATIONS 0x0020

typedef struct _PROBE_SEND {
    UCHAR MajorFunction;
    UCHAR MinorFunction; // Plug and Play: IRP_MN_QUERY_CAPABILITIES; power: IRP_MN_QUERY_POWER
} PROBE_SEND, *PPROBE_SEND;

typedef struct _PROBE_RESULT {
    NTSTATUS Status;
    ULONG Information;
} PROBE_RESULT, *PPROBE_RESULT;

// The log. Each request a probe receives:  "KestrelProbe: <upper|lower> <request>", the request
// as request_names.h describes Plug and Play and power requests, or the major function's name
// without its IRP_MJ_ prefix. Each Plug and Play request the upper probe passed down, when it
// comes back: "KestrelProbe: upper <request> -> <status as %08X>", and for bus relations
// " count <n> <previous|new|no list>" after it. The lower probe's hold and release:
// "KestrelProbe: lower SYSTEM_CONTROL held|released", "KestrelProbe: lower START_DEVICE
// pending|released". After the remove: "KestrelProbe: upper after remove <major> -> <status>"
// (the device control asks for the bus's version).
