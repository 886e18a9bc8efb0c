// The console: text written to a program's standard output and error.
#pragma once

#include <winbase.h>

#define ENABLE_PROCESSED_INPUT 0x0001
#define ENABLE_LINE_INPUT 0x0002
#define ENABLE_ECHO_INPUT 0x0004
#define ENABLE_PROCESSED_OUTPUT 0x0001
#define ENABLE_WRAP_AT_EOL_OUTPUT 0x0002

WINSIM_BEGIN_C

BOOL WINAPI GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode);

BOOL WINAPI WriteConsoleW(HANDLE hConsoleOutput, const VOID *lpBuffer, DWORD nNumberOfCharsToWrite,
                          LPDWORD lpNumberOfCharsWritten, LPVOID lpReserved);

WINSIM_END_C

#ifdef UNICODE
#define WriteConsole WriteConsoleW
#endif
