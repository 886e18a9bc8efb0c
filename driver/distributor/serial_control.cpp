// The serial control codes a virtual port answers: those of its receive side and its events.
// What concerns a line (baud rate, line control, modem lines, break) it has none of, and refuses.
#include "distributor.h"

#pragma alloc_text(PAGE, DispatchPortControl)

namespace {

// Bits 13 and up, so 0x1FFF is the largest mask accepted. Bit 13 is SERIAL_EV_MASK_CHANGED, which
// the ring keeps in its event history for its own use and must not be open to callers.
constexpr ULONG InvalidWaitMaskBits = 0xFFFFE000;
constexpr ULONG PurgeBits =
    SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR;

// The buffer lengths a code needs, in and out.
struct CodeSizes {
    // In and Out are minimums: longer buffers pass, and 0 means that no length is demanded.
    ULONG Code;
    ULONG In;
    ULONG Out;
};

// This table decides which codes are answered at all. A new case in DispatchPortControl needs a
// row here too, or it is refused before the switch; the row's sizes are what lets the case use the
// buffer without a length test.
constexpr CodeSizes KnownCodes[] = {
    {IOCTL_SERIAL_SET_QUEUE_SIZE, sizeof(SERIAL_QUEUE_SIZE), 0},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, 0, 0},
    {IOCTL_SERIAL_SET_TIMEOUTS, sizeof(SERIAL_TIMEOUTS), 0},
    {IOCTL_SERIAL_GET_TIMEOUTS, 0, sizeof(SERIAL_TIMEOUTS)},
    {IOCTL_SERIAL_GET_WAIT_MASK, 0, sizeof(ULONG)},
    {IOCTL_SERIAL_SET_WAIT_MASK, sizeof(ULONG), 0},
    {IOCTL_SERIAL_WAIT_ON_MASK, 0, sizeof(ULONG)},
    {IOCTL_SERIAL_PURGE, sizeof(ULONG), 0},
    {IOCTL_SERIAL_GET_CHARS, 0, sizeof(SERIAL_CHARS)},
    {IOCTL_SERIAL_SET_CHARS, sizeof(SERIAL_CHARS), 0},
    {IOCTL_SERIAL_GET_HANDFLOW, 0, sizeof(SERIAL_HANDFLOW)},
    {IOCTL_SERIAL_SET_HANDFLOW, sizeof(SERIAL_HANDFLOW), 0},
    {IOCTL_SERIAL_GET_COMMSTATUS, 0, sizeof(SERIAL_STATUS)},
    {IOCTL_SERIAL_GET_PROPERTIES, 0, sizeof(SERIAL_COMMPROP)},
};

static_assert(sizeof(SERIAL_QUEUE_SIZE) == 8 && sizeof(SERIAL_TIMEOUTS) == 20 &&
                  sizeof(SERIAL_CHARS) == 6 && sizeof(SERIAL_HANDFLOW) == 16 &&
                  sizeof(SERIAL_STATUS) == 20 && sizeof(SERIAL_COMMPROP) == 64,
              "the serial structures have their published sizes");

const CodeSizes *SizesOf(ULONG Code) {
    for (const CodeSizes &sizes : KnownCodes)
        if (sizes.Code == Code)
            return &sizes;
    return NULL;
}

// The settings block's copies: under QueueLock, which the read path copies them under too.
VOID CopyUnderQueueLock(PortRecord *Port, PVOID Destination, const VOID *Source, SIZE_T Size) {
    KIRQL irql;
    // Holding the lock raises the IRQL to DISPATCH_LEVEL, so both addresses must be nonpaged.
    // Callers pass the port's record and the request's system buffer.
    KeAcquireSpinLock(&Port->QueueLock, &irql);
    RtlCopyMemory(Destination, Source, Size);
    KeReleaseSpinLock(&Port->QueueLock, irql);
}

