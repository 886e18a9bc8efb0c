// Requests the I/O manager builds: for programs' reads, writes and device controls, and for
// drivers through IoBuildSynchronousFsdRequest, IoBuildAsynchronousFsdRequest and
// IoBuildDeviceIoControlRequest. The transfer method decides where the data travels.
#include "irp_internal.h"

#include <algorithm>

using namespace winsim::io;

namespace {

// Turns a FileRequest into an IRP and, for a file object, sends it. BuildRequest is the common
// point: it chooses the transfer method, places the data, takes the references and can queue the
// IRP to the thread. SendFileRequest checks access, takes the file object's lock when the file is
// synchronous and goes through SendLocked, which builds the IRP, calls the driver and hands back
// the result. The IoBuild routines fill a FileRequest and pass it to BuildForDriver, which returns
// the IRP for the driver to send itself.
enum class Transfer { Buffered, Direct, Neither };

// Device controls carry the method in the low two bits of their code, so the device's flags play
// no part for them. Both direct methods, in and out, give Direct here; SetUpBuffers tells them
// apart later.
Transfer TransferOf(PDEVICE_OBJECT device, const FileRequest &request) {
    if (request.Major == IRP_MJ_DEVICE_CONTROL || request.Major == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        switch (METHOD_FROM_CTL_CODE(request.IoControlCode)) {
            case METHOD_BUFFERED:
                return Transfer::Buffered;
            case METHOD_NEITHER:
                return Transfer::Neither;
            default:
                return Transfer::Direct;
        }
    }
    // Reads and writes follow the flags of the device at the top of the stack.
    if (device->Flags & DO_BUFFERED_IO)
        return Transfer::Buffered;
    // Tested second, so a device with both flags set is treated as buffered.
    if (device->Flags & DO_DIRECT_IO)
        return Transfer::Direct;
    return Transfer::Neither;
}

// The flags are set only once the buffer exists, so an IRP whose allocation failed is not marked
// as having a buffer to free. Callers skip the call for a length of zero.
PVOID AllocateSystemBuffer(PIRP irp, ULONG length) {
    PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, length, kBufferTag);
    if (buffer) {
        irp->AssociatedIrp.SystemBuffer = buffer;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    }
    return buffer;
}

// The operation names what is done to the memory, not the direction of the request: a read stores
// into the caller's pages and needs IoWriteAccess.
bool DescribeWithMdl(PIRP irp, PVOID buffer, ULONG length, LOCK_OPERATION operation,
                     KPROCESSOR_MODE mode) {
    // Passing the IRP hangs the MDL on it as its MdlAddress, so the MDL is reached through the IRP
    // from here on.
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    if (mdl == nullptr)
        return false;
    MmProbeAndLockPages(mdl, mode, operation);
    return true;
}

