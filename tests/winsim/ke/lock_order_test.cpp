#include "executive_fixture.h"

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using LockOrderTest = ExecutiveTest;

// Takes `inner` while holding `outer`, in the calling thread.
void Nested(PKSPIN_LOCK outer, PKSPIN_LOCK inner) {
    KIRQL old;
    KeAcquireSpinLock(outer, &old);
    KeAcquireSpinLockAtDpcLevel(inner);
    KeReleaseSpinLockFromDpcLevel(inner);
    KeReleaseSpinLock(outer, old);
}

void Nested(PFAST_MUTEX outer, PFAST_MUTEX inner) {
    ExAcquireFastMutex(outer);
    ExAcquireFastMutex(inner);
    ExReleaseFastMutex(inner);
    ExReleaseFastMutex(outer);
}

// One thread takes the pair in one order and ends; then another takes them the other way.
template <typename Lock> void BothOrders(Lock *a, Lock *b) {
    std::thread([=] { Nested(a, b); }).join();
    std::thread([=] { Nested(b, a); }).join();
}

TEST(LockOrderDeathTest, OppositeOrderOfTwoLocksStopsTheMachineEvenWithoutADeadlock) {
    EXPECT_DEATH(
        {
            KSPIN_LOCK a;
            KSPIN_LOCK b;
            KeInitializeSpinLock(&a);
            KeInitializeSpinLock(&b);
            BothOrders(&a, &b);
        },
        "DRIVER_VERIFIER_DETECTED_VIOLATION.*\n.*lock order violation: spin lock 0x[0-9a-f]+ "
        "acquired while holding spin lock 0x[0-9a-f]+.*deadlocks");
    EXPECT_DEATH(
        {
            FAST_MUTEX a;
            FAST_MUTEX b;
            ExInitializeFastMutex(&a);
            ExInitializeFastMutex(&b);
            BothOrders(&a, &b);
        },
        "DRIVER_VERIFIER_DETECTED_VIOLATION.*\n.*lock order violation: fast mutex 0x[0-9a-f]+ "
        "acquired while holding fast mutex 0x[0-9a-f]+");
    // One thread taking the pair one way and later the other way is the same hazard.
    EXPECT_DEATH(
        {
            KSPIN_LOCK a;
            KSPIN_LOCK b;
            KeInitializeSpinLock(&a);
            KeInitializeSpinLock(&b);
            Nested(&a, &b);
            Nested(&b, &a);
        },
        "lock order violation");
}

TEST_F(LockOrderTest, ConsistentOrderIsNoViolation) {
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    KSPIN_LOCK a, b, c;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KeInitializeSpinLock(&c);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                ExAcquireFastMutex(&mutex);
                KIRQL old;
                KeAcquireSpinLock(&a, &old);
                KeAcquireSpinLockAtDpcLevel(&b);
                KeAcquireSpinLockAtDpcLevel(&c);
                // Released out of order: only the order of taking counts.
                KeReleaseSpinLockFromDpcLevel(&b);
                KeReleaseSpinLockFromDpcLevel(&c);
                KeReleaseSpinLock(&a, old);
                ExReleaseFastMutex(&mutex);
                Nested(&a, &c);
            }
        });
    for (auto &t : threads)
        t.join();
    // A try cannot wait, so it cannot deadlock: taking the mutex by trying while holding
    // another taken after it is no violation.
    FAST_MUTEX inner;
    ExInitializeFastMutex(&inner);
    Nested(&mutex, &inner);
    ExAcquireFastMutex(&inner);
    ASSERT_TRUE(ExTryToAcquireFastMutex(&mutex));
    ExReleaseFastMutex(&mutex);
    ExReleaseFastMutex(&inner);
}

TEST(LockOrderDeathTest, ReinitialisedLockStartsWithNoRecordedOrder) {
    // The machine must not stop: the process ends normally.
    EXPECT_EXIT(
        {
            KSPIN_LOCK a;
            KSPIN_LOCK b;
            KeInitializeSpinLock(&a);
            KeInitializeSpinLock(&b);
            Nested(&a, &b);
            KeInitializeSpinLock(&a); // a new lock at the same address
            Nested(&b, &a);

            FAST_MUTEX m;
            FAST_MUTEX n;
            ExInitializeFastMutex(&m);
            ExInitializeFastMutex(&n);
            Nested(&m, &n);
            ExInitializeFastMutex(&n);
            Nested(&n, &m);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(LockOrderTest, LockInFreedPoolStartsWithNoRecordedOrder) {
    constexpr ULONG kTag = 'kcoL';
    KSPIN_LOCK b;
    KeInitializeSpinLock(&b);
    auto *first = static_cast<PKSPIN_LOCK>(ExAllocatePoolWithTag(NonPagedPool, 8, kTag));
    ASSERT_NE(first, nullptr);
    KeInitializeSpinLock(first);
    Nested(first, &b);
    ExFreePoolWithTag(first, kTag);
    auto *second = static_cast<PKSPIN_LOCK>(ExAllocatePoolWithTag(NonPagedPool, 8, kTag));
    ASSERT_NE(second, nullptr);
    if (second != first) {
        ExFreePoolWithTag(second, kTag);
        GTEST_SKIP() << "the host allocator did not reuse the freed block";
    }
    RtlZeroMemory(second, sizeof *second); // zero-filled is a free lock, never initialised
    Nested(&b, second);
    ExFreePoolWithTag(second, kTag);
}

} // namespace
