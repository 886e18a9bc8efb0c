// Files and folders on the disk: paths, attributes, creation and deletion.
#pragma once

#include <winbase.h>

// Declares the calls that open, flush, query, create and delete files and folders, with the wide
// versions mapped to their plain names when UNICODE is defined.
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

WINSIM_BEGIN_C

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WINAPI FlushFileBuffers(HANDLE hFile);
DWORD WINAPI QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax);

// If the buffer is too small, the result is the size needed including the terminator; on success
// it excludes it.
DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                              LPWSTR *lpFilePart);
// Failure is INVALID_FILE_ATTRIBUTES, all bits set, so compare before testing any attribute.
DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);
BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);
BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);

WINSIM_END_C

#ifdef UNICODE
#define GetFullPathName GetFullPathNameW
#define GetFileAttributes GetFileAttributesW
#define DeleteFile DeleteFileW
#define QueryDosDevice QueryDosDeviceW
#define CreateDirectory CreateDirectoryW
#endif
