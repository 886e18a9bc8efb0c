// Last error, status translation, handles and event objects as programs use them.
#include "win32_fixture.h"
#include "status.h"

#include <winternl.h>

#include <chrono>
#include <thread>

namespace {

using HandlesTest = Win32Test;

// Several statuses may share one error: STATUS_INVALID_HANDLE and STATUS_OBJECT_TYPE_MISMATCH both
// give ERROR_INVALID_HANDLE, so the status cannot be recovered from the error.
TEST_F(HandlesTest, StatusesTranslateAsOnWindows) {
    const struct {
        NTSTATUS Status;
        DWORD Error;
    } cases[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_TIMEOUT, ERROR_TIMEOUT},
        {STATUS_PENDING, ERROR_IO_PENDING},
        {STATUS_OBJECT_NAME_EXISTS, ERROR_ALREADY_EXISTS},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_END_OF_FILE, ERROR_HANDLE_EOF},
        {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
        {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
        {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {STATUS_OBJECT_PATH_SYNTAX_BAD, ERROR_BAD_PATHNAME},
        {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
        {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
        {STATUS_PRIVILEGE_NOT_HELD, ERROR_PRIVILEGE_NOT_HELD},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {STATUS_DEVICE_DOES_NOT_EXIST, ERROR_DEV_NOT_EXIST},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
        {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
        {STATUS_DRIVER_UNABLE_TO_LOAD, ERROR_BAD_DRIVER},
        // A Win32 error wrapped as a status is itself; a status without a translation is not.
        {static_cast<NTSTATUS>(0x80070020), ERROR_SHARING_VIOLATION},
        {static_cast<NTSTATUS>(0xC0DE0001), ERROR_MR_MID_NOT_FOUND},
    };
    // A wrong row does not stop the loop, and the status printed in hex tells which row it was. In
    // the wrapped row 0x80070020 the low word is 0x20, or 32, which is ERROR_SHARING_VIOLATION.
    // 0xC0DE0001 has a low word of 1 but must still give ERROR_MR_MID_NOT_FOUND, so the low word
    // is not used for just any unknown status.
    for (const auto &c : cases)
        EXPECT_EQ(RtlNtStatusToDosError(c.Status), c.Error) << std::hex << c.Status;
}

// The status behind a failed open stays with the thread that made it; SetLastError changes the
// error alone.
TEST_F(HandlesTest, RtlGetLastNtStatusGivesTheStatusBehindTheLastErrorOfTheThread) {
    // One failed open sets both values under test: the error checked next and the status that the
    // rest of the test keeps going back to.
    EXPECT_EQ(
        CreateFileW(L"\\\\.\\NoSuchDevice", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_STATUS(RtlGetLastNtStatus(), STATUS_OBJECT_NAME_NOT_FOUND);
    // Starts as a failure, so the STATUS_SUCCESS check below passes only if the thread really
    // stored its own value.
    NTSTATUS seenThere = STATUS_UNSUCCESSFUL;
    std::thread other([&] { seenThere = RtlGetLastNtStatus(); });
    // Joining first makes the thread's write to seenThere visible here without a lock.
    other.join();
    EXPECT_STATUS(seenThere, STATUS_SUCCESS);
    // A different error from the one the open left. If the status were derived from the last
    // error, it would now change as well.
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_STATUS(RtlGetLastNtStatus(), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(HandlesTest, LastErrorBelongsToTheThread) {
    // Set before the thread starts, so a thread that inherited or shared the error would see
    // ERROR_ACCESS_DENIED and not ERROR_SUCCESS.
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seenThere = 1234;
    std::thread other([&] {
        seenThere = GetLastError();
        // Tests the other direction: this value must not reach the main thread, which still
        // expects its own error after the join.
        SetLastError(ERROR_INVALID_HANDLE);
    });
    other.join();
    EXPECT_EQ(seenThere, DWORD(ERROR_SUCCESS));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

TEST_F(HandlesTest, BadHandlesAreRefused) {
    // Closed at once to leave a stale handle value for the loop below.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(CloseHandle(event));
    // A kernel handle is not in the program's reach.
    auto *body =
        static_cast<PKEVENT>(winsim::ke::ObCreateObject(*ExEventObjectType, sizeof(KEVENT)));
    // Initialised as signalled, so a wait that did reach this event would return WAIT_OBJECT_0 and
    // not WAIT_FAILED.
    KeInitializeEvent(body, NotificationEvent, TRUE);
    HANDLE kernel = winsim::ke::ObInsertHandle(body, EVENT_ALL_ACCESS, true);
    // Gives back the creation reference. From here on the event is reached through its handle, and
    // body must not be used again.
    ObDereferenceObject(body);
    // Closed, never opened, the pseudo values and the kernel handle.
    for (HANDLE bad : {event, reinterpret_cast<HANDLE>(0x7FF0), INVALID_HANDLE_VALUE,
                       static_cast<HANDLE>(nullptr), kernel}) {
        // Clears what the previous handle left, so the first error check shows that CloseHandle
        // itself set the code.
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(SetEvent(bad));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
    // Success here shows that the refused CloseHandle left the kernel handle open, and it releases
    // the event.
    EXPECT_STATUS(ZwClose(kernel), STATUS_SUCCESS);
}

TEST_F(HandlesTest, EventsWaitAsTheirKindSays) {
    const struct {
        BOOL Manual, Initial;
        DWORD FirstWait, SecondWait; // two zero-time-out waits in a row
    } cases[] = {
        {TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT}, // a wait takes the signal
        {TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
    };
    // Each row needs a fresh event, because a wait on an auto-reset event changes its state.
    for (const auto &c : cases) {
        HANDLE event = CreateEventW(nullptr, c.Manual, c.Initial, nullptr);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(WaitForSingleObject(event, 0), c.FirstWait);
        EXPECT_EQ(WaitForSingleObject(event, 0), c.SecondWait);
        // No wait comes between set and reset, so either kind must end up unsignalled whatever the
        // first two waits did.
        EXPECT_TRUE(SetEvent(event));
        EXPECT_TRUE(ResetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(CloseHandle(event));
    }
}

TEST_F(HandlesTest, WaitsTimeOutOrWakeWhenSet) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 40), WAIT_TIMEOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    // Counted from the last clock tick, a time-out may end up to one clock interval early.
    EXPECT_GE(waited, std::chrono::milliseconds(40) - std::chrono::microseconds(15625));
    EXPECT_LT(waited, std::chrono::seconds(10));

    std::thread setter([&] { EXPECT_TRUE(SetEvent(event)); });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(event));
}

} // namespace
