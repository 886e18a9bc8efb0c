// Wide strings in tests. wchar_t is 16-bit here, which the C library's wide routines and
// GoogleTest's wide assertions do not expect: compare and print through UTF-8 instead.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// UTF-16 to UTF-8; stops at the first NUL when length is -1. An unpaired surrogate shows as
// U+FFFD (winsim::text::Utf16ToUtf8Shown).
std::string Utf8(const wchar_t *text, long length = -1);
std::string Utf8(const std::u16string &text);
std::u16string U16(const wchar_t *text);

// The strings of a list of NUL-terminated strings ended by an empty one (a REG_MULTI_SZ, an
// interface list), reading no further than size units.
template <typename Unit>
std::vector<std::u16string> SplitMultiString(const Unit *list, size_t size) {
    std::vector<std::u16string> strings;
    for (size_t i = 0; i < size && list[i] != 0;) {
        std::u16string one;
        while (i < size && list[i] != 0)
            one += static_cast<char16_t>(list[i++]);
        ++i;
        strings.push_back(one);
    }
    return strings;
}
