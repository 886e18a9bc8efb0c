// The stand-in for the port function driver Plover, a product outside this system: it sits above
// each of Kestrel's port devices, names the port COMn as Windows' serial port drivers do (the
// DOS name, SERIALCOMM, PortName, the COM port interface and a friendly name "... (COMn)"), answers
// the line settings a virtual port has no use for and the modem status of the lines it emulates,
// and passes every other request down as it came. Like Windows' serial port drivers, a port a
// program holds open refuses to stop or go away. Enough to carry the ports' requests faithfully,
// no more.
#include <devpkey.h>
#include <ntddk.h>
#include <ntddser.h>
#include <ntstrsafe.h>

#include <winsim/com_names.h>

#include "../numbered_device.h"

namespace {

// The multi-character constant reads backwards because x86 stores its low byte first, so in memory
// the tag spells Plov. AddDevice gives it to the remove lock.
constexpr ULONG kTag = 'volP';

// Thousands of ports: the search for a free \Device\PloverN starts at the lowest one that may be
// free. Every load of the driver starts with none taken.
winsim::devices::DeviceNumbers g_numbers;

struct Extension {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Lower;
    PDEVICE_OBJECT Pdo;
    IO_REMOVE_LOCK RemoveLock;
    WCHAR DeviceName[32];     // \Device\PloverN
    WCHAR PortName[16];       // COMn
    WCHAR LinkName[40];       // \DosDevices\COMn
    UNICODE_STRING Interface; // its GUID_DEVINTERFACE_COMPORT link, once registered

    // Guarded by Lock.
    KSPIN_LOCK Lock;
    bool Named;   // COMn and its SERIALCOMM entry exist
    bool Removed; // surprise-removed or removed: late requests fail
    // Raised and lowered only for creates and closes the lower device completed with success;
    // while it is not zero, query-stop and query-remove are refused.
    ULONG Opens;  // handles programs hold
    // Only remembered for programs that read it back; neither this nor LineControl is sent to the
    // device below.
    SERIAL_BAUD_RATE Baud;
    SERIAL_LINE_CONTROL LineControl;
};

Extension *ExtensionOf(PDEVICE_OBJECT device) {
    return static_cast<Extension *>(device->DeviceExtension);
}

// Returns its own copy of the status, because the IRP may already be freed once IoCompleteRequest
// has run.
NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Completion routine for requests this driver waits on. STATUS_MORE_PROCESSING_REQUIRED stops
// completion here, so the IRP stays with the waiting code, which must then complete or free it.
NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and waits for it to come back; the caller completes it.
NTSTATUS ForwardAndWait(Extension *e, PIRP irp) {
    // The event sits on this stack, so the function may not return before SignalEvent has run.
    // Either IoCallDriver returned a final status, which means the routine already ran, or the
    // wait covers it. The KernelMode wait also keeps the stack resident.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(e->Lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Taken from the IRP, since IoCallDriver may have said only STATUS_PENDING.
    return irp->IoStatus.Status;
}

// The port's UI number, as its bus reports it in the capabilities.
ULONG UiNumber(Extension *e) {
    // The query goes out with address and UI number preset to MAXULONG, the value for unknown, so
    // a bus that succeeds without filling them in still yields MAXULONG.
    DEVICE_CAPABILITIES caps = {};
    caps.Size = sizeof caps;
    caps.Version = 1;
    caps.Address = caps.UINumber = MAXULONG;
    // The IRP enters the stack at Lower, so Lower's StackSize gives enough stack locations; none
    // is needed for this driver.
    PIRP irp = IoAllocateIrp(e->Lower->StackSize, FALSE);
    if (irp == nullptr)
        return MAXULONG;
    // Plug and Play requests must start as not supported, so that a query no driver handles comes
    // back as a failure.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = &caps;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(e->Lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    // SignalEvent kept the I/O manager from finishing this IRP, so it is freed here, after its
    // status has been read.
    IoFreeIrp(irp);
    return NT_SUCCESS(status) ? caps.UINumber : MAXULONG;
}

// PortName of the device's parameters: read when an installer or an earlier start set it,
// written when the arbiter chose it.
bool PortNameParameter(Extension *e, PWCHAR name, ULONG size, bool write) {
    HANDLE key;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(e->Pdo, PLUGPLAY_REGKEY_DEVICE,
                                            write ? KEY_WRITE : KEY_READ, &key)))
        return false;
    // RTL_CONSTANT_STRING takes the lengths from sizeof, so this has to be an array and not a
    // pointer.
    WCHAR portName[] = L"PortName";
    UNICODE_STRING valueName = RTL_CONSTANT_STRING(portName);
    NTSTATUS status;
    if (write) {
        size_t length = 0;
        RtlStringCbLengthW(name, size, &length);
        // A REG_SZ length counts bytes and includes the terminator: COM7 is 8 bytes of text,
        // stored as 10.
        status = ZwSetValueKey(key, &valueName, 0, REG_SZ, name,
                               static_cast<ULONG>(length + sizeof(WCHAR)));
    } else {
        UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 32] = {};
        auto *info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
        ULONG length = 0;
        status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info,
                                 sizeof buffer - sizeof(WCHAR), &length);
        // The data must be shorter than the caller's buffer. For the 32-byte PortName a 30-byte
        // value passes and a 32-byte one is refused, so the cleared tail of name ends a string
        // that was stored without its terminator.
        if (NT_SUCCESS(status) && (info->Type != REG_SZ || info->DataLength >= size))
            status = STATUS_OBJECT_TYPE_MISMATCH;
        if (NT_SUCCESS(status)) {
            RtlZeroMemory(name, size);
            RtlCopyMemory(name, info->Data, info->DataLength);
        }
    }
    ZwClose(key);
    // An empty value counts as no name, which makes Name choose one.
    return NT_SUCCESS(status) && name[0] != 0;
}

