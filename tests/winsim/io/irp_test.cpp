// IRP completion: order, IRQL and thread of completion routines, pending, the return of an IRP
// to its sender with STATUS_MORE_PROCESSING_REQUIRED, and the transfer of request data.
#include "executive_fixture.h"
#include "test_driver.h"
#include "status.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using IrpTest = ExecutiveTest;

// SendAndWaitFor sends this code with null buffers of length 0, so the tests that use it look at
// completion alone; the transfer methods have their own test with code 0x801.
constexpr ULONG kIoctl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

// One call of Record, copied while the routine runs. IRQL, thread and PendingReturned hold for
// that moment only, and the IRP may be gone by the time a test looks.
struct Seen {
    const char *Name;
    PDEVICE_OBJECT Device;
    KIRQL Irql;
    std::thread::id Thread;
    BOOLEAN PendingReturned;
};

// Routines may add to Calls from a completing thread, hence the lock. The tests read Calls without
// it, which is sound only after the request has finished and that thread has been joined.
struct Recorder {
    std::mutex Lock;
    std::vector<Seen> Calls;
};

struct RoutineContext {
    Recorder *Log;
    const char *Name;
};

// Notes the call and lets completion go on upward. The context must be a RoutineContext that
// outlives the request.
NTSTATUS Record(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto *c = static_cast<RoutineContext *>(context);
    {
        std::lock_guard guard(c->Log->Lock);
        c->Log->Calls.push_back({c->Name, device, KeGetCurrentIrql(), std::this_thread::get_id(),
                                 irp->PendingReturned});
    }
    // The filter's dispatch routine returned the STATUS_PENDING it got from below, so its own
    // stack location needs the mark too. Without it the next routine up would see PendingReturned
    // as FALSE, and the verifier would stop the machine.
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    return STATUS_CONTINUE_COMPLETION;
}

// A filter that copies its location down with a recording completion routine.
IrpHandler ForwardWithRoutine(RoutineContext *context) {
    // The lambda keeps only the pointer, so the context has to live as long as the device can
    // receive requests.
    return [context](PDEVICE_OBJECT device, PIRP irp) {
        // Copy first, then set the routine: the copy clears the next location's Control, which
        // holds the invoke flags, so the other order would lose the routine.
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, Record, context, TRUE, TRUE, TRUE);
        return IoCallDriver(TestDriver::Lower(device), irp);
    };
}

// Sends a threaded control request to `device` and waits for it; returns IoCallDriver's status.
NTSTATUS SendAndWaitFor(PDEVICE_OBJECT device, IO_STATUS_BLOCK &iosb) {
    // The event lives on this stack frame, so the function must not return while the request is
    // pending. The I/O manager frees a threaded IRP when it completes, which is why irp is not
    // touched after IoCallDriver.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp =
        IoBuildDeviceIoControlRequest(kIoctl, device, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
    EXPECT_NE(irp, nullptr);
    NTSTATUS status = IoCallDriver(device, irp);
    // Any other status means the request was completed before IoCallDriver returned, so there is
    // nothing to wait for and iosb is already filled in.
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return status;
}

TEST_F(IrpTest, CompletionRoutinesRunBottomToTopInTheCompletingThreadAtItsIrql) {
    // The first round completes inside the bottom driver's dispatch routine, the second in another
    // thread at DISPATCH_LEVEL. Order and devices must be the same in both; IRQL, thread and
    // PendingReturned must differ.
    for (bool fromDpc : {false, true}) {
        TestDriver driver(u"Stack");
        Recorder log;
        RoutineContext middleCtx{&log, "set by middle"}, topCtx{&log, "set by top"};
        std::thread completer;
        std::thread::id completerId;
        PDEVICE_OBJECT bottom = driver.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
            irp->IoStatus.Status = STATUS_SUCCESS;
            if (!fromDpc) {
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return STATUS_SUCCESS;
            }
            // As a driver completing from its DPC: another thread, DISPATCH_LEVEL.
            IoMarkIrpPending(irp);
            // The IRP is marked before this thread starts, because from then on it may be
            // completed and freed at any moment. The lambda therefore takes the pointer by value
            // and the dispatch routine leaves the IRP alone.
            completer = std::thread([irp] {
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                KeLowerIrql(old);
            });
            // Written and read by the test's own thread only: the dispatch routines run inside its
            // IoCallDriver, so the id is set before SendAndWaitFor can return.
            completerId = completer.get_id();
            return STATUS_PENDING;
        });
        PDEVICE_OBJECT middle = driver.AddDevice(ForwardWithRoutine(&middleCtx), bottom);
        PDEVICE_OBJECT top = driver.AddDevice(ForwardWithRoutine(&topCtx), middle);
        // One location for each device on the way down: bottom has 1, middle 2, top 3.
        EXPECT_EQ(top->StackSize, 3);

        IO_STATUS_BLOCK iosb{};
        NTSTATUS status = SendAndWaitFor(top, iosb);
        // Only the pending round starts a thread. The event may be set while that thread is still
        // inside IoCompleteRequest, and destroying a joinable std::thread would end the process.
        if (completer.joinable())
            completer.join();
        EXPECT_EQ(status, fromDpc ? STATUS_PENDING : STATUS_SUCCESS);
        EXPECT_STATUS(iosb.Status, STATUS_SUCCESS);

        ASSERT_EQ(log.Calls.size(), 2u);
        // The routine the middle driver set runs first, with the middle driver's device.
        EXPECT_STREQ(log.Calls[0].Name, "set by middle");
        EXPECT_EQ(log.Calls[0].Device, middle);
        EXPECT_STREQ(log.Calls[1].Name, "set by top");
        EXPECT_EQ(log.Calls[1].Device, top);
        // In the direct round the routines run nested in the bottom driver's IoCompleteRequest, so
        // they see the test's own thread at PASSIVE_LEVEL.
        for (const Seen &s : log.Calls) {
            EXPECT_EQ(s.Irql, fromDpc ? DISPATCH_LEVEL : PASSIVE_LEVEL);
            EXPECT_EQ(s.Thread, fromDpc ? completerId : std::this_thread::get_id());
            EXPECT_EQ(s.PendingReturned, fromDpc ? TRUE : FALSE);
        }
    }
}

