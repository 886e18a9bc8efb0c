// Wide strings in tests. wchar_t is 16-bit here, which the C library's wide routines and
// GoogleTest's wide assertions do not expect: compare and print through UTF-8 instead.
#pragma once

#include <string>

// UTF-16 to UTF-8; stops at the first NUL when length is -1. An unpaired surrogate shows as
// U+FFFD (winsim::text::Utf16ToUtf8Shown).
std::string Utf8(const wchar_t *text, long length = -1);
std::string Utf8(const std::u16string &text);
std::u16string U16(const wchar_t *text);
