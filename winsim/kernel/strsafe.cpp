// The safe string routines: narrow and wide forms share one template each, and the Cb forms turn
// their byte counts into characters.
#include <ntstrsafe.h>

#include <kernel/contract/format.h>

#include <algorithm>
#include <string>
#include <type_traits>

namespace {

// Implements the Rtl string calls as thin wrappers over a few templates that count in characters.
// Copy and Cat check their arguments and leave the writing to CopyN, VPrintf formats into a
// temporary string before it touches the destination, and Length only measures. Results that do
// not fit are cut, terminated and reported as STATUS_BUFFER_OVERFLOW. The UNICODE_STRING calls at
// the end follow rules of their own, since they count in bytes and write no NUL.
bool ValidSize(size_t cch) {
    return cch != 0 && cch <= NTSTRSAFE_MAX_CCH;
}

// A bad call leaves a writable destination empty, so that a caller ignoring the status does not
// go on with stale text. A null destination is refused rather than written.
template <typename C> NTSTATUS RejectDest(C *dest, size_t cch) {
    if (dest != nullptr && cch != 0)
        *dest = 0;
    return STATUS_INVALID_PARAMETER;
}

// Copies at most `max` characters of src, stopping at its NUL, into the cch characters at dest.
template <typename C> NTSTATUS CopyN(C *dest, size_t cch, const C *src, size_t max) {
    size_t i = 0;
    // The limit is tested before src is read, so a source without a NUL is fine as long as it
    // holds max characters.
    for (; i < max && src[i] != 0; ++i) {
        // Reached only with a character still to store and just the last place left. With cch 4,
        // "abc" ends the loop at i = 3 and succeeds, while "abcd" arrives here and leaves "abc".
        // Needs cch of at least 1, or cch - 1 would wrap.
        if (i == cch - 1) {
            dest[i] = 0;
            return STATUS_BUFFER_OVERFLOW;
        }
        dest[i] = src[i];
    }
    dest[i] = 0;
    return STATUS_SUCCESS;
}

// Stopping at max counts as success: max 3 with "abcdef" and room for 4 gives "abc" and
// STATUS_SUCCESS.
template <typename C> NTSTATUS Copy(C *dest, size_t cch, const C *src, size_t max) {
    if (dest == nullptr || !ValidSize(cch) || src == nullptr || max > NTSTRSAFE_MAX_CCH)
        return RejectDest(dest, cch);
    return CopyN(dest, cch, src, max);
}

// The length of a string found within cch characters; fails when there is no NUL there.
template <typename C> bool Measure(const C *text, size_t cch, size_t *length) {
    size_t n = 0;
    while (n < cch && text[n] != 0)
        ++n;
    *length = n;
    return n < cch;
}

// Appends to the string already in dest, which must end within its cch characters; on any
// error the destination is left as it was.
template <typename C> NTSTATUS Cat(C *dest, size_t cch, const C *src) {
    size_t used = 0;
    // Refuses without RejectDest, so that the string already there survives a bad call. Measure
    // comes last because it reads dest.
    if (dest == nullptr || !ValidSize(cch) || src == nullptr || !Measure(dest, cch, &used))
        return STATUS_INVALID_PARAMETER;
    // Measure found a NUL inside the buffer, so cch - used is at least 1, as CopyN needs. Text
    // that does not fit is still appended in part: "ab" in 5 characters plus "xyz" becomes "abxy"
    // with STATUS_BUFFER_OVERFLOW.
    return CopyN(dest + used, cch - used, src, NTSTRSAFE_MAX_CCH);
}

template <typename C> NTSTATUS Length(const C *text, size_t cchMax, size_t *length) {
    size_t n = 0;
    // A cchMax of 0 fails too, as no NUL can be found in no characters.
    bool valid = text != nullptr && cchMax <= NTSTRSAFE_MAX_CCH && Measure(text, cchMax, &n);
    // The length is optional; a caller may pass null just to validate the string. On failure it is
    // set to 0.
    if (length != nullptr)
        *length = valid ? n : 0;
    return valid ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Formats at most cch - 1 characters and a NUL. An invalid format (%n, for one) is refused,
// keeping the text before it.
template <typename C> NTSTATUS VPrintf(C *dest, size_t cch, const C *format, va_list args) {
    if (dest == nullptr || !ValidSize(cch) || format == nullptr)
        return RejectDest(dest, cch);
    std::basic_string<std::conditional_t<sizeof(C) == 1, char, char16_t>> text;
    // The limit passed is cch, one more than the characters that fit, so a text reaching it is
    // seen as cut in the comparison at the end.
    bool valid = winsim::VFormat(text, format, args, cch);
    size_t n = std::min(text.size(), cch - 1);
    std::copy_n(text.data(), n, dest);
    dest[n] = 0;
    // Tested only after the copy, which keeps the text before the bad part, and ahead of the
    // overflow test, so an invalid format wins over a cut text.
    if (!valid)
        return STATUS_INVALID_PARAMETER;
    return n < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

} // namespace

WINSIM_BEGIN_C

NTSTATUS RtlStringCchVPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, va_list argList) {
    return VPrintf(pszDest, cchDest, pszFormat, argList);
}

NTSTATUS RtlStringCchVPrintfA(PSTR pszDest, size_t cchDest, PCSTR pszFormat, va_list argList) {
    return VPrintf(pszDest, cchDest, pszFormat, argList);
}

NTSTATUS RtlStringCbVPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, va_list argList) {
    // An odd byte is dropped by the division: 7 bytes hold 3 characters. A size of 1 becomes 0 and
    // is refused.
    return VPrintf(pszDest, cbDest / sizeof(WCHAR), pszFormat, argList);
}

