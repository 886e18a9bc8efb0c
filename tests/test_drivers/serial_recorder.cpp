// SerialRec.sys: a recording serial port for the tests of the communications calls. It serves
// a root device as \Device\SerialRecorder0 linked as COM7, keeps what the serial SET requests
// give it and answers the GET requests with it (documented sizes and statuses), logs every
// serial request it receives, can be told to fail the next request of one code, and keeps a
// wait-on-mask pending (cancellable) until a test completes it.
#include <ntddk.h>
#include <ntddser.h>

#include "power.h"
#include "serial_recorder_control.h"

namespace {

struct Recorder {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Lower;
    UNICODE_STRING Link;
    // Guarded by Lock: everything below.
    KSPIN_LOCK Lock;
    SERIAL_BAUD_RATE Baud;
    SERIAL_LINE_CONTROL Line;
    SERIAL_CHARS Chars;
    SERIAL_HANDFLOW HandFlow;
    SERIAL_TIMEOUTS Timeouts;
    SERIAL_QUEUE_SIZE Queue;
    ULONG WaitMask;
    SERIAL_RECORDER_LINE LineState;
    SERIAL_RECORDER_FAILURE Failure; // IoControlCode 0: none
    PIRP PendingWait;
    SERIAL_RECORDER_LOG Log;
};

Recorder *X(PDEVICE_OBJECT device) {
    return static_cast<Recorder *>(device->DeviceExtension);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void LogLocked(Recorder *r, ULONG code) {
    if (r->Log.Count < SERIAL_RECORDER_MAX_LOG)
        r->Log.Codes[r->Log.Count++] = code;
}

// ---------------------------------------------------------------------------------------------
// The pending wait-on-mask

VOID CancelWait(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Recorder *r = X(device);
    KIRQL irql;
    KeAcquireSpinLock(&r->Lock, &irql);
    if (r->PendingWait == irp)
        r->PendingWait = nullptr;
    KeReleaseSpinLock(&r->Lock, irql);
    Complete(irp, STATUS_CANCELLED);
}

// Takes the pending wait out of the device unless its cancellation already has it.
PIRP TakeWait(Recorder *r) {
    KIRQL irql;
    KeAcquireSpinLock(&r->Lock, &irql);
    PIRP irp = r->PendingWait;
    r->PendingWait = nullptr;
    KeReleaseSpinLock(&r->Lock, irql);
    if (irp != nullptr && IoSetCancelRoutine(irp, nullptr) == nullptr)
        return nullptr; // being cancelled: the cancel routine completes it
    return irp;
}

NTSTATUS StartWait(Recorder *r, PIRP irp) {
    KIRQL irql;
    KeAcquireSpinLock(&r->Lock, &irql);
    if (r->PendingWait != nullptr) {
        KeReleaseSpinLock(&r->Lock, irql);
        return Complete(irp, STATUS_INVALID_PARAMETER); // one wait at a time, as serial ports
    }
    IoMarkIrpPending(irp);
    r->PendingWait = irp;
    IoSetCancelRoutine(irp, CancelWait);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        r->PendingWait = nullptr;
        KeReleaseSpinLock(&r->Lock, irql);
        Complete(irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&r->Lock, irql);
    return STATUS_PENDING;
}

// ---------------------------------------------------------------------------------------------
// Serial requests

bool ValidLine(const SERIAL_LINE_CONTROL &line) {
    return line.WordLength >= 5 && line.WordLength <= 8 && line.Parity <= SPACE_PARITY &&
           line.StopBits <= STOP_BITS_2;
}

bool ValidHandFlow(const SERIAL_HANDFLOW &h) {
    return !(h.ControlHandShake & SERIAL_CONTROL_INVALID) &&
           !(h.FlowReplace & SERIAL_FLOW_INVALID) &&
           (h.ControlHandShake & SERIAL_DTR_MASK) != SERIAL_DTR_MASK && h.XonLimit >= 0 &&
           h.XoffLimit >= 0;
}

// A SET copies the input into the setting (refusing what `valid` refuses), a GET copies the
// setting out: each needs its record's full size.
template <typename T>
NTSTATUS Exchange(Recorder *r, PIRP irp, bool set, T *setting, bool (*valid)(const T &) = nullptr) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto &p = stack->Parameters.DeviceIoControl;
    void *buffer = irp->AssociatedIrp.SystemBuffer;
    KIRQL irql;
    if (set) {
        if (p.InputBufferLength < sizeof(T))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        const T &value = *static_cast<const T *>(buffer);
        if (valid && !valid(value))
            return Complete(irp, STATUS_INVALID_PARAMETER);
        KeAcquireSpinLock(&r->Lock, &irql);
        *setting = value;
        KeReleaseSpinLock(&r->Lock, irql);
        return Complete(irp, STATUS_SUCCESS);
    }
    if (p.OutputBufferLength < sizeof(T))
        return Complete(irp, STATUS_BUFFER_TOO_SMALL);
    KeAcquireSpinLock(&r->Lock, &irql);
    *static_cast<T *>(buffer) = *setting;
    KeReleaseSpinLock(&r->Lock, irql);
    return Complete(irp, STATUS_SUCCESS, sizeof(T));
}

bool ValidBaud(const SERIAL_BAUD_RATE &baud) {
    return baud.BaudRate != 0;
}

NTSTATUS Serial(Recorder *r, PIRP irp, ULONG code) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto &p = stack->Parameters.DeviceIoControl;
    switch (code) {
        case IOCTL_SERIAL_SET_BAUD_RATE:
        case IOCTL_SERIAL_GET_BAUD_RATE:
            return Exchange(r, irp, code == IOCTL_SERIAL_SET_BAUD_RATE, &r->Baud, ValidBaud);
        case IOCTL_SERIAL_SET_LINE_CONTROL:
        case IOCTL_SERIAL_GET_LINE_CONTROL:
            return Exchange(r, irp, code == IOCTL_SERIAL_SET_LINE_CONTROL, &r->Line, ValidLine);
        case IOCTL_SERIAL_SET_CHARS:
        case IOCTL_SERIAL_GET_CHARS:
            return Exchange(r, irp, code == IOCTL_SERIAL_SET_CHARS, &r->Chars);
        case IOCTL_SERIAL_SET_HANDFLOW:
        case IOCTL_SERIAL_GET_HANDFLOW:
            return Exchange(r, irp, code == IOCTL_SERIAL_SET_HANDFLOW, &r->HandFlow, ValidHandFlow);
        case IOCTL_SERIAL_SET_TIMEOUTS:
        case IOCTL_SERIAL_GET_TIMEOUTS:
            return Exchange(r, irp, code == IOCTL_SERIAL_SET_TIMEOUTS, &r->Timeouts);
        case IOCTL_SERIAL_SET_WAIT_MASK:
        case IOCTL_SERIAL_GET_WAIT_MASK:
            return Exchange(r, irp, code == IOCTL_SERIAL_SET_WAIT_MASK, &r->WaitMask);
        case IOCTL_SERIAL_SET_QUEUE_SIZE:
            return Exchange(r, irp, true, &r->Queue);
        case IOCTL_SERIAL_GET_COMMSTATUS:
            return Exchange(r, irp, false, &r->LineState.Status);
        case IOCTL_SERIAL_GET_MODEMSTATUS:
            return Exchange(r, irp, false, &r->LineState.ModemStatus);
        case IOCTL_SERIAL_PURGE:
        case IOCTL_SERIAL_IMMEDIATE_CHAR:
            return Complete(irp, p.InputBufferLength < (code == IOCTL_SERIAL_PURGE ? 4u : 1u)
                                     ? STATUS_BUFFER_TOO_SMALL
                                     : STATUS_SUCCESS);
        case IOCTL_SERIAL_GET_PROPERTIES: {
            if (p.OutputBufferLength < sizeof(SERIAL_COMMPROP))
                return Complete(irp, STATUS_BUFFER_TOO_SMALL);
            auto *prop = static_cast<PSERIAL_COMMPROP>(irp->AssociatedIrp.SystemBuffer);
            RtlZeroMemory(prop, sizeof(*prop));
            prop->PacketLength = sizeof(SERIAL_COMMPROP);
            prop->PacketVersion = 2;
            prop->ServiceMask = SERIAL_SP_SERIALCOMM;
            prop->MaxBaud = SERIAL_BAUD_115200;
            prop->ProvSubType = SERIAL_SP_RS232;
            prop->ProvCapabilities = SERIAL_PCF_DTRDSR | SERIAL_PCF_RTSCTS | SERIAL_PCF_XONXOFF;
            prop->SettableData = SERIAL_DATABITS_7 | SERIAL_DATABITS_8;
            prop->CurrentRxQueue = r->Queue.InSize;
            return Complete(irp, STATUS_SUCCESS, sizeof(SERIAL_COMMPROP));
        }
        case IOCTL_SERIAL_WAIT_ON_MASK:
            if (p.OutputBufferLength < sizeof(ULONG))
                return Complete(irp, STATUS_BUFFER_TOO_SMALL);
            return StartWait(r, irp);
        case IOCTL_SERIAL_SET_XOFF:
        case IOCTL_SERIAL_SET_XON:
        case IOCTL_SERIAL_SET_RTS:
        case IOCTL_SERIAL_CLR_RTS:
        case IOCTL_SERIAL_SET_DTR:
        case IOCTL_SERIAL_CLR_DTR:
        case IOCTL_SERIAL_SET_BREAK_ON:
        case IOCTL_SERIAL_SET_BREAK_OFF:
        case IOCTL_SERIAL_RESET_DEVICE:
            return Complete(irp, STATUS_SUCCESS);
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// The test's own requests.
NTSTATUS Steer(Recorder *r, PIRP irp, ULONG code) {
    auto &p = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
    void *buffer = irp->AssociatedIrp.SystemBuffer;
    KIRQL irql;
    switch (code) {
        case IOCTL_SERIAL_RECORDER_TAKE_LOG:
            if (p.OutputBufferLength < sizeof(SERIAL_RECORDER_LOG))
                return Complete(irp, STATUS_BUFFER_TOO_SMALL);
            KeAcquireSpinLock(&r->Lock, &irql);
            *static_cast<SERIAL_RECORDER_LOG *>(buffer) = r->Log;
            r->Log.Count = 0;
            KeReleaseSpinLock(&r->Lock, irql);
            return Complete(irp, STATUS_SUCCESS, sizeof(SERIAL_RECORDER_LOG));
        case IOCTL_SERIAL_RECORDER_FAIL_NEXT:
            return Exchange(r, irp, true, &r->Failure);
        case IOCTL_SERIAL_RECORDER_SET_LINE:
            return Exchange(r, irp, true, &r->LineState);
        case IOCTL_SERIAL_RECORDER_COMPLETE_WAIT: {
            if (p.InputBufferLength < sizeof(ULONG))
                return Complete(irp, STATUS_BUFFER_TOO_SMALL);
            ULONG events = *static_cast<ULONG *>(buffer);
            PIRP wait = TakeWait(r);
            if (wait == nullptr)
                return Complete(irp, STATUS_NOT_FOUND);
            *static_cast<ULONG *>(wait->AssociatedIrp.SystemBuffer) = events;
            Complete(wait, STATUS_SUCCESS, sizeof(ULONG));
            return Complete(irp, STATUS_SUCCESS);
        }
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS DeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    Recorder *r = X(device);
    ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    if (DEVICE_TYPE_FROM_CTL_CODE(code) != FILE_DEVICE_SERIAL_PORT)
        return Steer(r, irp, code);
    KIRQL irql;
    KeAcquireSpinLock(&r->Lock, &irql);
    LogLocked(r, code);
    NTSTATUS failure = STATUS_SUCCESS;
    if (r->Failure.IoControlCode == code) {
        failure = r->Failure.Status;
        r->Failure.IoControlCode = 0;
    }
    KeReleaseSpinLock(&r->Lock, irql);
    if (!NT_SUCCESS(failure))
        return Complete(irp, failure);
    return Serial(r, irp, code);
}

NTSTATUS Read(PDEVICE_OBJECT device, PIRP irp) {
    Recorder *r = X(device);
    KIRQL irql;
    KeAcquireSpinLock(&r->Lock, &irql);
    LogLocked(r, SERIAL_RECORDER_LOGGED_READ);
    KeReleaseSpinLock(&r->Lock, irql);
    return Complete(irp, STATUS_SUCCESS); // nothing ever arrives
}

NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp) {
    return Complete(irp, STATUS_SUCCESS);
}

// A handle's last close ends its own wait, as a serial port's cleanup does.
NTSTATUS Cleanup(PDEVICE_OBJECT device, PIRP irp) {
    Recorder *r = X(device);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    KIRQL irql;
    KeAcquireSpinLock(&r->Lock, &irql);
    bool own = r->PendingWait != nullptr &&
               IoGetCurrentIrpStackLocation(r->PendingWait)->FileObject == file;
    KeReleaseSpinLock(&r->Lock, irql);
    if (own)
        if (PIRP wait = TakeWait(r))
            Complete(wait, STATUS_CANCELLED);
    return Complete(irp, STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Plug and Play and power

NTSTATUS SignalLowerDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    if (irp->PendingReturned)
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
    Recorder *r = X(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_START_DEVICE) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, SignalLowerDone, &done, TRUE, TRUE, TRUE);
        if (IoCallDriver(r->Lower, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        return Complete(irp, irp->IoStatus.Status);
    }
    if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        IoDeleteSymbolicLink(&r->Link);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(r->Lower, irp);
        IoDetachDevice(r->Lower);
        IoDeleteDevice(device);
        return status;
    }
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(r->Lower, irp);
}

NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp) {
    return testdrv::PassPowerDown(X(device)->Lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, SERIAL_RECORDER_DEVICE);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(Recorder), &name, FILE_DEVICE_SERIAL_PORT, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    Recorder *r = X(device);
    RtlZeroMemory(r, sizeof(*r));
    r->Self = device;
    KeInitializeSpinLock(&r->Lock);
    // A port's settings before anyone sets them: 9600 baud, 8 data bits, no parity, 1 stop bit.
    r->Baud.BaudRate = 9600;
    r->Line = {STOP_BIT_1, NO_PARITY, 8};
    r->Chars.XonChar = 0x11;
    r->Chars.XoffChar = 0x13;
    r->HandFlow.ControlHandShake = SERIAL_DTR_CONTROL;
    r->HandFlow.FlowReplace = SERIAL_RTS_CONTROL;
    RtlInitUnicodeString(&r->Link, SERIAL_RECORDER_LINK);
    status = IoCreateSymbolicLink(&r->Link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    r->Lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (r->Lower == nullptr) {
        IoDeleteSymbolicLink(&r->Link);
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT) {}

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = Succeed;
    driver->MajorFunction[IRP_MJ_CLOSE] = Succeed;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Cleanup;
    driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = Succeed;
    driver->MajorFunction[IRP_MJ_READ] = Read;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = Power;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
