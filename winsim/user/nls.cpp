// Code pages: UTF-8, and the ANSI and OEM code page of the simulated PC, which is Japanese
// (932, Shift_JIS as Windows defines it). Its single-byte part (ASCII and the half-width
// katakana) is converted; its double-byte characters need the JIS X 0208 table, which winsim
// does not carry: they are reported as unmodelled.
#include "win32.h"

#include <text/utf.h>
#include <winsim/departures.h>

#include <optional>
#include <string>
#include <string_view>

using winsim::user::Fail;

namespace {

constexpr UINT kJapanese = 932;

// The code page a program's argument stands for; 0 when it is none winsim converts.
UINT Resolve(UINT codePage) {
    switch (codePage) {
        case CP_ACP:
        case CP_OEMCP:
        case CP_THREAD_ACP:
        case kJapanese:
            return kJapanese;
        case CP_UTF8:
            return CP_UTF8;
        default:
            return 0;
    }
}

// UTF-8 where each ill-formed part becomes U+FFFD, as Windows converts without
// MB_ERR_INVALID_CHARS: a valid lead byte with the continuation bytes that follow it counts as
// one part, any other bad byte as one.
std::u16string Utf8Replacing(std::string_view text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80   ? 1
                        : lead < 0xC2 ? 0
                        : lead < 0xE0 ? 2
                        : lead < 0xF0 ? 3
                        : lead < 0xF5 ? 4
                                      : 0;
        if (length && i + length <= text.size()) {
            if (auto one = winsim::text::Utf8ToUtf16(text.substr(i, length))) {
                out += *one;
                i += length;
                continue;
            }
        }
        size_t skip = 1;
        while (length && skip < length && i + skip < text.size() &&
               (static_cast<unsigned char>(text[i + skip]) & 0xC0) == 0x80)
            ++skip;
        out += u'\uFFFD';
        i += skip;
    }
    return out;
}

// The single-byte part of code page 932; nothing for a lead byte of a double-byte character
// and the bytes Windows maps to private-use characters.
std::optional<char16_t> FromJapaneseByte(unsigned char byte) {
    if (byte < 0x80)
        return byte;
    if (byte >= 0xA1 && byte <= 0xDF) // half-width katakana
        return static_cast<char16_t>(0xFF61 + (byte - 0xA1));
    return std::nullopt;
}

std::optional<char> ToJapaneseByte(char16_t c) {
    if (c < 0x80)
        return static_cast<char>(c);
    if (c >= 0xFF61 && c <= 0xFF9F)
        return static_cast<char>(0xA1 + (c - 0xFF61));
    return std::nullopt;
}

const char *kDoubleByte =
    "characters of code page 932 outside ASCII and the half-width katakana (winsim has no "
    "JIS X 0208 table)";

// Copies a converted text out as the conversion calls do: with no room given, its length; with
// too little, ERROR_INSUFFICIENT_BUFFER.
template <typename Unit, typename Text> int CopyOut(const Text &text, Unit *buffer, int room) {
    if (room == 0)
        return static_cast<int>(text.size());
    if (text.size() > static_cast<size_t>(room)) {
        Fail(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    for (size_t i = 0; i < text.size(); ++i)
        buffer[i] = static_cast<Unit>(text[i]);
    return static_cast<int>(text.size());
}

} // namespace

extern "C" {

UINT WINAPI GetACP(VOID) {
    return kJapanese;
}

UINT WINAPI GetOEMCP(VOID) {
    return kJapanese;
}

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
    const void *caller = __builtin_return_address(0);
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && lpWideCharStr == nullptr)) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    UINT page = Resolve(CodePage);
    if (page == 0) {
        winsim::Unmodelled("MultiByteToWideChar", "a code page other than 932 and UTF-8", caller);
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    bool strict = dwFlags & MB_ERR_INVALID_CHARS;
    if (page == CP_UTF8 && (dwFlags & ~MB_ERR_INVALID_CHARS)) {
        Fail(ERROR_INVALID_FLAGS);
        return 0;
    }
    if (page == kJapanese && (dwFlags & ~(MB_ERR_INVALID_CHARS | MB_PRECOMPOSED))) {
        winsim::Unmodelled("MultiByteToWideChar",
                           "flags other than MB_PRECOMPOSED and "
                           "MB_ERR_INVALID_CHARS",
                           caller);
        Fail(ERROR_INVALID_FLAGS);
        return 0;
    }
    // -1: the text ends at its NUL, which is converted too.
    size_t length = cbMultiByte == -1 ? std::char_traits<char>::length(lpMultiByteStr) + 1
                                      : static_cast<size_t>(cbMultiByte);
    std::string_view text(lpMultiByteStr, length);
    std::u16string wide;
    if (page == CP_UTF8) {
        auto converted = winsim::text::Utf8ToUtf16(text);
        if (!converted && strict) {
            Fail(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        wide = converted ? *converted : Utf8Replacing(text);
    } else {
        for (char byte : text) {
            auto c = FromJapaneseByte(static_cast<unsigned char>(byte));
            if (!c) {
                winsim::Unmodelled("MultiByteToWideChar", kDoubleByte, caller);
                Fail(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            wide += *c;
        }
    }
    return CopyOut(wide, lpWideCharStr, cchWideChar);
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) {
    const void *caller = __builtin_return_address(0);
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && lpMultiByteStr == nullptr)) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    UINT page = Resolve(CodePage);
    if (page == 0) {
        winsim::Unmodelled("WideCharToMultiByte", "a code page other than 932 and UTF-8", caller);
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t length = static_cast<size_t>(cchWideChar);
    if (cchWideChar == -1) {
        length = 0;
        while (lpWideCharStr[length] != 0)
            ++length;
        ++length; // the NUL is converted too
    }
    if (lpUsedDefaultChar)
        *lpUsedDefaultChar = FALSE;
    std::string bytes;
    if (page == CP_UTF8) {
        // UTF-8 has no default character: both must be null.
        if (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr) {
            Fail(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (dwFlags & ~WC_ERR_INVALID_CHARS) {
            Fail(ERROR_INVALID_FLAGS);
            return 0;
        }
        auto converted = winsim::text::Utf16ToUtf8(lpWideCharStr, length);
        if (!converted && (dwFlags & WC_ERR_INVALID_CHARS)) {
            Fail(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        bytes = converted ? *converted : winsim::text::Utf16ToUtf8Shown(lpWideCharStr, length);
    } else {
        if (dwFlags != 0 || lpDefaultChar != nullptr)
            winsim::Unmodelled("WideCharToMultiByte",
                               "flags or a default character for code page 932", caller);
        for (size_t i = 0; i < length; ++i) {
            auto byte = ToJapaneseByte(static_cast<char16_t>(lpWideCharStr[i]));
            if (!byte) {
                winsim::Unmodelled("WideCharToMultiByte", kDoubleByte, caller);
                Fail(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            bytes += *byte;
        }
    }
    return CopyOut(bytes, lpMultiByteStr, cbMultiByte);
}

} // extern "C"
