#include "executive_fixture.h"
#include "status.h"

#include <kernel/contract/ke.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

using TimerTest = ExecutiveTest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Polls until `condition` holds or ten seconds pass; returns whether it holds.
bool WaitUntil(const std::function<bool()> &condition) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!condition() && Clock::now() < deadline)
        std::this_thread::yield();
    // Evaluated again after the loop, so a condition that came true right at the deadline still
    // counts.
    return condition();
}

// A timeout of 0 turns the wait into a poll: it reports whether the object is signalled without
// blocking.
NTSTATUS WaitFor(PVOID object, LONGLONG timeoutMs) {
    LARGE_INTEGER timeout = Milliseconds(timeoutMs);
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
}

TEST_F(TimerTest, NotificationTimerIsSignalledAtTheFirstTickPastItsDueTimeAndStaysSignalled) {
    KTIMER timer;
    std::memset(&timer, 0xA5, sizeof timer);
    KeInitializeTimer(&timer);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    ULONGLONG set = KeQueryInterruptTime();
    EXPECT_FALSE(KeSetTimer(&timer, Milliseconds(40), nullptr));
    EXPECT_STATUS(WaitFor(&timer, 10000), STATUS_SUCCESS);
    // Due 40 ms after the last tick before it was set; it expires at a tick at or past that.
    EXPECT_GE(KeQueryInterruptTime(), set + 40 * 10000);
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_STATUS(WaitFor(&timer, 0), STATUS_SUCCESS); // a wait does not reset it
    EXPECT_FALSE(KeCancelTimer(&timer));               // it expired: no longer in the queue
    EXPECT_TRUE(KeReadStateTimer(&timer));
    // Setting it again clears the signal until the new due time.
    KeSetTimer(&timer, Milliseconds(10000), nullptr);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_TRUE(KeCancelTimer(&timer));
}

TEST_F(TimerTest, SynchronizationTimerReleasesOneWaiterPerExpiry) {
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            EXPECT_STATUS(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr),
                          STATUS_SUCCESS);
            ++woken;
        });
    // Both threads must be blocked before the timer is set, otherwise the count of one remaining
    // waiter below would prove nothing.
    ASSERT_TRUE(WaitUntil([&] { return winsim::WaitingThreads(&timer) == 2; }));
    KeSetTimer(&timer, Milliseconds(10), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return woken == 1; }));
    EXPECT_EQ(winsim::WaitingThreads(&timer), 1u); // the other still waits
    EXPECT_FALSE(KeReadStateTimer(&timer));        // the wake took the signal
    KeSetTimer(&timer, Milliseconds(10), nullptr);
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(woken, 2);
}

TEST_F(TimerTest, SettingASetTimerReplacesItsDueTime) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    EXPECT_FALSE(KeSetTimerEx(&timer, Milliseconds(100000), 0, nullptr));
    auto start = Clock::now();
    ULONGLONG set = KeQueryInterruptTime();
    EXPECT_TRUE(KeSetTimer(&timer, Milliseconds(20), nullptr)); // was set
    EXPECT_STATUS(WaitFor(&timer, 10000), STATUS_SUCCESS);
    EXPECT_GE(KeQueryInterruptTime(), set + 20 * 10000);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    // A cancelled timer never expires.
    KeSetTimer(&timer, Milliseconds(20), nullptr);
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    EXPECT_STATUS(WaitFor(&timer, 100), STATUS_TIMEOUT);
}

