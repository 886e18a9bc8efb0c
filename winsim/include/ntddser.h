// The serial port interface: the control requests serial drivers answer, the records they carry
// and the constants in them. Shared by serial drivers and the programs and drivers that talk to
// them; programs include <windows.h> and <winioctl.h> first, drivers <ntddk.h>.
#pragma once

#include <devioctl.h>
#include <ntdef.h>

// The device interface every COM port registers, and the one of the serial enumerator's bus.
DEFINE_GUID(GUID_DEVINTERFACE_COMPORT, 0x86e0d1e0L, 0x8089, 0x11d0, 0x9c, 0xe4, 0x08, 0x00, 0x3e,
            0x30, 0x1f, 0x73);
DEFINE_GUID(GUID_DEVINTERFACE_SERENUM_BUS_ENUMERATOR, 0x4d36e978L, 0xe325, 0x11ce, 0xbf, 0xc1, 0x08,
            0x00, 0x2b, 0xe1, 0x03, 0x18);
#define GUID_CLASS_COMPORT GUID_DEVINTERFACE_COMPORT
#define GUID_SERENUM_BUS_ENUMERATOR GUID_DEVINTERFACE_SERENUM_BUS_ENUMERATOR

// ---------------------------------------------------------------------------------------------
// Control codes (IRP_MJ_DEVICE_CONTROL). Every one is buffered and needs no particular access.

#define WINSIM_SERIAL_CODE(function)                                                               \
    CTL_CODE(FILE_DEVICE_SERIAL_PORT, function, METHOD_BUFFERED, FILE_ANY_ACCESS)

#define IOCTL_SERIAL_SET_BAUD_RATE WINSIM_SERIAL_CODE(1)
#define IOCTL_SERIAL_SET_QUEUE_SIZE WINSIM_SERIAL_CODE(2)
#define IOCTL_SERIAL_SET_LINE_CONTROL WINSIM_SERIAL_CODE(3)
#define IOCTL_SERIAL_SET_BREAK_ON WINSIM_SERIAL_CODE(4)
#define IOCTL_SERIAL_SET_BREAK_OFF WINSIM_SERIAL_CODE(5)
#define IOCTL_SERIAL_IMMEDIATE_CHAR WINSIM_SERIAL_CODE(6)
#define IOCTL_SERIAL_SET_TIMEOUTS WINSIM_SERIAL_CODE(7)
#define IOCTL_SERIAL_GET_TIMEOUTS WINSIM_SERIAL_CODE(8)
#define IOCTL_SERIAL_SET_DTR WINSIM_SERIAL_CODE(9)
#define IOCTL_SERIAL_CLR_DTR WINSIM_SERIAL_CODE(10)
#define IOCTL_SERIAL_RESET_DEVICE WINSIM_SERIAL_CODE(11)
#define IOCTL_SERIAL_SET_RTS WINSIM_SERIAL_CODE(12)
#define IOCTL_SERIAL_CLR_RTS WINSIM_SERIAL_CODE(13)
#define IOCTL_SERIAL_SET_XOFF WINSIM_SERIAL_CODE(14)
#define IOCTL_SERIAL_SET_XON WINSIM_SERIAL_CODE(15)
#define IOCTL_SERIAL_GET_WAIT_MASK WINSIM_SERIAL_CODE(16)
#define IOCTL_SERIAL_SET_WAIT_MASK WINSIM_SERIAL_CODE(17)
#define IOCTL_SERIAL_WAIT_ON_MASK WINSIM_SERIAL_CODE(18)
#define IOCTL_SERIAL_PURGE WINSIM_SERIAL_CODE(19)
#define IOCTL_SERIAL_GET_BAUD_RATE WINSIM_SERIAL_CODE(20)
#define IOCTL_SERIAL_GET_LINE_CONTROL WINSIM_SERIAL_CODE(21)
#define IOCTL_SERIAL_GET_CHARS WINSIM_SERIAL_CODE(22)
#define IOCTL_SERIAL_SET_CHARS WINSIM_SERIAL_CODE(23)
#define IOCTL_SERIAL_GET_HANDFLOW WINSIM_SERIAL_CODE(24)
#define IOCTL_SERIAL_SET_HANDFLOW WINSIM_SERIAL_CODE(25)
#define IOCTL_SERIAL_GET_MODEMSTATUS WINSIM_SERIAL_CODE(26)
#define IOCTL_SERIAL_GET_COMMSTATUS WINSIM_SERIAL_CODE(27)
#define IOCTL_SERIAL_XOFF_COUNTER WINSIM_SERIAL_CODE(28)
#define IOCTL_SERIAL_GET_PROPERTIES WINSIM_SERIAL_CODE(29)
#define IOCTL_SERIAL_GET_DTRRTS WINSIM_SERIAL_CODE(30)
#define IOCTL_SERIAL_LSRMST_INSERT WINSIM_SERIAL_CODE(31)
#define IOCTL_SERIAL_CONFIG_SIZE WINSIM_SERIAL_CODE(32)
#define IOCTL_SERIAL_GET_COMMCONFIG WINSIM_SERIAL_CODE(33)
#define IOCTL_SERIAL_SET_COMMCONFIG WINSIM_SERIAL_CODE(34)
#define IOCTL_SERIAL_GET_STATS WINSIM_SERIAL_CODE(35)
#define IOCTL_SERIAL_CLEAR_STATS WINSIM_SERIAL_CODE(36)
#define IOCTL_SERIAL_GET_MODEM_CONTROL WINSIM_SERIAL_CODE(37)
#define IOCTL_SERIAL_SET_MODEM_CONTROL WINSIM_SERIAL_CODE(38)
#define IOCTL_SERIAL_SET_FIFO_CONTROL WINSIM_SERIAL_CODE(39)
#define IOCTL_SERIAL_APPLY_DEFAULT_CONFIGURATION WINSIM_SERIAL_CODE(40)
#define IOCTL_SERIAL_SET_INTERVAL_TIMER_RESOLUTION WINSIM_SERIAL_CODE(41)

