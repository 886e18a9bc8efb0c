// The data path of the serial port model: the queues of reads and writes, the input queue, flow
// control, the events a wait-on-mask waits for, and the read and write timeouts. One routine,
// ServiceLocked, moves everything on; dispatch routines run it inline, the UART's interrupt and
// the timers from DPCs.
#include "serial.h"

#include <algorithm>

namespace serial {

namespace {

// Precise time: the clock's tick-granular value may lag by a whole tick, which would end a
// timeout early.
LONGLONG Now() {
    // The call demands a place for the performance counter, whose value is not used. Interrupt
    // time does not jump when the system clock is set, so deadlines built on it hold.
    ULONG64 qpc;
    return static_cast<LONGLONG>(KeQueryInterruptTimePrecise(&qpc));
}

// A 64-bit constant widens a ULONG of milliseconds before it is multiplied: 500000 ms is
// 5000000000 units, more than 32 bits hold.
constexpr LONGLONG kMillisecond = 10000; // in 100 ns units

// A total timeout's deadline. The largest timeouts run to millions of years: past what the clock
// can hold, the deadline is one that never comes.
LONGLONG DeadlineAfter(LONGLONG now, ULONGLONG milliseconds) {
    constexpr ULONGLONG kFarthest = (1ull << 40); // milliseconds, some 34 years
    return now + static_cast<LONGLONG>(std::min(milliseconds, kFarthest)) * kMillisecond;
}

PIRP IrpOf(PLIST_ENTRY entry) {
    return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
}

// Where a read's or write's data lives: the system buffer, or the MDL's pages for the direct
// variant.
PUCHAR DataOf(PIRP irp) {
    // Mapping can fail and give null. QueueTransfer tests for that before queueing; later calls
    // get the mapping already made, so the service routines use the result unchecked.
    if (irp->MdlAddress)
        return static_cast<PUCHAR>(
            MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    return static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
}

// Fits only reads and writes. An immediate character arrives as a device control, so WritesLocked
// takes its length as 1 instead of asking here.
ULONG LengthOf(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return stack->MajorFunction == IRP_MJ_READ ? stack->Parameters.Read.Length
                                               : stack->Parameters.Write.Length;
}

void RaiseEventLocked(Extension *e, ULONG event) {
    // An event outside the current mask is forgotten, not kept for a later mask.
    e->History |= event & e->WaitMask;
}

void StoreInputLocked(Extension *e, UCHAR c) {
    // On a full queue the new character is dropped and the older ones are kept.
    if (e->InputCount == e->InputSize) {
        e->Errors |= SERIAL_ERROR_QUEUEOVERRUN;
        e->Stats.BufferOverrunErrorCount++;
        return;
    }
    // The slot after the newest character, wrapped: with size 8, head 6 and count 3 it is slot 1.
    e->Input[(e->InputHead + e->InputCount) % e->InputSize] = c;
    e->InputCount++;
    // True only for the character that crosses 80%, so the event comes once per crossing. With a
    // size of 10 the 8th character gives 40 >= 40 and 35 < 40; the 9th fails the second test.
    if (e->InputCount * 5 >= e->InputSize * 4 && (e->InputCount - 1) * 5 < e->InputSize * 4)
        RaiseEventLocked(e, SERIAL_EV_RX80FULL);
}

void ReceiveLocked(Extension *e) {
    uint8_t c, error;
    while (e->Line && e->Line->TakeReceived(&c, &error)) {
        // The read interval timeout is measured from here.
        e->LastCharacter = Now();
        e->Stats.ReceivedCount++;
        if (error & winsim::SerialBreak) {
            e->Errors |= SERIAL_ERROR_BREAK;
            RaiseEventLocked(e, SERIAL_EV_BREAK);
            // A break carries no data, so nothing is stored for it.
            continue;
        }
        // A character with a parity or framing error is recorded as an error but still goes on
        // into the input queue.
        if (error & winsim::SerialParityError) {
            e->Errors |= SERIAL_ERROR_PARITY;
            e->Stats.ParityErrorCount++;
            RaiseEventLocked(e, SERIAL_EV_ERR);
        }
        if (error & winsim::SerialFramingError) {
            e->Errors |= SERIAL_ERROR_FRAMING;
            e->Stats.FrameErrorCount++;
            RaiseEventLocked(e, SERIAL_EV_ERR);
        }
        if (!e->Open)
            continue; // nobody listens: the character is lost, as on a closed port
        // XON and XOFF are consumed here: they change the hold on our own writes but are not
        // stored and raise no RXCHAR event.
        if (e->HandFlow.FlowReplace & SERIAL_AUTO_TRANSMIT) {
            if (c == e->Chars.XoffChar) {
                e->XoffHeld = true;
                continue;
            }
            if (c == e->Chars.XonChar) {
                e->XoffHeld = false;
                continue;
            }
        }
        RaiseEventLocked(e, SERIAL_EV_RXCHAR);
        if (c == e->Chars.EventChar)
            RaiseEventLocked(e, SERIAL_EV_RXFLAG);
        // Comes after the events, so RXCHAR is raised even for a character that a full queue then
        // drops.
        StoreInputLocked(e, c);
    }
}

void ModemChangesLocked(Extension *e) {
    if (e->Line == nullptr)
        return;
    winsim::SerialModemLines lines = e->Line->ModemLines();
    UCHAR now =
        static_cast<UCHAR>((lines.Cts ? SERIAL_MSR_CTS : 0) | (lines.Dsr ? SERIAL_MSR_DSR : 0) |
                           (lines.Ring ? SERIAL_MSR_RI : 0) | (lines.Rlsd ? SERIAL_MSR_DCD : 0));
    // The exclusive or leaves the bits that differ from the last service, so both edges of a line
    // raise its event. If CTS was up and now CTS and DSR are up, only DSR is reported.
    UCHAR changed = now ^ e->ModemStatus;
    e->ModemStatus = now;
    if (changed & SERIAL_MSR_CTS)
        RaiseEventLocked(e, SERIAL_EV_CTS);
    if (changed & SERIAL_MSR_DSR)
        RaiseEventLocked(e, SERIAL_EV_DSR);
    if (changed & SERIAL_MSR_DCD)
        RaiseEventLocked(e, SERIAL_EV_RLSD);
    if (changed & SERIAL_MSR_RI)
        RaiseEventLocked(e, SERIAL_EV_RING);
}

// Input flow control: ask the far end to stop when the queue holds more than its size less
// XoffLimit, and to go on when it is down to XonLimit.
void InputFlowLocked(Extension *e) {
    const SERIAL_HANDFLOW &h = e->HandFlow;
    // With a size of 4096, an XoffLimit of 512 and an XonLimit of 2048, the far end is stopped at
    // 3584 characters and released at 2048. In between the state stays as it is, which avoids a
    // signal for every character.
    bool full = static_cast<LONG>(e->InputCount) >= static_cast<LONG>(e->InputSize) - h.XoffLimit;
    bool drained = static_cast<LONG>(e->InputCount) <= h.XonLimit;
    if (!e->ReceiveHeld && full && e->Open) {
        // The flag records that the stop was signalled, so it is not repeated on each service
        // while the queue stays full.
        e->ReceiveHeld = true;
        if (h.FlowReplace & SERIAL_AUTO_RECEIVE)
            e->PendingFlowChar = e->Chars.XoffChar;
        if ((h.FlowReplace & SERIAL_RTS_MASK) == SERIAL_RTS_HANDSHAKE)
            SetRtsLocked(e, false);
        if ((h.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE)
            SetDtrLocked(e, false);
    } else if (e->ReceiveHeld && drained) {
        // Undoes whatever the stop did under the present settings. There is one place for a flow
        // character, so an XON replaces an XOFF that has not been sent yet.
        e->ReceiveHeld = false;
        if (h.FlowReplace & SERIAL_AUTO_RECEIVE)
            e->PendingFlowChar = e->Chars.XonChar;
        if ((h.FlowReplace & SERIAL_RTS_MASK) == SERIAL_RTS_HANDSHAKE)
            SetRtsLocked(e, true);
        if ((h.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE)
            SetDtrLocked(e, true);
    }
}

} // namespace

// Works only from stored state, so ModemStatus must be fresh; callers run ServiceLocked or
// ModemChangesLocked first.
ULONG HoldReasonsLocked(const Extension *e) {
    ULONG reasons = 0;
    ULONG shake = e->HandFlow.ControlHandShake;
    if ((shake & SERIAL_CTS_HANDSHAKE) && !(e->ModemStatus & SERIAL_MSR_CTS))
        reasons |= SERIAL_TX_WAITING_FOR_CTS;
    if ((shake & SERIAL_DSR_HANDSHAKE) && !(e->ModemStatus & SERIAL_MSR_DSR))
        reasons |= SERIAL_TX_WAITING_FOR_DSR;
    if ((shake & SERIAL_DCD_HANDSHAKE) && !(e->ModemStatus & SERIAL_MSR_DCD))
        reasons |= SERIAL_TX_WAITING_FOR_DCD;
    if (e->XoffHeld)
        reasons |= SERIAL_TX_WAITING_FOR_XON;
    // Reported to the application, but TransmitHeldLocked does not count it as a reason to stop
    // sending.
    if (e->ReceiveHeld && (e->HandFlow.FlowReplace & SERIAL_AUTO_RECEIVE))
        reasons |= SERIAL_TX_WAITING_XOFF_SENT;
    if (e->BreakOn)
        reasons |= SERIAL_TX_WAITING_ON_BREAK;
    return reasons;
}

namespace {

// Fills the head reads from the input queue and ends those done or timed out.
void ReadsLocked(Extension *e, PLIST_ENTRY done) {
    while (!IsListEmpty(&e->Reads)) {
        PIRP irp = IrpOf(e->Reads.Flink);
        ULONG length = LengthOf(irp);
        ULONG have = static_cast<ULONG>(irp->IoStatus.Information);
        PUCHAR data = DataOf(irp);
        // At most two copies: up to the end of the queue's storage, then from its start.
        for (int piece = 0; piece < 2 && have < length && e->InputCount; ++piece) {
            ULONG take = e->InputSize - e->InputHead;
            take = std::min({take, e->InputCount, length - have});
            RtlCopyMemory(data + have, e->Input + e->InputHead, take);
            have += take;
            e->InputHead += take;
            if (e->InputHead == e->InputSize)
                e->InputHead = 0;
            e->InputCount -= take;
        }
        irp->IoStatus.Information = have;
        LONGLONG now = Now();
        if (e->TimedRead != irp) {
            // The read becomes the head: its timeouts start now, as the settings are now.
            const SERIAL_TIMEOUTS &t = e->Timeouts;
            e->TimedRead = irp;
            e->ReadStart = now;
            e->ReadTotalDeadline = 0;
            e->ReadInterval = 0;
            e->ReadReturnsOnAny = false;
            if (t.ReadIntervalTimeout == MAXULONG && t.ReadTotalTimeoutMultiplier == 0 &&
                t.ReadTotalTimeoutConstant == 0) {
                TakeLocked(e, irp, STATUS_SUCCESS, done); // at once, with what is there
                continue;
            }
            if (t.ReadIntervalTimeout == MAXULONG && t.ReadTotalTimeoutMultiplier == MAXULONG &&
                t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < MAXULONG) {
                e->ReadReturnsOnAny = true;
                e->ReadTotalDeadline = now + t.ReadTotalTimeoutConstant * kMillisecond;
            } else {
                // 64-bit: MAXULONG x MAXULONG fits.
                ULONGLONG total = static_cast<ULONGLONG>(t.ReadTotalTimeoutMultiplier) * length +
                                  t.ReadTotalTimeoutConstant;
                if (total)
                    e->ReadTotalDeadline = DeadlineAfter(now, total);
                if (t.ReadIntervalTimeout != MAXULONG)
                    e->ReadInterval = t.ReadIntervalTimeout;
            }
        }
        NTSTATUS status = STATUS_PENDING;
        if (have == length)
            status = STATUS_SUCCESS;
        else if (e->ReadReturnsOnAny && have)
            status = STATUS_SUCCESS;
        else if (e->ReadTotalDeadline && now >= e->ReadTotalDeadline)
            status = STATUS_TIMEOUT;
        else if (e->ReadInterval && have &&
                 now - std::max(e->LastCharacter, e->ReadStart) >= e->ReadInterval * kMillisecond)
            status = STATUS_TIMEOUT;
        if (status == STATUS_PENDING || !TakeLocked(e, irp, status, done))
            return;
    }
}

bool TransmitHeldLocked(const Extension *e) {
    // Having asked the far end to stop sending does not keep this side from sending.
    return HoldReasonsLocked(e) & ~SERIAL_TX_WAITING_XOFF_SENT;
}

// Feeds the UART: a flow-control character first, then immediate characters and writes in order.
void WritesLocked(Extension *e, PLIST_ENTRY done) {
    LONGLONG now = Now();
    while (!IsListEmpty(&e->Writes)) {
        PIRP irp = IrpOf(e->Writes.Flink);
        WriteKind kind = KindOf(irp);
        if (kind == WriteKind::Flush) {
            // Everything queued before it has gone to the UART.
            if (!TakeLocked(e, irp, STATUS_SUCCESS, done))
                return;
            continue;
        }
        ULONG length = kind == WriteKind::Write ? LengthOf(irp) : 1;
        if (e->TimedWrite != irp) {
            e->TimedWrite = irp;
            ULONGLONG total =
                kind == WriteKind::Write
                    ? static_cast<ULONGLONG>(e->Timeouts.WriteTotalTimeoutMultiplier) * length +
                          e->Timeouts.WriteTotalTimeoutConstant
                    : 0;
            e->WriteDeadline = total ? DeadlineAfter(now, total) : 0;
        }
        ULONG sent = kind == WriteKind::Write ? static_cast<ULONG>(irp->IoStatus.Information)
                                              : (irp->Tail.Overlay.DriverContext[1] ? 1 : 0);
        if (sent < length && !TransmitHeldLocked(e) && e->Line) {
            if (e->PendingFlowChar && e->Line->TransmitRoom()) {
                e->Line->Transmit(&e->PendingFlowChar, 1);
                e->PendingFlowChar = 0;
            }
            size_t room = e->Line->TransmitRoom();
            ULONG chunk = static_cast<ULONG>(std::min<size_t>(room, length - sent));
            if (chunk) {
                if (kind == WriteKind::Write) {
                    e->Line->Transmit(DataOf(irp) + sent, chunk);
                    irp->IoStatus.Information = sent + chunk;
                } else {
                    UCHAR c = static_cast<UCHAR>(
                        reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[2]));
                    e->Line->Transmit(&c, 1);
                    irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(1);
                }
                e->Stats.TransmittedCount += chunk;
                e->Transmitting = true;
                sent += chunk;
            }
        }
        NTSTATUS status = STATUS_PENDING;
        if (sent == length)
            status = STATUS_SUCCESS;
        else if (e->WriteDeadline && now >= e->WriteDeadline)
            status = STATUS_TIMEOUT;
        if (status == STATUS_PENDING)
            return;
        if (kind == WriteKind::ImmediateChar)
            irp->IoStatus.Information = 0;
        if (!TakeLocked(e, irp, status, done))
            return;
    }
    if (e->PendingFlowChar && e->Line && e->Line->TransmitRoom()) {
        e->Line->Transmit(&e->PendingFlowChar, 1);
        e->PendingFlowChar = 0;
    }
}

void SetTimerTo(PKTIMER timer, PKDPC dpc, LONGLONG deadline, LONGLONG now) {
    LARGE_INTEGER due;
    // A negative due time is relative to now. The floor of 1 keeps an expired deadline from
    // becoming zero or positive, which KeSetTimer would take as an absolute time.
    due.QuadPart = -std::max<LONGLONG>(deadline - now, 1);
    KeSetTimer(timer, due, dpc);
}

void ArmTimersLocked(Extension *e) {
    LONGLONG now = Now();
    LONGLONG read = 0;
    // The deadline fields mean something only if they were set for the read now at the head.
    if (!IsListEmpty(&e->Reads) && e->TimedRead == IrpOf(e->Reads.Flink)) {
        read = e->ReadTotalDeadline;
        if (e->ReadInterval && e->TimedRead->IoStatus.Information) {
            LONGLONG interval =
                std::max(e->LastCharacter, e->ReadStart) + e->ReadInterval * kMillisecond;
            // One timer serves both timeouts, so it is set to the earlier; ReadsLocked works out
            // which one has passed.
            read = read ? std::min(read, interval) : interval;
        }
    }
    if (read)
        SetTimerTo(&e->ReadTimer, &e->ReadTimerDpc, read, now);
    else
        KeCancelTimer(&e->ReadTimer);
    bool write =
        !IsListEmpty(&e->Writes) && e->TimedWrite == IrpOf(e->Writes.Flink) && e->WriteDeadline;
    if (write)
        SetTimerTo(&e->WriteTimer, &e->WriteTimerDpc, e->WriteDeadline, now);
    else
        KeCancelTimer(&e->WriteTimer);
}

// The request leaves the driver's queues and timing.
void ForgetLocked(Extension *e, PIRP irp) {
    // The wait sits in its own slot and is on no list, so there is nothing to unlink for it.
    if (e->Wait == irp)
        e->Wait = nullptr;
    else
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    if (e->TimedRead == irp)
        e->TimedRead = nullptr;
    if (e->TimedWrite == irp)
        e->TimedWrite = nullptr;
}

void CancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
    // The system calls this routine with the cancel spin lock held. It is released before the
    // port's lock is taken, so the two are never nested here.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Extension *e = ExtensionOf(device);
    LIST_ENTRY done;
    InitializeDone(&done);
    KIRQL irql;
    KeAcquireSpinLock(&e->Lock, &irql);
    // The request is still in its place: TakeLocked leaves a request alone once its cancel routine
    // has been claimed.
    ForgetLocked(e, irp);
    // The next request in line may now move.
    ServiceLocked(e, &done);
    KeReleaseSpinLock(&e->Lock, irql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    // Reads and writes keep the count of bytes already moved; other requests report none.
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ &&
        IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_WRITE)
        irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
    CompleteDone(&done);
}

} // namespace

WriteKind KindOf(PIRP irp) {
    // The value is put there by QueueTransfer, so it is valid only for requests queued through it.
    return static_cast<WriteKind>(reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[0]));
}

void InitializeDone(PLIST_ENTRY done) {
    InitializeListHead(done);
}

// Must be called with the port's lock released. Each request is unlinked before completion, as its
// memory may be gone afterwards.
void CompleteDone(PLIST_ENTRY done) {
    while (!IsListEmpty(done)) {
        PIRP irp = IrpOf(RemoveHeadList(done));
        IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
    }
}

bool QueueLocked(Extension *e, PLIST_ENTRY queue, PIRP irp, bool markPending) {
    IoSetCancelRoutine(irp, CancelRoutine);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr))
        return false;
    if (markPending)
        IoMarkIrpPending(irp);
    if (queue)
        InsertTailList(queue, &irp->Tail.Overlay.ListEntry);
    else
        e->Wait = irp;
    return true;
}