TEST_F(TimerTest, AbsoluteDueTimeFollowsTheSystemClockRelativeDoesNot) {
    // In units of 100 ns: 3600 seconds * 10000000 = 36000000000.
    constexpr LONGLONG kHour = 36000000000LL;
    KTIMER absolute, relative;
    KeInitializeTimer(&absolute);
    KeInitializeTimer(&relative);
    auto start = Clock::now();
    LARGE_INTEGER soon;
    // A positive due time is an absolute system time; 30 * 10000 units of 100 ns are 30 ms from
    // now.
    soon.QuadPart = winsim::PreciseSystemTime() + 30 * 10000;
    KeSetTimer(&absolute, soon, nullptr);
    EXPECT_STATUS(WaitFor(&absolute, 10000), STATUS_SUCCESS);
    // One millisecond below the 30 ms, because the due time is on the system clock while the
    // elapsed time is read from the steady clock.
    EXPECT_GE(Clock::now() - start, milliseconds(29));

    LARGE_INTEGER inAnHour;
    inAnHour.QuadPart = winsim::PreciseSystemTime() + kHour;
    KeSetTimer(&absolute, inAnHour, nullptr);
    KeSetTimer(&relative, Milliseconds(kHour / 10000), nullptr);
    // Moving the system clock an hour ahead reaches the absolute due time at once. The relative
    // timer counts time that really passes, so it still has about an hour to go.
    winsim::AdjustSystemTime(kHour);
    EXPECT_STATUS(WaitFor(&absolute, 10000), STATUS_SUCCESS);
    EXPECT_STATUS(WaitFor(&relative, 50), STATUS_TIMEOUT);
    // Puts the clock back, so the hour's shift does not carry over into later tests.
    winsim::AdjustSystemTime(-kHour);
    EXPECT_TRUE(KeCancelTimer(&relative));

    // A due time already past expires the timer at once.
    LARGE_INTEGER past;
    past.QuadPart = winsim::PreciseSystemTime() - kHour;
    KeSetTimer(&absolute, past, nullptr);
    // Read without any wait, so the timer must already be signalled when KeSetTimer returns.
    EXPECT_TRUE(KeReadStateTimer(&absolute));
}

// What a DPC routine saw, for the tests' routines.
struct DpcRecord {
    std::atomic<int> Runs{0};
    // Number of executions inside the routine at this moment; more than one means the DPC ran
    // concurrently with itself.
    std::atomic<int> Inside{0};
    std::atomic<bool> Overlapped{false};
    std::atomic<bool> WrongIrql{false};
    // Not atomic, so tests read it only after a flush, when no run can be writing it.
    PVOID Argument1 = nullptr; // of the last run
    // Zero means Done is never set, because the run count it is compared with is already at least
    // 1.
    int StopAfter = 0;         // sets Done after this many runs
    KEVENT Done;
    DpcRecord() { KeInitializeEvent(&Done, NotificationEvent, FALSE); }
};

// The context must be a live DpcRecord until the last queued run has finished. The record
// therefore has to outlast a flush, not just the cancelling of the timer that queues the DPC.
VOID Record(PKDPC, PVOID context, PVOID argument1, PVOID) {
    auto *r = static_cast<DpcRecord *>(context);
    if (++r->Inside != 1)
        r->Overlapped = true;
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        r->WrongIrql = true;
    r->Argument1 = argument1;
    // Stays inside for 20 microseconds, which gives an overlapping run time to be noticed.
    KeStallExecutionProcessor(20);
    --r->Inside;
    // Runs is raised last, after the other fields are written. The equality test sets the event on
    // exactly one run, the StopAfter-th.
    if (++r->Runs == r->StopAfter)
        KeSetEvent(&r->Done, IO_NO_INCREMENT, FALSE);
}

// Holds the DPC thread in a DPC until opened, so that later DPCs stay queued.
struct Gate {
    std::atomic<bool> Entered{false};
    std::atomic<bool> Open{false};
    KDPC Dpc;
    Gate() {
        KeInitializeDpc(
            &Dpc,
            [](PKDPC, PVOID context, PVOID, PVOID) {
                auto *g = static_cast<Gate *>(context);
                g->Entered = true;
                // Spins instead of waiting on an event, because a DPC runs at DISPATCH_LEVEL,
                // where a thread must not block.
                while (!g->Open) {
                }
            },
            this);
    }
    // Returns once the gate's routine is running, not merely queued; from then on, DPCs inserted
    // behind it stay pending. The caller must set Open before flushing, or the flush would wait
    // forever, and must keep the Gate alive until the routine has returned.
    void Close() {
        ASSERT_TRUE(KeInsertQueueDpc(&Dpc, nullptr, nullptr));
        ASSERT_TRUE(WaitUntil([this] { return Entered.load(); }));
    }
};

