// Dispatcher objects (events, semaphores, threads, timers), waits, delays and fast mutexes.
#include <kernel/contract/ke.h>

#include <winsim/departures.h>

#include <cstdio>
#include <memory>

using winsim::BugCheck;
using winsim::ke::Current;
using winsim::ke::DispatcherLock;
using winsim::ke::WaitBlock;

namespace {

// Threads wait on objects whose headers hold a signal state and a list of wait blocks, with one
// process-wide lock over both. A wait first looks at the state and takes the signal at once if it
// can; otherwise it links a block into the list and sleeps in Wait on its thread's condition
// variable. Setting an event or releasing a semaphore raises the state and calls
// SignalObjectLocked, which takes the signal on the waiters' behalf, so a woken thread finds its
// outcome already decided. Fast mutexes are built on top, from an interlocked count and a
// synchronization event.
bool IsDispatcherObject(const DISPATCHER_HEADER *h) {
    switch (h->Type) {
        case kEventNotificationObject:
        case kEventSynchronizationObject:
        case kSemaphoreObject:
        case kThreadObject:
        case kTimerNotificationObject:
        case kTimerSynchronizationObject:
            // InitializeHeader points the list head at itself, so a null Flink means the header
            // was never set up, whatever its type byte says.
            return h->WaitListHead.Flink != nullptr;
        default:
            return false;
    }
}

// Called with the dispatcher lock held: the wait list is the lock's.
void CheckObject(const DISPATCHER_HEADER *h, const char *routine) {
    // The null test comes first because IsDispatcherObject reads through the pointer.
    if (h == nullptr || !IsDispatcherObject(h)) {
        char rule[160];
        std::snprintf(rule, sizeof rule,
                      "%s on memory that is not an initialised dispatcher object", routine);
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION, rule, 0x1000,
                 reinterpret_cast<ULONG_PTR>(h));
    }
}

// Takes one unit of the object's signal state for a satisfied wait.
void ConsumeLocked(DISPATCHER_HEADER *h) {
    // Notification events, notification timers and threads match neither branch: they stay
    // signalled, so one signal can release any number of waits.
    if (h->Type == kEventSynchronizationObject || h->Type == kTimerSynchronizationObject)
        h->SignalState = 0;
    else if (h->Type == kSemaphoreObject)
        h->SignalState = h->SignalState - 1;
}

// One queued routine. QueueApcToWaitingThread allocates it and RunApcsLocked deletes it after the
// run; Context stays the business of the routine and whoever queued it.
struct KernelApc {
    LIST_ENTRY Link;
    void (*Routine)(PVOID);
    PVOID Context;
};

// Runs the APCs queued to the thread; called with the dispatcher lock, which it releases while
// each runs.
void RunApcsLocked(std::unique_lock<std::mutex> &lock, PKTHREAD thread) {
    // The list is tested afresh after each run, because more APCs may have been queued while the
    // lock was free.
    while (!IsListEmpty(&thread->Apcs)) {
        auto *apc = CONTAINING_RECORD(RemoveHeadList(&thread->Apcs), KernelApc, Link);
        // The routine may signal or wait on objects itself, and the dispatcher lock is not
        // recursive. The APC has already left the list, so nobody else can reach it while the lock
        // is open.
        lock.unlock();
        apc->Routine(apc->Context);
        delete apc;
        lock.lock();
    }
}