BOOLEAN HandFlowValid(const SERIAL_HANDFLOW &HandFlow, ULONG Size) {
    if (HandFlow.ControlHandShake & SERIAL_CONTROL_INVALID)
        return FALSE;
    if (HandFlow.FlowReplace & SERIAL_FLOW_INVALID)
        return FALSE;
    // Two of the DTR modes are single bits of this mask and exclude each other; either one alone,
    // or neither, passes.
    if ((HandFlow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK)
        return FALSE;
    // The limits are signed, so negatives are refused before the cast can turn them into large
    // positive numbers. The capacity itself is allowed: with a 4096-byte ring, 4096 passes and
    // 4097 does not.
    if (HandFlow.XonLimit < 0 || static_cast<ULONG>(HandFlow.XonLimit) > Size)
        return FALSE;
    if (HandFlow.XoffLimit < 0 || static_cast<ULONG>(HandFlow.XoffLimit) > Size)
        return FALSE;
    return TRUE;
}

VOID FillProperties(PortRecord *Port, SERIAL_COMMPROP *Properties) {
    // The whole structure goes back to the caller, so fields not set below must read as 0 and not
    // as whatever the system buffer held.
    RtlZeroMemory(Properties, sizeof(*Properties));
    Properties->PacketLength = sizeof(SERIAL_COMMPROP);
    Properties->PacketVersion = 2;
    Properties->ServiceMask = SERIAL_SP_SERIALCOMM;
    Properties->MaxBaud = SERIAL_BAUD_USER;
    Properties->ProvSubType = SERIAL_SP_RS232;
    Properties->ProvCapabilities = 0xFF;
    Properties->SettableParams = 0x7F;
    Properties->SettableBaud = SERIAL_BAUD_USER;
    Properties->SettableData = 0x000F;
    Properties->SettableStopParity = 0x1F07;
    // This is the ring's capacity, not the number of bytes waiting in it.
    Properties->CurrentRxQueue = Port->Receive.GetSize();
}

NTSTATUS WaitOnMask(PortRecord *Port, PIRP Irp) {
    if (Port->Receive.GetWaitMask() == 0 || !ClaimWait(Port))
        return CompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
    return StartOrQueue(Port, Irp, PollWait, &Port->WaitQueue, &Port->WaitSemaphore,
                        &Port->WaitList);
}

} // namespace

