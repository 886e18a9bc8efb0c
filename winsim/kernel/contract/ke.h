// Kernel contract. Included by every part of the kernel and by the Win32 layer (handles are
// executive objects; programs' threads, waits and quotas are the executive's); tests of the
// executive include it too.
//
// Internal state of winsim's executive shared between its translation units.
#pragma once

#include <wdm.h>
#include <winsim/executive.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

// Kernel object types, stored in DISPATCHER_HEADER.Type (and KDPC.Type).
enum : UCHAR {
    kEventNotificationObject = 0,
    kEventSynchronizationObject = 1,
    kSemaphoreObject = 5,
    kThreadObject = 6,
    kTimerNotificationObject = 8,
    kTimerSynchronizationObject = 9,
    kDpcObject = 19,
    // winsim's own: the timer of a wait with a time-out (not waitable itself).
    kWaitTimeoutTimer = 0x80,
};

namespace winsim::ke {
struct ThreadState;
struct ProcessQuota;
} // namespace winsim::ke

// The kernel thread object. Waitable: signalled when the thread ends.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    KPRIORITY Priority;
    BOOLEAN SystemThread;
    NTSTATUS ExitStatus;
    PKSTART_ROUTINE StartRoutine;
    PVOID StartContext;
    ULONG_PTR ThreadId;
    // Kernel APCs queued to the thread (the final completions of its requests), run while it
    // waits at PASSIVE_LEVEL. Both guarded by the dispatcher lock.
    LIST_ENTRY Apcs;
    winsim::ke::ThreadState *ApcWaiter; // the thread, while it waits and can take APCs
    // User APCs queued to the thread (QueueUserAPC, the completion routines of its requests), run
    // only in its alertable waits in user mode. All guarded by the dispatcher lock.
    LIST_ENTRY UserApcs;
    winsim::ke::ThreadState *AlertableWaiter; // the thread, while it waits alertably
    bool UserApcsEnded;                       // the thread has ended: no user APC is taken
};

// The object type record behind POBJECT_TYPE.
struct _OBJECT_TYPE {
    const char *Name;
    void (*Close)(void *body);  // called when the last handle closes; may be null
    void (*Delete)(void *body); // called when the last reference goes; may be null
    std::atomic<long> Live;
};

namespace winsim::ke {

enum class LockKind : UCHAR { SpinLock, FastMutex };

struct HeldLock {
    const void *Lock;
    LockKind Kind;
};

struct MultiWait;

// What the executive knows about the calling host thread.
struct ThreadState {
    KIRQL Irql = PASSIVE_LEVEL;
    int SpinLocksHeld = 0;
    int FastMutexesHeld = 0;
    // The spin locks and fast mutexes held, for the lock-order check; deeper nesting is not
    // recorded.
    static constexpr int kMaxHeldLocks = 16;
    HeldLock HeldLocks[kMaxHeldLocks];
    int HeldLockCount = 0;
    PKTHREAD Thread = nullptr; // the thread object, created on first use
    int ProgramCalls = 0;      // > 0 while a program's call runs in this thread (ProgramContext)
    int KernelCalls = 0;       // > 0 while kernel code's Zw call runs in it (KernelModeCall)
    int CriticalRegions = 0;   // entered and not yet left: normal kernel APCs are held off
    // The pool quota of the program's process the thread belongs to (a reference); null: the
    // host program's. Charged only while a program's call runs in the thread.
    ProcessQuota *Quota = nullptr;
    std::condition_variable Wake;

    // What the hang report shows of the thread: written by the thread itself, read by a report
    // from any thread while the thread is registered (ThreadState lives as long as the thread).
    std::atomic<const char *> Role{nullptr};       // winsim's own threads: what the thread does
    std::atomic<PKTHREAD> ThreadObject{nullptr};   // its thread object, while it has one
    std::atomic<void *> StartRoutine{nullptr};     // system and program threads: where they began
    std::atomic<bool> ProgramThread{false};        // a program's thread (CreateThread)
    std::atomic<const void *> SpinningOn{nullptr}; // the spin lock it spins for
    std::atomic<const void *> AcquiringMutex{nullptr}; // the fast mutex it waits for
    std::atomic<const char *> HostWait{nullptr}; // a wait of winsim's own, outside the dispatcher
    // The dispatcher wait the thread is in; guarded by the dispatcher lock.
    const DISPATCHER_HEADER *WaitObject = nullptr; // a wait for one object
    const MultiWait *WaitObjects = nullptr;        // ... or for several
    bool Delaying = false;                         // ... or a delay
    bool WaitTimed = false;                        // the wait has a time-out

