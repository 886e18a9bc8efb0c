// Programs' I/O on a device through the Win32 calls: opens and their security, the four
// control methods, buffered and direct reads and writes, overlapped requests, cancellation and
// the errors the calls report.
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
    return CTL_CODE(FILE_DEVICE_UNKNOWN, function, method, access);
}
// Output byte i is input byte i + 1 (in-direct: the driver only records what it was given).
constexpr ULONG kEchoBase = 0x800; // + method
constexpr ULONG kNeedsWrite = Ioctl(0x810, METHOD_BUFFERED, FILE_WRITE_ACCESS);
constexpr ULONG kNeedsRead = Ioctl(0x811, METHOD_BUFFERED, FILE_READ_ACCESS);
// Input: the status and byte count to complete with.
constexpr ULONG kCompleteWith = Ioctl(0x812, METHOD_BUFFERED);
constexpr ULONG kHold = Ioctl(0x813, METHOD_BUFFERED);
// Starts a system thread and waits for its end; input: ULONG, nonzero for OBJ_KERNEL_HANDLE.
constexpr ULONG kStartThread = Ioctl(0x814, METHOD_BUFFERED);

enum class ReadMode { Immediate, TimeOut, Hold };

struct Extension {
    KSPIN_LOCK Lock;
    LIST_ENTRY Held; // requests kept pending, cancellable
    KEVENT HeldEvent;
    volatile LONG Requests; // reads, writes and controls that reached the driver
    volatile LONG Cleanups, Closes;
    ReadMode Reads;
    UCHAR Data[64]; // what the last write stored
    ULONG DataLength;
    UCHAR Seen[64]; // what the last in-direct control carried
    ULONG SeenLength;
};

struct Settings {
    ULONG Flags = DO_BUFFERED_IO;
    const wchar_t *Sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
};
Settings g_settings;
PDEVICE_OBJECT g_device;

Extension *X(PDEVICE_OBJECT device = g_device) {
    return static_cast<Extension *>(device->DeviceExtension);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Empty transfers come with no buffer at all.
void CopyBytes(void *to, const void *from, size_t n) {
    if (n)
        memcpy(to, from, n);
}

// The buffer of a read or write, as the device's transfer flags deliver it.
PUCHAR TransferBuffer(PDEVICE_OBJECT device, PIRP irp) {
    if (device->Flags & DO_BUFFERED_IO)
        return static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (device->Flags & DO_DIRECT_IO)
        return irp->MdlAddress ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(
                                     irp->MdlAddress, NormalPagePriority))
                               : nullptr;
    return static_cast<PUCHAR>(irp->UserBuffer);
}

VOID CancelHeld(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&X(device)->Lock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&X(device)->Lock, irql);
    Complete(irp, STATUS_CANCELLED);
}