extern "C" {

// A wait that is pending is not ended here. The ring only records that the mask changed, and the
// next PollWait then ends that wait with an event value of 0. A mask of 0 also discards the events
// gathered so far.
NTSTATUS SetWaitMask(PortRecord *Port, PIRP Irp, ULONG Mask) {
    Port->Receive.SetWaitMask(Mask);
    return CompleteRequest(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS PollWait(PortRecord *Port, PIRP Irp) {
    // Set before the events are looked at: a mask change arriving after a fruitless look must
    // already find the wait marked as pending, or it would go unrecorded and the wait would miss
    // it.
    Port->Receive.SetWaitPending(TRUE);
    ULONG events;
    // Nothing to report leaves the request untouched and uncompleted, with the pending mark still
    // set, so it can be polled again.
    if (!Port->Receive.TakeEvents(&events))
        return STATUS_PENDING;
    *static_cast<PULONG>(Irp->AssociatedIrp.SystemBuffer) = events;
    // Must come before completion, after which the request may no longer be touched.
    WaitEnded(Port, Irp);
    return CompleteRequest(Irp, STATUS_SUCCESS, sizeof(ULONG));
}

NTSTATUS DispatchPortControl(PDEVICE_OBJECT PortDevice, PIRP Irp) {
    PAGED_CODE();
    auto *port = static_cast<PortRecord *>(PortDevice->DeviceExtension);
    if (ReadPnpState(&port->Header) == Deleted)
        return CompleteRequest(Irp, DeletedPortStatus(Irp), 0);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const CodeSizes *sizes = SizesOf(code);
    if (sizes == NULL)
        return CompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
    if (inLength < sizes->In || outLength < sizes->Out)
        return CompleteRequest(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    ReceiveBuffer &receive = port->Receive;

    switch (code) {
        case IOCTL_SERIAL_SET_QUEUE_SIZE: {
            ULONG inSize = static_cast<SERIAL_QUEUE_SIZE *>(buffer)->InSize;
            // The caller's size, so the caller's quota pays for it: a program holding the port
            // cannot empty the machine's non-paged pool.
            if (inSize > receive.GetSize() && !receive.Resize(inSize, TRUE))
                return CompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
            return CompleteRequest(Irp, STATUS_SUCCESS, 0);
        }
        case IOCTL_SERIAL_IMMEDIATE_CHAR: {
            NTSTATUS status;
            if (RouteWrite(static_cast<const UCHAR *>(buffer), inLength, port, Irp, 0, 0, &status))
                return status;
            return CompleteRequest(Irp, STATUS_SUCCESS, 0);
        }
        case IOCTL_SERIAL_SET_TIMEOUTS: {
            auto *timeouts = static_cast<SERIAL_TIMEOUTS *>(buffer);
            if (timeouts->ReadIntervalTimeout == MAXULONG &&
                timeouts->ReadTotalTimeoutMultiplier == MAXULONG &&
                timeouts->ReadTotalTimeoutConstant == MAXULONG)
                return CompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
            CopyUnderQueueLock(port, &receive.Timeouts, timeouts, sizeof(SERIAL_TIMEOUTS));
            return CompleteRequest(Irp, STATUS_SUCCESS, 0);
        }
        case IOCTL_SERIAL_GET_TIMEOUTS:
            CopyUnderQueueLock(port, buffer, &receive.Timeouts, sizeof(SERIAL_TIMEOUTS));
            return CompleteRequest(Irp, STATUS_SUCCESS, sizeof(SERIAL_TIMEOUTS));
        case IOCTL_SERIAL_GET_WAIT_MASK:
            *static_cast<PULONG>(buffer) = receive.GetWaitMask();
            return CompleteRequest(Irp, STATUS_SUCCESS, sizeof(ULONG));
        case IOCTL_SERIAL_SET_WAIT_MASK: {
            ULONG mask = *static_cast<PULONG>(buffer);
            if (mask & InvalidWaitMaskBits)
                return CompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
            return SetWaitMask(port, Irp, mask);
        }
        case IOCTL_SERIAL_WAIT_ON_MASK:
            return WaitOnMask(port, Irp);
        case IOCTL_SERIAL_PURGE: {
            ULONG mask = *static_cast<PULONG>(buffer);
            if (mask == 0 || (mask & ~PurgeBits) != 0)
                return CompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
            // Writes never wait here, so there is nothing to abort or clear on the transmit side.
            if (mask & SERIAL_PURGE_RXABORT)
                CancelWaitingReads(port);
            if (mask & SERIAL_PURGE_RXCLEAR)
                receive.Purge();
            return CompleteRequest(Irp, STATUS_SUCCESS,
                                   outLength < sizeof(ULONG) ? outLength : sizeof(ULONG));
        }
        case IOCTL_SERIAL_GET_CHARS:
            CopyUnderQueueLock(port, buffer, &receive.Chars, sizeof(SERIAL_CHARS));
            return CompleteRequest(Irp, STATUS_SUCCESS, sizeof(SERIAL_CHARS));
        case IOCTL_SERIAL_SET_CHARS:
            CopyUnderQueueLock(port, &receive.Chars, buffer, sizeof(SERIAL_CHARS));
            return CompleteRequest(Irp, STATUS_SUCCESS, 0);
        case IOCTL_SERIAL_GET_HANDFLOW:
            CopyUnderQueueLock(port, buffer, &receive.HandFlow, sizeof(SERIAL_HANDFLOW));
            return CompleteRequest(Irp, STATUS_SUCCESS, sizeof(SERIAL_HANDFLOW));
        case IOCTL_SERIAL_SET_HANDFLOW:
            if (!HandFlowValid(*static_cast<SERIAL_HANDFLOW *>(buffer), receive.GetSize()))
                return CompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
            CopyUnderQueueLock(port, &receive.HandFlow, buffer, sizeof(SERIAL_HANDFLOW));
            return CompleteRequest(Irp, STATUS_SUCCESS, 0);
        case IOCTL_SERIAL_GET_COMMSTATUS: {
            auto *status = static_cast<SERIAL_STATUS *>(buffer);
            RtlZeroMemory(status, sizeof(*status));
            status->AmountInInQueue = receive.QueuedCount(FALSE);
            status->Errors = receive.TakeOverflow() ? SERIAL_ERROR_QUEUEOVERRUN : 0;
            return CompleteRequest(Irp, STATUS_SUCCESS, sizeof(SERIAL_STATUS));
        }
        case IOCTL_SERIAL_GET_PROPERTIES:
            FillProperties(port, static_cast<SERIAL_COMMPROP *>(buffer));
            return CompleteRequest(Irp, STATUS_SUCCESS, sizeof(SERIAL_COMMPROP));
        default:
            return CompleteRequest(Irp, STATUS_INVALID_PARAMETER, 0);
    }
}

} // extern "C"
