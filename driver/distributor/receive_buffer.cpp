// The receive ring: bytes are copied under the spin lock in at most two pieces around the wrap,
// and the data path allocates nothing.
#include "distributor.h"

namespace {

// A reader that saw data within this window is keeping up; pacing then caps the reported count.
constexpr LONGLONG PacingWindow = 1000000; // 100 ms in 100 ns units
constexpr ULONG PacedChunkMinimum = 16;
constexpr ULONG PacedCountCap = 15;

LONGLONG Now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

} // namespace

// Runs once, on the port's new record, before anything else can reach the ring.
BOOLEAN ReceiveBuffer::Initialize() {
    KeInitializeSpinLock(&Lock);
    KIRQL irql = Acquire();
    Data = NULL;
    WriteIndex = ReadIndex = Count = Size = 0;
    WaitMask = EventHistory = 0;
    WaitPending = FALSE;
    Chars = {0, 0, 0, 0, 0x11, 0x13};
    HandFlow = {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, RECEIVE_BUFFER_DEFAULT_SIZE >> 1,
                RECEIVE_BUFFER_DEFAULT_SIZE >> 3};
    Timeouts = {};
    Overflow = BurstMode = Enabled = FALSE;
    Data = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPoolNx, RECEIVE_BUFFER_DEFAULT_SIZE, KESTREL_POOL_TAG));
    if (Data != NULL)
        Size = RECEIVE_BUFFER_DEFAULT_SIZE;
    LastReadTime = Now();
    BOOLEAN allocated = Data != NULL;
    Release(irql);
    Enable(FALSE);
    return allocated;
}

BOOLEAN ReceiveBuffer::Resize(ULONG NewSize, BOOLEAN ChargeCaller) {
    // A ring without storage must have no size, so an empty ring is no resize at all.
    if (NewSize == 0)
        return FALSE;
    PUCHAR storage = static_cast<PUCHAR>(
        ChargeCaller
            ? ExAllocatePoolWithQuotaTag(
                  static_cast<POOL_TYPE>(NonPagedPoolNx | POOL_QUOTA_FAIL_INSTEAD_OF_RAISE),
                  NewSize, KESTREL_POOL_TAG)
            : ExAllocatePoolWithTag(NonPagedPoolNx, NewSize, KESTREL_POOL_TAG));
    if (storage == NULL)
        return FALSE;
    KIRQL irql = Acquire();
    PUCHAR old = Data;
    WriteIndex = ReadIndex = Count = 0;
    Size = NewSize;
    Overflow = BurstMode = FALSE;
    Data = storage;
    HandFlow.XoffLimit = NewSize >> 3;
    HandFlow.XonLimit = NewSize >> 1;
    Release(irql);
    if (old != NULL)
        ExFreePoolWithTag(old, KESTREL_POOL_TAG);
    return TRUE;
}

BOOLEAN ReceiveBuffer::Free() {
    KIRQL irql = Acquire();
    PUCHAR old = Data;
    if (old != NULL) {
        Data = NULL;
        WriteIndex = ReadIndex = Count = Size = 0;
        Overflow = BurstMode = Enabled = WaitPending = FALSE;
        WaitMask = EventHistory = 0;
    }
    Release(irql);
    if (old == NULL)
        return FALSE;
    ExFreePoolWithTag(old, KESTREL_POOL_TAG);
    return TRUE;
}

// Stores a run without zeros to strip, under Lock: what fits in at most two copies around the
// wrap. Every byte looked at raises the received-character event, and the flag when it is the
// event character, up to and including the first byte that does not fit, which sets Overflow.
ULONG ReceiveBuffer::StoreRun(const UCHAR *Source, ULONG Length) {
    ULONG room = Size - Count;
    ULONG fits = Length < room ? Length : room;
    ULONG seen = Length > room ? fits + 1 : fits;
    if (seen == 0)
        return 0;
    if (WaitMask & SERIAL_EV_RXCHAR)
        EventHistory |= SERIAL_EV_RXCHAR;
    if (WaitMask & SERIAL_EV_RXFLAG) {
        UCHAR flag = Chars.EventChar;
        for (ULONG i = 0; i < seen; i++)
            if (Source[i] == flag) {
                EventHistory |= SERIAL_EV_RXFLAG;
                break;
            }
    }
    if (WriteIndex == Size)
        WriteIndex = 0;
    ULONG first = Size - WriteIndex;
    if (first > fits)
        first = fits;
    RtlCopyMemory(Data + WriteIndex, Source, first);
    WriteIndex += first;
    if (fits > first) {
        RtlCopyMemory(Data, Source + first, fits - first);
        WriteIndex = fits - first;
    }
    Count += fits;
    if (seen > fits) {
        // The lost byte was looked at where the next would go: the index wraps for it too.
        if (WriteIndex == Size)
            WriteIndex = 0;
        Overflow = TRUE;
    }
    return fits;
}

