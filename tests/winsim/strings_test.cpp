// Strings as drivers use them: the safe string routines and their printf conventions, counted
// strings, and DbgPrint.
#include <ntstrsafe.h>
#include <wdm.h>
#include <winsim/executive.h>

#include <gtest/gtest.h>
#include <text/case.h>

#include "executive_fixture.h"
#include "wide.h"
#include "status.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tag under which the conversions that allocate take their pool blocks. The tests below count
// blocks, count allocations and inject failures by this tag, so memory taken under another tag
// would escape them.
constexpr ULONG kStringTag = 'grtS';

using RtlString = ExecutiveTest; // and the pool is left as it was found

// Formats through the routine drivers call, expecting the text to fit.
std::string A(PCSTR format, ...) {
    // The text and its NUL must fit in 256 characters. A longer result comes back cut and also
    // fails the status check, so a new case has to stay within 255.
    char buffer[256];
    va_list args;
    va_start(args, format);
    NTSTATUS status = RtlStringCchVPrintfA(buffer, ARRAYSIZE(buffer), format, args);
    va_end(args);
    EXPECT_STATUS(status, STATUS_SUCCESS) << format;
    return buffer;
}

// The result is turned into UTF-8, so both tables can state what they expect as narrow literals
// and share ExpectAll.
std::string W(PCWSTR format, ...) {
    WCHAR buffer[256];
    va_list args;
    va_start(args, format);
    NTSTATUS status = RtlStringCchVPrintfW(buffer, ARRAYSIZE(buffer), format, args);
    va_end(args);
    EXPECT_STATUS(status, STATUS_SUCCESS) << Utf8(format);
    return Utf8(buffer);
}

// Counted strings whose text goes on past Length, so that printing by NUL shows.
ANSI_STRING Ansi(PCSTR text, USHORT length) {
    // Both sizes are in bytes. "counted!" with length 7 gives Length 7 and MaximumLength 8, and
    // the '!' lies outside the count. The cast only satisfies the structure's type: the text may
    // be a literal, so these strings serve as sources and never as destinations.
    return {length, static_cast<USHORT>(length + 1), const_cast<PCHAR>(text)};
}

UNICODE_STRING Unicode(PCWSTR text, USHORT chars) {
    // The caller counts characters and the structure counts bytes: 7 characters become Length 14
    // and MaximumLength 16.
    return {static_cast<USHORT>(chars * 2), static_cast<USHORT>(chars * 2 + 2),
            const_cast<PWSTR>(text)};
}

// One formatted result beside its expected text. The result is owned because A and W return
// temporaries; the expected text points at a literal, which lives as long as the program.
struct Formatted {
    std::string got;
    const char *expected;
};

// Mismatches do not stop the loop, so one run reports every wrong case. They are all reported from
// this one line, and only the two printed texts tell which case failed.
void ExpectAll(const std::vector<Formatted> &cases) {
    for (const Formatted &c : cases)
        EXPECT_EQ(c.got, c.expected);
}

// In a narrow format, plain %s, %c and %Z take narrow arguments, while %S and %C take wide ones.
// The prefixes h, w and l fix the width whatever the format's own is. The wide test further down
// has the plain and capital forms the other way round.
TEST(StringPrintf, NarrowFormatsFollowWindows) {
    ANSI_STRING ansi = Ansi("counted!", 7);
    UNICODE_STRING unicode = Unicode(L"Unicode!", 7);
    // Sizes cut the argument before printing: for %hd, 70000 - 65536 = 4464, for %hu, 65537 leaves
    // 1, and for %hhx, 0x1FF leaves ff. A width is a minimum that counts the sign, so %05d of -7
    // is -0007, and a longer number is never shortened. A negative * width aligns left. Precision
    // 0 prints nothing for the value 0. Precision also cuts the "(null)" that stands in for a null
    // string, giving "(nu".
    ExpectAll({
        {A("%02d", 7), "07"},
        {A("%02d", 123), "123"},
        {A("%-60s|", "Ibis"), "Ibis                                                        |"},
        {A("%6s|%-6s|", "ab", "cd"), "    ab|cd    |"},
        {A("%08I64x", 0x1234ULL), "00001234"},
        {A("%08I64x|%I64X", 0x123456789ULL, 0xABCDEF0123456789ULL), "123456789|ABCDEF0123456789"},
        {A("%I64d|%lld|%I64u", -5000000000LL, 5000000000LL, ~0ULL),
         "-5000000000|5000000000|18446744073709551615"},
        // long is 32 bits on Windows, and I and z are pointer-sized.
        {A("%ld|%lu|%lx", (LONG)-1, (ULONG)4000000000u, (ULONG)0xFFFFFFFF),
         "-1|4000000000|ffffffff"},
        {A("%Id|%Iu|%zu|%I32d", (LONG_PTR)-3000000000LL, (ULONG_PTR)3000000000ULL,
           (SIZE_T)1ULL << 40, -2),
         "-3000000000|3000000000|1099511627776|-2"},
        {A("%hd|%hu|%hhx", 70000, 65537, 0x1FF), "4464|1|ff"},
        {A("%+d|% d|%+d|%i", 5, 5, -5, -12), "+5| 5|-5|-12"},
        {A("%#x|%#X|%#o|%#x|%o", 255, 255, 8, 0, 8), "0xff|0XFF|010|0|10"},
        {A("%.3d|%5.3d|%-5d|%05d|%.0d|", 7, 7, 7, -7, 0), "007|  007|7    |-0007||"},
        {A("%*d|%-*d|%*d|%.*s", 4, 7, 3, 7, -3, 7, 2, "abc"), "   7|7  |7  |ab"},
        {A("%p", (void *)0x1234ABCD), "000000001234ABCD"},
        {A("%20p|", (void *)nullptr), "    0000000000000000|"},
        {A("%c%C%wc%hc", 'a', L'\u00e9', L'\u00df', 'h'), "a\u00e9\u00dfh"},
        {A("%s|%hs|%ws|%S|%ls", "narrow", "h", L"wide", L"S", L"l"), "narrow|h|wide|S|l"},
        {A("%ws", L"Gr\u00fc\u00dfe \U0001F600"), "Gr\u00fc\u00dfe \U0001F600"},
        {A("%s|%ws|%.3s", (PCSTR) nullptr, (PCWSTR) nullptr, (PCSTR) nullptr), "(null)|(null)|(nu"},
        {A("%.3s|%.2ws", "abcdef", L"abcdef"), "abc|ab"},
        {A("%Z|%hZ|%wZ|%-9Z|", &ansi, &ansi, &unicode, &ansi),
         "counted|counted|Unicode|counted  |"},
        {A("%Z", (PANSI_STRING) nullptr), "(null)"},
        // As on Windows, 0 pads strings and characters too.
        {A("%05s|%03c", "ab", 'x'), "000ab|00x"},
        {A("100%% of %d", 3), "100% of 3"},
    });
}

