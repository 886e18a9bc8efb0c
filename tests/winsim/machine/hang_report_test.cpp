// The machine's hang report: what each thread waits for and which requests are pending.
#include "test_driver.h"
#include "status.h"

#include <wdm.h>
#include <gtest/gtest.h>
#include <machine/machine.h>
#include <winsim/executive.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

constexpr ULONG kHangTag = 'gnaH'; // "Hang"
constexpr ULONG kPendingCode =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x923, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Until `done` holds, or gives up after 10 s.
template <typename Condition> bool WaitUntil(Condition done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string Id(ULONG_PTR id) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(id));
    return text;
}

std::string Address(const void *p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// The report's line that contains `what`, or empty.
std::string LineWith(const std::string &report, const std::string &what) {
    size_t at = report.find(what);
    if (at == std::string::npos)
        return "";
    size_t start = report.rfind('\n', at) + 1;
    return report.substr(start, report.find('\n', at) - start);
}

KEVENT *g_event;

VOID WaitForEvent(PVOID) {
    KeWaitForSingleObject(g_event, Executive, KernelMode, FALSE, nullptr);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST(MachineHangReportTest, NamesEachThreadsWaitAndEachPendingRequestWithItsAge) {
    winsim::Machine machine;
    ULONG_PTR self = reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId());

    // A system thread waiting for an event in pool.
    g_event =
        static_cast<KEVENT *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KEVENT), kHangTag));
    ASSERT_NE(g_event, nullptr);
    KeInitializeEvent(g_event, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    CLIENT_ID client{};
    ASSERT_STATUS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, &client,
                                       WaitForEvent, nullptr),
                  STATUS_SUCCESS);
    PVOID waiter = nullptr;
    ASSERT_STATUS(
        ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &waiter, nullptr),
        STATUS_SUCCESS);
    ZwClose(handle);

    // A control request a driver keeps pending.
    TestDriver driver(u"HangProbe");
    std::atomic<PIRP> held{nullptr};
    PDEVICE_OBJECT device = driver.AddDevice(
        [&](PDEVICE_OBJECT, PIRP irp) {
            IoMarkIrpPending(irp);
            held = irp;
            return STATUS_PENDING;
        },
        nullptr, L"\\Device\\HangProbe");
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    auto beforeSend = std::chrono::steady_clock::now();
    PIRP irp = IoBuildDeviceIoControlRequest(kPendingCode, device, nullptr, 0, nullptr, 0, FALSE,
                                             &done, &iosb);
    ASSERT_NE(irp, nullptr);
    ASSERT_STATUS(IoCallDriver(device, irp), STATUS_PENDING);
    auto afterSend = std::chrono::steady_clock::now();

    // A thread waiting for a fast mutex this thread owns, and one for that thread to end.
    static FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    ExAcquireFastMutex(&mutex);
    std::atomic<ULONG_PTR> mutexWaiter{0};
    std::thread contender([&] {
        mutexWaiter = reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId());
        ExAcquireFastMutex(&mutex);
        ExReleaseFastMutex(&mutex);
    });
    std::thread joiner(
        [&] { KeWaitForSingleObject(waiter, Executive, KernelMode, FALSE, nullptr); });

    ASSERT_TRUE(WaitUntil([&] {
        return winsim::WaitingThreads(g_event) == 1 && winsim::WaitingThreads(&mutex.Event) == 1 &&
               winsim::WaitingThreads(waiter) == 1;
    }));
    // The request ages by a known least amount.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto beforeReport = std::chrono::steady_clock::now();
    std::string report = machine.HangReport();
    auto afterReport = std::chrono::steady_clock::now();

    std::string eventLine =
        LineWith(report, "thread " + Id(reinterpret_cast<ULONG_PTR>(client.UniqueThread)) + " (");
    EXPECT_NE(eventLine.find("system thread started at"), std::string::npos) << report;
    EXPECT_NE(eventLine.find("waits for notification event " + Address(g_event) +
                             " in pool block 'Hang' +0x0"),
              std::string::npos)
        << report;
    std::string mutexLine = LineWith(report, "thread " + Id(mutexWaiter) + " (");
    EXPECT_NE(mutexLine.find("waits for fast mutex " + Address(&mutex) + " in "), std::string::npos)
        << report;
    EXPECT_NE(mutexLine.find("owned by thread " + Id(self)), std::string::npos) << report;
    EXPECT_NE(report.find("waits for thread " +
                          Id(reinterpret_cast<ULONG_PTR>(client.UniqueThread)) + " to end"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("(Plug and Play worker): waits for Plug and Play work (idle)"),
              std::string::npos)
        << report;

    std::string irpLine = LineWith(report, "irp " + Address(irp));
    EXPECT_NE(irpLine.find("IRP_MJ_DEVICE_CONTROL 0x0022248C"), std::string::npos) << report;
    EXPECT_NE(irpLine.find(" at \\Device\\HangProbe"), std::string::npos) << report;
    EXPECT_NE(irpLine.find("for thread " + Id(self)), std::string::npos) << report;
    size_t ms = irpLine.find(" ms old");
    ASSERT_NE(ms, std::string::npos) << report;
    long long age = std::stoll(irpLine.substr(irpLine.rfind(' ', ms - 1) + 1));
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    EXPECT_GE(age, duration_cast<milliseconds>(beforeReport - afterSend).count());
    EXPECT_LE(age, duration_cast<milliseconds>(afterReport - beforeSend).count());
    EXPECT_NE(report.find("pending requests (1 of "), std::string::npos) << report;

    // Once all is released, no wait and no request is left to report.
    ExReleaseFastMutex(&mutex);
    contender.join();
    KeSetEvent(g_event, IO_NO_INCREMENT, FALSE);
    joiner.join();
    ObDereferenceObject(waiter);
    PIRP pending = held.exchange(nullptr);
    ASSERT_EQ(pending, irp);
    pending->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(pending, IO_NO_INCREMENT);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    ExFreePoolWithTag(g_event, kHangTag);
    report = machine.HangReport();
    EXPECT_NE(report.find("pending requests (0 of "), std::string::npos) << report;
    EXPECT_EQ(report.find("waits for fast mutex"), std::string::npos) << report;
}

// A thread spinning for a spin lock is shown with the lock's holder.
TEST(MachineHangReportTest, NamesTheHolderOfTheSpinLockAThreadSpinsFor) {
    winsim::Machine machine;
    ULONG_PTR self = reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId());
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    std::thread spinner([] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
    });
    std::string line;
    bool seen = WaitUntil([&] {
        line = LineWith(machine.HangReport(), "spins for spin lock " + Address(&lock));
        return !line.empty();
    });
    KeReleaseSpinLock(&lock, irql);
    spinner.join();
    ASSERT_TRUE(seen);
    EXPECT_NE(line.find("held by thread " + Id(self)), std::string::npos) << line;
}

} // namespace