// Requests between drivers of one port's stack (IRP_MJ_INTERNAL_DEVICE_CONTROL): their numbers
// overlap the ones above, the major function tells them apart.
#define IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE WINSIM_SERIAL_CODE(1)
#define IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE WINSIM_SERIAL_CODE(2)
#define IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS WINSIM_SERIAL_CODE(3)
#define IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS WINSIM_SERIAL_CODE(4)

// ---------------------------------------------------------------------------------------------
// Records the requests carry

typedef struct _SERIAL_BAUD_RATE {
    ULONG BaudRate;
} SERIAL_BAUD_RATE, *PSERIAL_BAUD_RATE;

typedef struct _SERIAL_LINE_CONTROL {
    UCHAR StopBits;   // STOP_BIT_1, STOP_BITS_1_5, STOP_BITS_2
    UCHAR Parity;     // NO_PARITY ... SPACE_PARITY
    UCHAR WordLength; // data bits, 5 to 8
} SERIAL_LINE_CONTROL, *PSERIAL_LINE_CONTROL;

// In milliseconds; MAXULONG in ReadIntervalTimeout with both totals zero: return at once with
// what has arrived.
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
    ULONG ControlHandShake; // SERIAL_DTR_*, SERIAL_*_HANDSHAKE, SERIAL_DSR_SENSITIVITY, ...
    ULONG FlowReplace;      // SERIAL_AUTO_*, SERIAL_RTS_*, SERIAL_XOFF_CONTINUE, ...
    LONG XonLimit;
    LONG XoffLimit;
} SERIAL_HANDFLOW, *PSERIAL_HANDFLOW;

typedef struct _SERIAL_STATUS {
    ULONG Errors;      // SERIAL_ERROR_*, cleared by the request that reads them
    ULONG HoldReasons; // SERIAL_TX_WAITING_*, SERIAL_RX_WAITING_FOR_DSR
    ULONG AmountInInQueue;
    ULONG AmountInOutQueue;
    BOOLEAN EofReceived;
    BOOLEAN WaitForImmediate;
} SERIAL_STATUS, *PSERIAL_STATUS;

typedef struct _SERIAL_QUEUE_SIZE {
    ULONG InSize;
    ULONG OutSize;
} SERIAL_QUEUE_SIZE, *PSERIAL_QUEUE_SIZE;

