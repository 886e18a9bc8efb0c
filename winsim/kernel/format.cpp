// One formatting engine for narrow and wide text, templated on the format's character type.
#include <kernel/contract/format.h>

#include <ntdef.h>

#include <text/utf.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace winsim {
namespace {

// Text of either width appended to a string of either width; text of the other width converts,
// and false means it did not. Wide units are read as wchar_t and stored as char16_t by value, so
// no UTF-16 buffer is ever read through another type.
bool Append(std::string &out, const char *text, size_t length) {
    out.append(text, length);
    return true;
}

bool Append(std::u16string &out, const wchar_t *text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        out += static_cast<char16_t>(text[i]);
    return true;
}

// On failure `out` is left as it was; the same holds for the overload that converts the other way.
bool Append(std::u16string &out, const char *text, size_t length) {
    auto wide = text::Utf8ToUtf16({text, length});
    if (!wide)
        return false;
    out += *wide;
    return true;
}

bool Append(std::string &out, const wchar_t *text, size_t length) {
    auto narrow = text::Utf16ToUtf8(text, length);
    if (!narrow)
        return false;
    out += *narrow;
    return true;
}

// The size prefix of a conversion. What it means depends on the letter that follows: IntegerBits
// reads it for numbers, WideArgument for text.
enum class Size { None, hh, h, l, ll, w, I, I32, I64, z, j, t };

// Walks a format once, consuming its own copy of the arguments. A wide format produces char16_t
// output, a narrow one char, and everything written goes through Fill and Put, which enforce the
// limit.
template <typename In> class Formatter {
    static constexpr bool kWide = !std::is_same_v<In, char>;
    using Out = std::conditional_t<kWide, char16_t, char>;
    using Text = std::basic_string<Out>;

    struct Directive {
        bool left = false, plus = false, space = false, alt = false, zero = false;
        size_t width = 0;
        long precision = -1; // -1: none given
    };

public:
    // The limit counts only what this object appends: with 10 units already in `out` and a limit
    // of 5, the string ends at 15 at most. The arguments are copied, so the caller still has to
    // end its own list.
    Formatter(Text &out, size_t limit, va_list args)
        : out_(out), start_(out.size()), limit_(limit) {
        va_copy(args_, args);
    }
    ~Formatter() { va_end(args_); }
    // A copy would end the same argument list twice.
    Formatter(const Formatter &) = delete;
    Formatter &operator=(const Formatter &) = delete;

    // False means a null format or a conversion that failed; the text produced before it stays in
    // the output. Reaching the limit is not a failure: the rest of the format is dropped and the
    // result is true.
    bool Run(const In *p) {
        if (p == nullptr)
            return false;
        while (*p != 0 && Room() != 0) {
            if (*p != '%') {
                Out c = static_cast<Out>(*p++);
                Put(&c, 1);
                continue;
            }
            ++p;
            if (!Conversion(p))
                return false;
        }
        return true;
    }

private:
    // Starts just after the '%' and leaves `p` after the conversion letter. Arguments are fetched
    // in the order the format implies, a '*' width, then a '*' precision, then the value; any
    // other order would misread all that follow.
    bool Conversion(const In *&p) {
        Directive s;
        for (bool flag = true; flag;) {
            switch (*p) {
                case '-':
                    s.left = true;
                    break;
                case '+':
                    s.plus = true;
                    break;
                case ' ':
                    s.space = true;
                    break;
                case '#':
                    s.alt = true;
                    break;
                case '0':
                    s.zero = true;
                    break;
                default:
                    flag = false;
                    // Goes to the loop's test, skipping the increment below, so the character that
                    // is not a flag is left for the width.
                    continue;
            }
            ++p;
        }
        if (*p == '*') {
            ++p;
            long width = va_arg(args_, int);
            // A negative '*' width is the '-' flag plus its magnitude: -8 pads on the right to 8
            // columns.
            if (width < 0) {
                s.left = true;
                width = -width;
            }
            s.width = static_cast<size_t>(width);
        } else {
            s.width = Digits(p);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                // Every negative precision becomes -1, which counts as none given.
                s.precision = std::max(va_arg(args_, int), -1);
            } else {
                // A dot without digits gives precision 0, not none.
                s.precision = static_cast<long>(Digits(p));
            }
        }
        Size size = SizePrefix(p);
        // The format ended inside a conversion; stepping over the NUL would read past its end.
        if (*p == 0)
            return false;
        switch (*p++) {
            case '%':
                Fill('%', 1);
                return true;
            case 'd':
            case 'i':
                return Signed(s, size);
            case 'u':
                return Unsigned(s, size, 10, false);
            case 'o':
                return Unsigned(s, size, 8, false);
            case 'x':
                return Unsigned(s, size, 16, false);
            case 'X':
                return Unsigned(s, size, 16, true);
            case 'p': {
                // Windows x64 prints every pointer as 16 uppercase hex digits.
                Directive ps;
                // Only '-' and the width carry over. Precision 16 supplies the leading zeros, so
                // 0x1234 prints as 0000000000001234.
                ps.left = s.left;
                ps.width = s.width;
                ps.precision = 16;
                Number(ps, reinterpret_cast<uintptr_t>(va_arg(args_, void *)), false, 16, true);
                return true;
            }
            case 'c':
                return Character(s, size, false);
            case 'C':
                return Character(s, size, true);
            case 's':
                return String(s, size, false);
            case 'S':
                return String(s, size, true);
            case 'Z':
                return Counted(s, size);
            default:
                return false; // %n among them: nothing may write through a format
        }
    }

