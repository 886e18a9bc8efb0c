// Programs' files on devices: opens, reads, writes, device controls, overlapped requests and
// their cancellation, as the Win32 calls make them of the I/O manager. Files on the disk and the
// console are reached through the same calls (disk_file.cpp, console.cpp).
#include "files.h"
#include "win32.h"

#include <kernel/contract/iomgr.h>

#include <text/case.h>

#include <winternl.h>

#include <winsim/departures.h>

#include <optional>
#include <string>

using winsim::user::Fail;
using winsim::user::FailWithStatus;

namespace {

// Win32 names device paths "\\.\X" and "\\?\X"; the object manager knows them as "\??\X".
// A drive path "C:\..." lives under "\??\" as well.
std::u16string NtPath(const char16_t *path) {
    std::u16string_view p(path);
    if (p.starts_with(u"\\\\.\\") || p.starts_with(u"\\\\?\\"))
        p.remove_prefix(4);
    return u"\\??\\" + std::u16string(p);
}

bool IsDrive(std::u16string_view p) {
    return p.size() >= 2 && p[1] == u':' &&
           ((p[0] >= u'a' && p[0] <= u'z') || (p[0] >= u'A' && p[0] <= u'Z'));
}

// Whether a program's path names a device rather than a file on the disk: "\\.\X", "\\?\X"
// unless X is a drive path, and the serial and parallel ports' bare names ("COM1", "lpt2").
bool IsDevicePath(std::u16string_view p) {
    if (p.starts_with(u"\\\\.\\"))
        return true;
    if (p.starts_with(u"\\\\?\\"))
        return !IsDrive(p.substr(4));
    return p.size() == 4 && p[3] >= u'1' && p[3] <= u'9' &&
           (winsim::text::StartsWithNoCase(p, u"COM") || winsim::text::StartsWithNoCase(p, u"LPT"));
}

PFILE_OBJECT ReferenceFile(HANDLE handle, ACCESS_MASK *granted) {
    return static_cast<PFILE_OBJECT>(
        winsim::user::ReferenceHandle(handle, winsim::io::FileObjectType, granted));
}

HANDLE EventHandleOf(const OVERLAPPED *overlapped) {
    // The low bit only asks that completion not be posted to a completion port.
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) & ~1ull);
}

