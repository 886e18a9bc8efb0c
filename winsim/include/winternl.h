// Native services programs may call directly.
#pragma once

#include <windows.h>

// Also declared by the kernel's headers, which a program may include with this one.
#ifndef WINSIM_IO_STATUS_BLOCK_DEFINED
#define WINSIM_IO_STATUS_BLOCK_DEFINED
typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;
typedef VOID IO_APC_ROUTINE(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);
typedef IO_APC_ROUTINE *PIO_APC_ROUTINE;
#endif

WINSIM_BEGIN_C

// The Win32 error that a status stands for, as the Win32 calls report it.
ULONG WINAPI RtlNtStatusToDosError(NTSTATUS Status);
// The status RtlNtStatusToDosError last translated on this thread: what lies behind the last
// error of a failed call (SetLastError leaves it as it was).
NTSTATUS NTAPI RtlGetLastNtStatus(VOID);

// ntdll's reads and writes (reached through GetProcAddress on "ntdll.dll" as on Windows).
NTSTATUS NTAPI NtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                          PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                          ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);
NTSTATUS NTAPI NtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                           PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                           ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);

WINSIM_END_C
