#include "common.h"

#include <fstream>
#include <iterator>

namespace rc {

void Fail(const Location &where, const std::string &message) {
    throw Error{where, message};
}

std::u16string Utf16(const std::string &text) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        char32_t c = byte;
        size_t extra = byte >= 0xF0 && byte < 0xF5   ? 3
                       : byte >= 0xE0 && byte < 0xF0 ? 2
                       : byte >= 0xC2 && byte < 0xE0 ? 1
                                                     : 0;
        if (extra > 0 && i + extra < text.size()) {
            char32_t value = byte & (0x3F >> extra);
            bool ok = true;
            for (size_t k = 1; ok && k <= extra; ++k) {
                auto next = static_cast<unsigned char>(text[i + k]);
                ok = (next & 0xC0) == 0x80;
                value = (value << 6) | (next & 0x3F);
            }
            // Overlong forms and surrogates are not UTF-8 either.
            static const char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
            if (ok && value >= kLeast[extra] && value <= 0x10FFFF &&
                !(value >= 0xD800 && value < 0xE000)) {
                c = value;
                i += extra;
            }
        }
        ++i;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 | (c >> 10));
            out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::string Utf8(const std::u16string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string Upper(std::u16string text) {
    for (char16_t &c : text)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - 32);
    return text;
}

std::string Upper(std::string text) {
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return text;
}

// `from` is the place that asked for the file, so a file that cannot be opened is reported there.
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
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        std::u16string wide;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            wide += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        text = Utf8(wide);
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
    return lines;
}

bool Id::operator<(const Id &o) const {
    if (IsString != o.IsString)
        return IsString;
    return IsString ? Text < o.Text : Number < o.Number;
}

std::string Describe(const Id &id) {
    return id.IsString ? "\"" + Utf8(id.Text) + "\"" : std::to_string(id.Number);
}

} // namespace rc
