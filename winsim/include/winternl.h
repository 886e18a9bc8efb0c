// Native services programs may call directly.
#pragma once

#include <windows.h>

WINSIM_BEGIN_C

// The Win32 error that a status stands for, as the Win32 calls report it.
ULONG WINAPI RtlNtStatusToDosError(NTSTATUS Status);

WINSIM_END_C