// "COM<n>" to n; 0 for another name.
ULONG ComNumberOf(PCWSTR name) {
    if (name[0] != L'C' || name[1] != L'O' || name[2] != L'M' || name[3] == 0)
        return 0;
    ULONG n = 0;
    for (PCWSTR p = name + 3; *p; ++p) {
        if (*p < L'0' || *p > L'9' || n > 100000)
            return 0;
        n = n * 10 + (*p - L'0');
    }
    return n;
}

// The device's friendly name, its description followed by "(COMn)", as the ports' class
// installer names a port whose COM name it chose.
void NameForPeople(Extension *e) {
    WCHAR description[128] = {};
    ULONG size = 0;
    DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
    if (!NT_SUCCESS(IoGetDevicePropertyData(e->Pdo, &DEVPKEY_Device_DeviceDesc, 0, 0,
                                            sizeof description - sizeof(WCHAR), description, &size,
                                            &type)) ||
        type != DEVPROP_TYPE_STRING)
        RtlStringCbCopyW(description, sizeof description, L"Serial port");
    WCHAR friendly[160];
    RtlStringCbPrintfW(friendly, sizeof friendly, L"%ws (%ws)", description, e->PortName);
    size_t length = 0;
    RtlStringCbLengthW(friendly, sizeof friendly, &length);
    IoSetDevicePropertyData(e->Pdo, &DEVPKEY_Device_FriendlyName, 0, PLUGPLAY_PROPERTY_PERSISTENT,
                            DEVPROP_TYPE_STRING, static_cast<ULONG>(length + sizeof(WCHAR)),
                            friendly);
}

NTSTATUS Name(Extension *e) {
    if (!PortNameParameter(e, e->PortName, sizeof e->PortName, false)) {
        // The UI number's COM name when free, otherwise the next free one.
        ULONG ui = UiNumber(e);
        ULONG number = winsim::ClaimComNumber(ui == MAXULONG ? 0 : ui);
        if (number == 0)
            return STATUS_INSUFFICIENT_RESOURCES;
        RtlStringCbPrintfW(e->PortName, sizeof e->PortName, L"COM%lu", number);
        PortNameParameter(e, e->PortName, sizeof e->PortName, true);
    } else if (ULONG number = ComNumberOf(e->PortName)) {
        winsim::ClaimComNumberExactly(number); // already ours when an earlier start chose it
    }
    NTSTATUS status = winsim::devices::PublishComName(
        e->Pdo, e->DeviceName, e->PortName, e->LinkName, sizeof e->LinkName, &e->Interface);
    if (!NT_SUCCESS(status))
        return status;
    NameForPeople(e);
    KIRQL irql;
    KeAcquireSpinLock(&e->Lock, &irql);
    e->Named = true;
    KeReleaseSpinLock(&e->Lock, irql);
    return STATUS_SUCCESS;
}

