// Serial port requests and their structures, shared by serial drivers and the programs and
// drivers that talk to them.
#pragma once

#include <devioctl.h>

typedef struct _SERIAL_TIMEOUTS {
    ULONG ReadIntervalTimeout;
    ULONG ReadTotalTimeoutMultiplier;
    ULONG ReadTotalTimeoutConstant;
    ULONG WriteTotalTimeoutMultiplier;
    ULONG WriteTotalTimeoutConstant;
} SERIAL_TIMEOUTS, *PSERIAL_TIMEOUTS;

typedef struct _SERIAL_CHARS {
    UCHAR EofChar;
    UCHAR ErrorChar;
    UCHAR BreakChar;
    UCHAR EventChar;
    UCHAR XonChar;
    UCHAR XoffChar;
} SERIAL_CHARS, *PSERIAL_CHARS;

typedef struct _SERIAL_HANDFLOW {
    ULONG ControlHandShake;
    ULONG FlowReplace;
    LONG XonLimit;
    LONG XoffLimit;
} SERIAL_HANDFLOW, *PSERIAL_HANDFLOW;

typedef struct _SERIAL_QUEUE_SIZE {
    ULONG InSize;
    ULONG OutSize;
} SERIAL_QUEUE_SIZE, *PSERIAL_QUEUE_SIZE;

C_ASSERT(sizeof(SERIAL_TIMEOUTS) == 20);
C_ASSERT(sizeof(SERIAL_CHARS) == 6);
C_ASSERT(sizeof(SERIAL_HANDFLOW) == 16);

// Events a wait-on-mask request waits for.
#define SERIAL_EV_RXCHAR 0x0001
#define SERIAL_EV_RXFLAG 0x0002
#define SERIAL_EV_TXEMPTY 0x0004
#define SERIAL_EV_CTS 0x0008
#define SERIAL_EV_DSR 0x0010
#define SERIAL_EV_RLSD 0x0020
#define SERIAL_EV_BREAK 0x0040
#define SERIAL_EV_ERR 0x0080
#define SERIAL_EV_RING 0x0100
#define SERIAL_EV_PERR 0x0200
#define SERIAL_EV_RX80FULL 0x0400
#define SERIAL_EV_EVENT1 0x0800
#define SERIAL_EV_EVENT2 0x1000

// ControlHandShake bits.
#define SERIAL_DTR_MASK 0x03
#define SERIAL_DTR_CONTROL 0x01
#define SERIAL_DTR_HANDSHAKE 0x02
#define SERIAL_CTS_HANDSHAKE 0x08
#define SERIAL_DSR_HANDSHAKE 0x10
#define SERIAL_DCD_HANDSHAKE 0x20
#define SERIAL_DSR_SENSITIVITY 0x40
#define SERIAL_ERROR_ABORT 0x80000000

// FlowReplace bits.
#define SERIAL_AUTO_TRANSMIT 0x01
#define SERIAL_AUTO_RECEIVE 0x02
#define SERIAL_ERROR_CHAR 0x04
#define SERIAL_NULL_STRIPPING 0x08
#define SERIAL_BREAK_CHAR 0x10
#define SERIAL_RTS_MASK 0xc0
#define SERIAL_RTS_CONTROL 0x40
#define SERIAL_RTS_HANDSHAKE 0x80
#define SERIAL_TRANSMIT_TOGGLE 0xc0
#define SERIAL_XOFF_CONTINUE 0x80000000

// Errors a communication-status request reports.
#define SERIAL_ERROR_BREAK 0x00000001
#define SERIAL_ERROR_FRAMING 0x00000002
#define SERIAL_ERROR_OVERRUN 0x00000004
#define SERIAL_ERROR_QUEUEOVERRUN 0x00000008
#define SERIAL_ERROR_PARITY 0x00000010
