// The verifier's I/O rules: each broken rule stops the machine, naming it.
#include "executive_fixture.h"
#include "status.h"
#include "test_driver.h"

#include <winsim/io.h>

#include <functional>
#include <thread>

namespace {

// One broken rule. The handler is the device's only driver, and expected is a regular expression
// matched against what the dying process prints.
struct Violation {
    const char *name;
    IrpHandler handler; // the faulty driver's answer to a request
    const char *expected;
};

// GoogleTest finds this by argument lookup and prints the name; otherwise it would show the
// parameter's raw bytes.
void PrintTo(const Violation &v, std::ostream *os) {
    *os << v.name;
}

// Only the fact that a cancel routine is set matters; no request in this file is cancelled.
VOID NeverCalled(PDEVICE_OBJECT, PIRP) {}

// Apart from its one fault each handler does what a driver should, so that the message can be put
// down to that fault.
const Violation kViolations[] = {
    {"CompletedTwice",
     [](PDEVICE_OBJECT, PIRP irp) {
         irp->IoStatus.Status = STATUS_SUCCESS;
         IoCompleteRequest(irp, IO_NO_INCREMENT);
         IoCompleteRequest(irp, IO_NO_INCREMENT);
         return STATUS_SUCCESS;
     },
     "MULTIPLE_IRP_COMPLETE_REQUESTS"},
    {"CompletedWithPending",
     [](PDEVICE_OBJECT, PIRP irp) {
         // STATUS_PENDING says that the answer is still to come, so it can be returned from a
         // dispatch routine but cannot be the final status of a request.
         irp->IoStatus.Status = STATUS_PENDING;
         IoCompleteRequest(irp, IO_NO_INCREMENT);
         return STATUS_PENDING;
     },
     "completed with STATUS_PENDING"},
    {"ReturnedAnotherStatusThanCompleted",
     [](PDEVICE_OBJECT, PIRP irp) {
         irp->IoStatus.Status = STATUS_SUCCESS;
         IoCompleteRequest(irp, IO_NO_INCREMENT);
         // A dispatch routine that completes the IRP itself must return the same status, because
         // the caller acts on the returned value and the sender on the one in the IRP.
         return STATUS_UNSUCCESSFUL;
     },
     "returned 0xC0000001 STATUS_UNSUCCESSFUL for an IRP it completed with 0x00000000 "
     "STATUS_SUCCESS"},
    {"MarkedPendingReturnedSuccess",
     [](PDEVICE_OBJECT, PIRP irp) {
         // Once marked, the only valid return is STATUS_PENDING, even though the IRP is completed
         // here before the routine returns.
         IoMarkIrpPending(irp);
         irp->IoStatus.Status = STATUS_SUCCESS;
         IoCompleteRequest(irp, IO_NO_INCREMENT);
         return STATUS_SUCCESS;
     },
     "marked the IRP pending but returned 0x00000000 STATUS_SUCCESS"},
    {"WroteTheIrpAfterCompletingIt",
     [](PDEVICE_OBJECT, PIRP irp) {
         irp->IoStatus.Status = STATUS_SUCCESS;
         IoCompleteRequest(irp, IO_NO_INCREMENT);
         irp->IoStatus.Information = 0; // the I/O manager has freed it by now
         return STATUS_SUCCESS;
     },
     "wrote to the IRP after it was completed and freed"},
    {"ReturnedTheStatusOfACompletedIrp",
     [](PDEVICE_OBJECT, PIRP irp) {
         irp->IoStatus.Status = STATUS_SUCCESS;
         IoCompleteRequest(irp, IO_NO_INCREMENT);
         // The value may well be the right one, but it is read from an IRP the driver no longer
         // owns. A driver keeps the status in a local before completing and returns that.
         return irp->IoStatus.Status;
     },
     "returned a status read from the IRP after it was completed and freed"},
    {"PendingWithoutMark",
     [](PDEVICE_OBJECT, PIRP irp) {
         // The completion may come before or after the return below; the missing mark breaks the
         // rule either way. The thread is detached because the handler returns without waiting for
         // it.
         std::thread([irp] {
             irp->IoStatus.Status = STATUS_SUCCESS;
             IoCompleteRequest(irp, IO_NO_INCREMENT);
         }).detach();
         return STATUS_PENDING;
     },
     "returned STATUS_PENDING without marking the IRP pending"},
    {"CompletedWithCancelRoutineSet",
     [](PDEVICE_OBJECT, PIRP irp) {
         // A driver clears the routine before it completes the IRP; otherwise a late cancel could
         // call it for a request that is already finished.
         IoSetCancelRoutine(irp, NeverCalled);
         irp->IoStatus.Status = STATUS_SUCCESS;
         IoCompleteRequest(irp, IO_NO_INCREMENT);
         return STATUS_SUCCESS;
     },
     "completed with a cancel routine still set"},
    {"ReturnedAtDispatchLevel",
     [](PDEVICE_OBJECT, PIRP irp) {
         KIRQL old;
         // Completing at DISPATCH_LEVEL is allowed. The fault is that KeLowerIrql never follows,
         // so a routine entered at PASSIVE_LEVEL returns at DISPATCH_LEVEL.
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         irp->IoStatus.Status = STATUS_SUCCESS;
         IoCompleteRequest(irp, IO_NO_INCREMENT);
         return STATUS_SUCCESS;
     },
     "returned at a changed IRQL"},
    {"PassedDownWithoutStackLocation",
     [](PDEVICE_OBJECT device, PIRP irp) {
         IoCopyCurrentIrpStackLocationToNext(irp); // the one-location IRP has no next location
         // The device sends the IRP to itself. It was built for a stack of one, so the current
         // location would have to go from 1 to 0.
         return IoCallDriver(device, irp);
     },
     "NO_MORE_IRP_STACK_LOCATIONS"},
};

class IoViolationTest : public testing::TestWithParam<Violation> {};

TEST_P(IoViolationTest, BugChecks) {
    // Driver, device and request are created inside the statement, so they exist only in the
    // process that dies. The wait keeps that process in the block while a completion from another
    // thread is still due; leaving the block alive would fail the test.
    EXPECT_DEATH(
        {
            TestDriver driver(u"Faulty");
            PDEVICE_OBJECT device = driver.AddDevice(GetParam().handler);
            IO_STATUS_BLOCK iosb;
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            PIRP irp = IoBuildDeviceIoControlRequest(0x222000, device, nullptr, 0, nullptr, 0,
                                                     FALSE, &done, &iosb);
            if (IoCallDriver(device, irp) == STATUS_PENDING)
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        },
        GetParam().expected);
}

// The row's name becomes the last part of the test's name, as in BugChecks/CompletedTwice, so
// names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Verifier, IoViolationTest, testing::ValuesIn(kViolations),
                         [](const auto &info) { return std::string(info.param.name); });