NTSTATUS RtlStringCbVPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, va_list argList) {
    return VPrintf(pszDest, cbDest, pszFormat, argList);
}

NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    // The status is kept in a local so that va_end runs before the return, as in the other
    // variadic forms.
    NTSTATUS status = VPrintf(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchPrintfA(PSTR pszDest, size_t cchDest, PCSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = VPrintf(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = VPrintf(pszDest, cbDest / sizeof(WCHAR), pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = VPrintf(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) {
    return Copy(pszDest, cchDest, pszSrc, NTSTRSAFE_MAX_CCH);
}

NTSTATUS RtlStringCchCopyA(PSTR pszDest, size_t cchDest, PCSTR pszSrc) {
    return Copy(pszDest, cchDest, pszSrc, NTSTRSAFE_MAX_CCH);
}

NTSTATUS RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
    return Copy(pszDest, cbDest / sizeof(WCHAR), pszSrc, NTSTRSAFE_MAX_CCH);
}

NTSTATUS RtlStringCbCopyA(PSTR pszDest, size_t cbDest, PCSTR pszSrc) {
    return Copy(pszDest, cbDest, pszSrc, NTSTRSAFE_MAX_CCH);
}

NTSTATUS RtlStringCchCopyNW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc, size_t cchToCopy) {
    return Copy(pszDest, cchDest, pszSrc, cchToCopy);
}

NTSTATUS RtlStringCchCopyNA(PSTR pszDest, size_t cchDest, PCSTR pszSrc, size_t cchToCopy) {
    return Copy(pszDest, cchDest, pszSrc, cchToCopy);
}

NTSTATUS RtlStringCbCopyNW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc, size_t cbToCopy) {
    // Both sizes are in bytes, so the amount to copy is halved as well: 5 bytes copy at most 2
    // characters.
    return Copy(pszDest, cbDest / sizeof(WCHAR), pszSrc, cbToCopy / sizeof(WCHAR));
}

NTSTATUS RtlStringCbCopyNA(PSTR pszDest, size_t cbDest, PCSTR pszSrc, size_t cbToCopy) {
    return Copy(pszDest, cbDest, pszSrc, cbToCopy);
}

NTSTATUS RtlStringCchCatW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) {
    return Cat(pszDest, cchDest, pszSrc);
}

NTSTATUS RtlStringCchCatA(PSTR pszDest, size_t cchDest, PCSTR pszSrc) {
    return Cat(pszDest, cchDest, pszSrc);
}

NTSTATUS RtlStringCbCatW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
    return Cat(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}

NTSTATUS RtlStringCbCatA(PSTR pszDest, size_t cbDest, PCSTR pszSrc) {
    return Cat(pszDest, cbDest, pszSrc);
}

NTSTATUS RtlStringCchLengthW(PCWSTR psz, size_t cchMax, size_t *pcchLength) {
    return Length(psz, cchMax, pcchLength);
}

NTSTATUS RtlStringCchLengthA(PCSTR psz, size_t cchMax, size_t *pcchLength) {
    return Length(psz, cchMax, pcchLength);
}

NTSTATUS RtlStringCbLengthW(PCWSTR psz, size_t cbMax, size_t *pcbLength) {
    NTSTATUS status = Length(psz, cbMax / sizeof(WCHAR), pcbLength);
    // Turns the count back into bytes, without the NUL: "abc" gives 6. After a failure it is 0 and
    // stays 0.
    if (pcbLength != nullptr)
        *pcbLength *= sizeof(WCHAR);
    return status;
}

NTSTATUS RtlStringCbLengthA(PCSTR psz, size_t cbMax, size_t *pcbLength) {
    return Length(psz, cbMax, pcbLength);
}

// Replaces the contents of the string from its start; the old Length is only checked. Bad
// arguments return before anything is changed.
NTSTATUS RtlUnicodeStringVPrintf(PUNICODE_STRING DestinationString, PCWSTR pszFormat,
                                 va_list argList) {
    PUNICODE_STRING s = DestinationString;
    if (s == nullptr || pszFormat == nullptr || s->Length % 2 != 0 || s->MaximumLength % 2 != 0 ||
        s->Length > s->MaximumLength ||
        s->MaximumLength > NTSTRSAFE_UNICODE_STRING_MAX_CCH * sizeof(WCHAR) ||
        (s->Buffer == nullptr && s->MaximumLength != 0))
        return STATUS_INVALID_PARAMETER;
    size_t cch = s->MaximumLength / sizeof(WCHAR);
    std::u16string text;
    // With no NUL to store, all cch places take text, so the limit is cch + 1. A MaximumLength of
    // 8 holds 4 characters: "abcde" leaves "abcd", Length 8 and STATUS_BUFFER_OVERFLOW.
    bool valid = winsim::VFormat(text, pszFormat, argList, cch + 1);
    size_t n = std::min(text.size(), cch);
    std::copy_n(text.data(), n, s->Buffer);
    // The cast loses nothing, since n * sizeof(WCHAR) is at most MaximumLength, itself a USHORT.
    // Length is set even for an invalid format, to cover the text kept.
    s->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    if (!valid)
        return STATUS_INVALID_PARAMETER;
    return n < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = RtlUnicodeStringVPrintf(DestinationString, pszFormat, args);
    va_end(args);
    return status;
}

WINSIM_END_C
