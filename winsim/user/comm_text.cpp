// Port settings from text (BuildCommDCB, BuildCommDCBAndTimeouts) in the two forms the mode
// command knows: "baud=9600 parity=n data=8 stop=1 ..." and the old "9600,n,8,1[,x|p]", each
// optionally after the port's name ("COM1:"); and a port's default configuration.
#include "win32.h"

#include <text/case.h>
#include <text/utf.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

using winsim::user::Fail;

namespace {

using winsim::text::EqualNoCase;

// Plain decimal digits only: empty text, signs and blanks are refused.
std::optional<DWORD> Number(std::u16string_view text) {
    // Nine digits reach at most 999,999,999, which fits a DWORD, so the sum below cannot overflow;
    // ten digits could.
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    DWORD value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c - u'0');
    }
    return value;
}

// The mode command's two-digit abbreviations of the classic rates ("96" is 9600). Any other
// number is the rate itself, 0 included.
std::optional<DWORD> Baud(std::u16string_view text) {
    static constexpr struct {
        std::u16string_view Short;
        DWORD Rate;
    } kShort[] = {{u"11", 110},  {u"15", 150},  {u"30", 300},  {u"60", 600},  {u"12", 1200},
                  {u"24", 2400}, {u"48", 4800}, {u"96", 9600}, {u"19", 19200}};
    for (auto s : kShort)
        if (text == s.Short)
            return s.Rate;
    return Number(text);
}

// As the mode command has it, 110 baud goes with two stop bits unless the text names them.
void StopBitsForBaud(DCB *dcb, bool stopNamed) {
    if (!stopNamed && dcb->BaudRate == 110)
        dcb->StopBits = TWOSTOPBITS;
}

std::optional<BYTE> Parity(std::u16string_view text) {
    // Position in this string is the index into kParity, so the two must keep the same order.
    static constexpr std::u16string_view kLetters = u"noems";
    static constexpr BYTE kParity[] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY};
    // One letter only; a word such as "none" is refused.
    if (text.size() != 1)
        return std::nullopt;
    // Setting bit 0x20 turns an ASCII capital into its small letter: N, 0x4E, becomes n, 0x6E.
    size_t at = kLetters.find(static_cast<char16_t>(text[0] | 0x20));
    return at == std::u16string_view::npos ? std::nullopt : std::optional<BYTE>(kParity[at]);
}

std::optional<BYTE> DataBits(std::u16string_view text) {
    auto bits = Number(text);
    return bits && *bits >= 5 && *bits <= 8 ? std::optional<BYTE>(static_cast<BYTE>(*bits))
                                            : std::nullopt;
}

// Compared as text because "1.5" is no whole number. Whether the stop bits suit the data bits is
// not checked while parsing; SetCommState refuses a bad pair.
std::optional<BYTE> StopBits(std::u16string_view text) {
    if (text == u"1")
        return ONESTOPBIT;
    if (text == u"1.5")
        return ONE5STOPBITS;
    if (text == u"2")
        return TWOSTOPBITS;
    return std::nullopt;
}

// No value means the text was neither word, which callers must tell apart from off.
std::optional<bool> OnOff(std::u16string_view text) {
    if (EqualNoCase(text, u"on"))
        return true;
    if (EqualNoCase(text, u"off"))
        return false;
    return std::nullopt;
}

// Keeps empty parts: "9600,,8" gives "9600", "" and "8". Empty text gives one empty part, so the
// result has at least one element, which ParseOld relies on. The parts are views into the text and
// live no longer than it does.
std::vector<std::u16string_view> Split(std::u16string_view text, std::u16string_view separators) {
    std::vector<std::u16string_view> parts;
    size_t start = 0;
    // Runs one step past the last character to push the final part; the end test comes first so
    // that text[i] is not read there.
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || separators.find(text[i]) != std::u16string_view::npos) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

std::u16string_view Trim(std::u16string_view text) {
    while (!text.empty() && (text.front() == u' ' || text.front() == u'\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\t'))
        text.remove_suffix(1);
    return text;
}

// "COMn" or "COMn:" at the start, which names the port the text is for.
std::u16string_view SkipPortName(std::u16string_view text) {
    // "COM1: 9600,n" gives "9600,n", and "COM1" alone gives empty text. Text that does not start
    // with a port name comes back trimmed but otherwise whole, as do "COM" without a number and
    // "COM1x". GetDefaultCommConfigW uses the empty result to recognise a name.
    text = Trim(text);
    if (!winsim::text::StartsWithNoCase(text, u"COM"))
        return text;
    size_t end = 3;
    while (end < text.size() && text[end] >= u'0' && text[end] <= u'9')
        ++end;
    if (end == 3)
        return text;
    if (end < text.size() && text[end] == u':')
        ++end;
    else if (end < text.size() && text[end] != u' ' && text[end] != u'\t')
        return text;
    return Trim(text.substr(end));
}

