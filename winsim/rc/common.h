// winsim_rc: what the resource-script reader, the message-text reader and the writer share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace rc {

struct Location {
    std::string File;
    int Line = 0;
};

// An input the converter cannot take: printed as "file:line: error: message", and the build
// stops.
struct Error {
    Location Where;
    std::string Message;
};

[[noreturn]] void Fail(const Location &where, const std::string &message);

// UTF-8 to UTF-16 and back, by winsim's one converter pair: text that is not well-formed stops
// the build at `where`.
std::u16string Utf16(const std::string &text, const Location &where);
std::string Utf8(const std::u16string &text, const Location &where);
// Text for a message, whatever a string holds (an unpaired surrogate shows as U+FFFD).
std::string Shown(const std::u16string &text);
// Upper case by Windows' rule for names, as resource names are looked up. The UTF-8 form is for
// script words and names, which ReadLines has checked are UTF-8.
std::u16string Upper(const std::u16string &text);
std::string Upper(const std::string &text);

// The text of a file, decoded to UTF-8 (a UTF-8 or UTF-16LE byte order mark is honoured), split
// into lines without their line ends. A file that is not well-formed UTF-8 or UTF-16 is refused
// at its first bad line.
std::vector<std::string> ReadLines(const std::filesystem::path &file, const Location &from);
std::vector<uint8_t> ReadBytes(const std::filesystem::path &file, const Location &from);

// A resource name or type: an ordinal, or a string (kept upper-case, as Windows looks names up
// without case).
struct Id {
    bool IsString = false;
    uint16_t Number = 0;
    std::u16string Text;

    static Id Ordinal(uint16_t n) { return Id{false, n, {}}; }
    static Id String(std::u16string s) { return Id{true, 0, Upper(std::move(s))}; }
    bool operator==(const Id &o) const {
        return IsString == o.IsString && Number == o.Number && Text == o.Text;
    }
    bool operator<(const Id &o) const; // ordinals after strings, as in an image's directory
};

std::string Describe(const Id &id);

struct Resource {
    Id Type;
    Id Name;
    uint16_t Language = 0;
    std::vector<uint8_t> Data;
    Location Where;
};

// Little-endian binary layouts.
class Writer {
public:
    std::vector<uint8_t> Data;

    size_t Size() const { return Data.size(); }
    void U8(uint32_t v) { Data.push_back(static_cast<uint8_t>(v)); }
    void U16(uint32_t v) {
        U8(v);
        U8(v >> 8);
    }
    void U32(uint32_t v) {
        U16(v);
        U16(v >> 16);
    }
    void Text(const std::u16string &s) { // with its NUL
        for (char16_t c : s)
            U16(c);
        U16(0);
    }
    void Align(size_t n) {
        while (Data.size() % n != 0)
            U8(0);
    }
    void Append(const std::vector<uint8_t> &bytes) {
        Data.insert(Data.end(), bytes.begin(), bytes.end());
    }
    void Patch16(size_t at, uint32_t v) {
        Data[at] = static_cast<uint8_t>(v);
        Data[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    void Patch32(size_t at, uint32_t v) {
        Patch16(at, v);
        Patch16(at + 2, v >> 16);
    }
};

// Resource types by their Windows numbers.
enum : uint16_t {
    kRtIcon = 3,
    kRtMenu = 4,
    kRtDialog = 5,
    kRtString = 6,
    kRtRcData = 10,
    kRtMessageTable = 11,
    kRtGroupIcon = 14,
    kRtVersion = 16,
    kRtHtml = 23,
    kRtManifest = 24,
    kRtDlgInit = 240,
};

} // namespace rc
