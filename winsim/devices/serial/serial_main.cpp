// The serial port model's entry, devices, opens and closes, and Plug and Play and power.
#include "serial.h"

#include "../numbered_device.h"

#include <winsim/serial_line.h>

#include <ntstrsafe.h>

namespace serial {

namespace {

// A value of the device's parameters key (where the ports' installer writes PortName).
bool QueryParameter(PDEVICE_OBJECT pdo, PCWSTR name, ULONG type, PVOID data, ULONG size) {
    // Tells success by its return value alone: a missing value, another registry type or data
    // longer than size leaves the caller's buffer as it was, so a caller presets its default.
    HANDLE key;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key)))
        return false;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 64] = {};
    auto *info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    ULONG length = 0;
    NTSTATUS status =
        ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, sizeof buffer, &length);
    // The key is closed before the result is judged, so the early return below cannot leak the
    // handle.
    ZwClose(key);
    if (!NT_SUCCESS(status) || info->Type != type || info->DataLength > size)
        return false;
    RtlCopyMemory(data, info->Data, info->DataLength);
    return true;
}

// Sends the request to the lower driver and gets it back before it is complete; the caller then
// owns it and must complete it itself, as the start branch of DispatchPnp does.
NTSTATUS ForwardAndWait(Extension *e, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The location is copied rather than skipped because a completion routine is stored in the
    // next location, and so the caller can still read its own parameters afterwards.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
            // Stops completion here, so the request stays valid after the wait; otherwise the I/O
            // manager would go on to finish it while the caller still uses it.
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    // The event lives on this stack frame, so a pending request has to be waited for before
    // returning. The final status is read from the request, since the call itself may only have
    // said pending.
    if (IoCallDriver(e->Lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// Hands the request on with no completion routine; it may be finished and freed by the time this
// returns, so callers use only the returned status.
NTSTATUS PassDown(Extension *e, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(e->Lower, irp);
}

// A UART decodes eight registers in I/O space and raises one interrupt: without both there is
// no port to drive. Plug and Play gives a device its resources as one full descriptor.
NTSTATUS TakeResources(Extension *e, PCM_RESOURCE_LIST translated) {
    if (translated == nullptr || translated->Count == 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    PCM_PARTIAL_RESOURCE_LIST partials = &translated->List[0].PartialResourceList;
    bool ports = false, interrupt = false;
    // The first port range and the first interrupt win; later descriptors of either kind are
    // ignored.
    for (ULONG i = 0; i < partials->Count; ++i) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR d = &partials->PartialDescriptors[i];
        if (d->Type == CmResourceTypePort && (d->Flags & CM_RESOURCE_PORT_IO) && !ports) {
            if (d->u.Port.Length < 8)
                return STATUS_INSUFFICIENT_RESOURCES;
            e->PortBase = d->u.Port.Start;
            e->PortCount = d->u.Port.Length;
            ports = true;
        } else if (d->Type == CmResourceTypeInterrupt && !interrupt) {
            e->InterruptVector = d->u.Interrupt.Vector;
            e->InterruptLevel = static_cast<KIRQL>(d->u.Interrupt.Level);
            e->InterruptAffinity = d->u.Interrupt.Affinity;
            // A latched interrupt is edge triggered; without the flag it is level triggered.
            e->InterruptLatched = (d->Flags & CM_RESOURCE_INTERRUPT_LATCHED) != 0;
            interrupt = true;
        }
    }
    return ports && interrupt ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS Start(Extension *e, PCM_RESOURCE_LIST translated) {
    if (NTSTATUS status = TakeResources(e, translated); !NT_SUCCESS(status)) {
        DbgPrint("Serial: %ws not started: it needs 8 I/O ports and an interrupt\n", e->DeviceName);
        return status;
    }
    DbgPrint("Serial: %ws at I/O ports 0x%I64X-0x%I64X, interrupt %lu\n", e->DeviceName,
             e->PortBase.QuadPart, e->PortBase.QuadPart + e->PortCount - 1, e->InterruptVector);
    // A start after a stop (a rebalance) finds its names and its UART as it left them.
    if (!e->LinkCreated) {
        WCHAR portName[16] = {};
        if (!QueryParameter(e->Pdo, L"PortName", REG_SZ, portName, sizeof portName - sizeof(WCHAR)))
            return STATUS_INVALID_DEVICE_STATE;
        RtlStringCbCopyW(e->PortName, sizeof e->PortName, portName);
        NTSTATUS status = winsim::devices::PublishComName(
            e->Pdo, e->DeviceName, e->PortName, e->LinkName, sizeof e->LinkName, &e->Interface);
        if (!NT_SUCCESS(status))
            return status;
        e->Line = winsim::FindSerialLine(reinterpret_cast<const char16_t *>(e->PortName));
        if (e->Line)
            e->Line->AttachPort(reinterpret_cast<const char16_t *>(e->DeviceName), Interrupt, e);
    }
    KIRQL irql;
    KeAcquireSpinLock(&e->Lock, &irql);
    e->LinkCreated = true;
    e->Started = true;
    ProgramUartLocked(e);
    KeReleaseSpinLock(&e->Lock, irql);
    return STATUS_SUCCESS;
}

// The port goes away: pending requests are cancelled, COMn and its SERIALCOMM entry removed,
// the UART let go.
void Disappear(Extension *e) {
    LIST_ENTRY done;
    InitializeDone(&done);
    KIRQL irql;
    KeAcquireSpinLock(&e->Lock, &irql);
    bool link = e->LinkCreated;
    e->Removed = true;
    e->LinkCreated = false;
    CancelEverythingLocked(e, &done);
    KeReleaseSpinLock(&e->Lock, irql);
    CompleteDone(&done);
    if (link)
        winsim::devices::WithdrawComName(e->DeviceName, e->LinkName, &e->Interface);
    if (e->Line) {
        e->Line->SetDtr(false);
        e->Line->SetRts(false);
        e->Line->DetachPort();
    }
    // No interrupt can queue the DPC again: what is queued or running is waited for.
    KeCancelTimer(&e->ReadTimer);
    KeCancelTimer(&e->WriteTimer);
    KeRemoveQueueDpc(&e->InterruptDpc);
    KeRemoveQueueDpc(&e->ReadTimerDpc);
    KeRemoveQueueDpc(&e->WriteTimerDpc);
    KeFlushQueuedDpcs();
}

// Each device is torn down by its own remove request, so nothing is left to do, but without an
// unload routine the system could not unload the driver.
void Unload(PDRIVER_OBJECT) {}

} // namespace

Extension *ExtensionOf(PDEVICE_OBJECT device) {
    return static_cast<Extension *>(device->DeviceExtension);
}

// Completes the request and returns the status from the parameter, because the request may no
// longer exist after IoCompleteRequest.
NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Builds the device for one physical device object and attaches it to the stack. The port cannot
// be opened yet: Started stays false until Start has run.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    ULONG directIo = 0;
    // The result is ignored on purpose: if the value is missing, directIo stays 0 and the device
    // uses buffered I/O.
    QueryParameter(pdo, L"DirectIo", REG_DWORD, &directIo, sizeof directIo);
    PDEVICE_OBJECT device = nullptr;
    WCHAR name[32];
    NTSTATUS status = winsim::devices::CreateNumberedDevice(
        driver, L"\\Device\\Serial", sizeof(Extension), TRUE, name, sizeof name, &device);
    if (!NT_SUCCESS(status))
        return status;
    Extension *e = ExtensionOf(device);
    RtlZeroMemory(e, sizeof *e);
    e->Self = device;
    e->Pdo = pdo;
    RtlStringCbCopyW(e->DeviceName, sizeof e->DeviceName, name);
    e->InputSize = kDefaultInputSize;
    e->Input = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, e->InputSize, kTag));
    if (e->Input == nullptr) {
        IoDeleteDevice(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KeInitializeSpinLock(&e->Lock);
    IoInitializeRemoveLock(&e->RemoveLock, kTag, 0, 0);
    // The interrupt and both timers share one service routine, but each has its own DPC object, so
    // one being queued does not keep another from being queued.
    KeInitializeDpc(&e->InterruptDpc, ServiceDpc, e);
    KeInitializeDpc(&e->ReadTimerDpc, ServiceDpc, e);
    KeInitializeDpc(&e->WriteTimerDpc, ServiceDpc, e);
    KeInitializeTimer(&e->ReadTimer);
    KeInitializeTimer(&e->WriteTimer);
    InitializeListHead(&e->Reads);
    InitializeListHead(&e->Writes);
    e->Baud.BaudRate = 9600;
    // One stop bit, no parity and eight data bits.
    e->LineControl = {STOP_BIT_1, NO_PARITY, 8};
    e->Chars.XonChar = 0x11;
    e->Chars.XoffChar = 0x13;
    e->HandFlow.ControlHandShake = SERIAL_DTR_CONTROL;
    e->HandFlow.FlowReplace = SERIAL_RTS_CONTROL;
    // The limits follow the queue size: an input queue of 4096 bytes would give 2048 and 512.
    e->HandFlow.XonLimit = static_cast<LONG>(e->InputSize / 2);
    e->HandFlow.XoffLimit = static_cast<LONG>(e->InputSize / 8);
    // Attached last of the steps that can fail, so the error path has only the buffer and the
    // device to undo.
    e->Lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (e->Lower == nullptr) {
        ExFreePoolWithTag(e->Input, kTag);
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    // Tells the I/O manager how to hand over read and write buffers, so it is settled before the
    // device accepts requests.
    device->Flags |= directIo ? DO_DIRECT_IO : DO_BUFFERED_IO;
    // Until this flag is cleared the I/O manager refuses to open the device; clearing it comes
    // after everything else is ready.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    Extension *e = ExtensionOf(device);
    KIRQL irql;
    // The test of Open and its setting happen under one lock, so of two simultaneous opens one
    // gets STATUS_ACCESS_DENIED.
    KeAcquireSpinLock(&e->Lock, &irql);
    NTSTATUS status = STATUS_SUCCESS;
    if (e->Removed || !e->Started)
        status = STATUS_DELETE_PENDING;
    else if (e->Open)
        status = STATUS_ACCESS_DENIED;
    if (NT_SUCCESS(status)) {
        // A new open starts with an empty input queue and no errors or events.
        e->Open = true;
        e->InputHead = e->InputCount = 0;
        e->Errors = 0;
        e->History = 0;
        e->WaitMask = 0;
        e->XoffHeld = e->ReceiveHeld = false;
        e->PendingFlowChar = 0;
        // What reached the UART while the port was closed is not the new owner's.
        uint8_t stale, error;
        // Reads and drops characters until the line has no more; without a line the loop ends at
        // once.
        while (e->Line && e->Line->TakeReceived(&stale, &error)) {
        }
        // Only the control and handshake modes raise a line at open. A FlowReplace of 0x40 masks
        // to SERIAL_RTS_CONTROL and turns RTS on, while 0xC0 is SERIAL_TRANSMIT_TOGGLE and leaves
        // it off.
        ULONG dtr = e->HandFlow.ControlHandShake & SERIAL_DTR_MASK;
        ULONG rts = e->HandFlow.FlowReplace & SERIAL_RTS_MASK;
        SetDtrLocked(e, dtr == SERIAL_DTR_CONTROL || dtr == SERIAL_DTR_HANDSHAKE);
        SetRtsLocked(e, rts == SERIAL_RTS_CONTROL || rts == SERIAL_RTS_HANDSHAKE);
    }
    KeReleaseSpinLock(&e->Lock, irql);
    return Finish(irp, status);
}

// Arrives when the last handle is closed. Pending requests hold the file object, so they are
// cancelled here to let the close request follow.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
    Extension *e = ExtensionOf(device);
    LIST_ENTRY done;
    InitializeDone(&done);
    KIRQL irql;
    KeAcquireSpinLock(&e->Lock, &irql);
    CancelEverythingLocked(e, &done);
    KeReleaseSpinLock(&e->Lock, irql);
    CompleteDone(&done);
    return Finish(irp, STATUS_SUCCESS);
}

// Makes the port available to the next open and returns its outputs to rest: DTR and RTS off, no
// break.
NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
    Extension *e = ExtensionOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&e->Lock, &irql);
    e->Open = false;
    SetDtrLocked(e, false);
    SetRtsLocked(e, false);
    e->BreakOn = false;
    if (e->Line)
        e->Line->SetBreak(false);
    KeReleaseSpinLock(&e->Lock, irql);
    return Finish(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    Extension *e = ExtensionOf(device);
    NTSTATUS status = IoAcquireRemoveLock(&e->RemoveLock, irp);
    if (!NT_SUCCESS(status))
        return Finish(irp, status);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE:
            status = ForwardAndWait(e, irp);
            if (NT_SUCCESS(status))
                status = Start(e, IoGetCurrentIrpStackLocation(irp)
                                      ->Parameters.StartDevice.AllocatedResourcesTranslated);
            Finish(irp, status);
            IoReleaseRemoveLock(&e->RemoveLock, irp);
            return status;
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE: {
            // An open port is in use: it refuses to stop or go away.
            KIRQL irql;
            KeAcquireSpinLock(&e->Lock, &irql);
            bool open = e->Open;
            KeReleaseSpinLock(&e->Lock, irql);
            if (open) {
                Finish(irp, STATUS_DEVICE_BUSY);
                IoReleaseRemoveLock(&e->RemoveLock, irp);
                return STATUS_DEVICE_BUSY;
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_SURPRISE_REMOVAL:
            Disappear(e);
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case IRP_MN_REMOVE_DEVICE: {
            Disappear(e);
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoReleaseRemoveLockAndWait(&e->RemoveLock, irp);
            status = PassDown(e, irp);
            IoDetachDevice(e->Lower);
            RtlFreeUnicodeString(&e->Interface);
            ExFreePoolWithTag(e->Input, kTag);
            IoDeleteDevice(device);
            return status;
        }
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    status = PassDown(e, irp);
    IoReleaseRemoveLock(&e->RemoveLock, irp);
    return status;
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    Extension *e = ExtensionOf(device);
    // Has to be called while the current stack location is still this driver's, so before the
    // skip.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(e->Lower, irp);
}

} // namespace serial

// Fills the dispatch table. Major functions not set here keep the I/O manager's default, which
// fails them with STATUS_INVALID_DEVICE_REQUEST.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverUnload = serial::Unload;
    driver->DriverExtension->AddDevice = serial::AddDevice;
    driver->MajorFunction[IRP_MJ_CREATE] = serial::DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = serial::DispatchClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = serial::DispatchCleanup;
    driver->MajorFunction[IRP_MJ_READ] = serial::DispatchRead;
    driver->MajorFunction[IRP_MJ_WRITE] = serial::DispatchWrite;
    driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = serial::DispatchFlush;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = serial::DispatchControl;
    driver->MajorFunction[IRP_MJ_PNP] = serial::DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = serial::DispatchPower;
    return STATUS_SUCCESS;
}