// Sleeps until the wait is satisfied or, with a time-out, its timer expires; called with the
// dispatcher lock held by `lock`. `thread` (the caller's thread object) takes kernel APCs
// meanwhile, as a Windows thread waiting at PASSIVE_LEVEL does; null when it cannot. With
// `alertable` (the caller's thread object in an alertable wait), a user APC queued to it ends the
// wait too: STATUS_USER_APC, the wait block out of its list.
NTSTATUS Wait(std::unique_lock<std::mutex> &lock, WaitBlock &wb, PLARGE_INTEGER timeout,
              PKTHREAD thread, PKTHREAD alertable = nullptr) {
    if (timeout != nullptr)
        winsim::ke::SetWaitTimeoutLocked(&wb, timeout->QuadPart);
    if (thread != nullptr)
        thread->ApcWaiter = &Current();
    if (alertable != nullptr)
        alertable->AlertableWaiter = &Current();
    auto userApc = [&] { return alertable && !IsListEmpty(&alertable->UserApcs); };
    auto woken = [&] {
        return wb.Satisfied || wb.TimedOut || (thread && !IsListEmpty(&thread->Apcs)) || userApc();
    };
    for (;;) {
        // A timed wait sleeps until its time-out's tick and takes that tick itself, so that the
        // clock need not wake to end it. Woken early (the grid or the system time changed), it
        // takes the tick now in effect, which expires nothing early, and works its tick out again.
        std::chrono::steady_clock::time_point tick;
        if (wb.Timeout.Inserted &&
            winsim::ke::TickAtOrPast(static_cast<LONGLONG>(wb.Timeout.DueTime.QuadPart), &tick)) {
            if (!woken() && Current().Wake.wait_until(lock, tick) == std::cv_status::timeout)
                winsim::ke::TakeTickLocked();
            if (!woken())
                continue;
        } else {
            Current().Wake.wait(lock, woken);
        }
        if (wb.Satisfied || wb.TimedOut || userApc())
            break;
        RunApcsLocked(lock, thread);
    }
    if (alertable != nullptr)
        alertable->AlertableWaiter = nullptr;
    bool alerted = !wb.Satisfied && !wb.TimedOut;
    if (alerted)
        RemoveEntryList(&wb.Link);
    if (thread != nullptr) {
        thread->ApcWaiter = nullptr;
        RunApcsLocked(lock, thread); // queued before the wait ended: they are this thread's
    }
    if (timeout != nullptr)
        winsim::ke::CancelTimerLocked(&wb.Timeout);
    return wb.Satisfied ? STATUS_SUCCESS : alerted ? STATUS_USER_APC : STATUS_TIMEOUT;
}

struct UserApc {
    LIST_ENTRY Link;
    winsim::ke::UserApcRoutine Routine;
    PVOID A1, A2, A3;
};

// Runs the user APCs queued to the calling thread, oldest first, those they queue included;
// called with no lock held.
void RunUserApcs(PKTHREAD thread) {
    for (;;) {
        UserApc *apc;
        {
            std::lock_guard guard(DispatcherLock());
            if (IsListEmpty(&thread->UserApcs))
                return;
            apc = CONTAINING_RECORD(RemoveHeadList(&thread->UserApcs), UserApc, Link);
        }
        apc->Routine(apc->A1, apc->A2, apc->A3);
        delete apc;
    }
}

// The caller's thread object when it can take kernel APCs in a wait (at PASSIVE_LEVEL).
PKTHREAD ApcThread() {
    return Current().Irql == PASSIVE_LEVEL ? KeGetCurrentThread() : nullptr;
}

// Must not be used on an object that still has waiters: resetting the list head would cut their
// blocks off from later signals. No lock is taken here.
void InitializeHeader(DISPATCHER_HEADER *h, UCHAR type, UCHAR sizeInLongs, LONG state) {
    h->Type = type;
    h->Signalling = 0;
    h->Size = sizeInLongs;
    h->Reserved1 = 0;
    h->SignalState = state;
    InitializeListHead(&h->WaitListHead);
}

} // namespace