TEST(StringPrintf, WideFormatsFollowWindows) {
    ANSI_STRING ansi = Ansi("counted!", 7);
    UNICODE_STRING unicode = Unicode(L"Unicode!", 7);
    // Here %Z without a prefix reads a UNICODE_STRING, and %hZ is needed for the ANSI one. Passing
    // the wrong structure would make the routine read it with the wrong character size. The second
    // %08I64x value has twelve digits and is printed whole, since 8 is only the least width.
    ExpectAll({
        {W(L"%ws%ws%02d", L"Ibis_", L"Plover_", 7), "Ibis_Plover_07"},
        {W(L"%s|%S|%hs|%ls|%ws", L"wide", "narrowS", "narrowH", L"l", L"w"),
         "wide|narrowS|narrowH|l|w"},
        {W(L"%c%C%hc%wc", L'\u00e7', 'n', 'h', L'w'), "\u00e7nhw"},
        {W(L"%wZ|%Z|%hZ", &unicode, &unicode, &ansi), "Unicode|Unicode|counted"},
        // Narrow text is UTF-8.
        {W(L"%S", "Gr\u00fc\u00dfe \U0001F600"), "Gr\u00fc\u00dfe \U0001F600"},
        {W(L"%08I64x|%08I64x", 0x1234ULL, 0x123456789ABCULL), "00001234|123456789abc"},
        {W(L"%-6s|%6S|", L"ab", "cd"), "ab    |    cd|"},
        {W(L"%p|%lu|%s", (void *)0xFEDC, (ULONG)42, (PCWSTR) nullptr),
         "000000000000FEDC|42|(null)"},
    });
}

TEST(StringPrintf, UnsupportedConversionsAreRefusedKeepingTheTextBefore) {
    // Each format starts with "ab", so the text kept before the refused conversion is the same for
    // all. The list covers %n, floating point, a lone %, an unknown letter, and size prefixes on
    // conversions that do not take them.
    for (PCSTR format : {"ab%n", "ab%f", "ab%", "ab%wd", "ab%I64s", "ab%y", "ab%hhs"}) {
        char buffer[16];
        // Its address is the argument for every format. A %n that was carried out would store 2
        // here, the number of characters written so far, so an unchanged -1 shows that nothing was
        // stored.
        int written = -1;
        EXPECT_STATUS(RtlStringCchPrintfA(buffer, ARRAYSIZE(buffer), format, &written),
                      STATUS_INVALID_PARAMETER)
            << format;
        // The buffer must be terminated even though the call failed, otherwise this comparison
        // would run on into uninitialised characters.
        EXPECT_STREQ(buffer, "ab") << format;
        EXPECT_EQ(written, -1) << format;
    }
    WCHAR wide[16];
    EXPECT_STATUS(RtlStringCchPrintfW(wide, ARRAYSIZE(wide), L"x%n", nullptr),
                  STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Utf8(wide), "x");
}

