// IRPs a driver builds and owns: what IoFreeIrp frees, reuse, IRPs in the driver's own memory,
// completion routines that keep their image loaded, power requests it passes on, partial MDLs.
#include "executive_fixture.h"
#include "status.h"
#include "test_driver.h"

#include <winsim/io.h>

#include <cstring>
#include <thread>

namespace {

using DriverIrpTest = ExecutiveTest;

constexpr ULONG kMdlTag = ' ldM';

struct Returned {
    KEVENT Done;
    IO_STATUS_BLOCK Status;
};

// The owner's completion routine: takes the IRP back without freeing anything.
NTSTATUS TakeBack(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto *r = static_cast<Returned *>(context);
    r->Status = irp->IoStatus;
    KeSetEvent(&r->Done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Windows: IoFreeIrp frees the IRP alone; the MDL IoBuildAsynchronousFsdRequest attached for a
// direct-I/O device is the driver's to unlock and free, and stays allocated until it does.
TEST_F(DriverIrpTest, IoFreeIrpLeavesTheMdlOfAnAsynchronousRequestToTheDriver) {
    TestDriver driver(u"Direct");
    char data[64];
    std::memset(data, 'x', sizeof data);
    PDEVICE_OBJECT device = driver.AddDevice(
        [](PDEVICE_OBJECT, PIRP irp) {
            void *mapped = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
            std::memcpy(mapped, "written", 7);
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = 7;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        },
        nullptr, nullptr, DO_DIRECT_IO);
    IO_STATUS_BLOCK iosb{};
    PIRP irp =
        IoBuildAsynchronousFsdRequest(IRP_MJ_READ, device, data, sizeof data, nullptr, &iosb);
    ASSERT_NE(irp, nullptr);
    ASSERT_NE(irp->MdlAddress, nullptr);
    Returned r{};
    KeInitializeEvent(&r.Done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, TakeBack, &r, TRUE, TRUE, TRUE);
    EXPECT_STATUS(IoCallDriver(device, irp), STATUS_SUCCESS);
    EXPECT_EQ(r.Status.Information, 7u);
    EXPECT_EQ(std::memcmp(data, "written", 7), 0);

    PMDL mdl = irp->MdlAddress;
    irp->MdlAddress = nullptr;
    IoFreeIrp(irp);
    EXPECT_EQ(winsim::PoolBlocks(kMdlTag), 1u) << "the MDL is still the driver's";
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    EXPECT_EQ(winsim::PoolBlocks(kMdlTag), 0u);
}

// Windows: IoReuseIrp makes a finished IRP as fresh as IoAllocateIrp made it, with the status
// given, so one IRP can carry request after request.
TEST_F(DriverIrpTest, IoReuseIrpSendsOneIrpAgain) {
    TestDriver driver(u"Reuse");
    ULONG_PTR answer = 0;
    PDEVICE_OBJECT device = driver.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(stack->Control & SL_PENDING_RETURNED, 0) << "nothing of the last trip remains";
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = ++answer;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    });
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    for (ULONG_PTR trip = 1; trip <= 3; ++trip) {
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        EXPECT_STATUS(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(irp->CurrentLocation, device->StackSize + 1);
        Returned r{};
        KeInitializeEvent(&r.Done, NotificationEvent, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
        IoSetCompletionRoutine(irp, TakeBack, &r, TRUE, TRUE, TRUE);
        EXPECT_STATUS(IoCallDriver(device, irp), STATUS_SUCCESS);
        EXPECT_EQ(r.Status.Information, trip);
    }
    IoFreeIrp(irp);
    EXPECT_EQ(winsim::io::LiveIrps(), 0u);
}

// Windows: IoInitializeIrp makes an IRP in memory the driver allocated; the driver frees that
// memory itself, never with IoFreeIrp.
TEST_F(DriverIrpTest, IoInitializeIrpMakesAnIrpInTheDriversMemory) {
    TestDriver driver(u"OwnMemory");
    PDEVICE_OBJECT device = driver.AddDevice(CompleteWith(STATUS_SUCCESS, 5));
    USHORT size = IoSizeOfIrp(device->StackSize);
    auto irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPoolNx, size, 'pIwO'));
    ASSERT_NE(irp, nullptr);
    std::memset(static_cast<void *>(irp), 0xCC, size);
    IoInitializeIrp(irp, size, device->StackSize);
    EXPECT_EQ(irp->StackCount, device->StackSize);
    EXPECT_EQ(irp->CurrentLocation, device->StackSize + 1);
    Returned r{};
    KeInitializeEvent(&r.Done, NotificationEvent, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
    IoSetCompletionRoutine(irp, TakeBack, &r, TRUE, TRUE, TRUE);
    EXPECT_STATUS(IoCallDriver(device, irp), STATUS_SUCCESS);
    EXPECT_EQ(r.Status.Information, 5u);
    ExFreePoolWithTag(irp, 'pIwO');
}

// Windows: a routine set with IoSetCompletionRoutineEx holds its device, so the device object
// (and with it the driver's image) stays until the routine has run, even if the driver deleted
// the device meanwhile.
TEST_F(DriverIrpTest, IoSetCompletionRoutineExHoldsTheDeviceUntilTheRoutineRan) {
    TestDriver lowerDriver(u"Lower");
    PIRP held = nullptr;
    PDEVICE_OBJECT lower = lowerDriver.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    PDEVICE_OBJECT upper = nullptr;
    {
        TestDriver upperDriver(u"Upper");
        upper = upperDriver.AddDevice(PassDown());
        PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
        ASSERT_NE(irp, nullptr);
        Returned r{};
        KeInitializeEvent(&r.Done, NotificationEvent, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
        ASSERT_STATUS(IoSetCompletionRoutineEx(upper, irp, TakeBack, &r, TRUE, TRUE, TRUE),
                      STATUS_SUCCESS);
        EXPECT_STATUS(IoCallDriver(lower, irp), STATUS_PENDING);
        size_t devices = winsim::io::LiveDeviceObjects();
        upperDriver.RemoveDevice(upper);
        EXPECT_EQ(winsim::io::LiveDeviceObjects(), devices) << "the routine holds the device";
        std::thread completer([&] {
            held->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(held, IO_NO_INCREMENT);
        });
        KeWaitForSingleObject(&r.Done, Executive, KernelMode, FALSE, nullptr);
        completer.join();
        winsim::ke::ObWaitForDeferredDeletes();
        EXPECT_EQ(winsim::io::LiveDeviceObjects(), devices - 1);
        IoFreeIrp(irp);
    }
}

// Windows: a partial MDL describes part of a locked buffer and borrows its pages; mapping it
// gives the part's address, and the mapping is undone by MmUnmapLockedPages.
TEST_F(DriverIrpTest, PartialMdlDescribesPartOfALockedBuffer) {
    char buffer[8192];
    PMDL source = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
    PMDL part = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
    ASSERT_TRUE(source && part);
    MmProbeAndLockPages(source, KernelMode, IoWriteAccess);
    IoBuildPartialMdl(source, part, buffer + 100, 50);
    EXPECT_EQ(MmGetMdlVirtualAddress(part), buffer + 100);
    EXPECT_EQ(MmGetMdlByteCount(part), 50u);
    auto *mapped = static_cast<char *>(MmGetSystemAddressForMdlSafe(part, NormalPagePriority));
    EXPECT_EQ(mapped, buffer + 100);
    MmUnmapLockedPages(mapped, part);
    EXPECT_EQ(part->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA, 0);
    IoBuildPartialMdl(source, part, buffer + 8000, 0); // 0: the rest of the source
    EXPECT_EQ(MmGetMdlByteCount(part), 192u);
    IoFreeMdl(part);
    MmUnlockPages(source);
    IoFreeMdl(source);
}

// Windows: a device that set DO_POWER_PAGABLE gets its power requests at PASSIVE_LEVEL, even
// when they are sent at DISPATCH_LEVEL; one without it may get them at DISPATCH_LEVEL.
TEST_F(DriverIrpTest, PoCallDriverBringsPowerRequestsToAPageableDeviceAtPassiveLevel) {
    for (ULONG flags : {ULONG{DO_POWER_PAGABLE}, ULONG{0}}) {
        TestDriver driver(u"Power");
        KIRQL seen = HIGH_LEVEL;
        PDEVICE_OBJECT device = driver.AddDevice(
            [&](PDEVICE_OBJECT, PIRP irp) {
                seen = KeGetCurrentIrql();
                return CompleteWith(STATUS_SUCCESS)(nullptr, irp);
            },
            nullptr, nullptr, flags);
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        ASSERT_NE(irp, nullptr);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_POWER;
        next->MinorFunction = IRP_MN_SET_POWER;
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State.DeviceState = PowerDeviceD3;
        Returned r{};
        KeInitializeEvent(&r.Done, NotificationEvent, FALSE);
        IoSetCompletionRoutine(irp, TakeBack, &r, TRUE, TRUE, TRUE);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        PoCallDriver(device, irp);
        KeLowerIrql(old);
        KeWaitForSingleObject(&r.Done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(seen, flags ? PASSIVE_LEVEL : DISPATCH_LEVEL) << "flags " << flags;
        IoFreeIrp(irp);
        // The power manager's worker lets go of the IRP once its IoCallDriver has returned.
        while (winsim::io::LiveIrps() != 0)
            std::this_thread::yield();
    }
}

TEST(DriverIrpDeathTest, IoFreeIrpOfAnIrpInTheDriversMemory) {
    EXPECT_DEATH(
        {
            alignas(16) char memory[512];
            auto irp = reinterpret_cast<PIRP>(memory);
            IoInitializeIrp(irp, sizeof memory, 2);
            IoFreeIrp(irp);
        },
        "IoFreeIrp on an IRP the driver initialised in its own memory");
}

TEST(DriverIrpDeathTest, PartialMdlPastTheEndOfItsSource) {
    EXPECT_DEATH(
        {
            char buffer[100];
            PMDL source = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
            PMDL part = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(source);
            IoBuildPartialMdl(source, part, buffer + 60, 50);
        },
        "past the end of the source MDL");
}

} // namespace
