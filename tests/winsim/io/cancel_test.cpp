// Cancellation: queued and held requests, races between cancel and completion, and the
// cancel-safe queue under concurrent insertion, removal and cancellation.
#include "executive_fixture.h"
#include "test_driver.h"
#include "status.h"

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using CancelTest = ExecutiveTest;

// A request the test owns: allocated, sent, and returned to the test by its completion routine.
struct OwnedRequest {
    // Owned by the test from the allocation until WaitAndFree, even after the driver has completed
    // it.
    PIRP Irp = nullptr;
    KEVENT Done;
    // A count and not a flag, so that a request completed twice is noticed.
    std::atomic<int> Completions{0};
    NTSTATUS Status = STATUS_PENDING;

    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto *self = static_cast<OwnedRequest *>(context);
        self->Status = irp->IoStatus.Status;
        ++self->Completions;
        // Set last: once the event is signalled, the waiting test may read the status and the
        // count and then free the request.
        KeSetEvent(&self->Done, IO_NO_INCREMENT, FALSE);
        // Stops the I/O manager's completion work at this point, which leaves the request
        // allocated for WaitAndFree to release.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    NTSTATUS Send(PDEVICE_OBJECT device) {
        KeInitializeEvent(&Done, NotificationEvent, FALSE);
        // Stored in the member before the driver is called, because the request may be completed,
        // or cancelled by another thread, before IoCallDriver returns.
        Irp = IoAllocateIrp(device->StackSize, FALSE);
        EXPECT_NE(Irp, nullptr);
        IoGetNextIrpStackLocation(Irp)->MajorFunction = IRP_MJ_READ;
        // The three TRUE values ask for the routine on success, on error and on cancellation.
        // Without all of them one outcome would leave Done unset and WaitAndFree waiting.
        IoSetCompletionRoutine(Irp, Completed, this, TRUE, TRUE, TRUE);
        return IoCallDriver(device, Irp);
    }
    // A request already cancelled when it reaches the driver.
    NTSTATUS SendCancelled(PDEVICE_OBJECT device) {
        KeInitializeEvent(&Done, NotificationEvent, FALSE);
        Irp = IoAllocateIrp(device->StackSize, FALSE);
        EXPECT_NE(Irp, nullptr);
        // The flag is set directly because no driver has installed a cancel routine yet. The
        // driver has to notice it by itself.
        Irp->Cancel = TRUE;
        IoSetCompletionRoutine(Irp, Completed, this, TRUE, TRUE, TRUE);
        return IoCallDriver(device, Irp);
    }
    void WaitAndFree() {
        KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, nullptr);
        IoFreeIrp(Irp);
        Irp = nullptr;
    }
};

// The holding driver's state lives here so its cancel routine (a plain function) can reach it.
struct Holder {
    // Guards Held, which the dispatch, cancel and completion paths all change.
    KSPIN_LOCK Lock = 0;
    PIRP Held = nullptr;
};
Holder g_holder;

VOID CancelHeld(PDEVICE_OBJECT, PIRP irp) {
    // A cancel routine is entered with the system-wide cancel lock held and must release it, using
    // the interrupt level saved in the request. Doing so first means that the two locks are never
    // held together.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&g_holder.Lock, &irql);
    if (g_holder.Held == irp)
        g_holder.Held = nullptr;
    KeReleaseSpinLock(&g_holder.Lock, irql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    // Completed after the lock is released, because completion runs the sender's routine, which
    // should not run under this driver's lock.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS HoldWithCancelRoutine(PDEVICE_OBJECT, PIRP irp) {
    KIRQL irql;
    KeAcquireSpinLock(&g_holder.Lock, &irql);
    // Marked before the request becomes reachable through its cancel routine or Held, since
    // another thread may complete it from then on. The mark goes with the STATUS_PENDING result.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelHeld);
    // The flag is tested after the routine is installed, so a cancel that came earlier is not
    // missed. Getting the routine back means that this path must complete the request. Getting
    // null means that IoCancelIrp has already taken it and CancelHeld will complete the request.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        KeReleaseSpinLock(&g_holder.Lock, irql);
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    }
    // Also reached when CancelHeld is already on its way: it waits for the lock, then finds the
    // request here and clears the field.
    g_holder.Held = irp;
    KeReleaseSpinLock(&g_holder.Lock, irql);
    return STATUS_PENDING;
}

