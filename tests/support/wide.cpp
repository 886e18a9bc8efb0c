#include "wide.h"

namespace {

void AppendUtf8(std::string &out, char32_t c) {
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

std::string FromUtf16(const char16_t *text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        AppendUtf8(out, c);
    }
    return out;
}

} // namespace

std::string Utf8(const wchar_t *text, long length) {
    if (text == nullptr)
        return "(null)";
    size_t n = 0;
    if (length < 0) {
        while (text[n] != 0)
            ++n;
    } else {
        n = static_cast<size_t>(length);
    }
    return FromUtf16(reinterpret_cast<const char16_t *>(text), n);
}

std::string Utf8(const std::u16string &text) { return FromUtf16(text.data(), text.size()); }

std::u16string U16(const wchar_t *text) {
    return std::u16string(reinterpret_cast<const char16_t *>(text));
}
