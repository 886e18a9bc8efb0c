// Kernel timers and DPCs. Set timers wait in one queue and waits' time-outs in another, each in
// order of due time; both expire at ticks, so every timer, delay and timed wait is as coarse as
// the timer resolution. The clock wakes for the earliest timer; a thread in a timed wait wakes
// itself at its time-out's tick and takes that tick as the clock would have (every timer and
// time-out due by it expires, in order of due time, before the thread goes on).
// DPCs run at DISPATCH_LEVEL in a DPC thread of winsim's.
#include <kernel/contract/ke.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <thread>

using winsim::BugCheck;
using winsim::ke::DispatcherLock;

namespace {

// Set timers, earliest first; guarded by the dispatcher lock.
LIST_ENTRY g_timers = {&g_timers, &g_timers};
// Waits' time-outs, earliest first; guarded by the dispatcher lock.
LIST_ENTRY g_timeouts = {&g_timeouts, &g_timeouts};
// Set timers in g_timers that are KTIMERs (not time-outs); written under the dispatcher lock.
std::atomic<size_t> g_setTimers{0};
// A timer due at or before this wants the clock earlier than it plans to wake; guarded by the
// dispatcher lock.
LONGLONG g_rearmAt = LLONG_MIN;

// The range is half-open, so the byte at start + size is outside: with start 0x1000 and size 0x20,
// 0x101F is in and 0x1020 is not. A negative offset is rejected before the cast, which would
// otherwise turn it into a huge size.
bool InRange(const void *p, const void *start, size_t size) {
    auto offset = static_cast<const char *>(p) - static_cast<const char *>(start);
    return offset >= 0 && static_cast<size_t>(offset) < size;
}

// Call with the dispatcher lock held. The wait list test catches memory whose type happens to
// match but whose list head was never set up by KeInitializeTimerEx. A wait's time-out timer fails
// as well, because its type is neither of the two.
void CheckTimer(PKTIMER t, const char *routine) {
    if (t == nullptr ||
        (t->Header.Type != kTimerNotificationObject &&
         t->Header.Type != kTimerSynchronizationObject) ||
        t->Header.WaitListHead.Flink == nullptr) {
        char rule[160];
        std::snprintf(rule, sizeof rule, "%s on memory that is not an initialised timer", routine);
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION, rule, 0x1000,
                 reinterpret_cast<ULONG_PTR>(t));
    }
}

// The interrupt time at which a kernel due time (negative: relative) falls. A relative one counts
// from the last tick (`tick`), so a wait may end up to one clock interval earlier than asked.
LONGLONG DueInterruptTime(LONGLONG dueTime, LONGLONG tick) {
    if (dueTime >= 0)
        return winsim::ke::PreciseInterruptTime() + (dueTime - winsim::PreciseSystemTime());
    LONGLONG interval = dueTime == LLONG_MIN ? LLONG_MAX : -dueTime;
    return interval > LLONG_MAX - tick ? LLONG_MAX : tick + interval;
}

LONGLONG DueOf(PLIST_ENTRY e) {
    return static_cast<LONGLONG>(CONTAINING_RECORD(e, KTIMER, TimerListEntry)->DueTime.QuadPart);
}

void Link(PKTIMER t, LONGLONG due) {
    t->DueTime.QuadPart = static_cast<ULONGLONG>(due);
    bool timeout = t->Header.Type == kWaitTimeoutTimer;
    PLIST_ENTRY queue = timeout ? &g_timeouts : &g_timers;
    PLIST_ENTRY after = queue->Blink;
    while (after != queue && DueOf(after) > due)
        after = after->Blink;
    InsertHeadList(after, &t->TimerListEntry);
    t->Inserted = TRUE;
    if (timeout)
        return;
    ++g_setTimers;
    if (due <= g_rearmAt) {
        g_rearmAt = LLONG_MIN; // once, until the clock plans again
        winsim::ke::RearmClock();
    }
}

