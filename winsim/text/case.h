// Names compared without case, by the one rule Windows uses for names: each UTF-16 unit is
// upcased on its own, as RtlUpcaseUnicodeChar does, and upcased units compare by value. No
// locale, no lower-casing, no multi-unit folds (ß stays ß). libwinsim and the build-time resource
// converter both compile this header, so that names fold alike at build time and at run time.
#pragma once

#include "utf.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace winsim::text {

namespace detail {

// Departure from Windows: Windows upcases through a table of the whole BMP; this covers the
// scripts drivers and programs name things in: ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic
// and full-width Latin. In a "pairs" range upper and lower case alternate, upper first.
struct UpcaseRange {
    char16_t First, Last;
    int Delta; // subtracted from a lower-case letter; 0 for a pairs range
};

inline constexpr UpcaseRange kUpcase[] = {
    {0x0061, 0x007A, 0x20}, {0x00E0, 0x00F6, 0x20}, {0x00F8, 0x00FE, 0x20}, {0x00FF, 0x00FF, -0x79},
    {0x0100, 0x012F, 0},    {0x0132, 0x0137, 0},    {0x0139, 0x0148, 0},    {0x014A, 0x0177, 0},
    {0x0179, 0x017E, 0},    {0x03AC, 0x03AC, 0x26}, {0x03AD, 0x03AF, 0x25}, {0x03B1, 0x03C1, 0x20},
    {0x03C2, 0x03C2, 0x1F}, {0x03C3, 0x03CB, 0x20}, {0x03CC, 0x03CC, 0x40}, {0x03CD, 0x03CE, 0x3F},
    {0x0430, 0x044F, 0x20}, {0x0450, 0x045F, 0x50}, {0x0460, 0x0481, 0},    {0x048A, 0x04BF, 0},
    {0xFF41, 0xFF5A, 0x20},
};

} // namespace detail

// One unit upcased.
constexpr char16_t Upcase(char16_t c) {
    if (c < 0x61)
        return c;
    // ASCII and the rest of Latin-1 up to its lower-case letters, without the table.
    if (c <= 0x7A)
        return static_cast<char16_t>(c - 0x20);
    if (c < 0xE0)
        return c;
    for (const detail::UpcaseRange &r : detail::kUpcase) {
        if (c < r.First || c > r.Last)
            continue;
        if (r.Delta != 0)
            return static_cast<char16_t>(c - r.Delta);
        return (c - r.First) % 2 == 1 ? static_cast<char16_t>(c - 1) : c;
    }
    return c;
}

// The text upcased: the key under which a name is stored when names are looked up without case.
inline std::u16string Upcase(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t &c : out)
        c = Upcase(c);
    return out;
}

// <0, 0 or >0 as `a` orders before, with or after `b` once both are upcased; a name that is the
// start of another orders first.
inline int CompareNoCase(std::u16string_view a, std::u16string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t x = Upcase(a[i]), y = Upcase(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

inline bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

inline bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() &&
           CompareNoCase(text.substr(0, prefix.size()), prefix) == 0;
}

// Names in UTF-8, as host file names and script words are: compared as their UTF-16 text. Text
// that is no valid UTF-8 has no characters to fold, so it equals only the very same bytes.
inline bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a == b)
        return true;
    auto x = Utf8ToUtf16(a), y = Utf8ToUtf16(b);
    return x && y && EqualNoCase(*x, *y);
}

// The order of a map or set keyed by names.
struct NameLess {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const {
        return CompareNoCase(a, b) < 0;
    }
};

} // namespace winsim::text
