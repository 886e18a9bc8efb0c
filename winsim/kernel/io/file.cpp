// Opens of devices and the file objects they make: the create request, the cleanup request at
// a file's last handle and the close request at its last reference.
#include <kernel/contract/device.h>

#include <winsim/io.h>

#include <atomic>
#include <cstring>

using winsim::BugCheck;

namespace {

using namespace winsim::io;

constexpr CSHORT kIoTypeFile = 5;

// The file object and what the I/O manager keeps with it; the file name's text follows.
struct FileBody {
    FILE_OBJECT File;
    bool Opened; // the create request succeeded: cleanup and close are owed to the driver
};

void CloseFile(void *body);
void DeleteFile(void *body);

_OBJECT_TYPE g_fileType{"File", CloseFile, DeleteFile, {0}};

std::atomic<LastOpenHook> g_lastOpenHook{nullptr};

// Cleanup and close cannot fail: their IRPs come from the system's reserve.
void SendFileIrp(PFILE_OBJECT file, UCHAR major) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
    PIRP irp = AllocateSystemIrp(top->StackSize);
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->RequestorMode = KernelMode;
    irp->Flags = IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    SendAndWait(top, irp);
    ObfDereferenceObject(top);
}

void Cleanup(PFILE_OBJECT file) {
    SendFileIrp(file, IRP_MJ_CLEANUP);
    __atomic_or_fetch(&file->Flags, FO_CLEANUP_COMPLETE, __ATOMIC_SEQ_CST);
}

// Releases what an open holds on the device it reached: its place in the exclusive count and
// its reference.
void ReleaseOpen(PDEVICE_OBJECT device) {
    bool last;
    {
        std::lock_guard guard(DatabaseLock());
        last = --device->ReferenceCount == 0;
    }
    // A surprise-removed device gets its remove request once its last open is gone.
    if (last)
        if (LastOpenHook hook = g_lastOpenHook.load())
            hook(device);
    ObfDereferenceObject(device);
}

// The last handle is closed.
void CloseFile(void *body) {
    auto *f = static_cast<FileBody *>(body);
    if (f->Opened)
        Cleanup(&f->File);
}

// The last reference is gone: every request on the file has completed, as each holds one. A
// file object that never had a handle gets its cleanup now.
void DeleteFile(void *body) {
    auto *f = static_cast<FileBody *>(body);
    PFILE_OBJECT file = &f->File;
    if (f->Opened) {
        if (!(file->Flags & FO_CLEANUP_COMPLETE))
            Cleanup(file);
        SendFileIrp(file, IRP_MJ_CLOSE);
    }
    ReleaseOpen(file->DeviceObject);
}

// MAXIMUM_ALLOWED stands for everything the device's security may grant.
ACCESS_MASK MapGeneric(ACCESS_MASK desired) {
    if (desired & MAXIMUM_ALLOWED)
        desired = (desired & ~MAXIMUM_ALLOWED) | GENERIC_ALL;
    return winsim::se::MapGeneric(desired, winsim::se::kFileGenericMapping);
}

// The I/O manager's checks on the named device an open reached; the database lock is held. On
// success the open is counted on the device.
NTSTATUS AdmitOpen(PDEVICE_OBJECT device, const OpenParameters &open,
                   const std::u16string &remainder, ACCESS_MASK *granted) {
    _DEVOBJ_EXTENSION *record = device->DeviceObjectExtension;
    if (record->Deleted || (device->Flags & DO_DEVICE_INITIALIZING) ||
        RecordOf(device->DriverObject)->Unloading)
        return STATUS_NO_SUCH_DEVICE;
    if (NTSTATUS refusal = StackBaseLocked(device)->DeviceObjectExtension->OpenRefusal;
        refusal != STATUS_SUCCESS)
        return refusal;
    // A name below the device is left to its driver to check, unless the device asks the I/O
    // manager to check every open against its own descriptor.
    NTSTATUS status = STATUS_SUCCESS;
    if ((open.RequestorMode == UserMode || open.CheckAccess) &&
        (remainder.empty() || (device->Characteristics & FILE_DEVICE_SECURE_OPEN)))
        status =
            winsim::se::AccessCheck(record->Security, winsim::se::CurrentToken(),
                                    open.DesiredAccess, winsim::se::kFileGenericMapping, granted);
    else
        *granted = MapGeneric(open.DesiredAccess);
    if (!NT_SUCCESS(status))
        return status;
    // Exclusivity is the named device's: a flag on a device attached above it has no effect.
    if ((device->Flags & DO_EXCLUSIVE) && device->ReferenceCount != 0)
        return STATUS_ACCESS_DENIED;
    ++device->ReferenceCount;
    ObfReferenceObject(device);
    return STATUS_SUCCESS;
}