    ThreadState();
    ~ThreadState();
    ThreadState(const ThreadState &) = delete;
    ThreadState &operator=(const ThreadState &) = delete;
};

// Names what the calling thread, one of winsim's own, does, for the hang report.
void SetThreadRole(const char *role);
// Marks the calling thread, for the hang report, as waiting for `what` (a wait of winsim's own
// on a host condition) until the scope ends.
class HostWaitScope {
public:
    explicit HostWaitScope(const char *what);
    ~HostWaitScope();
    HostWaitScope(const HostWaitScope &) = delete;
    HostWaitScope &operator=(const HostWaitScope &) = delete;

private:
    const char *previous_;
};
// The threads part of the hang report: every registered thread and what it waits for.
std::string ThreadsReport();
// The objects a wait for several objects waits for (at most 64), and whether it waits for all;
// called with the dispatcher lock.
ULONG ObjectsOfWait(const MultiWait *wait, const DISPATCHER_HEADER **objects, bool *all);
// The pool block an address lies in, as "pool block 'Tag' +0x10 (of 64 bytes)"; empty when it
// lies in none.
std::string PoolBlockOf(const void *address);

// The calling thread's state, made at its first executive call. The executive asks for it on
// every call: a pointer in the initial thread-local block (winsim is loaded with the program),
// read without a call.
extern constinit thread_local ThreadState *t_current [[gnu::tls_model("initial-exec")]];
ThreadState &FirstCurrent();
inline ThreadState &Current() {
    ThreadState *state = t_current;
    return state != nullptr ? *state : FirstCurrent();
}

// The dispatcher lock guards every dispatcher object's state and wait list, so that a signal
// grants a waiter atomically: a woken wait has already been satisfied.
std::mutex &DispatcherLock();

// Marks a dispatcher object signalled and grants it to waiters; called with the dispatcher lock.
void SignalObjectLocked(DISPATCHER_HEADER *header);

// A thread's wait, on its stack: linked into the wait list of the object it waits for. A wait
// with a time-out sets a timer of its own, as a Windows thread does.
struct MultiWait;
struct WaitBlock {
    LIST_ENTRY Link;
    ThreadState *Waiter;
    bool Satisfied;
    bool TimedOut;
    KTIMER Timeout;
    MultiWait *Multi = nullptr; // the wait on several objects this block is one object of
};

// Waits for several dispatcher objects at once (any one, or all together), as
// KeWaitForMultipleObjects does: STATUS_WAIT_0 + the index of the object that satisfied a wait
// for any, STATUS_WAIT_0 for all, or STATUS_TIMEOUT. Signals are consumed only when the wait is
// satisfied. At most 64 objects.
NTSTATUS WaitForObjects(ULONG count, PVOID *objects, bool waitAll, PLARGE_INTEGER timeout);

// Timers (timer.cpp). Time-outs and due times are the kernel's: negative relative, positive
// absolute system time, in 100 ns units.
// Sets the wait's timer; called with the dispatcher lock. A time-out already past times the wait
// out at once.
void SetWaitTimeoutLocked(WaitBlock *wait, LONGLONG timeout);
// Takes a timer out of the timer queue; true if it was in it. Called with the dispatcher lock.
bool CancelTimerLocked(PKTIMER timer);
// Expires every timer and time-out due by `tick` (the clock calls it when it wakes, with its
// grid's increment; `gridChanged` when the resolution changed since its last call) and returns
// the tick the clock is to wake at next, at most `latest`: the first at or past the earliest due
// timer still set. Waits' time-outs do not count: their threads wake themselves at their tick.
// Until the next call, a timer set due before that tick re-arms the clock (RearmClock).
LONGLONG ExpireTimers(LONGLONG tick, LONGLONG increment, LONGLONG latest, bool gridChanged);
// Takes the tick now in effect, as the clock does when it wakes: writes it into the shared user
// data page and expires every timer and time-out due by it. Called with the dispatcher lock by a
// thread whose time-out's tick came.
void TakeTickLocked();
// System time was set `delta` later: timers due at an absolute time move with it.
void MoveAbsoluteTimers(LONGLONG delta);
// Timers still set and DPCs queued or running that code at [start, start + size) left behind:
// their routine, or the object itself, lies there.
size_t TimersAndDpcsIn(const void *start, size_t size);
// Bug-checks when memory about to be freed holds a timer still set or a DPC still queued.
void RequireNoTimerOrDpcIn(const void *start, size_t size, const char *routine);
// Set timers (not waits' time-outs) left in the machine.
size_t SetTimers();

// The clock (clock.cpp): 100 ns units since boot, read from the host clock now.
LONGLONG PreciseInterruptTime();
// The interrupt time of the clock tick now in effect.
LONGLONG InterruptTime();
// Writes the tick now in effect into the shared user data page; returns its interrupt time.
LONGLONG ClockTick();
// The host time of the first tick on the grid now in effect at or past interrupt time `due`;
// false when there is none within the host clock's reach.
bool TickAtOrPast(LONGLONG due, std::chrono::steady_clock::time_point *at);
// Wakes the clock to plan again: a timer was set due before the tick it sleeps until.
void RearmClock();
// Programs' requests for a finer clock (timeBeginPeriod), in milliseconds; false when the period
// is not one the clock supports, or (ending) was not begun.
bool BeginProgramPeriod(UINT milliseconds);
bool EndProgramPeriod(UINT milliseconds);
// Ends every request for a finer clock: the resolution returns to the default.
void ResetTimerResolution();

// Lock order (lock_order.cpp), as Driver Verifier's deadlock detection: a thread taking a lock
// while holding others records which was taken first; taking a pair in the opposite order of a
// recorded one bug-checks. Only nested acquisitions cost more than a few instructions.
// Before a blocking acquisition of `lock`.
void CheckLockOrder(const void *lock, LockKind kind);
// After `lock` is acquired (blocking or not) and until it is released.
void LockHeld(const void *lock, LockKind kind);
void LockReleased(const void *lock);
// Memory at [start, start + size) is freed or a lock there re-initialised: a new lock there
// starts with no recorded order.
void ForgetLockOrder(const void *start, size_t size);

// The record of unmodelled calls (departure.cpp): cleared at boot, checked at shutdown.
void ResetUnmodelled();
void CheckUnmodelled();

// User APCs. A program thread's alertable wait (the Win32 waits with bAlertable): as
// WaitForObjects, and with no objects a delay. The user APCs queued to the thread, before or
// during the wait, end it with STATUS_USER_APC once they have all run in the thread, in the order
// they were queued; an object already signalled when the wait begins satisfies it first.
NTSTATUS AlertableWait(ULONG count, PVOID *objects, bool waitAll, PLARGE_INTEGER timeout);
// Queues routine(a1, a2, a3) to run in `thread` at its next alertable wait. False, and nothing
// queued, once the thread has ended. With `iosb`, a request's outcome is written there first,
// under the same lock: whoever sees the status finds the APC queued.
using UserApcRoutine = void (*)(PVOID a1, PVOID a2, PVOID a3);
bool QueueUserApc(PKTHREAD thread, UserApcRoutine routine, PVOID a1, PVOID a2, PVOID a3,
                  PIO_STATUS_BLOCK iosb = nullptr, NTSTATUS status = STATUS_SUCCESS,
                  ULONG_PTR information = 0);
// The thread ends: the user APCs it never ran are dropped, and later ones are refused.
void EndUserApcs(PKTHREAD thread);

// Queues `routine(context)` as a kernel APC to `thread` if the thread is waiting where it can
// take one (at PASSIVE_LEVEL, in a dispatcher wait); false otherwise, and nothing is queued.
bool QueueApcToWaitingThread(PKTHREAD thread, void (*routine)(PVOID), PVOID context);

// True when `object` is the event a request queued to the calling thread and not yet finished
// will signal (io/irp.cpp): on Windows that signal comes as an APC to this thread.
bool WaitsForOwnPendingRequest(PVOID object);

// What a bug check does last, before the process ends: the machine removes its sandbox.
void SetStopCleanup(void (*cleanup)());
extern std::atomic<void (*)()> g_stopCleanup;

// Requires the caller's IRQL to be at most `max`, or bug-checks naming the routine.
void RequireIrqlAtMost(KIRQL max, const char *routine);

// A program's call into the kernel (an open, a request, a close) runs in the program's process,
// so a handle kernel code creates meanwhile goes to the program's handle table unless it asks
// for a kernel handle. The Win32 calls hold this while they are in the kernel.
class ProgramContext {
public:
    ProgramContext() : regions_(Current().CriticalRegions) { ++Current().ProgramCalls; }
    // A call that returns to the program with a critical region entered or left too often
    // stops Windows (APC_INDEX_MISMATCH): the thread's APCs would stay held off or be let in.
    ~ProgramContext();
    ProgramContext(const ProgramContext &) = delete;
    ProgramContext &operator=(const ProgramContext &) = delete;

private:
    int regions_;
};
// Kernel code's Zw call: inside it the previous mode is KernelMode, whoever called the code.
class KernelModeCall {
public:
    KernelModeCall() { ++Current().KernelCalls; }
    ~KernelModeCall() { --Current().KernelCalls; }
    KernelModeCall(const KernelModeCall &) = delete;
    KernelModeCall &operator=(const KernelModeCall &) = delete;
};
// Bug-checks, as Driver Verifier does, when kernel code in a program's context creates a handle
// without OBJ_KERNEL_HANDLE.
void RequireKernelHandle(POBJECT_ATTRIBUTES attributes, const char *routine);

// Object manager: every object body is preceded by a header holding its type and references.
void *ObCreateObject(POBJECT_TYPE type, size_t bodySize);
POBJECT_TYPE ObTypeOf(void *body);
// Creates a handle to the object: takes a reference and counts the handle. Closing the last
// handle calls the type's Close procedure before the reference is dropped. Kernel handles have
// the top bit set, as on Windows; programs' handles do not.
HANDLE ObInsertHandle(void *body, ACCESS_MASK granted, bool kernelHandle = true);
// References the object behind a handle (kernel or program handle); null if there is none.
void *ObReferenceHandle(HANDLE handle, ACCESS_MASK *granted = nullptr);
LONG_PTR ObHandleCount(void *body);
// Closes a handle in the caller's mode (ZwClose is this in kernel mode): the last handle's
// close calls the type's Close procedure, then the handle's reference goes.
NTSTATUS ObCloseHandle(HANDLE handle);
size_t ObHandleCountAll();

extern POBJECT_TYPE ThreadObjectType;

// A program's thread (CreateThread): a host thread running start(context) in the program.
// Returns its thread object with a reference for the caller, or null when out of resources.
// Until it ends its ExitStatus is STATUS_PENDING (STILL_ACTIVE); at its end, what start
// returned, and the thread object is signalled.
// The thread belongs to the process whose pool quota is `process`, or the creator's when null.
PKTHREAD CreateProgramThread(ULONG (*start)(PVOID), PVOID context, ProcessQuota *process = nullptr);

// Pool quota (pool.cpp). Each process has a quota of its own; pool allocated with
// ExAllocatePoolWithQuotaTag while a program's call runs in a thread is charged to that thread's
// process until the block is freed. Other threads run in the system process, which is charged
// nothing. A quota lives while its process or a charged block or a thread refers to it.
// A new process's quota, with one reference for the process.
ProcessQuota *NewProcessQuota();
void ReferenceProcessQuota(ProcessQuota *quota);
void DereferenceProcessQuota(ProcessQuota *quota);
// Non-paged pool charged to a process now.
size_t NonPagedQuotaCharged(ProcessQuota *quota);

// What code loaded at [start, start + size) leaves behind: the pool report lines of blocks it
// allocated, and the system threads started at one of its routines that have not ended.
std::string PoolReportOfCode(const void *start, size_t size);
size_t SystemThreadsStartedIn(const void *start, size_t size);

// A system worker: runs queued work one item at a time at PASSIVE_LEVEL in a thread of its own,
// for work that may not run where it arises (at DISPATCH_LEVEL, or inside a driver's code).
class WorkQueue {
public:
    void Queue(std::function<void()> work);
    void WaitIdle(); // until every queued item has run
    // Starts its thread now rather than at the first item, so that queueing never creates a
    // thread (it cannot fail on Windows); throws std::system_error when the host has none left.
    // `role` names the thread in the hang report.
    void Start(const char *role = "system worker");

private:
    void Run();
    std::atomic<const char *> role_{"system worker"};
    std::mutex lock_;
    std::condition_variable wake_, idle_;
    std::deque<std::function<void()>> queue_;
    size_t pending_ = 0;
    bool started_ = false;
};

// A counted string's text.
inline std::u16string FromCounted(PCUNICODE_STRING s) {
    if (s == nullptr || s->Buffer == nullptr)
        return {};
    return std::u16string(reinterpret_cast<const char16_t *>(s->Buffer), s->Length / sizeof(WCHAR));
}

// The system's worker threads drivers reach without creating a thread (DPCs, deferred deletes),
// started at boot: throws std::system_error when the host cannot create them.
void StartSystemWorkers();
void StartDpcProcessor(); // timer.cpp

// Objects whose last reference goes above APC_LEVEL are deleted later by a worker thread, as
// Windows defers them; this waits until no deletion is pending.
void ObWaitForDeferredDeletes();

} // namespace winsim::ke
