// User APCs: QueueUserAPC and the alertable waits that run them, as programs see them on
// Windows.
#include "win32_fixture.h"

#include <completion_record.h>
#include <machine/machine.h>

#include <string>
#include <vector>

namespace {

class ApcTest : public testing::Test {
protected:
    void SetUp() override {
        never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        alsoNever = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        signalled = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    }
    void TearDown() override {
        for (HANDLE h : {never, alsoNever, signalled})
            CloseHandle(h);
    }
    winsim::Machine machine;
    HANDLE never = nullptr, alsoNever = nullptr, signalled = nullptr;
};

std::vector<ULONG_PTR> g_ran;

VOID NTAPI Record(ULONG_PTR data) {
    g_ran.push_back(data);
}

TEST_F(ApcTest, QueuedUserApcsRunInOrderOnlyWhenTheirThreadWaitsAlertably) {
    g_ran.clear();
    for (ULONG_PTR i = 1; i <= 3; ++i)
        ASSERT_NE(QueueUserAPC(Record, GetCurrentThread(), i), 0u) << GetLastError();
    Sleep(0);
    EXPECT_EQ(SleepEx(0, FALSE), 0u);
    EXPECT_EQ(WaitForSingleObjectEx(never, 0, FALSE), DWORD{WAIT_TIMEOUT});
    EXPECT_EQ(WaitForSingleObject(signalled, 0), DWORD{WAIT_OBJECT_0});
    EXPECT_TRUE(g_ran.empty()) << "no alertable wait yet";
    EXPECT_EQ(WaitForSingleObjectEx(never, INFINITE, TRUE), DWORD{WAIT_IO_COMPLETION});
    EXPECT_EQ(g_ran, (std::vector<ULONG_PTR>{1, 2, 3})) << "every queued one, first in first out";
    EXPECT_EQ(SleepEx(0, TRUE), 0u) << "nothing left to run";
    EXPECT_EQ(WaitForSingleObjectEx(signalled, 0, TRUE), DWORD{WAIT_OBJECT_0});
}

// A thread in one of the alertable waits, and what the APC another thread queued to it saw.
struct Sleeper {
    const char *Name;
    DWORD (*Wait)(HANDLE never, HANDLE alsoNever);
    HANDLE Never = nullptr, AlsoNever = nullptr;
    DWORD Result = 0;
    DWORD Self = 0;
    DWORD RanIn = 0;
};

DWORD WINAPI SleeperMain(LPVOID parameter) {
    auto *s = static_cast<Sleeper *>(parameter);
    s->Self = GetCurrentThreadId();
    s->Result = s->Wait(s->Never, s->AlsoNever);
    return 0;
}

VOID NTAPI NoteThread(ULONG_PTR parameter) {
    reinterpret_cast<Sleeper *>(parameter)->RanIn = GetCurrentThreadId();
}

TEST_F(ApcTest, AnApcQueuedToAThreadInAnyAlertableWaitRunsThereAndEndsItWithWaitIoCompletion) {
    // Ten seconds stand for ever: a wait the APC does not end times out instead.
    Sleeper cases[] = {
        {"SleepEx", [](HANDLE, HANDLE) { return SleepEx(10000, TRUE); }},
        {"WaitForSingleObjectEx",
         [](HANDLE never, HANDLE) { return WaitForSingleObjectEx(never, 10000, TRUE); }},
        {"WaitForMultipleObjectsEx for any",
         [](HANDLE never, HANDLE alsoNever) {
             HANDLE both[] = {never, alsoNever};
             return WaitForMultipleObjectsEx(2, both, FALSE, 10000, TRUE);
         }},
        {"WaitForMultipleObjectsEx for all",
         [](HANDLE never, HANDLE alsoNever) {
             HANDLE both[] = {never, alsoNever};
             return WaitForMultipleObjectsEx(2, both, TRUE, 10000, TRUE);
         }},
    };
    for (Sleeper &c : cases) {
        SCOPED_TRACE(c.Name);
        c.Never = never;
        c.AlsoNever = alsoNever;
        HANDLE thread = CreateThread(nullptr, 0, SleeperMain, &c, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        ASSERT_NE(QueueUserAPC(NoteThread, thread, reinterpret_cast<ULONG_PTR>(&c)), 0u);
        ASSERT_EQ(WaitForSingleObject(thread, 20000), DWORD{WAIT_OBJECT_0});
        CloseHandle(thread);
        EXPECT_EQ(c.Result, DWORD{WAIT_IO_COMPLETION});
        EXPECT_EQ(c.RanIn, c.Self) << "the APC ran in the thread it was queued to";
    }
    EXPECT_EQ(WaitForSingleObject(never, 0), DWORD{WAIT_TIMEOUT}) << "no object was taken";
}

DWORD WINAPI ReturnAtOnce(LPVOID) {
    return 0;
}

TEST_F(ApcTest, QueueUserApcRefusesWhatIsNoLiveThread) {
    g_ran.clear();
    EXPECT_EQ(QueueUserAPC(Record, never, 1), 0u) << "an event is no thread";
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
    EXPECT_EQ(QueueUserAPC(Record, reinterpret_cast<HANDLE>(0x7770), 1), 0u);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
    HANDLE thread = CreateThread(nullptr, 0, ReturnAtOnce, nullptr, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), DWORD{WAIT_OBJECT_0});
    EXPECT_EQ(QueueUserAPC(Record, thread, 1), 0u) << "a thread that has ended takes none";
    CloseHandle(thread);
    EXPECT_EQ(SleepEx(0, TRUE), 0u);
    EXPECT_TRUE(g_ran.empty());
}

TEST_F(ApcTest, WriteFileExAndReadFileExOnADiskFileRunTheirRoutinesAtTheNextAlertableWait) {
    HANDLE file = CreateFileW(L"C:\\apc.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    RecordedRequest write;
    write.Offset = 2;
    ASSERT_TRUE(WriteFileEx(file, "disk", 4, &write, RecordCompletion)) << GetLastError();
    EXPECT_EQ(write.Runs, 0);
    EXPECT_EQ(SleepEx(0, TRUE), DWORD{WAIT_IO_COMPLETION});
    EXPECT_EQ(write.Runs, 1);
    EXPECT_EQ(write.Error, DWORD{ERROR_SUCCESS});
    EXPECT_EQ(write.Bytes, 4u);
    RecordedRequest read;
    read.Offset = 3;
    char buffer[8] = {};
    ASSERT_TRUE(ReadFileEx(file, buffer, sizeof buffer, &read, RecordCompletion)) << GetLastError();
    EXPECT_EQ(SleepEx(0, TRUE), DWORD{WAIT_IO_COMPLETION});
    EXPECT_EQ(read.Runs, 1);
    EXPECT_EQ(read.Bytes, 3u);
    EXPECT_EQ(std::string(buffer, 3), "isk");
    CloseHandle(file);
}

} // namespace