// The timer must be linked. DueTime is left as it was, since MoveAbsoluteTimers and the periodic
// case of ExpireLocked compute the next due time from it.
void Unlink(PKTIMER t) {
    RemoveEntryList(&t->TimerListEntry);
    t->Inserted = FALSE;
    if (t->Header.Type != kWaitTimeoutTimer)
        --g_setTimers;
}

void ExpireLocked(PKTIMER t, LONGLONG now);

// Queues the timer to expire at the first tick at or past `due`, or expires it now if the tick
// now in effect (`tick`) is.
void InsertLocked(PKTIMER t, LONGLONG due, LONGLONG tick) {
    if (due <= tick)
        ExpireLocked(t, tick);
    else
        Link(t, due);
}

// Expires every timer and time-out due by `tick`, earliest first; true if a timer (not a
// time-out) expired.
bool ExpireDueLocked(LONGLONG tick) {
    bool timers = false;
    for (;;) {
        bool timer = !IsListEmpty(&g_timers) && DueOf(g_timers.Flink) <= tick;
        bool timeout = !IsListEmpty(&g_timeouts) && DueOf(g_timeouts.Flink) <= tick;
        if (timer && timeout)
            timeout = DueOf(g_timeouts.Flink) < DueOf(g_timers.Flink);
        else if (!timer && !timeout)
            return timers;
        PLIST_ENTRY e = timeout ? g_timeouts.Flink : g_timers.Flink;
        PKTIMER t = CONTAINING_RECORD(e, KTIMER, TimerListEntry);
        Unlink(t);
        ExpireLocked(t, tick);
        timers |= !timeout;
    }
}

// A timer's due time came: it is signalled, queues its DPC and, if periodic, is set again.
void ExpireLocked(PKTIMER t, LONGLONG now) {
    if (t->Header.Type == kWaitTimeoutTimer) {
        auto *wait = CONTAINING_RECORD(t, winsim::ke::WaitBlock, Timeout);
        // A wait that was satisfied before its time-out came keeps that result. Otherwise the
        // block leaves its list before the waiter is woken, so a later signal cannot find it
        // there.
        if (!wait->Satisfied) {
            RemoveEntryList(&wait->Link);
            wait->TimedOut = true;
            wait->Waiter->Wake.notify_one();
        }
        return;
    }
    // The state is set first, so that the waiters are examined against a timer that is already
    // signalled.
    t->Header.SignalState = 1;
    winsim::ke::SignalObjectLocked(&t->Header);
    if (t->Period > 0) {
        LONGLONG period = t->Period * 10000LL;
        // Period is in milliseconds and due times in units of 100 ns. Counting from the previous
        // due time keeps late ticks from adding up: with a period of 10, a timer due at 1,000,000
        // and expired at 1,030,000 is next due at 1,100,000. If it expired at 1,250,000, that time
        // has passed too, so it is next due at 1,350,000 and the periods in between are skipped.
        LONGLONG due = static_cast<LONGLONG>(t->DueTime.QuadPart) + period;
        // From here on the timer runs by intervals, so a change of the system time must no longer
        // move it.
        t->Absolute = FALSE;
        // The new due time lies after `now`, which lets the loop in ExpireTimers end.
        Link(t, due > now ? due : now + period);
    }
    // This takes the DPC lock inside the dispatcher lock; code that needs both must keep that
    // order. If the DPC is still queued from an earlier expiry, the call changes nothing and the
    // DPC runs once for both.
    if (t->Dpc != nullptr)
        KeInsertQueueDpc(t->Dpc, nullptr, nullptr);
}

// The DPC queue and the thread that drains it.
// Departure from Windows: one simulated processor runs DPCs, so no two DPCs ever run at the same
// time.
struct DpcQueue {
    std::mutex Lock;
    std::condition_variable Wake;
    LIST_ENTRY Queue = {&Queue, &Queue};  // guarded by Lock
    // Lets TimersAndDpcsIn count a routine whose DPC has already left the queue.
    PKDEFERRED_ROUTINE Running = nullptr; // guarded by Lock: the routine running now
    bool Started = false;                 // guarded by Lock
    // Atomic so that RequireNoTimerOrDpcIn can read it without taking Lock.
    std::atomic<size_t> Queued{0};        // written under Lock

