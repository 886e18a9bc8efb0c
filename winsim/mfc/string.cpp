/*
 * Stores wide text in a buffer each string owns alone, so copying a string copies its characters.
 * A new string points at a shared static zero and gets a heap buffer when it first needs room.
 * Assigning, formatting and loading a resource all go through Assign to Append, which has Reserve
 * make room, copies the characters and writes the closing zero. Code that writes into the buffer
 * itself calls GetBuffer first and ReleaseBuffer after, so that the length is set again.
 */
#include "afxstr.h"

#include <strsafe.h>

#include <new>

namespace {

// Stands in for the buffer of strings with capacity 0 and is recognised by its address. It must
// never be deleted, and nothing but a zero may be written to it, since such strings share it.
WCHAR g_emptyString[1] = {0};

int TextLength(LPCWSTR text) {
    return text == nullptr ? 0 : lstrlenW(text);
}

} // namespace

CStringW::CStringW() : m_pszData(g_emptyString), m_nLength(0), m_nCapacity(0) {}

CStringW::CStringW(const CStringW &other) : CStringW() {
    Assign(other.m_pszData, other.m_nLength);
}

CStringW::CStringW(LPCWSTR text) : CStringW() {
    // A resource identifier in place of a text loads that string, as the class library does.
    if (IS_INTRESOURCE(text) && text != nullptr)
        LoadString(static_cast<UINT>(reinterpret_cast<ULONG_PTR>(text)));
    else
        Assign(text, TextLength(text));
}

CStringW::CStringW(LPCWSTR text, int length) : CStringW() {
    Assign(text, length);
}

CStringW::CStringW(WCHAR ch, int repeat) : CStringW() {
    // A zero or negative repeat reserves nothing and skips the loop, leaving an empty string.
    Reserve(repeat);
    for (int i = 0; i < repeat; ++i)
        m_pszData[i] = ch;
    m_nLength = repeat > 0 ? repeat : 0;
    m_pszData[m_nLength] = 0;
}

CStringW::~CStringW() {
    if (m_pszData != g_emptyString)
        delete[] m_pszData;
}

CStringW &CStringW::operator=(const CStringW &other) {
    if (this != &other)
        Assign(other.m_pszData, other.m_nLength);
    return *this;
}

// The two-argument constructor always takes the pointer as text; the one-argument form would take
// a small value for a resource identifier.
CStringW &CStringW::operator=(LPCWSTR text) {
    // The text may lie inside this string's own buffer.
    CStringW copy(text, TextLength(text));
    return *this = copy;
}

CStringW &CStringW::operator=(WCHAR ch) {
    return *this = CStringW(ch);
}

CStringW &CStringW::operator+=(const CStringW &other) {
    // In s += s, growing would free the buffer being read, so the characters come from a copy.
    CStringW copy(other);
    Append(copy.m_pszData, copy.m_nLength);
    return *this;
}

CStringW &CStringW::operator+=(LPCWSTR text) {
    return *this += CStringW(text, TextLength(text));
}

CStringW &CStringW::operator+=(WCHAR ch) {
    Append(&ch, 1);
    return *this;
}

// Sets the length to 0 but keeps the buffer and its capacity for reuse.
void CStringW::Empty() {
    Assign(nullptr, 0);
}

WCHAR CStringW::GetAt(int index) const {
    return index >= 0 && index < m_nLength ? m_pszData[index] : 0;
}

// Orders by the numeric value of the characters, not by language rules, and takes null as empty
// text. It stops at the first zero, so anything after a zero inside the string is not compared.
int CStringW::Compare(LPCWSTR text) const {
    if (text == nullptr)
        text = g_emptyString;
    for (int i = 0;; ++i) {
        if (m_pszData[i] != text[i])
            return m_pszData[i] < text[i] ? -1 : 1;
        if (m_pszData[i] == 0)
            return 0;
    }
}

int CStringW::CompareNoCase(LPCWSTR text) const {
    return lstrcmpiW(m_pszData, text == nullptr ? g_emptyString : text);
}

