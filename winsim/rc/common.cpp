#include "common.h"

#include <text/case.h>
#include <text/utf.h>

#include <fstream>
#include <iterator>

namespace rc {

void Fail(const Location &where, const std::string &message) {
    throw Error{where, message};
}

std::u16string Utf16(const std::string &text, const Location &where) {
    auto wide = winsim::text::Utf8ToUtf16(text);
    if (!wide)
        Fail(where, "the text is not well-formed UTF-8");
    return *wide;
}

std::string Utf8(const std::u16string &text, const Location &where) {
    auto narrow = winsim::text::Utf16ToUtf8(text);
    if (!narrow)
        Fail(where, "the text holds a UTF-16 surrogate without its partner");
    return *narrow;
}

std::string Shown(const std::u16string &text) {
    return winsim::text::Utf16ToUtf8Shown(text);
}

std::u16string Upper(const std::u16string &text) {
    return winsim::text::Upcase(text);
}

std::string Upper(const std::string &text) {
    // Upcasing keeps UTF-16 well-formed, so only text that was never checked can fail here.
    return winsim::text::Utf16ToUtf8(Upper(winsim::text::Utf8ToUtf16(text).value())).value();
}

std::vector<uint8_t> ReadBytes(const std::filesystem::path &file, const Location &from) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        Fail(from, "cannot open file '" + file.string() + "'");
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

std::vector<std::string> ReadLines(const std::filesystem::path &file, const Location &from) {
    std::vector<uint8_t> bytes = ReadBytes(file, from);
    std::string text;
    bool utf16 = bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
    if (utf16) {
        std::u16string wide;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            wide += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        // Line by line, so that a fault is reported where it is.
        int number = 1;
        for (size_t start = 0, i = 0; i <= wide.size(); ++i) {
            if (i < wide.size() && wide[i] != u'\n')
                continue;
            text += Utf8(wide.substr(start, i - start), Location{file.string(), number++});
            if (i < wide.size())
                text += '\n';
            start = i + 1;
        }
    } else {
        size_t skip =
            bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
        text.assign(bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
    }
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            lines.push_back(line);
            line.clear();
        } else {
            line += text[i];
        }
    }
    if (!line.empty())
        lines.push_back(line);
    if (!utf16)
        for (size_t i = 0; i < lines.size(); ++i)
            Utf16(lines[i], Location{file.string(), static_cast<int>(i + 1)});
    return lines;
}

bool Id::operator<(const Id &o) const {
    if (IsString != o.IsString)
        return IsString;
    return IsString ? Text < o.Text : Number < o.Number;
}

std::string Describe(const Id &id) {
    if (!id.IsString)
        return std::to_string(id.Number);
    // Appended piece by piece: GCC 12 reports a false overlap (-Wrestrict) in an optimised
    // literal + string + literal.
    std::string text = "\"";
    text += Shown(id.Text);
    text += '"';
    return text;
}

} // namespace rc