bool TakeLocked(Extension *e, PIRP irp, NTSTATUS status, PLIST_ENTRY done) {
    // The exchange decides who completes the request: only one side gets the non-null routine. On
    // false the caller must leave the request alone.
    if (IoSetCancelRoutine(irp, nullptr) == nullptr)
        return false; // its cancel routine is on its way and will take it
    // Must come before the insertion below, which reuses the same list entry.
    ForgetLocked(e, irp);
    irp->IoStatus.Status = status;
    InsertTailList(done, &irp->Tail.Overlay.ListEntry);
    return true;
}

void CancelAllLocked(Extension *e, PLIST_ENTRY queue, PLIST_ENTRY done) {
    for (PLIST_ENTRY entry = queue->Flink; entry != queue;) {
        PIRP irp = IrpOf(entry);
        // Fetched first, because a successful TakeLocked relinks the entry into the done list.
        entry = entry->Flink;
        // Clears the count for immediate characters, while reads and writes keep theirs for a
        // partial transfer.
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL)
            irp->IoStatus.Information = 0;
        TakeLocked(e, irp, STATUS_CANCELLED, done);
    }
}

void CancelEverythingLocked(Extension *e, PLIST_ENTRY done) {
    CancelAllLocked(e, &e->Reads, done);
    CancelAllLocked(e, &e->Writes, done);
    // The wait is on neither queue, so it is cancelled separately.
    if (e->Wait) {
        e->Wait->IoStatus.Information = 0;
        TakeLocked(e, e->Wait, STATUS_CANCELLED, done);
    }
}