NTSTATUS Hold(PDEVICE_OBJECT device, PIRP irp) {
    Extension *x = X(device);
    KIRQL irql;
    KeAcquireSpinLock(&x->Lock, &irql);
    IoSetCancelRoutine(irp, CancelHeld);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        KeReleaseSpinLock(&x->Lock, irql);
        return Complete(irp, STATUS_CANCELLED);
    }
    IoMarkIrpPending(irp);
    InsertTailList(&x->Held, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&x->Lock, irql);
    KeSetEvent(&x->HeldEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

NTSTATUS DispatchReadWrite(PDEVICE_OBJECT device, PIRP irp) {
    Extension *x = X(device);
    InterlockedIncrement(&x->Requests);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PUCHAR buffer = TransferBuffer(device, irp);
    if (stack->MajorFunction == IRP_MJ_WRITE) {
        ULONG length = stack->Parameters.Write.Length;
        if (length > sizeof x->Data)
            return Complete(irp, STATUS_INVALID_PARAMETER);
        CopyBytes(x->Data, buffer, length);
        x->DataLength = length;
        return Complete(irp, STATUS_SUCCESS, length);
    }
    if (x->Reads == ReadMode::Hold)
        return Hold(device, irp);
    ULONG length = stack->Parameters.Read.Length;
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
    if (p.IoControlCode == Ioctl(kEchoBase + method, method)) {
        auto *system = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
        PUCHAR mdl = irp->MdlAddress ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(
                                           irp->MdlAddress, NormalPagePriority))
                                     : nullptr;
        if (method == METHOD_IN_DIRECT) {
            CopyBytes(x->Seen, system, p.InputBufferLength);
            CopyBytes(x->Seen + p.InputBufferLength, mdl, p.OutputBufferLength);
            x->SeenLength = p.InputBufferLength + p.OutputBufferLength;
            return Complete(irp, STATUS_SUCCESS);
        }
        PUCHAR in = method == METHOD_NEITHER ? static_cast<PUCHAR>(p.Type3InputBuffer) : system;
        PUCHAR out = method == METHOD_BUFFERED  ? system
                     : method == METHOD_NEITHER ? static_cast<PUCHAR>(irp->UserBuffer)
                                                : mdl;
        ULONG n =
            p.InputBufferLength < p.OutputBufferLength ? p.InputBufferLength : p.OutputBufferLength;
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
            auto *in = static_cast<ULONG *>(irp->AssociatedIrp.SystemBuffer);
            return Complete(irp, static_cast<NTSTATUS>(in[0]), in[1]);
        }
        case kStartThread: {
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
            bool kernelHandle = *static_cast<ULONG *>(irp->AssociatedIrp.SystemBuffer) != 0;
            HANDLE thread;
            NTSTATUS status = PsCreateSystemThread(
                &thread, THREAD_ALL_ACCESS, kernelHandle ? &attributes : nullptr, nullptr, nullptr,
                [](PVOID) {}, nullptr);
            if (NT_SUCCESS(status)) {
                ZwWaitForSingleObject(thread, FALSE, nullptr);
                ZwClose(thread);
            }
            return Complete(irp, status);
        }
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp) {
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_CLEANUP)
        InterlockedIncrement(&X(device)->Cleanups);
    if (major == IRP_MJ_CLOSE)
        InterlockedIncrement(&X(device)->Closes);
    return Complete(irp, STATUS_SUCCESS);
}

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
        IoDeleteDevice(device);
        return status;
    }
    Extension *x = X(device);
    KeInitializeSpinLock(&x->Lock);
    InitializeListHead(&x->Held);
    KeInitializeEvent(&x->HeldEvent, SynchronizationEvent, FALSE);
    device->Flags |= g_settings.Flags;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    g_device = device;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------

class DeviceIoTest : public Win32Test {
protected:
    void TearDown() override {
        if (driver_) {
            EXPECT_STATUS(winsim::io::UnloadDriver(driver_), STATUS_SUCCESS);
        }
        g_settings = {};
        Win32Test::TearDown();
    }
    void Load(ULONG flags = DO_BUFFERED_IO) {
        if (driver_) {
            ASSERT_STATUS(winsim::io::UnloadDriver(driver_), STATUS_SUCCESS);
        }
        g_settings.Flags = flags;
        ASSERT_STATUS(winsim::io::CreateDriver(u"Win32Test", Entry, &driver_), STATUS_SUCCESS);
    }
    static HANDLE Open(DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD flags = 0,
                       const wchar_t *path = L"\\\\.\\Win32Test") {
        return CreateFileW(path, access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    }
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
        bool mine = IoSetCancelRoutine(irp, nullptr) != nullptr;
        KeReleaseSpinLock(&x->Lock, irql);
        ASSERT_TRUE(mine);
        CopyBytes(TransferBuffer(g_device, irp), data.data(), data.size());
        Complete(irp, status, data.size());
    }
    static size_t HeldCount() {
        KIRQL irql;
        KeAcquireSpinLock(&X()->Lock, &irql);
        size_t n = 0;
        for (PLIST_ENTRY e = X()->Held.Flink; e != &X()->Held; e = e->Flink)
            ++n;
        KeReleaseSpinLock(&X()->Lock, irql);
        return n;
    }

