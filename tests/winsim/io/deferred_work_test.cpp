// What drivers use to finish work later or to wait for work in progress: remove locks and work
// items.
#include "executive_fixture.h"
#include "status.h"
#include "test_driver.h"

#include <winsim/io.h>

#include <atomic>
#include <thread>

namespace {

using DeferredWorkTest = ExecutiveTest;

// Windows: a remove lock admits holders until IoReleaseRemoveLockAndWait, which waits for the
// holders still inside and then refuses everyone with STATUS_DELETE_PENDING.
TEST_F(DeferredWorkTest, RemoveLockWaitsForItsHoldersThenRefusesNewOnes) {
    IO_REMOVE_LOCK lock;
    IoInitializeRemoveLock(&lock, 'kcoL', 0, 0);
    int device = 0, request = 0; // tags
    ASSERT_STATUS(IoAcquireRemoveLock(&lock, &device), STATUS_SUCCESS);
    ASSERT_STATUS(IoAcquireRemoveLock(&lock, &request), STATUS_SUCCESS);

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        IoReleaseRemoveLockAndWait(&lock, &device);
        removed = true;
    });
    while (!ReadBooleanAcquire(&lock.Common.Removed))
        std::this_thread::yield();
    EXPECT_STATUS(IoAcquireRemoveLock(&lock, &device), STATUS_DELETE_PENDING);
    EXPECT_FALSE(removed.load()) << "a request still holds the lock";
    IoReleaseRemoveLock(&lock, &request);
    remover.join();
    EXPECT_TRUE(removed.load());
    EXPECT_STATUS(IoAcquireRemoveLock(&lock, &request), STATUS_DELETE_PENDING);
}

TEST(DeferredWorkDeathTest, RemoveLockReleasedWithATagThatNeverAcquiredIt) {
    EXPECT_DEATH(
        {
            IO_REMOVE_LOCK lock;
            IoInitializeRemoveLock(&lock, 'kcoL', 0, 0);
            int tags[2] = {};
            IoAcquireRemoveLock(&lock, &tags[0]);
            IoReleaseRemoveLock(&lock, &tags[1]);
        },
        "released with a tag that holds no acquisition");
}

struct WorkSeen {
    KEVENT Ran;
    PDEVICE_OBJECT Device = nullptr;
    KIRQL Irql = HIGH_LEVEL;
    std::thread::id Thread;
    PVOID Context = nullptr;
};

VOID RecordWork(PDEVICE_OBJECT device, PVOID context) {
    auto *seen = static_cast<WorkSeen *>(context);
    seen->Device = device;
    seen->Irql = KeGetCurrentIrql();
    seen->Thread = std::this_thread::get_id();
    seen->Context = context;
    KeSetEvent(&seen->Ran, IO_NO_INCREMENT, FALSE);
}

// Windows: a work item queued at DISPATCH_LEVEL runs later at PASSIVE_LEVEL in a system worker
// thread, with its device and context, and may be queued again once it has run.
TEST_F(DeferredWorkTest, WorkItemRunsAtPassiveLevelInAWorkerThread) {
    TestDriver driver(u"Worker");
    PDEVICE_OBJECT device = driver.AddDevice(CompleteWith(STATUS_SUCCESS));
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    ASSERT_NE(item, nullptr);
    for (int round = 0; round < 2; ++round) {
        WorkSeen seen;
        KeInitializeEvent(&seen.Ran, NotificationEvent, FALSE);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        IoQueueWorkItem(item, RecordWork, DelayedWorkQueue, &seen);
        KeLowerIrql(old);
        KeWaitForSingleObject(&seen.Ran, Executive, KernelMode, FALSE, nullptr);
        winsim::io::WaitForWorkItems();
        EXPECT_EQ(seen.Device, device);
        EXPECT_EQ(seen.Irql, PASSIVE_LEVEL);
        EXPECT_NE(seen.Thread, std::this_thread::get_id());
        EXPECT_EQ(seen.Context, &seen);
    }
    IoFreeWorkItem(item);
}

VOID Block(PDEVICE_OBJECT, PVOID context) {
    KeWaitForSingleObject(context, Executive, KernelMode, FALSE, nullptr);
}

TEST(DeferredWorkDeathTest, WorkItemFreedWhileQueued) {
    EXPECT_DEATH(
        {
            TestDriver driver(u"EarlyFree");
            PDEVICE_OBJECT device = driver.AddDevice(CompleteWith(STATUS_SUCCESS));
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            PIO_WORKITEM blocker = IoAllocateWorkItem(device);
            PIO_WORKITEM item = IoAllocateWorkItem(device);
            IoQueueWorkItem(blocker, Block, CriticalWorkQueue, &never);
            IoQueueWorkItem(item, Block, CriticalWorkQueue, &never); // behind the blocker
            IoFreeWorkItem(item);
        },
        "IoFreeWorkItem of a work item still queued");
}

} // namespace
