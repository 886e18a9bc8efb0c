// The simulator's script texts: UTF-8 and UTF-16, and the texts of the bytes, numbers, events,
// port settings and lines that commands take and show, with their widths on a terminal.
#include "script.h"

#include <text/utf.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace wrensim {

// ---------------------------------------------------------------------------------------------
// Text

std::string Utf8(const std::u16string &text) {
    return winsim::text::Utf16ToUtf8Shown(text);
}

// Words reach here only once their line was found to be well-formed UTF-8.
std::u16string Utf16(const std::string &text) {
    return winsim::text::Utf8ToUtf16(text).value_or(u"");
}

std::string Hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
    return text;
}

std::optional<uint32_t> ParseNumber(const std::string &text) {
    bool hex = text.starts_with("0x") || text.starts_with("0X");
    const char *first = text.data() + (hex ? 2 : 0), *last = text.data() + text.size();
    uint32_t value = 0;
    auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
    if (first == last || end != last || error != std::errc())
        return std::nullopt;
    return value;
}

std::optional<double> ParseSeconds(const std::string &text) {
    const char *first = text.data(), *last = text.data() + text.size();
    double value = 0;
    auto [end, error] = std::from_chars(first, last, value, std::chars_format::fixed);
    if (first == last || end != last || error != std::errc() || !(value > 0) ||
        value > kLongestWait)
        return std::nullopt;
    return value;
}

std::optional<std::string> ParseComName(const std::string &text) {
    if (text.size() < 4 || text.size() > 6)
        return std::nullopt;
    std::string name;
    for (size_t i = 0; i < text.size(); ++i)
        name +=
            static_cast<char>(i < 3 ? std::toupper(static_cast<unsigned char>(text[i])) : text[i]);
    if (!name.starts_with("COM") || name[3] == '0' ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return name;
}

namespace {

const std::pair<const char *, uint32_t> kEvents[] = {
    {"rxchar", EV_RXCHAR}, {"rxflag", EV_RXFLAG}, {"txempty", EV_TXEMPTY},
    {"cts", EV_CTS},       {"dsr", EV_DSR},       {"rlsd", EV_RLSD},
    {"break", EV_BREAK},   {"err", EV_ERR},       {"ring", EV_RING},
};

} // namespace

std::optional<uint32_t> ParseEvents(const std::string &text) {
    uint32_t events = 0;
    for (size_t from = 0; from <= text.size();) {
        size_t comma = std::min(text.find(',', from), text.size());
        std::string name = text.substr(from, comma - from);
        auto known = std::find_if(std::begin(kEvents), std::end(kEvents),
                                  [&](const auto &event) { return name == event.first; });
        if (known == std::end(kEvents))
            return std::nullopt;
        events |= known->second;
        from = comma + 1;
    }
    return events;
}

std::string EventsText(uint32_t events) {
    std::string text;
    for (const auto &[name, bit] : kEvents)
        if (events & bit)
            text += (text.empty() ? "" : ",") + std::string(name);
    return text.empty() ? "none" : text;
}

std::optional<std::string> ParseBytes(const std::string &text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        if (++i == text.size())
            return std::nullopt;
        switch (text[i]) {
            case 'r':
                bytes += '\r';
                break;
            case 'n':
                bytes += '\n';
                break;
            case 't':
                bytes += '\t';
                break;
            case '\\':
                bytes += '\\';
                break;
            case 'x': {
                uint8_t value = 0;
                const char *first = text.data() + i + 1;
                if (i + 2 >= text.size() ||
                    std::from_chars(first, first + 2, value, 16).ptr != first + 2)
                    return std::nullopt;
                bytes += static_cast<char>(value);
                i += 2;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return bytes;
}

std::string ShowBytes(const std::string &bytes) {
    std::string shown = "\"";
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\r')
            shown += "\\r";
        else if (c == '\n')
            shown += "\\n";
        else if (c == '\t')
            shown += "\\t";
        else if (c == '\\')
            shown += "\\\\";
        else if (byte < 0x20 || byte >= 0x7F || c == '"')
            shown += "\\x" + Hex(byte, 2).substr(2);
        else
            shown += c;
    }
    return shown + "\"";
}

std::string ShowEchoedBytes(const std::string &bytes) {
    constexpr size_t kShown = 24; // bytes at each end
    if (bytes.size() <= 3 * kShown)
        return ShowBytes(bytes);
    std::string head = ShowBytes(bytes.substr(0, kShown));
    std::string tail = ShowBytes(bytes.substr(bytes.size() - kShown));
    return head.substr(0, head.size() - 1) + "…" + tail.substr(1) + " (" +
           std::to_string(bytes.size()) + " bytes)";
}

bool IsContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The columns UTF-8 text takes on a terminal: one a character.
size_t Columns(const std::string &text) {
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !IsContinuationByte(c); }));
}

