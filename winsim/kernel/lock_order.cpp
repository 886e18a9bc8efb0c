// Lock order: the verifier's deadlock detection for spin locks and fast mutexes. Whenever a
// thread takes a lock while holding another, the pair's order is recorded; a later acquisition
// in the opposite order, by any thread, is a deadlock waiting to happen even if this run got
// away with it. Locks are known by address only.
#include <kernel/contract/ke.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

using winsim::ke::Current;
using winsim::ke::HeldLock;
using winsim::ke::LockKind;

namespace {

struct Order {
    std::set<const void *> Later;   // locks taken while this one was held
    std::set<const void *> Earlier; // locks held while this one was taken
};

std::mutex g_lock;
std::map<const void *, Order> g_orders; // guarded by g_lock; ordered, to forget a range
std::atomic<bool> g_anyOrder{false};    // set under g_lock: whether g_orders may hold anything

const char *KindName(LockKind kind) {
    return kind == LockKind::SpinLock ? "spin lock" : "fast mutex";
}

[[noreturn]] void Inversion(const void *lock, LockKind kind, const HeldLock &held) {
    char rule[512];
    std::snprintf(rule, sizeof rule,
                  "lock order violation: %s %p acquired while holding %s %p, but earlier %p was "
                  "held while %p was acquired; a thread holding %p and waiting for %p deadlocks "
                  "with one holding %p and waiting for %p",
                  KindName(kind), lock, KindName(held.Kind), held.Lock, lock, held.Lock, held.Lock,
                  lock, lock, held.Lock);
    winsim::BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION, rule, 0x1001,
                     reinterpret_cast<ULONG_PTR>(lock), reinterpret_cast<ULONG_PTR>(held.Lock));
}

} // namespace

namespace winsim::ke {

void CheckLockOrder(const void *lock, LockKind kind) {
    ThreadState &self = Current();
    if (self.HeldLockCount == 0)
        return;
    std::lock_guard guard(g_lock);
    g_anyOrder = true;
    int recorded = std::min(self.HeldLockCount, ThreadState::kMaxHeldLocks);
    for (int i = 0; i < recorded; ++i) {
        const HeldLock &held = self.HeldLocks[i];
        auto it = g_orders.find(lock);
        if (it != g_orders.end() && it->second.Later.count(held.Lock))
            Inversion(lock, kind, held);
        g_orders[held.Lock].Later.insert(lock);
        g_orders[lock].Earlier.insert(held.Lock);
    }
}

void LockHeld(const void *lock, LockKind kind) {
    ThreadState &self = Current();
    if (self.HeldLockCount < ThreadState::kMaxHeldLocks)
        self.HeldLocks[self.HeldLockCount] = HeldLock{lock, kind};
    ++self.HeldLockCount;
}

void LockReleased(const void *lock) {
    ThreadState &self = Current();
    int recorded = std::min(self.HeldLockCount, ThreadState::kMaxHeldLocks);
    for (int i = recorded - 1; i >= 0; --i) {
        if (self.HeldLocks[i].Lock == lock) {
            for (int j = i + 1; j < recorded; ++j)
                self.HeldLocks[j - 1] = self.HeldLocks[j];
            break;
        }
    }
    --self.HeldLockCount;
}

void ForgetLockOrder(const void *start, size_t size) {
    if (!g_anyOrder.load(std::memory_order_relaxed))
        return;
    auto *end = static_cast<const char *>(start) + size;
    std::lock_guard guard(g_lock);
    for (auto it = g_orders.lower_bound(start);
         it != g_orders.end() && static_cast<const char *>(it->first) < end;) {
        for (const void *later : it->second.Later)
            g_orders[later].Earlier.erase(it->first);
        for (const void *earlier : it->second.Earlier)
            g_orders[earlier].Later.erase(it->first);
        it = g_orders.erase(it);
    }
}

} // namespace winsim::ke