TEST_F(IrpTest, InvokeFlagsSelectByStatusAndCancel) {
    // The routine is called if any one of three tests holds: a success status with onSuccess, a
    // failure status with onError, or the IRP's Cancel flag with onCancel.
    struct Case {
        NTSTATUS status;
        bool cancelled;
        BOOLEAN onSuccess, onError, onCancel;
        bool called;
    };
    // In the fifth row a success that was not cancelled meets only onError and onCancel, so
    // nothing is called. In the last row the status is again a success and onSuccess is FALSE, but
    // Cancel is set and onCancel is TRUE, so the routine runs.
    const Case cases[] = {
        {STATUS_SUCCESS, false, TRUE, FALSE, FALSE, true},
        {STATUS_TIMEOUT, false, TRUE, FALSE, FALSE, true}, // a success code
        {STATUS_UNSUCCESSFUL, false, TRUE, FALSE, FALSE, false},
        {STATUS_UNSUCCESSFUL, false, FALSE, TRUE, FALSE, true},
        {STATUS_SUCCESS, false, FALSE, TRUE, TRUE, false},
        {STATUS_CANCELLED, true, FALSE, FALSE, TRUE, true},
        {STATUS_SUCCESS, true, FALSE, FALSE, TRUE, true},
    };
    for (const Case &c : cases) {
        TestDriver driver(u"Flags");
        PDEVICE_OBJECT bottom = driver.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
            // Only the flag is set, as IoCancelIrp would leave it; no cancel routine is involved.
            // It must be set before completion, which is when the flag is looked at.
            irp->Cancel = c.cancelled;
            return CompleteWith(c.status)(nullptr, irp);
        });
        Recorder log;
        RoutineContext ctx{&log, "routine"};
        PDEVICE_OBJECT top = driver.AddDevice(
            [&](PDEVICE_OBJECT device, PIRP irp) {
                IoCopyCurrentIrpStackLocationToNext(irp);
                IoSetCompletionRoutine(irp, Record, &ctx, c.onSuccess, c.onError, c.onCancel);
                return IoCallDriver(TestDriver::Lower(device), irp);
            },
            bottom);
        IO_STATUS_BLOCK iosb{};
        // The status reaches the sender unchanged whether or not the routine was called, since the
        // filter returns what IoCallDriver gave it.
        EXPECT_EQ(SendAndWaitFor(top, iosb), c.status);
        EXPECT_EQ(log.Calls.size(), c.called ? 1u : 0u)
            << "status " << std::hex << c.status << " cancel " << c.cancelled;
    }
}