// Here the IRP is built by the test as a driver would build it, so the fault can lie with the
// sender (Preset) or with the receiver (Answered).
struct BuiltRequest {
    const char *name;
    UCHAR Major, Minor;
    NTSTATUS Preset;   // the status the sender starts the request with
    NTSTATUS Answered; // what the faulty driver completes it with
    const char *expected;
};

void PrintTo(const BuiltRequest &r, std::ostream *os) {
    *os << r.name;
}

// The first four rows start correctly and break the rule by their answer. SurpriseRemovalFailed
// shows that leaving the preset STATUS_NOT_SUPPORTED in place counts as failing too. The last two
// start with STATUS_SUCCESS; PowerWithoutPreset is stopped although its answer is a success.
const BuiltRequest kBuiltRequests[] = {
    {"RemoveFailed", IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, STATUS_NOT_SUPPORTED, STATUS_UNSUCCESSFUL,
     "failed IRP_MJ_PNP IRP_MN_REMOVE_DEVICE, which must not fail"},
    {"SurpriseRemovalFailed", IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, STATUS_NOT_SUPPORTED,
     STATUS_NOT_SUPPORTED, "failed IRP_MJ_PNP IRP_MN_SURPRISE_REMOVAL, which must not fail"},
    {"CancelStopFailed", IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE, STATUS_NOT_SUPPORTED,
     STATUS_INVALID_DEVICE_STATE,
     "failed IRP_MJ_PNP IRP_MN_CANCEL_STOP_DEVICE, which must not fail"},
    {"SetPowerFailed", IRP_MJ_POWER, IRP_MN_SET_POWER, STATUS_NOT_SUPPORTED, STATUS_UNSUCCESSFUL,
     "failed IRP_MJ_POWER IRP_MN_SET_POWER .*, which must not fail"},
    {"PnpWithoutPreset", IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_SUCCESS,
     STATUS_NOT_SUPPORTED, "sent without its status set to STATUS_NOT_SUPPORTED first"},
    {"PowerWithoutPreset", IRP_MJ_POWER, IRP_MN_QUERY_POWER, STATUS_SUCCESS, STATUS_SUCCESS,
     "sent without its status set to STATUS_NOT_SUPPORTED first"},
};