ULONG ReceiveBuffer::Put(const UCHAR *Source, ULONG Length) {
    if (Source == NULL || Length == 0)
        return 0;
    ULONG stored = 0;
    KIRQL irql = Acquire();
    // Enabled is tested under the lock that Enable writes it under, so a close never races a
    // store into the ring it just disabled.
    if (Enabled && Size != 0) {
        if ((HandFlow.FlowReplace & SERIAL_NULL_STRIPPING) == 0) {
            stored = StoreRun(Source, Length);
        } else {
            // The runs between zeros, each stored whole, until one overflows.
            ULONG i = 0;
            while (i < Length) {
                while (i < Length && Source[i] == 0)
                    i++;
                ULONG start = i;
                while (i < Length && Source[i] != 0)
                    i++;
                if (i == start)
                    break;
                ULONG run = i - start;
                ULONG kept = StoreRun(Source + start, run);
                stored += kept;
                if (kept < run)
                    break;
            }
        }
    }
    Release(irql);
    return stored;
}

ULONG ReceiveBuffer::PutPaced(const UCHAR *Source, ULONG Length) {
    if (ReadBooleanNoFence(&ReceivePacingOff) || Length < PacedChunkMinimum)
        return Put(Source, Length);
    // Two halves with a pause between them, so that a reader polling every millisecond meets
    // the data in pieces as a real line would deliver it.
    ULONG first = Length / 2;
    ULONG stored = Put(Source, first);
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        LARGE_INTEGER pause;
        pause.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    return stored + Put(Source + first, Length - first);
}

ULONG ReceiveBuffer::Get(PUCHAR Destination, ULONG Maximum) {
    if (Destination == NULL || Maximum == 0)
        return 0;
    ULONG taken = 0;
    KIRQL irql = Acquire();
    if (Size != 0) {
        while (taken < Maximum && Count > 0) {
            if (ReadIndex == Size)
                ReadIndex = 0;
            Destination[taken++] = Data[ReadIndex];
            Count--;
            ReadIndex++;
        }
        LastReadTime = Now();
        if (Count > 0)
            EventHistory |= SERIAL_EV_RXCHAR;
        if (Count < (Size >> 4))
            BurstMode = FALSE;
    }
    Release(irql);
    return taken;
}

VOID ReceiveBuffer::Purge() {
    KIRQL irql = Acquire();
    EventHistory &= ~SERIAL_EV_RXCHAR;
    Count = ReadIndex = WriteIndex = 0;
    Overflow = BurstMode = FALSE;
    Release(irql);
}

ULONG ReceiveBuffer::QueuedCount(BOOLEAN Raw) {
    KIRQL irql = Acquire();
    ULONG count = Count;
    if (!Raw && !ReadBooleanNoFence(&ReceivePacingOff) && Now() < LastReadTime + PacingWindow) {
        if (count >= (Size >> 2))
            BurstMode = TRUE;
        if (!BurstMode && count > PacedCountCap)
            count = PacedCountCap;
    }
    Release(irql);
    return count;
}

ULONG ReceiveBuffer::GetSize() {
    KIRQL irql = Acquire();
    ULONG size = Size;
    Release(irql);
    return size;
}

BOOLEAN ReceiveBuffer::SetWaitPending(BOOLEAN Value) {
    KIRQL irql = Acquire();
    BOOLEAN old = WaitPending;
    WaitPending = Value;
    Release(irql);
    return old;
}

BOOLEAN ReceiveBuffer::Enable(BOOLEAN Value) {
    KIRQL irql = Acquire();
    BOOLEAN old = Enabled;
    WaitMask = EventHistory = 0;
    WaitPending = Overflow = BurstMode = FALSE;
    Enabled = Value;
    Release(irql);
    return old;
}

ULONG ReceiveBuffer::GetWaitMask() {
    KIRQL irql = Acquire();
    ULONG mask = WaitMask;
    Release(irql);
    return mask;
}

VOID ReceiveBuffer::SetWaitMask(ULONG Mask) {
    KIRQL irql = Acquire();
    EventHistory &= ~SERIAL_EV_TXEMPTY;
    if (Mask == 0)
        EventHistory = 0;
    if (WaitPending)
        EventHistory |= SERIAL_EV_MASK_CHANGED;
    WaitMask = Mask;
    Release(irql);
}

VOID ReceiveBuffer::NoteEvent(ULONG Event) {
    KIRQL irql = Acquire();
    if (WaitMask & Event)
        EventHistory |= Event;
    Release(irql);
}

BOOLEAN ReceiveBuffer::TakeEvents(PULONG Events) {
    KIRQL irql = Acquire();
    BOOLEAN ended = TRUE;
    if (EventHistory & SERIAL_EV_MASK_CHANGED) {
        EventHistory &= ~SERIAL_EV_MASK_CHANGED;
        *Events = 0;
    } else if ((WaitMask & EventHistory) != 0) {
        *Events = WaitMask & EventHistory;
        EventHistory &= ~*Events;
    } else {
        ended = FALSE;
    }
    Release(irql);
    return ended;
}

BOOLEAN ReceiveBuffer::TakeOverflow() {
    KIRQL irql = Acquire();
    BOOLEAN overflow = Overflow;
    Overflow = FALSE;
    Release(irql);
    return overflow;
}