// Completes the held request unless its cancellation got there first.
bool CompleteHeld(NTSTATUS status) {
    KIRQL irql;
    KeAcquireSpinLock(&g_holder.Lock, &irql);
    PIRP irp = g_holder.Held;
    // Whoever takes the cancel routine out of the request owns its completion. The exchange is
    // atomic, so only one side can obtain it.
    if (irp && IoSetCancelRoutine(irp, nullptr) == nullptr)
        irp = nullptr; // its cancel routine runs and completes it
    g_holder.Held = nullptr;
    KeReleaseSpinLock(&g_holder.Lock, irql);
    if (!irp)
        return false;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return true;
}

TEST_F(CancelTest, QueuedRequestIsCancelledThroughItsCancelRoutine) {
    TestDriver driver(u"Queue");
    PDEVICE_OBJECT device = driver.AddDevice(HoldWithCancelRoutine);
    OwnedRequest request;
    EXPECT_STATUS(request.Send(device), STATUS_PENDING);
    // TRUE means that a cancel routine was found and called.
    EXPECT_TRUE(IoCancelIrp(request.Irp));
    request.WaitAndFree();
    EXPECT_STATUS(request.Status, STATUS_CANCELLED);
    EXPECT_EQ(g_holder.Held, nullptr);

    // Cancelled before the driver saw it: the driver finishes it at once.
    OwnedRequest early;
    EXPECT_STATUS(early.SendCancelled(device), STATUS_PENDING);
    early.WaitAndFree();
    EXPECT_STATUS(early.Status, STATUS_CANCELLED);
}

TEST_F(CancelTest, HeldRequestWithoutCancelRoutineSeesTheCancelFlag) {
    TestDriver driver(u"Poll");
    std::thread poller;
    PDEVICE_OBJECT device = driver.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        // Marked before the thread starts, because the thread may complete the request before this
        // handler returns.
        IoMarkIrpPending(irp);
        poller = std::thread([irp] {
            // The way a worker holding a request polls it.
            while (!__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST)) {
                LARGE_INTEGER ms = Milliseconds(1);
                KeDelayExecutionThread(KernelMode, FALSE, &ms);
            }
            irp->IoStatus.Status = STATUS_CANCELLED;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        });
        return STATUS_PENDING;
    });
    OwnedRequest request;
    EXPECT_STATUS(request.Send(device), STATUS_PENDING);
    EXPECT_FALSE(IoCancelIrp(request.Irp)); // no cancel routine to call
    request.WaitAndFree();
    poller.join();
    EXPECT_STATUS(request.Status, STATUS_CANCELLED);
}

TEST_F(CancelTest, CancelRacingCompletionCompletesExactlyOnce) {
    TestDriver driver(u"Race");
    PDEVICE_OBJECT device = driver.AddDevice(HoldWithCancelRoutine);
    int cancelled = 0, succeeded = 0;
    for (int round = 0; round < 2000; ++round) {
        OwnedRequest request;
        ASSERT_STATUS(request.Send(device), STATUS_PENDING);
        // Both threads try to take the same cancel routine, and either may win in a given round.
        std::thread completer([] { CompleteHeld(STATUS_SUCCESS); });
        IoCancelIrp(request.Irp);
        // Joined before the request is freed, so the completer is no longer inside
        // IoCompleteRequest with it.
        completer.join();
        request.WaitAndFree();
        ASSERT_EQ(request.Completions.load(), 1);
        ASSERT_TRUE(request.Status == STATUS_SUCCESS || request.Status == STATUS_CANCELLED);
        (request.Status == STATUS_CANCELLED ? cancelled : succeeded)++;
    }
    // How the rounds split depends on timing, so only the sum is checked.
    EXPECT_EQ(cancelled + succeeded, 2000);
}

} // namespace

