// Counted strings: UNICODE_STRING and ANSI_STRING, whose lengths are in bytes and whose text
// need not end with a NUL. ANSI text is UTF-8 here (see format.h); text that does not convert is
// refused, with the statuses Windows gives a code page's unconvertible text, rather than guessed.
#include <wdm.h>

#include <kernel/contract/format.h>

#include <text/case.h>
#include <text/utf.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <type_traits>

namespace {

// Implements the Rtl calls that set up, convert, copy, append, compare and free counted strings,
// and turn numbers into text and back. The exported functions check their arguments and leave the
// work to a few shared helpers. A conversion first builds the whole result in a temporary and then
// passes it to Store, so a failure leaves the destination as it was. Buffers that Store allocates
// come from pool and go back through Free. No state is kept between calls, so callers must
// serialise access to a string they share.
constexpr ULONG kStringTag = 'grtS';

// Points the string at src without copying, so src must outlive it. For the wide text "abc" Length
// is 6 and MaximumLength 8; a null src gives an empty string with a null Buffer.
template <typename S, typename C> void Init(S *dest, const C *src, USHORT maxLength) {
    size_t n = 0;
    if (src != nullptr)
        while (src[n] != 0)
            ++n;
    // Longer text is cut at maxLength. The callers' limits leave room for the NUL in a USHORT:
    // 0xFFFC + 2 is 0xFFFE and 0xFFFE + 1 is 0xFFFF.
    USHORT bytes = static_cast<USHORT>(std::min<size_t>(n * sizeof(C), maxLength));
    dest->Length = bytes;
    dest->MaximumLength = src != nullptr ? static_cast<USHORT>(bytes + sizeof(C)) : 0;
    dest->Buffer = const_cast<C *>(src);
}

// Stores converted text with a NUL after it, into a new PagedPool buffer or into the caller's,
// which must hold it all; on failure the destination is untouched.
template <typename S, typename Text> NTSTATUS Store(S *dest, const Text &text, BOOLEAN allocate) {
    using Unit = std::remove_pointer_t<decltype(dest->Buffer)>;
    size_t bytes = text.size() * sizeof(Unit);
    // Must precede the casts to USHORT, which would otherwise drop high bits. With two-byte units
    // the longest text is 32766 units: 65532 + 2 still fits, and one unit more does not.
    if (bytes + sizeof(Unit) > 0xFFFF)
        return STATUS_INVALID_PARAMETER_2;
    if (allocate) {
        auto *buffer =
            static_cast<Unit *>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(Unit), kStringTag));
        if (buffer == nullptr)
            return STATUS_NO_MEMORY;
        // Whatever Buffer held before is replaced and not freed.
        dest->Buffer = buffer;
        dest->MaximumLength = static_cast<USHORT>(bytes + sizeof(Unit));
    } else if (bytes + sizeof(Unit) > dest->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    std::copy(text.begin(), text.end(), dest->Buffer);
    dest->Buffer[text.size()] = 0;
    // Length leaves out the NUL just written, while the space checks above include it.
    dest->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// A null Buffer is acceptable only for an empty string.
template <typename S> bool Valid(const S *s) {
    return s != nullptr && (s->Buffer != nullptr || s->Length == 0);
}

// Suits only strings whose buffer came from pool: one set by Init points at the caller's text,
// which ExFreePool stops on. Clearing the fields makes a second call harmless.
template <typename S> VOID Free(S *s) {
    if (s == nullptr)
        return;
    if (s->Buffer != nullptr)
        ExFreePool(s->Buffer);
    s->Buffer = nullptr;
    s->Length = s->MaximumLength = 0;
}

// Appends everything or nothing, unlike RtlCopyUnicodeString, which truncates. Appending nothing
// succeeds even when dest has no buffer.
NTSTATUS Append(PUNICODE_STRING dest, PCWSTR src, size_t bytes) {
    if (bytes == 0)
        return STATUS_SUCCESS;
    if (dest->Length + bytes > dest->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    // memmove, because the source may lie in the same buffer, as when a string is appended to
    // itself.
    memmove(reinterpret_cast<char *>(dest->Buffer) + dest->Length, src, bytes);
    dest->Length = static_cast<USHORT>(dest->Length + bytes);
    // The NUL is added only where it fits: with a MaximumLength of 8, a result of 6 bytes gets one
    // and a result of 8 bytes does not.
    if (dest->Length + sizeof(WCHAR) <= dest->MaximumLength)
        dest->Buffer[dest->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

ULONG DigitValue(char16_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // Not below any accepted base, so the caller's single test against the base rejects non-digits
    // along with digits that are too large, such as 'G' (16) in base 16.
    return 36;
}

bool ValidBase(ULONG base) {
    return base == 2 || base == 8 || base == 10 || base == 16;
}

} // namespace

WINSIM_BEGIN_C

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    Init(DestinationString, SourceString, 0xFFFC);
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
    Init(DestinationString, SourceString, 0xFFFE);
}

VOID RtlInitString(PSTRING DestinationString, PCSTR SourceString) {
    Init(DestinationString, SourceString, 0xFFFE);
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    if (DestinationString == nullptr || !Valid(SourceString))
        return STATUS_INVALID_PARAMETER;
    auto text = winsim::text::Utf8ToUtf16({SourceString->Buffer, SourceString->Length});
    if (!text)
        return STATUS_ILLEGAL_CHARACTER;
    return Store(DestinationString, *text, AllocateDestinationString);
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    if (DestinationString == nullptr || !Valid(SourceString))
        return STATUS_INVALID_PARAMETER;
    // Halving the byte length drops an odd last byte.
    auto text = winsim::text::Utf16ToUtf8(SourceString->Buffer, SourceString->Length / 2);
    if (!text)
        return STATUS_UNMAPPABLE_CHARACTER;
    return Store(DestinationString, *text, AllocateDestinationString);
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    Free(UnicodeString);
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString) {
    Free(AnsiString);
}

VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (!Valid(SourceString)) {
        // An absent source empties the destination and leaves its buffer untouched.
        DestinationString->Length = 0;
        return;
    }
    // Masking the low bit keeps whole characters: a MaximumLength of 7 takes at most 6 bytes. Text
    // that does not fit is cut, and no status tells the caller.
    USHORT bytes = std::min<USHORT>(SourceString->Length, DestinationString->MaximumLength & ~1);
    memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength)
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    if (Destination == nullptr || !Valid(Source))
        return STATUS_INVALID_PARAMETER;
    return Append(Destination, Source->Buffer, Source->Length);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Destination == nullptr)
        return STATUS_INVALID_PARAMETER;
    size_t n = 0;
    if (Source != nullptr)
        while (Source[n] != 0)
            ++n;
    return Append(Destination, Source, n * sizeof(WCHAR));
}

