// The test driver behind programs' device I/O, \Device\Win32Test, and the fixture that loads it,
// holds its requests and completes them as the driver would from its own thread.
#pragma once

#include "win32_fixture.h"
#include "wide.h"
#include "status.h"

#include <wdmsec.h>
#include <ntifs.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

// ---------------------------------------------------------------------------------------------
// The test's driver: one device, \Device\Win32Test, reached by programs as \\.\Win32Test.

constexpr ULONG Ioctl(ULONG function, ULONG method, ULONG access = FILE_ANY_ACCESS) {
    // CTL_CODE packs the device type at bit 16, the access at bit 14, the function at bit 2 and
    // the method in the low two bits. Ioctl(0x810, METHOD_BUFFERED, FILE_WRITE_ACCESS) is
    // therefore 0x220000 + 0x8000 + 0x2040 = 0x22A040. The access a handle must have travels
    // inside the code itself.
    return CTL_CODE(FILE_DEVICE_UNKNOWN, function, method, access);
}
// Output byte i is input byte i + 1 (in-direct: the driver only records what it was given).
constexpr ULONG kEchoBase = 0x800; // + method
// DispatchControl answers this code and kNeedsRead with plain success. They differ in their access
// bits, which are compared with the handle's rights before the driver is called.
constexpr ULONG kNeedsWrite = Ioctl(0x810, METHOD_BUFFERED, FILE_WRITE_ACCESS);
constexpr ULONG kNeedsRead = Ioctl(0x811, METHOD_BUFFERED, FILE_READ_ACCESS);
// Input: the status and byte count to complete with.
constexpr ULONG kCompleteWith = Ioctl(0x812, METHOD_BUFFERED);
// Stays pending on Extension::Held until CompleteHeld or a cancellation ends it.
constexpr ULONG kHold = Ioctl(0x813, METHOD_BUFFERED);
// Starts a system thread and waits for its end; input: ULONG, nonzero for OBJ_KERNEL_HANDLE.
constexpr ULONG kStartThread = Ioctl(0x814, METHOD_BUFFERED);

// Immediate has to stay first: a new device extension is filled with zeros, and zero is how Reads
// gets its starting mode.
enum class ReadMode { Immediate, TimeOut, Hold };

// Zero-filled when the device is created, so the counters, lengths and Reads need no code in
// Entry. Loading the driver again makes a new one, and a pointer X() gave before that is stale.
struct Extension {
    KSPIN_LOCK Lock;
    // Linked through the requests' Tail.Overlay.ListEntry and guarded by Lock. Hold appends at the
    // tail, so the head is the oldest request.
    LIST_ENTRY Held; // requests kept pending, cancellable
    // Set once for each request put on Held; a successful wait in WaitHeld resets it.
    KEVENT HeldEvent;
    volatile LONG Requests; // reads, writes and controls that reached the driver
    volatile LONG Cleanups, Closes;
    ReadMode Reads;
    UCHAR Data[64]; // what the last write stored
    ULONG DataLength;
    UCHAR Seen[64]; // what the last in-direct control carried
    ULONG SeenLength;
};

// Entry reads these while the driver loads, so a change takes effect at the next Load and not on a
// device that already exists.
struct Settings {
    ULONG Flags = DO_BUFFERED_IO;
    const wchar_t *Sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
};
Settings g_settings;
// Entry sets this as its last step. X() without an argument, and the fixture helpers built on it,
// work only after a successful Load.
PDEVICE_OBJECT g_device;

Extension *X(PDEVICE_OBJECT device = g_device) {
    return static_cast<Extension *>(device->DeviceExtension);
}

// Returns the status it was given, so a dispatch routine can complete and return in one statement.
// The value comes from the parameter because the request may be freed as soon as IoCompleteRequest
// is called and must not be read again.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Empty transfers come with no buffer at all.
void CopyBytes(void *to, const void *from, size_t n) {
    // memcpy with a null pointer is undefined even for zero bytes.
    if (n)
        memcpy(to, from, n);
}