namespace winsim::ke {

ProgramContext::~ProgramContext() {
    ThreadState &state = Current();
    --state.ProgramCalls;
    if (state.CriticalRegions != regions_)
        BugCheck(winsim::APC_INDEX_MISMATCH,
                 "a program's call returned with a critical region entered or left too often",
                 static_cast<ULONG_PTR>(regions_), static_cast<ULONG_PTR>(state.CriticalRegions));
}

// A wait on several objects: one block per object in the objects' wait lists, and the block
// the waiter sleeps on (in no list; it carries the outcome and the time-out).
struct MultiWait {
    static constexpr ULONG kMaxObjects = 64;
    ULONG Count;
    bool WaitAll;
    DISPATCHER_HEADER *Objects[kMaxObjects];
    WaitBlock Blocks[kMaxObjects];
    WaitBlock Sleeper;
    ULONG Index; // the object that satisfied a wait for any
};

namespace {

// Decides whether the wait could end now, without consuming anything. For a wait for any, states
// 0, 1, 1 give index 1, the lowest signalled one. A wait for all fails at the first unsignalled
// object and otherwise reports index 0, which makes its status STATUS_WAIT_0.
bool ReadyLocked(MultiWait *m, ULONG *index) {
    for (ULONG i = 0; i < m->Count; ++i) {
        bool signalled = m->Objects[i]->SignalState > 0;
        if (!m->WaitAll && signalled) {
            *index = i;
            return true;
        }
        if (m->WaitAll && !signalled)
            return false;
    }
    *index = 0;
    return m->WaitAll;
}

// Consumes what satisfies the wait: the one object of a wait for any, every object of a wait
// for all.
void ConsumeMultiLocked(MultiWait *m, ULONG index) {
    if (!m->WaitAll) {
        ConsumeLocked(m->Objects[index]);
        return;
    }
    for (ULONG i = 0; i < m->Count; ++i)
        ConsumeLocked(m->Objects[i]);
}

} // namespace

// `signalled`'s object has a signal: satisfies the wait if it now can be. Called with the
// dispatcher lock.
bool SatisfyMultiLocked(MultiWait *m, WaitBlock *signalled) {
    ULONG index = 0;
    // A wait that already has its outcome must not take a second signal. Its blocks can still be
    // linked after a time-out, until WaitForObjects gets the lock back and removes them.
    if (m->Sleeper.Satisfied || m->Sleeper.TimedOut || !ReadyLocked(m, &index))
        return false;
    // The block's position in the array is the object's index, so a signal through Blocks[2] gives
    // 2. The signal must come off the object being signalled, because SignalObjectLocked loops on
    // that object's state.
    if (!m->WaitAll)
        index = static_cast<ULONG>(signalled - m->Blocks);
    ConsumeMultiLocked(m, index);
    // Every block leaves its list together, so that no other object can offer a signal to a wait
    // that is over.
    for (ULONG i = 0; i < m->Count; ++i)
        RemoveEntryList(&m->Blocks[i].Link);
    m->Index = index;
    m->Sleeper.Satisfied = true;
    // Notified with the dispatcher lock held: the waiter cannot return and free `m` before the
    // lock is released.
    m->Sleeper.Waiter->Wake.notify_one();
    return true;
}

ULONG ObjectsOfWait(const MultiWait *wait, const DISPATCHER_HEADER **objects, bool *all) {
    for (ULONG i = 0; i < wait->Count; ++i)
        objects[i] = wait->Objects[i];
    *all = wait->WaitAll;
    return wait->Count;
}

namespace {

NTSTATUS WaitFor(ULONG count, PVOID *objects, bool waitAll, PLARGE_INTEGER timeout,
                 PKTHREAD alertable) {
    KIRQL irql = Current().Irql;
    if (irql > APC_LEVEL && (!timeout || timeout->QuadPart != 0))
        BugCheck(winsim::IRQL_NOT_LESS_OR_EQUAL,
                 "a wait for several objects with a non-zero time-out at DISPATCH_LEVEL or above",
                 irql);
    if (count == 0 || count > MultiWait::kMaxObjects)
        return STATUS_INVALID_PARAMETER;
    auto m = std::make_unique<MultiWait>();
    m->Count = count;
    m->WaitAll = waitAll;
    for (ULONG i = 0; i < count; ++i)
        m->Objects[i] = static_cast<DISPATCHER_HEADER *>(objects[i]);
    PKTHREAD thread = ApcThread();
    std::unique_lock lock(DispatcherLock());
    for (ULONG i = 0; i < count; ++i)
        CheckObject(m->Objects[i], "a wait for several objects");
    ULONG index = 0;
    if (ReadyLocked(m.get(), &index)) {
        ConsumeMultiLocked(m.get(), index);
        return STATUS_WAIT_0 + index;
    }
    if (alertable && !IsListEmpty(&alertable->UserApcs))
        return STATUS_USER_APC;
    if (timeout && timeout->QuadPart == 0)
        return STATUS_TIMEOUT;
    m->Sleeper.Waiter = &Current();
    InitializeListHead(&m->Sleeper.Link);
    for (ULONG i = 0; i < count; ++i) {
        m->Blocks[i].Waiter = &Current();
        m->Blocks[i].Multi = m.get();
        InsertTailList(&m->Objects[i]->WaitListHead, &m->Blocks[i].Link);
    }
    ThreadState &self = Current();
    self.WaitObjects = m.get();
    self.WaitTimed = timeout != nullptr;
    NTSTATUS status = Wait(lock, m->Sleeper, timeout, thread, alertable);
    self.WaitObjects = nullptr;
    self.WaitTimed = false;
    if (status != STATUS_SUCCESS) {
        for (ULONG i = 0; i < count; ++i)
            RemoveEntryList(&m->Blocks[i].Link);
        return status;
    }
    return STATUS_WAIT_0 + m->Index;
}

// A delay: a wait on nothing but its own timer (none: for ever, or until an alert).
NTSTATUS Delay(PLARGE_INTEGER interval, PKTHREAD alertable) {
    WaitBlock wb{};
    wb.Waiter = &Current();
    InitializeListHead(&wb.Link);
    PKTHREAD thread = ApcThread();
    std::unique_lock lock(DispatcherLock());
    if (alertable && !IsListEmpty(&alertable->UserApcs))
        return STATUS_USER_APC;
    wb.Waiter->Delaying = true;
    NTSTATUS status = Wait(lock, wb, interval, thread, alertable);
    wb.Waiter->Delaying = false;
    return status;
}

} // namespace

NTSTATUS WaitForObjects(ULONG count, PVOID *objects, bool waitAll, PLARGE_INTEGER timeout) {
    return WaitFor(count, objects, waitAll, timeout, nullptr);
}

NTSTATUS AlertableWait(ULONG count, PVOID *objects, bool waitAll, PLARGE_INTEGER timeout) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "an alertable wait");
    PKTHREAD self = KeGetCurrentThread();
    NTSTATUS status =
        count ? WaitFor(count, objects, waitAll, timeout, self) : Delay(timeout, self);
    if (status == STATUS_USER_APC)
        RunUserApcs(self);
    return status;
}