void SetDtrLocked(Extension *e, bool on) {
    // The level is remembered even with no line attached, so queries still answer.
    e->Dtr = on;
    if (e->Line)
        e->Line->SetDtr(on);
}

void SetRtsLocked(Extension *e, bool on) {
    e->Rts = on;
    if (e->Line)
        e->Line->SetRts(on);
}

// Sends the whole format each time, whichever part of it changed.
void ProgramUartLocked(Extension *e) {
    if (e->Line)
        e->Line->SetFormat(e->Baud.BaudRate, e->LineControl.WordLength, e->LineControl.Parity,
                           e->LineControl.StopBits);
}

// Needs the lock, and the caller completes done after releasing it. The order matters: input and
// modem lines come first, as they decide whether writes are held; reads drain the queue before its
// fill is judged; and flow control queues its character before the writes that send it.
void ServiceLocked(Extension *e, PLIST_ENTRY done) {
    ReceiveLocked(e);
    ModemChangesLocked(e);
    ReadsLocked(e, done);
    InputFlowLocked(e);
    WritesLocked(e, done);
    // Transmitting is cleared here, so TXEMPTY comes once per run of output and not on each idle
    // service.
    if (e->Transmitting && IsListEmpty(&e->Writes) && e->Line && e->Line->TransmitIdle()) {
        e->Transmitting = false;
        RaiseEventLocked(e, SERIAL_EV_TXEMPTY);
    }
    if (e->Wait && (e->History & e->WaitMask)) {
        PIRP wait = e->Wait;
        *static_cast<PULONG>(wait->AssociatedIrp.SystemBuffer) = e->History & e->WaitMask;
        wait->IoStatus.Information = sizeof(ULONG);
        // If the wait was being cancelled, the history is kept for the next one.
        if (TakeLocked(e, wait, STATUS_SUCCESS, done))
            e->History = 0;
    }
    // Last, because the steps above set and clear the deadlines it reads.
    ArmTimersLocked(e);
}

