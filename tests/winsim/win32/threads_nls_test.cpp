// Programs' threads, waits on several objects, and the code-page conversions.
#include "win32_fixture.h"
#include "wide.h"

#include <machine/machine.h>

#include <atomic>
#include <chrono>
#include <string>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Windows' default clock interval: a relative wait counts from the last tick, so it may end up
// to one interval early.
constexpr auto kClockInterval = std::chrono::microseconds(15625);

// Google Test builds a new fixture object for each test, so each one gets its own machine,
// constructed before the test body runs and destroyed after it.
class ThreadsTest : public testing::Test {
protected:
    winsim::Machine machine;
};

// The parameter points to an atomic in the test, because the store happens on the new thread and
// the test reads it from its own. The returned 42 is what the test later expects as the exit code.
DWORD WINAPI SetAndReturn(LPVOID parameter) {
    auto *flag = static_cast<std::atomic<int> *>(parameter);
    flag->store(1);
    return 42;
}

// Blocks until the event passed as the parameter is set, so the test decides when the thread may
// end. The event handle has to stay open until then.
DWORD WINAPI WaitThenReturn(LPVOID parameter) {
    WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE);
    return 7;
}

} // namespace

TEST_F(ThreadsTest, CreateThreadRunsTheRoutineAndItsHandleIsSignalledWithTheExitCode) {
    std::atomic<int> flag{0};
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, SetAndReturn, &flag, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    // The ten-second limit turns a thread that never ends into a failed assertion instead of a
    // hung test.
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(flag.load(), 1);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(thread);
}

