// Where the system lives on the disk.
#pragma once

#include <winbase.h>

// Declares queries for the system's version, uptime and directories. The caller sets
// dwOSVersionInfoSize to the structure's size before passing it to GetVersionExW.
typedef struct _OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;

#define VER_PLATFORM_WIN32_NT 2

WINSIM_BEGIN_C

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);

// The 32-bit millisecond count wraps after about 49.7 days; unsigned subtraction still gives
// correct shorter intervals.
DWORD WINAPI GetTickCount(VOID);
ULONGLONG WINAPI GetTickCount64(VOID);

UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);

WINSIM_END_C

#ifdef UNICODE
#define GetSystemDirectory GetSystemDirectoryW
#define GetWindowsDirectory GetWindowsDirectoryW
#define GetVersionEx GetVersionExW
typedef OSVERSIONINFOW OSVERSIONINFO;
typedef LPOSVERSIONINFOW LPOSVERSIONINFO;
#endif
