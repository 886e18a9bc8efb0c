// File times as calendar dates, and dates as the user's locale writes them. The simulated PC's
// user locale is Japanese (0x411), whose short date is "yyyy/MM/dd"; other locales and
// formats are reported as unmodelled.
#include "win32.h"

#include <winsim/departures.h>

#include <cstdint>
#include <cstdio>

using winsim::user::Fail;

namespace {

constexpr LCID kJapanese = 0x0411;
// File times count units of 100 nanoseconds: 86,400 seconds times 10,000,000.
constexpr uint64_t kTicksPerDay = 864000000000ull;

// 2024 and 2000 are leap years, 1900 is not.
bool IsLeap(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table directly.
unsigned DaysIn(unsigned year, unsigned month) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

} // namespace

extern "C" {

BOOL WINAPI FileTimeToSystemTime(const FILETIME *lpFileTime, LPSYSTEMTIME lpSystemTime) {
    if (lpFileTime == nullptr || lpSystemTime == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    uint64_t ticks = (uint64_t(lpFileTime->dwHighDateTime) << 32) | lpFileTime->dwLowDateTime;
    // Refuses times with the top bit set. This also keeps the year at 30828 or below, so it fits
    // the 16-bit field.
    if (ticks > 0x7FFFFFFFFFFFFFFFull)
        return Fail(ERROR_INVALID_PARAMETER);
    uint64_t days = ticks / kTicksPerDay;
    uint64_t inDay = ticks % kTicksPerDay;
    SYSTEMTIME time{};
    time.wDayOfWeek = static_cast<WORD>((days + 1) % 7); // 1 January 1601 was a Monday
    unsigned year = 1601;
    // Takes off whole years until days is the zero-based day within the year. Day 365 leaves 0 in
    // 1602, which is 1 January, since 1601 has 365 days.
    while (days >= (IsLeap(year) ? 366u : 365u))
        days -= IsLeap(year++) ? 366 : 365;
    unsigned month = 1;
    // The same for months: a remaining 31 passes January and leaves 0, so 1 February.
    while (days >= DaysIn(year, month))
        days -= DaysIn(year, month++);
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(days + 1);
    // Each division drops the smaller units and each remainder the larger ones. 450,000,000,000
    // ticks into the day give hour 12, and 750 % 60 gives minute 30.
    time.wHour = static_cast<WORD>(inDay / 36000000000ull);
    time.wMinute = static_cast<WORD>(inDay / 600000000ull % 60);
    time.wSecond = static_cast<WORD>(inDay / 10000000ull % 60);
    time.wMilliseconds = static_cast<WORD>(inDay / 10000ull % 1000);
    *lpSystemTime = time;
    return TRUE;
}

int WINAPI GetDateFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME *lpDate, LPCWSTR lpFormat,
                          LPWSTR lpDateStr, int cchDate) {
    // Taken here so that the report points at the program's call.
    const void *caller = __builtin_return_address(0);
    if (cchDate < 0 || (cchDate > 0 && lpDateStr == nullptr)) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (lpFormat != nullptr && dwFlags != 0) {
        Fail(ERROR_INVALID_FLAGS);
        return 0;
    }
    if ((Locale != LOCALE_USER_DEFAULT && Locale != LOCALE_SYSTEM_DEFAULT && Locale != kJapanese) ||
        dwFlags != DATE_SHORTDATE || lpFormat != nullptr || lpDate == nullptr) {
        winsim::Unmodelled("GetDateFormatW",
                           "a locale other than Japanese, a format other than the short date, "
                           "or no date",
                           caller);
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The month is tested first because DaysIn relies on it. The weekday field is not looked at.
    if (lpDate->wMonth < 1 || lpDate->wMonth > 12 || lpDate->wDay < 1 ||
        lpDate->wDay > DaysIn(lpDate->wYear, lpDate->wMonth)) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The longest result, "65535/12/31", needs 12 characters with its terminator.
    char text[16];
    int length = std::snprintf(text, sizeof text, "%04u/%02u/%02u", unsigned(lpDate->wYear),
                               unsigned(lpDate->wMonth), unsigned(lpDate->wDay));
    // A size of 0 asks for the needed length: 11 for "2024/01/05", terminator included.
    if (cchDate == 0)
        return length + 1;
    if (cchDate < length + 1) {
        Fail(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Runs up to and including length, so the terminator is copied too.
    for (int i = 0; i <= length; ++i)
        lpDateStr[i] = static_cast<WCHAR>(text[i]);
    return length + 1;
}

} // extern "C"
