// What the Win32 calls share: last-error reporting and the program's handles.
#pragma once

#include <windows.h>

#include <kernel/contract/ke.h>

namespace winsim::user {

// Records the failure as the calling thread's last error; returns FALSE for the caller.
BOOL Fail(DWORD error);
BOOL FailWithStatus(NTSTATUS status);

// References the object behind a program handle when it is of `type` (any type when null);
// otherwise records ERROR_INVALID_HANDLE and returns null.
void *ReferenceHandle(HANDLE handle, POBJECT_TYPE type, ACCESS_MASK *granted = nullptr);

// References what a program waits for behind a handle (an event, a thread, a file's event);
// *body is the referenced object to release. Null with the last error set (ERROR_INVALID_HANDLE,
// or ERROR_ACCESS_DENIED for a handle without SYNCHRONIZE).
PVOID ReferenceWaitable(HANDLE handle, void **body);

// Process objects: a process handle is waited on through the event its end signals.
extern POBJECT_TYPE ProcessObjectType;
PVOID ProcessWaitable(void *body);

// A wait's time-out in milliseconds as the kernel takes it; null for INFINITE.
PLARGE_INTEGER WaitTimeout(DWORD milliseconds, LARGE_INTEGER *storage);
// WaitForMultipleObjectsEx: the handles' objects waited for, alertably when asked.
DWORD WaitForHandles(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds,
                     BOOL alertable);

} // namespace winsim::user