// Returns the difference of the first unequal characters, or else of the lengths: "ab" against
// "abc" gives -1. Neither pointer may be null.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                             BOOLEAN CaseInSensitive) {
    size_t n1 = String1->Length / sizeof(WCHAR), n2 = String2->Length / sizeof(WCHAR);
    for (size_t i = 0; i < std::min(n1, n2); ++i) {
        char16_t c1 = static_cast<char16_t>(String1->Buffer[i]);
        char16_t c2 = static_cast<char16_t>(String2->Buffer[i]);
        if (CaseInSensitive)
            c1 = winsim::text::Upcase(c1), c2 = winsim::text::Upcase(c2);
        if (c1 != c2)
            return static_cast<LONG>(c1) - static_cast<LONG>(c2);
    }
    return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                              BOOLEAN CaseInSensitive) {
    // Case is folded one unit at a time, so strings of unequal length cannot be equal and need no
    // scan.
    return String1->Length == String2->Length &&
           RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) {
    return static_cast<WCHAR>(winsim::text::Upcase(static_cast<char16_t>(SourceCharacter)));
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0)
        Base = 10;
    if (String == nullptr || !ValidBase(Base))
        return STATUS_INVALID_PARAMETER;
    // Enough for the longest case, a 32-bit value in base 2.
    WCHAR digits[32];
    WCHAR *first = std::end(digits);
    // Digits come out lowest first, so they are written backwards from the end. The body runs at
    // least once, which makes 0 come out as "0".
    do
        *--first = static_cast<WCHAR>("0123456789ABCDEF"[Value % Base]);
    while ((Value /= Base) != 0);
    size_t count = std::end(digits) - first;
    // The NUL must fit too: 255 in base 16 is "FF" and needs a MaximumLength of 6.
    if ((count + 1) * sizeof(WCHAR) > String->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    std::copy(first, std::end(digits), String->Buffer);
    String->Buffer[count] = 0;
    String->Length = static_cast<USHORT>(count * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Leading blanks and a sign are skipped; with base 0 a 0x, 0o or 0b prefix picks the base, else
// it is 10. Conversion ends at the first character that is not a digit of the base.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    if (!Valid(String) || Value == nullptr || (Base != 0 && !ValidBase(Base)))
        return STATUS_INVALID_PARAMETER;
    const WCHAR *s = String->Buffer;
    size_t n = String->Length / sizeof(WCHAR), i = 0;
    // Control characters such as tab count as blanks too.
    while (i < n && s[i] <= ' ')
        ++i;
    bool negative = false;
    if (i < n && (s[i] == '-' || s[i] == '+'))
        negative = s[i++] == '-';
    if (Base == 0) {
        Base = 10;
        // Prefixes are lower case and are read only with base 0: "0x1F" with base 16 yields 0, as
        // conversion stops at the x.
        if (i + 1 < n && s[i] == '0') {
            ULONG prefixed = s[i + 1] == 'x' ? 16 : s[i + 1] == 'o' ? 8 : s[i + 1] == 'b' ? 2 : 0;
            if (prefixed != 0)
                Base = prefixed, i += 2;
        }
    }
    ULONG value = 0;
    // Values wrap modulo 2^32, and "-1" is stored as 0xFFFFFFFF. Text without digits gives 0 and
    // still succeeds.
    for (ULONG digit; i < n && (digit = DigitValue(static_cast<char16_t>(s[i]))) < Base; ++i)
        value = value * Base + digit;
    *Value = negative ? 0 - value : value;
    return STATUS_SUCCESS;
}

// Unlike memcmp, returns how many leading bytes are equal, so the blocks match when the result is
// Length.
SIZE_T RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length) {
    const auto *a = static_cast<const UCHAR *>(Source1);
    const auto *b = static_cast<const UCHAR *>(Source2);
    SIZE_T n = 0;
    while (n < Length && a[n] == b[n])
        ++n;
    return n;
}

WINSIM_END_C