// The buffer of a read or write, as the device's transfer flags deliver it.
PUCHAR TransferBuffer(PDEVICE_OBJECT device, PIRP irp) {
    // The I/O manager copies between this buffer and the program's, so it can be used from any
    // thread, as CompleteHeld does.
    if (device->Flags & DO_BUFFERED_IO)
        return static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    // The MDL describes the program's own locked pages. A transfer of zero bytes has no MDL, hence
    // the null result, which CopyBytes accepts when its count is zero.
    if (device->Flags & DO_DIRECT_IO)
        return irp->MdlAddress ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(
                                     irp->MdlAddress, NormalPagePriority))
                               : nullptr;
    // With neither flag this is the program's raw address, which means something only in that
    // program's process.
    return static_cast<PUCHAR>(irp->UserBuffer);
}

// IoCancelIrp calls this with the system cancel spin lock held. The entry is certain to be on Held
// by the time Lock is acquired, because Hold keeps Lock from setting this routine until it has
// inserted the request.
VOID CancelHeld(PDEVICE_OBJECT device, PIRP irp) {
    // Released first, so the two spin locks are never held together; CancelIrql restores the level
    // saved when the cancel lock was taken.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&X(device)->Lock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&X(device)->Lock, irql);
    // Completed after Lock is released, since completion can run code outside this driver.
    Complete(irp, STATUS_CANCELLED);
}