// The kit's cancel-safe queue, which the Windows build links into the driver for kernels that
// lack one: the kernel's source compiled under the kit's names, which must bind and behave as the
// kernel's.
extern "C" {
NTSTATUS KitCsqInitialize(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP CsqInsertIrp,
                          PIO_CSQ_REMOVE_IRP CsqRemoveIrp, PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp,
                          PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock, PIO_CSQ_RELEASE_LOCK CsqReleaseLock,
                          PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp);
NTSTATUS KitCsqInitializeEx(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP_EX CsqInsertIrp,
                            PIO_CSQ_REMOVE_IRP CsqRemoveIrp, PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp,
                            PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                            PIO_CSQ_RELEASE_LOCK CsqReleaseLock,
                            PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp);
VOID KitCsqInsertIrp(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context);
NTSTATUS KitCsqInsertIrpEx(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context, PVOID InsertContext);
PIRP KitCsqRemoveIrp(PIO_CSQ Csq, PIO_CSQ_IRP_CONTEXT Context);
PIRP KitCsqRemoveNextIrp(PIO_CSQ Csq, PVOID PeekContext);
}

namespace {

struct CsqRoutines {
    const char *Name;
    decltype(&IoCsqInitialize) Initialize;
    decltype(&IoCsqInsertIrp) InsertIrp;
    decltype(&IoCsqRemoveIrp) RemoveIrp;
    decltype(&IoCsqRemoveNextIrp) RemoveNextIrp;
    decltype(&IoCsqInitializeEx) InitializeEx;
    decltype(&IoCsqInsertIrpEx) InsertIrpEx;
};

const CsqRoutines CsqImplementations[] = {
    {"Kernel", IoCsqInitialize, IoCsqInsertIrp, IoCsqRemoveIrp, IoCsqRemoveNextIrp,
     IoCsqInitializeEx, IoCsqInsertIrpEx},
    {"Kit", KitCsqInitialize, KitCsqInsertIrp, KitCsqRemoveIrp, KitCsqRemoveNextIrp,
     KitCsqInitializeEx, KitCsqInsertIrpEx},
};

class CsqTest : public CancelTest, public ::testing::WithParamInterface<CsqRoutines> {};

// Runs each CsqTest case once for each table entry, with Kernel or Kit in the test's name.
INSTANTIATE_TEST_SUITE_P(Routines, CsqTest, ::testing::ValuesIn(CsqImplementations),
                         [](const ::testing::TestParamInfo<CsqRoutines> &info) {
                             return std::string(info.param.Name);
                         });

// A driver queue on the cancel-safe queue.
struct CsqDevice {
    // Embedded and not pointed to: Of recovers the surrounding device from the address of this
    // member.
    IO_CSQ Csq;
    KSPIN_LOCK Lock = 0;
    LIST_ENTRY Pending;
    std::atomic<int> CancelledByQueue{0};

    static CsqDevice *Of(PIO_CSQ csq) { return CONTAINING_RECORD(csq, CsqDevice, Csq); }
    // The queue calls Insert, Remove and Peek with its lock already held through Acquire, so they
    // take no lock themselves.
    static VOID Insert(PIO_CSQ csq, PIRP irp) {
        InsertTailList(&Of(csq)->Pending, &irp->Tail.Overlay.ListEntry);
    }
    static VOID Remove(PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); }
    static PIRP Peek(PIO_CSQ csq, PIRP irp, PVOID) {
        PLIST_ENTRY head = &Of(csq)->Pending;
        // A null request starts at the head; otherwise the search goes on after the given one. The
        // list is circular, so arriving back at the head means the end, and an empty list gives
        // null at once.
        PLIST_ENTRY next = irp ? irp->Tail.Overlay.ListEntry.Flink : head->Flink;
        return next == head ? nullptr : CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry);
    }
    static VOID Acquire(PIO_CSQ csq, PKIRQL irql) { KeAcquireSpinLock(&Of(csq)->Lock, irql); }
    static VOID Release(PIO_CSQ csq, KIRQL irql) { KeReleaseSpinLock(&Of(csq)->Lock, irql); }
    // Called for a request the queue has already taken out, so what remains is to count it and
    // complete it.
    static VOID CompleteCanceled(PIO_CSQ csq, PIRP irp) {
        ++Of(csq)->CancelledByQueue;
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

    explicit CsqDevice(const CsqRoutines &routines) {
        // The list head must point to itself before the first insertion or peek.
        InitializeListHead(&Pending);
        routines.Initialize(&Csq, Insert, Remove, Peek, Acquire, Release, CompleteCanceled);
    }
};

