// Kernel code's opens by name: ZwCreateFile and ZwOpenFile, and the previous mode that tells a
// driver whether the request it serves came from a program or from kernel code.
#include <kernel/contract/iomgr.h>

#include <winsim/departures.h>

namespace {

bool IsDriveLetterPath(const std::u16string &name) {
    for (std::u16string_view prefix : {u"\\??\\", u"\\DosDevices\\", u"\\GLOBAL??\\"})
        if (name.size() >= prefix.size() + 2 && name.compare(0, prefix.size(), prefix) == 0 &&
            name[prefix.size() + 1] == u':')
            return true;
    return false;
}

NTSTATUS OpenByName(PHANDLE handle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes,
                    PIO_STATUS_BLOCK iosb, ULONG shareAccess, ULONG disposition, ULONG options,
                    const char *routine, const void *caller) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    // A null attributes pointer passes here only outside a program's call; inside one it
    // bug-checks, since no OBJ_KERNEL_HANDLE can be found in it.
    winsim::ke::RequireKernelHandle(attributes, routine);
    // Held until return, so code that runs in this thread under OpenDevice sees KernelMode from
    // ExGetPreviousMode even when a program's call is further up the stack.
    winsim::ke::KernelModeCall kernel;
    *handle = nullptr;
    // The handle is already null by now, so this and every later failure leaves the caller with no
    // stale value.
    if (attributes == nullptr || attributes->ObjectName == nullptr ||
        (attributes->Attributes & ~OBJ_VALID_ATTRIBUTES))
        return STATUS_INVALID_PARAMETER;
    std::u16string name = winsim::ke::FromCounted(attributes->ObjectName);
    if (attributes->RootDirectory != nullptr) {
        winsim::Unmodelled(routine, "a name relative to RootDirectory", caller);
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    if (IsDriveLetterPath(name)) {
        winsim::Unmodelled(routine, "a file on a disk (only devices can be opened)", caller);
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    // A device exists or it does not: every disposition that may open an existing one opens it.
    if (disposition != FILE_OPEN && disposition != FILE_OPEN_IF)
        return disposition == FILE_CREATE ? STATUS_OBJECT_NAME_COLLISION : STATUS_ACCESS_DENIED;
    // Either option makes the file synchronous, and such an open must also ask for SYNCHRONIZE, or
    // it fails before OpenDevice is tried.
    bool synchronous = (options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) != 0;
    if (synchronous && !(desiredAccess & SYNCHRONIZE))
        return STATUS_INVALID_PARAMETER;
    // Kernel code opens without an access check unless it asks for the caller's to be made.
    winsim::io::OpenParameters open{
        name,        desiredAccess, shareAccess,
        synchronous, KernelMode,    (attributes->Attributes & OBJ_FORCE_ACCESS_CHECK) != 0};
    PFILE_OBJECT file;
    ACCESS_MASK granted;
    NTSTATUS status = winsim::io::OpenDevice(open, &file, &granted);
    // The status block is optional. FILE_OPENED is right for FILE_OPEN_IF too, because a device is
    // opened and never created here.
    if (iosb != nullptr) {
        iosb->Status = status;
        iosb->Information = NT_SUCCESS(status) ? FILE_OPENED : 0;
    }
    if (!NT_SUCCESS(status))
        return status;
    // OpenDevice's reference keeps the file alive while the flag is set and the handle made.
    // ObInsertHandle adds a reference of its own, so a count of 1 goes to 2 and back to 1 below.
    file->Flags |= FO_HANDLE_CREATED;
    *handle = winsim::ke::ObInsertHandle(file, granted);
    ObfDereferenceObject(file); // the handle holds the file now
    return STATUS_SUCCESS;
}

} // namespace

extern "C" {

POBJECT_TYPE *IoFileObjectType = &winsim::io::FileObjectType;

// Both counters nest. A program's request gives ProgramCalls 1 and KernelCalls 0, so UserMode; a
// Zw call made while serving it raises KernelCalls to 1, so KernelMode until that call returns. A
// thread with no program call is in KernelMode.
KPROCESSOR_MODE ExGetPreviousMode(VOID) {
    const winsim::ke::ThreadState &thread = winsim::ke::Current();
    return thread.ProgramCalls > 0 && thread.KernelCalls == 0 ? UserMode : KernelMode;
}

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength) {
    // Taken here and not in OpenByName, where the return address would lie in this function
    // instead of in the code that called it.
    const void *caller = __builtin_return_address(0);
    // These arguments are reported and then dropped: the open goes on without them. An
    // AllocationSize that points to zero asks for nothing and is not reported.
    if ((AllocationSize != nullptr && AllocationSize->QuadPart != 0) || EaBuffer != nullptr ||
        EaLength != 0 || FileAttributes != 0)
        winsim::Unmodelled("ZwCreateFile", "allocation size, attributes or extended attributes",
                           caller);
    return OpenByName(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, ShareAccess,
                      CreateDisposition, CreateOptions, "ZwCreateFile", caller);
}

NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                    POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                    ULONG ShareAccess, ULONG OpenOptions) {
    return OpenByName(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, ShareAccess,
                      FILE_OPEN, OpenOptions, "ZwOpenFile", __builtin_return_address(0));
}

} // extern "C"
