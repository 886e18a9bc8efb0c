// The real serial port model: the driver of a 16550-style UART on a serial line, as Windows'
// serial driver behaves towards the programs and drivers above it. Buffered I/O (or direct I/O
// for the refusal variant), \Device\SerialN and COMn, SERIALCOMM, the COM port interface,
// exclusive opens, the read and
// write timeouts, flow control, wait-on-mask, and completion both inline and from DPCs.
#pragma once

#include <ntddk.h>
#include <ntddser.h>

#include <winsim/serial_line.h>

namespace serial {

constexpr ULONG kTag = 'lreS';
constexpr ULONG kDefaultInputSize = 4096;

struct Extension {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Lower;
    PDEVICE_OBJECT Pdo;
    winsim::SerialLine *Line; // the UART; null when the PDO has no line
    WCHAR DeviceName[32];
    WCHAR LinkName[40];       // \DosDevices\COMn
    WCHAR PortName[16];       // COMn
    UNICODE_STRING Interface; // its GUID_DEVINTERFACE_COMPORT link, once registered
    IO_REMOVE_LOCK RemoveLock;
    KDPC InterruptDpc;
    KTIMER ReadTimer;
    KDPC ReadTimerDpc;
    KTIMER WriteTimer;
    KDPC WriteTimerDpc;
    // The UART's resources as the last start gave them (translated): its registers' I/O base
    // and its interrupt. Written only while Plug and Play starts the device.
    PHYSICAL_ADDRESS PortBase;
    ULONG PortCount;
    ULONG InterruptVector;
    KIRQL InterruptLevel;
    KAFFINITY InterruptAffinity;
    bool InterruptLatched;

    // Everything below is guarded by Lock.
    KSPIN_LOCK Lock;
    bool Started;
    bool LinkCreated;
    bool Removed; // surprise-removed or removed: late requests fail
    bool Open;
    SERIAL_BAUD_RATE Baud;
    SERIAL_LINE_CONTROL LineControl;
    SERIAL_CHARS Chars;
    SERIAL_HANDFLOW HandFlow;
    SERIAL_TIMEOUTS Timeouts;
    SERIALPERF_STATS Stats;
    ULONG WaitMask;
    ULONG History;     // events of WaitMask seen since the last wait took them
    ULONG Errors;      // SERIAL_ERROR_*, cleared by a comm status request
    UCHAR ModemStatus; // SERIAL_MSR_* levels last seen
    bool Dtr, Rts, BreakOn;
    bool XoffHeld;         // an XOFF arrived (or SET_XOFF): transmission waits for XON
    bool ReceiveHeld;      // input flow control has asked the far end to stop
    UCHAR PendingFlowChar; // XON or XOFF waiting to go out ahead of data; 0 when none
    bool Transmitting;     // something was handed to the UART since the last EV_TXEMPTY
    // The input queue, a ring.
    PUCHAR Input;
    ULONG InputSize, InputHead, InputCount;
    // Requests waiting, oldest first (linked through Tail.Overlay.ListEntry).
    LIST_ENTRY Reads;
    LIST_ENTRY Writes; // writes, immediate characters and flushes, in order
    PIRP Wait;         // the one wait-on-mask request
    // The head read's and head write's timing, set when each became the head.
    PIRP TimedRead;
    LONGLONG ReadStart, ReadTotalDeadline, LastCharacter;
    ULONG ReadInterval; // ms; 0: none
    bool ReadReturnsOnAny;
    PIRP TimedWrite;
    LONGLONG WriteDeadline; // 0: none
};

// Requests in the write queue that are not writes.
enum class WriteKind : ULONG_PTR { Write = 0, ImmediateChar = 1, Flush = 2 };

Extension *ExtensionOf(PDEVICE_OBJECT device);
// What a request in the write queue is (DriverContext[0]).
WriteKind KindOf(PIRP irp);
// Why transmission waits (SERIAL_TX_WAITING_*).
ULONG HoldReasonsLocked(const Extension *e);

// Requests the driver owns and will complete: linked through Tail.Overlay.ListEntry.
void InitializeDone(PLIST_ENTRY done);
// Completes every request of `done`; called with no lock held.
void CompleteDone(PLIST_ENTRY done);
// Queues a request with a cancel routine, marked pending unless the caller marks it once it knows
// the request stays. False when it was cancelled already: the caller completes it.
bool QueueLocked(Extension *e, PLIST_ENTRY queue, PIRP irp, bool markPending = true);
// Takes a queued request for completion into `done`; false when its cancel routine has it.
bool TakeLocked(Extension *e, PIRP irp, NTSTATUS status, PLIST_ENTRY done);
// Cancels every request of a queue.
void CancelAllLocked(Extension *e, PLIST_ENTRY queue, PLIST_ENTRY done);
void CancelEverythingLocked(Extension *e, PLIST_ENTRY done);
// Moves data, flow control, events, timeouts; the requests it finishes go to `done`.
void ServiceLocked(Extension *e, PLIST_ENTRY done);
// Applies the line settings and modem control lines to the UART.
void ProgramUartLocked(Extension *e);
void SetDtrLocked(Extension *e, bool on);
void SetRtsLocked(Extension *e, bool on);

// The UART's interrupt queues the DPC that, like the timers' DPCs, runs ServiceLocked.
void Interrupt(void *context);
KDEFERRED_ROUTINE ServiceDpc;

DRIVER_DISPATCH DispatchCreate;
DRIVER_DISPATCH DispatchClose;
DRIVER_DISPATCH DispatchCleanup;
DRIVER_DISPATCH DispatchRead;
DRIVER_DISPATCH DispatchWrite;
DRIVER_DISPATCH DispatchFlush;
DRIVER_DISPATCH DispatchControl;
DRIVER_DISPATCH DispatchPnp;
DRIVER_DISPATCH DispatchPower;
DRIVER_ADD_DEVICE AddDevice;

NTSTATUS QueueImmediateChar(PDEVICE_OBJECT device, PIRP irp, UCHAR c);

// Completes a request at once.
NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

} // namespace serial
