// The file calls on a virtual port, through the port function driver stand-in, as Windows
// answers them on a serial port: reads and writes on a handle for overlapped I/O, the native
// calls' byte offsets, zero-length transfers, completion routines in alertable waits, and the
// modem status of the lines the port presents. Ports 9 and 10 are null-modem partners.
#include "port_io_fixture.h"

#include <completion_record.h>
#include <status.h>

#include <winternl.h>

#include <optional>

namespace kestreltest {
namespace {

using NtTransferRoutine = NTSTATUS(NTAPI *)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID,
                                            PIO_STATUS_BLOCK, PVOID, ULONG, PLARGE_INTEGER, PULONG);

NtTransferRoutine Ntdll(const char *name) {
    return reinterpret_cast<NtTransferRoutine>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

TEST_F(PortIoTest, GetCommModemStatusOnAVirtualPortReportsCtsDsrAndCarrierOn) {
    HANDLE nine = OpenPort(9);
    DWORD status = 0xDEAD;
    ASSERT_TRUE(GetCommModemStatus(nine, &status)) << GetLastError();
    EXPECT_EQ(status, DWORD{MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON});
}

TEST_F(PortIoTest,
       ReadFileAndWriteFileWithoutOverlappedOnAnOverlappedVirtualPortFailWithInvalidParameter) {
    HANDLE nine = OpenPort(9);
    HANDLE ten = OpenPort(10);
    EXPECT_EQ(Write(nine, "q"), STATUS_SUCCESS);
    for (DWORD length : {4u, 0u}) {
        SCOPED_TRACE(length);
        char buffer[4] = {};
        DWORD bytes = 99;
        EXPECT_FALSE(WriteFile(nine, "lost", length, &bytes, nullptr));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
        EXPECT_EQ(bytes, 0u);
        bytes = 99;
        EXPECT_FALSE(ReadFile(ten, buffer, length, &bytes, nullptr));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
        EXPECT_EQ(bytes, 0u);
    }
    EXPECT_EQ(Write(nine, "ok"), STATUS_SUCCESS);
    EXPECT_EQ(ReadNow(ten), "qok") << "the refused write sent nothing, the reads took nothing";
}

TEST_F(PortIoTest,
       NtReadFileAndNtWriteFileOnAVirtualPortCheckTheByteOffsetAndAQueuedByteEndsAReadAtOnce) {
    HANDLE nine = OpenPort(9);
    HANDLE ten = OpenPort(10);
    struct Case {
        const char *Name;
        bool Write;
        std::optional<LONGLONG> Offset;
        ULONG Length;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"read without offset", false, std::nullopt, 4, STATUS_INVALID_PARAMETER},
        {"write without offset", true, std::nullopt, 4, STATUS_INVALID_PARAMETER},
        {"read at the end of the file", false, -1, 4, STATUS_INVALID_PARAMETER},
        {"write at the file pointer", true, -2, 4, STATUS_INVALID_PARAMETER},
        {"write at minus three", true, -3, 4, STATUS_INVALID_PARAMETER},
        {"zero-length write at the end of the file", true, -1, 0, STATUS_SUCCESS},
        {"zero-length read", false, 0, 0, STATUS_SUCCESS},
        {"zero-length write", true, 0, 0, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        NtTransferRoutine call = Ntdll(c.Write ? "NtWriteFile" : "NtReadFile");
        ASSERT_NE(call, nullptr);
        IO_STATUS_BLOCK iosb;
        iosb.Status = static_cast<NTSTATUS>(0x5EEDF00D);
        iosb.Information = 0xABCD;
        char buffer[8] = "payload";
        LARGE_INTEGER offset{};
        if (c.Offset)
            offset.QuadPart = *c.Offset;
        EXPECT_STATUS(call(c.Write ? nine : ten, nullptr, nullptr, nullptr, &iosb, buffer, c.Length,
                           c.Offset ? &offset : nullptr, nullptr),
                      c.Expected);
        if (NT_ERROR(c.Expected)) {
            EXPECT_EQ(static_cast<ULONG>(iosb.Status), 0x5EEDF00Du) << "a refusal writes no status";
            EXPECT_EQ(iosb.Information, 0xABCDu);
        } else {
            EXPECT_STATUS(iosb.Status, STATUS_SUCCESS);
            EXPECT_EQ(iosb.Information, 0u);
        }
    }
    EXPECT_EQ(Write(nine, "!"), STATUS_SUCCESS);
    EXPECT_EQ(ReadNow(ten), "!") << "only the marker travelled";

    // A one-byte read that a queued byte satisfies completes at once.
    EXPECT_EQ(Write(nine, "x"), STATUS_SUCCESS);
    for (auto deadline = Clock::now() + 5s; InQueue(ten) == 0 && Clock::now() < deadline;)
        Sleep(1);
    Timeouts(ten, 0, 0, 0);
    IO_STATUS_BLOCK iosb{};
    char c = 0;
    LARGE_INTEGER offset{};
    EXPECT_STATUS(
        Ntdll("NtReadFile")(ten, nullptr, nullptr, nullptr, &iosb, &c, 1, &offset, nullptr),
        STATUS_SUCCESS);
    EXPECT_EQ(c, 'x');
}

struct ExRequest : RecordedRequest {
    std::string Buffer = std::string(8, '\0');
};

bool WaitCompleted(const OVERLAPPED &o) {
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; Sleep(1))
        if (HasOverlappedIoCompleted(&o))
            return true;
    return false;
}

TEST_F(PortIoTest, ReadFileExAndWriteFileExRoutinesOnVirtualPortsRunInAnAlertableWaitAndCancelIo) {
    HANDLE nine = OpenPort(9);
    HANDLE ten = OpenPort(10);
    Timeouts(ten, 0, 0, 0);
    ExRequest read, write;
    ASSERT_TRUE(ReadFileEx(ten, read.Buffer.data(), 4, &read, RecordCompletion)) << GetLastError();
    ASSERT_TRUE(WriteFileEx(nine, "ping", 4, &write, RecordCompletion)) << GetLastError();
    ASSERT_TRUE(WaitCompleted(read));
    ASSERT_TRUE(WaitCompleted(write));
    EXPECT_EQ(read.Runs + write.Runs, 0) << "no alertable wait yet";
    EXPECT_EQ(SleepEx(INFINITE, TRUE), DWORD{WAIT_IO_COMPLETION});
    for (ExRequest *r : {&read, &write}) {
        EXPECT_EQ(r->Runs, 1);
        EXPECT_EQ(r->Error, DWORD{ERROR_SUCCESS});
        EXPECT_EQ(r->Bytes, 4u);
        EXPECT_EQ(r->Thread, GetCurrentThreadId());
    }
    EXPECT_EQ(read.Buffer.substr(0, 4), "ping");

    ExRequest waiting;
    ASSERT_TRUE(ReadFileEx(ten, waiting.Buffer.data(), 4, &waiting, RecordCompletion));
    EXPECT_EQ(SleepEx(20, TRUE), 0u) << "the read still waits for data";
    ASSERT_TRUE(CancelIo(ten));
    EXPECT_EQ(SleepEx(INFINITE, TRUE), DWORD{WAIT_IO_COMPLETION});
    EXPECT_EQ(waiting.Runs, 1);
    EXPECT_EQ(waiting.Error, DWORD{ERROR_OPERATION_ABORTED});
    EXPECT_EQ(waiting.Bytes, 0u);
}

} // namespace
} // namespace kestreltest
