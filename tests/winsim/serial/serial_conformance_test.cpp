// The file calls on a serial port as Windows answers them: reads and writes on a handle opened for
// overlapped I/O, the native calls' byte offsets, zero-length transfers, reads the input queue
// satisfies at once, the transmitter's empty event at the line rate, and completion routines run
// in alertable waits. The port's wire is looped back at the far end where data must travel.
#include "serial_fixture.h"

#include <winternl.h>

#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

using NtTransferRoutine = NTSTATUS(NTAPI *)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID,
                                            PIO_STATUS_BLOCK, PVOID, ULONG, PLARGE_INTEGER, PULONG);

NtTransferRoutine Ntdll(const char *name) {
    return reinterpret_cast<NtTransferRoutine>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

// An overlapped write or read carried to its end (a synchronous handle takes an OVERLAPPED too).
DWORD Finish(HANDLE port, Overlapped &o) {
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(port, &o, &bytes, TRUE)) << GetLastError();
    return bytes;
}
void WriteAll(HANDLE port, std::string_view data) {
    Overlapped o;
    if (!WriteFile(port, data.data(), DWORD(data.size()), nullptr, &o)) {
        EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
    }
    EXPECT_EQ(Finish(port, o), data.size());
}
class SerialLoopbackTest : public SerialTest {
protected:
    void SetUp() override {
        SerialTest::SetUp();
        line->SetLoopback(true);
    }
    void OpenFast(bool overlapped) {
        OpenPort(overlapped);
        SetBaud(port, 115200);
    }
    // What the input queue holds once `count` characters are in it.
    static std::string ReadQueued(HANDLE port, DWORD count) {
        EXPECT_TRUE(WaitInQueue(port, count));
        SetTimeouts(port, MAXDWORD, 0, 0);
        std::string buffer(64, '\0');
        Overlapped o;
        if (!ReadFile(port, buffer.data(), DWORD(buffer.size()), nullptr, &o)) {
            EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
        }
        buffer.resize(Finish(port, o));
        return buffer;
    }
};

TEST_F(
    SerialLoopbackTest,
    ReadFileAndWriteFileWithoutOverlappedOnAnOverlappedHandleFailWithInvalidParameterAndMoveNoData) {
    OpenFast(true);
    WriteAll(port, "q");
    ASSERT_TRUE(WaitInQueue(port, 1)) << "a read that went through would take it";
    for (DWORD length : {4u, 0u}) {
        SCOPED_TRACE(length);
        char buffer[4] = {};
        DWORD bytes = 99;
        EXPECT_FALSE(WriteFile(port, "lost", length, &bytes, nullptr));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
        EXPECT_EQ(bytes, 0u);
        bytes = 99;
        EXPECT_FALSE(ReadFile(port, buffer, length, &bytes, nullptr));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(buffer[0], '\0');
    }
    WriteAll(port, "ok");
    EXPECT_EQ(ReadQueued(port, 3), "qok")
        << "the refused write sent nothing, the reads took nothing";
}

// The native calls on a serial device, with the status block filled with a pattern first.
struct NtCase {
    const char *Name;
    bool Overlapped;
    bool Write;
    std::optional<LONGLONG> Offset;
    ULONG Length;
    NTSTATUS Expected;
};

constexpr LONGLONG kEndOfFile = -1;   // FILE_WRITE_TO_END_OF_FILE
constexpr LONGLONG kFilePointer = -2; // FILE_USE_FILE_POINTER_POSITION

class NtTransferTest : public SerialLoopbackTest, public testing::WithParamInterface<NtCase> {};

TEST_P(NtTransferTest, NtReadFileAndNtWriteFileCheckTheByteOffsetAsWindowsDoes) {
    const NtCase &c = GetParam();
    NtTransferRoutine call = Ntdll(c.Write ? "NtWriteFile" : "NtReadFile");
    ASSERT_NE(call, nullptr);
    OpenFast(c.Overlapped);
    IO_STATUS_BLOCK iosb;
    iosb.Status = static_cast<NTSTATUS>(0x5EEDF00D);
    iosb.Information = 0xABCD;
    char buffer[8] = "payload";
    LARGE_INTEGER offset{};
    if (c.Offset)
        offset.QuadPart = *c.Offset;
    NTSTATUS status = call(port, nullptr, nullptr, nullptr, &iosb, buffer, c.Length,
                           c.Offset ? &offset : nullptr, nullptr);
    EXPECT_STATUS(status, c.Expected);
    if (NT_ERROR(c.Expected)) {
        EXPECT_EQ(static_cast<ULONG>(iosb.Status), 0x5EEDF00Du) << "a refusal writes no status";
        EXPECT_EQ(iosb.Information, 0xABCDu);
    } else {
        EXPECT_STATUS(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 0u);
    }
    WriteAll(port, "!");
    EXPECT_EQ(ReadQueued(port, 1), "!") << "only the marker travelled";
}