// Windows fails CreateThread with ERROR_NOT_ENOUGH_MEMORY when it cannot have a thread.
TEST_F(ThreadsTest, CreateThreadFailsWithNotEnoughMemoryWhenNoThreadCanBeCreated) {
    winsim::FailThreadCreations(1);
    std::atomic<int> flag{0};
    DWORD id = 5;
    EXPECT_EQ(CreateThread(nullptr, 0, SetAndReturn, &flag, 0, &id), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    HANDLE thread = CreateThread(nullptr, 0, SetAndReturn, &flag, 0, &id);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(flag.load(), 1);
    CloseHandle(thread);
}

TEST_F(ThreadsTest, GetExitCodeThreadSaysStillActiveUntilTheThreadEnds) {
    // The event starts unsignalled, which holds the thread in its wait and makes the STILL_ACTIVE
    // and zero-timeout checks below free of any race with its end.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, WaitThenReturn, go, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObjectEx(thread, 0, FALSE), WAIT_TIMEOUT);
    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(thread);
    CloseHandle(go);
}

TEST_F(ThreadsTest, WaitForMultipleObjectsAnyReturnsTheLowestSignalledIndex) {
    HANDLE events[3];
    // The second argument FALSE makes these auto-reset events: a wait that succeeds on one also
    // clears it, which the later waits rely on.
    for (HANDLE &e : events)
        e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
    // The higher index is signalled first, so a result of index 1 shows that position in the array
    // decides and not the order of signalling.
    SetEvent(events[2]);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    // Only the object that satisfied the wait gave up its signal.
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
    for (HANDLE e : events)
        CloseHandle(e);
}

TEST_F(ThreadsTest, WaitForMultipleObjectsAllTakesNothingUntilEveryObjectIsSignalled) {
    HANDLE events[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr),
                        CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    SetEvent(events[0]);
    auto start = steady_clock::now();
    EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 60), WAIT_TIMEOUT);
    EXPECT_GE(steady_clock::now() - start, milliseconds(60) - kClockInterval);
    // The signalled one kept its signal through the failed wait.
    EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0);
    SetEvent(events[0]);

    HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID e) -> DWORD { return SetEvent(static_cast<HANDLE>(e)) ? 0 : 1; },
        events[1], 0, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT); // both consumed
    EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_TIMEOUT);
    HANDLE same[2] = {events[0], events[0]};
    EXPECT_EQ(WaitForMultipleObjects(2, same, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    HANDLE bad[2] = {events[0], reinterpret_cast<HANDLE>(0x7FFC)};
    EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForMultipleObjects(0, events, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
    for (HANDLE e : events)
        CloseHandle(e);
}

TEST_F(ThreadsTest, SleepEndsAtMostOneClockIntervalEarlyAndTheTickCountMovesWithIt) {
    DWORD before = GetTickCount();
    auto start = steady_clock::now();
    Sleep(50);
    EXPECT_GE(steady_clock::now() - start, milliseconds(50) - kClockInterval);
    DWORD elapsed = GetTickCount() - before;
    EXPECT_GE(elapsed, 30u); // the tick count moves at clock ticks
    EXPECT_LT(elapsed, 10000u);
}

TEST_F(ThreadsTest, Utf8ConversionsRoundTripAndRefuseMalformedInputWhenAsked) {
    const char *text = "k\xC3\xA9y \xE3\x83\x9D\xE3\x83\xBC\xE3\x83\x88 \xF0\x9F\x94\x8C";
    // A length of -1 means the text runs to its NUL, which is then counted, and a zero-sized
    // buffer asks only for the size. Eight characters take one WCHAR each, the last one two and
    // the NUL one, giving 11.
    int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    ASSERT_EQ(n, 11); // 8 characters, one a surrogate pair, and the NUL
    WCHAR wide[16];
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, 16), n);
    EXPECT_EQ(Utf8(wide), text);
    char back[32];
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, back, 32, nullptr, nullptr),
              static_cast<int>(std::char_traits<char>::length(text)) + 1);
    EXPECT_STREQ(back, text);
    // Three WCHARs cannot hold the 11 needed, so the call returns 0 instead of a partial count.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 3), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    // 0xFF can never occur in UTF-8, and 0xE3 0x83 begins a three-byte sequence that the input
    // cuts short.
    const char bad[] = {'a', static_cast<char>(0xFF), 'b', static_cast<char>(0xE3),
                        static_cast<char>(0x83)};
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad, 5, wide, 16), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    // Without the strict flag, 0xFF becomes one U+FFFD and the cut-off pair together another: a,
    // U+FFFD, b, U+FFFD. The explicit length of 5 means no NUL is written, so the result is read
    // back by count.
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, bad, 5, wide, 16), 4);
    // The literal is split because b is a hex digit: written together, \xBD would swallow it into
    // one escape.
    EXPECT_EQ(Utf8(wide, 4), "a\xEF\xBF\xBD"
                             "b\xEF\xBF\xBD");

    // A high surrogate with no low one after it has no UTF-8 form. The strict call fails, and the
    // other writes U+FFFD in its place: 1 + 3 + 1 = 5 bytes.
    const WCHAR lone[] = {L'x', static_cast<WCHAR>(0xD800), L'y'};
    EXPECT_EQ(
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 3, back, 32, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 3, back, 32, nullptr, nullptr), 5);
    EXPECT_EQ(std::string(back, 5), "x\xEF\xBF\xBDy");
    BOOL used = FALSE;
    // For CP_UTF8 the used-default pointer must be null, so passing one fails whatever the text
    // holds.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 3, back, 32, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, text, -1, wide, 16), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
}

TEST_F(ThreadsTest, TheAnsiCodePageIsJapaneseShiftJisForAsciiAndHalfWidthKatakana) {
    EXPECT_EQ(GetACP(), 932u);
    // In code page 932 the single bytes 0xA1 to 0xDF map in order from U+FF61. So 0xB6 gives
    // 0xFF61 + 0x15 = 0xFF76, and 0xDF gives 0xFF61 + 0x3E = 0xFF9F. Each takes one unit in either
    // direction, hence 6 with the NUL both ways.
    const char text[] = {'C', 'O', 'M', static_cast<char>(0xB6), static_cast<char>(0xDF), 0};
    WCHAR wide[8];
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 8), 6);
    EXPECT_EQ(wide[3], static_cast<WCHAR>(0xFF76)); // half-width KA
    EXPECT_EQ(wide[4], static_cast<WCHAR>(0xFF9F)); // half-width semi-voiced mark
    char back[8];
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, -1, back, 8, nullptr, nullptr), 6);
    EXPECT_STREQ(back, text);
}