    void Run() {
        winsim::ke::ThreadState &self = winsim::ke::Current();
        self.Role.store("DPC processor");
        std::unique_lock lock(Lock);
        for (;;) {
            {
                winsim::ke::HostWaitScope idle("DPCs (idle)");
                Wake.wait(lock, [this] { return !IsListEmpty(&Queue); });
            }
            PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&Queue), KDPC, DpcListEntry);
            --Queued;
            // Dequeued before it runs, so that it may queue itself again.
            dpc->DpcData = nullptr;
            PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
            PVOID context = dpc->DeferredContext;
            PVOID argument1 = dpc->SystemArgument1;
            PVOID argument2 = dpc->SystemArgument2;
            Running = routine;
            lock.unlock();
            self.Irql = DISPATCH_LEVEL;
            routine(dpc, context, argument1, argument2);
            if (self.Irql != DISPATCH_LEVEL || self.SpinLocksHeld > 0)
                BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
                         "DPC routine returned at a changed IRQL or holding a spin lock", 0x1080,
                         reinterpret_cast<ULONG_PTR>(routine), self.Irql,
                         static_cast<ULONG_PTR>(self.SpinLocksHeld));
            self.Irql = PASSIVE_LEVEL;
            lock.lock();
            Running = nullptr;
        }
    }
};

DpcQueue &Dpcs() {
    // Never destroyed: its detached thread may outlive static destruction.
    static auto *queue = new DpcQueue;
    return *queue;
}

} // namespace