// What the port can do (IOCTL_SERIAL_GET_PROPERTIES); the layout of a program's COMMPROP.
typedef struct _SERIAL_COMMPROP {
    USHORT PacketLength;
    USHORT PacketVersion;
    ULONG ServiceMask; // SERIAL_SP_SERIALCOMM
    ULONG Reserved1;
    ULONG MaxTxQueue;
    ULONG MaxRxQueue;
    ULONG MaxBaud;          // SERIAL_BAUD_*
    ULONG ProvSubType;      // SERIAL_SP_RS232 ...
    ULONG ProvCapabilities; // SERIAL_PCF_*
    ULONG SettableParams;   // SERIAL_SP_PARITY ...
    ULONG SettableBaud;     // SERIAL_BAUD_*
    USHORT SettableData;    // SERIAL_DATABITS_*
    USHORT SettableStopParity;
    ULONG CurrentTxQueue;
    ULONG CurrentRxQueue;
    ULONG ProvSpec1;
    ULONG ProvSpec2;
    WCHAR ProvChar[1];
} SERIAL_COMMPROP, *PSERIAL_COMMPROP;

typedef struct _SERIALPERF_STATS {
    ULONG ReceivedCount;
    ULONG TransmittedCount;
    ULONG FrameErrorCount;
    ULONG SerialOverrunErrorCount;
    ULONG BufferOverrunErrorCount;
    ULONG ParityErrorCount;
} SERIALPERF_STATS, *PSERIALPERF_STATS;

// Sends XoffChar, then completes when Counter more characters have arrived, on Timeout (ms),
// or when another write overtakes it.
typedef struct _SERIAL_XOFF_COUNTER {
    ULONG Timeout;
    LONG Counter;
    UCHAR XoffChar;
} SERIAL_XOFF_COUNTER, *PSERIAL_XOFF_COUNTER;

// The settings IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS applies and returns.
typedef struct _SERIAL_BASIC_SETTINGS {
    SERIAL_TIMEOUTS Timeouts;
    SERIAL_HANDFLOW HandFlow;
    ULONG RxFifo;
    ULONG TxFifo;
} SERIAL_BASIC_SETTINGS, *PSERIAL_BASIC_SETTINGS;

C_ASSERT(sizeof(SERIAL_BAUD_RATE) == 4);
C_ASSERT(sizeof(SERIAL_LINE_CONTROL) == 3);
C_ASSERT(sizeof(SERIAL_TIMEOUTS) == 20);
C_ASSERT(sizeof(SERIAL_CHARS) == 6);
C_ASSERT(sizeof(SERIAL_HANDFLOW) == 16);
C_ASSERT(sizeof(SERIAL_STATUS) == 20);
C_ASSERT(sizeof(SERIAL_QUEUE_SIZE) == 8);
C_ASSERT(sizeof(SERIAL_COMMPROP) == 64);
C_ASSERT(FIELD_OFFSET(SERIAL_COMMPROP, ProvChar) == 60);
C_ASSERT(sizeof(SERIALPERF_STATS) == 24);
C_ASSERT(sizeof(SERIAL_XOFF_COUNTER) == 12);
C_ASSERT(sizeof(SERIAL_BASIC_SETTINGS) == 44);

// ---------------------------------------------------------------------------------------------
// Line control

#define STOP_BIT_1 0
#define STOP_BITS_1_5 1
#define STOP_BITS_2 2

#define NO_PARITY 0
#define ODD_PARITY 1
#define EVEN_PARITY 2
#define MARK_PARITY 3
#define SPACE_PARITY 4

// ---------------------------------------------------------------------------------------------
// Events a wait-on-mask request waits for

#define SERIAL_EV_RXCHAR 0x0001   // a character arrived
#define SERIAL_EV_RXFLAG 0x0002   // the event character arrived
#define SERIAL_EV_TXEMPTY 0x0004  // the last character was sent
#define SERIAL_EV_CTS 0x0008      // CTS changed
#define SERIAL_EV_DSR 0x0010      // DSR changed
#define SERIAL_EV_RLSD 0x0020     // DCD (receive line signal detect) changed
#define SERIAL_EV_BREAK 0x0040    // a break arrived
#define SERIAL_EV_ERR 0x0080      // framing, overrun or parity error
#define SERIAL_EV_RING 0x0100     // ring indicator
#define SERIAL_EV_PERR 0x0200     // printer error
#define SERIAL_EV_RX80FULL 0x0400 // the receive queue is 80% full
#define SERIAL_EV_EVENT1 0x0800   // provider specific
#define SERIAL_EV_EVENT2 0x1000   // provider specific