    // Saturates rather than overflowing; output is bounded by the caller's limit anyway.
    static size_t Digits(const In *&p) {
        // Leaves `p` at the first character that is not a digit. No digits at all give 0, which as
        // a width means no padding.
        size_t value = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            value = std::min<size_t>(value * 10 + static_cast<size_t>(*p - '0'), INT_MAX);
        return value;
    }

    // Looks ahead one character at a time, and only after a match, so it never reads beyond the
    // terminating NUL.
    static Size SizePrefix(const In *&p) {
        switch (*p) {
            case 'h':
                return p[1] == 'h' ? (p += 2, Size::hh) : (++p, Size::h);
            case 'l':
                return p[1] == 'l' ? (p += 2, Size::ll) : (++p, Size::l);
            case 'w':
                return ++p, Size::w;
            case 'z':
                return ++p, Size::z;
            case 'j':
                return ++p, Size::j;
            case 't':
                return ++p, Size::t;
            case 'I':
                if (p[1] == '6' && p[2] == '4')
                    return p += 3, Size::I64;
                if (p[1] == '3' && p[2] == '2')
                    return p += 3, Size::I32;
                return ++p, Size::I;
            default:
                return Size::None;
        }
    }

    // Width in bits of an integer argument; 0 when the prefix does not apply. long is 32 bits
    // on Windows, and drivers' %ld and %lx expect that.
    static int IntegerBits(Size size) {
        switch (size) {
            case Size::hh:
                return 8;
            case Size::h:
                return 16;
            case Size::None:
            case Size::l:
            case Size::I32:
                return 32;
            case Size::ll:
            case Size::I:
            case Size::I64:
            case Size::z:
            case Size::j:
            case Size::t:
                return 64;
            case Size::w:
                return 0;
        }
        return 0;
    }

    // Whether a string or character argument is wide; the upper-case conversions take the
    // other width than the format's own.
    static std::optional<bool> WideArgument(Size size, bool other) {
        switch (size) {
            case Size::None:
                // In a narrow format %s takes narrow text and %S wide; in a wide format it is the
                // reverse. The prefixes h, l and w settle the width regardless of the format.
                return kWide != other;
            case Size::h:
                return false;
            case Size::l:
            case Size::w:
                return true;
            default:
                // Any other prefix makes no sense for text, and the conversion fails before an
                // argument is read.
                return std::nullopt;
        }
    }

