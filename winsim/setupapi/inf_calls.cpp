// SetupAPI's INF calls: opening an INF from the disk, finding its lines and reading their fields.
#include "devices.h"
#include "inf.h"

#include <kernel/contract/disk.h>

#include <setupapi.h>
#include <winsim/departures.h>

#include <iterator>
#include <memory>
#include <mutex>
#include <set>

using namespace winsim::setupapi;
namespace text = winsim::text;

namespace {

struct OpenInf {
    inf::File File;
};

// The INF handles programs hold; a handle is its record's address.
std::mutex gInfsLock;
std::set<OpenInf *> gInfs; // guarded by gInfsLock

const OpenInf *Live(const void *handle) {
    std::lock_guard lock(gInfsLock);
    auto it = gInfs.find(static_cast<OpenInf *>(const_cast<void *>(handle)));
    return it == gInfs.end() ? nullptr : *it;
}

std::u16string Text(PCWSTR text) {
    return reinterpret_cast<const char16_t *>(text);
}

// The host file an INF name means: a bare name is looked for in the INF folder, then System32; a
// relative path is taken from the current directory.
std::filesystem::path HostFileOf(const std::u16string &name) {
    std::error_code ec;
    if (name.find_first_of(u"\\/:") == std::u16string::npos) {
        for (const auto *folder : {u"C:\\Windows\\INF\\", u"C:\\Windows\\System32\\"}) {
            auto host = winsim::disk::HostPath(folder + name);
            if (!host.empty() && std::filesystem::is_regular_file(host, ec))
                return host;
        }
        return {};
    }
    WCHAR full[MAX_PATH * 4];
    DWORD length = GetFullPathNameW(reinterpret_cast<LPCWSTR>(name.c_str()),
                                    static_cast<DWORD>(std::size(full)), full, nullptr);
    if (length == 0 || length >= std::size(full))
        return {};
    auto host = winsim::disk::HostPath(std::u16string(reinterpret_cast<char16_t *>(full), length));
    if (host.empty() || !std::filesystem::is_regular_file(host, ec))
        return {};
    return host;
}

// A line's key as lines are matched by it: its own key, or the one field of a keyless line.
const std::u16string *KeyOf(const inf::Line &line) {
    if (line.HasKey)
        return &line.Key;
    return line.Fields.size() == 1 ? &line.Fields[0] : nullptr;
}

bool Matches(const inf::Line &line, PCWSTR key) {
    const auto *own = KeyOf(line);
    return own != nullptr && text::EqualNoCase(*own, Text(key));
}

// The first line of `section` at or after `from` that has `key` (any line when key is null).
BOOL FindFrom(const OpenInf *inf, UINT section, size_t from, PCWSTR key, PINFCONTEXT out) {
    const auto &lines = inf->File.Sections[section].Lines;
    for (size_t i = from; i < lines.size(); ++i) {
        if (key == nullptr || Matches(lines[i], key)) {
            out->Inf = out->CurrentInf = const_cast<OpenInf *>(inf);
            out->Section = section;
            out->Line = static_cast<UINT>(i);
            return TRUE;
        }
    }
    return Fail(ERROR_LINE_NOT_FOUND, FALSE);
}

// The line a context names; null with the thread's error set when it names none.
const inf::Line *LineOf(const INFCONTEXT *context, const OpenInf **inf = nullptr) {
    if (context == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, nullptr);
    const auto *open = Live(context->Inf);
    if (open == nullptr)
        return Fail(ERROR_INVALID_HANDLE, nullptr);
    const auto &sections = open->File.Sections;
    if (context->Section >= sections.size() ||
        context->Line >= sections[context->Section].Lines.size())
        return Fail(ERROR_INVALID_PARAMETER, nullptr);
    if (inf != nullptr)
        *inf = open;
    return &sections[context->Section].Lines[context->Line];
}

// Field 0 is the key (empty on a keyless line of several fields), then the fields from 1.
const std::u16string *FieldOf(const inf::Line &line, DWORD index) {
    static const std::u16string empty;
    if (index == 0) {
        const auto *key = KeyOf(line);
        return key != nullptr ? key : &empty;
    }
    if (index > line.Fields.size())
        return Fail(ERROR_INVALID_PARAMETER, nullptr);
    return &line.Fields[index - 1];
}

// A null buffer asks for the size alone, and succeeds.
BOOL Out(const std::u16string &value, PWSTR buffer, DWORD capacity, PDWORD required) {
    if (buffer == nullptr) {
        if (required != nullptr)
            *required = static_cast<DWORD>(value.size() + 1);
        return TRUE;
    }
    return CopyOut(value, buffer, capacity, required) ? TRUE : FALSE;
}

} // namespace

