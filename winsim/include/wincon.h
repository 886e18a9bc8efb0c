// The console: text written to a program's standard output and error.
#pragma once

#include <winbase.h>

WINSIM_BEGIN_C

BOOL WINAPI WriteConsoleW(HANDLE hConsoleOutput, const VOID *lpBuffer, DWORD nNumberOfCharsToWrite,
                          LPDWORD lpNumberOfCharsWritten, LPVOID lpReserved);

WINSIM_END_C

#ifdef UNICODE
#define WriteConsole WriteConsoleW
#endif