TEST_F(TimerTest, PeriodicTimerQueuesItsDpcEveryPeriodAtDispatchLevel) {
    DpcRecord record;
    record.StopAfter = 3;
    KDPC dpc;
    KeInitializeDpc(&dpc, Record, &record);
    KTIMER timer;
    KeInitializeTimer(&timer);
    ULONGLONG set = KeQueryInterruptTime();
    KeSetTimerEx(&timer, Milliseconds(10), 20, &dpc);
    EXPECT_STATUS(KeWaitForSingleObject(&record.Done, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
    // Each period counts from the due time before it, the first from the last tick.
    EXPECT_GE(KeQueryInterruptTime(), set + (10 + 2 * 20) * 10000);
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_TRUE(KeCancelTimer(&timer)); // a periodic timer stays set
    KeFlushQueuedDpcs();
    EXPECT_FALSE(record.WrongIrql);
    EXPECT_GE(record.Runs, 3);
}

TEST_F(TimerTest, DpcIsQueuedOnceUntilItRuns) {
    DpcRecord record;
    KDPC dpc;
    KeInitializeDpc(&dpc, Record, &record);
    Gate gate;
    gate.Close();
    // Only the addresses matter, as markers for which insertion supplied the argument; the values
    // are never read.
    int first, second;
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, &first, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, &second, nullptr)); // already queued: arguments kept
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, &first, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, &second, nullptr));
    EXPECT_EQ(record.Runs, 0);
    gate.Open = true;
    KeFlushQueuedDpcs();
    EXPECT_EQ(record.Runs, 1);
    // The refused insertion passed &second, so seeing &first shows that it did not overwrite the
    // queued argument.
    EXPECT_EQ(record.Argument1, &first);
    // Once it has started, it may be queued again.
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, &second, nullptr));
    KeFlushQueuedDpcs();
    EXPECT_EQ(record.Runs, 2);
    EXPECT_EQ(record.Argument1, &second);
}

TEST_F(TimerTest, DpcNeverRunsConcurrentlyWithItself) {
    DpcRecord record;
    KDPC dpc;
    KeInitializeDpc(&dpc, Record, &record);
    std::vector<std::thread> queuers;
    for (int t = 0; t < 4; ++t)
        queuers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old); // DPCs are queued at any IRQL
                KeInsertQueueDpc(&dpc, nullptr, nullptr);
                KeLowerIrql(old);
            }
        });
    for (auto &t : queuers)
        t.join();
    KeFlushQueuedDpcs();
    // The 2000 insertions need not give 2000 runs: one made while the DPC is still queued is
    // refused, so the exact number depends on timing.
    EXPECT_GT(record.Runs, 0);
    EXPECT_FALSE(record.Overlapped);
    EXPECT_FALSE(record.WrongIrql);
}

TEST_F(TimerTest, FlushQueuedDpcsReturnsOnceEveryQueuedDpcHasRun) {
    DpcRecord record;
    // Eight separate objects, because a single KDPC can be in the queue only once. The vector is
    // never resized, so the queued addresses stay valid.
    std::vector<KDPC> dpcs(8);
    Gate gate;
    gate.Close();
    for (auto &dpc : dpcs) {
        KeInitializeDpc(&dpc, Record, &record);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
    }
    // Starts at -1, so a flush that returned before any run would show as 0 and not be mistaken
    // for the initial value.
    std::atomic<int> runsAtReturn{-1};
    std::thread flusher([&] {
        KeFlushQueuedDpcs();
        runsAtReturn = record.Runs.load();
    });
    // The flusher may call in before or after the gate opens; either way all eight were queued
    // earlier and must have run when it returns.
    gate.Open = true;
    flusher.join();
    EXPECT_EQ(runsAtReturn, 8);
}

