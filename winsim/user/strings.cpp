// Programs' string functions. The safe string functions are the kernel's, answering in HRESULTs;
// the lstr functions compare as Windows' default word sort does for letters and digits: case
// does not count first, then a lower-case letter sorts before its capital. Letters are folded
// by the system's upcase table; punctuation keeps its code order, where Windows' linguistic
// sort would put it before letters and digits.
#include "win32.h"

#include <ntstrsafe.h>
#include <strsafe.h>
#include <text/case.h>

namespace {

HRESULT Result(NTSTATUS status) {
    switch (status) {
        case STATUS_SUCCESS:
            return S_OK;
        case STATUS_BUFFER_OVERFLOW:
            return STRSAFE_E_INSUFFICIENT_BUFFER;
        default:
            return STRSAFE_E_INVALID_PARAMETER;
    }
}

int Sign(int value) {
    return value < 0 ? -1 : value > 0 ? 1 : 0;
}

// Compares without case; *caseOrder receives, for strings equal without case, the order their
// first difference in case gives (lower case first).
int CompareNoCase(LPCWSTR a, LPCWSTR b, int *caseOrder) {
    *caseOrder = 0;
    for (;; ++a, ++b) {
        WCHAR x = winsim::text::Upcase(*a), y = winsim::text::Upcase(*b);
        if (x != y)
            return x < y ? -1 : 1;
        if (*a == 0)
            return 0;
        if (*caseOrder == 0 && *a != *b)
            *caseOrder = *a == x ? 1 : -1; // *a is the capital: it sorts after
    }
}

} // namespace

extern "C" {

HRESULT StringCchVPrintfW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszFormat,
                          va_list argList) {
    return Result(RtlStringCchVPrintfW(pszDest, cchDest, pszFormat, argList));
}

HRESULT StringCchVPrintfA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszFormat,
                          va_list argList) {
    return Result(RtlStringCchVPrintfA(pszDest, cchDest, pszFormat, argList));
}

HRESULT StringCbVPrintfW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszFormat,
                         va_list argList) {
    return Result(RtlStringCbVPrintfW(pszDest, cbDest, pszFormat, argList));
}

HRESULT StringCbVPrintfA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszFormat,
                         va_list argList) {
    return Result(RtlStringCbVPrintfA(pszDest, cbDest, pszFormat, argList));
}

HRESULT StringCchPrintfW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    HRESULT result = StringCchVPrintfW(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return result;
}

HRESULT StringCchPrintfA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    HRESULT result = StringCchVPrintfA(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return result;
}

HRESULT StringCbPrintfW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    HRESULT result = StringCbVPrintfW(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return result;
}

HRESULT StringCbPrintfA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    HRESULT result = StringCbVPrintfA(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return result;
}

HRESULT StringCchCopyW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc) {
    return Result(RtlStringCchCopyW(pszDest, cchDest, pszSrc));
}

HRESULT StringCchCopyA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszSrc) {
    return Result(RtlStringCchCopyA(pszDest, cchDest, pszSrc));
}

HRESULT StringCbCopyW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszSrc) {
    return Result(RtlStringCbCopyW(pszDest, cbDest, pszSrc));
}

HRESULT StringCbCopyA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszSrc) {
    return Result(RtlStringCbCopyA(pszDest, cbDest, pszSrc));
}

HRESULT StringCchCopyNW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc,
                        size_t cchToCopy) {
    return Result(RtlStringCchCopyNW(pszDest, cchDest, pszSrc, cchToCopy));
}

HRESULT StringCbCopyNW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszSrc,
                       size_t cbToCopy) {
    return Result(RtlStringCbCopyNW(pszDest, cbDest, pszSrc, cbToCopy));
}

HRESULT StringCchCatW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc) {
    return Result(RtlStringCchCatW(pszDest, cchDest, pszSrc));
}

HRESULT StringCchCatA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszSrc) {
    return Result(RtlStringCchCatA(pszDest, cchDest, pszSrc));
}

HRESULT StringCbCatW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszSrc) {
    return Result(RtlStringCbCatW(pszDest, cbDest, pszSrc));
}

HRESULT StringCbCatA(STRSAFE_LPSTR pszDest, size_t cbDest, STRSAFE_LPCSTR pszSrc) {
    return Result(RtlStringCbCatA(pszDest, cbDest, pszSrc));
}

HRESULT StringCchLengthW(STRSAFE_LPCWSTR psz, size_t cchMax, size_t *pcchLength) {
    return Result(RtlStringCchLengthW(psz, cchMax, pcchLength));
}

HRESULT StringCchLengthA(STRSAFE_LPCSTR psz, size_t cchMax, size_t *pcchLength) {
    return Result(RtlStringCchLengthA(psz, cchMax, pcchLength));
}

HRESULT StringCbLengthW(STRSAFE_LPCWSTR psz, size_t cbMax, size_t *pcbLength) {
    return Result(RtlStringCbLengthW(psz, cbMax, pcbLength));
}

HRESULT StringCbLengthA(STRSAFE_LPCSTR psz, size_t cbMax, size_t *pcbLength) {
    return Result(RtlStringCbLengthA(psz, cbMax, pcbLength));
}

int WINAPI lstrlenW(LPCWSTR lpString) {
    int n = 0;
    if (lpString != nullptr)
        while (lpString[n] != 0)
            ++n;
    return n;
}

// A null string sorts before every other, as an empty one would. Departure from Windows: the
// order is that of the UTF-16 units after folding names' case, not the user locale's linguistic
// order (the callers here compare IDs and names, where the two agree for ASCII).
int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2) {
    if (lpString1 == nullptr || lpString2 == nullptr)
        return Sign((lpString1 != nullptr) - (lpString2 != nullptr));
    int caseOrder;
    int order = CompareNoCase(lpString1, lpString2, &caseOrder);
    return order != 0 ? order : caseOrder;
}

int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2) {
    if (lpString1 == nullptr || lpString2 == nullptr)
        return Sign((lpString1 != nullptr) - (lpString2 != nullptr));
    int caseOrder;
    return CompareNoCase(lpString1, lpString2, &caseOrder);
}

LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength) {
    if (lpString1 == nullptr || lpString2 == nullptr)
        return nullptr;
    if (iMaxLength <= 0)
        return lpString1;
    int i = 0;
    for (; i < iMaxLength - 1 && lpString2[i] != 0; ++i)
        lpString1[i] = lpString2[i];
    lpString1[i] = 0;
    return lpString1;
}

} // extern "C"
