// ntdll's reads and writes on programs' handles, and the module ntdll.dll that makes them
// reachable through GetProcAddress.
#include "files.h"
#include "modules.h"
#include "win32.h"

#include <winternl.h>
#include <winsim/departures.h>

namespace {

// Turns NtReadFile and NtWriteFile into one kind of request. Both calls hand their arguments to a
// shared helper, which fills a read or a write request and sends it with SendOnHandle, whose
// status goes back to the program unchanged. A table lists these calls and two status calls by
// name, for programs that look them up at run time. Options that are not modelled are reported,
// and the transfer then goes on without them.
NTSTATUS Transfer(const char *call, HANDLE handle, bool write, HANDLE event,
                  PIO_APC_ROUTINE apcRoutine, PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length,
                  PLARGE_INTEGER byteOffset, PULONG key, const void *caller) {
    if (apcRoutine != nullptr)
        winsim::Unmodelled(call, "an APC routine (no user APC is ever delivered)", caller);
    if (key != nullptr)
        winsim::Unmodelled(call, "a byte-range lock key", caller);
    // Refused before anything is sent, since a transfer reports its result through this block.
    if (iosb == nullptr)
        return STATUS_ACCESS_VIOLATION;
    winsim::io::FileRequest request{};
    if (write) {
        request.Major = IRP_MJ_WRITE;
        request.InputBuffer = buffer;
        request.InputLength = length;
    } else {
        request.Major = IRP_MJ_READ;
        request.OutputBuffer = buffer;
        request.OutputLength = length;
    }
    // A missing offset goes on as null and not as 0, so it stays distinct from a transfer at
    // offset 0.
    LONGLONG offset = byteOffset ? byteOffset->QuadPart : 0;
    return winsim::user::SendOnHandle(handle, request, event, iosb, byteOffset ? &offset : nullptr);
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
    (void)ApcContext;
    // The return address is taken here: inside Transfer it would lie in this function, not in the
    // program's code.
    return Transfer("NtReadFile", FileHandle, false, Event, ApcRoutine, IoStatusBlock, Buffer,
                    Length, ByteOffset, Key, __builtin_return_address(0));
}

NTSTATUS NTAPI NtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                           PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                           ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) {
    (void)ApcContext;
    return Transfer("NtWriteFile", FileHandle, true, Event, ApcRoutine, IoStatusBlock, Buffer,
                    Length, ByteOffset, Key, __builtin_return_address(0));
}

} // extern "C"
