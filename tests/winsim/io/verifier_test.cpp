// The verifier's I/O rules: each broken rule stops the machine, naming it.
#include "executive_fixture.h"
#include "test_driver.h"

#include <functional>
#include <thread>

namespace {

struct Violation {
    const char *name;
    IrpHandler handler; // the faulty driver's answer to a request
    const char *expected;
};

void PrintTo(const Violation &v, std::ostream *os) {
    *os << v.name;
}

VOID NeverCalled(PDEVICE_OBJECT, PIRP) {}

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
         irp->IoStatus.Status = STATUS_PENDING;
         IoCompleteRequest(irp, IO_NO_INCREMENT);
         return STATUS_PENDING;
     },
     "completed with STATUS_PENDING"},
    {"PendingWithoutMark",
     [](PDEVICE_OBJECT, PIRP irp) {
         std::thread([irp] {
             irp->IoStatus.Status = STATUS_SUCCESS;
             IoCompleteRequest(irp, IO_NO_INCREMENT);
         }).detach();
         return STATUS_PENDING;
     },
     "returned STATUS_PENDING without marking the IRP pending"},
    {"CompletedWithCancelRoutineSet",
     [](PDEVICE_OBJECT, PIRP irp) {
         IoSetCancelRoutine(irp, NeverCalled);
         irp->IoStatus.Status = STATUS_SUCCESS;
         IoCompleteRequest(irp, IO_NO_INCREMENT);
         return STATUS_SUCCESS;
     },
     "completed with a cancel routine still set"},
    {"ReturnedAtDispatchLevel",
     [](PDEVICE_OBJECT, PIRP irp) {
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         irp->IoStatus.Status = STATUS_SUCCESS;
         IoCompleteRequest(irp, IO_NO_INCREMENT);
         return STATUS_SUCCESS;
     },
     "returned at a changed IRQL"},
    {"PassedDownWithoutStackLocation",
     [](PDEVICE_OBJECT device, PIRP irp) {
         IoCopyCurrentIrpStackLocationToNext(irp); // the one-location IRP has no next location
         return IoCallDriver(device, irp);
     },
     "NO_MORE_IRP_STACK_LOCATIONS"},
};

class IoViolationTest : public testing::TestWithParam<Violation> {};

TEST_P(IoViolationTest, BugChecks) {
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

INSTANTIATE_TEST_SUITE_P(Verifier, IoViolationTest, testing::ValuesIn(kViolations),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(IoVerifierDeathTest, FreeingAnIrpInUse) {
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
