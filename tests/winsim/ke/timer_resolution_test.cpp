#include "executive_fixture.h"
#include "status.h"

#include <machine/machine.h>
#include <mmsystem.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using TimerResolutionTest = ExecutiveTest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr ULONG kDefault = 156250; // 100 ns units
constexpr auto kDefaultInterval = std::chrono::microseconds(15625);

// The three ways kernel code waits for time to pass, each for `ms` milliseconds.
void Delay(LONGLONG ms) {
    LARGE_INTEGER interval = Milliseconds(ms);
    EXPECT_STATUS(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
}
void TimedWait(LONGLONG ms) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = Milliseconds(ms);
    EXPECT_STATUS(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout),
                  STATUS_TIMEOUT);
}
void TimerExpiry(LONGLONG ms) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, Milliseconds(ms), nullptr);
    EXPECT_STATUS(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
}
const struct {
    const char *Name;
    void (*Wait)(LONGLONG ms);
} kWaits[] = {{"delay", Delay}, {"timed wait", TimedWait}, {"timer", TimerExpiry}};

// Runs `n` of the waits back to back.
Clock::duration Elapsed(void (*wait)(LONGLONG), int n) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i)
        wait(1);
    return Clock::now() - start;
}

TEST_F(TimerResolutionTest, AtTheDefaultResolutionOneMillisecondWaitsLastAWholeClockInterval) {
    ASSERT_EQ(winsim::TimerResolution(), kDefault);
    for (auto &w : kWaits) {
        SCOPED_TRACE(w.Name);
        // Each wait ends at a later clock tick than the one before: five span at least three
        // whole intervals, however the first one falls between ticks.
        auto elapsed = Elapsed(w.Wait, 5);
        EXPECT_GE(elapsed, 3 * kDefaultInterval);
        EXPECT_LT(elapsed, std::chrono::seconds(2));
    }
}

TEST_F(TimerResolutionTest, AtOneMillisecondResolutionOneMillisecondWaitsLastAboutOneMillisecond) {
    ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    ASSERT_EQ(winsim::TimerResolution(), 10000u);
    for (auto &w : kWaits) {
        SCOPED_TRACE(w.Name);
        // Each ends at a later tick than the one before; the first may end up to a tick early.
        auto elapsed = Elapsed(w.Wait, 10);
        EXPECT_GE(elapsed, milliseconds(9));
        // At the default resolution they would take at least nine whole intervals.
        EXPECT_LT(elapsed, 9 * kDefaultInterval);
    }
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_EQ(winsim::TimerResolution(), kDefault);
}

// Windows counts a relative due time from the interrupt time, which moves only at ticks, and
// expires it at the first tick at or past it.
TEST_F(TimerResolutionTest, OneMillisecondWaitStartedAfterATickEndsAtTheNextTickAtOneMillisecond) {
    ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    constexpr ULONGLONG kMs = 10000;
    for (auto &w : kWaits) {
        SCOPED_TRACE(w.Name);
        // A wait that starts late in the tick, or wakes late on a loaded host, ends later.
        int atTheNextTick = 0;
        for (int i = 0; i < 50; ++i) {
            ULONGLONG tick = KeQueryInterruptTime();
            w.Wait(1);
            ULONGLONG ended = KeQueryInterruptTime();
            EXPECT_GE(ended, tick + kMs);
            EXPECT_EQ((ended - tick) % kMs, 0u) << "the interrupt time moves by the increment";
            atTheNextTick += ended == tick + kMs;
        }
        EXPECT_GT(atTheNextTick, 0);
    }
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
}

// The clock sleeps while nothing is due; a timer set meanwhile wakes it in time for its tick.
TEST_F(TimerResolutionTest, TimerSetWhileTheClockIsIdleStillExpiresAtItsTick) {
    ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    int atTheNextTick = 0;
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(milliseconds(40)); // a host sleep: nothing is due meanwhile
        ULONGLONG tick = KeQueryInterruptTime();
        TimerExpiry(1);
        ULONGLONG ended = KeQueryInterruptTime();
        EXPECT_GE(ended, tick + 10000);
        atTheNextTick += ended == tick + 10000;
    }
    EXPECT_GT(atTheNextTick, 0);
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
}

