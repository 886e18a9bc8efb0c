// TestFunc.sys: a pass-through function driver for TestBus's children, for the Plug and Play
// manager's tests. It attaches above a child, registers a device interface that lets programs
// open the child while it is started, owns the stack's power policy and logs every Plug and
// Play and power request as "TestFunc: child <serial> <request>" (request_names.h).
#include <ntddk.h>
#include <ntstrsafe.h>

#include "power.h"
#include "request_names.h"
#include "requests.h"
#include "test_bus_control.h"

namespace {

using testdrv::Complete;
using testdrv::ForwardAndWait;
using testdrv::PassDown;
using testdrv::SucceedAndPassDown;

constexpr ULONG kUnknownChild = 0xFFFFFFFF;

struct FunctionExtension {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT Lower;
    ULONG SerialNo;
    UNICODE_STRING InterfaceName;
    BOOLEAN InterfaceEnabled;
    testdrv::PowerPolicy Power; // the function device owns its stack's power policy
};

FunctionExtension *X(PDEVICE_OBJECT device) {
    return static_cast<FunctionExtension *>(device->DeviceExtension);
}

// The child's serial number is its instance ID, which its bus driver tells whoever asks.
ULONG AskSerialNo(PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    KEVENT done;
    IO_STATUS_BLOCK result;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    ULONG serialNo = kUnknownChild;
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &done, &result);
    if (irp != nullptr) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED; // as every Plug and Play request starts
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MinorFunction = IRP_MN_QUERY_ID;
        next->Parameters.QueryId.IdType = BusQueryInstanceID;
        NTSTATUS status = IoCallDriver(top, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = result.Status;
        }
        if (NT_SUCCESS(status) && result.Information != 0) {
            UNICODE_STRING id;
            RtlInitUnicodeString(&id, reinterpret_cast<PCWSTR>(result.Information));
            if (!NT_SUCCESS(RtlUnicodeStringToInteger(&id, 10, &serialNo)))
                serialNo = kUnknownChild;
            ExFreePool(reinterpret_cast<PVOID>(result.Information));
        }
    }
    ObDereferenceObject(top);
    return serialNo;
}

void LogRequest(FunctionExtension *function, const char *what) {
    DbgPrint("TestFunc: child %u %s\n", function->SerialNo, what);
}

void SetInterface(FunctionExtension *function, BOOLEAN enable) {
    if (function->InterfaceEnabled != enable &&
        NT_SUCCESS(IoSetDeviceInterfaceState(&function->InterfaceName, enable)))
        function->InterfaceEnabled = enable;
}

// ---------------------------------------------------------------------------------------------
// Plug and Play

NTSTATUS Remove(FunctionExtension *function, PIRP irp) {
    SetInterface(function, FALSE);
    NTSTATUS status = SucceedAndPassDown(function->Lower, irp);
    IoDetachDevice(function->Lower);
    RtlFreeUnicodeString(&function->InterfaceName);
    IoDeleteDevice(function->Self);
    return status;
}

NTSTATUS Pnp(FunctionExtension *function, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
            status = ForwardAndWait(function->Lower, irp);
            if (NT_SUCCESS(status))
                SetInterface(function, TRUE);
            return Complete(irp, status);
        case IRP_MN_QUERY_CAPABILITIES:
            status = ForwardAndWait(function->Lower, irp);
            if (NT_SUCCESS(status))
                testdrv::KeepDeviceStates(&function->Power,
                                          stack->Parameters.DeviceCapabilities.Capabilities);
            return Complete(irp, status, irp->IoStatus.Information);
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            return SucceedAndPassDown(function->Lower, irp);
        case IRP_MN_SURPRISE_REMOVAL:
            SetInterface(function, FALSE);
            return SucceedAndPassDown(function->Lower, irp);
        case IRP_MN_REMOVE_DEVICE:
            return Remove(function, irp);
        default:
            return PassDown(function->Lower, irp);
    }
}

// ---------------------------------------------------------------------------------------------
// Dispatch

DRIVER_ADD_DEVICE AddDevice;
DRIVER_UNLOAD Unload;
DRIVER_DISPATCH DispatchPnp;
DRIVER_DISPATCH DispatchPower;
DRIVER_DISPATCH DispatchOpenClose;
DRIVER_DISPATCH DispatchOther;

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    PAGED_CODE();
    char text[96];
    testdrv::DescribePnp(IoGetCurrentIrpStackLocation(irp), text, sizeof(text));
    LogRequest(X(device), text);
    return Pnp(X(device), irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    char text[64];
    testdrv::DescribePower(IoGetCurrentIrpStackLocation(irp), text, sizeof(text));
    LogRequest(X(device), text);
    return testdrv::DispatchOwnedPower(&X(device)->Power, irp);
}

NTSTATUS DispatchOpenClose(PDEVICE_OBJECT, PIRP irp) {
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchOther(PDEVICE_OBJECT device, PIRP irp) {
    return PassDown(X(device)->Lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PAGED_CODE();
    ULONG serialNo = AskSerialNo(pdo);
    DbgPrint("TestFunc: child %u AddDevice\n", serialNo);
    PDEVICE_OBJECT fdo;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FunctionExtension), nullptr,
                                     FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    FunctionExtension *function = X(fdo);
    RtlZeroMemory(function, sizeof(*function));
    function->Self = fdo;
    function->Pdo = pdo;
    function->SerialNo = serialNo;
    status = IoRegisterDeviceInterface(pdo, &GUID_DEVINTERFACE_TESTFUNC, nullptr,
                                       &function->InterfaceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        return status;
    }
    function->Lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (function->Lower == nullptr) {
        RtlFreeUnicodeString(&function->InterfaceName);
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    testdrv::StartPowerPolicy(&function->Power, fdo, pdo, function->Lower);
    fdo->Flags |= DO_BUFFERED_IO | (function->Lower->Flags & DO_POWER_PAGABLE);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT) {
    PAGED_CODE();
    DbgPrint("TestFunc: DriverUnload\n");
}

} // namespace

#pragma alloc_text(PAGE, AddDevice)
#pragma alloc_text(PAGE, Unload)
#pragma alloc_text(PAGE, DispatchPnp)

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    DbgPrint("TestFunc: DriverEntry\n");
    for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
        DriverObject->MajorFunction[major] = DispatchOther;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = Unload;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpenClose;
    return STATUS_SUCCESS;
}