// Text of the other width that does not convert stops the formatting, as the C library's
// formatting fails on a string its conversion refuses.
TEST(StringPrintf, TextOfTheOtherWidthThatDoesNotConvertIsRefusedKeepingTheTextBefore) {
    WCHAR wide[16];
    // 0xC3 opens a two-byte UTF-8 sequence, and the NUL follows it at once, so there is no whole
    // character to convert.
    EXPECT_STATUS(RtlStringCchPrintfW(wide, ARRAYSIZE(wide), L"ab%S", "\xC3"),
                  STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Utf8(wide), "ab");
    // In a wide format %C takes a single narrow character. 0xE9 is not ASCII, and one such byte
    // alone is not a character in UTF-8.
    EXPECT_STATUS(RtlStringCchPrintfW(wide, ARRAYSIZE(wide), L"ab%C", 0xE9),
                  STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Utf8(wide), "ab");
    // The first half of a surrogate pair followed directly by the NUL. The case after it does the
    // same for a single character, with a lone second half.
    const WCHAR half[] = {0xD83D, 0};
    char narrow[16];
    EXPECT_STATUS(RtlStringCchPrintfA(narrow, ARRAYSIZE(narrow), "ab%ws", half),
                  STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(narrow, "ab");
    EXPECT_STATUS(RtlStringCchPrintfA(narrow, ARRAYSIZE(narrow), "ab%wc", 0xDC00),
                  STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(narrow, "ab");
}

// Destinations of 8 characters filled with '#', of which a routine is told about at most 5:
// whatever it writes past what it was given shows.
struct Guarded {
    char a[8];
    WCHAR w[8];
    // Both arrays are filled although a case uses only one, because the test checks the tail of
    // both. The fill leaves no NUL anywhere, so a fresh object also serves as an unterminated
    // destination for the concatenation cases.
    Guarded() {
        std::fill(std::begin(a), std::end(a), '#');
        std::fill(std::begin(w), std::end(w), L'#');
    }
};

// One call and what it must leave behind. The lambdas capture nothing, which lets them convert to
// a plain function pointer; everything a case writes to comes in through its argument.
struct SafeCase {
    const char *call;
    NTSTATUS (*run)(Guarded &g);
    // Picks the array that is read back as the result: w if true, a if false.
    bool wide;
    NTSTATUS status;
    const char *text; // up to the first NUL within the 8 characters
};

// Sizes include the NUL, so 5 characters hold 4 of text: 12345 is cut to "1234" and reported as an
// overflow. The Cb routines take bytes and use only whole characters: 2 * 2 + 1 = 5 bytes hold
// two, 'a' and the NUL, and a single byte holds none, which counts as size 0. A cut made by the
// source count is a success; only a cut made by the destination is an overflow.
const SafeCase kSafeCases[] = {
    {"CchPrintfA fits", [](Guarded &g) { return RtlStringCchPrintfA(g.a, 5, "%d", 1234); }, false,
     STATUS_SUCCESS, "1234"},
    {"CchPrintfA cut", [](Guarded &g) { return RtlStringCchPrintfA(g.a, 5, "%d", 12345); }, false,
     STATUS_BUFFER_OVERFLOW, "1234"},
    {"CbPrintfW cut",
     [](Guarded &g) { return RtlStringCbPrintfW(g.w, 5 * sizeof(WCHAR), L"%ws", L"abcdefg"); },
     true, STATUS_BUFFER_OVERFLOW, "abcd"},
    {"CchPrintfW wide field cut",
     [](Guarded &g) { return RtlStringCchPrintfW(g.w, 5, L"%-2147483647d", 1); }, true,
     STATUS_BUFFER_OVERFLOW, "1   "},
    {"CbPrintfA cut", [](Guarded &g) { return RtlStringCbPrintfA(g.a, 3, "%s", "xyz"); }, false,
     STATUS_BUFFER_OVERFLOW, "xy"},
    {"CchCopyW cut", [](Guarded &g) { return RtlStringCchCopyW(g.w, 5, L"abcdefg"); }, true,
     STATUS_BUFFER_OVERFLOW, "abcd"},
    {"CbCopyA fits", [](Guarded &g) { return RtlStringCbCopyA(g.a, 5, "abcd"); }, false,
     STATUS_SUCCESS, "abcd"},
    {"CbCopyW odd bytes",
     [](Guarded &g) { return RtlStringCbCopyW(g.w, 2 * sizeof(WCHAR) + 1, L"abc"); }, true,
     STATUS_BUFFER_OVERFLOW, "a"},
    {"CchCopyNW source cut", [](Guarded &g) { return RtlStringCchCopyNW(g.w, 5, L"abcdefg", 3); },
     true, STATUS_SUCCESS, "abc"},
    {"CbCopyNW destination cut",
     [](Guarded &g) { return RtlStringCbCopyNW(g.w, 5 * sizeof(WCHAR), L"abcdefg", 12); }, true,
     STATUS_BUFFER_OVERFLOW, "abcd"},
    {"CchCatW cut",
     [](Guarded &g) {
         // Concatenation needs a terminated string to start from. After "ab" a size of 5 leaves
         // room for 5 - 2 - 1 = 2 characters, so only "cd" of "cdef" is added.
         RtlStringCchCopyW(g.w, 5, L"ab");
         return RtlStringCchCatW(g.w, 5, L"cdef");
     },
     true, STATUS_BUFFER_OVERFLOW, "abcd"},
    {"CbCatA fits",
     [](Guarded &g) {
         // The exact fit: two characters, two more and the NUL make 5, so nothing is cut.
         RtlStringCbCopyA(g.a, 5, "ab");
         return RtlStringCbCatA(g.a, 5, "cd");
     },
     false, STATUS_SUCCESS, "abcd"},
    {"CchCatA full destination",
     [](Guarded &g) {
         // Four characters and the NUL already use all 5, so not even one more fits. The old text
         // has to survive the overflow.
         RtlStringCchCopyA(g.a, 5, "abcd");
         return RtlStringCchCatA(g.a, 5, "e");
     },
     false, STATUS_BUFFER_OVERFLOW, "abcd"},
    // Invalid sizes: nothing is written for 0; a destination that is too large is emptied.
    {"CchPrintfA size 0", [](Guarded &g) { return RtlStringCchPrintfA(g.a, 0, "x"); }, false,
     STATUS_INVALID_PARAMETER, "########"},
    {"CbCopyW one byte", [](Guarded &g) { return RtlStringCbCopyW(g.w, 1, L"x"); }, true,
     STATUS_INVALID_PARAMETER, "########"},
    {"CchCopyW too large",
     [](Guarded &g) { return RtlStringCchCopyW(g.w, NTSTRSAFE_MAX_CCH + 1ULL, L"x"); }, true,
     STATUS_INVALID_PARAMETER, ""},
    {"CchPrintfW too large",
     [](Guarded &g) { return RtlStringCchPrintfW(g.w, NTSTRSAFE_MAX_CCH + 1ULL, L"x"); }, true,
     STATUS_INVALID_PARAMETER, ""},
    {"CchCopyNA count too large",
     [](Guarded &g) { return RtlStringCchCopyNA(g.a, 5, "x", NTSTRSAFE_MAX_CCH + 1ULL); }, false,
     STATUS_INVALID_PARAMETER, ""},
    // Concatenating needs a terminated string in the destination, and leaves it alone if not.
    {"CchCatA unterminated", [](Guarded &g) { return RtlStringCchCatA(g.a, 5, "x"); }, false,
     STATUS_INVALID_PARAMETER, "########"},
    {"CbCatW size 0", [](Guarded &g) { return RtlStringCbCatW(g.w, 0, L"x"); }, true,
     STATUS_INVALID_PARAMETER, "########"},
};

TEST(StringSafe, ResultsFitTheirBufferAndSayWhenCut) {
    for (const SafeCase &c : kSafeCases) {
        // A new object for each case, so that no text or terminator is left over from the case
        // before.
        Guarded g;
        EXPECT_EQ(c.run(g), c.status) << c.call;
        // The search for the NUL is bounded by the array. A destination that was never written has
        // none, and its text is then all 8 fill characters, which is how the table states "left
        // alone".
        std::string text;
        if (c.wide)
            text = Utf8(g.w, std::find(g.w, g.w + 8, L'\0') - g.w);
        else
            text.assign(g.a, std::find(g.a, g.a + 8, '\0'));
        EXPECT_EQ(text, c.text) << c.call;
        // No case gives a usable size above 5, so elements 5 to 7 must still hold the fill. The
        // cases with an oversized count rely on this too: their claimed size reaches far past the
        // array. Checking both arrays also catches a write of the wrong width.
        for (int i = 5; i < 8; ++i) {
            EXPECT_EQ(g.a[i], '#') << c.call << " wrote past its buffer";
            EXPECT_EQ(g.w[i], L'#') << c.call << " wrote past its buffer";
        }
    }
}

TEST(StringSafe, LengthsAreFoundWithinTheLimit) {
    // The limit includes the NUL: "abc" is found within 4 characters but not within 3. The Cb
    // forms take and return bytes, so wide "abc" within 8 bytes has length 6, without its NUL.
    struct {
        const char *call;
        NTSTATUS (*run)(size_t *length);
        NTSTATUS status;
        size_t length;
    } const cases[] = {
        {"CchLengthW", [](size_t *n) { return RtlStringCchLengthW(L"abc", 4, n); }, STATUS_SUCCESS,
         3},
        {"CchLengthW no NUL within the limit",
         [](size_t *n) { return RtlStringCchLengthW(L"abc", 3, n); }, STATUS_INVALID_PARAMETER, 0},
        {"CbLengthW", [](size_t *n) { return RtlStringCbLengthW(L"abc", 8, n); }, STATUS_SUCCESS,
         6},
        {"CbLengthA", [](size_t *n) { return RtlStringCbLengthA("abc", 100, n); }, STATUS_SUCCESS,
         3},
        {"CchLengthA null", [](size_t *n) { return RtlStringCchLengthA(nullptr, 4, n); },
         STATUS_INVALID_PARAMETER, 0},
        {"CchLengthA limit too large",
         [](size_t *n) { return RtlStringCchLengthA("abc", NTSTRSAFE_MAX_CCH + 1ULL, n); },
         STATUS_INVALID_PARAMETER, 0},
    };
    for (const auto &c : cases) {
        // A value no case expects, so that a 0 after a failure proves the routine stored it.
        size_t length = 99;
        EXPECT_EQ(c.run(&length), c.status) << c.call;
        EXPECT_EQ(length, c.length) << c.call;
    }
    // The length pointer is optional; without it the call only checks that the string ends within
    // the limit.
    EXPECT_STATUS(RtlStringCchLengthW(L"abc", 4, nullptr), STATUS_SUCCESS);
}

TEST(StringSafe, UnicodeStringPrintfFillsUpToMaximumLength) {
    // Eight characters are 16 bytes, the MaximumLength used below.
    WCHAR buffer[8] = {};
    UNICODE_STRING s = {0, sizeof(buffer), buffer};
    EXPECT_STATUS(RtlUnicodeStringPrintf(&s, L"COM%d", 12), STATUS_SUCCESS);
    EXPECT_EQ(Utf8(s.Buffer, s.Length / 2), "COM12");
    EXPECT_STATUS(RtlUnicodeStringPrintf(&s, L"%ws", L"\\Device\\Serial0"), STATUS_BUFFER_OVERFLOW);
    // The cut text fills all 16 bytes and no room is kept for a NUL, unlike with the RtlStringCch
    // routines. The buffer must therefore be read by Length, as the next line does.
    EXPECT_EQ(s.Length, sizeof(buffer));
    EXPECT_EQ(Utf8(s.Buffer, s.Length / 2), "\\Device\\");
    // MaximumLength counts bytes, and 5 is not a whole number of two-byte characters.
    UNICODE_STRING odd = {0, 5, buffer};
    EXPECT_STATUS(RtlUnicodeStringPrintf(&odd, L"x"), STATUS_INVALID_PARAMETER);
}

TEST_F(RtlString, InitCountsBytesAndKeepsTheBuffer) {
    PCWSTR text = L"Serial";
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, text);
    // Six characters are 12 bytes; MaximumLength adds 2 for the NUL.
    EXPECT_EQ(u.Length, 12);
    EXPECT_EQ(u.MaximumLength, 14);
    // The pointer itself is kept and no text is copied, so the text has to outlive the structure.
    EXPECT_EQ(u.Buffer, text);
    RtlInitUnicodeString(&u, nullptr);
    EXPECT_EQ(u.Length, 0);
    EXPECT_EQ(u.MaximumLength, 0);
    EXPECT_EQ(u.Buffer, nullptr);
    ANSI_STRING a;
    RtlInitAnsiString(&a, "abc");
    EXPECT_EQ(a.Length, 3);
    EXPECT_EQ(a.MaximumLength, 4);
}

TEST_F(RtlString, InitCapsVeryLongStrings) {
    // With the last element as the NUL there are 39999 characters, or 79998 bytes, more than the
    // 16-bit Length can hold.
    std::vector<WCHAR> text(40000, L'x');
    text.back() = 0;
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, text.data());
    // Length stops at 65532 bytes, an even number, so no character is split, and MaximumLength
    // still has room above it for a two-byte NUL.
    EXPECT_EQ(u.Length, 0xFFFC);
    EXPECT_EQ(u.MaximumLength, 0xFFFE);
}