TEST_F(TimerResolutionTest, RelativeWaitCanEndUpToOneClockIntervalEarlierThanAsked) {
    ASSERT_EQ(winsim::TimerResolution(), kDefault);
    for (auto &w : kWaits) {
        SCOPED_TRACE(w.Name);
        int early = 0;
        for (int i = 0; i < 10; ++i) {
            // 10 ms asked for 8 ms into a tick: due 2 ms before the next tick but one.
            ULONG64 counter = 0;
            ULONGLONG tick = KeQueryInterruptTime();
            while (KeQueryInterruptTimePrecise(&counter) < tick + 80000)
                ;
            ULONGLONG start = KeQueryInterruptTimePrecise(&counter);
            if (KeQueryInterruptTime() != tick)
                continue; // the host held this thread past the tick
            w.Wait(10);
            ULONGLONG ended = KeQueryInterruptTime();
            EXPECT_GE(ended, tick + kDefault) << "the first tick at or past the due time";
            early += KeQueryInterruptTimePrecise(&counter) - start < 100000;
        }
        EXPECT_GT(early, 0) << "no 10 ms wait ended before 10 ms had passed";
    }
}

TEST_F(TimerResolutionTest, PeriodsAreCountedAndTheFinestStillRequestedWins) {
    enum Call { Begin, End, KernelSet, KernelRelease };
    const struct {
        Call What;
        ULONG Value;      // milliseconds for periods, 100 ns units for the kernel's call
        ULONG Result;     // MMRESULT, or the kernel call's resolution
        ULONG Resolution; // in effect afterwards
    } steps[] = {
        {Begin, 0, TIMERR_NOCANDO, kDefault},
        {Begin, 20, TIMERR_NOERROR, kDefault}, // coarser than the default: no change
        {Begin, 5, TIMERR_NOERROR, 50000},
        {Begin, 2, TIMERR_NOERROR, 20000},
        {Begin, 5, TIMERR_NOERROR, 20000},
        {End, 2, TIMERR_NOERROR, 50000},
        {End, 5, TIMERR_NOERROR, 50000}, // begun twice
        {KernelSet, 1, 10000, 10000},    // finer than the clock supports: its finest
        {KernelSet, 30000, 10000, 10000},
        {End, 5, TIMERR_NOERROR, 10000},
        {KernelRelease, 0, 10000, 10000}, // one kernel request is left
        {KernelRelease, 0, kDefault, kDefault},
        {KernelRelease, 0, kDefault, kDefault}, // nothing to release
        {End, 5, TIMERR_NOCANDO, kDefault},     // not begun any more
        {End, 7, TIMERR_NOCANDO, kDefault},     // never begun
        {End, 20, TIMERR_NOERROR, kDefault},
    };
    int step = 0;
    for (auto &s : steps) {
        SCOPED_TRACE(testing::Message() << "step " << step++);
        ULONG result = 0;
        switch (s.What) {
            case Begin:
                result = timeBeginPeriod(s.Value);
                break;
            case End:
                result = timeEndPeriod(s.Value);
                break;
            case KernelSet:
                result = ExSetTimerResolution(s.Value, TRUE);
                break;
            case KernelRelease:
                result = ExSetTimerResolution(s.Value, FALSE);
                break;
        }
        EXPECT_EQ(result, s.Result);
        EXPECT_EQ(winsim::TimerResolution(), s.Resolution);
        // The increment the kernel reports stays the default's, as on Windows.
        EXPECT_EQ(KeQueryTimeIncrement(), kDefault);
    }
}

TEST(TimerResolutionMachineTest, EveryMachineBootsAtTheDefaultResolution) {
    {
        winsim::Machine machine;
        EXPECT_EQ(winsim::TimerResolution(), kDefault);
        timeBeginPeriod(1);
        ExSetTimerResolution(20000, TRUE);
        EXPECT_EQ(winsim::TimerResolution(), 10000u);
    }
    winsim::Machine machine;
    EXPECT_EQ(winsim::TimerResolution(), kDefault);
}

TEST_F(TimerResolutionTest, InterruptTimeCountsFromBootAtClockTicks) {
    ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    // The clock writes the time of its last tick; the precise call reads it now.
    ULONGLONG ticked = KeQueryInterruptTime();
    ULONG64 counter = 0;
    ULONGLONG precise = KeQueryInterruptTimePrecise(&counter);
    EXPECT_LE(ticked, precise);
    EXPECT_LT(precise - ticked, 500 * 10000ULL);
    EXPECT_LT(precise, 36000000000ULL); // since this machine's boot: under an hour
    // The ticked value moves on at each tick by the increment, also while the clock sleeps
    // with nothing due.
    auto deadline = Clock::now() + milliseconds(30);
    ULONGLONG last = ticked;
    while (Clock::now() < deadline) {
        ULONGLONG now = KeQueryInterruptTime();
        EXPECT_EQ((now - last) % 10000, 0u);
        last = now;
    }
    EXPECT_GE(last, ticked + 20 * 10000ULL);
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
}

