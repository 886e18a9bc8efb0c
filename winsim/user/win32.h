// What the Win32 calls share: last-error reporting and the program's handles.
#pragma once

#include <windows.h>

#include "ke.h"

namespace winsim::user {

// Records the failure as the calling thread's last error; returns FALSE for the caller.
BOOL Fail(DWORD error);
BOOL FailWithStatus(NTSTATUS status);

// References the object behind a program handle when it is of `type` (any type when null);
// otherwise records ERROR_INVALID_HANDLE and returns null.
void *ReferenceHandle(HANDLE handle, POBJECT_TYPE type, ACCESS_MASK *granted = nullptr);

} // namespace winsim::user