// COMn and its SERIALCOMM entry go with the device; late requests fail from now on.
void Unname(Extension *e) {
    KIRQL irql;
    KeAcquireSpinLock(&e->Lock, &irql);
    bool named = e->Named;
    e->Named = false;
    e->Removed = true;
    KeReleaseSpinLock(&e->Lock, irql);
    if (named)
        winsim::devices::WithdrawComName(e->DeviceName, e->LinkName, &e->Interface);
}

// Gives up the IRP: this driver's stack location is reused, no completion routine is set, and
// callers may afterwards use the pointer only as the remove lock's tag.
NTSTATUS PassDown(Extension *e, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(e->Lower, irp);
}

// The line settings a virtual port refuses are kept here, and the modem status is answered here;
// the rest goes down.
bool AnswerLineSettings(Extension *e, PIRP irp, NTSTATUS *status) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    KIRQL irql;
    switch (code) {
        case IOCTL_SERIAL_SET_BAUD_RATE:
            if (in < sizeof(SERIAL_BAUD_RATE)) {
                *status = Finish(irp, STATUS_BUFFER_TOO_SMALL);
                return true;
            }
            KeAcquireSpinLock(&e->Lock, &irql);
            e->Baud = *static_cast<PSERIAL_BAUD_RATE>(buffer);
            KeReleaseSpinLock(&e->Lock, irql);
            *status = Finish(irp, STATUS_SUCCESS);
            return true;
        case IOCTL_SERIAL_SET_LINE_CONTROL:
            if (in < sizeof(SERIAL_LINE_CONTROL)) {
                *status = Finish(irp, STATUS_BUFFER_TOO_SMALL);
                return true;
            }
            KeAcquireSpinLock(&e->Lock, &irql);
            e->LineControl = *static_cast<PSERIAL_LINE_CONTROL>(buffer);
            KeReleaseSpinLock(&e->Lock, irql);
            *status = Finish(irp, STATUS_SUCCESS);
            return true;
        case IOCTL_SERIAL_GET_BAUD_RATE:
        case IOCTL_SERIAL_GET_LINE_CONTROL: {
            ULONG size = code == IOCTL_SERIAL_GET_BAUD_RATE ? sizeof(SERIAL_BAUD_RATE)
                                                            : sizeof(SERIAL_LINE_CONTROL);
            if (out < size) {
                *status = Finish(irp, STATUS_BUFFER_TOO_SMALL);
                return true;
            }
            KeAcquireSpinLock(&e->Lock, &irql);
            if (code == IOCTL_SERIAL_GET_BAUD_RATE)
                *static_cast<PSERIAL_BAUD_RATE>(buffer) = e->Baud;
            else
                *static_cast<PSERIAL_LINE_CONTROL>(buffer) = e->LineControl;
            KeReleaseSpinLock(&e->Lock, irql);
            *status = Finish(irp, STATUS_SUCCESS, size);
            return true;
        }
        case IOCTL_SERIAL_GET_MODEMSTATUS: {
            // The lines a virtual port presents, as a port function driver that emulates them
            // reports them: the far end is always there (CTS, DSR and carrier on, no ring).
            if (out < sizeof(ULONG)) {
                *status = Finish(irp, STATUS_BUFFER_TOO_SMALL);
                return true;
            }
            *static_cast<PULONG>(buffer) = SERIAL_MSR_CTS | SERIAL_MSR_DSR | SERIAL_MSR_DCD;
            *status = Finish(irp, STATUS_SUCCESS, sizeof(ULONG));
            return true;
        }
        default:
            return false;
    }
}