ULONGLONG SharedPageInterruptTime() {
    ULARGE_INTEGER t;
    do {
        t.HighPart = SharedUserData->InterruptTime.High1Time;
        t.LowPart = SharedUserData->InterruptTime.LowPart;
    } while (static_cast<LONG>(t.HighPart) != SharedUserData->InterruptTime.High2Time);
    return t.QuadPart;
}

// On Windows the clock interrupt expires every timer due by a tick, and writes the tick into the
// shared user data page, before a thread whose time-out ended at that tick runs again.
TEST_F(TimerResolutionTest, EveryTimerDueByTheTickThatEndsATimedWaitHasExpiredWhenTheWaiterRuns) {
    ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    constexpr ULONGLONG kMs = 10000;
    struct Ran {
        std::atomic<int> Count{0};
    } ran;
    int sameTick = 0;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        KDPC dpc;
        KeInitializeDpc(
            &dpc, [](PKDPC, PVOID r, PVOID, PVOID) { ++static_cast<Ran *>(r)->Count; }, &ran);
        KTIMER timer;
        KeInitializeTimer(&timer);
        int before = ran.Count.load();
        ULONGLONG tick = KeQueryInterruptTime();
        bool withTimer = i % 2 == 0; // without one, nothing else is due at the wait's tick
        if (withTimer)
            KeSetTimer(&timer, Milliseconds(2), &dpc);
        // Due at or after the timer: the same tick unless a tick passed since it was set.
        TimedWait(2);
        ULONGLONG ended = KeQueryInterruptTime();
        EXPECT_GE(SharedPageInterruptTime(), tick + 2 * kMs);
        if (!withTimer)
            continue;
        sameTick += ended == tick + 2 * kMs;
        EXPECT_TRUE(KeReadStateTimer(&timer));
        // Queued when it expired: a flush waits for it.
        KeFlushQueuedDpcs();
        EXPECT_GT(ran.Count.load(), before);
    }
    EXPECT_GT(sameTick, 0);
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
}

// A finer resolution asked for while a thread waits serves that wait too: it ends at the first
// tick of the new grid at or past its due time, not at the old grid's.
TEST_F(TimerResolutionTest, AWaitEndsAtTheFirstTickOfTheResolutionInEffectAtOrPastItsDueTime) {
    ASSERT_EQ(winsim::TimerResolution(), kDefault);
    constexpr ULONGLONG kMs = 10000;
    for (int attempt = 0; attempt < 5; ++attempt) {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        std::atomic<ULONGLONG> started{0};
        ULONGLONG ended = 0;
        std::thread waiter([&] {
            // From the start of a default tick, so that the resolution changes early in it.
            ULONGLONG tick = KeQueryInterruptTime();
            while (KeQueryInterruptTime() == tick)
                std::this_thread::yield();
            started = KeQueryInterruptTime();
            // Due 20 ms after a default tick: at the default resolution it ends 31.25 ms after.
            LARGE_INTEGER timeout = Milliseconds(20);
            EXPECT_STATUS(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout),
                          STATUS_TIMEOUT);
            ended = KeQueryInterruptTime();
        });
        while (winsim::WaitingThreads(&never) == 0)
            std::this_thread::yield();
        // The wait counts from a tick between the two readings.
        bool known = KeQueryInterruptTime() == started.load();
        ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
        waiter.join();
        EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
        if (!known)
            continue;
        EXPECT_GE(ended, started + 20 * kMs);
        // The clock, idle meanwhile, wakes every 15 ms of the new grid: 30 ms after it began.
        EXPECT_LT(ended, started + 28 * kMs);
        return;
    }
    FAIL() << "a default tick came between every wait's start and the check";
}

TEST_F(TimerResolutionTest, StallExecutionProcessorBusyWaitsTheMicroseconds) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old); // it is meant for raised IRQL
    auto start = Clock::now();
    KeStallExecutionProcessor(50);
    auto elapsed = Clock::now() - start;
    KeLowerIrql(old);
    EXPECT_GE(elapsed, std::chrono::microseconds(50));
    EXPECT_LT(elapsed, std::chrono::seconds(1));
}

} // namespace