    bool Signed(const Directive &s, Size size) {
        int bits = IntegerBits(size);
        if (bits == 0)
            return false;
        // Arguments of 8 and 16 bits were promoted to int by the call, so they are read as int and
        // narrowed afterwards: %hd given 65535 prints -1, %hhd given 300 prints 44.
        int64_t value = bits == 64 ? va_arg(args_, long long) : va_arg(args_, int);
        if (bits == 16)
            value = static_cast<int16_t>(value);
        else if (bits == 8)
            value = static_cast<int8_t>(value);
        // Negated as unsigned, because the lowest 64-bit value has no positive counterpart in
        // int64_t.
        uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : value;
        Number(s, magnitude, true, 10, false, value < 0);
        return true;
    }

    bool Unsigned(const Directive &s, Size size, unsigned base, bool upper) {
        int bits = IntegerBits(size);
        if (bits == 0)
            return false;
        uint64_t value = bits == 64 ? va_arg(args_, unsigned long long) : va_arg(args_, unsigned);
        // Drops the bits above the argument's size, so %hx given -1 prints ffff. A 64-bit value
        // needs no mask, and shifting by 64 would be undefined.
        if (bits < 64)
            value &= (uint64_t{1} << bits) - 1;
        Number(s, value, false, base, upper);
        return true;
    }

    void Number(const Directive &s, uint64_t value, bool isSigned, unsigned base, bool upper,
                bool negative = false) {
        const char *digitChars = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        // Filled from the back. The longest case is a 64-bit value in octal, with 22 digits.
        Out digits[24];
        size_t n = sizeof digits / sizeof digits[0];
        size_t first = n;
        // The second condition makes zero print a single 0, except with precision 0, where it
        // prints no digits.
        for (uint64_t v = value; v != 0 || (first == n && s.precision != 0); v /= base)
            digits[--first] = static_cast<Out>(digitChars[v % base]);
        size_t count = n - first;
        // Precision is a minimum number of digits: %.5d of 42 has 2, so 3 zeros are added and it
        // prints 00042.
        size_t zeros = s.precision > static_cast<long>(count) ? s.precision - count : 0;
        // The '#' flag makes octal start with 0: 8 prints as 010. A value of 0 already does,
        // unless precision 0 removed its digit, in which case the zero is put back.
        if (base == 8 && s.alt && zeros == 0 && (count == 0 || digits[first] != '0'))
            zeros = 1;
        std::string_view prefix;
        if (negative)
            prefix = "-";
        else if (isSigned && s.plus)
            prefix = "+";
        else if (isSigned && s.space)
            prefix = " ";
        else if (base == 16 && s.alt && value != 0)
            prefix = upper ? "0X" : "0x";
        // A given precision turns the '0' flag off, so the width is then filled with spaces.
        Field(s, prefix, zeros, digits + first, count, s.zero && s.precision < 0);
    }

    bool Character(const Directive &s, Size size, bool other) {
        std::optional<bool> wide = WideArgument(size, other);
        if (!wide)
            return false;
        // Characters of either width are read as int and then cut down to one unit. The result
        // goes out by its length, so precision has no effect on it.
        int value = va_arg(args_, int);
        Text piece;
        bool converted;
        if (*wide) {
            wchar_t c = static_cast<wchar_t>(value);
            converted = Append(piece, &c, 1);
        } else {
            char c = static_cast<char>(value);
            converted = Append(piece, &c, 1);
        }
        if (!converted)
            return false;
        Field(s, {}, 0, piece.data(), piece.size(), s.zero);
        return true;
    }

    // Without a precision the text must end in a NUL, as nothing else stops the read.
    bool String(const Directive &s, Size size, bool other) {
        std::optional<bool> wide = WideArgument(size, other);
        if (!wide)
            return false;
        if (*wide)
            return Piece(s, va_arg(args_, const wchar_t *), SIZE_MAX);
        return Piece(s, va_arg(args_, const char *), SIZE_MAX);
    }

