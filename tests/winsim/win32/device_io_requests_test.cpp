// Programs' requests to a device that do not end at once: overlapped and blocking requests,
// cancellation, access checks before the driver and the errors the calls report.
#include "device_io_fixture.h"

namespace {

// gtest wants one fixture class per suite name, and each file has its own copy of the driver.
class DeviceRequestTest : public DeviceIoTest {};

// The dispatcher object a wait on a program's event or file handle blocks on.
PVOID WaitableOf(HANDLE handle, PVOID *object) {
    // The reference taken here is the caller's to release, through object and not through the
    // result, which for a file points inside the object.
    EXPECT_STATUS(
        ObReferenceObjectByHandle(handle, SYNCHRONIZE, nullptr, UserMode, object, nullptr),
        STATUS_SUCCESS);
    // Waiting on a file handle means waiting on the event embedded in its file object, so that
    // event is where the waiting thread shows up.
    return winsim::ke::ObTypeOf(*object) == winsim::io::FileObjectType
               ? &static_cast<PFILE_OBJECT>(*object)->Event
               : *object;
}

TEST_F(DeviceRequestTest, OverlappedReadPendsUntilTheDriverCompletesIt) {
    Load();
    X()->Reads = ReadMode::Hold;
    HANDLE h = Open(GENERIC_READ, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // With an event of its own, or through the file's event when it has none; twice, as each
    // request starts from a cleared event.
    for (bool ownEvent : {true, false, true, false}) {
        OVERLAPPED overlapped{};
        // Manual-reset and created signalled, so the time-out expected below proves that ReadFile
        // cleared it. The file's own event gets the same proof in the fourth pass, which finds it
        // signalled by the second.
        overlapped.hEvent = ownEvent ? CreateEventW(nullptr, TRUE, TRUE, nullptr) : nullptr;
        HANDLE waitHandle = ownEvent ? overlapped.hEvent : h;
        char buffer[8] = {};
        DWORD bytes = 99;
        EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &bytes, &overlapped));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
        // A pending request has moved nothing yet, and the call overwrites the 99.
        EXPECT_EQ(bytes, 0u);
        EXPECT_FALSE(HasOverlappedIoCompleted(&overlapped));
        EXPECT_FALSE(GetOverlappedResult(h, &overlapped, &bytes, FALSE));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
        EXPECT_EQ(WaitForSingleObject(waitHandle, 0), WAIT_TIMEOUT);

        // The driver completes the read once the program waits for it.
        PVOID object;
        PVOID waitable = WaitableOf(waitHandle, &object);
        std::thread driver([waitable] {
            // Completing only after the program blocks proves that GetOverlappedResult really
            // waits. An earlier completion would let it return at once and prove nothing.
            while (winsim::WaitingThreads(waitable) == 0)
                std::this_thread::yield();
            CompleteHeld(STATUS_SUCCESS, "late");
        });
        EXPECT_TRUE(GetOverlappedResult(h, &overlapped, &bytes, TRUE));
        driver.join();
        // Only after the join, since the thread looks at waitable, which may lie inside this
        // object.
        ObDereferenceObject(object);
        EXPECT_EQ(Text(buffer, bytes), "late");
        // The event stays signalled after the wait that it satisfied, so it is not auto-reset.
        EXPECT_EQ(WaitForSingleObject(waitHandle, 0), WAIT_OBJECT_0);
        if (ownEvent) {
            EXPECT_TRUE(CloseHandle(overlapped.hEvent));
        }
    }
    EXPECT_TRUE(CloseHandle(h));
}