INSTANTIATE_TEST_SUITE_P(
    Serial, NtTransferTest,
    testing::Values(
        // A handle for overlapped I/O has no file position: the offset is required.
        NtCase{"OverlappedReadWithoutOffset", true, false, std::nullopt, 4,
               STATUS_INVALID_PARAMETER},
        NtCase{"OverlappedWriteWithoutOffset", true, true, std::nullopt, 4,
               STATUS_INVALID_PARAMETER},
        // Negative offsets: reads take none, writes only the end of the file.
        NtCase{"OverlappedReadAtEndOfFile", true, false, kEndOfFile, 4, STATUS_INVALID_PARAMETER},
        NtCase{"OverlappedReadAtFilePointer", true, false, kFilePointer, 4,
               STATUS_INVALID_PARAMETER},
        NtCase{"OverlappedReadAtMinusThree", true, false, -3, 4, STATUS_INVALID_PARAMETER},
        NtCase{"OverlappedReadAtMostNegative", true, false, INT64_MIN, 4, STATUS_INVALID_PARAMETER},
        NtCase{"OverlappedWriteAtFilePointer", true, true, kFilePointer, 4,
               STATUS_INVALID_PARAMETER},
        NtCase{"OverlappedWriteAtMinusSeven", true, true, -7, 4, STATUS_INVALID_PARAMETER},
        NtCase{"OverlappedWriteAtEndOfFileZeroLength", true, true, kEndOfFile, 0, STATUS_SUCCESS},
        // Zero-length transfers with a valid offset succeed with no bytes.
        NtCase{"OverlappedReadZeroLength", true, false, 0, 0, STATUS_SUCCESS},
        NtCase{"OverlappedWriteZeroLength", true, true, 0, 0, STATUS_SUCCESS},
        NtCase{"OverlappedReadZeroLengthFarOffset", true, false, 1LL << 40, 0, STATUS_SUCCESS},
        // A synchronous handle has its own position: no offset, or the file pointer's value.
        NtCase{"SynchronousReadWithoutOffset", false, false, std::nullopt, 0, STATUS_SUCCESS},
        NtCase{"SynchronousWriteWithoutOffset", false, true, std::nullopt, 0, STATUS_SUCCESS},
        NtCase{"SynchronousReadAtFilePointer", false, false, kFilePointer, 0, STATUS_SUCCESS},
        NtCase{"SynchronousWriteAtFilePointer", false, true, kFilePointer, 0, STATUS_SUCCESS},
        NtCase{"SynchronousWriteAtEndOfFile", false, true, kEndOfFile, 0, STATUS_SUCCESS},
        NtCase{"SynchronousReadAtEndOfFile", false, false, kEndOfFile, 4, STATUS_INVALID_PARAMETER},
        NtCase{"SynchronousWriteAtMinusThree", false, true, -3, 4, STATUS_INVALID_PARAMETER}),
    [](const auto &info) { return std::string(info.param.Name); });

TEST_F(SerialLoopbackTest, AReadTheInputQueueSatisfiesCompletesAtOnceRatherThanPending) {
    OpenFast(true);
    WriteAll(port, "xy");
    ASSERT_TRUE(WaitInQueue(port, 2));
    // No timeouts: a read waits until it is full, and a queued byte fills a one-byte read.
    SetTimeouts(port, 0, 0, 0);
    NtTransferRoutine ntReadFile = Ntdll("NtReadFile");
    ASSERT_NE(ntReadFile, nullptr);
    IO_STATUS_BLOCK iosb{};
    char c = 0;
    LARGE_INTEGER offset{};
    EXPECT_STATUS(ntReadFile(port, nullptr, nullptr, nullptr, &iosb, &c, 1, &offset, nullptr),
                  STATUS_SUCCESS);
    EXPECT_STATUS(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 1u);
    EXPECT_EQ(c, 'x');
    Overlapped o;
    DWORD bytes = 0;
    EXPECT_TRUE(ReadFile(port, &c, 1, &bytes, &o)) << GetLastError();
    EXPECT_EQ(bytes, 1u);
    EXPECT_EQ(c, 'y');
}