// The way a driver handles a start: send the request down, get it back, finish it itself.
NTSTATUS SignalWhenPending(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    // Without a pending return the owner does not wait, so the event can stay unset. When it is
    // set, the owner may go on at once and complete the IRP, so nothing here touches the IRP
    // afterwards.
    if (irp->PendingReturned)
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops completion at the owner's location and hands the IRP back to the owner's dispatch
    // routine.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IrpTest, ForwardAndWaitGetsTheIrpBackAndCompletesItAgain) {
    for (bool lowerPends : {false, true}) {
        TestDriver driver(u"Forward");
        std::thread completer;
        PDEVICE_OBJECT bottom = driver.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = 7;
            if (!lowerPends) {
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return STATUS_SUCCESS;
            }
            IoMarkIrpPending(irp);
            completer = std::thread([irp] { IoCompleteRequest(irp, IO_NO_INCREMENT); });
            return STATUS_PENDING;
        });
        ULONG_PTR informationSeenByOwner = 0;
        PDEVICE_OBJECT owner = driver.AddDevice(
            [&](PDEVICE_OBJECT device, PIRP irp) {
                // The completion routine gets the address of this local, so the dispatch routine
                // may not return before the lower driver has finished.
                KEVENT event;
                KeInitializeEvent(&event, NotificationEvent, FALSE);
                IoCopyCurrentIrpStackLocationToNext(irp);
                IoSetCompletionRoutine(irp, SignalWhenPending, &event, TRUE, TRUE, TRUE);
                NTSTATUS status = IoCallDriver(TestDriver::Lower(device), irp);
                // Until the event is set the IRP still belongs to the lower driver, and neither
                // its IoStatus may be read nor a second completion begun.
                if (status == STATUS_PENDING)
                    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
                informationSeenByOwner = irp->IoStatus.Information;
                irp->IoStatus.Status = STATUS_NOT_SUPPORTED; // the owner's own answer
                // Completion resumes from the owner's own location, so SignalWhenPending does not
                // run again and the next routine is the one set by the device above.
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return STATUS_NOT_SUPPORTED;
            },
            bottom);
        Recorder log;
        RoutineContext ctx{&log, "above the owner"};
        PDEVICE_OBJECT top = driver.AddDevice(ForwardWithRoutine(&ctx), owner);

        IO_STATUS_BLOCK iosb{};
        EXPECT_STATUS(SendAndWaitFor(top, iosb), STATUS_NOT_SUPPORTED);
        if (completer.joinable())
            completer.join();
        EXPECT_EQ(informationSeenByOwner, 7u);
        EXPECT_STATUS(iosb.Status, STATUS_NOT_SUPPORTED);
        // The second completion went on upward through the routine above the owner.
        ASSERT_EQ(log.Calls.size(), 1u);
        EXPECT_EQ(log.Calls[0].Device, top);
        // FALSE even when the lower driver pended: that mark was in the bottom location, and the
        // owner waited and answered synchronously without marking its own.
        EXPECT_EQ(log.Calls[0].PendingReturned, FALSE);
    }
}