void Interrupt(void *context) {
    Extension *e = static_cast<Extension *>(context);
    // Only queues the DPC, leaving the locked work to it. Queueing one that is already queued has
    // no effect, and a single service handles everything that has arrived.
    KeInsertQueueDpc(&e->InterruptDpc, nullptr, nullptr);
}

void ServiceDpc(PKDPC, PVOID context, PVOID, PVOID) {
    Extension *e = static_cast<Extension *>(context);
    LIST_ENTRY done;
    InitializeDone(&done);
    // A DPC already runs at DISPATCH_LEVEL, so the lock is taken without raising the IRQL.
    KeAcquireSpinLockAtDpcLevel(&e->Lock);
    ServiceLocked(e, &done);
    KeReleaseSpinLockFromDpcLevel(&e->Lock);
    CompleteDone(&done);
}

// Reads, writes and flushes: checked, queued and moved on at once.
namespace {

NTSTATUS QueueTransfer(PDEVICE_OBJECT device, PIRP irp, bool read, WriteKind kind) {
    Extension *e = ExtensionOf(device);
    irp->IoStatus.Information = 0;
    irp->Tail.Overlay.DriverContext[0] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(kind));
    irp->Tail.Overlay.DriverContext[1] = nullptr;
    if (kind == WriteKind::Write && LengthOf(irp) == 0 && !read)
        return Finish(irp, STATUS_SUCCESS);
    if (read && LengthOf(irp) == 0)
        return Finish(irp, STATUS_SUCCESS);
    if ((kind == WriteKind::Write || read) && DataOf(irp) == nullptr)
        return Finish(irp, STATUS_INSUFFICIENT_RESOURCES);
    LIST_ENTRY done;
    InitializeDone(&done);
    KIRQL irql;
    KeAcquireSpinLock(&e->Lock, &irql);
    if (e->Removed) {
        KeReleaseSpinLock(&e->Lock, irql);
        return Finish(irp, STATUS_DELETE_PENDING);
    }
    // A read the input queue (or its timeouts) satisfies at once completes in the caller's call,
    // not pending, as Windows' serial driver completes it; writes always go out pending.
    if (!QueueLocked(e, read ? &e->Reads : &e->Writes, irp, !read)) {
        KeReleaseSpinLock(&e->Lock, irql);
        return Finish(irp, STATUS_CANCELLED);
    }
    ServiceLocked(e, &done);
    bool finished = false;
    if (read) {
        for (PLIST_ENTRY entry = done.Flink; entry != &done; entry = entry->Flink)
            finished = finished || IrpOf(entry) == irp;
        if (finished)
            RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        else
            IoMarkIrpPending(irp); // before the lock goes: nobody can complete it meanwhile
    }
    KeReleaseSpinLock(&e->Lock, irql);
    CompleteDone(&done);
    if (!finished)
        return STATUS_PENDING;
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
    return status;
}

} // namespace

NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp) {
    return QueueTransfer(device, irp, true, WriteKind::Write);
}

NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp) {
    return QueueTransfer(device, irp, false, WriteKind::Write);
}

NTSTATUS DispatchFlush(PDEVICE_OBJECT device, PIRP irp) {
    return QueueTransfer(device, irp, false, WriteKind::Flush);
}

NTSTATUS QueueImmediateChar(PDEVICE_OBJECT device, PIRP irp, UCHAR c) {
    // Set before queueing, because the character may be sent before QueueTransfer returns.
    // QueueTransfer itself writes only slots 0 and 1.
    irp->Tail.Overlay.DriverContext[2] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(c));
    return QueueTransfer(device, irp, false, WriteKind::ImmediateChar);
}

} // namespace serial