bool QueueUserApc(PKTHREAD thread, UserApcRoutine routine, PVOID a1, PVOID a2, PVOID a3,
                  PIO_STATUS_BLOCK iosb, NTSTATUS status, ULONG_PTR information) {
    auto *apc = new UserApc{{}, routine, a1, a2, a3};
    std::lock_guard guard(DispatcherLock());
    if (iosb) {
        // A program may poll the status (HasOverlappedIoCompleted): it is written last.
        iosb->Information = information;
        __atomic_store_n(&iosb->Status, status, __ATOMIC_RELEASE);
    }
    if (thread->UserApcsEnded) {
        delete apc;
        return false;
    }
    InsertTailList(&thread->UserApcs, &apc->Link);
    if (thread->AlertableWaiter)
        thread->AlertableWaiter->Wake.notify_all();
    return true;
}

void EndUserApcs(PKTHREAD thread) {
    LIST_ENTRY dropped;
    InitializeListHead(&dropped);
    {
        std::lock_guard guard(DispatcherLock());
        thread->UserApcsEnded = true;
        while (!IsListEmpty(&thread->UserApcs))
            InsertTailList(&dropped, RemoveHeadList(&thread->UserApcs));
    }
    while (!IsListEmpty(&dropped))
        delete CONTAINING_RECORD(RemoveHeadList(&dropped), UserApc, Link);
}

