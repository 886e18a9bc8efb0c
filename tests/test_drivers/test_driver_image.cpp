// A small driver built as its own image, as drivers ship: one named device with a DOS name,
// opened and closed by tests. What its service is called selects a fault to show the verifier:
//   TestDriverLeavesDevice  its unload routine forgets the device;
//   TestDriverLeaksPool     its unload routine forgets its copy of the registry path;
//   TestDriverFails         DriverEntry fails (after cleaning up after itself);
//   TestDriverLeavesLink    its unload routine forgets the DOS name;
//   TestDriverLeavesIrp     DriverEntry sends \Device\TestDriverTarget an IRP with a completion
//                           routine, and the unload routine does not wait for it.
#include <ntddk.h>

namespace {

constexpr ULONG kTag = 'tseT'; // "Test"

UNICODE_STRING g_registryPath;
PDEVICE_OBJECT g_device;
bool g_leaveDevice;
bool g_leakPool;
bool g_leaveLink;
PFILE_OBJECT g_target;

bool ServiceIs(PCUNICODE_STRING path, PCWSTR service) {
    UNICODE_STRING tail;
    RtlInitUnicodeString(&tail, service);
    if (path->Length < tail.Length)
        return false;
    UNICODE_STRING end = {tail.Length, tail.Length,
                          path->Buffer + (path->Length - tail.Length) / sizeof(WCHAR)};
    return RtlEqualUnicodeString(&end, &tail, TRUE) &&
           (path->Length == tail.Length || end.Buffer[-1] == L'\\');
}

NTSTATUS Complete(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS TargetDone(PDEVICE_OBJECT, PIRP irp, PVOID) {
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the target an IRP whose completion comes back into this image.
NTSTATUS SendToTarget() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\Device\\TestDriverTarget");
    PDEVICE_OBJECT target;
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &g_target, &target);
    if (!NT_SUCCESS(status))
        return status;
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
    IoSetCompletionRoutine(irp, TargetDone, nullptr, TRUE, TRUE, TRUE);
    IoCallDriver(target, irp);
    return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, L"\\DosDevices\\TestDriver");
    if (!g_leaveLink)
        IoDeleteSymbolicLink(&link);
    if (!g_leaveDevice)
        IoDeleteDevice(g_device);
    if (!g_leakPool)
        ExFreePoolWithTag(g_registryPath.Buffer, kTag);
}

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    g_leaveDevice = ServiceIs(RegistryPath, L"TestDriverLeavesDevice");
    g_leakPool = ServiceIs(RegistryPath, L"TestDriverLeaksPool");
    g_leaveLink = ServiceIs(RegistryPath, L"TestDriverLeavesLink");
    g_registryPath.Buffer =
        static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, RegistryPath->Length, kTag));
    if (g_registryPath.Buffer == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    g_registryPath.MaximumLength = RegistryPath->Length;
    RtlCopyUnicodeString(&g_registryPath, RegistryPath);

    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, L"\\Device\\TestDriver");
    RtlInitUnicodeString(&link, L"\\DosDevices\\TestDriver");
    NTSTATUS status =
        ServiceIs(RegistryPath, L"TestDriverFails")
            ? STATUS_UNSUCCESSFUL
            : IoCreateDevice(DriverObject, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_device);
    if (NT_SUCCESS(status)) {
        status = IoCreateSymbolicLink(&link, &name);
        if (!NT_SUCCESS(status))
            IoDeleteDevice(g_device);
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(g_registryPath.Buffer, kTag);
        return status;
    }
    if (NT_SUCCESS(status) && ServiceIs(RegistryPath, L"TestDriverLeavesIrp"))
        status = SendToTarget();
    DriverObject->MajorFunction[IRP_MJ_CREATE] = Complete;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = Complete;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = Complete;
    DriverObject->DriverUnload = Unload;
    g_device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
