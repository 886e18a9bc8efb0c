// Opens: the create, cleanup and close requests and when each comes, what the file object
// holds, exclusivity on the named device, device security and IoGetDeviceObjectPointer.
#include "iodev_fixture.h"
#include "status.h"

#include <windows.h>
#include <wdmsec.h>

#include <atomic>
#include <thread>

namespace {

using OpenTest = IoDeviceTest;

using Majors = std::vector<UCHAR>;

TEST_F(OpenTest, CleanupAtTheLastHandleCloseAtTheLastReference) {
    RequestLog log;
    TestDriver driver(u"OpenOrder");
    PDEVICE_OBJECT device = driver.AddDevice(Recording(log), nullptr, L"\\Device\\OpenOrder");
    HANDLE handle;
    ASSERT_STATUS(OpenHandle(u"\\Device\\OpenOrder", &handle, GENERIC_READ), STATUS_SUCCESS);
    EXPECT_EQ(log.Majors(), Majors{IRP_MJ_CREATE});
    EXPECT_EQ(log.Entries[0].Mode, UserMode);

    // FileOf adds a reference beside the handle's. It keeps the file object alive through both
    // ZwClose calls below, which is what separates the cleanup from the close.
    PFILE_OBJECT file = FileOf(handle);
    EXPECT_EQ(log.Entries[0].File, file);
    EXPECT_EQ(file->Type, 5);
    EXPECT_EQ(file->Size, sizeof(FILE_OBJECT));
    EXPECT_EQ(file->DeviceObject, device);
    // Compared as a whole rather than as a bit, so any further flag on a freshly opened file would
    // fail here.
    EXPECT_EQ(file->Flags, ULONG{FO_SYNCHRONOUS_IO});
    EXPECT_TRUE(file->ReadAccess);
    EXPECT_FALSE(file->WriteAccess);
    EXPECT_EQ(KeReadStateEvent(&file->Event), 0);
    // The device counts file objects, not handles: the count stays 1 with a second handle and
    // after the cleanup, and falls to 0 only with the close.
    EXPECT_EQ(device->ReferenceCount, 1);

    // A second handle to the same file object: cleanup waits for both.
    HANDLE second = winsim::ke::ObInsertHandle(file, FILE_GENERIC_READ, false);
    EXPECT_STATUS(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(log.Majors(), Majors{IRP_MJ_CREATE});
    EXPECT_STATUS(ZwClose(second), STATUS_SUCCESS);
    EXPECT_EQ(log.Majors(), (Majors{IRP_MJ_CREATE, IRP_MJ_CLEANUP}));
    EXPECT_TRUE(file->Flags & FO_CLEANUP_COMPLETE);

    // The reference taken above keeps the file, so no close yet.
    EXPECT_EQ(device->ReferenceCount, 1);
    ObDereferenceObject(file);
    EXPECT_EQ(log.Majors(), (Majors{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    // The file object is gone by now; its address is only compared, never followed.
    for (auto &e : log.Entries)
        EXPECT_EQ(e.File, file);
    // The close comes from dropping a reference, not from a caller's handle, so it is a
    // kernel-mode request although the create was a user-mode one.
    EXPECT_EQ(log.Entries[2].Mode, KernelMode);
    EXPECT_EQ(device->ReferenceCount, 0);
}

// A request still pending holds its file object: the close comes when it completes.
TEST_F(OpenTest, ClosedAfterThePendingRequestCompletes) {
    RequestLog log;
    PIRP held = nullptr;
    TestDriver driver(u"OpenPending");
    driver.AddDevice(
        [&](PDEVICE_OBJECT device, PIRP irp) {
            // Only the read is held back. Create, cleanup and close are logged and completed at
            // once by the Recording handler.
            if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ)
                return Recording(log)(device, irp);
            log.Add(device, irp);
            // A request must be marked pending before the handler returns STATUS_PENDING, and
            // before anything else can complete it.
            IoMarkIrpPending(irp);
            held = irp;
            return STATUS_PENDING;
        },
        nullptr, L"\\Device\\OpenPending");
    HANDLE handle;
    // The last argument makes the open asynchronous. On a synchronous file the send below would
    // wait for a completion that this same thread only arranges later.
    ASSERT_STATUS(OpenHandle(u"\\Device\\OpenPending", &handle, GENERIC_READ, false),
                  STATUS_SUCCESS);
    PFILE_OBJECT file = FileOf(handle);
    char buffer[8];
    IO_STATUS_BLOCK iosb{};
    winsim::io::FileRequest read{IRP_MJ_READ,   0, nullptr, 0,       buffer,
                                 sizeof buffer, 0, &iosb,   nullptr, UserMode};
    EXPECT_STATUS(winsim::io::SendFileRequest(file, FILE_GENERIC_READ, read), STATUS_PENDING);
    // With this reference dropped and the handle closed next, the pending read is the only thing
    // that keeps the file object.
    ObDereferenceObject(file);

    EXPECT_STATUS(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(log.Majors(), (Majors{IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_CLEANUP}));

    // Completed from another thread, as a driver's worker would.
    std::thread([&] {
        held->IoStatus.Status = STATUS_SUCCESS;
        held->IoStatus.Information = 0;
        IoCompleteRequest(held, IO_NO_INCREMENT);
    }).join();
    // The close may be sent by a deferred delete rather than inside IoCompleteRequest, so the log
    // is complete only after this wait.
    winsim::ke::ObWaitForDeferredDeletes();
    EXPECT_EQ(log.Majors(), (Majors{IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    EXPECT_STATUS(iosb.Status, STATUS_SUCCESS);
}

// A device that keeps its reads pending in `held` and notes the thread its close comes from.
IrpHandler HoldReadsNoteClose(std::atomic<PIRP> &held, std::thread::id &closedIn) {
    // Both variables are captured by reference, so a test has to declare them before its driver,
    // which can still call the handler while it is being destroyed.
    return [&held, &closedIn](PDEVICE_OBJECT, PIRP irp) {
        UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
        // closedIn is not atomic. The tests read it only after joining the completing thread and
        // waiting for the deferred deletes.
        if (major == IRP_MJ_CLOSE)
            closedIn = std::this_thread::get_id();
        if (major != IRP_MJ_READ)
            return CompleteWith(STATUS_SUCCESS)(nullptr, irp);
        // Marked before it is published: once held is set, another thread may complete the request
        // at any moment, and the IRP must not be touched after that.
        IoMarkIrpPending(irp);
        // The store is also a signal, since a test can spin on held until the read has reached the
        // driver.
        held = irp;
        return STATUS_PENDING;
    };
}

// Windows: a synchronous request's final completion is an APC to the thread that waits for it,
// so what it releases (here the file's last reference, which sends the close) goes from there,
// whichever thread completed the request.
TEST_F(OpenTest, ASynchronousRequestIsFinishedByTheThreadWaitingForIt) {
    std::atomic<PIRP> held{nullptr};
    std::thread::id closedIn;
    TestDriver driver(u"OpenFinish");
    driver.AddDevice(HoldReadsNoteClose(held, closedIn), nullptr, L"\\Device\\OpenFinish");
    HANDLE handle;
    ASSERT_STATUS(OpenHandle(u"\\Device\\OpenFinish", &handle, GENERIC_READ, true), STATUS_SUCCESS);
    PFILE_OBJECT file = FileOf(handle);
    std::thread::id requesterId;
    // Three threads take part, so that the one sending the close can be told apart: the requester
    // waits in the read, the main thread closes the handle, and a third completes the request.
    std::thread requester([&] {
        requesterId = std::this_thread::get_id();
        char buffer[8];
        winsim::io::FileRequest read{IRP_MJ_READ,   0, nullptr, 0,       buffer,
                                     sizeof buffer, 0, nullptr, nullptr, UserMode};
        // The file is synchronous, so this does not return STATUS_PENDING but blocks until the
        // completion and then yields the final status.
        EXPECT_STATUS(winsim::io::SendFileRequest(file, FILE_GENERIC_READ, read), STATUS_SUCCESS);
    });
    // Wait until the driver holds the read. Closing earlier could drop the file's last reference
    // before the request had taken its own.
    while (held.load() == nullptr)
        std::this_thread::yield();
    ObDereferenceObject(file);
    EXPECT_STATUS(ZwClose(handle), STATUS_SUCCESS); // the pending read holds the last reference
    std::thread([&] {
        PIRP irp = held.load();
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }).join();
    // The join makes requesterId and closedIn, both written outside this thread, readable here,
    // and it ensures that the requester has finished its request.
    requester.join();
    winsim::ke::ObWaitForDeferredDeletes();
    EXPECT_EQ(closedIn, requesterId);
}

// Windows: an overlapped request's final completion is an APC to the thread that sent it; one
// waiting at PASSIVE_LEVEL takes it in its wait, whichever thread completed the request.
TEST_F(OpenTest, AnOverlappedRequestIsFinishedByItsWaitingThread) {
    std::atomic<PIRP> held{nullptr};
    std::thread::id closedIn;
    TestDriver driver(u"OpenApc");
    driver.AddDevice(HoldReadsNoteClose(held, closedIn), nullptr, L"\\Device\\OpenApc");
    HANDLE handle;
    ASSERT_STATUS(OpenHandle(u"\\Device\\OpenApc", &handle, GENERIC_READ, false), STATUS_SUCCESS);
    PFILE_OBJECT file = FileOf(handle);
    // The event, buffer and status block live on this stack and are used by the request until it
    // completes, so the test must not return before its wait on done ends.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    char buffer[8];
    IO_STATUS_BLOCK iosb{};
    winsim::io::FileRequest read{IRP_MJ_READ,   0, nullptr, 0,     buffer,
                                 sizeof buffer, 0, &iosb,   &done, UserMode};
    // The send returns as soon as the driver has the read, so held is already set when the
    // completer loads it.
    EXPECT_STATUS(winsim::io::SendFileRequest(file, FILE_GENERIC_READ, read), STATUS_PENDING);
    ObDereferenceObject(file);
    EXPECT_STATUS(ZwClose(handle), STATUS_SUCCESS); // the pending read holds the last reference
    std::thread completer([&] {
        // Completing before the sender waits would leave open where the final completion runs.
        // Spinning until the event has a waiter makes sure it is taken inside the wait.
        while (winsim::WaitingThreads(&done) == 0) // the sender waits from here on
            std::this_thread::yield();
        PIRP irp = held.load();
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    });
    // The wait is neither alertable nor in user mode, and the completion is still delivered in it.
    // The same completion sets done, which ends the wait.
    EXPECT_STATUS(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
    completer.join();
    winsim::ke::ObWaitForDeferredDeletes();
    // The main thread sent the read and waited for it, so the close is expected here and not in
    // the completer.
    EXPECT_EQ(closedIn, std::this_thread::get_id());
    EXPECT_STATUS(iosb.Status, STATUS_SUCCESS);
}

TEST_F(OpenTest, AFailedCreateLeavesNothingOpen) {
    RequestLog log;
    TestDriver driver(u"OpenRefused");
    // The device is exclusive on purpose. If the first failed open left its count behind, the
    // second would get STATUS_ACCESS_DENIED and never reach the driver.
    driver.AddDevice(Recording(log, STATUS_DEVICE_DOES_NOT_EXIST), nullptr,
                     L"\\Device\\OpenRefused", DO_BUFFERED_IO, TRUE);
    HANDLE handle;
    EXPECT_STATUS(OpenHandle(u"\\Device\\OpenRefused", &handle), STATUS_DEVICE_DOES_NOT_EXIST);
    // The handle was not initialised, so the null was written by the failed open.
    EXPECT_EQ(handle, nullptr);
    // No cleanup or close, and the exclusive device's count is back: the next open is the
    // driver's to refuse again.
    EXPECT_STATUS(OpenHandle(u"\\Device\\OpenRefused", &handle), STATUS_DEVICE_DOES_NOT_EXIST);
    EXPECT_EQ(log.Majors(), (Majors{IRP_MJ_CREATE, IRP_MJ_CREATE}));
    EXPECT_EQ(winsim::io::LiveFileObjects(), 0u);
}

// A driver that sets none of its major functions: the system's default refuses every request.
TEST_F(OpenTest, ADeviceWithoutACreateRoutineCannotBeOpened) {
    // This driver is built by hand instead of with TestDriver, because its entry routine has to
    // leave every major function alone.
    PDRIVER_OBJECT driver;
    ASSERT_STATUS(winsim::io::CreateDriver(
                      u"OpenNoRoutines",
                      [](PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }, &driver),
                  STATUS_SUCCESS);
    UNICODE_STRING name = Counted(L"\\Device\\OpenNoRoutines");
    PDEVICE_OBJECT device;
    ASSERT_STATUS(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_SUCCESS);
    HANDLE handle;
    // Still initialising: the I/O manager refuses before any request.
    EXPECT_STATUS(OpenHandle(u"\\Device\\OpenNoRoutines", &handle), STATUS_NO_SUCH_DEVICE);
    // The device was created outside the driver's entry routine, so nobody else clears this flag.
    // The second open then gets as far as the default handler and fails with that handler's status
    // instead.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    EXPECT_STATUS(OpenHandle(u"\\Device\\OpenNoRoutines", &handle), STATUS_INVALID_DEVICE_REQUEST);
    // Neither refusal, before the request or by it, may leave a count on the device.
    EXPECT_EQ(device->ReferenceCount, 0);
    // The device goes first, then the driver that owns it.
    IoDeleteDevice(device);
    EXPECT_STATUS(winsim::io::UnloadDriver(driver), STATUS_SUCCESS);
}

TEST_F(OpenTest, PlugAndPlayCanHoldOpens) {
    RequestLog log;
    TestDriver driver(u"OpenHeld");
    PDEVICE_OBJECT device = driver.AddDevice(Recording(log), nullptr, L"\\Device\\OpenHeld");
    HANDLE handle;
    // While a refusal is set, opens fail with exactly this status and send no request. Setting
    // STATUS_SUCCESS lifts it.
    winsim::io::SetDeviceOpenRefusal(device, STATUS_DELETE_PENDING);
    EXPECT_STATUS(OpenHandle(u"\\Device\\OpenHeld", &handle), STATUS_DELETE_PENDING);
    winsim::io::SetDeviceOpenRefusal(device, STATUS_SUCCESS);
    ASSERT_STATUS(OpenHandle(u"\\Device\\OpenHeld", &handle), STATUS_SUCCESS);
    EXPECT_STATUS(ZwClose(handle), STATUS_SUCCESS);
    // Three requests are the create, cleanup and close of the one open that succeeded; the refused
    // open logged nothing.
    EXPECT_EQ(log.Majors().size(), 3u);
}

TEST_F(OpenTest, AnExclusiveDeviceHasOneFileObjectAtATime) {
    RequestLog log;
    TestDriver driver(u"OpenExclusive");
    driver.AddDevice(Recording(log), nullptr, L"\\Device\\OpenExclusive", DO_BUFFERED_IO, TRUE);
    UNICODE_STRING name = Counted(L"\\Device\\OpenExclusive");
    HANDLE first, second;
    ASSERT_STATUS(OpenHandle(u"\\Device\\OpenExclusive", &first), STATUS_SUCCESS);
    EXPECT_STATUS(OpenHandle(u"\\Device\\OpenExclusive", &second), STATUS_ACCESS_DENIED);
    // Kernel opens too.
    PFILE_OBJECT file;
    PDEVICE_OBJECT top;
    EXPECT_STATUS(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &top),
                  STATUS_ACCESS_DENIED);

    // Closing the handle sends the cleanup, but the file object still counts until its close.
    PFILE_OBJECT held = FileOf(first);
    EXPECT_STATUS(ZwClose(first), STATUS_SUCCESS);
    EXPECT_STATUS(OpenHandle(u"\\Device\\OpenExclusive", &second), STATUS_ACCESS_DENIED);
    // Dropping the last reference sends the close and frees the device for the next open.
    ObDereferenceObject(held);
    ASSERT_STATUS(OpenHandle(u"\\Device\\OpenExclusive", &second), STATUS_SUCCESS);
    EXPECT_STATUS(ZwClose(second), STATUS_SUCCESS);
    EXPECT_EQ(log.Majors().size(), 6u); // two opens, each created, cleaned up and closed
}

// In a Plug and Play stack the named PDO decides; an exclusive unnamed FDO above changes nothing.
TEST_F(OpenTest, ExclusivityIsTheNamedDevicesOnly) {
    RequestLog pdoLog, fdoLog;
    TestDriver bus(u"OpenBus"), function(u"OpenFunction");
    PDEVICE_OBJECT pdo =
        bus.AddDevice(Recording(pdoLog), nullptr, L"\\Device\\OpenPdo", DO_BUFFERED_IO, FALSE);
    // The function device is created exclusive and attached above the PDO, which is not. Both
    // opens below go through the PDO's name and must succeed.
    PDEVICE_OBJECT fdo = function.AddDevice(Recording(fdoLog), pdo, nullptr, DO_BUFFERED_IO, TRUE);
    HANDLE a, b;
    ASSERT_STATUS(OpenHandle(u"\\Device\\OpenPdo", &a), STATUS_SUCCESS);
    ASSERT_STATUS(OpenHandle(u"\\Device\\OpenPdo", &b), STATUS_SUCCESS);
    EXPECT_EQ(fdoLog.Majors(), (Majors{IRP_MJ_CREATE, IRP_MJ_CREATE}));
    EXPECT_TRUE(pdoLog.Majors().empty()); // requests go to the top of the stack
    EXPECT_EQ(fdoLog.Entries[0].Device, fdo);
    // Opens are counted on the device that was named, even though the requests went to the one at
    // the top.
    EXPECT_EQ(pdo->ReferenceCount, 2);
    EXPECT_EQ(fdo->ReferenceCount, 0);
    // Both files have to be closed before the flag is set, so that the next open finds the count
    // at zero. Only then does the refusal of b come from a.
    ZwClose(a);
    ZwClose(b);

    // The PDO's flag, as Plug and Play applies a device's Exclusive property, does.
    pdo->Flags |= DO_EXCLUSIVE;
    ASSERT_STATUS(OpenHandle(u"\\Device\\OpenPdo", &a), STATUS_SUCCESS);
    EXPECT_STATUS(OpenHandle(u"\\Device\\OpenPdo", &b), STATUS_ACCESS_DENIED);
    ZwClose(a);
}

// A DOS name for a device, for the time of a test.
class DosLink {
public:
    // Declare it after the driver whose device it names, so that the link is removed first. The
    // destructor expects the delete to succeed, so a test must not remove the link itself.
    DosLink(const wchar_t *link, const wchar_t *device)
        : link_(Counted(link)), device_(Counted(device)) {
        EXPECT_STATUS(IoCreateSymbolicLink(&link_, &device_), STATUS_SUCCESS);
    }
    ~DosLink() { EXPECT_STATUS(IoDeleteSymbolicLink(&link_), STATUS_SUCCESS); }

private:
    UNICODE_STRING link_, device_;
};

// A program running as `user` opens `path`; returns its last error.
DWORD OpenAs(winsim::UserKind user, const wchar_t *path,
             DWORD access = GENERIC_READ | GENERIC_WRITE) {
    winsim::SetProgramUser(user);
    HANDLE handle = CreateFileW(path, access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // The error is read before CloseHandle and SetProgramUser run, since either could overwrite
    // it.
    DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    // Goes back to the elevated administrator, not to whichever user was set before the call.
    winsim::SetProgramUser(winsim::UserKind::AdministratorElevated);
    return error;
}

// Secure device creation: the kernel's IoCreateDeviceSecure, and the kit's, which the Windows
// build links into the driver; both must secure a device alike.
extern "C" NTSTATUS WdmlibIoCreateDeviceSecure(
    PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
    DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
    PCUNICODE_STRING DefaultSDDLString, LPCGUID DeviceClassGuid, PDEVICE_OBJECT *DeviceObject);

struct SecureCreation {
    const char *Name;
    LoggingDriver::SecureCreate Create;
    friend void PrintTo(const SecureCreation &c, std::ostream *os) { *os << c.Name; }
};

class SecureDeviceTest : public OpenTest, public ::testing::WithParamInterface<SecureCreation> {};

INSTANTIATE_TEST_SUITE_P(Routines, SecureDeviceTest,
                         ::testing::Values(SecureCreation{"Kernel", IoCreateDeviceSecure},
                                           SecureCreation{"Kit", WdmlibIoCreateDeviceSecure}),
                         [](const ::testing::TestParamInfo<SecureCreation> &info) {
                             return std::string(info.param.Name);
                         });

TEST_P(SecureDeviceTest, ASecuredDeviceAdmitsOnlyWhomItsDescriptorAllows) {
    constexpr DWORD kOk = ERROR_SUCCESS, kDenied = ERROR_ACCESS_DENIED;
    constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
    UNICODE_STRING literal = Counted(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
    struct {
        PCUNICODE_STRING Sddl;
        DWORD Access;
        DWORD StandardUser, UnelevatedAdministrator, ElevatedAdministrator;
    } cases[] = {
        {&literal, kReadWrite, kDenied, kDenied, kOk},
        {&SDDL_DEVOBJ_SYS_ALL_ADM_ALL, kReadWrite, kDenied, kDenied, kOk},
        {&SDDL_DEVOBJ_KERNEL_ONLY, GENERIC_READ, kDenied, kDenied, kDenied},
        {&SDDL_DEVOBJ_SYS_ALL, GENERIC_READ, kDenied, kDenied, kDenied},
        {&SDDL_DEVOBJ_SYS_ALL_ADM_RX, kReadWrite, kDenied, kDenied, kDenied},
        {&SDDL_DEVOBJ_SYS_ALL_ADM_RX, GENERIC_READ, kDenied, kDenied, kOk},
        {&SDDL_DEVOBJ_SYS_ALL_ADM_RWX_WORLD_R, kReadWrite, kDenied, kDenied, kOk},
        {&SDDL_DEVOBJ_SYS_ALL_ADM_RWX_WORLD_R, GENERIC_READ, kOk, kOk, kOk},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(Utf8(c.Sddl->Buffer, c.Sddl->Length / 2) +
                     (c.Access == kReadWrite ? " RW" : " R"));
        LoggingDriver driver(u"OpenSecure", GetParam().Create);
        ASSERT_STATUS(driver.Add(L"\\Device\\OpenSecured", nullptr, nullptr, c.Sddl),
                      STATUS_SUCCESS);
        DosLink link(L"\\??\\OpenSecured", L"\\Device\\OpenSecured");
        const wchar_t *path = L"\\\\.\\OpenSecured";
        EXPECT_EQ(OpenAs(winsim::UserKind::StandardUser, path, c.Access), c.StandardUser);
        EXPECT_EQ(OpenAs(winsim::UserKind::AdministratorUnelevated, path, c.Access),
                  c.UnelevatedAdministrator);
        EXPECT_EQ(OpenAs(winsim::UserKind::AdministratorElevated, path, c.Access),
                  c.ElevatedAdministrator);
    }
}

// Kernel opens are not checked unless asked to be.
TEST_P(SecureDeviceTest, KernelOpensAreCheckedOnlyWhenAsked) {
    LoggingDriver driver(u"OpenSecure", GetParam().Create);
    ASSERT_STATUS(driver.Add(L"\\Device\\OpenSecured", nullptr, nullptr, &SDDL_DEVOBJ_SYS_ALL),
                  STATUS_SUCCESS);
    winsim::SetProgramUser(winsim::UserKind::StandardUser);
    for (bool check : {false, true}) {
        winsim::io::OpenParameters open{
            u"\\Device\\OpenSecured", FILE_READ_DATA, 0, false, KernelMode, check};
        PFILE_OBJECT file;
        ACCESS_MASK granted;
        NTSTATUS status = winsim::io::OpenDevice(open, &file, &granted);
        EXPECT_EQ(status, check ? STATUS_ACCESS_DENIED : STATUS_SUCCESS);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(granted, ACCESS_MASK{FILE_READ_DATA});
            ObDereferenceObject(file);
        }
    }
}

TEST_F(OpenTest, ClassSecurityTakesPrecedenceOverTheDefault) {
    const GUID portClass = {
        0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    const GUID otherClass = {0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    winsim::io::SetClassSecurity(portClass, u"D:P(A;;GA;;;SY)");
    LoggingDriver driver(u"OpenSecure");
    ASSERT_STATUS(driver.Add(L"\\Device\\OpenClassed", nullptr, nullptr,
                             &SDDL_DEVOBJ_SYS_ALL_ADM_ALL, &portClass),
                  STATUS_SUCCESS);
    ASSERT_STATUS(driver.Add(L"\\Device\\OpenOtherClass", nullptr, nullptr,
                             &SDDL_DEVOBJ_SYS_ALL_ADM_ALL, &otherClass),
                  STATUS_SUCCESS);
    winsim::io::SetClassSecurity(portClass, u"");
    DosLink classed(L"\\??\\OpenClassed", L"\\Device\\OpenClassed");
    DosLink other(L"\\??\\OpenOtherClass", L"\\Device\\OpenOtherClass");
    EXPECT_EQ(OpenAs(winsim::UserKind::AdministratorElevated, L"\\\\.\\OpenClassed"),
              DWORD{ERROR_ACCESS_DENIED});
    EXPECT_EQ(OpenAs(winsim::UserKind::AdministratorElevated, L"\\\\.\\OpenOtherClass"),
              DWORD{ERROR_SUCCESS});
}

// A string that cannot be applied whole is refused, and no device is left behind.
TEST_P(SecureDeviceTest, AnSddlStringItCannotApplyIsRefusedWithoutADevice) {
    LoggingDriver driver(u"OpenSecure", GetParam().Create);
    for (const wchar_t *text : {L"D:P(A;;GA;;;NOBODY)", L"D:P(A;;GA;;;SY", L"(A;;GA;;;SY)",
                                L"D:P(A;;XX;;;SY)", L"D:P(Q;;GA;;;SY)"}) {
        SCOPED_TRACE(Utf8(text));
        UNICODE_STRING bad = Counted(text);
        EXPECT_STATUS(driver.Add(L"\\Device\\OpenBadSddl", nullptr, nullptr, &bad),
                      STATUS_INVALID_PARAMETER);
        EXPECT_EQ(winsim::io::LiveDeviceObjects(), 0u);
    }
}

// A name below a device is its driver's to check, unless the device asks the I/O manager to
// check every open.
TEST_P(SecureDeviceTest, SecureOpenClosesTheNamespaceBypass) {
    LoggingDriver driver(u"OpenSecure", GetParam().Create);
    ASSERT_STATUS(
        driver.Add(L"\\Device\\OpenBypass", nullptr, nullptr, &SDDL_DEVOBJ_SYS_ALL_ADM_ALL),
        STATUS_SUCCESS);
    ASSERT_STATUS(driver.Add(L"\\Device\\OpenNoBypass", nullptr, nullptr,
                             &SDDL_DEVOBJ_SYS_ALL_ADM_ALL, nullptr, FILE_DEVICE_SECURE_OPEN),
                  STATUS_SUCCESS);
    DosLink bypass(L"\\??\\OpenBypass", L"\\Device\\OpenBypass");
    DosLink noBypass(L"\\??\\OpenNoBypass", L"\\Device\\OpenNoBypass");
    EXPECT_EQ(OpenAs(winsim::UserKind::StandardUser, L"\\\\.\\OpenBypass\\x"),
              DWORD{ERROR_SUCCESS});
    EXPECT_EQ(OpenAs(winsim::UserKind::StandardUser, L"\\\\.\\OpenNoBypass\\x"),
              DWORD{ERROR_ACCESS_DENIED});
    EXPECT_EQ(OpenAs(winsim::UserKind::StandardUser, L"\\\\.\\OpenBypass"),
              DWORD{ERROR_ACCESS_DENIED});
}

// A deleted device cannot be opened, but files already open still reach its driver.
TEST_F(OpenTest, OpenFilesOutliveTheDeletedDevice) {
    RequestLog log;
    LoggingDriver driver(u"OpenDeleted");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_STATUS(driver.Add(L"\\Device\\OpenDeleted", &log, &device), STATUS_SUCCESS);
    UNICODE_STRING link = Counted(L"\\??\\OpenDeleted"), target = Counted(L"\\Device\\OpenDeleted");
    ASSERT_STATUS(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    HANDLE handle;
    ASSERT_STATUS(OpenHandle(u"\\\\.\\OpenDeleted", &handle), STATUS_SUCCESS);
    PFILE_OBJECT file = FileOf(handle);

    // The name disappears at once, but the device object lives on while a file is open on it.
    IoDeleteDevice(device);
    HANDLE other;
    // The link still exists and now leads to a missing name, so it fails just like a direct open
    // of that name.
    EXPECT_STATUS(OpenHandle(u"\\\\.\\OpenDeleted", &other), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_STATUS(OpenHandle(u"\\Device\\OpenDeleted", &other), STATUS_OBJECT_NAME_NOT_FOUND);

    char data[4] = {1, 2, 3, 4};
    winsim::io::FileRequest write{IRP_MJ_WRITE, 0,       data,    sizeof data, nullptr, 0, 0,
                                  nullptr,      nullptr, UserMode};
    EXPECT_STATUS(winsim::io::SendFileRequest(file, FILE_GENERIC_WRITE, write), STATUS_SUCCESS);
    ObDereferenceObject(file);
    // The device is still there after the extra file reference has gone, because the handle holds
    // the file and the file holds the device.
    EXPECT_EQ(winsim::io::LiveDeviceObjects(), 1u);
    EXPECT_STATUS(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(log.Majors(), (Majors{IRP_MJ_CREATE, IRP_MJ_WRITE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    // The handle was the last holder, so its close deletes the file object and with it the deleted
    // device.
    EXPECT_EQ(winsim::io::LiveDeviceObjects(), 0u);
    EXPECT_STATUS(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
}

TEST_F(OpenTest, DeviceObjectPointerIsTheTopOfTheStack) {
    RequestLog pdoLog, filterLog;
    // Three drivers form a stack: the named PDO at the bottom, a function device that passes
    // requests down, and a filter on top that completes them.
    TestDriver bus(u"OpenPtrBus"), function(u"OpenPtrFunction"), filter(u"OpenPtrFilter");
    PDEVICE_OBJECT pdo = bus.AddDevice(Recording(pdoLog), nullptr, L"\\Device\\OpenPtr");
    PDEVICE_OBJECT fdo = function.AddDevice(PassDown(), pdo);
    PDEVICE_OBJECT top = filter.AddDevice(Recording(filterLog), fdo);
    UNICODE_STRING name = Counted(L"\\Device\\OpenPtr");

    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_STATUS(IoGetDeviceObjectPointer(&name, FILE_READ_DATA | FILE_WRITE_DATA, &file, &device),
                  STATUS_SUCCESS);
    // The two results differ on purpose: the device to send requests to is the top of the stack,
    // while the file object stays tied to the named PDO.
    EXPECT_EQ(device, top);
    EXPECT_EQ(file->DeviceObject, pdo);
    EXPECT_FALSE(file->Flags & FO_SYNCHRONOUS_IO);
    EXPECT_TRUE(file->ReadAccess && file->WriteAccess);
    // Its handle is closed before it returns: the cleanup comes at once, the close later.
    EXPECT_EQ(filterLog.Majors(), (Majors{IRP_MJ_CREATE, IRP_MJ_CLEANUP}));
    EXPECT_EQ(filterLog.Entries[0].Mode, KernelMode);
    // The caller owns the file object's reference, and dropping it is what sends the close.
    ObDereferenceObject(file);
    EXPECT_EQ(filterLog.Majors(), (Majors{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    // The filter completed each request itself, so nothing travelled down to the PDO.
    EXPECT_TRUE(pdoLog.Majors().empty());
}

} // namespace