// Returns false when the thread is not in a wait that takes APCs; nothing is queued then and
// `context` is still the caller's to deal with.
bool QueueApcToWaitingThread(PKTHREAD thread, void (*routine)(PVOID), PVOID context) {
    std::lock_guard guard(DispatcherLock());
    if (thread->ApcWaiter == nullptr)
        return false;
    auto *apc = new KernelApc{{}, routine, context};
    InsertTailList(&thread->Apcs, &apc->Link);
    thread->ApcWaiter->Wake.notify_all();
    return true;
}

// Guards the signal states, wait lists, APC queues and outcome flags. It is not recursive:
// functions named Locked expect it held, and the Ke routines take it themselves, so they must not
// be called under it.
std::mutex &DispatcherLock() {
    static std::mutex lock;
    return lock;
}

// Hands the signal out in list order until it is used up. With a semaphore count of 2 and three
// single waits queued, the first two are satisfied and the third stays. A synchronization event
// satisfies one, a notification event every single wait.
void SignalObjectLocked(DISPATCHER_HEADER *h) {
    PLIST_ENTRY e = h->WaitListHead.Flink;
    while (h->SignalState > 0 && e != &h->WaitListHead) {
        WaitBlock *wb = CONTAINING_RECORD(e, WaitBlock, Link);
        // Advanced before the block is unlinked: once notified and given the lock, the waiter may
        // destroy it. A wait for all that is not ready yet is simply passed over and stays queued.
        e = e->Flink;
        if (wb->Multi == nullptr) {
            RemoveEntryList(&wb->Link);
            ConsumeLocked(h);
            wb->Satisfied = true;
            wb->Waiter->Wake.notify_one();
        } else if (SatisfyMultiLocked(wb->Multi, wb)) {
            // The satisfied wait left every list it was in, this one included.
            e = h->WaitListHead.Flink;
        }
    }
}

} // namespace winsim::ke

namespace winsim {

size_t WaitingThreads(PVOID object) {
    auto *h = static_cast<DISPATCHER_HEADER *>(object);
    std::lock_guard guard(DispatcherLock());
    // Checked before the walk, which would follow a null Flink on memory that was never
    // initialised.
    CheckObject(h, "WaitingThreads");
    size_t n = 0;
    for (PLIST_ENTRY e = h->WaitListHead.Flink; e != &h->WaitListHead; e = e->Flink)
        ++n;
    return n;
}

} // namespace winsim