namespace winsim::ke {

void StartDpcProcessor() {
    DpcQueue &q = Dpcs();
    std::lock_guard guard(q.Lock);
    if (!q.Started) {
        std::thread([&q] { q.Run(); }).detach();
        q.Started = true;
    }
}

void SetWaitTimeoutLocked(WaitBlock *wait, LONGLONG timeout) {
    PKTIMER t = &wait->Timeout;
    t->Header.Type = kWaitTimeoutTimer;
    t->Dpc = nullptr;
    t->Period = 0;
    t->Absolute = timeout >= 0;
    LONGLONG tick = InterruptTime();
    InsertLocked(t, DueInterruptTime(timeout, tick), tick);
}

// Returns whether the timer was in the queue. It is false for one never set or already expired,
// but true for a periodic timer between expiries, as that is linked again. The signal state and a
// DPC already queued stay as they are.
bool CancelTimerLocked(PKTIMER timer) {
    if (!timer->Inserted)
        return false;
    Unlink(timer);
    return true;
}

void TakeTickLocked() {
    ExpireDueLocked(ClockTick());
}

LONGLONG ExpireTimers(LONGLONG tick, LONGLONG increment, LONGLONG latest, bool gridChanged) {
    std::lock_guard guard(DispatcherLock());
    g_rearmAt = LLONG_MIN;
    bool expired = ExpireDueLocked(tick);
    // A thread in a timed wait sleeps until its tick on the old grid: it works the tick out
    // again.
    if (gridChanged)
        for (PLIST_ENTRY e = g_timeouts.Flink; e != &g_timeouts; e = e->Flink)
            CONTAINING_RECORD(CONTAINING_RECORD(e, KTIMER, TimerListEntry), WaitBlock, Timeout)
                ->Waiter->Wake.notify_one();
    // The code a timer's DPC or its waiters run often sets one again at once (a periodic poll):
    // the next tick serves it without a re-arm.
    LONGLONG next = latest;
    if (expired) {
        next = tick + increment;
    } else if (!IsListEmpty(&g_timers)) {
        LONGLONG due = DueOf(g_timers.Flink);
        if (due < latest)
            next = tick + (due - tick + increment - 1) / increment * increment;
    }
    next = std::min(next, latest);
    g_rearmAt = next - increment;
    return next;
}

void MoveAbsoluteTimers(LONGLONG delta) {
    std::lock_guard guard(DispatcherLock());
    LIST_ENTRY moved;
    InitializeListHead(&moved);
    for (PLIST_ENTRY queue : {&g_timers, &g_timeouts})
        for (PLIST_ENTRY e = queue->Flink; e != queue;) {
            PKTIMER t = CONTAINING_RECORD(e, KTIMER, TimerListEntry);
            e = e->Flink;
            if (t->Absolute) {
                Unlink(t);
                InsertTailList(&moved, &t->TimerListEntry);
            }
        }
    while (!IsListEmpty(&moved)) {
        PKTIMER t = CONTAINING_RECORD(RemoveHeadList(&moved), KTIMER, TimerListEntry);
        InsertLocked(t, static_cast<LONGLONG>(t->DueTime.QuadPart) - delta, InterruptTime());
        // Its thread sleeps until the tick of the old due time: it works the tick out again.
        if (t->Header.Type == kWaitTimeoutTimer)
            CONTAINING_RECORD(t, WaitBlock, Timeout)->Waiter->Wake.notify_one();
    }
}

size_t TimersAndDpcsIn(const void *start, size_t size) {
    std::lock_guard guard(DispatcherLock());
    size_t n = 0;
    for (PLIST_ENTRY e = g_timers.Flink; e != &g_timers; e = e->Flink) {
        PKTIMER t = CONTAINING_RECORD(e, KTIMER, TimerListEntry);
        n += InRange(t, start, size) ||
             (t->Dpc != nullptr &&
              (InRange(t->Dpc, start, size) ||
               InRange(reinterpret_cast<const void *>(t->Dpc->DeferredRoutine), start, size)));
    }
    DpcQueue &q = Dpcs();
    std::lock_guard dpcGuard(q.Lock);
    for (PLIST_ENTRY e = q.Queue.Flink; e != &q.Queue; e = e->Flink) {
        PKDPC dpc = CONTAINING_RECORD(e, KDPC, DpcListEntry);
        n += InRange(dpc, start, size) ||
             InRange(reinterpret_cast<const void *>(dpc->DeferredRoutine), start, size);
    }
    n += q.Running != nullptr && InRange(reinterpret_cast<const void *>(q.Running), start, size);
    return n;
}

void RequireNoTimerOrDpcIn(const void *start, size_t size, const char *routine) {
    if (g_setTimers.load() == 0 && Dpcs().Queued.load() == 0)
        return;
    auto stop = [&](ULONG_PTR kind, const void *object, const char *what) {
        char rule[200];
        std::snprintf(rule, sizeof rule, "%s of memory holding a %s", routine, what);
        BugCheck(TIMER_OR_DPC_INVALID, rule, kind, reinterpret_cast<ULONG_PTR>(object),
                 reinterpret_cast<ULONG_PTR>(start), reinterpret_cast<ULONG_PTR>(start) + size);
    };
    std::lock_guard guard(DispatcherLock());
    for (PLIST_ENTRY e = g_timers.Flink; e != &g_timers; e = e->Flink) {
        PKTIMER t = CONTAINING_RECORD(e, KTIMER, TimerListEntry);
        if (InRange(t, start, size))
            stop(0, t, "timer still set");
    }
    DpcQueue &q = Dpcs();
    std::lock_guard dpcGuard(q.Lock);
    for (PLIST_ENTRY e = q.Queue.Flink; e != &q.Queue; e = e->Flink) {
        PKDPC dpc = CONTAINING_RECORD(e, KDPC, DpcListEntry);
        if (InRange(dpc, start, size))
            stop(3, dpc, "DPC still queued");
    }
}

size_t SetTimers() {
    return g_setTimers.load();
}

} // namespace winsim::ke

