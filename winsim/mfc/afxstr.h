// CString: the class library's string of UTF-16 characters (CStringW; this library is Unicode
// only). Written against the Win32 calls only.
#pragma once

#include <windows.h>

#include <stdarg.h>

class CStringW {
public:
    CStringW();
    CStringW(const CStringW &other);
    CStringW(LPCWSTR text);
    CStringW(LPCWSTR text, int length);
    CStringW(WCHAR ch, int repeat = 1);
    ~CStringW();

    CStringW &operator=(const CStringW &other);
    CStringW &operator=(LPCWSTR text);
    CStringW &operator=(WCHAR ch);
    CStringW &operator+=(const CStringW &other);
    CStringW &operator+=(LPCWSTR text);
    CStringW &operator+=(WCHAR ch);

    int GetLength() const { return m_nLength; }
    BOOL IsEmpty() const { return m_nLength == 0; }
    void Empty();
    WCHAR GetAt(int index) const;
    WCHAR operator[](int index) const { return GetAt(index); }
    operator LPCWSTR() const { return m_pszData; }
    LPCWSTR GetString() const { return m_pszData; }

    // Ordinal comparison by UTF-16 units; the case-less one folds case as the system does.
    int Compare(LPCWSTR text) const;
    int CompareNoCase(LPCWSTR text) const;

    // printf-style formatting with the Windows conventions (%s is a wide string).
    void Format(LPCWSTR format, ...);
    void FormatV(LPCWSTR format, va_list args);
    void AppendFormat(LPCWSTR format, ...);
    // The string resource of the program's own module; FALSE (the string unchanged) when there
    // is none.
    BOOL LoadString(UINT id);
    BOOL LoadString(HINSTANCE instance, UINT id);

    CStringW Left(int count) const;
    CStringW Mid(int first) const;
    CStringW Mid(int first, int count) const;
    CStringW Right(int count) const;
    int Find(WCHAR ch, int start = 0) const;
    int Find(LPCWSTR sub, int start = 0) const;

    // Room for at least minLength characters and the terminating zero; ReleaseBuffer takes the
    // length written (-1: up to the first zero).
    LPWSTR GetBuffer(int minLength);
    LPWSTR GetBuffer() { return GetBuffer(m_nLength); }
    void ReleaseBuffer(int newLength = -1);

private:
    void Reserve(int capacity);
    void Assign(LPCWSTR text, int length);
    void Append(LPCWSTR text, int length);

    LPWSTR m_pszData;
    int m_nLength;
    int m_nCapacity; // characters, without the terminating zero
};

typedef CStringW CString;

CStringW operator+(const CStringW &left, const CStringW &right);
CStringW operator+(const CStringW &left, LPCWSTR right);
CStringW operator+(LPCWSTR left, const CStringW &right);
CStringW operator+(const CStringW &left, WCHAR right);
bool operator==(const CStringW &left, const CStringW &right);
bool operator==(const CStringW &left, LPCWSTR right);
bool operator!=(const CStringW &left, const CStringW &right);
bool operator!=(const CStringW &left, LPCWSTR right);
bool operator<(const CStringW &left, const CStringW &right);