// Parks a request until CompleteHeld or CancelHeld finishes it. Whichever of them gets the cancel
// routine out of the request owns its completion, so it is completed once.
NTSTATUS Hold(PDEVICE_OBJECT device, PIRP irp) {
    Extension *x = X(device);
    KIRQL irql;
    KeAcquireSpinLock(&x->Lock, &irql);
    IoSetCancelRoutine(irp, CancelHeld);
    // The request may have been cancelled before the routine was set. If the exchange returns the
    // routine, nobody else will call it and the request is completed here. If it returns null,
    // CancelHeld is already on its way and waiting for Lock, so the request must still be inserted
    // for it to remove.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        KeReleaseSpinLock(&x->Lock, irql);
        return Complete(irp, STATUS_CANCELLED);
    }
    // Marked before Lock is released: from then on another thread may complete the request, and it
    // may not be touched here.
    IoMarkIrpPending(irp);
    InsertTailList(&x->Held, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&x->Lock, irql);
    // Signalled after the insertion, so a thread woken by WaitHeld finds the request on the list.
    KeSetEvent(&x->HeldEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

NTSTATUS DispatchReadWrite(PDEVICE_OBJECT device, PIRP irp) {
    Extension *x = X(device);
    // Counted before any check, so held and refused requests count too, while those stopped before
    // the driver do not.
    InterlockedIncrement(&x->Requests);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PUCHAR buffer = TransferBuffer(device, irp);
    if (stack->MajorFunction == IRP_MJ_WRITE) {
        ULONG length = stack->Parameters.Write.Length;
        // Refused before anything is copied, so the previous write's data stays. 64 bytes fit, 65
        // do not.
        if (length > sizeof x->Data)
            return Complete(irp, STATUS_INVALID_PARAMETER);
        CopyBytes(x->Data, buffer, length);
        x->DataLength = length;
        return Complete(irp, STATUS_SUCCESS, length);
    }
    if (x->Reads == ReadMode::Hold)
        return Hold(device, irp);
    ULONG length = stack->Parameters.Read.Length;
    // The smaller of the room and the stored data: after "hello", a 16-byte read gets 5 bytes and
    // a 0-byte read gets none. Reading does not use the data up.
    ULONG n = length < x->DataLength ? length : x->DataLength;
    CopyBytes(buffer, x->Data, n);
    // A serial port's read ends with what has come when its time-out expires.
    return Complete(irp, x->Reads == ReadMode::TimeOut ? STATUS_TIMEOUT : STATUS_SUCCESS, n);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
    Extension *x = X(device);
    InterlockedIncrement(&x->Requests);
    auto &p = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
    ULONG method = METHOD_FROM_CTL_CODE(p.IoControlCode);
    // The echo codes use function 0x800 + method, so rebuilding the code from its own method bits
    // recognises all four with one comparison. For METHOD_NEITHER, 3, that is function 0x803.
    // kHold has method 0, is compared with function 0x800, does not match and goes on to the
    // switch.
    if (p.IoControlCode == Ioctl(kEchoBase + method, method)) {
        auto *system = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
        PUCHAR mdl = irp->MdlAddress ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(
                                           irp->MdlAddress, NormalPagePriority))
                                     : nullptr;
        // Both buffers are input here. They are stored one after the other, so "abcd" and
        // "12345678" become twelve bytes in Seen, and no byte count is reported.
        if (method == METHOD_IN_DIRECT) {
            CopyBytes(x->Seen, system, p.InputBufferLength);
            CopyBytes(x->Seen + p.InputBufferLength, mdl, p.OutputBufferLength);
            x->SeenLength = p.InputBufferLength + p.OutputBufferLength;
            return Complete(irp, STATUS_SUCCESS);
        }
        // Each method delivers its buffers in a different place. For METHOD_BUFFERED, in and out
        // are the same system buffer, which works because each byte is read before it is
        // overwritten.
        PUCHAR in = method == METHOD_NEITHER ? static_cast<PUCHAR>(p.Type3InputBuffer) : system;
        PUCHAR out = method == METHOD_BUFFERED  ? system
                     : method == METHOD_NEITHER ? static_cast<PUCHAR>(irp->UserBuffer)
                                                : mdl;
        ULONG n =
            p.InputBufferLength < p.OutputBufferLength ? p.InputBufferLength : p.OutputBufferLength;
        // With no buffers n is 0 and the null pointers are never used.
        for (ULONG i = 0; i < n; ++i)
            out[i] = static_cast<UCHAR>(in[i] + 1);
        return Complete(irp, STATUS_SUCCESS, n);
    }
    switch (p.IoControlCode) {
        case kNeedsRead:
        case kNeedsWrite:
            return Complete(irp, STATUS_SUCCESS);
        case kHold:
            return Hold(device, irp);
        case kCompleteWith: {
            // The first ULONG is the status and the second the byte count, so {STATUS_TIMEOUT, 2}
            // completes as a success of two bytes.
            auto *in = static_cast<ULONG *>(irp->AssociatedIrp.SystemBuffer);
            return Complete(irp, static_cast<NTSTATUS>(in[0]), in[1]);
        }
        case kStartThread: {
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
            bool kernelHandle = *static_cast<ULONG *>(irp->AssociatedIrp.SystemBuffer) != 0;
            HANDLE thread;
            // With null attributes the new handle belongs to the current process, here the calling
            // program, instead of the kernel. That is the case the verifier test provokes.
            NTSTATUS status = PsCreateSystemThread(
                &thread, THREAD_ALL_ACCESS, kernelHandle ? &attributes : nullptr, nullptr, nullptr,
                [](PVOID) {}, nullptr);
            if (NT_SUCCESS(status)) {
                // The thread's body is empty, so the wait is short. It ensures that the thread has
                // ended before the control completes.
                ZwWaitForSingleObject(thread, FALSE, nullptr);
                ZwClose(thread);
            }
            return Complete(irp, status);
        }
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Serves create, cleanup and close; create succeeds without being counted.
NTSTATUS DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp) {
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_CLEANUP)
        InterlockedIncrement(&X(device)->Cleanups);
    if (major == IRP_MJ_CLOSE)
        InterlockedIncrement(&X(device)->Closes);
    return Complete(irp, STATUS_SUCCESS);
}

// The link goes first, so that it never names a device that is already gone.
VOID Unload(PDRIVER_OBJECT driver) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, L"\\DosDevices\\Win32Test");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->DriverUnload = Unload;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\Device\\Win32Test");
    UNICODE_STRING sddl;
    // The string is read only now, at load time; it becomes the device's security descriptor and
    // decides who can open it.
    RtlInitUnicodeString(&sddl, g_settings.Sddl);
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDeviceSecure(driver, sizeof(Extension), &name, FILE_DEVICE_UNKNOWN,
                                           FILE_DEVICE_SECURE_OPEN, FALSE, &sddl, nullptr, &device);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, L"\\DosDevices\\Win32Test");
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        // A driver whose entry fails is not unloaded through DriverUnload, so the device has to be
        // deleted here.
        IoDeleteDevice(device);
        return status;
    }
    Extension *x = X(device);
    // The lock, list and event must be ready before the device accepts opens, which clearing
    // DO_DEVICE_INITIALIZING allows.
    KeInitializeSpinLock(&x->Lock);
    InitializeListHead(&x->Held);
    KeInitializeEvent(&x->HeldEvent, SynchronizationEvent, FALSE);
    // These flags choose what TransferBuffer returns for reads and writes; control codes carry
    // their own method and ignore them.
    device->Flags |= g_settings.Flags;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    g_device = device;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------