    PDRIVER_OBJECT driver_ = nullptr;
};

LONG Count(volatile LONG &counter) {
    return __atomic_load_n(&counter, __ATOMIC_SEQ_CST);
}

std::string Text(const void *bytes, size_t n) {
    return std::string(static_cast<const char *>(bytes), n);
}

TEST_F(DeviceIoTest, OpensReachTheDeviceByItsWin32Names) {
    Load();
    for (const wchar_t *path : {L"\\\\.\\Win32Test", L"\\\\?\\Win32Test", L"\\\\.\\win32test"}) {
        LONG cleanups = Count(X()->Cleanups);
        HANDLE h = Open(GENERIC_READ, 0, path);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << Utf8(path) << " error " << GetLastError();
        EXPECT_EQ(Count(X()->Cleanups), cleanups);
        EXPECT_TRUE(CloseHandle(h));
        // The last handle's close sends cleanup, and with no request left, close.
        EXPECT_EQ(Count(X()->Cleanups), cleanups + 1);
        EXPECT_EQ(Count(X()->Closes), cleanups + 1);
    }
    EXPECT_EQ(Count(X()->Closes), 3);

    const struct {
        const wchar_t *Path;
        DWORD Disposition;
        DWORD Error;
    } bad[] = {
        {L"\\\\.\\NoSuchDevice", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {L"\\\\.\\Win32Test", 0, ERROR_INVALID_PARAMETER},
        {L"\\\\.\\Win32Test", 6, ERROR_INVALID_PARAMETER},
    };
    for (const auto &b : bad) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateFileW(b.Path, GENERIC_READ, 0, nullptr, b.Disposition, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), b.Error) << Utf8(b.Path);
    }
}

TEST_F(DeviceIoTest, DeviceSecurityDecidesWhoOpens) {
    Load();
    const struct {
        winsim::UserKind User;
        DWORD Access;
        DWORD Error; // ERROR_SUCCESS: the open succeeds
    } cases[] = {
        {winsim::UserKind::AdministratorElevated, GENERIC_READ | GENERIC_WRITE, ERROR_SUCCESS},
        {winsim::UserKind::AdministratorUnelevated, GENERIC_READ, ERROR_ACCESS_DENIED},
        {winsim::UserKind::StandardUser, GENERIC_READ, ERROR_ACCESS_DENIED},
        // Even an open for no access at all asks to wait on the handle and read attributes.
        {winsim::UserKind::StandardUser, 0, ERROR_ACCESS_DENIED},
    };
    for (const auto &c : cases) {
        winsim::SetProgramUser(c.User);
        SetLastError(ERROR_SUCCESS);
        HANDLE h = Open(c.Access);
        EXPECT_EQ(GetLastError(), c.Error) << static_cast<int>(c.User);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.Error == ERROR_SUCCESS);
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    EXPECT_EQ(Count(X()->Closes), 1);
}