std::string Pad(const std::string &text, size_t columns) {
    size_t used = Columns(text);
    return used >= columns ? text : text + std::string(columns - used, ' ');
}

// At most `columns` columns: the start and the end kept, an ellipsis between them.
std::string Shorten(const std::string &text, size_t columns) {
    std::vector<size_t> starts; // where each character starts
    for (size_t i = 0; i < text.size(); ++i)
        if (!IsContinuationByte(text[i]))
            starts.push_back(i);
    if (starts.size() <= columns || columns < 3)
        return text;
    size_t tail = (columns - 1) / 2, head = columns - 1 - tail;
    return text.substr(0, starts[head]) + "…" + text.substr(starts[starts.size() - tail]);
}

std::optional<bool> ParseOnOff(const std::string &text) {
    if (text == "on")
        return true;
    if (text == "off")
        return false;
    return std::nullopt;
}

std::optional<std::string> ParseComSettings(const std::vector<std::string> &words,
                                            ComSettings &settings) {
    for (const std::string &word : words) {
        size_t equals = word.find('=');
        std::string field = word.substr(0, equals);
        std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
        std::string bad = "'" + value + "' is not a value for " + field;
        if (field == "baud") {
            std::optional<uint32_t> baud = ParseNumber(value);
            if (!baud || *baud == 0)
                return bad + " (bits a second, more than 0)";
            settings.Baud = *baud;
        } else if (field == "data") {
            std::optional<uint32_t> bits = ParseNumber(value);
            if (!bits || *bits < 5 || *bits > 8)
                return bad + " (5 to 8)";
            settings.DataBits = static_cast<uint8_t>(*bits);
        } else if (field == "parity") {
            const char *names[] = {"none", "odd", "even", "mark", "space"};
            auto found = std::find(std::begin(names), std::end(names), value);
            if (found == std::end(names))
                return bad + " (none, odd, even, mark or space)";
            settings.Parity = static_cast<uint8_t>(found - std::begin(names));
        } else if (field == "stop") {
            if (value != "1" && value != "1.5" && value != "2")
                return bad + " (1, 1.5 or 2)";
            settings.StopBits = value == "1"   ? ONESTOPBIT
                                : value == "2" ? TWOSTOPBITS
                                               : ONE5STOPBITS;
        } else if (field == "timeouts") {
            DWORD parts[5];
            size_t n = 0;
            for (size_t from = 0; from <= value.size() && n < 6;) {
                size_t comma = std::min(value.find(',', from), value.size());
                std::optional<uint32_t> part = ParseNumber(value.substr(from, comma - from));
                if (!part || n == 5)
                    return bad + " (five numbers of milliseconds: read interval, read per byte, "
                                 "read constant, write per byte, write constant; 4294967295 "
                                 "is MAXDWORD)";
                parts[n++] = *part;
                from = comma + 1;
            }
            if (n != 5)
                return bad + " (five numbers of milliseconds, separated by commas)";
            settings.Timeouts = COMMTIMEOUTS{parts[0], parts[1], parts[2], parts[3], parts[4]};
        } else {
            return "unknown field '" + field + "' (baud, parity, data, stop, timeouts)";
        }
    }
    return std::nullopt;
}

std::optional<std::string> ParseComLines(const std::vector<std::string> &words,
                                         std::optional<bool> &dtr, std::optional<bool> &rts) {
    for (const std::string &word : words) {
        size_t equals = word.find('=');
        std::string field = word.substr(0, equals);
        std::optional<bool> on =
            equals == std::string::npos ? std::nullopt : ParseOnOff(word.substr(equals + 1));
        if (field != "dtr" && field != "rts")
            return "unknown line '" + field + "' (dtr, rts)";
        if (!on)
            return field + " takes on or off";
        (field == "dtr" ? dtr : rts) = on;
    }
    if (!dtr && !rts)
        return std::string("name dtr=on|off, rts=on|off or both");
    return std::nullopt;
}
} // namespace wrensim
