#include "executive_fixture.h"
#include "status.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using DispatcherTest = ExecutiveTest;
using Clock = std::chrono::steady_clock;

// Starts `n` host threads that each wait without time-out on `object` and count their wake.
struct Waiters {
    PVOID object;
    // Destroying a std::thread that has not been joined ends the process, so Join has to run
    // before the group is destroyed.
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    std::atomic<int> woken{0};

    // The threads capture this, so the group must stay at its address until they have been joined.
    Waiters(PVOID waitable, int n) : object(waitable) {
        for (int i = 0; i < n; ++i)
            threads.emplace_back([this] {
                ++started;
                EXPECT_STATUS(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr),
                              STATUS_SUCCESS);
                // Raised after the wait returns, so it can lag behind the object's queue;
                // ExpectWoken therefore polls it.
                ++woken;
            });
    }
    // Waits until `n` waiters have woken, then checks that no more were: a signal takes the
    // waiters it satisfies off the object's queue at once, so the rest must still be queued.
    void ExpectWoken(int n) {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (woken.load() < n && Clock::now() < deadline)
            std::this_thread::yield();
        // The argument is the total woken so far, not the number for the last signal. With three
        // threads, ExpectWoken(1) expects two still queued, and a later ExpectWoken(3) expects
        // none.
        EXPECT_EQ(winsim::WaitingThreads(object), threads.size() - n);
        EXPECT_EQ(woken.load(), n);
    }
    void Join() {
        for (auto &t : threads)
            t.join();
    }
};

// Waits until `n` threads wait on the object, so a signal meets them all queued.
void AwaitQueued(PVOID object, size_t n) {
    // The object's own queue is counted, because a thread can be running without having reached
    // its wait.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (winsim::WaitingThreads(object) < n && Clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(winsim::WaitingThreads(object), n);
}

TEST_F(DispatcherTest, SynchronizationEventWakesExactlyOneWaiter) {
    KEVENT event;
    std::memset(&event, 0, sizeof event);
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    Waiters waiters(&event, 3);
    AwaitQueued(&event, 3);

    // The return value is the state before the call, here not signalled.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    waiters.ExpectWoken(1);
    EXPECT_EQ(KeReadStateEvent(&event), 0); // the wake consumed the signal
    // Each call releases one of the two threads left. The first signal is consumed by a queued
    // waiter at once, so the second does not fall on an event that is already set. The total
    // becomes 1 + 2 = 3.
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    waiters.ExpectWoken(3);
    waiters.Join();

    // Without a waiter the event stays signalled until one wait consumes it.
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER zero{};
    EXPECT_STATUS(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero),
                  STATUS_SUCCESS);
    EXPECT_STATUS(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero),
                  STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, NotificationEventWakesAllAndStaysSignalled) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    Waiters waiters(&event, 4);
    AwaitQueued(&event, 4);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    waiters.ExpectWoken(4);
    waiters.Join();
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    LARGE_INTEGER zero{};
    // A wait does not consume a notification event, so this succeeds even after four threads have
    // been woken.
    EXPECT_STATUS(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero),
                  STATUS_SUCCESS);
    // KeResetEvent reports the earlier state, 1, and clears the event. KeClearEvent reports
    // nothing and has no effect on an event already clear.
    EXPECT_EQ(KeResetEvent(&event), 1);
    KeClearEvent(&event);
    EXPECT_STATUS(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero),
                  STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, SemaphoreCountsUpToItsLimit) {
    KSEMAPHORE semaphore;
    // Starts with a count of 1 and a limit of 3: the first poll takes the count to 0 and the
    // second finds nothing to take.
    KeInitializeSemaphore(&semaphore, 1, 3);
    LARGE_INTEGER zero{};
    EXPECT_STATUS(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero),
                  STATUS_SUCCESS);
    EXPECT_STATUS(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero),
                  STATUS_TIMEOUT);

    Waiters waiters(&semaphore, 2);
    AwaitQueued(&semaphore, 2);
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 3, FALSE), 0);
    waiters.ExpectWoken(2);
    waiters.Join();
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1); // three released, two taken
    // The count goes from 1 to 3, which is exactly the limit, and the earlier count is returned.
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 2, FALSE), 1);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 3);
    // One more would exceed the limit, which raises an exception. The death test runs the call in
    // a child process, so this one survives it.
    EXPECT_DEATH(KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 1, FALSE),
                 "KMODE_EXCEPTION_NOT_HANDLED.*STATUS_SEMAPHORE_LIMIT_EXCEEDED");
}

TEST_F(DispatcherTest, FastMutexExcludesAcrossThreadsAtApcLevel) {
    FAST_MUTEX mutex;
    std::memset(&mutex, 0, sizeof mutex);
    ExInitializeFastMutex(&mutex);
    // Deliberately not atomic: if two threads were inside the mutex together, updates could be
    // lost and the total would miss 4 * 5000 = 20000.
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                ExAcquireFastMutex(&mutex);
                // Holding a fast mutex keeps the thread at APC_LEVEL, and the release returns it
                // to the level it had before.
                EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
                if (++inside != 1)
                    overlap = true;
                counter = counter + 1;
                --inside;
                ExReleaseFastMutex(&mutex);
                EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(counter, 20000);

    ExAcquireFastMutex(&mutex);
    bool acquiredElsewhere = true;
    // Another thread makes the attempt while this one owns the mutex. The join also makes its
    // write to the plain bool visible here.
    std::thread([&] { acquiredElsewhere = ExTryToAcquireFastMutex(&mutex); }).join();
    EXPECT_FALSE(acquiredElsewhere);
    ExReleaseFastMutex(&mutex);
    ASSERT_TRUE(ExTryToAcquireFastMutex(&mutex));
    ExReleaseFastMutex(&mutex);
}

TEST_F(DispatcherTest, WaitsTimeOut) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);

    // A relative time-out counts from the last clock tick.
    ULONGLONG tick = KeQueryInterruptTime();
    LARGE_INTEGER relative = Milliseconds(30);
    EXPECT_STATUS(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &relative),
                  STATUS_TIMEOUT);
    EXPECT_GE(KeQueryInterruptTime(), tick + 30 * 10000);

    auto start = Clock::now();
    LARGE_INTEGER absolute;
    absolute.QuadPart = winsim::PreciseSystemTime() + 30 * 10000;
    EXPECT_STATUS(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute),
                  STATUS_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(29));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    // A zero time-out only polls, and is allowed at DISPATCH_LEVEL.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER zero{};
    EXPECT_STATUS(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero),
                  STATUS_TIMEOUT);
    KeLowerIrql(old);

    // A signal arriving before the time-out satisfies the wait.
    std::thread setter([&] {
        AwaitQueued(&event, 1);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    LARGE_INTEGER longWait = Milliseconds(10000);
    EXPECT_STATUS(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &longWait),
                  STATUS_SUCCESS);
    setter.join();
}

TEST_F(DispatcherTest, OneMillisecondDelayEndsAtATickAtLeastOneMillisecondPastTheLastTick) {
    for (int i = 0; i < 20; ++i) {
        LARGE_INTEGER interval = Milliseconds(1);
        auto start = Clock::now();
        ULONGLONG tick = KeQueryInterruptTime();
        EXPECT_STATUS(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
        EXPECT_GE(KeQueryInterruptTime(), tick + 10000);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    }
}

} // namespace
