// Programs' threads, waits on several objects, delays and the tick count.
#include "win32.h"

#include <winsim/departures.h>

using winsim::user::Fail;

namespace {

// Carries a program's start routine and its argument through the single context pointer that
// CreateProgramThread hands on. CreateThread allocates it and RunProgramThread frees it, or
// CreateThread itself when no thread could be made.
struct ThreadStart {
    LPTHREAD_START_ROUTINE Routine;
    LPVOID Parameter;
};

ULONG RunProgramThread(PVOID context) {
    auto *start = static_cast<ThreadStart *>(context);
    // The block is freed before the routine runs, so nothing here is left to release if the
    // routine never returns.
    ThreadStart copy = *start;
    delete start;
    return copy.Routine(copy.Parameter);
}

// QueueUserAPC's routine, run as a user APC of the thread.
void RunQueuedApc(PVOID routine, PVOID data, PVOID) {
    reinterpret_cast<PAPCFUNC>(routine)(reinterpret_cast<ULONG_PTR>(data));
}

} // namespace

namespace winsim::user {

DWORD WaitForHandles(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds,
                     BOOL alertable) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    void *bodies[MAXIMUM_WAIT_OBJECTS] = {};
    PVOID waitables[MAXIMUM_WAIT_OBJECTS] = {};
    DWORD referenced = 0;
    bool valid = true;
    for (; referenced < count; ++referenced) {
        waitables[referenced] =
            winsim::user::ReferenceWaitable(handles[referenced], &bodies[referenced]);
        if (waitables[referenced] == nullptr) {
            valid = false;
            break;
        }
    }
    // Waiting for all of one object twice can never be satisfied as one wait.
    for (DWORD i = 0; valid && waitAll && i < count; ++i)
        for (DWORD j = i + 1; j < count; ++j)
            if (waitables[i] == waitables[j]) {
                Fail(ERROR_INVALID_PARAMETER);
                valid = false;
                break;
            }
    DWORD result = WAIT_FAILED;
    if (valid) {
        LARGE_INTEGER storage;
        PLARGE_INTEGER timeout = winsim::user::WaitTimeout(milliseconds, &storage);
        NTSTATUS status =
            alertable ? winsim::ke::AlertableWait(count, waitables, waitAll != FALSE, timeout)
                      : winsim::ke::WaitForObjects(count, waitables, waitAll != FALSE, timeout);
        result = status == STATUS_TIMEOUT    ? WAIT_TIMEOUT
                 : status == STATUS_USER_APC ? WAIT_IO_COMPLETION
                                             : WAIT_OBJECT_0 + static_cast<DWORD>(status);
    }
    for (DWORD i = 0; i < referenced; ++i)
        ObfDereferenceObject(bodies[i]);
    return result;
}

} // namespace winsim::user

using winsim::user::WaitForHandles;

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId) {
    const void *caller = __builtin_return_address(0);
    if (lpStartAddress == nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (lpThreadAttributes != nullptr)
        winsim::Unmodelled("CreateThread", "security attributes (default security, no inheritance)",
                           caller);
    // The stack size is the host's to choose; a suspended start is not modelled.
    if (dwCreationFlags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) {
        winsim::Unmodelled("CreateThread", "creation flags other than the stack reservation",
                           caller);
        Fail(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto *start = new ThreadStart{lpStartAddress, lpParameter};
    // From here the new thread owns start and may already have freed it; only a failed creation
    // leaves it to be deleted here.
    PKTHREAD thread = winsim::ke::CreateProgramThread(RunProgramThread, start);
    if (thread == nullptr) {
        delete start;
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The id is read while our own reference still holds the thread object, as the thread may
    // already have finished running.
    if (lpThreadId)
        *lpThreadId = static_cast<DWORD>(thread->ThreadId);
    HANDLE handle = winsim::ke::ObInsertHandle(thread, THREAD_ALL_ACCESS, false);
    ObfDereferenceObject(thread); // the handle keeps it
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    auto *thread =
        static_cast<PKTHREAD>(winsim::user::ReferenceHandle(hThread, winsim::ke::ThreadObjectType));
    if (thread == nullptr)
        return FALSE;
    if (lpExitCode == nullptr) {
        ObfDereferenceObject(thread);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    {
        std::lock_guard guard(winsim::ke::DispatcherLock());
        *lpExitCode = static_cast<DWORD>(thread->ExitStatus);
    }
    ObfDereferenceObject(thread);
    return TRUE;
}

DWORD WINAPI GetCurrentThreadId(VOID) {
    return static_cast<DWORD>(KeGetCurrentThread()->ThreadId);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
    if (!bAlertable)
        return WaitForSingleObject(hHandle, dwMilliseconds);
    return WaitForHandles(1, &hHandle, FALSE, dwMilliseconds, TRUE);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds) {
    return WaitForHandles(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                                      DWORD dwMilliseconds, BOOL bAlertable) {
    return WaitForHandles(nCount, lpHandles, bWaitAll, dwMilliseconds, bAlertable);
}

DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
    if (!bAlertable) {
        Sleep(dwMilliseconds);
        return 0;
    }
    LARGE_INTEGER storage;
    NTSTATUS status = winsim::ke::AlertableWait(
        0, nullptr, false, winsim::user::WaitTimeout(dwMilliseconds, &storage));
    return status == STATUS_USER_APC ? WAIT_IO_COMPLETION : 0;
}

DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
    if (pfnAPC == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    PKTHREAD thread;
    if (hThread == GetCurrentThread()) {
        thread = KeGetCurrentThread();
        ObfReferenceObject(thread);
    } else {
        thread = static_cast<PKTHREAD>(
            winsim::user::ReferenceHandle(hThread, winsim::ke::ThreadObjectType));
        if (thread == nullptr)
            return FALSE;
    }
    bool queued = winsim::ke::QueueUserApc(thread, RunQueuedApc, reinterpret_cast<PVOID>(pfnAPC),
                                           reinterpret_cast<PVOID>(dwData), nullptr);
    ObfDereferenceObject(thread);
    // A thread that has ended takes no more.
    return queued ? TRUE : Fail(ERROR_GEN_FAILURE);
}

VOID WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == INFINITE) {
        // No alert can end it: the thread is never heard of again, as on Windows.
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        KeWaitForSingleObject(&never, UserRequest, UserMode, FALSE, nullptr);
        return;
    }
    LARGE_INTEGER interval;
    // A negative interval is relative to now, in units of 100 ns: 250 ms becomes -2500000. The
    // cast to LONGLONG comes before the multiplication, which would overflow 32 bits from 429497
    // ms on.
    interval.QuadPart = -static_cast<LONGLONG>(dwMilliseconds) * 10000;
    KeDelayExecutionThread(UserMode, FALSE, &interval);
}

ULONGLONG WINAPI GetTickCount64(VOID) {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    // Ticks times the increment in 100 ns units, divided by 10000, gives milliseconds: with an
    // increment of 156250, 64 ticks are 1000 ms. Dividing last keeps the fraction of a millisecond
    // in each tick from being lost before the multiplication.
    return static_cast<ULONGLONG>(ticks.QuadPart) * KeQueryTimeIncrement() / 10000;
}

DWORD WINAPI GetTickCount(VOID) {
    // Keeps the low 32 bits, so the count goes back to 0 after 2^32 ms, about 49.7 days.
    return static_cast<DWORD>(GetTickCount64());
}

} // extern "C"