// ---------------------------------------------------------------------------------------------
// Purging (IOCTL_SERIAL_PURGE's ULONG)

#define SERIAL_PURGE_TXABORT 0x00000001 // cancel the writes
#define SERIAL_PURGE_RXABORT 0x00000002 // cancel the reads
#define SERIAL_PURGE_TXCLEAR 0x00000004 // empty the transmit buffer
#define SERIAL_PURGE_RXCLEAR 0x00000008 // empty the receive buffer

// ---------------------------------------------------------------------------------------------
// Handshake and flow control (SERIAL_HANDFLOW)

// ControlHandShake
#define SERIAL_DTR_MASK ((ULONG)0x03)
#define SERIAL_DTR_CONTROL ((ULONG)0x01)   // DTR on while the port is open
#define SERIAL_DTR_HANDSHAKE ((ULONG)0x02) // DTR drops when the receive buffer fills
#define SERIAL_CTS_HANDSHAKE ((ULONG)0x08) // send only while CTS is on
#define SERIAL_DSR_HANDSHAKE ((ULONG)0x10) // send only while DSR is on
#define SERIAL_DCD_HANDSHAKE ((ULONG)0x20) // send only while DCD is on
#define SERIAL_OUT_HANDSHAKEMASK ((ULONG)0x38)
#define SERIAL_DSR_SENSITIVITY ((ULONG)0x40)   // ignore what arrives while DSR is off
#define SERIAL_ERROR_ABORT ((ULONG)0x80000000) // an error cancels reads and writes
#define SERIAL_CONTROL_INVALID ((ULONG)0x7fffff84)

// FlowReplace
#define SERIAL_AUTO_TRANSMIT ((ULONG)0x01)  // stop sending on XOFF, go on at XON
#define SERIAL_AUTO_RECEIVE ((ULONG)0x02)   // send XOFF/XON as the receive buffer fills/drains
#define SERIAL_ERROR_CHAR ((ULONG)0x04)     // replace bad characters by ErrorChar
#define SERIAL_NULL_STRIPPING ((ULONG)0x08) // drop NUL characters
#define SERIAL_BREAK_CHAR ((ULONG)0x10)     // a break arrives as BreakChar
#define SERIAL_RTS_MASK ((ULONG)0xc0)
#define SERIAL_RTS_CONTROL ((ULONG)0x40)         // RTS on while the port is open
#define SERIAL_RTS_HANDSHAKE ((ULONG)0x80)       // RTS drops when the receive buffer fills
#define SERIAL_TRANSMIT_TOGGLE ((ULONG)0xc0)     // RTS on while there is something to send
#define SERIAL_XOFF_CONTINUE ((ULONG)0x80000000) // keep sending after XOFF was sent
#define SERIAL_FLOW_INVALID ((ULONG)0x7fffff20)

// ---------------------------------------------------------------------------------------------
// Modem lines

// IOCTL_SERIAL_GET_DTRRTS
#define SERIAL_DTR_STATE ((ULONG)0x00000001)
#define SERIAL_RTS_STATE ((ULONG)0x00000002)
// Input lines as a program's modem status reports them
#define SERIAL_CTS_STATE ((ULONG)0x00000010)
#define SERIAL_DSR_STATE ((ULONG)0x00000020)
#define SERIAL_RI_STATE ((ULONG)0x00000040)
#define SERIAL_DCD_STATE ((ULONG)0x00000080)

// The modem status register (IOCTL_SERIAL_GET_MODEMSTATUS, LSRMST escapes): deltas low, states
// high.
#define SERIAL_MSR_DCTS 0x01
#define SERIAL_MSR_DDSR 0x02
#define SERIAL_MSR_TERI 0x04
#define SERIAL_MSR_DDCD 0x08
#define SERIAL_MSR_CTS 0x10
#define SERIAL_MSR_DSR 0x20
#define SERIAL_MSR_RI 0x40
#define SERIAL_MSR_DCD 0x80

