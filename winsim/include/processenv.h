// The process's environment: its current folder and its standard handles.
#pragma once

#include <winbase.h>

// These are selectors for GetStdHandle, not handles. The cast wraps the negative number, so -10 is
// passed as 0xFFFFFFF6; compare against the macro rather than a signed value.
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

WINSIM_BEGIN_C

DWORD WINAPI GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);
BOOL WINAPI SetCurrentDirectoryW(LPCWSTR lpPathName);
HANDLE WINAPI GetStdHandle(DWORD nStdHandle);
BOOL WINAPI SetStdHandle(DWORD nStdHandle, HANDLE hHandle);
LPWSTR WINAPI GetCommandLineW(VOID);

WINSIM_END_C

#ifdef UNICODE
#define GetCurrentDirectory GetCurrentDirectoryW
#define SetCurrentDirectory SetCurrentDirectoryW
#define GetCommandLine GetCommandLineW
#endif