NTSTATUS DispatchRequest(PDEVICE_OBJECT device, PIRP irp) {
    Extension *e = ExtensionOf(device);
    // Read up front, because the stack location must not be touched once the IRP is completed or
    // passed on.
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    // Fails once DispatchPnp has begun its final wait for the lock; nothing was acquired then, so
    // that path completes the request without a release.
    NTSTATUS status = IoAcquireRemoveLock(&e->RemoveLock, irp);
    if (!NT_SUCCESS(status))
        return Finish(irp, status);
    KIRQL irql;
    KeAcquireSpinLock(&e->Lock, &irql);
    bool removed = e->Removed;
    KeReleaseSpinLock(&e->Lock, irql);
    // After removal only the closing of handles still goes down.
    if (removed && major != IRP_MJ_CLEANUP && major != IRP_MJ_CLOSE) {
        status = Finish(irp, STATUS_DELETE_PENDING);
    } else if (major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE) {
        // Counted once the port below has answered: an open it refuses holds nothing.
        status = ForwardAndWait(e, irp);
        if (NT_SUCCESS(status)) {
            KeAcquireSpinLock(&e->Lock, &irql);
            if (major == IRP_MJ_CREATE)
                ++e->Opens;
            else
                --e->Opens;
            KeReleaseSpinLock(&e->Lock, irql);
        }
        // Finish overwrites the information field, so the lower driver's value is passed back in.
        Finish(irp, status, irp->IoStatus.Information);
    } else if (!(major == IRP_MJ_DEVICE_CONTROL && AnswerLineSettings(e, irp, &status)))
        status = PassDown(e, irp);
    IoReleaseRemoveLock(&e->RemoveLock, irp);
    return status;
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
                status = Name(e);
            Finish(irp, status, irp->IoStatus.Information);
            IoReleaseRemoveLock(&e->RemoveLock, irp);
            return status;
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE: {
            KIRQL irql;
            KeAcquireSpinLock(&e->Lock, &irql);
            bool open = e->Opens != 0;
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
            Unname(e);
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case IRP_MN_REMOVE_DEVICE:
            Unname(e);
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoReleaseRemoveLockAndWait(&e->RemoveLock, irp);
            status = PassDown(e, irp);
            IoDetachDevice(e->Lower);
            RtlFreeUnicodeString(&e->Interface);
            winsim::devices::NumberedDeviceDeleted(&g_numbers, e->DeviceName, L"\\Device\\Plover");
            IoDeleteDevice(device);
            return status;
        default:
            break;
    }
    status = PassDown(e, irp);
    IoReleaseRemoveLock(&e->RemoveLock, irp);
    return status;
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    // Must come while the IRP's current stack location is still this driver's, so before the skip.
    // Systems before Vista send the next power request only after this call.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ExtensionOf(device)->Lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    WCHAR name[32];
    NTSTATUS status =
        winsim::devices::CreateNumberedDevice(driver, L"\\Device\\Plover", sizeof(Extension), FALSE,
                                              name, sizeof name, &device, &g_numbers);
    if (!NT_SUCCESS(status))
        return status;
    Extension *e = ExtensionOf(device);
    RtlZeroMemory(e, sizeof *e);
    e->Self = device;
    e->Pdo = pdo;
    RtlStringCbCopyW(e->DeviceName, sizeof e->DeviceName, name);
    KeInitializeSpinLock(&e->Lock);
    IoInitializeRemoveLock(&e->RemoveLock, kTag, 0, 0);
    e->Baud.BaudRate = 9600;
    e->LineControl = {STOP_BIT_1, NO_PARITY, 8};
    e->Lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (e->Lower == nullptr) {
        winsim::devices::NumberedDeviceDeleted(&g_numbers, e->DeviceName, L"\\Device\\Plover");
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    // Reads and writes reach the port with a system buffer; power as pageable as below.
    device->Flags |= DO_BUFFERED_IO | (e->Lower->Flags & DO_POWER_PAGABLE);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Nothing to release, as each device is deleted by its remove request, but without an unload
// routine the driver could not be unloaded.
void Unload(PDRIVER_OBJECT) {}

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverUnload = Unload;
    driver->DriverExtension->AddDevice = AddDevice;
    InterlockedExchange64(&g_numbers.State, 0);
    for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
        driver->MajorFunction[major] = DispatchRequest;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    return STATUS_SUCCESS;
}
