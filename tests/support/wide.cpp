#include "wide.h"

#include <text/utf.h>

// Test output shows whatever a string holds: an unpaired surrogate prints as U+FFFD, so that a
// broken string still reads in a failure message.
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
    return winsim::text::Utf16ToUtf8Shown(text, n);
}

std::string Utf8(const std::u16string &text) {
    return winsim::text::Utf16ToUtf8Shown(text);
}

std::u16string U16(const wchar_t *text) {
    return std::u16string(reinterpret_cast<const char16_t *>(text));
}