// Places the data as the transfer method says. False when out of resources.
bool SetUpBuffers(PIRP irp, PIO_STACK_LOCATION next, Transfer transfer, const FileRequest &r) {
    IrpExtra *extra = ExtraOf(irp);
    switch (r.Major) {
        case IRP_MJ_READ:
            next->Parameters.Read.Length = r.OutputLength;
            next->Parameters.Read.ByteOffset.QuadPart = r.ByteOffset;
            irp->UserBuffer = r.OutputBuffer;
            extra->OutputLength = r.OutputLength;
            if (transfer == Transfer::Buffered) {
                if (r.OutputLength && !AllocateSystemBuffer(irp, r.OutputLength))
                    return false;
                // Marks that completion has data to copy from the system buffer back to
                // UserBuffer. A direct read needs no such copy, as its MDL describes the caller's
                // own pages.
                irp->Flags |= IRP_INPUT_OPERATION;
            } else if (transfer == Transfer::Direct && r.OutputLength) {
                return DescribeWithMdl(irp, r.OutputBuffer, r.OutputLength, IoWriteAccess,
                                       r.RequestorMode);
            }
            return true;
        case IRP_MJ_WRITE:
            next->Parameters.Write.Length = r.InputLength;
            next->Parameters.Write.ByteOffset.QuadPart = r.ByteOffset;
            irp->UserBuffer = r.InputBuffer;
            if (transfer == Transfer::Buffered && r.InputLength) {
                PVOID buffer = AllocateSystemBuffer(irp, r.InputLength);
                if (!buffer)
                    return false;
                // The data is captured now, so the caller's later changes to its buffer do not
                // reach the driver.
                memcpy(buffer, r.InputBuffer, r.InputLength);
            } else if (transfer == Transfer::Direct && r.InputLength) {
                return DescribeWithMdl(irp, r.InputBuffer, r.InputLength, IoReadAccess,
                                       r.RequestorMode);
            }
            return true;
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
            auto &p = next->Parameters.DeviceIoControl;
            p.IoControlCode = r.IoControlCode;
            p.InputBufferLength = r.InputLength;
            p.OutputBufferLength = r.OutputLength;
            irp->UserBuffer = r.OutputBuffer;
            extra->OutputLength = r.OutputLength;
            // The driver gets both of the caller's addresses as they are: the input in
            // Type3InputBuffer, the output in UserBuffer.
            if (transfer == Transfer::Neither) {
                p.Type3InputBuffer = r.InputBuffer;
                return true;
            }
            // Buffered: one buffer of max(in, out) carries the input and returns the output.
            // Direct: the input is buffered, the output described by an MDL.
            ULONG size = transfer == Transfer::Buffered ? std::max(r.InputLength, r.OutputLength)
                                                        : r.InputLength;
            // With nothing to carry, SystemBuffer is left unset.
            if (size) {
                PVOID buffer = AllocateSystemBuffer(irp, size);
                if (!buffer)
                    return false;
                // The buffer can be longer than the input, and the rest must not hold old pool
                // contents that could be copied out. With 4 bytes in and 16 out, a buffered
                // request gets 16 bytes: the 4 of input and 12 zeros.
                memset(buffer, 0, size);
                if (r.InputLength)
                    memcpy(buffer, r.InputBuffer, r.InputLength);
            }
            if (transfer == Transfer::Buffered) {
                if (r.OutputLength)
                    irp->Flags |= IRP_INPUT_OPERATION;
                return true;
            }
            if (!r.OutputLength)
                return true;
            // With METHOD_IN_DIRECT the output buffer is a second source of data that the device
            // reads, so its pages are locked for reading; otherwise the device writes to them.
            LOCK_OPERATION operation = METHOD_FROM_CTL_CODE(r.IoControlCode) == METHOD_IN_DIRECT
                                           ? IoReadAccess
                                           : IoWriteAccess;
            return DescribeWithMdl(irp, r.OutputBuffer, r.OutputLength, operation, r.RequestorMode);
        }
        // Other requests, such as a flush, have no data to place.
        default:
            return true;
    }
}

// The access a control code demands of the handle, as its two access bits say.
bool ControlAccessGranted(ULONG code, ACCESS_MASK granted) {
    // Bits 14 and 15 of the code. For 0x0022C004 the shift gives 0x8B and the mask 3, so both read
    // and write access are required; a value of 0 passes with any handle.
    ULONG access = (code >> 14) & 3;
    if ((access & FILE_READ_ACCESS) && !(granted & FILE_READ_DATA))
        return false;
    if ((access & FILE_WRITE_ACCESS) && !(granted & FILE_WRITE_DATA))
        return false;
    return true;
}

// The request is taken by value so that the fields below can be filled in without touching the
// caller's copy. A threaded IRP is queued to the current thread and needs PASSIVE_LEVEL; the other
// kind may be built up to DISPATCH_LEVEL and is not queued. No file object is attached to either.
PIRP BuildForDriver(UCHAR major, PDEVICE_OBJECT device, FileRequest request, PKEVENT event,
                    PIO_STATUS_BLOCK iosb, bool threaded) {
    winsim::ke::RequireIrqlAtMost(threaded ? PASSIVE_LEVEL : DISPATCH_LEVEL,
                                  threaded ? "IoBuildSynchronousFsdRequest"
                                           : "IoBuildAsynchronousFsdRequest");
    request.Major = major;
    request.UserIosb = iosb;
    request.UserEvent = event;
    request.RequestorMode = KernelMode;
    return BuildRequest(device, request, nullptr, threaded);
}

