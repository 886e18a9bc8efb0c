// A port's request queues and workers, driven by requests from a driver above: reads and
// wait-on-mask requests enter through StartOrQueue as the port's dispatch routines hand them,
// and poll routines of this test stand for the port's read path and serial control.

#include <gtest/gtest.h>
#include <winsim/executive.h>
#include <winsim/io.h>

#include "executive_fixture.h"
#include "status.h"

#include <distributor.h>
#include <kernel/contract/iomgr.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestreltest {
namespace {

using Clock = std::chrono::steady_clock;

// What the poll routines saw and what they are to do.
struct PollScript {
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::pair<PIRP, std::thread::id>> Calls;
    // A worker's poll of this request waits until released, after counting as entered.
    PIRP Hold = nullptr;
    bool HoldEntered = false;
    bool HoldReleased = false;
    std::atomic<ULONG> WaitEvents{0}; // nonzero: a wait is satisfied with these events
};

PollScript *g_script = nullptr;
std::thread::id g_testThread;

void RecordCall(PIRP irp) {
    std::unique_lock guard(g_script->Lock);
    g_script->Calls.emplace_back(irp, std::this_thread::get_id());
    g_script->Changed.notify_all();
    if (irp == g_script->Hold && std::this_thread::get_id() != g_testThread) {
        g_script->HoldEntered = true;
        g_script->Changed.notify_all();
        g_script->Changed.wait(guard, [] { return g_script->HoldReleased; });
    }
}

} // namespace
} // namespace kestreltest

using kestreltest::g_script;

// The read poll: hands out what the ring holds, or waits for it.
extern "C" NTSTATUS PollRead(PortRecord *Port, PIRP Irp) {
    kestreltest::RecordCall(Irp);
    if (Port->Receive.QueuedCount(TRUE) == 0)
        return STATUS_PENDING;
    ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
    ULONG taken = Port->Receive.Get(static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer), length);
    ReadEnded(Port, Irp);
    return CompleteRequest(Irp, STATUS_SUCCESS, taken);
}

// The wait poll: a wait is in progress until the script's events arrive.
extern "C" NTSTATUS PollWait(PortRecord *Port, PIRP Irp) {
    kestreltest::RecordCall(Irp);
    Port->Receive.SetWaitPending(TRUE);
    ULONG events = g_script->WaitEvents.load();
    if (events == 0)
        return STATUS_PENDING;
    *static_cast<PULONG>(Irp->AssociatedIrp.SystemBuffer) = events;
    WaitEnded(Port, Irp);
    return CompleteRequest(Irp, STATUS_SUCCESS, sizeof(ULONG));
}

namespace kestreltest {
namespace {

// A request sent by the driver above, which keeps it after completion to read its outcome.
struct Request {
    PIRP Irp = nullptr;
    KEVENT Done;
    std::atomic<int> Completions{0};
    NTSTATUS Status = STATUS_PENDING;
    ULONG_PTR Information = 0;
    UCHAR Buffer[64] = {};