// The line status register.
#define SERIAL_LSR_DR 0x01   // data ready
#define SERIAL_LSR_OE 0x02   // overrun
#define SERIAL_LSR_PE 0x04   // parity error
#define SERIAL_LSR_FE 0x08   // framing error
#define SERIAL_LSR_BI 0x10   // break
#define SERIAL_LSR_THRE 0x20 // transmit holding register empty
#define SERIAL_LSR_TEMT 0x40 // transmitter empty
#define SERIAL_LSR_FIFOERR 0x80

// The modem control register (IOCTL_SERIAL_GET_MODEM_CONTROL, IOCTL_SERIAL_SET_MODEM_CONTROL).
#define SERIAL_IOC_MCR_DTR 0x00000001
#define SERIAL_IOC_MCR_RTS 0x00000002
#define SERIAL_IOC_MCR_OUT1 0x00000004
#define SERIAL_IOC_MCR_OUT2 0x00000008
#define SERIAL_IOC_MCR_LOOP 0x00000010

// The FIFO control register (IOCTL_SERIAL_SET_FIFO_CONTROL).
#define SERIAL_IOC_FCR_FIFO_ENABLE 0x00000001
#define SERIAL_IOC_FCR_RCVR_RESET 0x00000002
#define SERIAL_IOC_FCR_XMIT_RESET 0x00000004
#define SERIAL_IOC_FCR_DMA_MODE 0x00000008
#define SERIAL_IOC_FCR_RES1 0x00000010
#define SERIAL_IOC_FCR_RES2 0x00000020
#define SERIAL_IOC_FCR_RCVR_TRIGGER_LSB 0x00000040
#define SERIAL_IOC_FCR_RCVR_TRIGGER_MSB 0x00000080

// ---------------------------------------------------------------------------------------------
// Communication status (SERIAL_STATUS)

#define SERIAL_ERROR_BREAK 0x00000001
#define SERIAL_ERROR_FRAMING 0x00000002
#define SERIAL_ERROR_OVERRUN 0x00000004      // the hardware lost characters
#define SERIAL_ERROR_QUEUEOVERRUN 0x00000008 // the receive buffer was full
#define SERIAL_ERROR_PARITY 0x00000010

#define SERIAL_TX_WAITING_FOR_CTS ((ULONG)0x00000001)
#define SERIAL_TX_WAITING_FOR_DSR ((ULONG)0x00000002)
#define SERIAL_TX_WAITING_FOR_DCD ((ULONG)0x00000004)
#define SERIAL_TX_WAITING_FOR_XON ((ULONG)0x00000008)
#define SERIAL_TX_WAITING_XOFF_SENT ((ULONG)0x00000010)
#define SERIAL_TX_WAITING_ON_BREAK ((ULONG)0x00000020)
#define SERIAL_RX_WAITING_FOR_DSR ((ULONG)0x00000040)

// ---------------------------------------------------------------------------------------------
// Line and modem status inserted into the data (IOCTL_SERIAL_LSRMST_INSERT): the escape
// character, then one of these, then the register value(s).

#define SERIAL_LSRMST_ESCAPE ((UCHAR)0x00)     // the escape character itself was received
#define SERIAL_LSRMST_LSR_DATA ((UCHAR)0x01)   // LSR, then the character in error
#define SERIAL_LSRMST_LSR_NODATA ((UCHAR)0x02) // LSR alone
#define SERIAL_LSRMST_MST ((UCHAR)0x03)        // MSR

// ---------------------------------------------------------------------------------------------
// Provider properties (SERIAL_COMMPROP)

#define SERIAL_SP_SERIALCOMM ((ULONG)0x00000001) // ServiceMask

// ProvSubType
#define SERIAL_SP_UNSPECIFIED ((ULONG)0x00000000)
#define SERIAL_SP_RS232 ((ULONG)0x00000001)
#define SERIAL_SP_PARALLEL ((ULONG)0x00000002)
#define SERIAL_SP_RS422 ((ULONG)0x00000003)
#define SERIAL_SP_RS423 ((ULONG)0x00000004)
#define SERIAL_SP_RS449 ((ULONG)0x00000005)
#define SERIAL_SP_MODEM ((ULONG)0x00000006)
#define SERIAL_SP_FAX ((ULONG)0x00000021)
#define SERIAL_SP_SCANNER ((ULONG)0x00000022)
#define SERIAL_SP_BRIDGE ((ULONG)0x00000100)
#define SERIAL_SP_LAT ((ULONG)0x00000101)
#define SERIAL_SP_TELNET ((ULONG)0x00000102)
#define SERIAL_SP_X25 ((ULONG)0x00000103)

