// Internal state of winsim's executive shared between its translation units.
#pragma once

#include <wdm.h>
#include <winsim/executive.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

// Dispatcher object types, stored in DISPATCHER_HEADER.Type.
enum : UCHAR {
    kEventNotificationObject = 0,
    kEventSynchronizationObject = 1,
    kSemaphoreObject = 5,
    kThreadObject = 6,
};

// The kernel thread object. Waitable: signalled when the thread ends.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    KPRIORITY Priority;
    BOOLEAN SystemThread;
    NTSTATUS ExitStatus;
    PKSTART_ROUTINE StartRoutine;
    PVOID StartContext;
    ULONG_PTR ThreadId;
};

// The object type record behind POBJECT_TYPE.
struct _OBJECT_TYPE {
    const char *Name;
    void (*Close)(void *body);  // called when the last handle closes; may be null
    void (*Delete)(void *body); // called when the last reference goes; may be null
    std::atomic<long> Live;
};

namespace winsim::ke {

// What the executive knows about the calling host thread.
struct ThreadState {
    KIRQL Irql = PASSIVE_LEVEL;
    int SpinLocksHeld = 0;
    int FastMutexesHeld = 0;
    PKTHREAD Thread = nullptr; // the thread object, created on first use
    int ProgramCalls = 0;      // > 0 while a program's call runs in this thread (ProgramContext)
    std::condition_variable Wake;
};

ThreadState &Current();

// The dispatcher lock guards every dispatcher object's state and wait list, so that a signal
// grants a waiter atomically: a woken wait has already been satisfied.
std::mutex &DispatcherLock();

// Marks a dispatcher object signalled and grants it to waiters; called with the dispatcher lock.
void SignalObjectLocked(DISPATCHER_HEADER *header);

// The record of unmodelled calls (departure.cpp): cleared at boot, checked at shutdown.
void ResetUnmodelled();
void CheckUnmodelled();

// Requires the caller's IRQL to be at most `max`, or bug-checks naming the routine.
void RequireIrqlAtMost(KIRQL max, const char *routine);

// A program's call into the kernel (an open, a request, a close) runs in the program's process,
// so a handle kernel code creates meanwhile goes to the program's handle table unless it asks
// for a kernel handle. The Win32 calls hold this while they are in the kernel.
class ProgramContext {
public:
    ProgramContext() { ++Current().ProgramCalls; }
    ~ProgramContext() { --Current().ProgramCalls; }
    ProgramContext(const ProgramContext &) = delete;
    ProgramContext &operator=(const ProgramContext &) = delete;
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
size_t ObHandleCountAll();

extern POBJECT_TYPE ThreadObjectType;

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

private:
    void Run();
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

// Objects whose last reference goes above APC_LEVEL are deleted later by a worker thread, as
// Windows defers them; this waits until no deletion is pending.
void ObWaitForDeferredDeletes();

} // namespace winsim::ke
