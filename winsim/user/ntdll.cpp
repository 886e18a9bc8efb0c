// ntdll's reads and writes on programs' handles, and the module ntdll.dll that makes them
// reachable through GetProcAddress.
#include "files.h"
#include "modules.h"
#include "win32.h"

#include <winternl.h>
#include <winsim/departures.h>

#include <optional>

namespace {

// The two offsets that name no position: the end of the file (writes only) and, on a handle
// for synchronous I/O, the file's own position.
constexpr LONGLONG kWriteToEndOfFile = -1;       // FILE_WRITE_TO_END_OF_FILE, high part -1
constexpr LONGLONG kUseFilePointerPosition = -2; // FILE_USE_FILE_POINTER_POSITION, high part -1

NTSTATUS Transfer(HANDLE handle, bool write, HANDLE event, PIO_APC_ROUTINE apcRoutine,
                  PVOID apcContext, PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length,
                  PLARGE_INTEGER byteOffset, PULONG key, const char *call, const void *caller) {
    if (key != nullptr)
        winsim::Unmodelled(call, "a byte-range lock key", caller);
    if (iosb == nullptr)
        return STATUS_ACCESS_VIOLATION;
    // What the I/O manager refuses before any request exists leaves the status block alone.
    std::optional<bool> synchronous = winsim::user::IsSynchronousFile(handle);
    if (!synchronous)
        return STATUS_INVALID_HANDLE;
    const LONGLONG *offset = nullptr;
    LONGLONG given = byteOffset ? byteOffset->QuadPart : 0;
    if (byteOffset && !(*synchronous && given == kUseFilePointerPosition))
        offset = &given;
    if (offset == nullptr && !*synchronous)
        return STATUS_INVALID_PARAMETER; // no file position to work from
    if (offset && *offset < 0 && !(write && *offset == kWriteToEndOfFile))
        return STATUS_INVALID_PARAMETER;
    winsim::io::FileRequest request = winsim::io::TransferRequest(write, buffer, length);
    request.ApcRoutine = apcRoutine;
    request.ApcContext = apcContext;
    return winsim::user::SendOnHandle(handle, request, event, iosb, offset);
}

} // namespace

namespace winsim::user {

std::vector<BuiltinExport> NtdllExports() {
    return {{"NtReadFile", reinterpret_cast<void *>(&NtReadFile)},
            {"NtWriteFile", reinterpret_cast<void *>(&NtWriteFile)},
            {"RtlNtStatusToDosError", reinterpret_cast<void *>(&RtlNtStatusToDosError)},
            {"RtlGetLastNtStatus", reinterpret_cast<void *>(&RtlGetLastNtStatus)}};
}

} // namespace winsim::user

extern "C" {

NTSTATUS NTAPI NtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                          PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                          ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) {
    return Transfer(FileHandle, false, Event, ApcRoutine, ApcContext, IoStatusBlock, Buffer, Length,
                    ByteOffset, Key, "NtReadFile", __builtin_return_address(0));
}

NTSTATUS NTAPI NtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                           PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                           ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) {
    return Transfer(FileHandle, true, Event, ApcRoutine, ApcContext, IoStatusBlock, Buffer, Length,
                    ByteOffset, Key, "NtWriteFile", __builtin_return_address(0));
}

} // extern "C"
