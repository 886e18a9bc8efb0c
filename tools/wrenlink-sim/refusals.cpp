#include "refusals.h"

#include "script.h"

#include <bus_interface.h>

#include <cstdio>
#include <optional>

namespace wrensim {

namespace {

// A hardware ID as a reason quotes it: control characters visible, long ones shortened.
std::string QuotedId(const std::u16string &id) {
    std::string text;
    size_t from = 0;
    // Runs one step past the end so that the text after the last control character is added too:
    // A, 0x01, B becomes A\x01B.
    for (size_t i = 0; i <= id.size(); ++i)
        if (i == id.size() || id[i] < 0x20) {
            text += Utf8(id.substr(from, i - from));
            if (i < id.size())
                text += "\\x" + Hex(id[i], 2).substr(2);
            from = i + 1;
        }
    return "\"" + Shorten(text, 40) + "\"";
}

// The first character outside ASCII in an ID, as "é, U+00E9".
std::string NonAscii(const std::u16string &id, size_t at) {
    char32_t c = id[at];
    size_t length = 1;
    if (c >= 0xD800 && c < 0xDC00 && at + 1 < id.size() && id[at + 1] >= 0xDC00 &&
        id[at + 1] < 0xE000) {
        // A surrogate pair is joined into one code point: 0xD83D 0xDE00 gives 0x10000 + 0xF400 +
        // 0x200 = U+1F600. A lone surrogate keeps its own value and a length of 1.
        c = 0x10000 + ((c - 0xD800) << 10) + (id[at + 1] - 0xDC00);
        length = 2;
    }
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    return Utf8(id.substr(at, length)) + ", " + code;
}

} // namespace

std::vector<std::string> PlugInRefusal(uint32_t serial, const std::vector<std::u16string> &ids,
                                       size_t listLength, const std::set<uint32_t> &plugged,
                                       const std::map<uint32_t, std::string> &leaving) {
    std::vector<std::string> reasons;
    if (listLength > PLUGIN_MAX_HARDWARE_IDS_LENGTH)
        reasons.push_back(
            "the hardware IDs are longer than " + std::to_string(PLUGIN_MAX_HARDWARE_IDS_LENGTH) +
            " characters together (" + std::to_string(listLength) + ", NULs included)");
    if (ids.front().empty())
        reasons.push_back("the hardware-ID list is empty");
    for (const std::u16string &id : ids) {
        if (id.empty()) // the end of the list as the bus reads it
            break;
        std::string named = "hardware ID " + QuotedId(id);
        // Why the bus's rule (bus_interface.h) refuses a character: below its range a space or a
        // control character, above it one outside ASCII, or the one character it leaves out.
        std::optional<char16_t> control;
        std::optional<size_t> nonAscii;
        bool space = false, comma = false;
        for (size_t i = 0; i < id.size(); ++i) {
            char16_t c = id[i];
            if (PLUGIN_ID_CHARACTER_ALLOWED(c))
                continue;
            if (c == PLUGIN_ID_REFUSED_CHARACTER)
                comma = true;
            else if (c > PLUGIN_ID_LAST_CHARACTER)
                nonAscii = nonAscii.value_or(i);
            else if (c == u' ')
                space = true;
            else
                control = control.value_or(c);
        }
        if (space)
            reasons.push_back(named + " contains a space");
        if (control)
            reasons.push_back(named + " contains a control character (" + Hex(*control, 2) + ")");
        if (nonAscii)
            reasons.push_back(named + " contains a character outside ASCII (" +
                              NonAscii(id, *nonAscii) + ")");
        if (comma)
            reasons.push_back(named + " contains a comma");
        if (id.size() > PLUGIN_MAX_ID_LENGTH)
            reasons.push_back(named + " is longer than " + std::to_string(PLUGIN_MAX_ID_LENGTH) +
                              " characters (" + std::to_string(id.size()) + ")");
    }
    std::string named = "serial " + std::to_string(serial);
    if (plugged.contains(serial))
        reasons.push_back(named + " is already plugged in");
    else if (auto left = leaving.find(serial); left != leaving.end())
        reasons.push_back(named + " was " + left->second +
                          " but has not left yet: `wait` lets Plug and Play remove it");
    return reasons;
}

std::vector<std::string> SelectionRefusal(uint32_t serial, NTSTATUS status,
                                          const std::set<uint32_t> &plugged,
                                          const std::map<uint32_t, std::string> &leaving) {
    // Other statuses do not come from the choice of port, so no reason is offered for them.
    if (status != STATUS_NO_SUCH_DEVICE && status != STATUS_INVALID_PARAMETER)
        return {};
    if (plugged.empty() && leaving.empty())
        return {"no ports are plugged in"};
    // Serial 0 selects every port and so cannot be unknown. A port still leaving counts as known.
    if (serial != 0 && !plugged.contains(serial) && !leaving.contains(serial))
        return {"no port has serial " + std::to_string(serial)};
    return {};
}

} // namespace wrensim