// Sends a read, write or device control on a program's handle. With an OVERLAPPED the request
// reports through it and may stay pending; without one the call returns when the request is
// done. A read or write on a handle opened for overlapped I/O has no file position to start
// from: it needs an OVERLAPPED (a device control waits on the handle instead).
BOOL Transfer(HANDLE handle, winsim::io::FileRequest request, LPDWORD bytes,
              LPOVERLAPPED overlapped, NTSTATUS *final = nullptr) {
    if (bytes)
        *bytes = 0;
    if (overlapped == nullptr && bytes == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    ACCESS_MASK granted = 0;
    PFILE_OBJECT file = ReferenceFile(handle, &granted);
    if (file == nullptr)
        return FALSE;
    if (overlapped == nullptr && (request.Major == IRP_MJ_READ || request.Major == IRP_MJ_WRITE) &&
        !(__atomic_load_n(&file->Flags, __ATOMIC_RELAXED) & FO_SYNCHRONOUS_IO)) {
        ObfDereferenceObject(file);
        return Fail(ERROR_INVALID_PARAMETER);
    }

    IO_STATUS_BLOCK iosb{};
    KEVENT done;
    PKEVENT event = nullptr;
    request.RequestorMode = UserMode;
    if (overlapped) {
        request.ByteOffset =
            static_cast<LONGLONG>(overlapped->OffsetHigh) << 32 | overlapped->Offset;
        request.UserIosb = reinterpret_cast<PIO_STATUS_BLOCK>(&overlapped->Internal);
        overlapped->Internal = STATUS_PENDING;
        if (HANDLE h = EventHandleOf(overlapped)) {
            event = static_cast<PKEVENT>(winsim::user::ReferenceHandle(h, *ExEventObjectType));
            if (event == nullptr) {
                ObfDereferenceObject(file);
                return FALSE;
            }
            KeClearEvent(event);
        }
    } else {
        request.ByteOffset = file->CurrentByteOffset.QuadPart;
        request.UserIosb = &iosb;
        if (!(__atomic_load_n(&file->Flags, __ATOMIC_RELAXED) & FO_SYNCHRONOUS_IO)) {
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            event = &done;
        }
    }
    request.UserEvent = event;
    request.UserEventIsObject = overlapped && event;
    // Each request starts with the file's event cleared: a wait on the handle is for this one.
    KeClearEvent(&file->Event);
    NTSTATUS status;
    {
        winsim::ke::ProgramContext context;
        status = winsim::io::SendFileRequest(file, granted, request);
    }
    if (status == STATUS_PENDING && overlapped == nullptr) {
        KeWaitForSingleObject(&done, UserRequest, UserMode, FALSE, nullptr);
        status = iosb.Status;
    }
    // A pending request holds its own reference on the event until it completes.
    if (overlapped && event)
        ObfDereferenceObject(event);
    ObfDereferenceObject(file);

    if (final)
        *final = status;
    // Warnings fail the call but still report the bytes transferred (ERROR_MORE_DATA).
    if (bytes && !NT_ERROR(status) && status != STATUS_PENDING)
        *bytes = static_cast<DWORD>(overlapped ? overlapped->InternalHigh : iosb.Information);
    if (!NT_SUCCESS(status) || status == STATUS_PENDING)
        return FailWithStatus(status);
    return TRUE;
}

// ReadFileEx's and WriteFileEx's user APC: the completion routine, told the outcome the
// request left in the OVERLAPPED its status block is part of (a warning is no error).
VOID RunCompletionRoutine(PVOID routine, PIO_STATUS_BLOCK iosb, ULONG) {
    auto *overlapped = reinterpret_cast<LPOVERLAPPED>(iosb);
    auto status = static_cast<NTSTATUS>(overlapped->Internal);
    DWORD error = NT_ERROR(status) ? RtlNtStatusToDosError(status) : ERROR_SUCCESS;
    reinterpret_cast<LPOVERLAPPED_COMPLETION_ROUTINE>(routine)(
        error, static_cast<DWORD>(overlapped->InternalHigh), overlapped);
}

void RunDiskCompletion(PVOID routine, PVOID overlapped, PVOID) {
    RunCompletionRoutine(routine, static_cast<PIO_STATUS_BLOCK>(overlapped), 0);
}

// ReadFileEx and WriteFileEx: an overlapped request whose completion routine runs as a user APC
// of the calling thread at its next alertable wait; the OVERLAPPED's event is the program's.
BOOL TransferEx(HANDLE handle, bool write, void *buffer, DWORD length, LPOVERLAPPED overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    if (overlapped == nullptr || routine == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // Disk files complete at once: the routine is queued as a device request's would be.
    HANDLE event = overlapped->hEvent;
    overlapped->hEvent = nullptr;
    std::optional<BOOL> disk =
        winsim::user::DiskTransfer(handle, write, buffer, length, nullptr, overlapped);
    overlapped->hEvent = event;
    if (disk) {
        if (*disk)
            winsim::ke::QueueUserApc(KeGetCurrentThread(), RunDiskCompletion,
                                     reinterpret_cast<PVOID>(routine), overlapped, nullptr);
        return *disk;
    }
    winsim::io::FileRequest request = winsim::io::TransferRequest(write, buffer, length);
    request.ApcRoutine = RunCompletionRoutine;
    request.ApcContext = reinterpret_cast<PVOID>(routine);
    LONGLONG offset = static_cast<LONGLONG>(overlapped->OffsetHigh) << 32 | overlapped->Offset;
    overlapped->Internal = STATUS_PENDING;
    overlapped->InternalHigh = 0;
    NTSTATUS status = winsim::user::SendOnHandle(
        handle, request, nullptr, reinterpret_cast<PIO_STATUS_BLOCK>(&overlapped->Internal),
        &offset);
    if (NT_ERROR(status))
        return FailWithStatus(status);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace

namespace winsim::user {

std::optional<bool> IsSynchronousFile(HANDLE handle) {
    PFILE_OBJECT file = ReferenceFile(handle, nullptr);
    if (file == nullptr)
        return std::nullopt;
    bool synchronous = (__atomic_load_n(&file->Flags, __ATOMIC_RELAXED) & FO_SYNCHRONOUS_IO) != 0;
    ObfDereferenceObject(file);
    return synchronous;
}

NTSTATUS SendOnHandle(HANDLE handle, io::FileRequest request, HANDLE eventHandle,
                      PIO_STATUS_BLOCK iosb, const LONGLONG *offset) {
    ACCESS_MASK granted = 0;
    PFILE_OBJECT file = ReferenceFile(handle, &granted);
    if (file == nullptr)
        return STATUS_INVALID_HANDLE;
    PKEVENT event = nullptr;
    if (eventHandle != nullptr) {
        event = static_cast<PKEVENT>(ReferenceHandle(eventHandle, *ExEventObjectType));
        if (event == nullptr) {
            ObfDereferenceObject(file);
            return STATUS_INVALID_HANDLE;
        }
        KeClearEvent(event);
    }
    request.RequestorMode = UserMode;
    request.ByteOffset = offset ? *offset : file->CurrentByteOffset.QuadPart;
    request.UserIosb = iosb;
    request.UserEvent = event;
    request.UserEventIsObject = event != nullptr;
    KeClearEvent(&file->Event);
    NTSTATUS status;
    {
        ke::ProgramContext context;
        status = io::SendFileRequest(file, granted, request);
    }
    if (event)
        ObfDereferenceObject(event);
    ObfDereferenceObject(file);
    return status;
}

} // namespace winsim::user

extern "C" {

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    if (lpFileName == nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The name is in the ANSI code page, as every A call takes its text.
    int length = MultiByteToWideChar(CP_ACP, 0, lpFileName, -1, nullptr, 0);
    if (length == 0)
        return INVALID_HANDLE_VALUE;
    std::u16string wide(static_cast<size_t>(length), u'\0');
    MultiByteToWideChar(CP_ACP, 0, lpFileName, -1, reinterpret_cast<LPWSTR>(wide.data()), length);
    return CreateFileW(reinterpret_cast<LPCWSTR>(wide.c_str()), dwDesiredAccess, dwShareMode,
                       lpSecurityAttributes, dwCreationDisposition, dwFlagsAndAttributes,
                       hTemplateFile);
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    if (winsim::user::IsConsoleHandle(hFile))
        return TRUE;
    if (auto done = winsim::user::DiskFlush(hFile))
        return *done;
    winsim::io::FileRequest request{};
    request.Major = IRP_MJ_FLUSH_BUFFERS;
    DWORD bytes = 0;
    return Transfer(hFile, request, &bytes, nullptr);
}

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    if (lpFileName == nullptr || dwCreationDisposition < CREATE_NEW ||
        dwCreationDisposition > TRUNCATE_EXISTING) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const void *caller = __builtin_return_address(0);
    if (lpSecurityAttributes != nullptr)
        winsim::Unmodelled("CreateFileW", "security attributes (default security, no inheritance)",
                           caller);
    if (hTemplateFile != nullptr)
        winsim::Unmodelled("CreateFileW", "a template file", caller);
    auto *name = reinterpret_cast<const char16_t *>(lpFileName);
    if (!IsDevicePath(name))
        return winsim::user::CreateDiskFile(name, dwDesiredAccess, dwShareMode,
                                            dwCreationDisposition, dwFlagsAndAttributes);
    if (dwFlagsAndAttributes & ~(FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL))
        winsim::Unmodelled("CreateFileW", "flags other than FILE_FLAG_OVERLAPPED on a device",
                           caller);
    winsim::io::OpenParameters open;
    open.Path = NtPath(name);
    // Every Win32 open may wait on the handle and read its attributes.
    open.DesiredAccess = dwDesiredAccess | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
    open.ShareAccess = dwShareMode;
    open.Synchronous = !(dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED);
    open.RequestorMode = UserMode;
    open.CheckAccess = true;
    PFILE_OBJECT file = nullptr;
    ACCESS_MASK granted = 0;
    NTSTATUS status;
    {
        winsim::ke::ProgramContext context;
        status = winsim::io::OpenDevice(open, &file, &granted);
    }
    if (!NT_SUCCESS(status)) {
        FailWithStatus(status);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = winsim::ke::ObInsertHandle(file, granted, false);
    ObfDereferenceObject(file); // the handle keeps it
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    if (winsim::user::IsConsoleHandle(hFile))
        return winsim::user::ConsoleTransfer(hFile, false, lpBuffer, nNumberOfBytesToRead,
                                             lpNumberOfBytesRead);
    if (auto done = winsim::user::DiskTransfer(hFile, false, lpBuffer, nNumberOfBytesToRead,
                                               lpNumberOfBytesRead, lpOverlapped))
        return *done;
    winsim::io::FileRequest request =
        winsim::io::TransferRequest(false, lpBuffer, nNumberOfBytesToRead);
    NTSTATUS status = STATUS_SUCCESS;
    if (Transfer(hFile, request, lpNumberOfBytesRead, lpOverlapped, &status))
        return TRUE;
    // A synchronous read at the end of a file succeeds with no bytes.
    if (status == STATUS_END_OF_FILE && lpOverlapped == nullptr) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    return FALSE;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    if (winsim::user::IsConsoleHandle(hFile))
        return winsim::user::ConsoleTransfer(hFile, true, const_cast<LPVOID>(lpBuffer),
                                             nNumberOfBytesToWrite, lpNumberOfBytesWritten);
    if (auto done =
            winsim::user::DiskTransfer(hFile, true, const_cast<LPVOID>(lpBuffer),
                                       nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped))
        return *done;
    winsim::io::FileRequest request =
        winsim::io::TransferRequest(true, const_cast<LPVOID>(lpBuffer), nNumberOfBytesToWrite);
    return Transfer(hFile, request, lpNumberOfBytesWritten, lpOverlapped);
}

BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                       LPOVERLAPPED lpOverlapped,
                       LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    return TransferEx(hFile, false, lpBuffer, nNumberOfBytesToRead, lpOverlapped,
                      lpCompletionRoutine);
}

BOOL WINAPI WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                        LPOVERLAPPED lpOverlapped,
                        LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    return TransferEx(hFile, true, const_cast<LPVOID>(lpBuffer), nNumberOfBytesToWrite,
                      lpOverlapped, lpCompletionRoutine);
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
    winsim::io::FileRequest request{};
    request.Major = IRP_MJ_DEVICE_CONTROL;
    request.IoControlCode = dwIoControlCode;
    request.InputBuffer = lpInBuffer;
    request.InputLength = nInBufferSize;
    request.OutputBuffer = lpOutBuffer;
    request.OutputLength = nOutBufferSize;
    return Transfer(hDevice, request, lpBytesReturned, lpOverlapped);
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    return GetOverlappedResultEx(hFile, lpOverlapped, lpNumberOfBytesTransferred,
                                 bWait ? INFINITE : 0, FALSE);
}

BOOL WINAPI GetOverlappedResultEx(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                  LPDWORD lpNumberOfBytesTransferred, DWORD dwMilliseconds,
                                  BOOL bAlertable) {
    if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // Completion writes the status last; it is read without a lock, as on Windows.
    auto status = [&] {
        return static_cast<NTSTATUS>(__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE));
    };
    if (status() == STATUS_PENDING) {
        if (dwMilliseconds == 0 && !bAlertable)
            return Fail(ERROR_IO_INCOMPLETE);
        HANDLE event = EventHandleOf(lpOverlapped);
        DWORD waited = WaitForSingleObjectEx(event ? event : hFile, dwMilliseconds, bAlertable);
        if (waited == WAIT_FAILED)
            return FALSE;
        // A user APC the wait ran ends it before the request does.
        if (waited == WAIT_IO_COMPLETION)
            return Fail(WAIT_IO_COMPLETION);
        if (waited == WAIT_TIMEOUT)
            return Fail(dwMilliseconds == 0 ? ERROR_IO_INCOMPLETE : WAIT_TIMEOUT);
    }
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    if (!NT_SUCCESS(status()))
        return FailWithStatus(status());
    return TRUE;
}

BOOL WINAPI CancelIo(HANDLE hFile) {
    PFILE_OBJECT file = ReferenceFile(hFile, nullptr);
    if (file == nullptr)
        return FALSE;
    winsim::io::CancelFileRequests(file, KeGetCurrentThread(), nullptr);
    ObfDereferenceObject(file);
    return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    PFILE_OBJECT file = ReferenceFile(hFile, nullptr);
    if (file == nullptr)
        return FALSE;
    size_t found = winsim::io::CancelFileRequests(
        file, nullptr,
        lpOverlapped ? reinterpret_cast<PIO_STATUS_BLOCK>(&lpOverlapped->Internal) : nullptr);
    ObfDereferenceObject(file);
    return found ? TRUE : Fail(ERROR_NOT_FOUND);
}

} // extern "C"
