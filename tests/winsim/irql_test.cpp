/*
 * Checks the interrupt request level that each thread carries, the spin locks that raise it, and
 * the rules that stop the computer when broken. The first tests follow correct use, where each
 * raise hands back the old level for the matching lower. The rest is driven by a table: each entry
 * breaks one rule, and a single parameterised test runs it and matches the message it dies with.
 */
#include "executive_fixture.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

using IrqlTest = ExecutiveTest;

TEST_F(IrqlTest, RaiseAndLowerArePerThread) {
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    // Starts at a level the new thread cannot report, so PASSIVE_LEVEL below proves that the
    // thread wrote it.
    KIRQL other = HIGH_LEVEL;
    std::thread([&] { other = KeGetCurrentIrql(); }).join();
    EXPECT_EQ(other, PASSIVE_LEVEL);
    // Returns the level before the raise, here APC_LEVEL, so the two lowers below undo the raises
    // in reverse order.
    EXPECT_EQ(KeRaiseIrqlToDpcLevel(), APC_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(APC_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(IrqlTest, SpinLockRaisesExcludesAndRestores) {
    KSPIN_LOCK lock = 0; // zero-filled is a valid free lock
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_FALSE(KeTestSpinLock(&lock));
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // Non-atomic increments under the lock from several threads lose nothing.
    KeInitializeSpinLock(&lock);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
                // Read and write are separate steps, so two threads inside the lock together would
                // lose increments. With exclusion, 4 threads of 20000 make exactly 80000.
                long seen = counter;
                counter = seen + 1;
                KeReleaseSpinLock(&lock, irql);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);

    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // This variant takes the lock without changing the level, so the caller must already be at
    // DISPATCH_LEVEL and must lower it afterwards.
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLockFromDpcLevel(&lock);
    KeLowerIrql(old);
}

// Each rule the verifier enforces on these services stops the computer, naming the rule.
struct Violation {
    const char *name;
    std::function<void()> breakRule;
    // A regular expression searched for in what the dying process prints, hence the ".*" in some
    // entries.
    const char *expected;
};

// GoogleTest finds this through the argument's namespace and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const Violation &v, std::ostream *os) { *os << v.name; }

void AtDispatch(const std::function<void()> &f) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    f();
    // Not reached when f stops the computer, which is what the table's entries expect.
    KeLowerIrql(old);
}

const Violation kViolations[] = {
    {"WaitWithTimeoutAtDispatch",
     [] {
         KEVENT e;
         KeInitializeEvent(&e, NotificationEvent, FALSE);
         LARGE_INTEGER t = Milliseconds(1);
         // The time-out has to be non-zero, as waiting is what the rule forbids at this level; a
         // zero time-out only polls.
         AtDispatch([&] { KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t); });
     },
     "IRQL_NOT_LESS_OR_EQUAL.*non-zero time-out at DISPATCH_LEVEL"},
    {"PagedPoolAtDispatch",
     [] { AtDispatch([] { ExAllocatePoolWithTag(PagedPool, 16, 'tseT'); }); },
     "DRIVER_VERIFIER_DETECTED_VIOLATION.*paged pool allocated at DISPATCH_LEVEL"},
    {"PagedCodeAtDispatch", [] { AtDispatch([] { PAGED_CODE(); }); },
     "pageable code .* run at DISPATCH_LEVEL"},
    {"DelayAtDispatch",
     [] {
         LARGE_INTEGER t = Milliseconds(1);
         AtDispatch([&] { KeDelayExecutionThread(KernelMode, FALSE, &t); });
     },
     "KeDelayExecutionThread called at DISPATCH_LEVEL"},
    {"FastMutexAtDispatch",
     [] {
         FAST_MUTEX m;
         ExInitializeFastMutex(&m);
         AtDispatch([&] { ExAcquireFastMutex(&m); });
     },
     "ExAcquireFastMutex called at DISPATCH_LEVEL"},
    {"ThreadCreationAtDispatch",
     [] {
         AtDispatch([] {
             HANDLE h;
             PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr);
         });
     },
     "PsCreateSystemThread called at DISPATCH_LEVEL"},
    {"SpinLockRecursion",
     [] {
         KSPIN_LOCK lock = 0;
         KIRQL a, b;
         KeAcquireSpinLock(&lock, &a);
         KeAcquireSpinLock(&lock, &b);
     },
     "SPIN_LOCK_ALREADY_OWNED"},
    {"SpinLockReleasedByAnotherThread",
     [] {
         KSPIN_LOCK lock = 0;
         KIRQL a;
         KeAcquireSpinLock(&lock, &a);
         // The other thread raises its level first, so that ownership is the only rule this
         // release breaks.
         std::thread([&] { AtDispatch([&] { KeReleaseSpinLockFromDpcLevel(&lock); }); }).join();
     },
     "SPIN_LOCK_NOT_OWNED"},
    {"LoweringWhileHoldingSpinLock",
     [] {
         KSPIN_LOCK lock = 0;
         KIRQL a;
         KeAcquireSpinLock(&lock, &a);
         KeLowerIrql(PASSIVE_LEVEL);
     },
     "lowered below DISPATCH_LEVEL while a spin lock is held"},
    {"RaisingToLowerIrql",
     [] {
         KIRQL old;
         AtDispatch([&] { KeRaiseIrql(PASSIVE_LEVEL, &old); });
     },
     "IRQL_NOT_GREATER_OR_EQUAL"},
    {"FastMutexRecursion",
     [] {
         FAST_MUTEX m;
         ExInitializeFastMutex(&m);
         ExAcquireFastMutex(&m);
         ExAcquireFastMutex(&m);
     },
     "fast mutex acquired again by its owner"},
    {"WaitOnUninitialisedEvent",
     [] {
         // Zero-filled but never initialised. That is enough for a spin lock, but not for an
         // event.
         KEVENT e{};
         LARGE_INTEGER t = Milliseconds(1);
         KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
     },
     "not an initialised dispatcher object"},
};

class IrqlViolationTest : public testing::TestWithParam<Violation> {};

TEST_P(IrqlViolationTest, BugChecks) {
    // The violation runs in a child process, so the raised levels and held locks it leaves do not
    // reach the next case.
    EXPECT_DEATH(GetParam().breakRule(), GetParam().expected);
}

// The entry's name becomes part of the test's name, so names in the table must be unique and
// contain no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Verifier, IrqlViolationTest, testing::ValuesIn(kViolations),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
