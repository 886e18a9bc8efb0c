// The one pair of UTF-8/UTF-16 converters. Both refuse what is not well-formed, as
// MultiByteToWideChar with MB_ERR_INVALID_CHARS does (ERROR_NO_UNICODE_TRANSLATION): nothing is
// guessed and no byte passes through. UTF-8 is refused for a byte that cannot start a character
// (0x80-0xC1, 0xF5-0xFF), a sequence cut short, an overlong form, an encoded surrogate or a value
// past U+10FFFF; UTF-16 for a surrogate without its partner. A caller that must show something
// for refused text says so by calling Utf16ToUtf8Shown. libwinsim and the build-time resource
// converter both compile this header.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace winsim::text {

namespace detail {

inline void PutUtf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

constexpr bool IsHighSurrogate(char32_t c) {
    return c >= 0xD800 && c < 0xDC00;
}
constexpr bool IsLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c < 0xE000;
}

// UTF-16 units of any 16-bit type (char16_t, or wchar_t under -fshort-wchar), each read by value.
// An unpaired surrogate is refused, or shown as `replacement` when that is not 0.
template <typename Unit>
std::optional<std::string> FromUtf16(const Unit *text, size_t length, char32_t replacement) {
    static_assert(sizeof(Unit) == 2);
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        char32_t c = static_cast<char16_t>(text[i]);
        if (IsHighSurrogate(c) && i + 1 < length &&
            IsLowSurrogate(static_cast<char16_t>(text[i + 1]))) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(text[++i]) - 0xDC00);
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            if (replacement == 0)
                return std::nullopt;
            c = replacement;
        }
        PutUtf8(out, c);
    }
    return out;
}

} // namespace detail

inline std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        char32_t c;
        size_t extra;
        char32_t least;
        if (lead < 0x80) {
            out += static_cast<char16_t>(lead);
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            c = lead & 0x1F, extra = 1, least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            c = lead & 0x0F, extra = 2, least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            c = lead & 0x07, extra = 3, least = 0x10000;
        } else {
            return std::nullopt;
        }
        if (text.size() - i <= extra)
            return std::nullopt;
        for (size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            c = (c << 6) | (next & 0x3F);
        }
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
            return std::nullopt;
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 | (c >> 10));
            out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
        }
        i += extra + 1;
    }
    return out;
}

inline std::optional<std::string> Utf16ToUtf8(std::u16string_view text) {
    return detail::FromUtf16(text.data(), text.size(), 0);
}

// A wide buffer as callers of the Windows interfaces hold it.
inline std::optional<std::string> Utf16ToUtf8(const wchar_t *text, size_t length) {
    return detail::FromUtf16(text, length, 0);
}

// For text that goes to a person (console, test output) and must show something even when the
// program wrote a broken string: each unpaired surrogate shows as U+FFFD. Never for names, paths
// or data.
inline std::string Utf16ToUtf8Shown(std::u16string_view text) {
    return *detail::FromUtf16(text.data(), text.size(), U'\uFFFD');
}

inline std::string Utf16ToUtf8Shown(const wchar_t *text, size_t length) {
    return *detail::FromUtf16(text, length, U'\uFFFD');
}

} // namespace winsim::text
