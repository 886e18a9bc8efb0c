// System threads: real host threads behind waitable kernel thread objects.
#include <csetjmp>
#include <kernel/contract/ke.h>
#include <kernel/contract/iomgr.h>

#include <winsim/departures.h>

#include <cerrno>
#include <pthread.h>

#include <set>

using winsim::BugCheck;
using winsim::ke::Current;

namespace {

_OBJECT_TYPE g_threadType{"Thread", nullptr, nullptr, {0}};
_OBJECT_TYPE g_eventType{"Event", nullptr, nullptr, {0}};
POBJECT_TYPE g_eventTypePointer = &g_eventType;

std::atomic<size_t> g_liveSystemThreads{0};
// The start routines of the system threads not yet ended, for the unload check of images.
std::mutex g_startsLock;
std::multiset<PKSTART_ROUTINE> g_liveStarts;
std::atomic<ULONG_PTR> g_nextThreadId{4};

constexpr KPRIORITY kDefaultPriority = 8;

struct ThreadFaults {
    std::mutex Lock;
    ULONG Skip = 0;        // guarded by Lock
    ULONG Count = 0;       // guarded by Lock
    uint64_t Injected = 0; // guarded by Lock
};

ThreadFaults &Faults() {
    static ThreadFaults faults;
    return faults;
}

bool DrawThreadFailure() {
    ThreadFaults &f = Faults();
    std::lock_guard guard(f.Lock);
    if (f.Count == 0)
        return false;
    if (f.Skip > 0) {
        --f.Skip;
        return false;
    }
    --f.Count;
    ++f.Injected;
    return true;
}

// A detached host thread for a driver's or program's thread; the host's error (EAGAIN when it
// has no thread or stack left) when it cannot be created.
int StartHostThread(void *(*main)(void *), void *argument) {
    if (DrawThreadFailure())
        return EAGAIN;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t host;
    int error = pthread_create(&host, &attributes, main, argument);
    pthread_attr_destroy(&attributes);
    return error;
}

PKTHREAD NewThreadObject(bool system) {
    auto *t = static_cast<PKTHREAD>(winsim::ke::ObCreateObject(&g_threadType, sizeof(_KTHREAD)));
    if (t == nullptr)
        return nullptr;
    t->Header.Type = kThreadObject;
    t->Header.Size = sizeof(_KTHREAD) / sizeof(LONG);
    InitializeListHead(&t->Header.WaitListHead);
    InitializeListHead(&t->Apcs);
    InitializeListHead(&t->UserApcs);
    t->Priority = kDefaultPriority;
    t->SystemThread = system;
    t->ThreadId = g_nextThreadId.fetch_add(4);
    return t;
}

// Signals the thread object (every waiter, and later waits, succeed) and drops the running
// thread's own reference.
void EndThreadObject(PKTHREAD t, NTSTATUS status) {
    // A thread's requests do not outlive it: they are cancelled and waited for.
    winsim::io::CancelThreadIo(t);
    winsim::ke::EndUserApcs(t);
    {
        std::lock_guard guard(winsim::ke::DispatcherLock());
        t->ExitStatus = status;
        t->Header.SignalState = 1;
        winsim::ke::SignalObjectLocked(&t->Header);
    }
    ObfDereferenceObject(t);
}

void EndSystemThread(NTSTATUS status) {
    winsim::ke::ThreadState &state = Current();
    state.ThreadObject.store(nullptr);
    if (state.Irql != PASSIVE_LEVEL || state.SpinLocksHeld > 0 || state.FastMutexesHeld > 0)
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "system thread ended at raised IRQL or holding a lock", 0x1020, state.Irql,
                 static_cast<ULONG_PTR>(state.SpinLocksHeld),
                 static_cast<ULONG_PTR>(state.FastMutexesHeld));
    PKTHREAD t = state.Thread;
    state.Thread = nullptr;
    // Counted as ended before its waiters wake, so a waiter sees no thread left.
    {
        std::lock_guard guard(g_startsLock);
        g_liveStarts.erase(g_liveStarts.find(t->StartRoutine));
    }
    g_liveSystemThreads.fetch_sub(1);
    EndThreadObject(t, status);
}

// Where PsTerminateSystemThread leaves the driver's code. It jumps over the driver's frames
// instead of unwinding them: a driver that waits for this thread may unload its image as soon
// as the thread has ended, so no part of the ending may run in that image.
thread_local jmp_buf *t_terminate = nullptr;
thread_local NTSTATUS t_terminateStatus = STATUS_SUCCESS;

void *SystemThreadMain(void *argument) {
    auto *t = static_cast<PKTHREAD>(argument);
    Current().Thread = t;
    Current().ThreadObject.store(t);
    Current().StartRoutine.store(reinterpret_cast<void *>(t->StartRoutine));
    jmp_buf terminate;
    t_terminate = &terminate;
    NTSTATUS status = STATUS_SUCCESS;
    if (setjmp(terminate) == 0)
        t->StartRoutine(t->StartContext);
    else
        status = t_terminateStatus;
    t_terminate = nullptr;
    EndSystemThread(status);
    return nullptr;
}

// Host threads that never came from PsCreateSystemThread (a test's own threads, later the
// programs' threads) get their thread object on first use; it ends with the host thread.
struct HostThreadObject {
    PKTHREAD Thread = nullptr;
    ~HostThreadObject() {
        Current().ThreadObject.store(nullptr);
        if (Thread != nullptr)
            EndThreadObject(Thread, STATUS_SUCCESS);
    }
};

struct ProgramStart {
    PKTHREAD Thread;
    ULONG (*Start)(PVOID);
    PVOID Context;
    winsim::ke::ProcessQuota *Quota; // a reference for the thread, or null: the host program's
};