// Takes the rows of kBuiltRequests; a separate class is needed because a parameterised fixture has
// one parameter type.
class BuiltRequestViolationTest : public testing::TestWithParam<BuiltRequest> {};

// Windows: a driver must not fail a request the system has already acted on (stop, remove,
// surprise removal, the cancels, set-power), and a driver that builds a Plug and Play or power
// request starts it as STATUS_NOT_SUPPORTED, the answer of a stack that does not handle it.
TEST_P(BuiltRequestViolationTest, BugChecks) {
    const BuiltRequest &r = GetParam();
    // No completion routine takes the IRP back, so a run that got past the expected check would
    // still die, for completing a driver's IRP to the top. It is the text of r.expected that tells
    // the two apart.
    EXPECT_DEATH(
        {
            TestDriver driver(u"Faulty");
            PDEVICE_OBJECT device = driver.AddDevice(CompleteWith(r.Answered));
            PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
            irp->IoStatus.Status = r.Preset;
            IoGetNextIrpStackLocation(irp)->MajorFunction = r.Major;
            IoGetNextIrpStackLocation(irp)->MinorFunction = r.Minor;
            IoCallDriver(device, irp);
        },
        r.expected);
}

INSTANTIATE_TEST_SUITE_P(Verifier, BuiltRequestViolationTest, testing::ValuesIn(kBuiltRequests),
                         [](const auto &info) { return std::string(info.param.name); });

// Windows: a request's completion reaches its thread as an APC, which a thread inside a fast
// mutex cannot take: waiting there for its own pending request never ends.
TEST(IoVerifierDeathTest, WaitingForOwnPendingRequestWithApcsDisabled) {
    // The order matters: the request is built before the mutex is taken, because acquiring a fast
    // mutex raises the IRQL to APC_LEVEL and the builder needs PASSIVE_LEVEL. The wait has no
    // timeout, so the check has to end it.
    EXPECT_DEATH(
        {
            TestDriver driver(u"Keeper");
            PDEVICE_OBJECT device = driver.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
                IoMarkIrpPending(irp); // completed some time later, never before the wait
                return STATUS_PENDING;
            });
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            IO_STATUS_BLOCK iosb;
            PIRP irp = IoBuildDeviceIoControlRequest(0x222000, device, nullptr, 0, nullptr, 0,
                                                     FALSE, &done, &iosb);
            FAST_MUTEX mutex;
            ExInitializeFastMutex(&mutex);
            ExAcquireFastMutex(&mutex);
            if (IoCallDriver(device, irp) == STATUS_PENDING)
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        },
        "waits for its own pending request.*a deadlock on Windows");
}

// With a lower driver that completes at once, PendingReturned is FALSE and this routine gives the
// right result. Its fault shows only when the completion is made to pend.
NTSTATUS ContinueWithoutPropagating(PDEVICE_OBJECT, PIRP, PVOID) {
    return STATUS_CONTINUE_COMPLETION; // forgets IoMarkIrpPending when PendingReturned is set
}

NTSTATUS ContinuePropagating(PDEVICE_OBJECT, PIRP irp, PVOID) {
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    return STATUS_CONTINUE_COMPLETION;
}

// A filter that passes requests down with the completion routine given.
IrpHandler FilterWith(PIO_COMPLETION_ROUTINE routine) {
    // The routine gets a null context, so only routines that ignore their context can be passed
    // in.
    return [routine](PDEVICE_OBJECT device, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, routine, nullptr, TRUE, TRUE, TRUE);
        return IoCallDriver(TestDriver::Lower(device), irp);
    };
}

