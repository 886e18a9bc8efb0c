// Waits and delays of programs' threads.
#pragma once

#include <winbase.h>

// Declares waits on one or several handles and a plain sleep, with times in milliseconds; a
// multiple wait takes at most this many handles, so larger sets must be split.
#define MAXIMUM_WAIT_OBJECTS 64

WINSIM_BEGIN_C

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds);
DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                                      DWORD dwMilliseconds, BOOL bAlertable);
VOID WINAPI Sleep(DWORD dwMilliseconds);
DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable);

WINSIM_END_C
