// The real serial port model as serial programs see it on Windows: its names, exclusive opens,
// modem lines at open and close, the read timeouts, writes at the line rate and flow control.
#include "serial_fixture.h"

#include <kernel/contract/registry.h>

#include <winternl.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST_F(SerialTest, APortIsSerial0NamedCom1AndListedInSerialComm) {
    EXPECT_EQ(Utf8(line->KernelName()), "\\Device\\Serial0");
    EXPECT_EQ(Utf8(line->ComName()), "COM1");
    // No registry calls for programs yet: the machine's registry is read directly.
    auto listed =
        winsim::cm::MachineRegistry().GetValue(winsim::cm::kSerialCommKey, u"\\Device\\Serial0");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(Utf8(listed->AsString().value_or(u"")), "COM1");
    // Both the bare name and the device path open it.
    HANDLE bare = Open(u"COM1");
    ASSERT_NE(bare, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(bare);
    HANDLE path = Open(u"\\\\.\\COM1");
    ASSERT_NE(path, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(path);
}

TEST_F(SerialTest, ASecondOpenOfTheExclusivePortIsDenied) {
    OpenPort();
    HANDLE second = Open(line->ComName());
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_ACCESS_DENIED});
    CloseHandle(port);
    port = Open(line->ComName());
    EXPECT_NE(port, INVALID_HANDLE_VALUE) << "the port opens again once closed";
}

TEST_F(SerialTest, OpeningRaisesDtrAndRtsAndClosingDropsThem) {
    EXPECT_FALSE(line->Dtr());
    EXPECT_FALSE(line->Rts());
    OpenPort();
    EXPECT_TRUE(line->Dtr());
    EXPECT_TRUE(line->Rts());
    CloseHandle(port);
    port = INVALID_HANDLE_VALUE;
    EXPECT_FALSE(line->Dtr());
    EXPECT_FALSE(line->Rts());
}

// How long a read of 8 bytes takes and what it returns, for each kind of read timeout, with
// `arriving` sent by the far end `after` the read starts.
struct TimeoutCase {
    const char *Name;
    ULONG Interval, Multiplier, Constant;
    const char *Buffered; // already in the input queue when the read starts
    const char *Arriving;
    std::chrono::milliseconds After;
    const char *Expected;
    std::chrono::milliseconds AtLeast, Below;
};

class ReadTimeoutTest : public SerialTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReadTimeoutTest, ReadsReturnAsWindowsSerialTimeoutsSay) {
    const TimeoutCase &c = GetParam();
    OpenPort();
    SetBaud(port, 115200);
    SetTimeouts(port, c.Interval, c.Multiplier, c.Constant);
    if (*c.Buffered) {
        line->Send(c.Buffered);
        ASSERT_TRUE(WaitInQueue(port, DWORD(strlen(c.Buffered))));
    }
    // Timed from before the far end's clock starts, so no delay here can shorten what is seen.
    auto start = Clock::now();
    std::thread far;
    if (*c.Arriving)
        far = std::thread([&] {
            std::this_thread::sleep_for(c.After);
            line->Send(c.Arriving);
        });
    std::string got = Read(port, 8);
    auto took = Clock::now() - start;
    if (far.joinable())
        far.join();
    EXPECT_EQ(got, c.Expected);
    EXPECT_GE(took, c.AtLeast);
    EXPECT_LT(took, c.Below);
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, ReadTimeoutTest,
    ::testing::Values(
        // MAXULONG/0/0: at once with what is there, even nothing.
        TimeoutCase{"ImmediateEmpty", MAXULONG, 0, 0, "", "", 0ms, "", 0ms, 1000ms},
        TimeoutCase{"ImmediateWithData", MAXULONG, 0, 0, "abc", "", 0ms, "abc", 0ms, 1000ms},
        // MAXULONG/MAXULONG/constant: the first byte ends it, or the constant.
        TimeoutCase{"FirstByte", MAXULONG, MAXULONG, 2000, "", "x", 100ms, "x", 100ms, 1900ms},
        TimeoutCase{"FirstByteTimesOut", MAXULONG, MAXULONG, 200, "", "", 0ms, "", 200ms, 2000ms},
        // Total = multiplier x length + constant: 10 x 8 + 100 ms.
        TimeoutCase{"TotalTimesOut", 0, 10, 100, "", "ab", 50ms, "ab", 180ms, 3000ms},
        // The interval counts from each byte: silence after "abc" ends the read.
        TimeoutCase{"IntervalAfterData", 50, 0, 0, "", "abc", 100ms, "abc", 150ms, 3000ms},
        // No timeouts: the read waits until it is full.
        TimeoutCase{"NoTimeoutWaitsUntilFull", 0, 0, 0, "", "12345678", 100ms, "12345678", 100ms,
                    3000ms}),
    [](const auto &info) { return std::string(info.param.Name); });