// Sends a control request through `top` with forced pending on; returns the request's status.
NTSTATUS SendForcedPending(PDEVICE_OBJECT top, NTSTATUS *returned) {
    // The two results go back separately: what IoCallDriver returned through the pointer, and the
    // request's final status as the return value. They differ when the completion was put off.
    winsim::io::ForcePendingIo(1.0);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp =
        IoBuildDeviceIoControlRequest(0x222000, top, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
    *returned = IoCallDriver(top, irp);
    // Both the event and iosb are locals that the completion writes to, so the wait must end
    // before iosb is read and the frame is left.
    if (*returned == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The setting names no device, so it is switched off again here to keep it from reaching
    // requests sent later.
    winsim::io::ForcePendingIo(0);
    return iosb.Status;
}

// Driver Verifier's forced pending I/O: a request completed at once by the driver below comes
// back later, and IoCallDriver returns STATUS_PENDING; a correct filter copes with that.
TEST(IoVerifierTest, ForcedPendingIoKeepsACorrectStackWorking) {
    TestDriver lower(u"ForcedLower"), upper(u"ForcedUpper");
    PDEVICE_OBJECT bottom = lower.AddDevice(CompleteWith(STATUS_SUCCESS, 4));
    PDEVICE_OBJECT top = upper.AddDevice(FilterWith(ContinuePropagating), bottom);
    NTSTATUS returned = STATUS_SUCCESS;
    // The bottom driver completes with STATUS_SUCCESS at once, yet the filter gets STATUS_PENDING
    // from IoCallDriver and passes it on. ContinuePropagating then marks the filter's location,
    // and the sender finds STATUS_SUCCESS after its wait.
    EXPECT_STATUS(SendForcedPending(top, &returned), STATUS_SUCCESS);
    EXPECT_STATUS(returned, STATUS_PENDING) << "the completion was made to come later";
    // The sender's event can be set before the forced completion has fully unwound, so this comes
    // before the two drivers go out of scope.
    winsim::io::WaitForForcedCompletions();
}

// ... and a filter whose completion routine forgets to propagate the pending state is caught.
TEST(IoVerifierDeathTest, ForcedPendingIoCatchesAFilterThatLosesThePendingState) {
    EXPECT_DEATH(
        {
            TestDriver lower(u"ForcedLower");
            TestDriver upper(u"ForcedUpper");
            PDEVICE_OBJECT bottom = lower.AddDevice(CompleteWith(STATUS_SUCCESS));
            PDEVICE_OBJECT top = upper.AddDevice(FilterWith(ContinueWithoutPropagating), bottom);
            NTSTATUS returned;
            SendForcedPending(top, &returned);
            winsim::io::WaitForForcedCompletions();
        },
        "returned STATUS_PENDING without marking the IRP pending");
}

TEST(IoVerifierDeathTest, FreeingAnIrpInUse) {
    // The device keeps the IRP pending and never completes it, so it is still the device's when
    // the sender frees it. A sender may free its IRP only after a completion routine has taken it
    // back.
    EXPECT_DEATH(
        {
            TestDriver driver(u"Holder");
            PIRP held = nullptr;
            PDEVICE_OBJECT device = driver.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
                IoMarkIrpPending(irp);
                held = irp;
                return STATUS_PENDING;
            });
            PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
            IoCallDriver(device, irp);
            IoFreeIrp(irp);
        },
        "IoFreeIrp on an IRP still in use");
}

TEST(IoVerifierDeathTest, DriverAllocatedIrpCompletedToTheTop) {
    // Nothing returns STATUS_MORE_PROCESSING_REQUIRED here, so completion runs past the last stack
    // location. An IRP from IoAllocateIrp has to be stopped by its owner's routine, as KeepIrp
    // does in the completion tests, and then freed by that owner.
    EXPECT_DEATH(
        {
            TestDriver driver(u"Top");
            PDEVICE_OBJECT device = driver.AddDevice(CompleteWith(STATUS_SUCCESS));
            PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
            IoCallDriver(device, irp);
        },
        "allocated by a driver was completed to the top");
}

} // namespace
