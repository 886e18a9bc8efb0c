// Programs' safe string functions: every result fits its buffer and ends with a NUL. Sizes are
// in characters for the Cch forms and in bytes for the Cb forms. A buffer of size 0 or beyond
// STRSAFE_MAX_CCH characters gives STRSAFE_E_INVALID_PARAMETER; text that does not fit is cut,
// still terminated, and STRSAFE_E_INSUFFICIENT_BUFFER returned. Formats follow the Microsoft
// printf conventions (%s wide in a wide format, %hs narrow, %I64x...).
#pragma once

#include <winerror.h>
#include <winnt.h>
#include <stdarg.h>

// Declares bounded formatting, copying, appending and measuring of wide and narrow strings, with
// failure reported through an HRESULT. A call names the whole size of its destination, so a
// builder can chain copy, append and print on one buffer while passing the same size. The
// unsuffixed names at the end pick the W or A form by UNICODE; the CopyN names map under UNICODE
// alone, as just their wide forms are declared.
#define STRSAFE_MAX_CCH 2147483647
// The set top bit makes FAILED() true even though the buffer then holds usable, shortened text;
// the low word is Win32 error 122 (0x7A).
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)
#define STRSAFE_E_END_OF_FILE ((HRESULT)0x80070026L)

typedef const WCHAR *STRSAFE_LPCWSTR;
typedef WCHAR *STRSAFE_LPWSTR;
typedef const char *STRSAFE_LPCSTR;
typedef char *STRSAFE_LPSTR;

WINSIM_BEGIN_C

HRESULT StringCchPrintfW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszFormat, ...);
HRESULT StringCchPrintfA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszFormat, ...);
// With two-byte WCHARs a 64-character buffer is 128 here and 64 in the Cch form; sizeof belongs to
// this form.
HRESULT StringCbPrintfW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszFormat, ...);
HRESULT StringCbPrintfA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszFormat, ...);
// The caller runs va_start and va_end, and must not reuse argList after the call without
// restarting it.
HRESULT StringCchVPrintfW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszFormat,
                          va_list argList);
HRESULT StringCchVPrintfA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszFormat,
                          va_list argList);
HRESULT StringCbVPrintfW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszFormat,
                         va_list argList);
HRESULT StringCbVPrintfA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszFormat,
                         va_list argList);

HRESULT StringCchCopyW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc);
HRESULT StringCchCopyA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszSrc);
HRESULT StringCbCopyW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszSrc);
HRESULT StringCbCopyA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszSrc);
// cchToCopy limits what is read from the source; the terminator needs room besides, so copying 5
// characters takes a cchDest of at least 6.
HRESULT StringCchCopyNW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc,
                        size_t cchToCopy);
HRESULT StringCbCopyNW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszSrc,
                       size_t cbToCopy);

// cchDest is the size of the whole buffer, not the space left: 10 with "abc" already in it leaves
// room for 6 more characters and the NUL. The destination must already be terminated.
HRESULT StringCchCatW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc);
HRESULT StringCchCatA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszSrc);
HRESULT StringCbCatW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszSrc);
HRESULT StringCbCatA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszSrc);

// cchMax counts the NUL but the result does not: "abc" needs a cchMax of 4 and gives 3.
HRESULT StringCchLengthW(STRSAFE_LPCWSTR psz, size_t cchMax, size_t *pcchLength);
HRESULT StringCchLengthA(STRSAFE_LPCSTR psz, size_t cchMax, size_t *pcchLength);
HRESULT StringCbLengthW(STRSAFE_LPCWSTR psz, size_t cbMax, size_t *pcbLength);
HRESULT StringCbLengthA(STRSAFE_LPCSTR psz, size_t cbMax, size_t *pcbLength);

WINSIM_END_C

#ifdef UNICODE
#define StringCchPrintf StringCchPrintfW
#define StringCbPrintf StringCbPrintfW
#define StringCchVPrintf StringCchVPrintfW
#define StringCbVPrintf StringCbVPrintfW
#define StringCchCopy StringCchCopyW
#define StringCbCopy StringCbCopyW
#define StringCchCopyN StringCchCopyNW
#define StringCbCopyN StringCbCopyNW
#define StringCchCat StringCchCatW
#define StringCbCat StringCbCatW
#define StringCchLength StringCchLengthW
#define StringCbLength StringCbLengthW
#else
#define StringCchPrintf StringCchPrintfA
#define StringCbPrintf StringCbPrintfA
#define StringCchVPrintf StringCchVPrintfA
#define StringCbVPrintf StringCbVPrintfA
#define StringCchCopy StringCchCopyA
#define StringCbCopy StringCbCopyA
#define StringCchCat StringCchCatA
#define StringCbCat StringCbCatA
#define StringCchLength StringCchLengthA
#define StringCbLength StringCbLengthA
#endif