// The unload check's query: what code at an address range left pending.
TEST_F(TimerTest, TimersAndDpcsInFindsWhatAnImageLeftPending) {
    DpcRecord record;
    KDPC dpc;
    KeInitializeDpc(&dpc, Record, &record);
    KTIMER timer;
    KeInitializeTimer(&timer);
    // The query takes an address range, so one byte at the routine's entry point stands in for a
    // whole image.
    auto *code = reinterpret_cast<const char *>(&Record);
    EXPECT_EQ(winsim::ke::TimersAndDpcsIn(code, 1), 0u);
    KeSetTimer(&timer, Milliseconds(100000), &dpc);
    EXPECT_EQ(winsim::ke::TimersAndDpcsIn(code, 1), 1u);   // a set timer's DPC routine
    EXPECT_EQ(winsim::ke::TimersAndDpcsIn(&timer, 1), 1u); // the timer itself
    // The range starts one byte past the entry point and finds nothing: what counts is the
    // routine's address, not the extent of its body.
    EXPECT_EQ(winsim::ke::TimersAndDpcsIn(code + 1, 1), 0u);
    KeCancelTimer(&timer);
    EXPECT_EQ(winsim::ke::TimersAndDpcsIn(code, 1), 0u);

    Gate gate;
    gate.Close();
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    EXPECT_EQ(winsim::ke::TimersAndDpcsIn(code, 1), 1u); // a queued DPC
    // The DPC running now counts too.
    auto *gateCode = reinterpret_cast<const char *>(gate.Dpc.DeferredRoutine);
    // The gate's routine is a lambda without a name, so its address is taken from the DPC object.
    EXPECT_EQ(winsim::ke::TimersAndDpcsIn(gateCode, 1), 1u);
    gate.Open = true;
    KeFlushQueuedDpcs();
    EXPECT_EQ(winsim::ke::TimersAndDpcsIn(code, 1), 0u);
}

// Returns with the spin lock it was passed still held, which is the state the verifier has to
// catch after a DPC routine ends.
VOID ReturnsHoldingALock(PKDPC, PVOID lock, PVOID, PVOID) {
    KeAcquireSpinLockAtDpcLevel(static_cast<PKSPIN_LOCK>(lock));
}

TEST(TimerDeathTest, VerifierStopsMisusedTimersAndDpcs) {
    constexpr ULONG kTag = 'mitK';
    // With 100 seconds to go, the timer cannot have expired by the time its memory is freed.
    EXPECT_DEATH(
        {
            auto *timer = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPool, 64, kTag));
            KeInitializeTimer(timer);
            KeSetTimer(timer, Milliseconds(100000), nullptr);
            ExFreePoolWithTag(timer, kTag);
        },
        "TIMER_OR_DPC_INVALID.*\n.*ExFreePool of memory holding a timer still set");
    // The closed gate keeps the second DPC in the queue until the free. Its null context is never
    // dereferenced, because the routine does not get to run.
    EXPECT_DEATH(
        {
            Gate gate;
            gate.Close();
            auto *dpc = static_cast<PKDPC>(ExAllocatePoolWithTag(NonPagedPool, 64, kTag));
            KeInitializeDpc(dpc, Record, nullptr);
            KeInsertQueueDpc(dpc, nullptr, nullptr);
            ExFreePoolWithTag(dpc, kTag);
        },
        "TIMER_OR_DPC_INVALID.*\n.*ExFreePool of memory holding a DPC still queued");
    // Nothing cancels this timer, so it is still set when the executive is checked for leftovers.
    EXPECT_DEATH(
        {
            static KTIMER timer;
            KeInitializeTimer(&timer);
            KeSetTimer(&timer, Milliseconds(100000), nullptr);
            winsim::CheckExecutiveClean();
        },
        "DRIVER_VERIFIER_DETECTED_VIOLATION.*\n.*timers left set");
    EXPECT_DEATH(
        {
            static KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            static KDPC dpc;
            KeInitializeDpc(&dpc, ReturnsHoldingALock, &lock);
            KeInsertQueueDpc(&dpc, nullptr, nullptr);
            KeFlushQueuedDpcs();
        },
        "DPC routine returned at a changed IRQL or holding a spin lock");
    // Zeroed memory does not pass for an initialised timer. The message names KeSetTimerEx
    // although the test calls KeSetTimer.
    EXPECT_DEATH(
        {
            KTIMER timer;
            std::memset(&timer, 0, sizeof timer);
            KeSetTimer(&timer, Milliseconds(1), nullptr);
        },
        "KeSetTimerEx on memory that is not an initialised timer");
}

} // namespace
