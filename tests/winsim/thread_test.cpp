#include "executive_fixture.h"
#include "status.h"

#include <kernel/contract/ke.h>

#include <atomic>

namespace {

using ThreadTest = ExecutiveTest;

struct Work {
    KEVENT Go;
    // Ends at 1 when the worker terminates itself and at 2 when it returns. Atomic because the
    // worker writes it while the test owns it.
    std::atomic<int> Ran{0};
    // Starts at a level the test does not expect, so a worker that never stored its own IRQL fails
    // the PASSIVE_LEVEL check.
    KIRQL IrqlSeen = HIGH_LEVEL;
    bool Terminate = false;
};

VOID Worker(PVOID context) {
    auto *work = static_cast<Work *>(context);
    work->IrqlSeen = KeGetCurrentIrql();
    KeWaitForSingleObject(&work->Go, Executive, KernelMode, FALSE, nullptr);
    ++work->Ran;
    // Termination does not return, so the second increment is skipped.
    if (work->Terminate)
        PsTerminateSystemThread(STATUS_SUCCESS);
    ++work->Ran;
}

// The way a driver starts a worker: create, reference the object by its handle, close the
// handle, and later wait on the object for the thread's end.
PKTHREAD StartWorker(Work &work) {
    HANDLE handle;
    EXPECT_STATUS(
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Worker, &work),
        STATUS_SUCCESS);
    PVOID object = nullptr;
    // The reference is taken while the handle is still open. It keeps the object valid after
    // ZwClose, and the caller must drop it with ObDereferenceObject.
    EXPECT_STATUS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                            &object, nullptr),
                  STATUS_SUCCESS);
    EXPECT_STATUS(ZwClose(handle), STATUS_SUCCESS);
    return static_cast<PKTHREAD>(object);
}

TEST_F(ThreadTest, WaitingOnTheThreadObjectEndsWithTheThread) {
    for (bool terminate : {false, true}) {
        Work work;
        work.Terminate = terminate;
        KeInitializeEvent(&work.Go, NotificationEvent, FALSE);
        PKTHREAD thread = StartWorker(work);
        EXPECT_EQ(winsim::LiveSystemThreads(), 1u);

        // The event is not set yet, so the worker cannot have ended and this wait has to run out.
        LARGE_INTEGER shortWait = Milliseconds(20);
        EXPECT_STATUS(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &shortWait),
                      STATUS_TIMEOUT);
        KeSetEvent(&work.Go, IO_NO_INCREMENT, FALSE);
        EXPECT_STATUS(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr),
                      STATUS_SUCCESS);
        // A thread object stays signalled: every later wait succeeds.
        EXPECT_STATUS(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr),
                      STATUS_SUCCESS);
        ObDereferenceObject(thread);

        EXPECT_EQ(work.Ran.load(), terminate ? 1 : 2);
        EXPECT_EQ(work.IrqlSeen, PASSIVE_LEVEL);
        EXPECT_EQ(winsim::LiveSystemThreads(), 0u);
    }
}

TEST_F(ThreadTest, PriorityIsRecorded) {
    PKTHREAD self = KeGetCurrentThread();
    EXPECT_EQ(KeGetCurrentThread(), self);
    // The call returns the priority it replaces, which is how the old value is restored and the
    // new one checked again.
    KPRIORITY old = KeSetPriorityThread(self, LOW_REALTIME_PRIORITY);
    EXPECT_EQ(winsim::ThreadPriority(self), LOW_REALTIME_PRIORITY);
    EXPECT_EQ(KeSetPriorityThread(self, old), LOW_REALTIME_PRIORITY);
}

TEST_F(ThreadTest, HandlesAreCheckedAndClosedOnce) {
    Work work;
    // The event starts signalled, so the worker runs through without a KeSetEvent.
    KeInitializeEvent(&work.Go, NotificationEvent, TRUE);
    HANDLE handle;
    ASSERT_STATUS(
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Worker, &work),
        STATUS_SUCCESS);
    PVOID object = nullptr;
    EXPECT_STATUS(
        ObReferenceObjectByHandle(handle, 0, *ExEventObjectType, KernelMode, &object, nullptr),
        STATUS_OBJECT_TYPE_MISMATCH);
    ASSERT_STATUS(
        ObReferenceObjectByHandle(handle, SYNCHRONIZE, nullptr, KernelMode, &object, nullptr),
        STATUS_SUCCESS);
    EXPECT_STATUS(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_STATUS(ZwClose(handle), STATUS_INVALID_HANDLE);
    EXPECT_STATUS(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr),
                  STATUS_INVALID_HANDLE);
    // The reference outlives the closed handle. Waiting here also keeps work alive until the
    // thread has finished with it.
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
}

// Out of threads, Windows fails PsCreateSystemThread with STATUS_INSUFFICIENT_RESOURCES and
// leaves nothing behind; the next creation, with threads to be had, succeeds.
TEST_F(ThreadTest, PsCreateSystemThreadFailsWithInsufficientResourcesWhenNoThreadCanBeCreated) {
    uint64_t injected = winsim::ThreadFailuresInjected();
    size_t handles = winsim::ke::ObHandleCountAll();
    winsim::FailThreadCreations(1, 1);
    Work first, second;
    for (Work *work : {&first, &second})
        KeInitializeEvent(&work->Go, NotificationEvent, TRUE);
    PKTHREAD thread = StartWorker(first);
    HANDLE handle = reinterpret_cast<HANDLE>(1);
    CLIENT_ID client{reinterpret_cast<HANDLE>(1), reinterpret_cast<HANDLE>(1)};
    EXPECT_STATUS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, &client,
                                       Worker, &second),
                  STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(winsim::ThreadFailuresInjected(), injected + 1);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    EXPECT_EQ(second.Ran.load(), 0);
    EXPECT_EQ(winsim::ke::ObHandleCountAll(), handles);

    thread = StartWorker(second);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    EXPECT_EQ(second.Ran.load(), 2);
}

TEST_F(ThreadTest, TerminateOutsideASystemThreadIsRefused) {
    EXPECT_STATUS(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER);
}

VOID EndsAtDispatch(PVOID) {
    KIRQL old;
    // The routine returns without lowering the IRQL, so the thread ends at DISPATCH_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
}

TEST(ThreadDeathTest, ThreadEndingAtRaisedIrqlBugChecks) {
    EXPECT_DEATH(
        {
            HANDLE h;
            PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr, EndsAtDispatch, nullptr);
            LARGE_INTEGER forever = Milliseconds(10000);
            KeDelayExecutionThread(KernelMode, FALSE, &forever);
        },
        "system thread ended at raised IRQL");
}

TEST(ThreadDeathTest, LeftoverThreadIsALeak) {
    EXPECT_DEATH(
        {
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            HANDLE h;
            PsCreateSystemThread(
                &h, 0, nullptr, nullptr, nullptr,
                [](PVOID e) { KeWaitForSingleObject(e, Executive, KernelMode, FALSE, nullptr); },
                &never);
            winsim::CheckExecutiveClean();
        },
        "system threads left running");
}

} // namespace