size_t winsim::setupapi::LiveInfFiles() {
    std::lock_guard lock(gInfsLock);
    return gInfs.size();
}

extern "C" {

HINF WINAPI SetupOpenInfFileW(PCWSTR FileName, PCWSTR InfClass, DWORD InfStyle, PUINT ErrorLine) {
    if (ErrorLine != nullptr)
        *ErrorLine = 0;
    if (FileName == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    if ((InfStyle & ~(INF_STYLE_OLDNT | INF_STYLE_WIN4)) != 0 || !(InfStyle & INF_STYLE_WIN4)) {
        winsim::Unmodelled("SetupOpenInfFileW", "styles other than INF_STYLE_WIN4",
                           __builtin_return_address(0));
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    auto host = HostFileOf(Text(FileName));
    if (host.empty())
        return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    auto parsed = inf::Load(host);
    if (parsed.Error != ERROR_SUCCESS) {
        if (ErrorLine != nullptr)
            *ErrorLine = parsed.ErrorLine;
        return Fail(parsed.Error, INVALID_HANDLE_VALUE);
    }
    if (InfClass != nullptr &&
        !text::EqualNoCase(inf::VersionValue(parsed.Inf, u"Class"), Text(InfClass)))
        return Fail(ERROR_CLASS_MISMATCH, INVALID_HANDLE_VALUE);

    auto open = std::make_unique<OpenInf>();
    open->File = std::move(parsed.Inf);
    std::lock_guard lock(gInfsLock);
    return *gInfs.insert(open.release()).first;
}

VOID WINAPI SetupCloseInfFile(HINF InfHandle) {
    std::unique_ptr<OpenInf> closed;
    std::lock_guard lock(gInfsLock);
    if (auto it = gInfs.find(static_cast<OpenInf *>(InfHandle)); it != gInfs.end()) {
        closed.reset(*it);
        gInfs.erase(it);
    }
}

BOOL WINAPI SetupFindFirstLineW(HINF InfHandle, PCWSTR Section, PCWSTR Key, PINFCONTEXT Context) {
    const auto *inf = Live(InfHandle);
    if (inf == nullptr)
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (Section == nullptr || Context == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    auto it = inf->File.ByName.find(Text(Section));
    if (it == inf->File.ByName.end())
        return Fail(ERROR_SECTION_NOT_FOUND, FALSE);
    return FindFrom(inf, static_cast<UINT>(it->second), 0, Key, Context);
}

BOOL WINAPI SetupFindNextLine(const INFCONTEXT *ContextIn, PINFCONTEXT ContextOut) {
    return SetupFindNextMatchLineW(ContextIn, nullptr, ContextOut);
}

BOOL WINAPI SetupFindNextMatchLineW(const INFCONTEXT *ContextIn, PCWSTR Key,
                                    PINFCONTEXT ContextOut) {
    const OpenInf *inf = nullptr;
    if (LineOf(ContextIn, &inf) == nullptr)
        return FALSE;
    if (ContextOut == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    INFCONTEXT found;
    if (!FindFrom(inf, ContextIn->Section, ContextIn->Line + 1, Key, &found))
        return FALSE;
    *ContextOut = found; // ContextOut may be ContextIn
    return TRUE;
}

BOOL WINAPI SetupGetStringFieldW(const INFCONTEXT *Context, DWORD FieldIndex, PWSTR ReturnBuffer,
                                 DWORD ReturnBufferSize, PDWORD RequiredSize) {
    const auto *line = LineOf(Context);
    if (line == nullptr)
        return FALSE;
    const auto *field = FieldOf(*line, FieldIndex);
    if (field == nullptr)
        return FALSE;
    return Out(*field, ReturnBuffer, ReturnBufferSize, RequiredSize);
}

BOOL WINAPI SetupGetIntField(const INFCONTEXT *Context, DWORD FieldIndex, PINT IntegerValue) {
    const auto *line = LineOf(Context);
    if (line == nullptr)
        return FALSE;
    if (IntegerValue == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    const auto *field = FieldOf(*line, FieldIndex);
    if (field == nullptr)
        return FALSE;
    // Decimal, or hexadecimal after 0x, with an optional sign; the whole field is the number.
    std::u16string_view digits = *field;
    bool negative = false;
    if (!digits.empty() && (digits[0] == u'-' || digits[0] == u'+')) {
        negative = digits[0] == u'-';
        digits.remove_prefix(1);
    }
    unsigned base = 10;
    if (digits.size() > 2 && digits[0] == u'0' && (digits[1] == u'x' || digits[1] == u'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    if (digits.empty())
        return Fail(ERROR_INVALID_DATA, FALSE);
    uint64_t value = 0;
    for (char16_t c : digits) {
        unsigned digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return Fail(ERROR_INVALID_DATA, FALSE);
        value = value * base + digit;
        if (value > 0xFFFFFFFFu)
            return Fail(ERROR_INVALID_DATA, FALSE);
    }
    auto bits = static_cast<uint32_t>(negative ? 0u - value : value);
    *IntegerValue = static_cast<INT>(bits);
    return TRUE;
}

BOOL WINAPI SetupGetMultiSzFieldW(const INFCONTEXT *Context, DWORD FieldIndex, PWSTR ReturnBuffer,
                                  DWORD ReturnBufferSize, LPDWORD RequiredSize) {
    const auto *line = LineOf(Context);
    if (line == nullptr)
        return FALSE;
    if (FieldIndex == 0 || FieldIndex > line->Fields.size())
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    // A multi-string cannot hold an empty string: it ends at the first empty field.
    std::u16string list;
    for (size_t i = FieldIndex - 1; i < line->Fields.size() && !line->Fields[i].empty(); ++i)
        list += line->Fields[i] + u'\0';
    if (list.empty())
        list += u'\0';
    return Out(list, ReturnBuffer, ReturnBufferSize, RequiredSize);
}

BOOL WINAPI SetupGetLineTextW(const INFCONTEXT *Context, HINF InfHandle, PCWSTR Section, PCWSTR Key,
                              PWSTR ReturnBuffer, DWORD ReturnBufferSize, PDWORD RequiredSize) {
    INFCONTEXT found;
    if (Context == nullptr) {
        if (Section == nullptr || Key == nullptr)
            return Fail(ERROR_INVALID_PARAMETER, FALSE);
        if (!SetupFindFirstLineW(InfHandle, Section, Key, &found))
            return FALSE;
        Context = &found;
    }
    const auto *line = LineOf(Context);
    if (line == nullptr)
        return FALSE;
    std::u16string joined;
    for (size_t i = 0; i < line->Fields.size(); ++i)
        joined += (i ? u"," : u"") + line->Fields[i];
    return Out(joined, ReturnBuffer, ReturnBufferSize, RequiredSize);
}

DWORD WINAPI SetupGetFieldCount(const INFCONTEXT *Context) {
    const auto *line = LineOf(Context);
    if (line == nullptr)
        return 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(line->Fields.size());
}

} // extern "C"