// The file object's lock (Busy, with Waiters sleeping on its Lock event), held by a request on
// a synchronous file object from its start to its completion.
void AcquireFileObjectLock(PFILE_OBJECT file) {
    for (;;) {
        // The exchange returns the former value, so 0 means that the lock was free and is now
        // ours.
        if (__atomic_exchange_n(&file->Busy, 1, __ATOMIC_SEQ_CST) == 0)
            return;
        __atomic_add_fetch(&file->Waiters, 1, __ATOMIC_SEQ_CST);
        // Counted as a waiter before looking again, so a release in between sets the event.
        if (__atomic_exchange_n(&file->Busy, 1, __ATOMIC_SEQ_CST) == 0) {
            __atomic_sub_fetch(&file->Waiters, 1, __ATOMIC_SEQ_CST);
            return;
        }
        // Waking does not pass on the lock: another thread may take Busy first, so the loop tries
        // again and waits once more if it loses.
        KeWaitForSingleObject(&file->Lock, Executive, KernelMode, FALSE, nullptr);
        __atomic_sub_fetch(&file->Waiters, 1, __ATOMIC_SEQ_CST);
    }
}

// Busy must be cleared before Waiters is read. A waiter does the opposite, raising Waiters and
// then trying Busy, so either it finds the lock free or this side sees its count and sets the
// event. Reversing either order could leave a waiter asleep beside a free lock.
void ReleaseFileObjectLock(PFILE_OBJECT file) {
    __atomic_store_n(&file->Busy, 0, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&file->Waiters, __ATOMIC_SEQ_CST) != 0)
        KeSetEvent(&file->Lock, IO_NO_INCREMENT, FALSE);
}

NTSTATUS SendLocked(PFILE_OBJECT file, const FileRequest &request, bool synchronous);

} // namespace

namespace winsim::io {

PIRP BuildRequest(PDEVICE_OBJECT device, const FileRequest &request, PFILE_OBJECT file,
                  bool queueToThread) {
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr)
        return nullptr;
    IrpExtra *extra = ExtraOf(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = request.Major;
    next->FileObject = file;
    if (!SetUpBuffers(irp, next, TransferOf(device, request), request)) {
        ReleaseRequestResources(irp);
        IoFreeIrp(irp);
        return nullptr;
    }
    irp->RequestorMode = request.RequestorMode;
    irp->UserIosb = request.UserIosb;
    irp->UserEvent = request.UserEvent;
    irp->Tail.Overlay.OriginalFileObject = file;
    if (request.Major == IRP_MJ_READ)
        irp->Flags |= IRP_READ_OPERATION;
    else if (request.Major == IRP_MJ_WRITE)
        irp->Flags |= IRP_WRITE_OPERATION;
    if (file) {
        ObfReferenceObject(file);
        extra->FileReferenced = true;
    }
    if (request.UserEvent && request.UserEventIsObject) {
        ObfReferenceObject(request.UserEvent);
        extra->EventReferenced = true;
    }
    extra->ApcRoutine = request.ApcRoutine;
    extra->ApcContext = request.ApcContext;
    if (queueToThread) {
        extra->IoManagerOwned = true;
        QueueThreadIrp(irp);
    }
    return irp;
}

// The top of the device stack, so that attached filters see the request first. Its StackSize also
// sets how many stack locations BuildRequest allocates.
PDEVICE_OBJECT TargetOf(PFILE_OBJECT file) {
    return IoGetAttachedDevice(file->DeviceObject);
}

NTSTATUS SendFileRequest(PFILE_OBJECT file, ACCESS_MASK granted, const FileRequest &request) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "a file request");
    bool control = request.Major == IRP_MJ_DEVICE_CONTROL;
    // Requests from kernel mode skip the access check. A write or a flush needs either write or
    // append access, not both.
    if (request.RequestorMode == UserMode &&
        ((control && !ControlAccessGranted(request.IoControlCode, granted)) ||
         (request.Major == IRP_MJ_READ && !(granted & FILE_READ_DATA)) ||
         ((request.Major == IRP_MJ_WRITE || request.Major == IRP_MJ_FLUSH_BUFFERS) &&
          !(granted & (FILE_WRITE_DATA | FILE_APPEND_DATA)))))
        return STATUS_ACCESS_DENIED;

    // A synchronous file object takes one request at a time, from start to completion: a second
    // thread's request waits for the first (a pending wait-on-mask holds up a read), and a
    // pending request is waited for here.
    bool synchronous = (__atomic_load_n(&file->Flags, __ATOMIC_RELAXED) & FO_SYNCHRONOUS_IO) != 0;
    if (!synchronous)
        return SendLocked(file, request, false);
    // The request may hold the file's last reference, which its completion drops: the lock is
    // let go before the file can go.
    ObfReferenceObject(file);
    AcquireFileObjectLock(file);
    NTSTATUS status = SendLocked(file, request, true);
    ReleaseFileObjectLock(file);
    ObfDereferenceObject(file);
    return status;
}

} // namespace winsim::io

