// A driver opening keys while it serves a program's request: it runs in the program's process,
// so a key handle it creates there must be a kernel handle, as Driver Verifier insists.
#include "cm_fixture.h"

#include <kernel/contract/iomgr.h>
#include <wdmsec.h>
#include <windows.h>
#include <winioctl.h>

namespace cmtest {
namespace {

// Input: the object attributes' flags. The driver opens SERIALCOMM with them, closes the key and
// completes with the open's status.
constexpr ULONG kOpenSerialComm =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT, PIRP irp) {
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != kOpenSerialComm ||
        stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG))
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    ULONG flags = *static_cast<ULONG *>(irp->AssociatedIrp.SystemBuffer);
    NTSTATUS status;
    {
        Key opened;
        status = OpenKey(opened, kSerialComm, nullptr, flags);
    }
    return Complete(irp, status);
}

VOID Unload(PDRIVER_OBJECT driver) {
    UNICODE_STRING link = Counted(u"\\DosDevices\\CmTest");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->DriverUnload = Unload;
    UNICODE_STRING name = Counted(u"\\Device\\CmTest");
    UNICODE_STRING sddl = Counted(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDeviceSecure(driver, 0, &name, FILE_DEVICE_UNKNOWN,
                                           FILE_DEVICE_SECURE_OPEN, FALSE, &sddl, nullptr, &device);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING link = Counted(u"\\DosDevices\\CmTest");
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

class ProgramContextTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ASSERT_STATUS(winsim::io::CreateDriver(u"CmTest", Entry, &driver_), STATUS_SUCCESS);
    }
    void TearDown() override {
        if (driver_) {
            EXPECT_STATUS(winsim::io::UnloadDriver(driver_), STATUS_SUCCESS);
        }
        RegistryTest::TearDown();
    }
    // A program's request that makes the driver open the key with these attribute flags.
    static bool OpenInProgram(HANDLE device, ULONG flags) {
        DWORD bytes = 0;
        return DeviceIoControl(device, kOpenSerialComm, &flags, sizeof flags, nullptr, 0, &bytes,
                               nullptr);
    }

    PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(ProgramContextTest, WindowsVerifierRequiresKernelKeyHandlesInAProgramsContext) {
    HANDLE device = CreateFileW(L"\\\\.\\CmTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(OpenInProgram(device, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE)) << GetLastError();
    // Outside a program's context (a system thread's, here the test's own) the flag may be left
    // out: the handle belongs to the system.
    {
        Key key;
        EXPECT_STATUS(OpenKey(key, kSerialComm, nullptr, OBJ_CASE_INSENSITIVE), STATUS_SUCCESS);
    }
    EXPECT_DEATH(OpenInProgram(device, OBJ_CASE_INSENSITIVE),
                 "ZwOpenKey called in a program's context without OBJ_KERNEL_HANDLE");
    EXPECT_TRUE(CloseHandle(device));
}

} // namespace
} // namespace cmtest
