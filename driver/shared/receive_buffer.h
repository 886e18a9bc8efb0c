// A port's receive ring and the serial settings the receive side consults or reports back. It
// lives inside the port's record and exists exactly as long as the port device.
#pragma once

#include <ntddk.h>
#include <ntddser.h>

// Capacity of a fresh ring, at creation and at every open of the port.
#define RECEIVE_BUFFER_DEFAULT_SIZE 4096

// Set in EventHistory when the wait mask changed while a wait was pending.
#define SERIAL_EV_MASK_CHANGED 0x2000

// Every operation runs at any IRQL up to DISPATCH_LEVEL and takes Lock itself; the settings
// (Chars, HandFlow, Timeouts) are written by serial control under the port's QueueLock instead.
struct ReceiveBuffer {
    PUCHAR Data;      // nonpaged; null exactly when Size is 0
    ULONG WriteIndex; // an index equal to Size wraps to 0 when next used
    ULONG ReadIndex;
    ULONG Count;
    ULONG Size;
    KSPIN_LOCK Lock;
    ULONG WaitMask;
    ULONG EventHistory;
    BOOLEAN WaitPending;
    SERIAL_CHARS Chars;
    SERIAL_HANDFLOW HandFlow;
    SERIAL_TIMEOUTS Timeouts;
    BOOLEAN Overflow;  // bytes were lost to a full ring; cleared when reported
    BOOLEAN Enabled;   // the port is open: Put stores
    BOOLEAN BurstMode; // QueuedCount reports the count uncapped
    LONGLONG LastReadTime;

    BOOLEAN Initialize();
    // A new, empty ring; FALSE, with the old ring kept, when the storage cannot be had. With
    // ChargeCaller the storage is charged to the pool quota of the process whose request asks
    // for it, so that no program can take more non-paged pool than its quota allows.
    BOOLEAN Resize(ULONG NewSize, BOOLEAN ChargeCaller = FALSE);
    BOOLEAN Free();
    ULONG Put(const UCHAR *Source, ULONG Length);
    ULONG PutPaced(const UCHAR *Source, ULONG Length);
    ULONG Get(PUCHAR Destination, ULONG Maximum);
    VOID Purge();
    ULONG QueuedCount(BOOLEAN Raw);
    ULONG GetSize();
    BOOLEAN SetWaitPending(BOOLEAN Value);
    BOOLEAN Enable(BOOLEAN Value);

    // Serial control's view of the events, each step under Lock.
    ULONG GetWaitMask();
    // A new wait mask; a wait pending meanwhile is told that the mask changed.
    VOID SetWaitMask(ULONG Mask);
    // Sets Event in EventHistory when the wait mask has it.
    VOID NoteEvent(ULONG Event);
    // The events a pending wait ends with, taken out of the history; FALSE while none.
    BOOLEAN TakeEvents(PULONG Events);
    // Whether bytes were lost since the last report; reporting clears it.
    BOOLEAN TakeOverflow();

private:
    ULONG StoreRun(const UCHAR *Source, ULONG Length);
    // The IRQL to return to lives on the holder's stack, never in the shared record.
    KIRQL Acquire() {
        KIRQL irql;
        KeAcquireSpinLock(&Lock, &irql);
        return irql;
    }
    VOID Release(KIRQL Irql) { KeReleaseSpinLock(&Lock, Irql); }
};
