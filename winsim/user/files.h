// What the Win32 file calls share beyond the I/O manager's devices: files on the simulated disk
// and the console's standard handles. ReadFile, WriteFile and CloseHandle reach them through
// these.
#pragma once

#include <windows.h>

#include <kernel/contract/iomgr.h>

#include <optional>

namespace winsim::user {

// Opens a file on the disk for CreateFileW (a path that names no device).
HANDLE CreateDiskFile(const char16_t *path, DWORD desiredAccess, DWORD shareMode, DWORD disposition,
                      DWORD flagsAndAttributes);

// Reads or writes a disk file at its position (or the OVERLAPPED's offset, completing at once);
// nothing when the handle is not a disk file's, leaving the caller to try the devices.
std::optional<BOOL> DiskTransfer(HANDLE handle, bool write, void *buffer, DWORD length,
                                 LPDWORD transferred, LPOVERLAPPED overlapped);

// FlushFileBuffers of a disk file; nothing when the handle is not a disk file's.
std::optional<BOOL> DiskFlush(HANDLE handle);

// Sends a request on a program's handle as the native calls (NtReadFile, NtWriteFile) do: on a
// synchronous handle it waits and returns the final status; otherwise it may return
// STATUS_PENDING, and completion writes *iosb and signals `event` (or the file). Fails with
// STATUS_INVALID_HANDLE for what is no device's file.
NTSTATUS SendOnHandle(HANDLE handle, io::FileRequest request, HANDLE event, PIO_STATUS_BLOCK iosb,
                      const LONGLONG *offset);

// Whether a device's file was opened for synchronous I/O; nothing (and ERROR_INVALID_HANDLE)
// for what is no device's file.
std::optional<bool> IsSynchronousFile(HANDLE handle);

// The console's standard handles: values no object handle takes.
bool IsConsoleHandle(HANDLE handle);
BOOL ConsoleTransfer(HANDLE handle, bool write, void *buffer, DWORD length, LPDWORD transferred);
BOOL CloseConsoleHandle(HANDLE handle);

} // namespace winsim::user