TEST_P(CsqTest, CancelSafeQueueNeverLosesOrDoublesARequest) {
    const CsqRoutines &csq = GetParam();
    TestDriver driver(u"Csq");
    CsqDevice queue(csq);
    PDEVICE_OBJECT device = driver.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        csq.InsertIrp(&queue.Csq, irp, nullptr);
        return STATUS_PENDING; // inserted, or completed as cancelled: pending either way
    });

    constexpr int kRequests = 3000;
    // Created at full size and never grown, because each request's address is handed to its
    // completion routine and to the queue's threads.
    std::vector<OwnedRequest> requests(kRequests);
    std::atomic<int> sent{0};
    std::atomic<bool> sending{true};
    std::atomic<int> completedByWorker{0};

    std::thread worker([&] {
        // The worker goes on after sending ends until its own completions and the cancelled ones
        // add up to 3000, so nothing stays in the queue.
        while (sending || completedByWorker + queue.CancelledByQueue < kRequests) {
            PIRP irp = csq.RemoveNextIrp(&queue.Csq, nullptr);
            if (!irp) {
                std::this_thread::yield();
                continue;
            }
            // Removal from the queue also takes away the cancel routine, so from here the worker
            // alone completes the request.
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            ++completedByWorker;
        }
    });
    std::thread canceller([&] {
        std::mt19937 random(7);
        while (sending || sent < kRequests) {
            // The counter is raised after Send has returned, so every index below it names a
            // request whose Irp is set.
            int n = sent.load();
            if (n == 0)
                continue;
            OwnedRequest &r = requests[random() % n];
            // The owner may cancel its request until it has it back.
            if (r.Completions == 0)
                IoCancelIrp(r.Irp);
        }
    });
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_STATUS(requests[i].Send(device), STATUS_PENDING);
        ++sent;
    }
    sending = false;
    // Waits for all requests but frees none yet: the canceller may still be using an Irp until it
    // is joined.
    for (auto &r : requests)
        KeWaitForSingleObject(&r.Done, Executive, KernelMode, FALSE, nullptr);
    canceller.join();
    worker.join();

    int cancelled = 0;
    for (auto &r : requests) {
        EXPECT_EQ(r.Completions.load(), 1);
        cancelled += r.Status == STATUS_CANCELLED;
        IoFreeIrp(r.Irp);
    }
    // The statuses seen by the senders must agree with the queue's own count, and with the
    // worker's share they must make up all 3000 requests.
    EXPECT_EQ(cancelled, queue.CancelledByQueue.load());
    EXPECT_EQ(completedByWorker + cancelled, kRequests);
    EXPECT_TRUE(IsListEmpty(&queue.Pending));
}