bool ParseOld(std::u16string_view text, DCB *dcb) {
    auto parts = Split(text, u",");
    if (parts.size() > 5)
        return false;
    for (auto &part : parts)
        part = Trim(part);
    auto baud = Baud(parts[0]);
    if (!baud)
        return false;
    DCB d = *dcb;
    d.BaudRate = *baud;
    if (parts.size() > 1 && !parts[1].empty()) {
        auto parity = Parity(parts[1]);
        if (!parity)
            return false;
        d.Parity = *parity;
    }
    if (parts.size() > 2 && !parts[2].empty()) {
        auto data = DataBits(parts[2]);
        if (!data)
            return false;
        d.ByteSize = *data;
    }
    bool stopNamed = parts.size() > 3 && !parts[3].empty();
    if (stopNamed) {
        auto stop = StopBits(parts[3]);
        if (!stop)
            return false;
        d.StopBits = *stop;
    }
    StopBitsForBaud(&d, stopNamed);
    // The flow control: x for XON/XOFF, p for the hardware lines, none without either.
    std::u16string_view flow = parts.size() > 4 ? parts[4] : u"";
    bool x = EqualNoCase(flow, u"x"), p = EqualNoCase(flow, u"p");
    if (!flow.empty() && !x && !p)
        return false;
    d.fInX = d.fOutX = x;
    d.fOutxCtsFlow = d.fOutxDsrFlow = p;
    d.fDtrControl = p ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
    d.fRtsControl = p ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    *dcb = d;
    return true;
}

bool ParseKeywords(std::u16string_view text, DCB *dcb, COMMTIMEOUTS *timeouts) {
    DCB d = *dcb;
    COMMTIMEOUTS t = timeouts ? *timeouts : COMMTIMEOUTS{};
    bool stopNamed = false;
    for (std::u16string_view word : Split(text, u" \t")) {
        if (word.empty())
            continue;
        size_t equals = word.find(u'=');
        if (equals == std::u16string_view::npos)
            return false;
        std::u16string_view key = word.substr(0, equals), value = word.substr(equals + 1);
        auto is = [&](std::u16string_view name) { return EqualNoCase(key, name); };
        if (is(u"baud")) {
            auto baud = Baud(value);
            if (!baud)
                return false;
            d.BaudRate = *baud;
        } else if (is(u"parity")) {
            auto parity = Parity(value);
            if (!parity)
                return false;
            d.Parity = *parity;
        } else if (is(u"data")) {
            auto data = DataBits(value);
            if (!data)
                return false;
            d.ByteSize = *data;
        } else if (is(u"stop")) {
            auto stop = StopBits(value);
            if (!stop)
                return false;
            d.StopBits = *stop;
            stopNamed = true;
        } else if (is(u"to")) {
            auto on = OnOff(value);
            if (!on)
                return false;
            // Timeouts on: a write gives up after a minute; off: no timeouts at all.
            t = COMMTIMEOUTS{};
            if (*on)
                t.WriteTotalTimeoutConstant = 60000;
        } else if (is(u"dtr")) {
            if (EqualNoCase(value, u"hs"))
                d.fDtrControl = DTR_CONTROL_HANDSHAKE;
            else if (auto on = OnOff(value))
                d.fDtrControl = *on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
            else
                return false;
        } else if (is(u"rts")) {
            if (EqualNoCase(value, u"hs"))
                d.fRtsControl = RTS_CONTROL_HANDSHAKE;
            else if (EqualNoCase(value, u"tg"))
                d.fRtsControl = RTS_CONTROL_TOGGLE;
            else if (auto on = OnOff(value))
                d.fRtsControl = *on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
            else
                return false;
        } else {
            auto on = OnOff(value);
            if (!on)
                return false;
            if (is(u"xon"))
                d.fInX = d.fOutX = *on;
            else if (is(u"odsr"))
                d.fOutxDsrFlow = *on;
            else if (is(u"octs"))
                d.fOutxCtsFlow = *on;
            else if (is(u"idsr"))
                d.fDsrSensitivity = *on;
            else
                return false;
        }
    }
    StopBitsForBaud(&d, stopNamed);
    *dcb = d;
    if (timeouts)
        *timeouts = t;
    return true;
}