// Without an OVERLAPPED the call returns when the request is done on a synchronous handle; a
// handle for overlapped I/O has no file position to read or write at, and the call is refused
// before any request reaches the driver, as Windows refuses it.
TEST_F(DeviceRequestTest,
       ReadWithoutOverlappedWaitsOnASynchronousHandleAndIsRefusedOnAnOverlappedOne) {
    Load();
    X()->Reads = ReadMode::Hold;
    HANDLE h = Open(GENERIC_READ | GENERIC_WRITE, 0);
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

    h = Open(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LONG before = X()->Requests;
    bytes = 99;
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(bytes, 0u);
    EXPECT_FALSE(WriteFile(h, "data", 4, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(X()->Requests, before) << "no request reached the driver";
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(DeviceRequestTest, CancelIoCancelsTheCallingThreadsRequestsOnly) {
    Load();
    X()->Reads = ReadMode::Hold;
    HANDLE h = Open(GENERIC_READ, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char buffer[8];
    // The byte count pointer may be null when an OVERLAPPED is given; the count comes from
    // GetOverlappedResult.
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));

    // CancelIo succeeds even when the calling thread has no request to cancel. The read was issued
    // by the main thread, so it must still be held afterwards.
    std::thread other([&] { EXPECT_TRUE(CancelIo(h)); });
    other.join();
    EXPECT_EQ(HeldCount(), 1u);
    DWORD bytes;
    EXPECT_FALSE(GetOverlappedResult(h, &overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));

    // Now the issuing thread asks, and the request ends through CancelHeld with STATUS_CANCELLED,
    // which the program sees as ERROR_OPERATION_ABORTED.
    EXPECT_TRUE(CancelIo(h));
    // Waits for the end of the request: overlapped and buffer are on this stack and must outlive
    // it.
    EXPECT_FALSE(GetOverlappedResult(h, &overlapped, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(HeldCount(), 0u);
    EXPECT_TRUE(CloseHandle(overlapped.hEvent));
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(DeviceRequestTest, CancelIoExCancelsOneRequestOrAll) {
    Load();
    HANDLE h = Open(GENERIC_READ, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED first{}, second{}, third{};
    // kHold pends whatever Reads is, so no read mode is set here. Each request has its own event,
    // so each can be waited for separately.
    for (OVERLAPPED *o : {&first, &second, &third}) {
        o->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        EXPECT_FALSE(DeviceIoControl(h, kHold, nullptr, 0, nullptr, 0, nullptr, o));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    }
    DWORD bytes;
    // The OVERLAPPED's address picks the request. Cancelling the middle of three shows that
    // neither the first nor the last is simply taken, and two stay held.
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
    // Unlike CancelIo, which succeeds with nothing to cancel, CancelIoEx reports that it found no
    // request.
    EXPECT_FALSE(CancelIoEx(h, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
    for (OVERLAPPED *o : {&first, &second, &third})
        EXPECT_TRUE(CloseHandle(o->hEvent));
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(DeviceRequestTest, BlockedReadIsAbortedByCancelIoExFromAnotherThread) {
    Load();
    X()->Reads = ReadMode::Hold;
    HANDLE h = Open(GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buffer[8];
    DWORD bytes = 99, error = 0;
    BOOL ok = TRUE;
    // The handle is synchronous, so this thread is stuck inside ReadFile and only another one can
    // cancel for it. The error is saved here because the last error belongs to each thread.
    std::thread program([&] {
        ok = ReadFile(h, buffer, sizeof buffer, &bytes, nullptr);
        error = GetLastError();
    });
    // Without this the cancellation could come before the read and find nothing.
    ASSERT_TRUE(WaitHeld());
    EXPECT_TRUE(CancelIoEx(h, nullptr));
    program.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, DWORD(ERROR_OPERATION_ABORTED));
    // An aborted read reports no bytes and overwrites the 99.
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(DeviceRequestTest, AccessTheHandleLacksIsRefusedBeforeTheDriver) {
    Load();
    HANDLE h = Open(GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD bytes;
    EXPECT_TRUE(DeviceIoControl(h, kNeedsRead, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(Count(X()->Requests), 1);
    // The code's access bits ask for write access, which a GENERIC_READ handle lacks. Requests
    // staying at 1 shows that the refusal came before DispatchControl.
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
    // The counter belongs to the device and goes on across handles: one control for the first
    // handle, one for this one, and none for the refused calls.
    EXPECT_EQ(Count(X()->Requests), 2);
    EXPECT_TRUE(CloseHandle(h));
}

// Code running for a program is in the program's process: a handle it creates there without
// OBJ_KERNEL_HANDLE would be the program's, and Driver Verifier stops the machine.
TEST_F(DeviceRequestTest, WindowsVerifierRequiresKernelHandlesInAProgramsContext) {
    Load();
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // With a nonzero input the driver passes OBJ_KERNEL_HANDLE, and the same call that dies below
    // succeeds.
    ULONG kernelHandle = 1;
    DWORD bytes;
    EXPECT_TRUE(DeviceIoControl(h, kStartThread, &kernelHandle, sizeof kernelHandle, nullptr, 0,
                                &bytes, nullptr));
    kernelHandle = 0;
    // A death test runs its statement in a child process, so the driver and the handle here stay
    // usable and can be closed as usual.
    EXPECT_DEATH(DeviceIoControl(h, kStartThread, &kernelHandle, sizeof kernelHandle, nullptr, 0,
                                 &bytes, nullptr),
                 "PsCreateSystemThread called in a program's context without OBJ_KERNEL_HANDLE");
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(DeviceRequestTest, DriverStatusesBecomeWin32Results) {
    Load();
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE overlappedHandle = Open(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(overlappedHandle, INVALID_HANDLE_VALUE);
    // Information goes to the driver as the count to complete with, and Bytes is what the program
    // should then see. The largest count, 8, is the size of both in and out.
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
        // A successful call leaves the last error alone, so it has to be cleared first for the
        // comparison below.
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
        // The driver completes within the call, so the result is the mapped one and not
        // ERROR_IO_PENDING, even though the handle is overlapped.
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
    // Eight cases, each sent on both handles, make 16. The call on the event handle added none, so
    // it was refused before the driver.
    EXPECT_EQ(Count(X()->Requests), 2 * static_cast<LONG>(std::size(cases)));
    EXPECT_TRUE(CloseHandle(overlappedHandle));
    EXPECT_TRUE(CloseHandle(h));
}

} // namespace
