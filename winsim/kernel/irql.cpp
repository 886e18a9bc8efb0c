// IRQL per thread, spin locks, and the lists the ExInterlocked routines guard with one.
#include <kernel/contract/ke.h>

#include <sched.h>

namespace winsim::ke {

constinit thread_local ThreadState *t_current = nullptr;

ThreadState &FirstCurrent() {
    thread_local ThreadState state;
    t_current = &state;
    return state;
}

} // namespace winsim::ke

using winsim::BugCheck;
using winsim::ke::Current;

namespace {

// A held lock stores its owner's state address, so recursion and foreign release are caught.
ULONG_PTR OwnerTag() {
    return reinterpret_cast<ULONG_PTR>(&Current());
}

void SpinAcquire(PKSPIN_LOCK lock) {
    ULONG_PTR me = OwnerTag();
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == me)
        BugCheck(winsim::SPIN_LOCK_ALREADY_OWNED, "spin lock acquired again by its owner",
                 reinterpret_cast<ULONG_PTR>(lock));
    winsim::ke::CheckLockOrder(lock, winsim::ke::LockKind::SpinLock);
    unsigned spins = 0;
    for (;; ++spins) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            break;
        // The owner may have been preempted (host threads are); let it run.
        if (spins > 64) {
            if (spins == 65)
                Current().SpinningOn.store(lock);
            sched_yield();
        }
    }
    if (spins > 64)
        Current().SpinningOn.store(nullptr);
    ++Current().SpinLocksHeld;
    winsim::ke::LockHeld(lock, winsim::ke::LockKind::SpinLock);
}

void SpinRelease(PKSPIN_LOCK lock) {
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) != OwnerTag())
        BugCheck(winsim::SPIN_LOCK_NOT_OWNED,
                 "spin lock released by a thread that does not hold it",
                 reinterpret_cast<ULONG_PTR>(lock));
    // The thread's own records are settled first and the lock word is cleared last: from that
    // store on, another thread may own the lock. Its release order pairs with the acquire in
    // SpinAcquire, so the next owner sees all writes made under the lock.
    --Current().SpinLocksHeld;
    winsim::ke::LockReleased(lock);
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

// Runs a list operation under the list's spin lock, raised to DISPATCH_LEVEL.
template <typename Operation>
auto UnderListLock(PKSPIN_LOCK lock, const char *routine, Operation operation) {
    // Departure from Windows: callers above DISPATCH_LEVEL are refused (Windows allows them up
    // to device IRQL); winsim has no interrupt service routines.
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, routine);
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    // The result is kept in a local so that it is computed under the lock but returned after the
    // release. A caller at PASSIVE_LEVEL is back there by then; one at DISPATCH_LEVEL stays there.
    auto result = operation();
    KeReleaseSpinLock(lock, old);
    return result;
}

} // namespace

extern "C" {

KIRQL KeGetCurrentIrql(VOID) {
    return Current().Irql;
}

VOID KfRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    KIRQL old = Current().Irql;
    // Raising to the current level is allowed, so nested raises work: at DISPATCH_LEVEL a second
    // raise to it just returns DISPATCH_LEVEL as the old level.
    if (NewIrql < old)
        BugCheck(winsim::IRQL_NOT_GREATER_OR_EQUAL, "KeRaiseIrql to a lower IRQL", old, NewIrql);
    Current().Irql = NewIrql;
    *OldIrql = old;
}

VOID KeLowerIrql(KIRQL NewIrql) {
    KIRQL old = Current().Irql;
    if (NewIrql > old)
        BugCheck(winsim::IRQL_NOT_LESS_OR_EQUAL, "KeLowerIrql to a higher IRQL", old, NewIrql);
    // With two nested locks taken from PASSIVE_LEVEL, the inner one's saved level is
    // DISPATCH_LEVEL. Releasing it with that level passes; releasing it with the outer lock's
    // PASSIVE_LEVEL stops here, as the outer lock is still held.
    if (NewIrql < DISPATCH_LEVEL && Current().SpinLocksHeld > 0)
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "IRQL lowered below DISPATCH_LEVEL while a spin lock is held", 0x3, old, NewIrql);
    Current().Irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel(VOID) {
    KIRQL old;
    KfRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    // A lock is known to the order check by its address, so pairs recorded for an earlier lock at
    // this address must not count against the new one.
    winsim::ke::ForgetLockOrder(SpinLock, sizeof *SpinLock);
    *SpinLock = 0;
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
    // The level goes up before the lock is tried, so the thread is at DISPATCH_LEVEL the whole
    // time it spins and holds the lock.
    KIRQL old = KeRaiseIrqlToDpcLevel();
    SpinAcquire(SpinLock);
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    if (Current().Irql != DISPATCH_LEVEL)
        BugCheck(winsim::IRQL_NOT_GREATER_OR_EQUAL, "KeReleaseSpinLock below DISPATCH_LEVEL",
                 Current().Irql);
    // The release must come first: it lowers SpinLocksHeld, and KeLowerIrql bug-checks if asked to
    // go below DISPATCH_LEVEL while that count is above zero.
    SpinRelease(SpinLock);
    KeLowerIrql(NewIrql);
}

// For callers already at exactly DISPATCH_LEVEL: the IRQL is neither changed nor saved, so the
// matching release is KeReleaseSpinLockFromDpcLevel.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    if (Current().Irql != DISPATCH_LEVEL)
        BugCheck(winsim::IRQL_NOT_GREATER_OR_EQUAL,
                 "KeAcquireSpinLockAtDpcLevel called below DISPATCH_LEVEL", Current().Irql);
    SpinAcquire(SpinLock);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    if (Current().Irql != DISPATCH_LEVEL)
        BugCheck(winsim::IRQL_NOT_GREATER_OR_EQUAL,
                 "KeReleaseSpinLockFromDpcLevel called below DISPATCH_LEVEL", Current().Irql);
    SpinRelease(SpinLock);
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) {
    // A snapshot only: another thread may take the lock before the caller acts on the answer.
    return __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0;
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                        PKSPIN_LOCK Lock) {
    return UnderListLock(Lock, "ExInterlockedInsertHeadList", [&] {
        // Read before the insertion, after which Flink would be the new entry. Null tells the
        // caller that the list was empty; the tail version does the same with Blink.
        PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
        InsertHeadList(ListHead, ListEntry);
        return first;
    });
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                        PKSPIN_LOCK Lock) {
    return UnderListLock(Lock, "ExInterlockedInsertTailList", [&] {
        PLIST_ENTRY last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
        InsertTailList(ListHead, ListEntry);
        return last;
    });
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    return UnderListLock(Lock, "ExInterlockedRemoveHeadList", [&] {
        // An empty list's head points to itself, so without the test RemoveHeadList would hand
        // back the head as if it were an entry.
        return IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
    });
}

PSINGLE_LIST_ENTRY ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY ListHead,
                                              PSINGLE_LIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
    return UnderListLock(Lock, "ExInterlockedPushEntryList", [&] {
        // In a singly linked list the empty head's Next is already null, so no separate test is
        // needed.
        PSINGLE_LIST_ENTRY first = ListHead->Next;
        PushEntryList(ListHead, ListEntry);
        return first;
    });
}

PSINGLE_LIST_ENTRY ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    return UnderListLock(Lock, "ExInterlockedPopEntryList", [&] { return PopEntryList(ListHead); });
}

} // extern "C"
