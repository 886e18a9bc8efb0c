// The INF syntax: [section] lines, then lines of "key = field, field, ..." where the key is
// optional, `;` starts a comment outside quotes, a trailing backslash continues the line, quotes
// keep text as it stands ("" inside them is one quote), and %strkey% takes its text from
// [Strings] (%% is a percent sign). Also loading an INF file from the disk.
#include "inf.h"

#include <setupapi.h>
#include <text/utf.h>

#include <fstream>
#include <iterator>
#include <optional>

namespace winsim::setupapi::inf {

namespace {

// A field as scanned: literal runs (quoted ones keep their spaces) and string keys, resolved once
// the whole file, [Strings] included, is read.
struct Piece {
    std::u16string Text;
    bool StrKey = false;
    bool Quoted = false;
};
using RawField = std::vector<Piece>;

struct RawLine {
    bool HasKey = false;
    RawField Key;
    std::vector<RawField> Fields;
    UINT Number = 0;
};

struct RawSection {
    std::u16string Name;
    std::vector<RawLine> Lines;
};

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

std::vector<std::u16string_view> PhysicalLines(std::u16string_view text) {
    std::vector<std::u16string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' || text[i] == u'\n') {
            lines.push_back(text.substr(start, i - start));
            if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
            start = i + 1;
        }
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

void Append(RawField &field, char16_t c, bool quoted) {
    if (field.empty() || field.back().StrKey || field.back().Quoted != quoted)
        field.push_back({{}, false, quoted});
    field.back().Text += c;
}

// Unquoted spaces at a field's end are not part of it.
RawField Trimmed(RawField field) {
    while (!field.empty() && !field.back().StrKey && !field.back().Quoted) {
        auto &text = field.back().Text;
        while (!text.empty() && IsBlank(text.back()))
            text.pop_back();
        if (!text.empty())
            break;
        field.pop_back();
    }
    return field;
}

// Whether only blanks or a comment follow `from`: a backslash there continues the line.
bool EndsLine(std::u16string_view line, size_t from) {
    for (size_t i = from; i < line.size(); ++i) {
        if (line[i] == u';')
            return true;
        if (!IsBlank(line[i]))
            return false;
    }
    return true;
}

// A string key's name between two percent signs; nullopt when the text there cannot be one.
std::optional<std::u16string_view> StrKeyAt(std::u16string_view line, size_t percent) {
    auto close = line.find(u'%', percent + 1);
    if (close == std::u16string_view::npos)
        return std::nullopt;
    auto name = line.substr(percent + 1, close - percent - 1);
    for (char16_t c : name)
        if (c == u'"' || c == u',' || c == u';' || c == u'=' || IsBlank(c))
            return std::nullopt;
    return name;
}

struct Scanner {
    const std::vector<std::u16string_view> &lines;
    size_t index; // physical line being read
    DWORD error = ERROR_SUCCESS;
    UINT errorLine = 0;

    // Reads the logical line starting at `index`, leaving `index` on its last physical line.
    RawLine Scan() {
        RawLine out;
        out.Number = static_cast<UINT>(index + 1);
        RawField field;
        bool comma = false;
        bool quoted = false;
        std::u16string_view line = lines[index];
        size_t p = 0;
        for (;;) {
            if (p >= line.size()) {
                if (quoted) {
                    error = ERROR_GENERAL_SYNTAX;
                    errorLine = static_cast<UINT>(index + 1);
                    return out;
                }
                break;
            }
            char16_t c = line[p];
            if (c == u'%') {
                if (p + 1 < line.size() && line[p + 1] == u'%') {
                    Append(field, u'%', quoted);
                    p += 2;
                } else if (auto name = StrKeyAt(line, p); name && !name->empty()) {
                    field.push_back({std::u16string(*name), true, quoted});
                    p += name->size() + 2;
                } else {
                    Append(field, u'%', quoted);
                    ++p;
                }
                continue;
            }
            if (quoted) {
                if (c == u'"' && p + 1 < line.size() && line[p + 1] == u'"') {
                    Append(field, u'"', true);
                    p += 2;
                    continue;
                }
                if (c == u'"')
                    quoted = false;
                else
                    Append(field, c, true);
                ++p;
                continue;
            }
            if (c == u';')
                break;
            if (c == u'"') {
                quoted = true;
                field.push_back({{}, false, true}); // "" is a field, though empty
            } else if (c == u'\\' && EndsLine(line, p + 1)) {
                if (index + 1 >= lines.size())
                    break; // continued past the end: the line ends with the file
                line = lines[++index];
                p = 0;
                continue;
            } else if (c == u'=' && !out.HasKey && !comma) {
                out.HasKey = true;
                out.Key = Trimmed(std::move(field));
                field.clear();
            } else if (c == u',') {
                out.Fields.push_back(Trimmed(std::move(field)));
                field.clear();
                comma = true;
            } else if (!(IsBlank(c) && field.empty())) {
                Append(field, c, false);
            }
            ++p;
        }
        field = Trimmed(std::move(field));
        if (comma || !field.empty())
            out.Fields.push_back(std::move(field));
        return out;
    }
};

std::u16string Render(const RawField &field,
                      const std::map<std::u16string, std::u16string, text::NameLess> *strings) {
    std::u16string out;
    for (const auto &piece : field) {
        if (!piece.StrKey) {
            out += piece.Text;
            continue;
        }
        if (strings != nullptr) {
            if (auto it = strings->find(piece.Text); it != strings->end()) {
                out += it->second;
                continue;
            }
        }
        // Departure from Windows: directory IDs (%10%, %12%, ...) stay as written, as does any
        // key [Strings] does not define; Windows puts in the folders directory IDs stand for.
        out += u"%" + piece.Text + u"%";
    }
    return out;
}

} // namespace

std::u16string DecodeText(std::string_view bytes) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2 &&
        ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
        bool little = byte(0) == 0xFF;
        std::u16string out;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            out += static_cast<char16_t>(little ? byte(i) | (byte(i + 1) << 8)
                                                : (byte(i) << 8) | byte(i + 1));
        return out;
    }
    auto body = bytes;
    if (body.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF)
        body.remove_prefix(3);
    if (auto utf16 = text::Utf8ToUtf16(body))
        return *utf16;
    // Departure from Windows: a file without a byte-order mark is read in the ANSI code page
    // there (932 on this machine); here it is UTF-8 when it is well-formed UTF-8, otherwise
    // Latin-1, one character a byte.
    std::u16string out;
    for (unsigned char c : body)
        out += static_cast<char16_t>(c);
    return out;
}