// Only the members the text names change (and, in the old form, the flow control it sets), and
// fBinary, which Windows always sets; DCBlength is the caller's. The last error is set only on
// failure.
BOOL Build(const char16_t *definition, DCB *dcb, COMMTIMEOUTS *timeouts) {
    if (definition == nullptr || dcb == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    std::u16string_view text = SkipPortName(definition);
    if (text.empty())
        return Fail(ERROR_INVALID_PARAMETER);
    bool keywords = text.find(u'=') != std::u16string_view::npos;
    if (!(keywords ? ParseKeywords(text, dcb, timeouts) : ParseOld(text, dcb)))
        return Fail(ERROR_INVALID_PARAMETER);
    dcb->fBinary = TRUE;
    return TRUE;
}

// No value means the conversion failed and MultiByteToWideChar has set the last error, which is
// why callers then return FALSE without setting one. Null becomes empty text, so callers that must
// refuse null test for it first.
std::optional<std::u16string> Wide(LPCSTR text) {
    if (text == nullptr)
        return std::u16string();
    // With -1 the length includes the terminating NUL, so even empty text gives 1 and 0 can only
    // mean failure.
    int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (length == 0)
        return std::nullopt;
    std::u16string wide(static_cast<size_t>(length), u'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, reinterpret_cast<LPWSTR>(wide.data()), length);
    wide.pop_back(); // the NUL
    return wide;
}

} // namespace

extern "C" {

BOOL WINAPI BuildCommDCBW(LPCWSTR lpDef, LPDCB lpDCB) {
    return Build(reinterpret_cast<const char16_t *>(lpDef), lpDCB, nullptr);
}

BOOL WINAPI BuildCommDCBAndTimeoutsW(LPCWSTR lpDef, LPDCB lpDCB, LPCOMMTIMEOUTS lpCommTimeouts) {
    // Checked here because Build would take null as timeouts not wanted.
    if (lpCommTimeouts == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    return Build(reinterpret_cast<const char16_t *>(lpDef), lpDCB, lpCommTimeouts);
}

BOOL WINAPI BuildCommDCBA(LPCSTR lpDef, LPDCB lpDCB) {
    if (lpDef == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    auto wide = Wide(lpDef);
    return wide ? Build(wide->c_str(), lpDCB, nullptr) : FALSE;
}

BOOL WINAPI BuildCommDCBAndTimeoutsA(LPCSTR lpDef, LPDCB lpDCB, LPCOMMTIMEOUTS lpCommTimeouts) {
    if (lpDef == nullptr || lpCommTimeouts == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    auto wide = Wide(lpDef);
    return wide ? Build(wide->c_str(), lpDCB, lpCommTimeouts) : FALSE;
}

BOOL WINAPI GetDefaultCommConfigW(LPCWSTR lpszName, LPCOMMCONFIG lpCC, LPDWORD lpdwSize) {
    if (lpszName == nullptr || lpdwSize == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // A port is a name the DOS device directory links to a device, of the form COMn.
    std::u16string_view name(reinterpret_cast<const char16_t *>(lpszName));
    WCHAR target[MAX_PATH];
    // SkipPortName leaves nothing of a proper port name, but also nothing of an empty one or of
    // "COM3:", so those two are refused separately. "COM3" passes if the device directory has it;
    // "LPT1" does not.
    if (SkipPortName(name).size() != 0 || name.empty() || name.back() == u':' ||
        QueryDosDeviceW(lpszName, target, MAX_PATH) == 0)
        return Fail(ERROR_FILE_NOT_FOUND);
    // The needed size is reported back, so a caller can ask with a null buffer first and call
    // again.
    if (lpCC == nullptr || *lpdwSize < sizeof(COMMCONFIG)) {
        *lpdwSize = sizeof(COMMCONFIG);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // Departure from Windows: a port's defaults are always 9600 baud, no parity, 8 data bits and
    // 1 stop bit, without flow control (Windows' own defaults); settings saved for the port in
    // the registry are not read.
    *lpCC = COMMCONFIG{};
    lpCC->dwSize = sizeof(COMMCONFIG);
    lpCC->wVersion = 1;
    lpCC->dwProviderSubType = PST_RS232;
    DCB &dcb = lpCC->dcb;
    dcb.DCBlength = sizeof(DCB);
    // The DCB is zeroed at this point, and the old form also fills in the flow control: none, with
    // DTR and RTS enabled.
    BuildCommDCBW(L"9600,n,8,1", &dcb);
    // The ASCII control characters DC1 and DC3, the usual XON and XOFF. The text forms have no way
    // to name them.
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    *lpdwSize = sizeof(COMMCONFIG);
    return TRUE;
}

BOOL WINAPI GetDefaultCommConfigA(LPCSTR lpszName, LPCOMMCONFIG lpCC, LPDWORD lpdwSize) {
    // Without this test, null would become an empty name and be reported as a port not found.
    if (lpszName == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    auto wide = Wide(lpszName);
    return wide ? GetDefaultCommConfigW(reinterpret_cast<LPCWSTR>(wide->c_str()), lpCC, lpdwSize)
                : FALSE;
}

} // extern "C"
