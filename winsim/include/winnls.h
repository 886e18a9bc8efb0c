// Code pages and the conversions between them and UTF-16.
#pragma once

#include <winbase.h>

// Values 0 to 3 pick a code page by its role on the machine or thread, while the larger ones name
// a fixed page, so only the latter mean the same on every system.
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_SYMBOL 42
#define CP_UTF7 65000
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

// These bits belong to WideCharToMultiByte and the MB_ bits to MultiByteToWideChar. The two sets
// don't line up: rejecting invalid input is 0x08 in one and 0x80 in the other.
#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_COMPOSITECHECK 0x00000200
#define WC_NO_BEST_FIT_CHARS 0x00000400

typedef DWORD LCID; // the same type as <ntdef.h>'s
// Equals LANG_SYSTEM_DEFAULT: sublanguage 2 shifted left by 10 gives 0x0800.
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_USER_DEFAULT 0x0400

#define DATE_SHORTDATE 0x00000001
#define DATE_LONGDATE 0x00000002

WINSIM_BEGIN_C

UINT WINAPI GetACP(VOID);
UINT WINAPI GetOEMCP(VOID);
// Lengths prefixed cb count bytes and those prefixed cch count UTF-16 units.
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar);

int WINAPI GetDateFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME *lpDate, LPCWSTR lpFormat,
                          LPWSTR lpDateStr, int cchDate);

WINSIM_END_C