TEST_F(DeviceIoTest, ControlMethodsCarryTheirData) {
    Load();
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (ULONG method : {METHOD_BUFFERED, METHOD_IN_DIRECT, METHOD_OUT_DIRECT, METHOD_NEITHER}) {
        char in[] = "abcd";
        char out[] = "12345678";
        DWORD bytes = 99;
        ASSERT_TRUE(
            DeviceIoControl(h, Ioctl(kEchoBase + method, method), in, 4, out, 8, &bytes, nullptr))
            << "method " << method << " error " << GetLastError();
        if (method == METHOD_IN_DIRECT) {
            // The output buffer is a second input, which the driver reads in place.
            EXPECT_EQ(bytes, 0u);
            EXPECT_EQ(Text(X()->Seen, X()->SeenLength), "abcd12345678");
            EXPECT_EQ(Text(out, 8), "12345678");
        } else {
            EXPECT_EQ(bytes, 4u) << "method " << method;
            EXPECT_EQ(Text(out, 8), "bcde5678") << "method " << method;
        }
    }
    // No buffers at all.
    DWORD bytes = 99;
    EXPECT_TRUE(DeviceIoControl(h, Ioctl(kEchoBase, METHOD_BUFFERED), nullptr, 0, nullptr, 0,
                                &bytes, nullptr));
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(DeviceIoTest, ReadsAndWritesCarryTheirDataForEachTransferKind) {
    for (ULONG flags : {ULONG(DO_BUFFERED_IO), ULONG(DO_DIRECT_IO), 0u}) {
        Load(flags);
        HANDLE h = Open();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD bytes = 0;
        EXPECT_TRUE(WriteFile(h, "hello", 5, &bytes, nullptr));
        EXPECT_EQ(bytes, 5u);
        EXPECT_EQ(Text(X()->Data, X()->DataLength), "hello");
        char buffer[16] = {};
        EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &bytes, nullptr));
        EXPECT_EQ(Text(buffer, bytes), "hello") << "flags " << flags;
        // Nothing to transfer still reaches the driver.
        EXPECT_TRUE(ReadFile(h, buffer, 0, &bytes, nullptr));
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(Count(X()->Requests), 3);
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST_F(DeviceIoTest, TimedOutReadSucceedsWithFewerBytes) {
    Load();
    X()->Reads = ReadMode::TimeOut;
    memcpy(X()->Data, "abc", 3);
    X()->DataLength = 3;
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buffer[10];
    DWORD bytes = 0;
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &bytes, nullptr));
    EXPECT_EQ(Text(buffer, bytes), "abc");
    EXPECT_TRUE(CloseHandle(h));

    h = Open(GENERIC_READ, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED overlapped{};
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, nullptr, &overlapped));
    EXPECT_TRUE(HasOverlappedIoCompleted(&overlapped));
    EXPECT_TRUE(GetOverlappedResult(h, &overlapped, &bytes, FALSE));
    EXPECT_EQ(bytes, 3u);
    EXPECT_TRUE(CloseHandle(h));
}

// The dispatcher object a wait on a program's event or file handle blocks on.
PVOID WaitableOf(HANDLE handle, PVOID *object) {
    EXPECT_STATUS(
        ObReferenceObjectByHandle(handle, SYNCHRONIZE, nullptr, UserMode, object, nullptr),
        STATUS_SUCCESS);
    return winsim::ke::ObTypeOf(*object) == winsim::io::FileObjectType
               ? &static_cast<PFILE_OBJECT>(*object)->Event
               : *object;
}

TEST_F(DeviceIoTest, OverlappedReadPendsUntilTheDriverCompletesIt) {
    Load();
    X()->Reads = ReadMode::Hold;
    HANDLE h = Open(GENERIC_READ, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // With an event of its own, or through the file's event when it has none; twice, as each
    // request starts from a cleared event.
    for (bool ownEvent : {true, false, true, false}) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = ownEvent ? CreateEventW(nullptr, TRUE, TRUE, nullptr) : nullptr;
        HANDLE waitHandle = ownEvent ? overlapped.hEvent : h;
        char buffer[8] = {};
        DWORD bytes = 99;
        EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &bytes, &overlapped));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
        EXPECT_EQ(bytes, 0u);
        EXPECT_FALSE(HasOverlappedIoCompleted(&overlapped));
        EXPECT_FALSE(GetOverlappedResult(h, &overlapped, &bytes, FALSE));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
        EXPECT_EQ(WaitForSingleObject(waitHandle, 0), WAIT_TIMEOUT);

        // The driver completes the read once the program waits for it.
        PVOID object;
        PVOID waitable = WaitableOf(waitHandle, &object);
        std::thread driver([waitable] {
            while (winsim::WaitingThreads(waitable) == 0)
                std::this_thread::yield();
            CompleteHeld(STATUS_SUCCESS, "late");
        });
        EXPECT_TRUE(GetOverlappedResult(h, &overlapped, &bytes, TRUE));
        driver.join();
        ObDereferenceObject(object);
        EXPECT_EQ(Text(buffer, bytes), "late");
        EXPECT_EQ(WaitForSingleObject(waitHandle, 0), WAIT_OBJECT_0);
        if (ownEvent) {
            EXPECT_TRUE(CloseHandle(overlapped.hEvent));
        }
    }
    EXPECT_TRUE(CloseHandle(h));
}