class DeviceIoTest : public Win32Test {
protected:
    // driver_ is null when the test loaded nothing. The settings return to their defaults, so one
    // test's transfer flags do not reach the next.
    void TearDown() override {
        if (driver_) {
            EXPECT_STATUS(winsim::io::UnloadDriver(driver_), STATUS_SUCCESS);
        }
        g_settings = {};
        Win32Test::TearDown();
    }
    // Can be called repeatedly in a test: the old driver is unloaded first, and the new device
    // starts with zeroed counters. The flags must be stored before CreateDriver, as Entry reads
    // them.
    void Load(ULONG flags = DO_BUFFERED_IO) {
        if (driver_) {
            ASSERT_STATUS(winsim::io::UnloadDriver(driver_), STATUS_SUCCESS);
        }
        g_settings.Flags = flags;
        ASSERT_STATUS(winsim::io::CreateDriver(u"Win32Test", Entry, &driver_), STATUS_SUCCESS);
    }
    // The share mode is 0, yet several handles can be open at once, because the driver accepts
    // every create without checking sharing.
    static HANDLE Open(DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD flags = 0,
                       const wchar_t *path = L"\\\\.\\Win32Test") {
        return CreateFileW(path, access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    }
    // Waits for a request to arrive on Held. The comparison is with STATUS_SUCCESS because
    // STATUS_TIMEOUT also counts as a success for NT_SUCCESS. The time limit turns a request that
    // never arrives into a failed test instead of a hang.
    static bool WaitHeld() {
        LARGE_INTEGER timeout = Milliseconds(10000);
        return KeWaitForSingleObject(&X()->HeldEvent, Executive, KernelMode, FALSE, &timeout) ==
               STATUS_SUCCESS;
    }
    // Completes the oldest held request, as the driver would from its own thread, with `data`
    // as a read's bytes.
    static void CompleteHeld(NTSTATUS status, const std::string &data = "") {
        Extension *x = X();
        KIRQL irql;
        KeAcquireSpinLock(&x->Lock, &irql);
        ASSERT_FALSE(IsListEmpty(&x->Held));
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&x->Held), IRP, Tail.Overlay.ListEntry);
        // Taking the cancel routine out claims the request. Null means a cancellation has claimed
        // it already.
        bool mine = IoSetCancelRoutine(irp, nullptr) != nullptr;
        KeReleaseSpinLock(&x->Lock, irql);
        ASSERT_TRUE(mine);
        // The request is off the list and can no longer be cancelled, so the copy and the
        // completion need no lock. The size of data becomes the byte count; with empty data the
        // buffer is not touched.
        CopyBytes(TransferBuffer(g_device, irp), data.data(), data.size());
        Complete(irp, status, data.size());
    }
    static size_t HeldCount() {
        KIRQL irql;
        KeAcquireSpinLock(&X()->Lock, &irql);
        size_t n = 0;
        // The list is circular and ends at its own head. Lock is held for the whole walk, as a
        // cancellation could unlink an entry under it.
        for (PLIST_ENTRY e = X()->Held.Flink; e != &X()->Held; e = e->Flink)
            ++n;
        KeReleaseSpinLock(&X()->Lock, irql);
        return n;
    }

    PDRIVER_OBJECT driver_ = nullptr;
};

// Reads atomically what the driver increments with InterlockedIncrement, possibly on another
// thread.
LONG Count(volatile LONG &counter) {
    return __atomic_load_n(&counter, __ATOMIC_SEQ_CST);
}

// Takes the length from n, so the bytes need no terminating NUL.
std::string Text(const void *bytes, size_t n) {
    return std::string(static_cast<const char *>(bytes), n);
}

} // namespace