void *ProgramThreadMain(void *argument) {
    auto *start = static_cast<ProgramStart *>(argument);
    PKTHREAD t = start->Thread;
    ULONG (*routine)(PVOID) = start->Start;
    PVOID context = start->Context;
    winsim::ke::ThreadState &state = Current();
    state.Quota = start->Quota;
    delete start;
    state.Thread = t;
    state.ThreadObject.store(t);
    state.StartRoutine.store(reinterpret_cast<void *>(routine));
    state.ProgramThread.store(true);
    ULONG exitCode = routine(context);
    state.ThreadObject.store(nullptr);
    state.Thread = nullptr;
    if (state.Quota != nullptr)
        winsim::ke::DereferenceProcessQuota(state.Quota);
    state.Quota = nullptr;
    EndThreadObject(t, static_cast<NTSTATUS>(exitCode));
    return nullptr;
}

} // namespace

namespace winsim::ke {

POBJECT_TYPE ThreadObjectType = &g_threadType;

PKTHREAD CreateProgramThread(ULONG (*start)(PVOID), PVOID context, ProcessQuota *process) {
    PKTHREAD t = NewThreadObject(false);
    if (t == nullptr)
        return nullptr;
    t->ExitStatus = STATUS_PENDING;
    ObfReferenceObject(t); // the caller's; the running thread keeps the first
    ProcessQuota *quota = process != nullptr ? process : Current().Quota;
    if (quota != nullptr)
        ReferenceProcessQuota(quota);
    auto *startInfo = new ProgramStart{t, start, context, quota};
    if (StartHostThread(ProgramThreadMain, startInfo) != 0) {
        delete startInfo;
        if (quota != nullptr)
            DereferenceProcessQuota(quota);
        ObfDereferenceObject(t);
        ObfDereferenceObject(t);
        return nullptr;
    }
    return t;
}

size_t SystemThreadsStartedIn(const void *start, size_t size) {
    std::lock_guard guard(g_startsLock);
    size_t n = 0;
    for (PKSTART_ROUTINE routine : g_liveStarts) {
        auto offset = reinterpret_cast<const char *>(routine) - static_cast<const char *>(start);
        n += offset >= 0 && static_cast<size_t>(offset) < size;
    }
    return n;
}

} // namespace winsim::ke

namespace winsim {

size_t LiveSystemThreads() {
    return g_liveSystemThreads.load();
}

KPRIORITY ThreadPriority(PKTHREAD thread) {
    return __atomic_load_n(&thread->Priority, __ATOMIC_RELAXED);
}

void FailThreadCreations(ULONG count, ULONG skip) {
    std::lock_guard guard(Faults().Lock);
    Faults().Count = count;
    Faults().Skip = skip;
}

void ClearThreadFaults() {
    std::lock_guard guard(Faults().Lock);
    Faults().Count = 0;
    Faults().Skip = 0;
}

uint64_t ThreadFailuresInjected() {
    std::lock_guard guard(Faults().Lock);
    return Faults().Injected;
}

} // namespace winsim

extern "C" {

POBJECT_TYPE *PsThreadType = &winsim::ke::ThreadObjectType;
POBJECT_TYPE *ExEventObjectType = &g_eventTypePointer;

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                              POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
    winsim::ke::RequireKernelHandle(ObjectAttributes, "PsCreateSystemThread");
    if (ProcessHandle != nullptr)
        winsim::Unmodelled("PsCreateSystemThread",
                           "a thread in another process (every thread runs in the system process)",
                           __builtin_return_address(0));
    PKTHREAD t = NewThreadObject(true);
    if (t == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    t->StartRoutine = StartRoutine;
    t->StartContext = StartContext;
    // One reference for the running thread (dropped at its end), one for the handle.
    *ThreadHandle =
        winsim::ke::ObInsertHandle(t, DesiredAccess ? DesiredAccess : THREAD_ALL_ACCESS);
    if (ClientId) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(t->ThreadId);
    }
    g_liveSystemThreads.fetch_add(1);
    {
        std::lock_guard guard(g_startsLock);
        g_liveStarts.insert(StartRoutine);
    }
    // Out of host threads, the thread fails as Windows fails one it has no resources for.
    if (StartHostThread(SystemThreadMain, t) != 0) {
        {
            std::lock_guard guard(g_startsLock);
            g_liveStarts.erase(g_liveStarts.find(StartRoutine));
        }
        g_liveSystemThreads.fetch_sub(1);
        ZwClose(*ThreadHandle);
        *ThreadHandle = nullptr;
        ObfDereferenceObject(t);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    PKTHREAD t = Current().Thread;
    if (t == nullptr || !t->SystemThread || t_terminate == nullptr)
        return STATUS_INVALID_PARAMETER;
    t_terminateStatus = ExitStatus;
    longjmp(*t_terminate, 1);
}

PKTHREAD KeGetCurrentThread(VOID) {
    winsim::ke::ThreadState &state = Current();
    if (state.Thread == nullptr) {
        thread_local HostThreadObject host;
        host.Thread = NewThreadObject(false);
        if (host.Thread == nullptr)
            BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION, "no memory for a thread object");
        state.Thread = host.Thread;
        state.ThreadObject.store(host.Thread);
    }
    return state.Thread;
}

PETHREAD PsGetCurrentThread(VOID) {
    return reinterpret_cast<PETHREAD>(KeGetCurrentThread());
}

HANDLE PsGetCurrentThreadId(VOID) {
    return reinterpret_cast<HANDLE>(KeGetCurrentThread()->ThreadId);
}

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    winsim::ke::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetPriorityThread");
    return __atomic_exchange_n(&Thread->Priority, Priority, __ATOMIC_RELAXED);
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) {
    return winsim::ThreadPriority(Thread);
}

} // extern "C"