ParseResult Parse(std::u16string_view text) {
    ParseResult result;
    auto lines = PhysicalLines(text);
    std::vector<RawSection> raw;
    std::map<std::u16string, size_t, text::NameLess> byName;
    std::optional<size_t> current;
    auto fail = [&](DWORD error, size_t index) {
        result.Error = error;
        result.ErrorLine = static_cast<UINT>(index + 1);
        return result;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        auto line = lines[i];
        size_t start = 0;
        while (start < line.size() && IsBlank(line[start]))
            ++start;
        if (start == line.size() || line[start] == u';')
            continue;
        if (line[start] == u'[') {
            auto close = line.find(u']', start + 1);
            if (close == std::u16string_view::npos)
                return fail(ERROR_BAD_SECTION_NAME_LINE, i);
            auto name = line.substr(start + 1, close - start - 1);
            while (!name.empty() && IsBlank(name.front()))
                name.remove_prefix(1);
            while (!name.empty() && IsBlank(name.back()))
                name.remove_suffix(1);
            if (name.size() > kMaxSectionName)
                return fail(ERROR_SECTION_NAME_TOO_LONG, i);
            if (name.empty())
                return fail(ERROR_BAD_SECTION_NAME_LINE, i);
            auto [it, added] = byName.try_emplace(std::u16string(name), raw.size());
            if (added)
                raw.push_back({std::u16string(name), {}});
            current = it->second;
            continue;
        }
        if (!current)
            return fail(ERROR_EXPECTED_SECTION_NAME, i);
        Scanner scanner{lines, i};
        auto parsed = scanner.Scan();
        if (scanner.error != ERROR_SUCCESS) {
            result.Error = scanner.error;
            result.ErrorLine = scanner.errorLine;
            return result;
        }
        i = scanner.index;
        if (parsed.HasKey || !parsed.Fields.empty())
            raw[*current].Lines.push_back(std::move(parsed));
    }

    // One strings section serves the whole file: the one for the system's language and region,
    // else for its language alone, else the undecorated one. The simulated computer is a
    // Japanese Windows. Its values are taken as written, commas and all, and not expanded.
    std::map<std::u16string, std::u16string, text::NameLess> strings;
    for (const char16_t *name : {u"Strings.0411", u"Strings.0011", u"Strings"}) {
        auto it = byName.find(std::u16string_view(name));
        if (it == byName.end())
            continue;
        for (const auto &line : raw[it->second].Lines) {
            if (!line.HasKey)
                continue;
            std::u16string value;
            for (size_t f = 0; f < line.Fields.size(); ++f)
                value += (f ? u"," : u"") + Render(line.Fields[f], nullptr);
            strings.try_emplace(Render(line.Key, nullptr), std::move(value));
        }
        break;
    }
    for (auto &section : raw) {
        bool isStrings = text::EqualNoCase(section.Name, u"Strings") ||
                         text::StartsWithNoCase(section.Name, u"Strings.");
        const auto *table = isStrings ? nullptr : &strings;
        Section out{section.Name, {}};
        for (const auto &line : section.Lines) {
            Line read;
            read.HasKey = line.HasKey;
            read.Key = Render(line.Key, table);
            read.Number = line.Number;
            for (const auto &field : line.Fields)
                read.Fields.push_back(Render(field, table));
            out.Lines.push_back(std::move(read));
        }
        result.Inf.ByName.emplace(out.Name, result.Inf.Sections.size());
        result.Inf.Sections.push_back(std::move(out));
    }
    return result;
}

} // namespace winsim::setupapi::inf

namespace winsim::setupapi::inf {

std::u16string VersionValue(const File &inf, std::u16string_view key) {
    if (const auto *version = inf.Find(u"Version"))
        for (const auto &line : version->Lines)
            if (line.HasKey && !line.Fields.empty() && text::EqualNoCase(line.Key, key))
                return line.Fields[0];
    return {};
}

ParseResult Load(const std::filesystem::path &hostFile) {
    std::ifstream in(hostFile, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        ParseResult unreadable;
        unreadable.Error = ERROR_ACCESS_DENIED;
        return unreadable;
    }
    auto parsed = Parse(DecodeText(bytes));
    if (parsed.Error != ERROR_SUCCESS)
        return parsed;
    // Only a [Version] whose Signature names a Windows NT or Windows 95 family INF is one.
    std::u16string signature = VersionValue(parsed.Inf, u"Signature");
    if (!text::EqualNoCase(signature, u"$Windows NT$") &&
        !text::EqualNoCase(signature, u"$Chicago$") &&
        !text::EqualNoCase(signature, u"$Windows 95$"))
        parsed.Error = ERROR_WRONG_INF_STYLE;
    return parsed;
}

} // namespace winsim::setupapi::inf
