// The kernel services documented for file system and filter drivers, beyond those of ntddk.h.
#pragma once

#include <ntddk.h>

WINSIM_BEGIN_C

NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);

WINSIM_END_C