    bool Completed() const { return Completions.load() > 0; }
    std::string Data() const {
        return std::string(reinterpret_cast<const char *>(Buffer), Information);
    }
};

NTSTATUS RequestCompleted(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto *request = static_cast<Request *>(context);
    request->Status = irp->IoStatus.Status;
    request->Information = irp->IoStatus.Information;
    request->Completions.fetch_add(1);
    KeSetEvent(&request->Done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS DispatchPort(PDEVICE_OBJECT device, PIRP irp) {
    auto *port = static_cast<PortRecord *>(device->DeviceExtension);
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ)
        return StartOrQueue(port, irp, PollRead, &port->ReadQueue, &port->ReadSemaphore,
                            &port->ReadList);
    return StartOrQueue(port, irp, PollWait, &port->WaitQueue, &port->WaitSemaphore,
                        &port->WaitList);
}

NTSTATUS PortDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_READ] = DispatchPort;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchPort;
    return STATUS_SUCCESS;
}

class PortQueueTest : public ExecutiveTest {
protected:
    void SetUp() override {
        ExecutiveTest::SetUp();
        g_script = &script_;
        g_testThread = std::this_thread::get_id();
        ASSERT_STATUS(winsim::io::CreateDriver(u"QueuePort", PortDriverEntry, &driver_),
                      STATUS_SUCCESS);
        ASSERT_STATUS(IoCreateDevice(driver_, PORT_RECORD_SIZE, nullptr, FILE_DEVICE_BUS_EXTENDER,
                                     0, FALSE, &device_),
                      STATUS_SUCCESS);
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
        port_ = static_cast<PortRecord *>(device_->DeviceExtension);
        port_->Header.Self = device_;
        ASSERT_TRUE(port_->Receive.Initialize());
        port_->Receive.Enable(TRUE);
        ASSERT_STATUS(StartWaitWorker(device_), STATUS_SUCCESS);
        ASSERT_STATUS(StartReadWorker(device_), STATUS_SUCCESS);
        EXPECT_EQ(winsim::LiveSystemThreads(), 2u);
    }
    void TearDown() override {
        if (device_) {
            StopWaitWorker(device_);
            StopReadWorker(device_);
            port_->Receive.Free();
        }
        for (auto &request : requests_) {
            EXPECT_EQ(request->Completions.load(), 1) << "every request completes exactly once";
            if (request->Irp)
                IoFreeIrp(request->Irp);
        }
        if (device_)
            IoDeleteDevice(device_);
        if (driver_) {
            EXPECT_STATUS(winsim::io::UnloadDriver(driver_), STATUS_SUCCESS);
        }
        g_script = nullptr;
        ExecutiveTest::TearDown();
    }

    Request *Issue(UCHAR major, ULONG length = 16) {
        auto request = std::make_unique<Request>();
        KeInitializeEvent(&request->Done, NotificationEvent, FALSE);
        PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
        EXPECT_NE(irp, nullptr);
        request->Irp = irp;
        irp->AssociatedIrp.SystemBuffer = request->Buffer;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        if (major == IRP_MJ_READ)
            next->Parameters.Read.Length = length;
        else
            next->Parameters.DeviceIoControl.OutputBufferLength = sizeof(ULONG);
        IoSetCompletionRoutine(irp, RequestCompleted, request.get(), TRUE, TRUE, TRUE);
        requests_.push_back(std::move(request));
        IoCallDriver(device_, irp);
        return requests_.back().get();
    }
    Request *Read(ULONG length = 16) { return Issue(IRP_MJ_READ, length); }
    Request *Wait() { return Issue(IRP_MJ_DEVICE_CONTROL); }

    static bool WaitFor(Request *request, int milliseconds = 5000) {
        LARGE_INTEGER timeout = Milliseconds(milliseconds);
        return KeWaitForSingleObject(&request->Done, Executive, KernelMode, FALSE, &timeout) ==
               STATUS_SUCCESS;
    }

    void Feed(const std::string &bytes) {
        ASSERT_EQ(port_->Receive.Put(reinterpret_cast<const UCHAR *>(bytes.data()),
                                     static_cast<ULONG>(bytes.size())),
                  bytes.size());
    }

    // Waits until a worker thread has polled the request: it is the one the worker holds.
    void WaitUntilWorkerPolls(Request *request) {
        std::unique_lock guard(script_.Lock);
        ASSERT_TRUE(script_.Changed.wait_for(guard, std::chrono::seconds(5), [&] {
            for (auto &[irp, thread] : script_.Calls)
                if (irp == request->Irp && thread != g_testThread)
                    return true;
            return false;
        }));
    }

    // Polls of the request made by a worker thread.
    size_t WorkerPolls(Request *request) {
        std::lock_guard guard(script_.Lock);
        size_t polls = 0;
        for (auto &[irp, thread] : script_.Calls)
            polls += irp == request->Irp && thread != g_testThread;
        return polls;
    }