    // Takes a pointer to a counted string structure, wide or narrow by the same rule as %s. A null
    // structure pointer is passed on as null text.
    bool Counted(const Directive &s, Size size) {
        std::optional<bool> wide = WideArgument(size, false);
        if (!wide)
            return false;
        if (*wide) {
            // Length is in bytes, so 10 means 5 units.
            const UNICODE_STRING *u = va_arg(args_, const UNICODE_STRING *);
            return Piece(s, u != nullptr ? u->Buffer : nullptr, u != nullptr ? u->Length / 2 : 0);
        }
        const ANSI_STRING *a = va_arg(args_, const ANSI_STRING *);
        return Piece(s, a != nullptr ? a->Buffer : nullptr, a != nullptr ? a->Length : 0);
    }

    // A string argument of at most `length` units, ending early at a NUL. Precision limits the
    // units read, so a counted buffer without a NUL is never overrun. False: it did not convert.
    template <typename C> bool Piece(const Directive &s, const C *text, size_t length) {
        static constexpr C kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
        // The length is reset because Counted passes 0 for a null structure. Precision still
        // applies afterwards: %.3s of a null pointer prints (nu.
        if (text == nullptr)
            text = kNull, length = SIZE_MAX;
        if (s.precision >= 0)
            length = std::min(length, static_cast<size_t>(s.precision));
        size_t n = 0;
        // The length is tested first, so the unit at text[length] is never read.
        while (n < length && text[n] != 0)
            ++n;
        Text piece;
        if (!Append(piece, text, n))
            return false;
        // Precision counted units of the source, but the width counts units after conversion,
        // which can differ in number when the text changes width.
        Field(s, {}, 0, piece.data(), piece.size(), s.zero);
        return true;
    }

    // Lays out a field: sign or radix prefix, `zeros` zeros, the body, padded to the width.
    void Field(const Directive &s, std::string_view prefix, size_t zeros, const Out *body, size_t n,
               bool zeroPad) {
        // For %+06d of 42 the prefix is "+", there are no zeros and 2 digits, so the length is 3
        // and the padding 3, giving +00042.
        size_t length = prefix.size() + zeros + n;
        size_t pad = s.width > length ? s.width - length : 0;
        if (!s.left && !zeroPad)
            Fill(' ', pad);
        for (char c : prefix)
            Fill(c, 1);
        // Zero padding goes after the prefix, or the sign would end up among the digits. With '-'
        // the flag is ignored and spaces follow the body.
        if (!s.left && zeroPad)
            Fill('0', pad);
        Fill('0', zeros);
        Put(body, n);
        if (s.left)
            Fill(' ', pad);
    }

    // Output stops at the limit, so that a wild width cannot exhaust memory.
    size_t Room() const { return limit_ - (out_.size() - start_); }
    // Takes at most Room() units, as Put does; that keeps the subtraction in Room from wrapping
    // below zero.
    void Fill(char c, size_t count) { out_.append(std::min(count, Room()), static_cast<Out>(c)); }
    void Put(const Out *text, size_t n) { out_.append(text, std::min(n, Room())); }

    Text &out_;
    size_t start_;
    size_t limit_;
    va_list args_;
};

template <typename In, typename Out>
bool Run(std::basic_string<Out> &out, const In *format, size_t limit, va_list args) {
    Formatter<In> formatter(out, limit, args);
    return formatter.Run(format);
}

} // namespace

// The formatter works on a copy, so `args` is not consumed and the caller still has to call
// va_end.
bool VFormat(std::u16string &out, const wchar_t *format, va_list args, size_t limit) {
    return Run(out, format, limit, args);
}

bool VFormat(std::string &out, const char *format, va_list args, size_t limit) {
    return Run(out, format, limit, args);
}

std::u16string Format(const wchar_t *format, ...) {
    std::u16string out;
    va_list args;
    va_start(args, format);
    // The result is dropped: after an invalid conversion the caller gets the text up to that
    // point, with no sign that it was cut short. The narrow Format does the same.
    VFormat(out, format, args);
    va_end(args);
    return out;
}

std::string Format(const char *format, ...) {
    std::string out;
    va_list args;
    va_start(args, format);
    VFormat(out, format, args);
    va_end(args);
    return out;
}

} // namespace winsim