// NtReadFile's APC routine, and the context and status block it was given.
struct NtApcSeen {
    int Runs = 0;
    PVOID Context = nullptr;
    PIO_STATUS_BLOCK Iosb = nullptr;
};
NtApcSeen g_ntApc;

VOID NTAPI NtApc(PVOID context, PIO_STATUS_BLOCK iosb, ULONG) {
    ++g_ntApc.Runs;
    g_ntApc.Context = context;
    g_ntApc.Iosb = iosb;
}

TEST_F(SerialLoopbackTest, NtReadFilesApcRoutineRunsWithItsContextAtTheNextAlertableWait) {
    OpenFast(true);
    SetTimeouts(port, 0, 0, 0);
    NtTransferRoutine ntReadFile = Ntdll("NtReadFile");
    ASSERT_NE(ntReadFile, nullptr);
    g_ntApc = {};
    IO_STATUS_BLOCK iosb{};
    char buffer[3] = {};
    LARGE_INTEGER offset{};
    int context = 0;
    EXPECT_STATUS(
        ntReadFile(port, nullptr, NtApc, &context, &iosb, buffer, sizeof buffer, &offset, nullptr),
        STATUS_PENDING);
    WriteAll(port, "apc");
    EXPECT_EQ(SleepEx(INFINITE, TRUE), DWORD{WAIT_IO_COMPLETION});
    EXPECT_EQ(g_ntApc.Runs, 1);
    EXPECT_EQ(g_ntApc.Context, &context);
    EXPECT_EQ(g_ntApc.Iosb, &iosb);
    EXPECT_STATUS(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 3u);
    EXPECT_EQ(std::string(buffer, 3), "apc");
}

TEST_F(SerialTest, EvTxEmptyComesWhenTheLastByteOfAWriteHasLeftAtTheLineRate) {
    OpenPort(true);
    // Ten bits a character at 150 baud: 17 characters take 1.13 s on the wire.
    SetBaud(port, 150);
    ASSERT_TRUE(SetCommMask(port, EV_TXEMPTY));
    DWORD events = 0;
    Overlapped wait;
    EXPECT_FALSE(WaitCommEvent(port, &events, &wait));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
    const std::string data = "seventeen bytes!!";
    auto start = Clock::now();
    Overlapped write;
    if (!WriteFile(port, data.data(), DWORD(data.size()), nullptr, &write)) {
        EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
    }
    EXPECT_EQ(Finish(port, write), data.size());
    EXPECT_EQ(WaitForSingleObject(wait.hEvent, 10000), DWORD{WAIT_OBJECT_0});
    auto took = Clock::now() - start;
    EXPECT_GE(took, 1100ms);
    EXPECT_LT(took, 6s);
    DWORD returned = 0;
    EXPECT_TRUE(GetOverlappedResult(port, &wait, &returned, FALSE));
    EXPECT_EQ(events, DWORD{EV_TXEMPTY});
    EXPECT_EQ(line->TakeSent(), data);
}

// A request issued with ReadFileEx or WriteFileEx, and what its completion routine was told.
struct ExRequest : OVERLAPPED {
    ExRequest() : OVERLAPPED{} {}
    std::string Buffer = std::string(8, '\0');
    int Runs = 0;
    DWORD Error = 0xFFFFFFFF;
    DWORD Bytes = 0xFFFFFFFF;
    DWORD Thread = 0;
    LPOVERLAPPED Seen = nullptr;
};

VOID WINAPI Completed(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    auto *request = static_cast<ExRequest *>(overlapped);
    ++request->Runs;
    request->Error = error;
    request->Bytes = bytes;
    request->Thread = GetCurrentThreadId();
    request->Seen = overlapped;
}

bool WaitCompleted(const OVERLAPPED &o) {
    using Clock = std::chrono::steady_clock;
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; Sleep(1))
        if (HasOverlappedIoCompleted(&o))
            return true;
    return false;
}

