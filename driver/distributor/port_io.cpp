// What a program does with a virtual port: open, close, cleanup and flush, reads under the
// port's timeouts, and writes routed to the real port, the target port or the null-modem
// partner.
#include "distributor.h"

#pragma alloc_text(PAGE, DispatchPortOpenClose)
#pragma alloc_text(PAGE, DispatchPortReadWrite)

namespace {

constexpr ULONG Forever = 0xFFFFFFFF;
constexpr LONGLONG Never = MAXLONGLONG; // the latest time there is
constexpr LONGLONG TicksPerMillisecond = 10000;
constexpr ULONG FinestTimerResolution = 10000; // 1 ms: the workers' poll and the pacing pause

enum ReadKind {
    Immediate,
    AnyData,
    FirstByte,
    TotalOnly,
    IntervalOnly,
    IntervalAndTotal,
    Unbounded
};

ReadKind KindOf(const SERIAL_TIMEOUTS &Timeouts) {
    ULONG interval = Timeouts.ReadIntervalTimeout;
    ULONG multiplier = Timeouts.ReadTotalTimeoutMultiplier;
    ULONG constant = Timeouts.ReadTotalTimeoutConstant;
    bool noTotal = multiplier == 0 && constant == 0;
    if (interval == Forever) {
        if (noTotal || constant == Forever)
            return Immediate;
        return multiplier == Forever ? FirstByte : AnyData;
    }
    if (interval == 0)
        return noTotal ? Unbounded : TotalOnly;
    return noTotal ? IntervalOnly : IntervalAndTotal;
}

// When a timer that started at Start and lasts Milliseconds ends; Never when the sum does not
// fit: a very long timeout is one that does not run out.
LONGLONG Deadline(LONGLONG Start, ULONGLONG Milliseconds) {
    if (Milliseconds > static_cast<ULONGLONG>(Never) / TicksPerMillisecond)
        return Never;
    LONGLONG span = static_cast<LONGLONG>(Milliseconds) * TicksPerMillisecond;
    return Start > Never - span ? Never : Start + span;
}

LONGLONG Now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

NTSTATUS CompleteRead(PortRecord *Port, PIRP Irp, ULONG Maximum, NTSTATUS Status) {
    ULONG taken = Port->Receive.Get(static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer), Maximum);
    ReadEnded(Port, Irp);
    return CompleteRequest(Irp, Status, taken);
}

PortRecord *PortOf(PDEVICE_OBJECT Device) {
    return static_cast<PortRecord *>(Device->DeviceExtension);
}

// While a port has handles open it holds a request for the finest system timer, which the
// kernel counts: the workers' poll and the pacing pause are then the millisecond they are meant
// to be, rather than a default tick of 15.625 ms. Change is +1 for an open, -1 for a close, and
// 0 to let go of them all when the port goes (its upper driver may never pass their closes on).
// The ring serves every open file object: the first open enables it and the last close disables
// it, under the lock that counts them, so a close arriving late never stops a newer session's
// ring, and an open never resets the wait state of a session still running.
VOID CountHandles(PortRecord *Port, LONG Change) {
    KIRQL irql;
    KeAcquireSpinLock(&Port->QueueLock, &irql);
    LONG before = Port->OpenHandles;
    LONG after = Change == 0 ? 0 : before + Change;
    if (after < 0)
        after = 0;
    Port->OpenHandles = after;
    if (Change > 0 && before == 0)
        Port->Receive.Enable(TRUE);
    else if (Change < 0 && before > 0 && after == 0)
        Port->Receive.Enable(FALSE);
    KeReleaseSpinLock(&Port->QueueLock, irql);
    if (before == 0 && after > 0)
        ExSetTimerResolution(FinestTimerResolution, TRUE);
    else if (before > 0 && after == 0)
        ExSetTimerResolution(0, FALSE);
}

// The port with this number on the bus, held against its destruction: a port plugged in again
// wins over the one of the same number still waiting for its removal.
PortRecord *AcquirePort(BusRecord *Bus, ULONG SerialNo) {
    PortRecord *found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&PortLinkLock, &irql);
    for (PLIST_ENTRY link = Bus->PortList.Flink; link != &Bus->PortList; link = link->Flink) {
        PortRecord *port = CONTAINING_RECORD(link, PortRecord, BusLink);
        if (port->SerialNo != SerialNo)
            continue;
        if (found == NULL)
            found = port;
        if (ReadPnpState(&port->Header) != SurpriseRemovePending) {
            found = port;
            break;
        }
    }
    if (found != NULL && !found->Puts.Enter())
        found = NULL;
    KeReleaseSpinLock(&PortLinkLock, irql);
    return found;
}