extern "C" {

VOID KeInitializeTimer(PKTIMER Timer) {
    KeInitializeTimerEx(Timer, NotificationTimer);
}

// Reads nothing from the memory, which may hold anything. A timer that is set must be cancelled
// first, since its links are cleared here while its neighbours in g_timers would still point to
// it.
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    Timer->Header.Type =
        Type == NotificationTimer ? kTimerNotificationObject : kTimerSynchronizationObject;
    Timer->Header.Signalling = 0;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    Timer->Header.Reserved1 = 0;
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    Timer->DueTime.QuadPart = 0;
    Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = nullptr;
    Timer->Dpc = nullptr;
    Timer->Period = 0;
    Timer->Inserted = FALSE;
    Timer->Absolute = FALSE;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
    std::lock_guard guard(DispatcherLock());
    CheckTimer(Timer, "KeSetTimerEx");
    if (Period < 0)
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION, "KeSetTimerEx with a negative period",
                 0x1081, reinterpret_cast<ULONG_PTR>(Timer), static_cast<ULONG_PTR>(Period));
    bool wasSet = winsim::ke::CancelTimerLocked(Timer);
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    Timer->Absolute = DueTime.QuadPart >= 0;
    LONGLONG tick = winsim::ke::InterruptTime();
    InsertLocked(Timer, DueInterruptTime(DueTime.QuadPart, tick), tick);
    return wasSet;
}

// Stops future expiries only; a DPC already queued needs KeRemoveQueueDpc, and one already running
// needs KeFlushQueuedDpcs.
BOOLEAN KeCancelTimer(PKTIMER Timer) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
    std::lock_guard guard(DispatcherLock());
    CheckTimer(Timer, "KeCancelTimer");
    return winsim::ke::CancelTimerLocked(Timer);
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    std::lock_guard guard(DispatcherLock());
    CheckTimer(Timer, "KeReadStateTimer");
    return Timer->Header.SignalState > 0;
}

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    Dpc->Type = kDpcObject;
    Dpc->Importance = MediumImportance;
    Dpc->Number = 0;
    Dpc->Reserved = 0;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
    // Null means not queued, which is what KeInsertQueueDpc and KeRemoveQueueDpc test.
    Dpc->DpcData = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    if (Dpc == nullptr || Dpc->Type != kDpcObject || Dpc->DeferredRoutine == nullptr)
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "KeInsertQueueDpc of memory that is not an initialised DPC", 0x1000,
                 reinterpret_cast<ULONG_PTR>(Dpc));
    DpcQueue &q = Dpcs();
    std::lock_guard guard(q.Lock);
    if (Dpc->DpcData != nullptr)
        return FALSE;
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    Dpc->DpcData = &q;
    InsertTailList(&q.Queue, &Dpc->DpcListEntry);
    ++q.Queued;
    if (!q.Started) {
        std::thread([&q] { q.Run(); }).detach();
        q.Started = true;
    }
    q.Wake.notify_one();
    return TRUE;
}

// False when the DPC is not queued, which includes one whose routine is running now. It does not
// wait for that routine.
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    DpcQueue &q = Dpcs();
    std::lock_guard guard(q.Lock);
    if (Dpc->DpcData == nullptr)
        return FALSE;
    RemoveEntryList(&Dpc->DpcListEntry);
    --q.Queued;
    Dpc->DpcData = nullptr;
    return TRUE;
}

VOID KeFlushQueuedDpcs(VOID) {
    // A DPC routine must not call this: the marker could not run until that routine returned, so
    // the wait would never end.
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
    // A DPC queued behind every one queued now runs after them.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    KDPC marker;
    KeInitializeDpc(
        &marker,
        [](PKDPC, PVOID event, PVOID, PVOID) {
            KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
        },
        &done);
    // With a single DPC thread the marker also waits for a routine that is already running, even
    // when the queue is empty.
    KeInsertQueueDpc(&marker, nullptr, nullptr);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

} // extern "C"