// Without an OVERLAPPED the call returns when the request is done, on either kind of handle.
TEST_F(DeviceIoTest, ReadWithoutOverlappedWaitsForThePendingRequest) {
    Load();
    X()->Reads = ReadMode::Hold;
    for (DWORD flags : {0u, DWORD(FILE_FLAG_OVERLAPPED)}) {
        HANDLE h = Open(GENERIC_READ, flags);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        char buffer[8] = {};
        DWORD bytes = 0;
        BOOL ok = FALSE;
        std::thread program([&] { ok = ReadFile(h, buffer, sizeof buffer, &bytes, nullptr); });
        ASSERT_TRUE(WaitHeld());
        CompleteHeld(STATUS_SUCCESS, "data");
        program.join();
        EXPECT_TRUE(ok);
        EXPECT_EQ(Text(buffer, bytes), "data");
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST_F(DeviceIoTest, CancelIoCancelsTheCallingThreadsRequestsOnly) {
    Load();
    X()->Reads = ReadMode::Hold;
    HANDLE h = Open(GENERIC_READ, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char buffer[8];
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));

    std::thread other([&] { EXPECT_TRUE(CancelIo(h)); });
    other.join();
    EXPECT_EQ(HeldCount(), 1u);
    DWORD bytes;
    EXPECT_FALSE(GetOverlappedResult(h, &overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));

    EXPECT_TRUE(CancelIo(h));
    EXPECT_FALSE(GetOverlappedResult(h, &overlapped, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(HeldCount(), 0u);
    EXPECT_TRUE(CloseHandle(overlapped.hEvent));
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(DeviceIoTest, CancelIoExCancelsOneRequestOrAll) {
    Load();
    HANDLE h = Open(GENERIC_READ, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED first{}, second{}, third{};
    for (OVERLAPPED *o : {&first, &second, &third}) {
        o->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        EXPECT_FALSE(DeviceIoControl(h, kHold, nullptr, 0, nullptr, 0, nullptr, o));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    }
    DWORD bytes;
    EXPECT_TRUE(CancelIoEx(h, &second));
    EXPECT_FALSE(GetOverlappedResult(h, &second, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(HeldCount(), 2u);
    // A request no longer pending is not found.
    EXPECT_FALSE(CancelIoEx(h, &second));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));

    // From another thread, every request on the handle.
    std::thread other([&] { EXPECT_TRUE(CancelIoEx(h, nullptr)); });
    other.join();
    for (OVERLAPPED *o : {&first, &third}) {
        EXPECT_FALSE(GetOverlappedResult(h, o, &bytes, TRUE));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    }
    EXPECT_FALSE(CancelIoEx(h, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
    for (OVERLAPPED *o : {&first, &second, &third})
        EXPECT_TRUE(CloseHandle(o->hEvent));
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(DeviceIoTest, BlockedReadIsAbortedByCancelIoExFromAnotherThread) {
    Load();
    X()->Reads = ReadMode::Hold;
    HANDLE h = Open(GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buffer[8];
    DWORD bytes = 99, error = 0;
    BOOL ok = TRUE;
    std::thread program([&] {
        ok = ReadFile(h, buffer, sizeof buffer, &bytes, nullptr);
        error = GetLastError();
    });
    ASSERT_TRUE(WaitHeld());
    EXPECT_TRUE(CancelIoEx(h, nullptr));
    program.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(DeviceIoTest, AccessTheHandleLacksIsRefusedBeforeTheDriver) {
    Load();
    HANDLE h = Open(GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD bytes;
    EXPECT_TRUE(DeviceIoControl(h, kNeedsRead, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(Count(X()->Requests), 1);
    EXPECT_FALSE(DeviceIoControl(h, kNeedsWrite, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(WriteFile(h, "x", 1, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Count(X()->Requests), 1);
    EXPECT_TRUE(CloseHandle(h));

    h = Open(GENERIC_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DeviceIoControl(h, kNeedsWrite, nullptr, 0, nullptr, 0, &bytes, nullptr));
    char buffer[4];
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Count(X()->Requests), 2);
    EXPECT_TRUE(CloseHandle(h));
}

// Code running for a program is in the program's process: a handle it creates there without
// OBJ_KERNEL_HANDLE would be the program's, and Driver Verifier stops the machine.
TEST_F(DeviceIoTest, WindowsVerifierRequiresKernelHandlesInAProgramsContext) {
    Load();
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ULONG kernelHandle = 1;
    DWORD bytes;
    EXPECT_TRUE(DeviceIoControl(h, kStartThread, &kernelHandle, sizeof kernelHandle, nullptr, 0,
                                &bytes, nullptr));
    kernelHandle = 0;
    EXPECT_DEATH(DeviceIoControl(h, kStartThread, &kernelHandle, sizeof kernelHandle, nullptr, 0,
                                 &bytes, nullptr),
                 "PsCreateSystemThread called in a program's context without OBJ_KERNEL_HANDLE");
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(DeviceIoTest, DriverStatusesBecomeWin32Results) {
    Load();
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE overlappedHandle = Open(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(overlappedHandle, INVALID_HANDLE_VALUE);
    const struct {
        NTSTATUS Status;
        ULONG Information;
        BOOL Result;
        DWORD Error; // when the call fails
        DWORD Bytes;
    } cases[] = {
        {STATUS_SUCCESS, 4, TRUE, 0, 4},
        {STATUS_TIMEOUT, 2, TRUE, 0, 2},
        // A warning fails the call, yet the bytes are reported.
        {STATUS_BUFFER_OVERFLOW, 8, FALSE, ERROR_MORE_DATA, 8},
        {STATUS_INVALID_DEVICE_REQUEST, 0, FALSE, ERROR_INVALID_FUNCTION, 0},
        {STATUS_CANCELLED, 0, FALSE, ERROR_OPERATION_ABORTED, 0},
        {STATUS_NO_SUCH_DEVICE, 0, FALSE, ERROR_FILE_NOT_FOUND, 0},
        {STATUS_DEVICE_DOES_NOT_EXIST, 0, FALSE, ERROR_DEV_NOT_EXIST, 0},
        {STATUS_DELETE_PENDING, 0, FALSE, ERROR_ACCESS_DENIED, 0},
    };
    for (const auto &c : cases) {
        ULONG in[2] = {static_cast<ULONG>(c.Status), c.Information};
        char out[8];
        DWORD bytes = 99;
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(
            DeviceIoControl(h, kCompleteWith, in, sizeof in, out, sizeof out, &bytes, nullptr),
            c.Result)
            << std::hex << c.Status;
        EXPECT_EQ(GetLastError(), c.Result ? DWORD(ERROR_SUCCESS) : c.Error)
            << std::hex << c.Status;
        EXPECT_EQ(bytes, c.Bytes) << std::hex << c.Status;

        // The same through an OVERLAPPED that completes at once.
        OVERLAPPED overlapped{};
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(DeviceIoControl(overlappedHandle, kCompleteWith, in, sizeof in, out, sizeof out,
                                  nullptr, &overlapped),
                  c.Result)
            << std::hex << c.Status;
        EXPECT_EQ(GetLastError(), c.Result ? DWORD(ERROR_SUCCESS) : c.Error)
            << std::hex << c.Status;
    }
    // Not a file: the I/O calls refuse event handles.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes;
    EXPECT_FALSE(DeviceIoControl(event, kNeedsRead, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_EQ(Count(X()->Requests), 2 * static_cast<LONG>(std::size(cases)));
    EXPECT_TRUE(CloseHandle(overlappedHandle));
    EXPECT_TRUE(CloseHandle(h));
}

} // namespace