    PollScript script_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    PortRecord *port_ = nullptr;
    std::vector<std::unique_ptr<Request>> requests_;
};

TEST_F(PortQueueTest, ARequestThatCanBeAnsweredAtOnceNeverQueues) {
    Feed("ready");
    Request *read = Read();
    EXPECT_TRUE(read->Completed()) << "answered in the caller's thread";
    EXPECT_STATUS(read->Status, STATUS_SUCCESS);
    EXPECT_EQ(read->Data(), "ready");
    EXPECT_EQ(WorkerPolls(read), 0u);
}

TEST_F(PortQueueTest, BackToBackReadsAreServedInOrder) {
    Request *first = Read(4);
    EXPECT_FALSE(first->Completed());
    EXPECT_STATUS(first->Irp->IoStatus.Status, STATUS_PENDING);
    WaitUntilWorkerPolls(first);
    EXPECT_EQ(winsim::ThreadPriority(port_->ReadThread), LOW_REALTIME_PRIORITY);
    Request *second = Read(4);
    EXPECT_FALSE(second->Completed());

    Feed("abcd");
    ASSERT_TRUE(WaitFor(first));
    EXPECT_EQ(first->Data(), "abcd");
    EXPECT_FALSE(second->Completed());
    Feed("efgh");
    ASSERT_TRUE(WaitFor(second));
    EXPECT_EQ(second->Data(), "efgh");

    // The second was tried once in the caller's thread, the list being empty, before it queued;
    // after that the worker polled it only once it was done with the first.
    std::lock_guard guard(script_.Lock);
    size_t callerPolls = 0, lastOfFirst = 0, firstWorkerPollOfSecond = SIZE_MAX;
    for (size_t i = 0; i < script_.Calls.size(); ++i) {
        auto &[irp, thread] = script_.Calls[i];
        if (irp == first->Irp)
            lastOfFirst = i;
        else if (thread == g_testThread)
            callerPolls++;
        else
            firstWorkerPollOfSecond = std::min(firstWorkerPollOfSecond, i);
    }
    EXPECT_EQ(callerPolls, 1u);
    EXPECT_GT(firstWorkerPollOfSecond, lastOfFirst)
        << "a queued request waits, unpolled, until the held one is done";
}

TEST_F(PortQueueTest, CancellingAQueuedReadCompletesItAtOnceAndAHeldOneWithinMilliseconds) {
    Request *held = Read();
    WaitUntilWorkerPolls(held);
    Request *queued = Read();

    IoCancelIrp(queued->Irp);
    EXPECT_TRUE(queued->Completed()) << "a queued read is completed by the cancel itself";
    EXPECT_STATUS(queued->Status, STATUS_CANCELLED);
    EXPECT_EQ(queued->Information, 0u);

    auto start = Clock::now();
    IoCancelIrp(held->Irp);
    ASSERT_TRUE(WaitFor(held));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_STATUS(held->Status, STATUS_CANCELLED);
    EXPECT_EQ(held->Information, 0u);

    // The worker is free again.
    Feed("next");
    Request *after = Read();
    ASSERT_TRUE(WaitFor(after));
    EXPECT_EQ(after->Data(), "next");
}

TEST_F(PortQueueTest, StoppingTheWorkerCancelsEverythingAndReturnsAfterTheThreadEnded) {
    Request *held = Read();
    WaitUntilWorkerPolls(held);
    Request *queued[3] = {Read(), Read(), Read()};

    EXPECT_STATUS(StopReadWorker(device_), STATUS_SUCCESS);
    EXPECT_EQ(winsim::LiveSystemThreads(), 1u) << "only the wait worker is left";
    for (Request *request : {held, queued[0], queued[1], queued[2]}) {
        EXPECT_TRUE(request->Completed());
        EXPECT_STATUS(request->Status, STATUS_CANCELLED);
    }
    EXPECT_EQ(port_->ReadThread, nullptr);
}

TEST_F(PortQueueTest, AnAbortMeantForAFinishedReadLeavesTheNextOneAlone) {
    Request *first = Read();
    {
        std::lock_guard guard(script_.Lock);
        script_.Hold = first->Irp;
    }
    {
        // The worker is inside its poll of the first read, which is about to complete it.
        std::unique_lock guard(script_.Lock);
        ASSERT_TRUE(script_.Changed.wait_for(guard, std::chrono::seconds(5),
                                             [&] { return script_.HoldEntered; }));
    }
    Feed("done");
    CancelQueuedReads(device_); // meant for the read the worker still holds
    {
        std::lock_guard guard(script_.Lock);
        script_.HoldReleased = true;
        script_.Changed.notify_all();
    }
    ASSERT_TRUE(WaitFor(first));
    EXPECT_STATUS(first->Status, STATUS_SUCCESS) << "its poll completed it first";

    Request *next = Read();
    WaitUntilWorkerPolls(next);
    Feed("fresh");
    ASSERT_TRUE(WaitFor(next));
    EXPECT_STATUS(next->Status, STATUS_SUCCESS);
    EXPECT_EQ(next->Data(), "fresh");
}

TEST_F(PortQueueTest, CancelRacesNeitherLoseNorDoubleCompleteRequests) {
    // Rounds of reads that nothing answers, cancelled from two sides while the worker takes
    // them: each must end, cancelled, exactly once.
    for (int round = 0; round < 150; ++round) {
        Request *reads[3] = {Read(), Read(), Read()};
        std::thread canceller([&] { IoCancelIrp(reads[round % 3]->Irp); });
        if (round % 2)
            std::this_thread::yield();
        CancelQueuedReads(device_);
        canceller.join();
        for (Request *read : reads) {
            ASSERT_TRUE(WaitFor(read)) << "round " << round << ": a read was lost";
            EXPECT_STATUS(read->Status, STATUS_CANCELLED);
        }
    }
}

TEST_F(PortQueueTest, WaitPendingEndsWithTheLastWaitOnEveryPath) {
    Request *held = Wait();
    WaitUntilWorkerPolls(held);
    Request *queued = Wait();
    EXPECT_TRUE(port_->Receive.WaitPending);

    IoCancelIrp(queued->Irp);
    EXPECT_STATUS(queued->Status, STATUS_CANCELLED);
    EXPECT_TRUE(port_->Receive.WaitPending) << "the held wait is still in progress";

    CancelQueuedWaits(device_);
    ASSERT_TRUE(WaitFor(held));
    EXPECT_STATUS(held->Status, STATUS_CANCELLED);
    EXPECT_FALSE(port_->Receive.WaitPending);

    // A satisfied wait ends it too; a cancelled one while another queues does not.
    Request *satisfied = Wait();
    WaitUntilWorkerPolls(satisfied);
    Request *behind = Wait();
    script_.WaitEvents = SERIAL_EV_RXCHAR;
    ASSERT_TRUE(WaitFor(satisfied));
    ASSERT_TRUE(WaitFor(behind));
    EXPECT_STATUS(satisfied->Status, STATUS_SUCCESS);
    EXPECT_EQ(*reinterpret_cast<ULONG *>(behind->Buffer), ULONG(SERIAL_EV_RXCHAR));
    EXPECT_FALSE(port_->Receive.WaitPending);

    script_.WaitEvents = 0;
    Request *stopped = Wait();
    WaitUntilWorkerPolls(stopped);
    StopWaitWorker(device_);
    EXPECT_STATUS(stopped->Status, STATUS_CANCELLED);
    EXPECT_FALSE(port_->Receive.WaitPending);
}

} // namespace
} // namespace kestreltest