PFILE_OBJECT NewFileObject(PDEVICE_OBJECT device, const OpenParameters &open,
                           const std::u16string &name, ACCESS_MASK granted) {
    auto *body = static_cast<FileBody *>(winsim::ke::ObCreateObject(
        FileObjectType, sizeof(FileBody) + (name.size() + 1) * sizeof(WCHAR)));
    if (body == nullptr)
        return nullptr;
    PFILE_OBJECT file = &body->File;
    file->Type = kIoTypeFile;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    file->Flags = open.Synchronous ? FO_SYNCHRONOUS_IO : 0;
    file->ReadAccess = (granted & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
    file->WriteAccess = (granted & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    file->DeleteAccess = (granted & DELETE) != 0;
    auto *text = reinterpret_cast<PWSTR>(body + 1);
    std::memcpy(text, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    file->FileName = {static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                      static_cast<USHORT>((name.size() + 1) * sizeof(WCHAR)), text};
    KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    KeInitializeSpinLock(&file->IrpListLock);
    InitializeListHead(&file->IrpList);
    return file;
}

NTSTATUS SendCreate(PFILE_OBJECT file, const OpenParameters &open) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp != nullptr) {
        irp->Tail.Overlay.OriginalFileObject = file;
        irp->RequestorMode = open.RequestorMode;
        irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_CREATE;
        next->FileObject = file;
        next->Parameters.Create.Options = (FILE_OPEN << 24) | FILE_NON_DIRECTORY_FILE |
                                          (open.Synchronous ? FILE_SYNCHRONOUS_IO_NONALERT : 0);
        next->Parameters.Create.ShareAccess = static_cast<USHORT>(open.ShareAccess);
        status = SendAndWait(top, irp);
    }
    ObfDereferenceObject(top);
    return status;
}

} // namespace

namespace winsim::io {

void SetLastOpenHook(LastOpenHook hook) {
    g_lastOpenHook.store(hook);
}

POBJECT_TYPE FileObjectType = &g_fileType;

NTSTATUS OpenDevice(const OpenParameters &open, PFILE_OBJECT *file, ACCESS_MASK *granted) {
    ke::RequireIrqlAtMost(PASSIVE_LEVEL, "opening a device");
    *file = nullptr;
    *granted = 0;
    PDEVICE_OBJECT device = nullptr;
    std::u16string remainder;
    ACCESS_MASK access = 0;
    {
        std::lock_guard guard(DatabaseLock());
        NTSTATUS status = ResolveDevicePath(open.Path, &device, &remainder);
        if (NT_SUCCESS(status))
            status = AdmitOpen(device, open, remainder, &access);
        if (!NT_SUCCESS(status))
            return status;
    }
    // From here the file object holds what the open took; failing, it releases it without a
    // cleanup or close request, as no driver has seen the file.
    PFILE_OBJECT created = NewFileObject(device, open, remainder, access);
    if (created == nullptr) {
        ReleaseOpen(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = SendCreate(created, open);
    if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(created);
        return status;
    }
    reinterpret_cast<FileBody *>(created)->Opened = true;
    *file = created;
    *granted = access;
    return status;
}

size_t LiveFileObjects() {
    return g_fileType.Live.load();
}

} // namespace winsim::io

extern "C" {

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                  PFILE_OBJECT *FileObject, PDEVICE_OBJECT *DeviceObject) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceObjectPointer");
    OpenParameters open{
        winsim::ke::FromCounted(ObjectName), DesiredAccess, 0, false, KernelMode, false};
    PFILE_OBJECT file;
    ACCESS_MASK granted;
    NTSTATUS status = winsim::io::OpenDevice(open, &file, &granted);
    if (!NT_SUCCESS(status))
        return status;
    // As on Windows, the open makes a handle and closes it again before returning: the driver
    // sees its cleanup request now, and the close request when the caller drops the file.
    file->Flags |= FO_HANDLE_CREATED;
    ZwClose(winsim::ke::ObInsertHandle(file, granted));
    *FileObject = file;
    *DeviceObject = IoGetAttachedDevice(file->DeviceObject);
    return STATUS_SUCCESS;
}

} // extern "C"