TEST_F(SerialLoopbackTest,
       ReadFileExAndWriteFileExRoutinesRunOnlyInAnAlertableWaitOfTheIssuingThread) {
    OpenFast(true);
    ExRequest read, write;
    read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); // the program's own: left alone
    SetLastError(ERROR_GEN_FAILURE);
    ASSERT_TRUE(ReadFileEx(port, read.Buffer.data(), 4, &read, Completed)) << GetLastError();
    EXPECT_EQ(GetLastError(), DWORD{ERROR_SUCCESS});
    ASSERT_TRUE(WriteFileEx(port, "ping", 4, &write, Completed)) << GetLastError();
    ASSERT_TRUE(WaitCompleted(read));
    ASSERT_TRUE(WaitCompleted(write));
    EXPECT_EQ(SleepEx(0, FALSE), 0u);
    EXPECT_EQ(WaitForSingleObjectEx(read.hEvent, 0, FALSE), DWORD{WAIT_TIMEOUT});
    DWORD other = 0;
    std::thread([&] { other = SleepEx(20, TRUE); }).join();
    EXPECT_EQ(other, 0u) << "another thread's alertable wait runs none of them";
    EXPECT_EQ(read.Runs + write.Runs, 0) << "no alertable wait yet";

    EXPECT_EQ(SleepEx(INFINITE, TRUE), DWORD{WAIT_IO_COMPLETION});
    for (ExRequest *r : {&read, &write}) {
        EXPECT_EQ(r->Runs, 1) << "both ran in the one wait";
        EXPECT_EQ(r->Error, DWORD{ERROR_SUCCESS});
        EXPECT_EQ(r->Bytes, 4u);
        EXPECT_EQ(r->Thread, GetCurrentThreadId());
        EXPECT_EQ(r->Seen, static_cast<LPOVERLAPPED>(r));
    }
    EXPECT_EQ(read.Buffer.substr(0, 4), "ping");
    EXPECT_EQ(SleepEx(0, TRUE), 0u) << "nothing is left to run";
    EXPECT_EQ(WaitForSingleObject(read.hEvent, 0), DWORD{WAIT_TIMEOUT});
    CloseHandle(read.hEvent);
}

TEST_F(SerialLoopbackTest, CancelIoEndsAReadFileExWhoseRoutineReportsOperationAborted) {
    OpenFast(true);
    SetTimeouts(port, 0, 0, 0);
    ExRequest read;
    ASSERT_TRUE(ReadFileEx(port, read.Buffer.data(), 4, &read, Completed)) << GetLastError();
    EXPECT_EQ(SleepEx(20, TRUE), 0u) << "the read still waits for data";
    EXPECT_FALSE(HasOverlappedIoCompleted(&read));
    ASSERT_TRUE(CancelIo(port));
    EXPECT_EQ(SleepEx(INFINITE, TRUE), DWORD{WAIT_IO_COMPLETION});
    EXPECT_EQ(read.Runs, 1);
    EXPECT_EQ(read.Error, DWORD{ERROR_OPERATION_ABORTED});
    EXPECT_EQ(read.Bytes, 0u);

    // A request refused at once queues no routine.
    ExRequest refused;
    CloseHandle(port);
    EXPECT_FALSE(ReadFileEx(port, refused.Buffer.data(), 4, &refused, Completed));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
    port = INVALID_HANDLE_VALUE;
    EXPECT_EQ(SleepEx(0, TRUE), 0u);
    EXPECT_EQ(refused.Runs, 0);
}

TEST_F(SerialLoopbackTest, GetOverlappedResultExInAnAlertableWaitEndsWithWaitIoCompletion) {
    OpenFast(true);
    SetTimeouts(port, 0, 0, 0);
    Overlapped read;
    char buffer[4];
    EXPECT_FALSE(ReadFile(port, buffer, sizeof buffer, nullptr, &read));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
    static int ran;
    ran = 0;
    ASSERT_TRUE(QueueUserAPC([](ULONG_PTR) { ++ran; }, GetCurrentThread(), 0));
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResultEx(port, &read, &bytes, INFINITE, TRUE));
    EXPECT_EQ(GetLastError(), DWORD{WAIT_IO_COMPLETION});
    EXPECT_EQ(ran, 1);
    WriteAll(port, "abcd");
    EXPECT_TRUE(GetOverlappedResultEx(port, &read, &bytes, 5000, TRUE)) << GetLastError();
    EXPECT_EQ(bytes, 4u);
}

} // namespace
