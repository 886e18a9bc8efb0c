// The serial control codes of the port model, with the statuses and sizes Windows' serial driver
// gives them.
#include "serial.h"

#include <winsim/departures.h>

#include <string>

namespace serial {

namespace {

// A UART clocked at 1.8432 MHz divides 115200 by a whole number; a rate more than 1% away from
// the nearest one cannot be made.
bool BaudPossible(ULONG baud) {
    // Zero would divide by zero on the next line, and a large enough rate would round the divisor
    // down to zero; the cap keeps the divisor at 1 or more.
    if (baud == 0 || baud > 115200)
        return false;
    // Adding half the rate rounds to the nearest divisor instead of down. For 19100 it gives
    // 124750 / 19100 = 6, so the real rate is 19200, 100 off, and 10000 <= 19100 accepts it. For
    // 100000 the divisor is 1 and the rate 115200, 15200 off, which is refused.
    ULONG divisor = (115200 + baud / 2) / baud;
    ULONG actual = 115200 / divisor;
    // Both values are unsigned, so the smaller is taken from the larger; a plain difference would
    // wrap round to a huge number.
    ULONG off = actual > baud ? actual - baud : baud - actual;
    return off * 100 <= baud;
}

bool LineControlValid(const SERIAL_LINE_CONTROL &lc) {
    // The fields are unsigned, so parity and stop bits need only an upper bound, while the word
    // length has a lower one too.
    if (lc.WordLength < 5 || lc.WordLength > 8 || lc.Parity > SPACE_PARITY ||
        lc.StopBits > STOP_BITS_2)
        return false;
    // One and a half stop bits go only with five data bits, two never with five.
    if (lc.StopBits == STOP_BITS_1_5 && lc.WordLength != 5)
        return false;
    return !(lc.StopBits == STOP_BITS_2 && lc.WordLength == 5);
}

// The limits are checked against the input queue as it is sized now. Growing the queue later
// cannot put an accepted limit out of range.
bool HandFlowValid(const Extension *e, const SERIAL_HANDFLOW &h) {
    if ((h.ControlHandShake & SERIAL_CONTROL_INVALID) || (h.FlowReplace & SERIAL_FLOW_INVALID))
        return false;
    // The DTR mode is a two-bit field, and the value with both bits set names no mode.
    if ((h.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK)
        return false;
    // The sign tests come first: cast to ULONG, a negative limit would turn into a very large
    // number and lose its meaning.
    return h.XonLimit >= 0 && h.XoffLimit >= 0 && static_cast<ULONG>(h.XonLimit) <= e->InputSize &&
           static_cast<ULONG>(h.XoffLimit) <= e->InputSize;
}

// Settings this model does not carry out are reported, never silently accepted.
void ReportUnmodelledHandFlow(const SERIAL_HANDFLOW &h) {
    // Reporting does not refuse the request: the caller goes on to store these settings and ends
    // with success.
    if (h.ControlHandShake & (SERIAL_DSR_SENSITIVITY | SERIAL_ERROR_ABORT))
        winsim::Unmodelled("IOCTL_SERIAL_SET_HANDFLOW", "DSR sensitivity or abort on error",
                           __builtin_return_address(0));
    // The RTS mode is a two-bit field, so it is compared as a whole. Testing single bits would
    // mistake plain RTS control or RTS handshake, which each share a bit with the toggle mode, for
    // it.
    if (h.FlowReplace & (SERIAL_ERROR_CHAR | SERIAL_NULL_STRIPPING | SERIAL_BREAK_CHAR |
                         SERIAL_XOFF_CONTINUE) ||
        (h.FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE)
        winsim::Unmodelled("IOCTL_SERIAL_SET_HANDFLOW",
                           "error or break characters, null stripping, XOFF continue or RTS "
                           "toggling",
                           __builtin_return_address(0));
}

SERIAL_COMMPROP Properties(const Extension *e) {
    // Starting from zero makes every field not set below read as zero in the reply.
    SERIAL_COMMPROP p = {};
    p.PacketLength = sizeof(SERIAL_COMMPROP);
    p.PacketVersion = 2;
    p.ServiceMask = SERIAL_SP_SERIALCOMM;
    p.MaxBaud = SERIAL_BAUD_USER;
    p.ProvSubType = SERIAL_SP_RS232;
    p.ProvCapabilities = SERIAL_PCF_DTRDSR | SERIAL_PCF_RTSCTS | SERIAL_PCF_CD |
                         SERIAL_PCF_PARITY_CHECK | SERIAL_PCF_XONXOFF | SERIAL_PCF_SETXCHAR |
                         SERIAL_PCF_TOTALTIMEOUTS | SERIAL_PCF_INTTIMEOUTS;
    p.SettableParams = SERIAL_SP_PARITY | SERIAL_SP_BAUD | SERIAL_SP_DATABITS | SERIAL_SP_STOPBITS |
                       SERIAL_SP_HANDSHAKING | SERIAL_SP_PARITY_CHECK | SERIAL_SP_CARRIER_DETECT;
    p.SettableBaud = SERIAL_BAUD_075 | SERIAL_BAUD_110 | SERIAL_BAUD_150 | SERIAL_BAUD_300 |
                     SERIAL_BAUD_600 | SERIAL_BAUD_1200 | SERIAL_BAUD_1800 | SERIAL_BAUD_2400 |
                     SERIAL_BAUD_4800 | SERIAL_BAUD_7200 | SERIAL_BAUD_9600 | SERIAL_BAUD_14400 |
                     SERIAL_BAUD_19200 | SERIAL_BAUD_38400 | SERIAL_BAUD_56K | SERIAL_BAUD_57600 |
                     SERIAL_BAUD_115200 | SERIAL_BAUD_USER;
    p.SettableData = SERIAL_DATABITS_5 | SERIAL_DATABITS_6 | SERIAL_DATABITS_7 | SERIAL_DATABITS_8;
    p.SettableStopParity = SERIAL_STOPBITS_10 | SERIAL_STOPBITS_15 | SERIAL_STOPBITS_20 |
                           SERIAL_PARITY_NONE | SERIAL_PARITY_ODD | SERIAL_PARITY_EVEN |
                           SERIAL_PARITY_MARK | SERIAL_PARITY_SPACE;
    // The one value here that depends on the port's state; it follows a queue grown by
    // IOCTL_SERIAL_SET_QUEUE_SIZE, which is why the caller holds the lock.
    p.CurrentRxQueue = e->InputSize;
    return p;
}

// The input queue only grows, keeping what it holds. The bigger queue is charged to the pool
// quota of the program that asks for it, as serial drivers charge it, so a size beyond the quota
// fails at once; it is taken before the lock, which the copy alone needs.
NTSTATUS SetQueueSize(Extension *e, PIRP irp, ULONG in, PSERIAL_QUEUE_SIZE request) {
    KIRQL irql;
    KeAcquireSpinLock(&e->Lock, &irql);
    NTSTATUS status = e->Removed                       ? STATUS_DELETE_PENDING
                      : in < sizeof(SERIAL_QUEUE_SIZE) ? STATUS_BUFFER_TOO_SMALL
                                                       : STATUS_SUCCESS;
    ULONG size = NT_SUCCESS(status) ? request->InSize : 0;
    bool grows = NT_SUCCESS(status) && size > e->InputSize;
    KeReleaseSpinLock(&e->Lock, irql);
    if (!grows)
        return Finish(irp, status);
    auto *bigger = static_cast<PUCHAR>(ExAllocatePoolWithQuotaTag(
        static_cast<POOL_TYPE>(NonPagedPool | POOL_QUOTA_FAIL_INSTEAD_OF_RAISE), size, kTag));
    if (bigger == nullptr)
        return Finish(irp, STATUS_INSUFFICIENT_RESOURCES);
    PUCHAR unused = bigger;
    KeAcquireSpinLock(&e->Lock, &irql);
    if (e->Removed) {
        status = STATUS_DELETE_PENDING;
    } else if (size > e->InputSize) {
        for (ULONG i = 0; i < e->InputCount; ++i)
            bigger[i] = e->Input[(e->InputHead + i) % e->InputSize];
        unused = e->Input;
        e->Input = bigger;
        e->InputHead = 0;
        e->InputSize = size;
    }
    KeReleaseSpinLock(&e->Lock, irql);
    ExFreePoolWithTag(unused, kTag);
    return Finish(irp, status);
}

// A control request under the port's lock: its buffers, its outcome so far, and the list of the
// requests it completes once the lock is released.
struct Request {
    Extension *E;
    PIRP Irp;
    ULONG Code, In, Out;
    PVOID Buffer;
    PLIST_ENTRY Done;
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;

    bool NeedIn(ULONG size) { return In >= size || (Status = STATUS_BUFFER_TOO_SMALL, false); }
    bool NeedOut(ULONG size) { return Out >= size || (Status = STATUS_BUFFER_TOO_SMALL, false); }
    void Reply(const void *data, ULONG size) {
        if (NeedOut(size)) {
            RtlCopyMemory(Buffer, data, size);
            Information = size;
        }
    }
};

// One handler per family of control codes; each returns false for a code not its own.

// The port's settings: rate, line control, special characters, flow control, timeouts.
bool SettingsRequest(Request &r) {
    Extension *e = r.E;
    switch (r.Code) {
        case IOCTL_SERIAL_SET_BAUD_RATE:
            if (r.NeedIn(sizeof(SERIAL_BAUD_RATE))) {
                ULONG baud = static_cast<PSERIAL_BAUD_RATE>(r.Buffer)->BaudRate;
                if (!BaudPossible(baud))
                    r.Status = STATUS_INVALID_PARAMETER;
                else {
                    e->Baud.BaudRate = baud;
                    ProgramUartLocked(e);
                }
            }
            break;
        case IOCTL_SERIAL_GET_BAUD_RATE:
            r.Reply(&e->Baud, sizeof e->Baud);
            break;
        case IOCTL_SERIAL_SET_LINE_CONTROL:
            if (r.NeedIn(sizeof(SERIAL_LINE_CONTROL))) {
                auto *lc = static_cast<PSERIAL_LINE_CONTROL>(r.Buffer);
                if (!LineControlValid(*lc))
                    r.Status = STATUS_INVALID_PARAMETER;
                else {
                    e->LineControl = *lc;
                    ProgramUartLocked(e);
                }
            }
            break;
        case IOCTL_SERIAL_GET_LINE_CONTROL:
            r.Reply(&e->LineControl, sizeof e->LineControl);
            break;
        case IOCTL_SERIAL_SET_CHARS:
            if (r.NeedIn(sizeof(SERIAL_CHARS))) {
                auto *chars = static_cast<PSERIAL_CHARS>(r.Buffer);
                // XON and XOFF must differ while software flow control uses them.
                if (chars->XonChar == chars->XoffChar &&
                    (e->HandFlow.FlowReplace & (SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE)))
                    r.Status = STATUS_INVALID_PARAMETER;
                else
                    e->Chars = *chars;
            }
            break;
        case IOCTL_SERIAL_GET_CHARS:
            r.Reply(&e->Chars, sizeof e->Chars);
            break;
        case IOCTL_SERIAL_SET_HANDFLOW:
            if (r.NeedIn(sizeof(SERIAL_HANDFLOW))) {
                auto *h = static_cast<PSERIAL_HANDFLOW>(r.Buffer);
                if (!HandFlowValid(e, *h)) {
                    r.Status = STATUS_INVALID_PARAMETER;
                    break;
                }
                ReportUnmodelledHandFlow(*h);
                e->HandFlow = *h;
                if (!(h->FlowReplace & SERIAL_AUTO_TRANSMIT))
                    e->XoffHeld = false;
                if (e->Open) {
                    ULONG dtr = h->ControlHandShake & SERIAL_DTR_MASK;
                    ULONG rts = h->FlowReplace & SERIAL_RTS_MASK;
                    if (dtr != SERIAL_DTR_HANDSHAKE)
                        SetDtrLocked(e, dtr == SERIAL_DTR_CONTROL);
                    if (rts != SERIAL_RTS_HANDSHAKE)
                        SetRtsLocked(e, rts == SERIAL_RTS_CONTROL);
                }
            }
            break;
        case IOCTL_SERIAL_GET_HANDFLOW:
            r.Reply(&e->HandFlow, sizeof e->HandFlow);
            break;
        case IOCTL_SERIAL_SET_TIMEOUTS:
            if (r.NeedIn(sizeof(SERIAL_TIMEOUTS))) {
                auto *t = static_cast<PSERIAL_TIMEOUTS>(r.Buffer);
                if (t->ReadIntervalTimeout == MAXULONG &&
                    t->ReadTotalTimeoutMultiplier == MAXULONG &&
                    t->ReadTotalTimeoutConstant == MAXULONG)
                    r.Status = STATUS_INVALID_PARAMETER;
                else
                    e->Timeouts = *t;
            }
            break;
        case IOCTL_SERIAL_GET_TIMEOUTS:
            r.Reply(&e->Timeouts, sizeof e->Timeouts);
            break;
        default:
            return false;
    }
    return true;
}

// Waiting for events (the wait mask and the wait itself) and purging the queues.
bool EventRequest(Request &r) {
    Extension *e = r.E;
    switch (r.Code) {
        case IOCTL_SERIAL_SET_WAIT_MASK:
            if (r.NeedIn(sizeof(ULONG))) {
                ULONG mask = *static_cast<PULONG>(r.Buffer);
                if (mask & ~0x1FFFu) {
                    r.Status = STATUS_INVALID_PARAMETER;
                    break;
                }
                // A new mask ends the wait in progress with no event.
                if (e->Wait) {
                    PIRP wait = e->Wait;
                    *static_cast<PULONG>(wait->AssociatedIrp.SystemBuffer) = 0;
                    wait->IoStatus.Information = sizeof(ULONG);
                    TakeLocked(e, wait, STATUS_SUCCESS, r.Done);
                }
                e->WaitMask = mask;
                e->History = 0;
            }
            break;
        case IOCTL_SERIAL_GET_WAIT_MASK:
            r.Reply(&e->WaitMask, sizeof e->WaitMask);
            break;
        case IOCTL_SERIAL_WAIT_ON_MASK:
            if (!r.NeedOut(sizeof(ULONG)))
                break;
            if (e->Wait || e->WaitMask == 0) {
                r.Status = STATUS_INVALID_PARAMETER;
                break;
            }
            if (e->History & e->WaitMask) {
                ULONG events = e->History & e->WaitMask;
                e->History = 0;
                r.Reply(&events, sizeof events);
                break;
            }
            r.Status = QueueLocked(e, nullptr, r.Irp) ? STATUS_PENDING : STATUS_CANCELLED;
            break;
        case IOCTL_SERIAL_PURGE:
            if (r.NeedIn(sizeof(ULONG))) {
                ULONG what = *static_cast<PULONG>(r.Buffer);
                if (what == 0 || (what & ~0xFu)) {
                    r.Status = STATUS_INVALID_PARAMETER;
                    break;
                }
                if (what & SERIAL_PURGE_TXABORT)
                    for (PLIST_ENTRY entry = e->Writes.Flink; entry != &e->Writes;) {
                        PIRP w = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
                        entry = entry->Flink;
                        if (KindOf(w) != WriteKind::Flush)
                            TakeLocked(e, w, STATUS_CANCELLED, r.Done);
                    }
                if (what & SERIAL_PURGE_RXABORT)
                    CancelAllLocked(e, &e->Reads, r.Done);
                if (what & SERIAL_PURGE_TXCLEAR) {
                    e->PendingFlowChar = 0;
                    if (e->Line)
                        e->Line->PurgeTransmit();
                }
                if (what & SERIAL_PURGE_RXCLEAR)
                    e->InputHead = e->InputCount = 0;
            }
            break;
        default:
            return false;
    }
    return true;
}

// What the port reports: its status and errors, properties, modem status, statistics.
bool StatusRequest(Request &r) {
    Extension *e = r.E;
    switch (r.Code) {
        case IOCTL_SERIAL_GET_COMMSTATUS:
            if (r.NeedOut(sizeof(SERIAL_STATUS))) {
                SERIAL_STATUS s = {};
                s.Errors = e->Errors;
                e->Errors = 0;
                ServiceLocked(e, r.Done); // hold reasons as they are now
                s.HoldReasons = HoldReasonsLocked(e);
                s.AmountInInQueue = e->InputCount;
                for (PLIST_ENTRY entry = e->Writes.Flink; entry != &e->Writes;
                     entry = entry->Flink) {
                    PIRP w = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
                    if (KindOf(w) == WriteKind::Write)
                        s.AmountInOutQueue +=
                            IoGetCurrentIrpStackLocation(w)->Parameters.Write.Length -
                            static_cast<ULONG>(w->IoStatus.Information);
                    else if (KindOf(w) == WriteKind::ImmediateChar &&
                             !w->Tail.Overlay.DriverContext[1])
                        s.WaitForImmediate = TRUE;
                }
                r.Reply(&s, sizeof s);
            }
            break;
        case IOCTL_SERIAL_GET_PROPERTIES: {
            SERIAL_COMMPROP p = Properties(e);
            r.Reply(&p, sizeof p);
            break;
        }
        case IOCTL_SERIAL_GET_MODEMSTATUS: {
            ServiceLocked(e, r.Done);
            ULONG modem = e->ModemStatus;
            r.Reply(&modem, sizeof modem);
            break;
        }
        case IOCTL_SERIAL_CONFIG_SIZE: {
            ULONG size = 0;
            r.Reply(&size, sizeof size);
            break;
        }
        case IOCTL_SERIAL_GET_STATS:
            r.Reply(&e->Stats, sizeof e->Stats);
            break;
        case IOCTL_SERIAL_CLEAR_STATS:
            RtlZeroMemory(&e->Stats, sizeof e->Stats);
            break;
        default:
            return false;
    }
    return true;
}

// The modem control lines, software flow control by hand, break, and the FIFO and reset codes
// the model has nothing to do for.
bool LineRequest(Request &r) {
    Extension *e = r.E;
    switch (r.Code) {
        case IOCTL_SERIAL_GET_DTRRTS: {
            ULONG lines = (e->Dtr ? SERIAL_DTR_STATE : 0) | (e->Rts ? SERIAL_RTS_STATE : 0);
            r.Reply(&lines, sizeof lines);
            break;
        }
        case IOCTL_SERIAL_GET_MODEM_CONTROL: {
            ULONG mcr = (e->Dtr ? SERIAL_IOC_MCR_DTR : 0) | (e->Rts ? SERIAL_IOC_MCR_RTS : 0) |
                        SERIAL_IOC_MCR_OUT2;
            r.Reply(&mcr, sizeof mcr);
            break;
        }
        case IOCTL_SERIAL_SET_MODEM_CONTROL:
            if (r.NeedIn(sizeof(ULONG))) {
                ULONG mcr = *static_cast<PULONG>(r.Buffer);
                SetDtrLocked(e, mcr & SERIAL_IOC_MCR_DTR);
                SetRtsLocked(e, mcr & SERIAL_IOC_MCR_RTS);
            }
            break;
        case IOCTL_SERIAL_SET_DTR:

        case IOCTL_SERIAL_CLR_DTR:
            // Under DTR handshake the driver owns the line.
            if ((e->HandFlow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE)
                r.Status = STATUS_INVALID_PARAMETER;
            else
                SetDtrLocked(e, r.Code == IOCTL_SERIAL_SET_DTR);
            break;
        case IOCTL_SERIAL_SET_RTS:

        case IOCTL_SERIAL_CLR_RTS:
            if ((e->HandFlow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_RTS_HANDSHAKE ||
                (e->HandFlow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE)
                r.Status = STATUS_INVALID_PARAMETER;
            else
                SetRtsLocked(e, r.Code == IOCTL_SERIAL_SET_RTS);
            break;
        case IOCTL_SERIAL_SET_XOFF:
            e->XoffHeld = true;
            break;
        case IOCTL_SERIAL_SET_XON:
            e->XoffHeld = false;
            break;
        case IOCTL_SERIAL_SET_BREAK_ON:

        case IOCTL_SERIAL_SET_BREAK_OFF:
            e->BreakOn = r.Code == IOCTL_SERIAL_SET_BREAK_ON;
            if (e->Line)
                e->Line->SetBreak(e->BreakOn);
            break;
        case IOCTL_SERIAL_RESET_DEVICE:

        case IOCTL_SERIAL_SET_FIFO_CONTROL:
            break;
        default:
            return false;
    }
    return true;
}

} // namespace

NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
    Extension *e = ExtensionOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;

    // The codes that may pend go through the queues.
    if (code == IOCTL_SERIAL_IMMEDIATE_CHAR) {
        if (in < sizeof(UCHAR))
            return Finish(irp, STATUS_BUFFER_TOO_SMALL);
        return QueueImmediateChar(device, irp, *static_cast<PUCHAR>(buffer));
    }

    if (code == IOCTL_SERIAL_SET_QUEUE_SIZE)
        return SetQueueSize(e, irp, in, static_cast<PSERIAL_QUEUE_SIZE>(buffer));

    LIST_ENTRY done;
    InitializeDone(&done);
    Request r{e, irp, code, in, out, buffer, &done};
    KIRQL irql;
    KeAcquireSpinLock(&e->Lock, &irql);
    if (e->Removed) {
        r.Status = STATUS_DELETE_PENDING;
    } else if (!SettingsRequest(r) && !EventRequest(r) && !StatusRequest(r) && !LineRequest(r)) {
        winsim::Unmodelled("the serial port model's device control",
                           "control code " + std::to_string(code), __builtin_return_address(0));
        r.Status = STATUS_INVALID_PARAMETER;
    }
    if (r.Status != STATUS_PENDING)
        ServiceLocked(e, &done); // what the new settings let move
    KeReleaseSpinLock(&e->Lock, irql);
    CompleteDone(&done);
    if (r.Status == STATUS_PENDING)
        return STATUS_PENDING;
    return Finish(irp, r.Status, NT_SUCCESS(r.Status) ? r.Information : 0);
}

} // namespace serial