TEST_P(CsqTest, RemoveByContextAndPreCancelledInsert) {
    const CsqRoutines &csq = GetParam();
    TestDriver driver(u"CsqCtx");
    CsqDevice queue(csq);
    // Ties one inserted request to a handle by which RemoveIrp can find it. It has to outlive the
    // request's stay in the queue.
    IO_CSQ_IRP_CONTEXT context{};
    PDEVICE_OBJECT device = driver.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        csq.InsertIrp(&queue.Csq, irp, &context);
        return STATUS_PENDING;
    });
    OwnedRequest request;
    EXPECT_STATUS(request.Send(device), STATUS_PENDING);
    PIRP removed = csq.RemoveIrp(&queue.Csq, &context);
    EXPECT_EQ(removed, request.Irp);
    // The first removal ended the link between context and request, so a second one finds nothing.
    EXPECT_EQ(csq.RemoveIrp(&queue.Csq, &context), nullptr);
    EXPECT_FALSE(IoCancelIrp(removed)); // no longer cancellable: only the flag is set
    removed->IoStatus.Status = STATUS_SUCCESS;
    // Having removed the request, the test stands in for the driver and must complete it, or
    // WaitAndFree would never return.
    IoCompleteRequest(removed, IO_NO_INCREMENT);
    request.WaitAndFree();
    EXPECT_STATUS(request.Status, STATUS_SUCCESS);

    OwnedRequest early;
    // The insertion finds the cancel flag set and passes the request to CompleteCanceled. The
    // count is 1 because the first request was removed and completed normally.
    EXPECT_STATUS(early.SendCancelled(device), STATUS_PENDING);
    early.WaitAndFree();
    EXPECT_STATUS(early.Status, STATUS_CANCELLED);
    EXPECT_EQ(queue.CancelledByQueue.load(), 1);
    EXPECT_TRUE(IsListEmpty(&queue.Pending));
}

// The extended queue: a request its insert routine refuses is not queued, keeps no cancel
// routine and is not marked pending, and the refusal is the insert's result, as on Windows.
TEST_P(CsqTest, AnExtendedInsertTheDriverRefusesLeavesTheRequestTheCallers) {
    const CsqRoutines &csq = GetParam();
    TestDriver driver(u"CsqEx");
    CsqDevice queue(csq);
    static PVOID refuse = &refuse;
    csq.InitializeEx(
        &queue.Csq,
        [](PIO_CSQ q, PIRP irp, PVOID context) -> NTSTATUS {
            if (context == refuse)
                return STATUS_DEVICE_BUSY;
            CsqDevice::Insert(q, irp);
            return STATUS_SUCCESS;
        },
        CsqDevice::Remove, CsqDevice::Peek, CsqDevice::Acquire, CsqDevice::Release,
        CsqDevice::CompleteCanceled);
    NTSTATUS refused = STATUS_SUCCESS;
    bool pendingAfterRefusal = true, cancellableAfterRefusal = true;
    IO_CSQ_IRP_CONTEXT context{};
    PDEVICE_OBJECT device = driver.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        bool refuseIt = IsListEmpty(&queue.Pending) && refused == STATUS_SUCCESS;
        NTSTATUS status = csq.InsertIrpEx(&queue.Csq, irp, &context, refuseIt ? refuse : nullptr);
        if (!refuseIt)
            return STATUS_PENDING;
        refused = status;
        pendingAfterRefusal = IoGetCurrentIrpStackLocation(irp)->Control & SL_PENDING_RETURNED;
        cancellableAfterRefusal = irp->CancelRoutine != nullptr;
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    });
    OwnedRequest first;
    EXPECT_STATUS(first.Send(device), STATUS_DEVICE_BUSY);
    first.WaitAndFree();
    EXPECT_STATUS(refused, STATUS_DEVICE_BUSY);
    EXPECT_FALSE(pendingAfterRefusal);
    EXPECT_FALSE(cancellableAfterRefusal);
    EXPECT_TRUE(IsListEmpty(&queue.Pending));
    EXPECT_EQ(csq.RemoveIrp(&queue.Csq, &context), nullptr) << "a refused request has no context";

    OwnedRequest second;
    EXPECT_STATUS(second.Send(device), STATUS_PENDING);
    EXPECT_EQ(csq.RemoveNextIrp(&queue.Csq, nullptr), second.Irp);
    second.Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(second.Irp, IO_NO_INCREMENT);
    second.WaitAndFree();
    EXPECT_STATUS(second.Status, STATUS_SUCCESS);

    OwnedRequest third;
    EXPECT_STATUS(third.Send(device), STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(third.Irp));
    third.WaitAndFree();
    EXPECT_STATUS(third.Status, STATUS_CANCELLED);
    EXPECT_EQ(queue.CancelledByQueue.load(), 1);
}

} // namespace
