// INF files as SetupAPI holds them once loaded: sections of lines, each line an optional key and
// its fields with quotes removed and string keys replaced from [Strings].
#pragma once

#include <windows.h>

#include <text/case.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace winsim::setupapi::inf {

struct Line {
    // A keyless line with a single field is found by that field, as CopyFiles lists are.
    bool HasKey = false;
    std::u16string Key;
    std::vector<std::u16string> Fields;
    UINT Number = 0; // the file's line where it starts, from 1
};

struct Section {
    std::u16string Name;
    std::vector<Line> Lines;
};

struct File {
    // Sections in the order the file first names them; a name met again adds to its section.
    std::vector<Section> Sections;
    std::map<std::u16string, size_t, text::NameLess> ByName;

    const Section *Find(std::u16string_view name) const {
        auto it = ByName.find(name);
        return it == ByName.end() ? nullptr : &Sections[it->second];
    }
};

// A section's lines; none for a missing section.
inline const std::vector<Line> &LinesOf(const Section *section) {
    static const std::vector<Line> none;
    return section != nullptr ? section->Lines : none;
}

// The longest section name SetupAPI takes, in characters.
inline constexpr size_t kMaxSectionName = 255;

struct ParseResult {
    DWORD Error = ERROR_SUCCESS; // one of SetupAPI's syntax errors
    UINT ErrorLine = 0;
    File Inf;
};

// The file's bytes as text: UTF-16 little-endian after its byte-order mark, otherwise UTF-8
// (with or without its mark) or, failing that, one character per byte.
std::u16string DecodeText(std::string_view bytes);

// Parses an INF's text; on a syntax error, Error and ErrorLine say what and where.
ParseResult Parse(std::u16string_view text);

// Reads and parses an INF file on the host; an unreadable file is ERROR_ACCESS_DENIED, one whose
// [Version] signature names no Windows INF style ERROR_WRONG_INF_STYLE.
ParseResult Load(const std::filesystem::path &hostFile);
// A [Version] entry's first field; empty when the INF has none.
std::u16string VersionValue(const File &inf, std::u16string_view key);

} // namespace winsim::setupapi::inf