void CStringW::Format(LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CStringW::AppendFormat(LPCWSTR format, ...) {
    CStringW more;
    va_list args;
    va_start(args, format);
    more.FormatV(format, args);
    va_end(args);
    *this += more;
}

// Tries buffers of 128, 256, 512 characters and so on until the text fits: 300 characters fail
// twice and fit in 512. At the upper limit of 1 << 24 the loop stops and keeps the truncated text.
// Printing goes into a separate string, so the format or an argument may point into this one.
void CStringW::FormatV(LPCWSTR format, va_list args) {
    for (int size = 128;; size *= 2) {
        CStringW result;
        LPWSTR buffer = result.GetBuffer(size);
        va_list copy;
        // Printing uses up an argument list, so every attempt needs its own copy.
        va_copy(copy, args);
        HRESULT hr = StringCchVPrintfW(buffer, size_t(size) + 1, format, copy);
        va_end(copy);
        if (hr == STRSAFE_E_INSUFFICIENT_BUFFER && size < (1 << 24))
            continue;
        result.ReleaseBuffer();
        *this = result;
        return;
    }
}

BOOL CStringW::LoadString(UINT id) {
    return LoadString(GetModuleHandleW(nullptr), id);
}

BOOL CStringW::LoadString(HINSTANCE instance, UINT id) {
    // A zero-sized buffer asks for a pointer to the resource's own text.
    LPCWSTR text = nullptr;
    int length = ::LoadStringW(instance, id, reinterpret_cast<LPWSTR>(&text), 0);
    // A missing string and an empty one both end here, and the old contents stay.
    if (length <= 0 || text == nullptr)
        return FALSE;
    // Text in a string resource has no closing zero, so the returned length must limit the copy.
    Assign(text, length);
    return TRUE;
}

CStringW CStringW::Left(int count) const {
    if (count < 0)
        count = 0;
    return CStringW(m_pszData, count < m_nLength ? count : m_nLength);
}

CStringW CStringW::Mid(int first) const {
    return Mid(first, m_nLength);
}

CStringW CStringW::Mid(int first, int count) const {
    if (first < 0)
        first = 0;
    // The start is limited first, so the subtraction below cannot go negative. With length 5,
    // Mid(3, 10) gives the last 2 characters and Mid(9, 1) gives an empty string.
    if (first > m_nLength)
        first = m_nLength;
    if (count < 0)
        count = 0;
    if (count > m_nLength - first)
        count = m_nLength - first;
    return CStringW(m_pszData + first, count);
}

CStringW CStringW::Right(int count) const {
    if (count < 0)
        count = 0;
    if (count > m_nLength)
        count = m_nLength;
    return CStringW(m_pszData + m_nLength - count, count);
}

int CStringW::Find(WCHAR ch, int start) const {
    for (int i = start < 0 ? 0 : start; i < m_nLength; ++i)
        if (m_pszData[i] == ch)
            return i;
    return -1;
}

// Null or empty sub matches at once, giving the start position as long as it is not past the end.
int CStringW::Find(LPCWSTR sub, int start) const {
    int length = TextLength(sub);
    for (int i = start < 0 ? 0 : start; i + length <= m_nLength; ++i) {
        int j = 0;
        while (j < length && m_pszData[i + j] == sub[j])
            ++j;
        if (j == length)
            return i;
    }
    return -1;
}

// The minimum length leaves out the closing zero, for which Reserve adds a place. The pointer
// holds only until the string next grows.
LPWSTR CStringW::GetBuffer(int minLength) {
    Reserve(minLength > m_nLength ? minLength : m_nLength);
    return m_pszData;
}

void CStringW::ReleaseBuffer(int newLength) {
    if (m_pszData == g_emptyString)
        return;
    // A negative length means the text is to be measured; the search stops at the capacity, even
    // if no zero was written.
    if (newLength < 0) {
        newLength = 0;
        while (newLength < m_nCapacity && m_pszData[newLength] != 0)
            ++newLength;
    }
    m_nLength = newLength < m_nCapacity ? newLength : m_nCapacity;
    m_pszData[m_nLength] = 0;
}

// Grows to exactly the capacity asked for and never shrinks. The loop runs to m_nLength inclusive
// to bring the closing zero along.
void CStringW::Reserve(int capacity) {
    if (capacity <= m_nCapacity)
        return;
    LPWSTR data = new WCHAR[size_t(capacity) + 1];
    for (int i = 0; i <= m_nLength; ++i)
        data[i] = m_pszData[i];
    if (m_pszData != g_emptyString)
        delete[] m_pszData;
    m_pszData = data;
    m_nCapacity = capacity;
}

// The old text is cut off before the new one is read, so text must not lie in this string's own
// buffer; the assignment operators see to that.
void CStringW::Assign(LPCWSTR text, int length) {
    if (length < 0)
        length = 0;
    m_nLength = 0;
    if (m_pszData != g_emptyString)
        m_pszData[0] = 0;
    Append(text, length);
}

void CStringW::Append(LPCWSTR text, int length) {
    if (length <= 0)
        return;
    Reserve(m_nLength + length);
    for (int i = 0; i < length; ++i)
        m_pszData[m_nLength + i] = text[i];
    m_nLength += length;
    m_pszData[m_nLength] = 0;
}

CStringW operator+(const CStringW &left, const CStringW &right) {
    CStringW result(left);
    result += right;
    return result;
}

CStringW operator+(const CStringW &left, LPCWSTR right) {
    CStringW result(left);
    result += right;
    return result;
}

CStringW operator+(LPCWSTR left, const CStringW &right) {
    // This constructor takes a resource identifier in place of text, so left may be one.
    CStringW result(left);
    result += right;
    return result;
}

CStringW operator+(const CStringW &left, WCHAR right) {
    CStringW result(left);
    result += right;
    return result;
}

bool operator==(const CStringW &left, const CStringW &right) {
    return left.Compare(right) == 0;
}

bool operator==(const CStringW &left, LPCWSTR right) {
    return left.Compare(right) == 0;
}

bool operator!=(const CStringW &left, const CStringW &right) {
    return left.Compare(right) != 0;
}

bool operator!=(const CStringW &left, LPCWSTR right) {
    return left.Compare(right) != 0;
}

bool operator<(const CStringW &left, const CStringW &right) {
    return left.Compare(right) < 0;
}