TEST_F(SerialTest, NtReadFileOnAnOverlappedPortReturnsPendingAndTheStatusBlockTakesTheData) {
    using NtReadFileRoutine =
        NTSTATUS(NTAPI *)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                          PLARGE_INTEGER, PULONG);
    auto ntReadFile = reinterpret_cast<NtReadFileRoutine>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtReadFile")));
    ASSERT_NE(ntReadFile, nullptr);
    OpenPort(true);
    SetBaud(port, 115200);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    IO_STATUS_BLOCK iosb{};
    char buffer[4] = {};
    LARGE_INTEGER offset{};
    EXPECT_STATUS(
        ntReadFile(port, event, nullptr, nullptr, &iosb, buffer, sizeof buffer, &offset, nullptr),
        STATUS_PENDING);
    EXPECT_EQ(WaitForSingleObject(event, 0), DWORD{WAIT_TIMEOUT});
    line->Send("data");
    EXPECT_EQ(WaitForSingleObject(event, 5000), DWORD{WAIT_OBJECT_0});
    EXPECT_STATUS(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 4u);
    EXPECT_EQ(std::string(buffer, 4), "data");
    CloseHandle(event);
}

TEST_F(SerialTest, WritesLeaveAtTheLineRate) {
    OpenPort();
    // 8 data bits, no parity, one stop bit: 10 bits a character, 1.04 ms each at 9600 baud.
    SetBaud(port, 9600);
    std::string data(96, 'w');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    auto start = Clock::now();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port, data.data(), DWORD(data.size()), &written, nullptr));
    EXPECT_EQ(written, data.size());
    ASSERT_TRUE(line->WaitSent(data.size(), 10s));
    auto took = Clock::now() - start;
    EXPECT_GE(took, 96 * 1041us);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(line->TakeSent(), data);
}

// A total timeout of the largest multiplier and constant is some 585 million years for a 1 MB
// request: as on Windows, it is a deadline that never comes, not an overflow, for writes and reads.
TEST_F(SerialTest, TheLargestTotalTimeoutsGiveADeadlineThatNeverComes) {
    OpenPort(true);
    SetBaud(port, 115200);
    SetTimeouts(port, 0, MAXDWORD - 1, MAXDWORD - 1, MAXDWORD - 1, MAXDWORD - 1);
    std::string data(1 << 20, 'x');
    OVERLAPPED w{}, r{};
    w.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    r.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(WriteFile(port, data.data(), DWORD(data.size()), nullptr, &w));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    std::string in(1 << 20, '\0');
    EXPECT_FALSE(ReadFile(port, in.data(), DWORD(in.size()), nullptr, &r));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    ASSERT_TRUE(line->WaitSent(16, 5s));
    line->Send("abc");
    EXPECT_EQ(WaitForSingleObject(r.hEvent, 100), DWORD(WAIT_TIMEOUT));
    EXPECT_TRUE(CancelIo(port));
    for (OVERLAPPED *o : {&w, &r}) {
        DWORD done = 0;
        EXPECT_FALSE(GetOverlappedResult(port, o, &done, TRUE));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
        EXPECT_LT(done, data.size());
        CloseHandle(o->hEvent);
    }
}

TEST_F(SerialTest, AWriteHeldByCtsEndsWithItsWriteTimeoutAndGoesOnWhenCtsRises) {
    OpenPort();
    SetBaud(port, 115200);
    ChangeState(port, [](DCB &dcb) { dcb.fOutxCtsFlow = TRUE; });
    SetTimeouts(port, 0, 0, 0, 0, 200);
    DWORD written = 99;
    auto start = Clock::now();
    // A write timeout is a success with fewer bytes, as on Windows.
    ASSERT_TRUE(WriteFile(port, "held", 4, &written, nullptr)) << GetLastError();
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_EQ(written, 0u);
    CommStatus status = Status(port);
    EXPECT_TRUE(status.Stat.fCtsHold);
    EXPECT_FALSE(status.Stat.fXoffHold);
    EXPECT_EQ(line->TakeSent(), "");

    line->SetCts(true);
    ASSERT_TRUE(WriteFile(port, "free", 4, &written, nullptr)) << GetLastError();
    EXPECT_EQ(written, 4u);
    ASSERT_TRUE(line->WaitSent(4, 5s));
    EXPECT_EQ(line->TakeSent(), "free");
}

TEST_F(SerialTest, AnXoffFromTheFarEndHoldsWritesUntilXon) {
    OpenPort(true);
    SetBaud(port, 115200);
    ChangeState(port, [](DCB &dcb) { dcb.fOutX = TRUE; });
    line->Send("\x13");
    // Held once the port reports it.
    auto deadline = Clock::now() + 5s;
    while (!Status(port).Stat.fXoffHold && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    Overlapped o;
    EXPECT_FALSE(WriteFile(port, "later", 5, nullptr, &o));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
    EXPECT_FALSE(line->WaitSent(1, 100ms));
    line->Send("\x11");
    DWORD written = 0;
    ASSERT_TRUE(GetOverlappedResult(port, &o, &written, TRUE)) << GetLastError();
    EXPECT_EQ(written, 5u);
    ASSERT_TRUE(line->WaitSent(5, 5s));
    EXPECT_EQ(line->TakeSent(), "later");
    EXPECT_EQ(Status(port).Stat.cbInQue, 0u) << "XON and XOFF are not data";
}

} // namespace