// No spin lock is held across the put, whose pacing may pause.
ULONG PutIntoPort(BusRecord *Bus, ULONG SerialNo, const UCHAR *Bytes, ULONG Length) {
    PortRecord *port = AcquirePort(Bus, SerialNo);
    if (port == NULL)
        return 0;
    ULONG stored = port->Receive.PutPaced(Bytes, Length);
    port->Puts.Leave();
    return stored;
}

// The real-port leg of a write. DistributorLock is a passive-level lock, and the real port's
// write must be sent from there.
BOOLEAN SendForRequest(BusRecord *Bus, const UCHAR *Bytes, ULONG Length, PortRecord *Port, PIRP Irp,
                       ULONG_PTR Information, ULONG Events, NTSTATUS *Status) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL || Irp == NULL)
        return FALSE;
    AcquireDistributorLock();
    PDEVICE_OBJECT filter = Bus->FilterDevice;
    if (filter != NULL)
        ObReferenceObject(filter);
    ReleaseDistributorLock();
    if (filter == NULL)
        return FALSE;
    BOOLEAN taken = RouteToRealPort(filter, Port, Irp, Bytes, Length, Information, Events, Status);
    ObDereferenceObject(filter);
    return taken;
}

} // namespace

extern "C" {

VOID ForgetPortHandles(PortRecord *Port) {
    CountHandles(Port, 0);
}

NTSTATUS DispatchPortOpenClose(PDEVICE_OBJECT PortDevice, PIRP Irp) {
    PAGED_CODE();
    PortRecord *port = PortOf(PortDevice);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    UCHAR major = stack->MajorFunction;
    // Every open that succeeded gets its close, whatever became of the port meanwhile.
    if (major == IRP_MJ_CLOSE)
        CountHandles(port, -1);
    if (ReadPnpState(&port->Header) == Deleted)
        return CompleteRequest(Irp, STATUS_NO_SUCH_DEVICE, 0);
    switch (major) {
        case IRP_MJ_CREATE:
            // A failed resize keeps the old storage; the open goes on with it. The abort flags
            // are the workers' alone: they clear them when they take a request.
            port->Receive.Resize(RECEIVE_BUFFER_DEFAULT_SIZE);
            CountHandles(port, +1);
            break;
        case IRP_MJ_CLEANUP:
            CancelRealPortWrites(stack->FileObject);
            [[fallthrough]];
        case IRP_MJ_CLOSE:
            // A handle's own requests only: another file object of the port may have been
            // opened meanwhile, and a close comes late while any request keeps its file object.
            CancelFileRequests(port, stack->FileObject);
            break;
        case IRP_MJ_FLUSH_BUFFERS:
            port->Receive.Purge();
            break;
        default:
            break;
    }
    return CompleteRequest(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchPortReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    auto *record = static_cast<DeviceRecordHeader *>(DeviceObject->DeviceExtension);
    if (ReadPnpState(record) == Deleted)
        return CompleteRequest(Irp, record->IsBus ? STATUS_NO_SUCH_DEVICE : DeletedPortStatus(Irp),
                               0);
    if (record->IsBus)
        return CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    PortRecord *port = PortOf(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    switch (stack->MajorFunction) {
        case IRP_MJ_READ:
            // The data travels in the system buffer: a driver above without buffered I/O sends
            // none.
            if (buffer == NULL && stack->Parameters.Read.Length != 0)
                return CompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
            return StartOrQueue(port, Irp, PollRead, &port->ReadQueue, &port->ReadSemaphore,
                                &port->ReadList);
        case IRP_MJ_WRITE: {
            ULONG length = stack->Parameters.Write.Length;
            if (buffer == NULL && length != 0)
                return CompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
            // A write the real port takes pends until the real port's write ends.
            NTSTATUS status;
            if (RouteWrite(static_cast<const UCHAR *>(buffer), length, port, Irp, length,
                           SERIAL_EV_TXEMPTY, &status))
                return status;
            port->Receive.NoteEvent(SERIAL_EV_TXEMPTY);
            return CompleteRequest(Irp, STATUS_SUCCESS, length);
        }
        default:
            return CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS PollRead(PortRecord *Port, PIRP Irp) {
    KIRQL irql;
    KeAcquireSpinLock(&Port->QueueLock, &irql);
    SERIAL_TIMEOUTS timeouts = Port->Receive.Timeouts;
    // Only the worker's attempts run the timers: they start when it takes the read.
    BOOLEAN byWorker = Port->CurrentRead == Irp;
    KeReleaseSpinLock(&Port->QueueLock, irql);

    ReadKind kind = KindOf(timeouts);
    ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
    ULONG held = Port->Receive.QueuedCount(TRUE);
    switch (kind) {
        case Immediate:
            return CompleteRead(Port, Irp, length, STATUS_SUCCESS);
        case AnyData:
            if (held > 0)
                return CompleteRead(Port, Irp, length, STATUS_SUCCESS);
            break;
        case FirstByte:
            if (held > 0)
                return CompleteRead(Port, Irp, 1, STATUS_SUCCESS);
            break;
        default:
            if (held >= length)
                return CompleteRead(Port, Irp, length, STATUS_SUCCESS);
            break;
    }
    if (!byWorker || kind == Unbounded)
        return STATUS_PENDING;

    LONGLONG now = Now();
    BOOLEAN expired = FALSE;
    if (kind == IntervalOnly || kind == IntervalAndTotal) {
        if (held != Port->ReadLastCount) {
            Port->ReadIntervalArmed = TRUE;
            Port->ReadLastCount = held;
            Port->ReadIntervalStart = now;
        }
        if (Port->ReadIntervalArmed && Port->ReadIntervalStart != 0 &&
            now >= Deadline(Port->ReadIntervalStart, timeouts.ReadIntervalTimeout))
            expired = TRUE;
    }
    if (kind != IntervalOnly && Port->ReadTotalStart != 0) {
        ULONGLONG total =
            kind == FirstByte
                ? timeouts.ReadTotalTimeoutConstant
                : static_cast<ULONGLONG>(timeouts.ReadTotalTimeoutMultiplier) * length +
                      timeouts.ReadTotalTimeoutConstant;
        if (now >= Deadline(Port->ReadTotalStart, total))
            expired = TRUE;
    }
    if (!expired)
        return STATUS_PENDING;
    return CompleteRead(Port, Irp, kind == FirstByte ? 1 : length, STATUS_TIMEOUT);
}

// A port's bytes go by its number: above 8 to its null-modem partner (9 with 10, 11 with 12 …),
// 1 to 8 by the bus's routing, port 0 nowhere. The bus device is referenced for the route, so
// that its record outlives a removal meanwhile.
BOOLEAN RouteWrite(const UCHAR *Bytes, ULONG Length, PortRecord *Port, PIRP Irp,
                   ULONG_PTR Information, ULONG Events, NTSTATUS *Status) {
    if (Bytes == NULL || Length == 0)
        return FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&PortLinkLock, &irql);
    PDEVICE_OBJECT busDevice = Port->ParentBus;
    if (busDevice != NULL)
        ObReferenceObject(busDevice);
    KeReleaseSpinLock(&PortLinkLock, irql);
    if (busDevice == NULL)
        return FALSE;
    auto *bus = static_cast<BusRecord *>(busDevice->DeviceExtension);

    ULONG n = Port->SerialNo;
    BOOLEAN taken = FALSE;
    if (n > 8) {
        // The highest number would pair with port 0, which routes nothing: it has no partner.
        if (n != 0xFFFFFFFF)
            PutIntoPort(bus, (n & 1) ? n + 1 : n - 1, Bytes, Length);
    } else if (n != 0 && AttachedFilterCount != 0) {
        UCHAR permission = bus->PortWriteEnable[n - 1];
        ULONG target = bus->TargetPort;
        if (bus->WriteToRealPort != 0) {
            if (permission == 1)
                taken = SendForRequest(bus, Bytes, Length, Port, Irp, Information, Events, Status);
        } else if (target != 0 && target != n && permission != 0) {
            PutIntoPort(bus, target, Bytes, Length);
        }
    }
    ObDereferenceObject(busDevice);
    return taken;
}

} // extern "C"