// Unlike SignalWhenPending, this sets the event on a synchronous completion as well, because the
// test reads the event to learn that the routine ran.
NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IrpTest, DriverAllocatedIrpComesBackAndIsFreedByItsOwner) {
    TestDriver driver(u"Alloc");
    PDEVICE_OBJECT target = driver.AddDevice(CompleteWith(STATUS_SUCCESS, 3));
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    // A fresh IRP has no current location: only the next one belongs to the sender.
    EXPECT_EQ(irp->CurrentLocation, target->StackSize + 1);
    // The stack locations lie directly behind the IRP. With StackSize 1 the current location
    // starts at 2, and the next one, number 1, is the first in that array.
    EXPECT_EQ(IoGetNextIrpStackLocation(irp), reinterpret_cast<PIO_STACK_LOCATION>(irp + 1));
    // A Plug and Play request has to start with this status; the verifier stops a sender that
    // leaves it out.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, KeepIrp, &done, TRUE, TRUE, TRUE);
    EXPECT_STATUS(IoCallDriver(target, irp), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    // Reading the IRP after IoCallDriver is allowed only because KeepIrp ended the completion and
    // gave it back.
    EXPECT_EQ(irp->IoStatus.Information, 3u);
    IoFreeIrp(irp);
    EXPECT_EQ(winsim::io::LiveIrps(), 0u);
}

TEST_F(IrpTest, ControlRequestsCarryTheirDataByMethod) {
    TestDriver driver(u"Methods");
    // Echoes the input reversed into the output, wherever the method puts each.
    PDEVICE_OBJECT device = driver.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
        ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
        ULONG method = METHOD_FROM_CTL_CODE(stack->Parameters.DeviceIoControl.IoControlCode);
        // For METHOD_NEITHER the sender's own input pointer is passed on; the other three methods
        // deliver a copy of the input in the system buffer.
        const char *input =
            method == METHOD_NEITHER
                ? static_cast<const char *>(stack->Parameters.DeviceIoControl.Type3InputBuffer)
                : static_cast<const char *>(irp->AssociatedIrp.SystemBuffer);
        char *output = nullptr;
        if (method == METHOD_BUFFERED)
            output = static_cast<char *>(irp->AssociatedIrp.SystemBuffer);
        else if (method == METHOD_NEITHER)
            output = static_cast<char *>(irp->UserBuffer);
        else if (irp->MdlAddress)
            output = static_cast<char *>(
                MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        // Reached when the mapping fails, and also when a direct request has no MDL.
        if (output == nullptr)
            return CompleteWith(STATUS_INSUFFICIENT_RESOURCES)(nullptr, irp);
        // METHOD_BUFFERED uses one buffer for input and output, so reversing in place would write
        // 'f' over 'a' before 'a' was read. The array limits the input to 16 bytes; the requests
        // below send 6 and 2.
        char reversed[16];
        for (ULONG i = 0; i < in; ++i)
            reversed[i] = input[in - 1 - i];
        // The smaller length bounds the copy and is also reported as Information: with 6 in and 8
        // out both are 6. For a buffered request, Information decides how many bytes are copied
        // back to the sender.
        memcpy(output, reversed, in < out ? in : out);
        return CompleteWith(STATUS_SUCCESS, in < out ? in : out)(nullptr, irp);
    });
    for (ULONG method : {METHOD_BUFFERED, METHOD_IN_DIRECT, METHOD_OUT_DIRECT, METHOD_NEITHER}) {
        // The array has 7 bytes with its terminator, but 6 are sent. The zeroed output keeps its
        // last two bytes, which terminate the string compared below.
        char input[] = "abcdef";
        char output[8] = {};
        IO_STATUS_BLOCK iosb{};
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(
            CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, method, FILE_ANY_ACCESS), device, input, 6, output,
            sizeof output, FALSE, &done, &iosb);
        ASSERT_NE(irp, nullptr);
        EXPECT_STATUS(IoCallDriver(device, irp), STATUS_SUCCESS) << method;
        EXPECT_EQ(iosb.Information, 6u);
        EXPECT_STREQ(output, "fedcba") << "method " << method;
    }

    // A direct output whose system address cannot be had is the driver's to fail cleanly.
    winsim::FailMdlMappings(1);
    char output[8] = {};
    IO_STATUS_BLOCK iosb{};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // A direct method is needed here, since only then does the driver ask for a system address and
    // meet the mapping failure.
    PIRP irp = IoBuildDeviceIoControlRequest(
        CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_OUT_DIRECT, FILE_ANY_ACCESS), device,
        const_cast<char *>("xy"), 2, output, sizeof output, FALSE, &done, &iosb);
    EXPECT_STATUS(IoCallDriver(device, irp), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_STATUS(iosb.Status, STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(IrpTest, BuildersFailCleanlyWithoutPool) {
    TestDriver driver(u"NoPool");
    PDEVICE_OBJECT device = driver.AddDevice(CompleteWith(STATUS_SUCCESS));
    char buffer[4];
    IO_STATUS_BLOCK iosb;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    for (ULONG skip : {0u, 1u}) { // the IRP, then its system buffer
        winsim::FailPoolAllocations(1, 0, skip);
        // With skip 0 the first allocation fails and there is nothing to undo. With skip 1 the IRP
        // exists when the second fails, and the builder must free it before returning null.
        EXPECT_EQ(IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, device, buffer, sizeof buffer, nullptr,
                                               &done, &iosb),
                  nullptr);
        winsim::ClearPoolFaults();
    }
    // An IRP left over from the second round would show up here.
    EXPECT_EQ(winsim::io::LiveIrps(), 0u);
}

} // namespace