// ProvCapabilities
#define SERIAL_PCF_DTRDSR ((ULONG)0x0001)
#define SERIAL_PCF_RTSCTS ((ULONG)0x0002)
#define SERIAL_PCF_CD ((ULONG)0x0004)
#define SERIAL_PCF_PARITY_CHECK ((ULONG)0x0008)
#define SERIAL_PCF_XONXOFF ((ULONG)0x0010)
#define SERIAL_PCF_SETXCHAR ((ULONG)0x0020)
#define SERIAL_PCF_TOTALTIMEOUTS ((ULONG)0x0040)
#define SERIAL_PCF_INTTIMEOUTS ((ULONG)0x0080)
#define SERIAL_PCF_SPECIALCHARS ((ULONG)0x0100)
#define SERIAL_PCF_16BITMODE ((ULONG)0x0200)

// SettableParams
#define SERIAL_SP_PARITY ((ULONG)0x0001)
#define SERIAL_SP_BAUD ((ULONG)0x0002)
#define SERIAL_SP_DATABITS ((ULONG)0x0004)
#define SERIAL_SP_STOPBITS ((ULONG)0x0008)
#define SERIAL_SP_HANDSHAKING ((ULONG)0x0010)
#define SERIAL_SP_PARITY_CHECK ((ULONG)0x0020)
#define SERIAL_SP_CARRIER_DETECT ((ULONG)0x0040)

// MaxBaud and SettableBaud
#define SERIAL_BAUD_075 ((ULONG)0x00000001)
#define SERIAL_BAUD_110 ((ULONG)0x00000002)
#define SERIAL_BAUD_134_5 ((ULONG)0x00000004)
#define SERIAL_BAUD_150 ((ULONG)0x00000008)
#define SERIAL_BAUD_300 ((ULONG)0x00000010)
#define SERIAL_BAUD_600 ((ULONG)0x00000020)
#define SERIAL_BAUD_1200 ((ULONG)0x00000040)
#define SERIAL_BAUD_1800 ((ULONG)0x00000080)
#define SERIAL_BAUD_2400 ((ULONG)0x00000100)
#define SERIAL_BAUD_4800 ((ULONG)0x00000200)
#define SERIAL_BAUD_7200 ((ULONG)0x00000400)
#define SERIAL_BAUD_9600 ((ULONG)0x00000800)
#define SERIAL_BAUD_14400 ((ULONG)0x00001000)
#define SERIAL_BAUD_19200 ((ULONG)0x00002000)
#define SERIAL_BAUD_38400 ((ULONG)0x00004000)
#define SERIAL_BAUD_56K ((ULONG)0x00008000)
#define SERIAL_BAUD_128K ((ULONG)0x00010000)
#define SERIAL_BAUD_115200 ((ULONG)0x00020000)
#define SERIAL_BAUD_57600 ((ULONG)0x00040000)
#define SERIAL_BAUD_USER ((ULONG)0x10000000)

// SettableData
#define SERIAL_DATABITS_5 ((USHORT)0x0001)
#define SERIAL_DATABITS_6 ((USHORT)0x0002)
#define SERIAL_DATABITS_7 ((USHORT)0x0004)
#define SERIAL_DATABITS_8 ((USHORT)0x0008)
#define SERIAL_DATABITS_16 ((USHORT)0x0010)
#define SERIAL_DATABITS_16X ((USHORT)0x0020)

// SettableStopParity
#define SERIAL_STOPBITS_10 ((USHORT)0x0001)
#define SERIAL_STOPBITS_15 ((USHORT)0x0002)
#define SERIAL_STOPBITS_20 ((USHORT)0x0004)
#define SERIAL_PARITY_NONE ((USHORT)0x0100)
#define SERIAL_PARITY_ODD ((USHORT)0x0200)
#define SERIAL_PARITY_EVEN ((USHORT)0x0400)
#define SERIAL_PARITY_MARK ((USHORT)0x0800)
#define SERIAL_PARITY_SPACE ((USHORT)0x1000)
