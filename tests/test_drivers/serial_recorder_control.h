// What tests share with the recording serial test driver (SerialRec.sys): its port name and the
// control codes through which a test reads what it recorded and steers it. Include <ntddk.h>
// (the driver) or <windows.h> and <winioctl.h> (tests) first.
#pragma once

#define SERIAL_RECORDER_DEVICE L"\\Device\\SerialRecorder0"
#define SERIAL_RECORDER_LINK L"\\DosDevices\\COM7"
#define SERIAL_RECORDER_PORT L"COM7"

// A read reaching the driver is logged as this value in place of a control code.
#define SERIAL_RECORDER_LOGGED_READ 0x00000003u
#define SERIAL_RECORDER_MAX_LOG 64

#define WINSIM_RECORDER_CODE(function)                                                             \
    CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Output: SERIAL_RECORDER_LOG, the serial requests (control codes, reads) received since the
// last one of these, in order; the log is emptied. The driver's own codes are not logged.
#define IOCTL_SERIAL_RECORDER_TAKE_LOG WINSIM_RECORDER_CODE(0x900)
// Input: SERIAL_RECORDER_FAILURE: the next request with that code fails with that status.
#define IOCTL_SERIAL_RECORDER_FAIL_NEXT WINSIM_RECORDER_CODE(0x901)
// Input: ULONG events: completes the pending wait-on-mask with them (STATUS_NOT_FOUND when
// none is pending).
#define IOCTL_SERIAL_RECORDER_COMPLETE_WAIT WINSIM_RECORDER_CODE(0x902)
// Input: SERIAL_RECORDER_LINE: what GET_COMMSTATUS and GET_MODEMSTATUS answer from now on.
#define IOCTL_SERIAL_RECORDER_SET_LINE WINSIM_RECORDER_CODE(0x903)

typedef struct _SERIAL_RECORDER_LOG {
    ULONG Count;
    ULONG Codes[SERIAL_RECORDER_MAX_LOG];
} SERIAL_RECORDER_LOG;

typedef struct _SERIAL_RECORDER_FAILURE {
    ULONG IoControlCode;
    NTSTATUS Status;
} SERIAL_RECORDER_FAILURE;

typedef struct _SERIAL_RECORDER_LINE {
    SERIAL_STATUS Status;
    ULONG ModemStatus;
} SERIAL_RECORDER_LINE;