namespace {

NTSTATUS SendLocked(PFILE_OBJECT file, const FileRequest &request, bool synchronous) {
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    FileRequest r = request;
    if (synchronous) {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        r.UserEvent = &done;
        r.UserEventIsObject = false;
        r.UserIosb = &iosb;
        r.ApcRoutine = nullptr; // queued here, once the caller's status block holds the result
    }
    PDEVICE_OBJECT device = TargetOf(file);
    PIRP irp = BuildRequest(device, r, file, true);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (!synchronous)
        return IofCallDriver(device, irp);
    NTSTATUS status = CallAndFinish(device, irp);
    bool pended = status == STATUS_PENDING;
    if (pended)
        status = iosb.Status;
    if (request.ApcRoutine && (pended || !NT_ERROR(status)))
        QueueCompletionApc(KeGetCurrentThread(), request.ApcRoutine, request.ApcContext,
                           request.UserIosb, iosb.Status, iosb.Information);
    else if (request.UserIosb)
        *request.UserIosb = iosb;
    if (request.UserEvent)
        KeSetEvent(request.UserEvent, IO_NO_INCREMENT, FALSE);
    return status;
}

} // namespace

extern "C" {

// The buffer is given as both input and output, because SetUpBuffers takes the output side for a
// read and the input side for a write. A null StartingOffset means offset 0.
PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                  ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                  PIO_STATUS_BLOCK IoStatusBlock) {
    FileRequest r{};
    r.InputBuffer = r.OutputBuffer = Buffer;
    r.InputLength = r.OutputLength = Length;
    r.ByteOffset = StartingOffset ? StartingOffset->QuadPart : 0;
    return BuildForDriver(static_cast<UCHAR>(MajorFunction), DeviceObject, r, Event, IoStatusBlock,
                          true);
}

// Takes no event, so the driver must learn of completion in another way, such as a completion
// routine.
PIRP IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                   ULONG Length, PLARGE_INTEGER StartingOffset,
                                   PIO_STATUS_BLOCK IoStatusBlock) {
    FileRequest r{};
    r.InputBuffer = r.OutputBuffer = Buffer;
    r.InputLength = r.OutputLength = Length;
    r.ByteOffset = StartingOffset ? StartingOffset->QuadPart : 0;
    return BuildForDriver(static_cast<UCHAR>(MajorFunction), DeviceObject, r, nullptr,
                          IoStatusBlock, false);
}

// The control code decides how the two buffers travel, whether the request is internal or not. The
// IRP belongs to the calling thread, as with IoBuildSynchronousFsdRequest.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                   PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                   ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                   PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    FileRequest r{};
    r.IoControlCode = IoControlCode;
    r.InputBuffer = InputBuffer;
    r.InputLength = InputBufferLength;
    r.OutputBuffer = OutputBuffer;
    r.OutputLength = OutputBufferLength;
    return BuildForDriver(InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL
                                                  : IRP_MJ_DEVICE_CONTROL,
                          DeviceObject, r, Event, IoStatusBlock, true);
}

} // extern "C"