TEST_F(RtlString, AnsiToUnicodeAllocatesFromPoolAndFreeReturnsIt) {
    // Counts are compared with this starting value, so blocks that already exist under the tag do
    // not matter.
    size_t before = winsim::PoolBlocks(kStringTag);
    ANSI_STRING a;
    RtlInitAnsiString(&a, "Gr\u00fc\u00dfe");
    UNICODE_STRING u;
    // TRUE makes the routine allocate the buffer, which the caller must free. The check is fatal
    // because the lines below read through u.Buffer.
    ASSERT_STATUS(RtlAnsiStringToUnicodeString(&u, &a, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(winsim::PoolBlocks(kStringTag), before + 1);
    // The source is 7 bytes of UTF-8 but 5 characters, since two of them take two bytes each. That
    // makes 10 bytes of UTF-16, and 12 with the NUL.
    EXPECT_EQ(u.Length, 10);
    EXPECT_EQ(u.MaximumLength, 12);
    EXPECT_EQ(Utf8(u.Buffer), "Gr\u00fc\u00dfe"); // terminated by the routine

    ANSI_STRING back;
    ASSERT_STATUS(RtlUnicodeStringToAnsiString(&back, &u, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(back.Buffer, back.Length), "Gr\u00fc\u00dfe");
    // The NUL lies just past Length and is not counted in it.
    EXPECT_EQ(back.Buffer[back.Length], '\0');
    EXPECT_EQ(winsim::PoolBlocks(kStringTag), before + 2);

    // Freeing gives the block back and also clears the structure, so no stale pointer is left in
    // it.
    RtlFreeUnicodeString(&u);
    RtlFreeAnsiString(&back);
    EXPECT_EQ(winsim::PoolBlocks(kStringTag), before);
    EXPECT_EQ(u.Buffer, nullptr);
    EXPECT_EQ(u.Length, 0);
    EXPECT_EQ(u.MaximumLength, 0);
    EXPECT_EQ(back.Buffer, nullptr);
}

// ANSI text is UTF-8 here. What is not well-formed UTF-8 is refused, as MultiByteToWideChar
// refuses it under MB_ERR_INVALID_CHARS, and nothing is written or allocated.
TEST_F(RtlString, AnsiToUnicodeRefusesMalformedUtf8AsWindowsRefusesInvalidCharacters) {
    // The names are there for failure messages. The literal for the lead byte before 'A' is
    // written in two pieces because a hex escape takes every hex digit that follows, and 'A' is
    // one.
    struct {
        const char *Name;
        std::string Bytes;
    } const cases[] = {
        {"overlong '/'", "a\xC0\xAF"},
        {"overlong NUL", std::string("\xC0\x80", 2)},
        {"overlong three-byte form", "\xE0\x80\xAF"},
        {"overlong four-byte form", "\xF0\x80\x80\xAF"},
        {"encoded high surrogate", "\xED\xA0\x80"},
        {"encoded low surrogate", "\xED\xBF\xBF"},
        {"past U+10FFFF", "\xF4\x90\x80\x80"},
        {"F5 lead byte", "\xF5\x80\x80\x80"},
        {"two-byte form cut short", "ok\xC3"},
        {"three-byte form cut short", "\xE3\x81"},
        {"four-byte form cut short", "\xF0\x9F\x98"},
        {"lead byte before an ASCII letter", "\xC3"
                                             "A"},
        {"continuation byte alone", "\x80"},
        {"F8", "\xF8\x88\x80\x80\x80"},
        {"FC", "\xFC\x84\x80\x80\x80\x80"},
        {"FE", "\xFE"},
        {"FF", "x\xFFy"},
    };
    size_t blocks = winsim::PoolBlocks(kStringTag);
    for (const auto &c : cases) {
        ANSI_STRING a = Ansi(c.Bytes.data(), static_cast<USHORT>(c.Bytes.size()));
        // Eight characters are enough for every case, so a refusal can only come from the bytes
        // and not from lack of room.
        WCHAR buffer[8];
        std::fill(std::begin(buffer), std::end(buffer), L'#');
        UNICODE_STRING u = {0, sizeof buffer, buffer};
        EXPECT_STATUS(RtlAnsiStringToUnicodeString(&u, &a, FALSE), STATUS_ILLEGAL_CHARACTER)
            << c.Name;
        EXPECT_EQ(u.Length, 0) << c.Name;
        // The fill must survive even in the cases that begin with valid letters, such as "ok"
        // before the cut sequence: the routine may not write the good part first.
        EXPECT_EQ(buffer[0], L'#') << c.Name;
        // The same bytes again on the allocating path, where the structure must stay empty.
        UNICODE_STRING allocated = {0, 0, nullptr};
        EXPECT_STATUS(RtlAnsiStringToUnicodeString(&allocated, &a, TRUE), STATUS_ILLEGAL_CHARACTER)
            << c.Name;
        EXPECT_EQ(allocated.Buffer, nullptr) << c.Name;
    }
    EXPECT_EQ(winsim::PoolBlocks(kStringTag), blocks);
}

// A surrogate without its partner has no UTF-8 form: refused with the status Windows gives a
// character the ANSI code page cannot take. Well-formed text goes there and back unchanged, at
// every boundary of the encoding's lengths.
TEST_F(RtlString, UnicodeToAnsiRefusesUnpairedSurrogatesAndWellFormedTextRoundTrips) {
    // In order: a first half alone, a second half between letters, a first half followed by a
    // letter, a pair in the wrong order, and a first half at the very end.
    const std::vector<std::vector<WCHAR>> refused = {
        {0xD800}, {L'a', 0xDC00, L'b'}, {0xDBFF, L'x'}, {0xDE00, 0xD83D}, {L'z', 0xD83D}};
    for (const auto &units : refused) {
        // The vectors hold no NUL, so the conversion must stop at Length.
        UNICODE_STRING u = Unicode(units.data(), static_cast<USHORT>(units.size()));
        ANSI_STRING a = {0, 0, nullptr};
        EXPECT_STATUS(RtlUnicodeStringToAnsiString(&a, &u, TRUE), STATUS_UNMAPPABLE_CHARACTER)
            << Utf8(units.data(), static_cast<long>(units.size()));
        EXPECT_EQ(a.Buffer, nullptr);
    }
    // The units sit on both sides of each change in length: 0x7F and 0x80 go from one byte to two,
    // 0x7FF and 0x800 from two to three, and 0xFFFF and the first surrogate pair from three to
    // four. 0xD7FF and 0xE000 are the neighbours of the surrogate range. The last row is four
    // characters of three bytes, 12 in all.
    struct {
        std::vector<WCHAR> Units;
        size_t Bytes;
    } const kept[] = {
        {{L'A'}, 1},
        {{0x7F}, 1},
        {{0x80}, 2},
        {{0x7FF}, 2},
        {{0x800}, 3},
        {{0xD7FF}, 3},
        {{0xE000}, 3},
        {{0xFFFF}, 3},
        {{0xD800, 0xDC00}, 4},
        {{0xDBFF, 0xDFFF}, 4},
        {{0x30C9, 0x30E9, 0x30A4, 0x30D0}, 12},
    };
    size_t blocks = winsim::PoolBlocks(kStringTag);
    for (const auto &c : kept) {
        // Held as numbers so that a mismatch prints code units, and so that it compares directly
        // with the vector built from the converted text below.
        std::vector<unsigned> expected(c.Units.begin(), c.Units.end());
        UNICODE_STRING u = Unicode(c.Units.data(), static_cast<USHORT>(c.Units.size()));
        ANSI_STRING a;
        ASSERT_STATUS(RtlUnicodeStringToAnsiString(&a, &u, TRUE), STATUS_SUCCESS);
        EXPECT_EQ(a.Length, c.Bytes) << ::testing::PrintToString(expected);
        UNICODE_STRING back;
        ASSERT_STATUS(RtlAnsiStringToUnicodeString(&back, &a, TRUE), STATUS_SUCCESS);
        EXPECT_EQ(std::vector<unsigned>(back.Buffer, back.Buffer + back.Length / 2), expected);
        // Both blocks are freed in each round; the count after the loop would otherwise be off by
        // two per case.
        RtlFreeAnsiString(&a);
        RtlFreeUnicodeString(&back);
    }
    EXPECT_EQ(winsim::PoolBlocks(kStringTag), blocks);
}

TEST_F(RtlString, FailedAllocationLeavesTheDestinationAlone) {
    ANSI_STRING a;
    RtlInitAnsiString(&a, "COM3");
    UNICODE_STRING u = {0, 0, nullptr};
    // Makes the one allocation the conversion needs fail.
    winsim::FailPoolAllocations(1, kStringTag);
    EXPECT_STATUS(RtlAnsiStringToUnicodeString(&u, &a, TRUE), STATUS_NO_MEMORY);
    EXPECT_EQ(u.Buffer, nullptr);
    EXPECT_EQ(u.Length, 0);
}

TEST_F(RtlString, ConversionIntoCallersBufferNeedsRoomForTheNul) {
    // This compares allocations and not blocks, because the block count returns to its start after
    // a free and would not show a temporary buffer.
    uint64_t allocations = winsim::PoolAllocations(kStringTag);
    ANSI_STRING a;
    RtlInitAnsiString(&a, "COM3");
    WCHAR buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    UNICODE_STRING u = {0, 8, buffer}; // four characters, no room for the NUL
    EXPECT_STATUS(RtlAnsiStringToUnicodeString(&u, &a, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(u.Length, 0);
    EXPECT_EQ(buffer[0], L'#');
    // Four characters and the NUL are exactly 10 bytes, the smallest size that succeeds.
    u.MaximumLength = 10;
    EXPECT_STATUS(RtlAnsiStringToUnicodeString(&u, &a, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(u.Length, 8);
    EXPECT_EQ(Utf8(buffer), "COM3");
    EXPECT_EQ(winsim::PoolAllocations(kStringTag), allocations);
}

TEST_F(RtlString, CopyTakesWhatFitsAndTerminatesWhenThereIsRoom) {
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, L"abcdef");
    WCHAR buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    UNICODE_STRING dest = {0, 7, buffer}; // room for three characters and a half
    // Nothing is returned, so the caller can tell that text was cut only by comparing the lengths.
    RtlCopyUnicodeString(&dest, &source);
    EXPECT_EQ(dest.Length, 6);
    // Three characters take 6 of the 7 bytes, and the one left over cannot hold a NUL. The fourth
    // character must still be the fill.
    EXPECT_EQ(Utf8(buffer, 4), "abc#");

    dest.MaximumLength = sizeof(buffer);
    RtlCopyUnicodeString(&dest, &source);
    EXPECT_EQ(dest.Length, 12);
    EXPECT_EQ(Utf8(buffer), "abcdef");

    // A null source is allowed and empties the destination.
    RtlCopyUnicodeString(&dest, nullptr);
    EXPECT_EQ(dest.Length, 0);
}

TEST_F(RtlString, AppendRefusesWhatDoesNotFit) {
    WCHAR buffer[8];
    UNICODE_STRING dest = {0, sizeof(buffer), buffer};
    // Four characters use 8 of the 16 bytes. "COM1" then takes the other 8, an exact fit that
    // leaves no room for a NUL, so the result is read by Length.
    EXPECT_STATUS(RtlAppendUnicodeToString(&dest, L"\\??\\"), STATUS_SUCCESS);
    UNICODE_STRING com;
    RtlInitUnicodeString(&com, L"COM1");
    EXPECT_STATUS(RtlAppendUnicodeStringToString(&dest, &com), STATUS_SUCCESS);
    EXPECT_EQ(Utf8(buffer, dest.Length / 2), "\\??\\COM1");
    // Appending is all or nothing, unlike the copy above, which takes what fits. Length stays 16
    // after both refusals.
    EXPECT_STATUS(RtlAppendUnicodeToString(&dest, L"0"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_STATUS(RtlAppendUnicodeStringToString(&dest, &com), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(dest.Length, 16);
}

TEST_F(RtlString, ComparisonOptionallyIgnoresCase) {
    // Only the sign of a result is promised, so that is what the table holds. With case kept, 'e'
    // (0x65) is above 'E' (0x45), so "Serial" sorts after "SERIAL". Where one string begins the
    // other, the shorter comes first. Both small sigmas match the one capital.
    struct {
        PCWSTR a, b;
        BOOLEAN caseInsensitive;
        int sign;
    } const cases[] = {
        {L"Serial", L"SERIAL", TRUE, 0},
        {L"Serial", L"SERIAL", FALSE, 1},
        {L"\u00c4\u00d6\u00dc \u00e9\u00ff", L"\u00e4\u00f6\u00fc \u00c9\u0178", TRUE, 0},
        {L"\u0101\u013a\u017e", L"\u0100\u0139\u017d", TRUE, 0},
        {L"\u043f\u0440\u0438\u0432\u0435\u0442 \u03c3\u03c2",
         L"\u041f\u0420\u0418\u0412\u0415\u0422 \u03a3\u03a3", TRUE, 0},
        {L"abc", L"abcd", TRUE, -1},
        {L"abd", L"abc", FALSE, 1},
        {L"", L"", FALSE, 0},
    };
    for (const auto &c : cases) {
        UNICODE_STRING a, b;
        RtlInitUnicodeString(&a, c.a);
        RtlInitUnicodeString(&b, c.b);
        LONG result = RtlCompareUnicodeString(&a, &b, c.caseInsensitive);
        // Reduces any result to -1, 0 or 1.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << Utf8(c.a) << " vs " << Utf8(c.b);
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.caseInsensitive), c.sign == 0)
            << Utf8(c.a) << " vs " << Utf8(c.b);
    }
    EXPECT_EQ(RtlUpcaseUnicodeChar(L'q'), L'Q');
    EXPECT_EQ(RtlUpcaseUnicodeChar(L'\u00df'), L'\u00df'); // no single upper-case letter
    EXPECT_EQ(RtlUpcaseUnicodeChar(L'\u00f7'), L'\u00f7'); // the division sign
    EXPECT_EQ(RtlUpcaseUnicodeChar(L'7'), L'7');
}

// Names compare as Windows compares them: each unit upcased as RtlUpcaseUnicodeChar upcases it,
// letters beyond ASCII included, and nothing folded that has no single capital. Upcased units
// order by value, so '_' sorts after the letters.
TEST(NameFolding, NamesMatchWithoutCaseBeyondAsciiAsWindowsUpcasesThem) {
    // "straße" against "STRASSE" is decided at the fifth unit: the sharp s keeps its value 0xDF,
    // which is above 'S' (0x53). '_' is 0x5F and sorts after 'a' because that is compared as 'A',
    // 0x41.
    struct {
        std::u16string_view A, B;
        int Sign;
    } const cases[] = {
        {u"\u00e9", u"\u00c9", 0},
        {u"caf\u00e9.sys", u"CAF\u00c9.SYS", 0},
        {u"\u03c3\u03bf\u03c6\u03af\u03b1 \u03c2", u"\u03a3\u039f\u03a6\u038a\u0391 \u03a3", 0},
        {u"\u043f\u0440\u0438\u0432\u0435\u0442", u"\u041f\u0420\u0418\u0412\u0415\u0422", 0},
        {u"\uff57\uff49\uff44\uff45", u"\uff37\uff29\uff24\uff25", 0},
        {u"stra\u00dfe", u"STRASSE", 1},
        {u"_", u"a", 1},
        {u"abc", u"ABD", -1},
        {u"ab", u"A", 1},
    };
    for (const auto &c : cases) {
        std::string what = Utf8(std::u16string(c.A)) + " vs " + Utf8(std::u16string(c.B));
        int sign = winsim::text::CompareNoCase(c.A, c.B);
        EXPECT_EQ((sign > 0) - (sign < 0), c.Sign) << what;
        EXPECT_EQ(winsim::text::EqualNoCase(c.A, c.B), c.Sign == 0) << what;
        // Asked in both directions, so that for equal names both answers are false. An ordered
        // container needs this to treat two spellings as one key.
        EXPECT_EQ(winsim::text::NameLess()(c.A, c.B), c.Sign < 0) << what;
        EXPECT_EQ(winsim::text::NameLess()(c.B, c.A), c.Sign > 0) << what;
    }
    EXPECT_TRUE(winsim::text::StartsWithNoCase(u"\\Device\\Caf\u00e9", u"\\DEVICE\\CAF\u00c9"));
    // Host names in UTF-8 fold alike; bytes that are no UTF-8 match only themselves.
    EXPECT_TRUE(winsim::text::EqualNoCase("caf\u00e9.sys", "CAF\u00c9.SYS"));
    EXPECT_TRUE(winsim::text::EqualNoCase("a\xFF", "a\xFF"));
    // The stray byte keeps the whole string from being folded, so even the ASCII letter before it
    // must match exactly.
    EXPECT_FALSE(winsim::text::EqualNoCase("a\xFF", "A\xFF"));
}

TEST_F(RtlString, IntegersToAndFromText) {
    // Base 0 means decimal here, and hexadecimal digits come out as capitals.
    struct {
        ULONG value, base;
        const char *text;
    } const out[] = {
        {1234, 10, "1234"}, {255, 16, "FF"}, {5, 2, "101"},
        {8, 8, "10"},       {0, 0, "0"},     {4294967295u, 0, "4294967295"},
    };
    for (const auto &c : out) {
        WCHAR buffer[16];
        UNICODE_STRING s = {0, sizeof(buffer), buffer};
        EXPECT_STATUS(RtlIntegerToUnicodeString(c.value, c.base, &s), STATUS_SUCCESS) << c.text;
        EXPECT_EQ(Utf8(buffer), c.text); // terminated
        EXPECT_EQ(s.Length, 2 * strlen(c.text));
    }
    // Four characters hold three digits and the NUL, so 1234 is refused and 123 just fits.
    WCHAR small[4];
    UNICODE_STRING s = {0, sizeof(small), small};
    EXPECT_STATUS(RtlIntegerToUnicodeString(1234, 10, &s), STATUS_BUFFER_OVERFLOW);
    EXPECT_STATUS(RtlIntegerToUnicodeString(123, 10, &s), STATUS_SUCCESS);
    EXPECT_STATUS(RtlIntegerToUnicodeString(1, 3, &s), STATUS_INVALID_PARAMETER);

    // Base 0 takes the base from the prefix: 0x, 0b, 0o, or none for decimal. With an explicit
    // base the prefix is not skipped, so "0x1F" in base 16 stops at the 'x' and gives 0. Parsing
    // ends quietly at the first character that is no digit: "12ab" gives 12, and an empty string
    // gives 0 with success. A minus wraps, so -42 is stored as 4294967254.
    struct {
        PCWSTR text;
        ULONG base, value;
    } const in[] = {
        {L" -42", 0, (ULONG)-42}, {L"0x1F", 0, 31}, {L"1f", 16, 31},
        {L"0b101", 0, 5},         {L"0o17", 0, 15}, {L"12ab", 10, 12},
        {L"+7", 10, 7},           {L"0x1F", 16, 0}, {L"", 0, 0},
    };
    for (const auto &c : in) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, c.text);
        // A value no case expects, so that a result of 0 is known to have been stored.
        ULONG value = 99;
        EXPECT_STATUS(RtlUnicodeStringToInteger(&text, c.base, &value), STATUS_SUCCESS)
            << Utf8(c.text);
        EXPECT_EQ(value, c.value) << Utf8(c.text);
    }
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, L"10");
    ULONG value = 0;
    EXPECT_STATUS(RtlUnicodeStringToInteger(&text, 7, &value), STATUS_INVALID_PARAMETER);
}

TEST_F(RtlString, CompareMemoryCountsMatchingLeadingBytes) {
    // The result is the number of equal bytes before the first difference and not an ordering as
    // with memcmp. Here 'd' and 'x' differ at offset 3. Two blocks are equal when the result is
    // the full length.
    EXPECT_EQ(RtlCompareMemory("abcdef", "abcxef", 6), 3u);
    EXPECT_EQ(RtlCompareMemory("abcdef", "abcdef", 6), 6u);
    EXPECT_EQ(RtlCompareMemory("abc", "xbc", 3), 0u);
    EXPECT_EQ(RtlCompareMemory("abc", "xyz", 0), 0u);
}

TEST(StringDbgPrint, ReachesTheDebugOutput) {
    // The debug output is shared by the whole program, so it is emptied first; the comparison
    // below takes in everything written since.
    winsim::ClearDebugOutput();
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\Device\\Serial0");
    EXPECT_STATUS(DbgPrint("%wZ: %d bytes at %p%s\n", &name, 42, (void *)0x10, "!"),
                  STATUS_SUCCESS);
    // The double parentheses are needed: the macro takes the whole argument list as one argument.
    // 1 << 33 is 8589934592, which would be lost if only 32 bits were read.
    KdPrint(("%ws %I64u\n", L"kd", 1ULL << 33));
    EXPECT_EQ(winsim::DebugOutput(),
              "\\Device\\Serial0: 42 bytes at 0000000000000010!\nkd 8589934592\n");
    winsim::ClearDebugOutput();
    EXPECT_EQ(winsim::DebugOutput(), "");
}

TEST(StringDbgPrint, ConcurrentMessagesStayWhole) {
    winsim::ClearDebugOutput();
    // The thread number must stay a single digit and the line number within three, because the
    // size check below counts on every message having the same length.
    constexpr int kThreads = 4, kLines = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                DbgPrint("thread %d line %03d\n", t, i);
        });
    // All threads must have finished before the log is read, or messages could still be missing.
    for (std::thread &thread : threads)
        thread.join();
    std::string log = winsim::DebugOutput();
    std::set<std::string> lines;
    // Cuts the log at each newline. The set drops repeats, so a message that was lost, doubled or
    // mixed with another changes the number of distinct lines or the total size.
    for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
        lines.insert(log.substr(start, end - start));
    EXPECT_EQ(lines.size(), size_t{kThreads * kLines});
    // Each message is 18 characters with its newline, so 4 * 100 messages make 7200. Together with
    // the 400 distinct lines this leaves no room for stray text.
    EXPECT_EQ(log.size(), size_t{kThreads * kLines} * strlen("thread 0 line 000\n"));
    EXPECT_TRUE(lines.count("thread 3 line 099"));
    winsim::ClearDebugOutput();
}

} // namespace