extern "C" {

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    InitializeHeader(&Event->Header,
                     Type == NotificationEvent ? kEventNotificationObject
                                               : kEventSynchronizationObject,
                     sizeof(KEVENT) / sizeof(LONG), State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    std::lock_guard guard(DispatcherLock());
    CheckObject(&Event->Header, "KeSetEvent");
    // Read before signalling, since a waiter may use the new signal at once: a synchronization
    // event with one waiter goes 0, 1, 0 within this call, and the caller gets 0.
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    winsim::ke::SignalObjectLocked(&Event->Header);
    return previous;
}

VOID KeClearEvent(PRKEVENT Event) {
    KeResetEvent(Event);
}

LONG KeResetEvent(PRKEVENT Event) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    std::lock_guard guard(DispatcherLock());
    CheckObject(&Event->Header, "KeResetEvent");
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

LONG KeReadStateEvent(PRKEVENT Event) {
    std::lock_guard guard(DispatcherLock());
    CheckObject(&Event->Header, "KeReadStateEvent");
    return Event->Header.SignalState;
}

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    InitializeHeader(&Semaphore->Header, kSemaphoreObject, sizeof(KSEMAPHORE) / sizeof(LONG),
                     Count);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseSemaphore");
    std::lock_guard guard(DispatcherLock());
    CheckObject(&Semaphore->Header, "KeReleaseSemaphore");
    LONG previous = Semaphore->Header.SignalState;
    // Added in 64 bits, so that a count of 2147483647 plus 1 compares as over the limit instead of
    // wrapping to a negative number.
    LONGLONG next = static_cast<LONGLONG>(previous) + Adjustment;
    // Windows raises STATUS_SEMAPHORE_LIMIT_EXCEEDED. Departure from Windows: with no structured
    // exception handling, no driver can catch it, so it always stops the machine.
    if (Adjustment < 0 || next > Semaphore->Limit)
        BugCheck(winsim::KMODE_EXCEPTION_NOT_HANDLED,
                 "KeReleaseSemaphore beyond the semaphore's limit "
                 "(STATUS_SEMAPHORE_LIMIT_EXCEEDED)",
                 static_cast<ULONG>(STATUS_SEMAPHORE_LIMIT_EXCEEDED),
                 reinterpret_cast<ULONG_PTR>(Semaphore), previous, Adjustment);
    Semaphore->Header.SignalState = static_cast<LONG>(next);
    winsim::ke::SignalObjectLocked(&Semaphore->Header);
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
    std::lock_guard guard(DispatcherLock());
    CheckObject(&Semaphore->Header, "KeReadStateSemaphore");
    return Semaphore->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout) {
    if (Alertable)
        winsim::Unmodelled("KeWaitForSingleObject",
                           "an alertable wait in a driver (user APCs reach only programs' "
                           "alertable waits)",
                           __builtin_return_address(0));
    KIRQL irql = Current().Irql;
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && (!Timeout || Timeout->QuadPart != 0)))
        BugCheck(winsim::IRQL_NOT_LESS_OR_EQUAL,
                 "KeWaitForSingleObject with a non-zero time-out at DISPATCH_LEVEL or above", irql,
                 reinterpret_cast<ULONG_PTR>(Object));
    // With APCs disabled (a fast mutex held), the completion of the thread's own pending request
    // can never reach it: on Windows the wait for it never ends.
    if (irql == APC_LEVEL && Timeout == nullptr && winsim::ke::WaitsForOwnPendingRequest(Object))
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "a thread with APCs disabled (at APC_LEVEL, in a fast mutex) waits for its own "
                 "pending request, whose completion is an APC to that thread: a deadlock on "
                 "Windows",
                 0x1060, reinterpret_cast<ULONG_PTR>(Object));
    auto *h = static_cast<DISPATCHER_HEADER *>(Object);
    PKTHREAD thread = ApcThread();
    std::unique_lock lock(DispatcherLock());
    CheckObject(h, "KeWaitForSingleObject");
    if (h->SignalState > 0) {
        ConsumeLocked(h);
        return STATUS_SUCCESS;
    }
    if (Timeout && Timeout->QuadPart == 0)
        return STATUS_TIMEOUT;

    WaitBlock wb{};
    winsim::ke::ThreadState &self = Current();
    wb.Waiter = &self;
    InsertTailList(&h->WaitListHead, &wb.Link);
    self.WaitObject = h;
    self.WaitTimed = Timeout != nullptr;
    NTSTATUS status = Wait(lock, wb, Timeout, thread);
    self.WaitObject = nullptr;
    self.WaitTimed = false;
    return status;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    winsim::ke::RequireIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
    if (Alertable)
        winsim::Unmodelled("KeDelayExecutionThread",
                           "an alertable delay in a driver (user APCs reach only programs' "
                           "alertable waits)",
                           __builtin_return_address(0));
    winsim::ke::Delay(Interval, nullptr);
    return STATUS_SUCCESS;
}

VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
    winsim::ke::ForgetLockOrder(FastMutex, sizeof *FastMutex);
    // 1 means free, 0 held with nobody waiting, and a value below 0 held with that many threads
    // waiting.
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->Contention = 0;
    FastMutex->OldIrql = 0;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
}

VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
    winsim::ke::RequireIrqlAtMost(APC_LEVEL, "ExAcquireFastMutex");
    PKTHREAD self = KeGetCurrentThread();
    if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_RELAXED) == self)
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "fast mutex acquired again by its owner (fast mutexes are not recursive)", 0x1002,
                 reinterpret_cast<ULONG_PTR>(FastMutex));
    winsim::ke::CheckLockOrder(FastMutex, winsim::ke::LockKind::FastMutex);
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    if (InterlockedDecrement(&FastMutex->Count) != 0) {
        __atomic_add_fetch(&FastMutex->Contention, 1, __ATOMIC_RELAXED);
        Current().AcquiringMutex.store(FastMutex);
        KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, nullptr);
        Current().AcquiringMutex.store(nullptr);
    }
    __atomic_store_n(&FastMutex->Owner, self, __ATOMIC_RELAXED);
    FastMutex->OldIrql = old;
    ++Current().FastMutexesHeld;
    winsim::ke::LockHeld(FastMutex, winsim::ke::LockKind::FastMutex);
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
    winsim::ke::RequireIrqlAtMost(APC_LEVEL, "ExTryToAcquireFastMutex");
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    // Changes the count only from 1 to 0. A plain decrement would register a waiter that never
    // waits; here a failed try has only the IRQL to restore.
    if (InterlockedCompareExchange(&FastMutex->Count, 0, 1) != 1) {
        KeLowerIrql(old);
        return FALSE;
    }
    __atomic_store_n(&FastMutex->Owner, KeGetCurrentThread(), __ATOMIC_RELAXED);
    FastMutex->OldIrql = old;
    ++Current().FastMutexesHeld;
    // A try cannot deadlock: it records no order, but later acquisitions order after it.
    winsim::ke::LockHeld(FastMutex, winsim::ke::LockKind::FastMutex);
    return TRUE;
}

VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_RELAXED) != KeGetCurrentThread())
        BugCheck(winsim::THREAD_NOT_MUTEX_OWNER,
                 "fast mutex released by a thread that does not own it",
                 reinterpret_cast<ULONG_PTR>(FastMutex));
    if (Current().Irql != APC_LEVEL)
        BugCheck(winsim::IRQL_NOT_GREATER_OR_EQUAL, "ExReleaseFastMutex not at APC_LEVEL",
                 Current().Irql);
    // Read while the mutex is still owned: after the increment below, the next owner may overwrite
    // it.
    KIRQL old = static_cast<KIRQL>(FastMutex->OldIrql);
    // Also before the increment, or this store could erase the next owner's name.
    __atomic_store_n(&FastMutex->Owner, nullptr, __ATOMIC_RELAXED);
    --Current().FastMutexesHeld;
    winsim::ke::LockReleased(FastMutex);
    // From 0 the count returns to 1 and nobody needs waking. From -1 it reaches 0, so the event is
    // set and releases exactly one waiter, which becomes the owner without touching the count
    // again.
    if (InterlockedIncrement(&FastMutex->Count) != 1)
        KeSetEvent(&FastMutex->Event, 0, FALSE);
    KeLowerIrql(old);
}

VOID KeEnterCriticalRegion(VOID) {
    ++Current().CriticalRegions;
}

VOID KeLeaveCriticalRegion(VOID) {
    --Current().CriticalRegions;
}

BOOLEAN KeAreApcsDisabled(VOID) {
    return Current().CriticalRegions != 0;
}

} // extern "C"
