// Names and IDs compared as Setup compares them everywhere: ordinally, the case of ASCII letters
// ignored and every other character compared as it is. lstrcmpiW would follow the user's locale
// (under a Turkish one "FIND" is not "find"), and would fold letters beyond ASCII.
#pragma once

#include <windows.h>

namespace ascii_case {

inline WCHAR Fold(WCHAR c) {
    return (c >= L'a' && c <= L'z') ? static_cast<WCHAR>(c - L'a' + L'A') : c;
}

inline bool SameChar(WCHAR a, WCHAR b) {
    return Fold(a) == Fold(b);
}

// Whether `text` begins with the `count` characters of `prefix`.
inline bool StartsWith(LPCWSTR text, LPCWSTR prefix, int count) {
    for (int i = 0; i < count; ++i)
        if (text[i] == L'\0' || !SameChar(text[i], prefix[i]))
            return false;
    return true;
}

inline bool Equal(LPCWSTR a, LPCWSTR b) {
    for (; *a != L'\0' && *b != L'\0'; ++a, ++b)
        if (!SameChar(*a, *b))
            return false;
    return *a == *b;
}

} // namespace ascii_case
