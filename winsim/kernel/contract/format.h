// Kernel contract. Included by the kernel's string and print routines and by the Win32 layer's
// FormatMessageW and wide printf family: one printf engine for drivers and programs.
//
// winsim's printf engine, with the Microsoft conventions that drivers and Windows programs
// write their formats for, and the narrow/wide text conversions the string routines share.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

namespace winsim {

// Appends the formatted text to `out`.
//
// Strings and characters take the format's own width unless told otherwise: in a wide format
// %s, %c and %Z take wide arguments and %S, %C, %hs, %hc, %hZ narrow ones; in a narrow format
// %s, %c and %Z are narrow and %S, %C, %ws, %ls, %wc, %lc, %wZ wide. %Z takes a PANSI_STRING and
// %wZ a PUNICODE_STRING, printed by Length. A null string prints "(null)"; precision limits the
// characters taken from the argument. Integers: d i u x X o with h, hh, l (32 bits, as on
// Windows), ll, I64, I32, I, z, j, t. %p prints 16 uppercase hex digits. Flags - + space # 0;
// width and precision may be *; as on Windows, 0 pads strings and characters too.
//
// %n and floating point are not supported: formatting stops at the first invalid or unsupported
// conversion and returns false, `out` ending with the text before it. So does a string or
// character argument of the other width whose text does not convert (see below), as the C
// library's formatting fails on text its conversion refuses.
//
// At most `limit` units are appended; a caller that must know whether its text was cut asks for
// one unit more than it can hold.
bool VFormat(std::u16string &out, const wchar_t *format, va_list args, size_t limit = SIZE_MAX);
bool VFormat(std::string &out, const char *format, va_list args, size_t limit = SIZE_MAX);

// The formatted text, cut short at an invalid conversion.
std::u16string Format(const wchar_t *format, ...);
std::string Format(const char *format, ...);

// Narrow text is UTF-8 throughout winsim. Windows would use the ANSI code page; UTF-8 loses no
// character and is what the host speaks. It converts through <text/utf.h>, which refuses
// malformed UTF-8 and unpaired surrogates.

} // namespace winsim
