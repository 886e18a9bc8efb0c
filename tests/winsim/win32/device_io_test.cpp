// Programs' I/O on a device through the Win32 calls: opens and their security, the four
// control methods, and buffered and direct reads and writes.
#include "device_io_fixture.h"

namespace {

TEST_F(DeviceIoTest, OpensReachTheDeviceByItsWin32Names) {
    Load();
    for (const wchar_t *path : {L"\\\\.\\Win32Test", L"\\\\?\\Win32Test", L"\\\\.\\win32test"}) {
        // Taken before the open, so each pass checks its own steps: the open sends no cleanup, the
        // close exactly one.
        LONG cleanups = Count(X()->Cleanups);
        HANDLE h = Open(GENERIC_READ, 0, path);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << Utf8(path) << " error " << GetLastError();
        EXPECT_EQ(Count(X()->Cleanups), cleanups);
        EXPECT_TRUE(CloseHandle(h));
        // The last handle's close sends cleanup, and with no request left, close.
        EXPECT_EQ(Count(X()->Cleanups), cleanups + 1);
        // Cleanup and close advance together here, so the count taken from Cleanups serves for
        // both.
        EXPECT_EQ(Count(X()->Closes), cleanups + 1);
    }
    EXPECT_EQ(Count(X()->Closes), 3);

    // The dispositions run from CREATE_NEW, 1, to TRUNCATE_EXISTING, 5; 0 and 6 lie just outside
    // and are refused even though the device exists.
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
    // The device's default security grants access to the system and to administrators. An
    // unelevated administrator's token carries that group for denial only, so the user is refused
    // like a standard one.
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
        // Cleared so that a successful open compares equal to ERROR_SUCCESS.
        SetLastError(ERROR_SUCCESS);
        HANDLE h = Open(c.Access);
        EXPECT_EQ(GetLastError(), c.Error) << static_cast<int>(c.User);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.Error == ERROR_SUCCESS);
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    // Only the elevated administrator's open produced a file to close; the three refused ones left
    // no trace in the driver.
    EXPECT_EQ(Count(X()->Closes), 1);
}

TEST_F(DeviceIoTest, ControlMethodsCarryTheirData) {
    Load();
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (ULONG method : {METHOD_BUFFERED, METHOD_IN_DIRECT, METHOD_OUT_DIRECT, METHOD_NEITHER}) {
        // Four bytes go in and there is room for eight, so the driver handles the smaller count:
        // "abcd" becomes "bcde" and the tail "5678" must survive. For the buffered method this
        // also shows that only the reported bytes are copied back.
        char in[] = "abcd";
        char out[] = "12345678";
        DWORD bytes = 99;
        // The method is added to the function number as well, because that is the form
        // DispatchControl recognises as an echo.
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
    // The count is written even when nothing moves, replacing the 99.
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(DeviceIoTest, ReadsAndWritesCarryTheirDataForEachTransferKind) {
    // Buffered, direct and neither: TransferBuffer finds the bytes in a different field for each,
    // and the program must notice no difference.
    for (ULONG flags : {ULONG(DO_BUFFERED_IO), ULONG(DO_DIRECT_IO), 0u}) {
        Load(flags);
        HANDLE h = Open();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD bytes = 0;
        EXPECT_TRUE(WriteFile(h, "hello", 5, &bytes, nullptr));
        EXPECT_EQ(bytes, 5u);
        // Checks what the driver stored before reading it back, so a fault in the write is not
        // mistaken for one in the read.
        EXPECT_EQ(Text(X()->Data, X()->DataLength), "hello");
        char buffer[16] = {};
        EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &bytes, nullptr));
        EXPECT_EQ(Text(buffer, bytes), "hello") << "flags " << flags;
        // Nothing to transfer still reaches the driver.
        EXPECT_TRUE(ReadFile(h, buffer, 0, &bytes, nullptr));
        EXPECT_EQ(bytes, 0u);
        // The write, the read and the empty read. The count starts again in each pass because Load
        // replaces the device.
        EXPECT_EQ(Count(X()->Requests), 3);
        // Closed before the next pass, whose Load unloads the driver.
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST_F(DeviceIoTest, TimedOutReadSucceedsWithFewerBytes) {
    Load();
    X()->Reads = ReadMode::TimeOut;
    // Stored straight into the extension, so no write is needed and the read has three bytes for a
    // ten-byte buffer.
    memcpy(X()->Data, "abc", 3);
    X()->DataLength = 3;
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buffer[10];
    DWORD bytes = 0;
    // STATUS_TIMEOUT is a success code, so the call succeeds and the short count is the program's
    // only sign of the time-out.
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &bytes, nullptr));
    EXPECT_EQ(Text(buffer, bytes), "abc");
    EXPECT_TRUE(CloseHandle(h));

    h = Open(GENERIC_READ, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED overlapped{};
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, nullptr, &overlapped));
    // The macro only asks whether the stored status differs from STATUS_PENDING, 0x103.
    // STATUS_TIMEOUT is 0x102, so it counts as completed.
    EXPECT_TRUE(HasOverlappedIoCompleted(&overlapped));
    EXPECT_TRUE(GetOverlappedResult(h, &overlapped, &bytes, FALSE));
    EXPECT_EQ(bytes, 3u);
    EXPECT_TRUE(CloseHandle(h));
}

} // namespace
