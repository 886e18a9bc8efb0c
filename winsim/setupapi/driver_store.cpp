// Reading driver packages, staging them into the store, and ranking the drivers they offer.
#include "driver_store.h"

#include "devices.h"

#include <kernel/contract/registry.h>
#include <kernel/contract/disk.h>
#include <kernel/contract/trace.h>
#include <user/contract/tokens.h>

#include <text/utf.h>
#include <winsim/departures.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace winsim::setupapi::store {

namespace {

// Where the store records its packages: one key per staged INF, named after it, whose default
// value names the package's folder in the store.
constexpr char16_t kInfFilesKey[] = u"System\\DriverDatabase\\DriverInfFiles";
// The trailing backslash lets names be appended directly, and keeps Read's prefix test from
// matching a sibling folder such as C:\Windows\INF2.
constexpr char16_t kInfFolder[] = u"C:\\Windows\\INF\\";
// The registry holds a package's folder name alone; StoreFolderOf and Stage put this prefix in
// front of it.
constexpr char16_t kRepository[] = u"C:\\Windows\\System32\\DriverStore\\FileRepository\\";

// Parsed INFs by host file, each kept while the file keeps its size and last write time: a
// package read again for every device it installs is parsed once.
struct ParsedInfs {
    std::mutex Lock;
    std::map<std::filesystem::path, std::pair<FileStamp, Package>> Files;
} g_parsed;

// Binary mode keeps the bytes exactly as stored, which Stage needs to tell whether two INFs are
// identical.
std::string Bytes(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// With no separator, find_last_of gives npos, and npos + 1 wraps to 0, so a bare name comes back
// whole.
std::u16string FileName(const std::u16string &path) {
    return path.substr(path.find_last_of(u"\\/") + 1);
}

// A decimal number of at most `digits` characters; nullopt when it is not one.
std::optional<unsigned> Number(std::u16string_view text, size_t digits) {
    // The length limit also keeps the sum below from overflowing: callers pass at most 5 digits,
    // so 99999 is the largest result.
    if (text.empty() || text.size() > digits)
        return std::nullopt;
    unsigned value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c - u'0');
    }
    return value;
}

// N separators give N + 1 parts, empty ones included: "a..b" split at '.' is "a", "" and "b". The
// parts are views into `text`, so the string behind it must outlive them.
std::vector<std::u16string_view> Split(std::u16string_view text, char16_t separator) {
    std::vector<std::u16string_view> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::u16string_view::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

// Days from 1601-01-01 to the date (proleptic Gregorian).
int64_t DaysSince1601(unsigned year, unsigned month, unsigned day) {
    // Years are counted from 1 March, so a leap day falls at the end of its year and needs no
    // special case. March is month 0 and January is month 10 of the year before.
    int64_t y = year - (month <= 2), m = month <= 2 ? month + 9 : month - 3;
    // The Gregorian calendar repeats after 400 years, which is 146097 days; `yoe` is the year
    // within that cycle.
    int64_t era = y / 400, yoe = y - era * 400;
    // (153 * m + 2) / 5 is the number of days before month m: 31 for April (m = 1), 61 for May (m
    // = 2).
    int64_t doy = (153 * m + 2) / 5 + day - 1, doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1601-01-01, y is 1600, era 4, yoe 0 and doy 306, so 4 * 146097 + 306 - 584694 gives 0,
    // the FILETIME epoch.
    return era * 146097 + doe - 584694; // days from 0000-03-01 to 1601-01-01
}

// "MM/DD/YYYY[,w.x.y.z]" of DriverVer; false when the date is not one.
bool ParseDriverVer(const inf::File &inf, FILETIME *date, DWORDLONG *version) {
    // The outputs are written only once the date has passed its checks, so on false the caller's
    // values stand.
    const auto *versionSection = inf.Find(u"Version");
    if (versionSection == nullptr)
        return false;
    for (const auto &line : versionSection->Lines) {
        // The first DriverVer line with a field settles the result; a bad date there ends the
        // search rather than moving on to a later line.
        if (!line.HasKey || !text::EqualNoCase(line.Key, u"DriverVer") || line.Fields.empty())
            continue;
        auto parts = Split(line.Fields[0], u'/');
        if (parts.size() != 3)
            return false;
        auto month = Number(parts[0], 2), day = Number(parts[1], 2), year = Number(parts[2], 4);
        // The year limit keeps the day count from going negative, which the unsigned tick count
        // below could not hold.
        if (!month || !day || !year || *month < 1 || *month > 12 || *day < 1 || *day > 31 ||
            *year < 1601)
            return false;
        // A day is 864000000000 ticks of 100 nanoseconds, so 01/02/1601 gives exactly that number.
        uint64_t ticks = uint64_t(DaysSince1601(*year, *month, *day)) * 864000000000ull;
        date->dwLowDateTime = static_cast<DWORD>(ticks);
        date->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        *version = 0;
        if (line.Fields.size() > 1) {
            auto numbers = Split(line.Fields[1], u'.');
            // The first part lands in the top 16 bits, so comparing two versions as plain integers
            // compares them part by part. "10.0.19041.1" becomes 0x000A00004A610001. Parts that
            // are absent or not numbers count as 0, parts after the fourth are ignored, and the
            // mask keeps a part from spilling into its neighbour.
            for (size_t i = 0; i < 4 && i < numbers.size(); ++i)
                *version |= DWORDLONG(Number(numbers[i], 5).value_or(0) & 0xFFFF) << (48 - 16 * i);
        }
        return true;
    }
    return false;
}

// The lines of a section and of its ".amd64" decoration.
std::vector<const inf::Line *> PlatformLines(const inf::File &inf, std::u16string_view name) {
    // The pointers lead into `inf`, which must stay alive and unchanged while they are used.
    // Undecorated lines come first, so a caller that lets later lines win prefers the ".amd64"
    // ones.
    std::vector<const inf::Line *> lines;
    for (const auto &section : {std::u16string(name), std::u16string(name) + u".amd64"})
        if (const auto *found = inf.Find(section))
            for (const auto &line : found->Lines)
                lines.push_back(&line);
    return lines;
}

// The source file lines of the package, with the path each gives below the package's folder.
std::vector<std::pair<std::u16string, std::u16string>> SourceFiles(const inf::File &inf) {
    std::vector<std::pair<std::u16string, std::u16string>> files;
    // The key is the file's name, field 0 the ID of its disk, and field 1 an optional subfolder.
    for (const auto *file : PlatformLines(inf, u"SourceDisksFiles")) {
        if (!file->HasKey)
            continue;
        std::u16string path;
        std::u16string disk = file->Fields.empty() ? u"" : file->Fields[0];
        // There is no break, so the last matching disk with a path wins, which puts an ".amd64"
        // entry over an undecorated one.
        for (const auto *d : PlatformLines(inf, u"SourceDisksNames"))
            if (d->HasKey && text::EqualNoCase(d->Key, disk) && d->Fields.size() > 3 &&
                !d->Fields[3].empty())
                path = d->Fields[3] + u"\\";
        if (file->Fields.size() > 1 && !file->Fields[1].empty())
            path += file->Fields[1] + u"\\";
        // Leading backslashes go so that the result is relative to the package's folder: disk path
        // "\x64", subfolder "bin" and file "a.sys" give "x64\bin\a.sys".
        while (!path.empty() && path[0] == u'\\')
            path.erase(0, 1);
        files.emplace_back(file->Key, path + file->Key);
    }
    return files;
}

std::u16string StoreFolderOf(const std::u16string &stagedInf) {
    auto value = cm::MachineRegistry().GetValue(
        std::u16string(kInfFilesKey) + u"\\" + FileName(stagedInf), u"");
    auto folders = value ? value->AsMultiString() : std::nullopt;
    return folders && !folders->empty() ? kRepository + folders->front() : u"";
}

// Accepts "oem", one to four digits, then ".inf", in any case. The shortest such name, "oem0.inf",
// has 8 characters; for "oem12.inf" the substring starts at 3 and is 9 - 7 = 2 long, giving 12.
std::optional<unsigned> OemNumber(const std::u16string &name) {
    if (name.size() < 8 || !text::StartsWithNoCase(name, u"oem") ||
        !text::EqualNoCase(name.substr(name.size() - 4), u".inf"))
        return std::nullopt;
    return Number(std::u16string_view(name).substr(3, name.size() - 7), 4);
}

} // namespace

// Going part by part lets the host's own separator join them. Empty parts from leading or doubled
// backslashes are skipped.
std::filesystem::path HostBelow(const std::filesystem::path &folder, const std::u16string &path) {
    std::filesystem::path host = folder;
    for (auto part : Split(path, u'\\'))
        if (!part.empty())
            host /= text::Utf16ToUtf8Shown(part);
    return host;
}

// The first listed file of that name decides, compared without case.
std::u16string SourcePath(const inf::File &inf, const std::u16string &file) {
    for (const auto &[name, path] : SourceFiles(inf))
        if (text::EqualNoCase(name, file))
            return path;
    return file;
}

std::optional<Package> Read(const std::u16string &infPath, DWORD *error) {
    std::error_code ec;
    auto host = disk::HostPath(infPath);
    if (host.empty() || !std::filesystem::is_regular_file(host, ec)) {
        *error = ERROR_FILE_NOT_FOUND;
        return std::nullopt;
    }
    Package package;
    auto stamp = FileStampOf(host);
    {
        std::lock_guard hold(g_parsed.Lock);
        auto it = g_parsed.Files.find(host);
        if (it != g_parsed.Files.end() && it->second.first == stamp)
            package = it->second.second;
    }
    if (package.InfPath.empty()) {
        auto parsed = inf::Load(host);
        if (parsed.Error != ERROR_SUCCESS) {
            *error = parsed.Error;
            return std::nullopt;
        }
        package.Inf = std::move(parsed.Inf);
        package.ClassGuid = ParseGuid(inf::VersionValue(package.Inf, u"ClassGuid"));
        package.ClassName = inf::VersionValue(package.Inf, u"Class");
        package.Provider = inf::VersionValue(package.Inf, u"Provider");
        ParseDriverVer(package.Inf, &package.Date, &package.Version);
        package.InfPath = infPath;
        std::lock_guard hold(g_parsed.Lock);
        g_parsed.Files[host] = {stamp, package};
    }
    package.InfPath = infPath;
    std::u16string folder = StoreFolderOf(infPath);
    package.SourceFolder = folder.empty() || !text::StartsWithNoCase(infPath, kInfFolder)
                               ? host.parent_path()
                               : disk::HostPath(folder);
    return package;
}

FileStamp FileStampOf(const std::filesystem::path &host) {
    std::error_code ec;
    FileStamp stamp;
    stamp.Written = std::filesystem::last_write_time(host, ec);
    stamp.Size = std::filesystem::file_size(host, ec);
    if (ec)
        stamp.Size = static_cast<uintmax_t>(-1);
    return stamp;
}

std::vector<std::pair<std::filesystem::path, FileStamp>> StoreSignature() {
    std::vector<std::pair<std::filesystem::path, FileStamp>> signature;
    for (const auto &path : StagedInfs()) {
        auto host = disk::HostPath(path);
        signature.emplace_back(host, FileStampOf(host));
    }
    return signature;
}

// The registry is what counts as staged, not the files in the INF folder. Keys that OemNumber does
// not recognise are left out, so callers can dereference its result for any path returned here.
std::vector<std::u16string> StagedInfs() {
    std::vector<std::pair<unsigned, std::u16string>> staged;
    for (const auto &name : cm::MachineRegistry().SubKeys(kInfFilesKey))
        if (auto number = OemNumber(name))
            staged.emplace_back(*number, kInfFolder + name);
    // Sorting by number puts oem10.inf after oem2.inf, where sorting by name would put it before.
    std::sort(staged.begin(), staged.end());
    std::vector<std::u16string> paths;
    for (auto &[number, path] : staged)
        paths.push_back(std::move(path));
    return paths;
}

// The order of steps matters: read, look for an identical INF, check the sources, copy, and record
// in the registry last. A package turned down by an early check leaves the store as it was.
std::optional<std::u16string> Stage(const std::u16string &infPath, DWORD *error) {
    auto package = Read(infPath, error);
    if (!package)
        return std::nullopt;
    std::filesystem::path source = disk::HostPath(infPath);
    std::string bytes = Bytes(source);
    std::vector<std::u16string> staged = StagedInfs();
    // This comes before the source check, so an INF staged earlier is found again even if its
    // source files are no longer beside it.
    for (const auto &path : staged)
        if (Bytes(disk::HostPath(path)) == bytes)
            return path;
    std::vector<std::u16string> files;
    for (const auto &[name, path] : SourceFiles(package->Inf))
        files.push_back(path);
    std::error_code ec;
    // The whole list is checked before anything is created, so a missing file does not leave a
    // half-filled folder.
    for (const auto &file : files)
        if (!std::filesystem::is_regular_file(HostBelow(package->SourceFolder, file), ec)) {
            *error = ERROR_FILE_NOT_FOUND;
            return std::nullopt;
        }
    unsigned number = 0;
    // One above the highest number in use, not the first gap: with oem0 and oem3 staged the next
    // is oem4, which keeps number order equal to staging order. An empty store starts at 0.
    for (const auto &path : staged)
        number = std::max(number, *OemNumber(FileName(path)) + 1);
    std::u16string oemName = u"oem" + *text::Utf8ToUtf16(std::to_string(number)) + u".inf";
    // Departure from Windows: the package's folder is named after its INF and its staging;
    // Windows names it after the INF and a hash of the package.
    std::u16string folderName =
        text::Upcase(FileName(infPath)) + u"_amd64_" + *text::Utf8ToUtf16(std::to_string(number));
    // Upcased INF name plus number: net.inf staged as oem3.inf goes to "NET.INF_amd64_3".
    std::filesystem::path folder = disk::HostPath(kRepository + folderName);
    std::filesystem::create_directories(folder, ec);
    for (const auto &file : files) {
        // Subfolders are kept as SourceFiles gives them, so paths from SourcePath resolve below
        // the store folder just as below the original one.
        std::filesystem::path target = HostBelow(folder, file);
        std::filesystem::create_directories(target.parent_path(), ec);
        std::filesystem::copy_file(HostBelow(package->SourceFolder, file), target,
                                   std::filesystem::copy_options::overwrite_existing, ec);
    }
    // The INF is kept twice: under its own name in the store folder, and under its oemNN name in
    // the INF folder.
    bool copied = std::filesystem::copy_file(source, HostBelow(folder, FileName(infPath)),
                                             std::filesystem::copy_options::overwrite_existing, ec);
    std::filesystem::path oemInf = disk::HostPath(kInfFolder + oemName);
    std::filesystem::create_directories(oemInf.parent_path(), ec);
    copied = copied && std::filesystem::copy_file(
                           source, oemInf, std::filesystem::copy_options::overwrite_existing, ec);
    if (!copied) {
        *error = ERROR_DRIVER_STORE_ADD_FAILED;
        return std::nullopt;
    }
    // Recorded after both INF copies succeed, because this key makes the package visible to
    // StagedInfs and leads StoreFolderOf to its files.
    cm::MachineRegistry().SetValue(std::u16string(kInfFilesKey) + u"\\" + oemName, u"",
                                   cm::Value::MultiString({folderName}));
    if (trace::On(TraceSetupApi))
        trace::Line(TraceSetupApi, "driver store: %s staged as %s", trace::Text(infPath).c_str(),
                    trace::Text(oemName).c_str());
    return kInfFolder + oemName;
}

// The most specific decoration present is used alone; the sections are not merged.
const inf::Section *InstallSection(const inf::File &inf, const std::u16string &section) {
    for (const auto *suffix : {u".NTamd64", u".NT", u""})
        if (const auto *found = inf.Find(section + suffix))
            return found;
    return nullptr;
}

namespace {

// The package's models, each ranked by the device IDs it matches; with `all`, also the models
// matching none of them, at kUnmatchedRank.
std::vector<DriverNode> Models(const Package &package,
                               const std::vector<std::u16string> &hardwareIds,
                               const std::vector<std::u16string> &compatibleIds, bool all) {
    std::vector<DriverNode> nodes;
    // LinesOf turns a missing section into no lines, so an INF without [Manufacturer] yields an
    // empty list, not an error.
    const auto *manufacturers = package.Inf.Find(u"Manufacturer");
    for (const auto &mfg : inf::LinesOf(manufacturers)) {
        if (mfg.Fields.empty())
            continue;
        // The models section for this platform: "<models>.NTamd64" when the line names that
        // decoration, else the undecorated one.
        std::u16string models = mfg.Fields[0];
        // Decorations are matched by prefix, so one with a version after it counts too: "Acme,
        // NTamd64.10.0" leads to [Acme.NTamd64.10.0]. If the named section is absent there is no
        // fallback to [Acme].
        for (size_t i = 1; i < mfg.Fields.size(); ++i)
            if (text::StartsWithNoCase(mfg.Fields[i], u"NTamd64"))
                models += u"." + mfg.Fields[i];
        const auto *section = package.Inf.Find(models);
        for (const auto &model : inf::LinesOf(section)) {
            // Field 0 is the install section and the IDs follow, so a line needs two fields to
            // offer a driver.
            if (model.Fields.size() < 2)
                continue;
            std::vector<std::u16string> ids(model.Fields.begin() + 1, model.Fields.end());
            std::optional<DWORD> best;
            std::u16string matching;
            // Each model ID is tried against each device ID and the lowest rank is kept, since a
            // model may match in several ways.
            for (size_t m = 0; m < ids.size(); ++m) {
                for (size_t kind = 0; kind < 2; ++kind) {
                    const auto &deviceIds = kind == 0 ? hardwareIds : compatibleIds;
                    for (size_t d = 0; d < deviceIds.size(); ++d) {
                        if (ids[m].empty() || !text::EqualNoCase(ids[m], deviceIds[d]))
                            continue;
                        // Model's first ID on the device's second hardware ID: 0x0010. Model's
                        // second ID on the first hardware ID: 0x1001. Model's first ID on the
                        // first compatible ID: 0x2000. The caps stop a long list from spilling
                        // into the next digit, so the highest rank is 0x3FFF, well below
                        // kUnmatchedRank.
                        DWORD rank =
                            DWORD(kind * 0x2000 + (m == 0 ? 0 : 0x1000) +
                                  std::min<size_t>(d, 0xFF) * 0x10 + std::min<size_t>(m, 0xF));
                        if (!best || rank < *best) {
                            best = rank;
                            matching = ids[m];
                        }
                    }
                }
            }
            if (!best) {
                // Departure from Windows: a model of the class that matches none of the
                // device's IDs gets a fixed rank, kUnmatchedRank, in a class driver list.
                if (!all || ids.empty())
                    continue;
                best = kUnmatchedRank;
                matching = ids[0];
            }
            DriverNode node;
            node.InfPath = package.InfPath;
            node.Section = model.Fields[0];
            node.Description = model.HasKey ? model.Key : u"";
            node.Manufacturer = mfg.HasKey ? mfg.Key : u"";
            node.Provider = package.Provider;
            node.MatchingId = matching;
            // Moved after its last use; `matching` is a copy of its own and is not affected.
            node.ModelIds = std::move(ids);
            node.ClassGuid = package.ClassGuid;
            node.Date = package.Date;
            node.Version = package.Version;
            node.Rank = *best;
            nodes.push_back(std::move(node));
        }
    }
    Rank(nodes);
    return nodes;
}

} // namespace

std::vector<DriverNode> MatchingDrivers(const Package &package,
                                        const std::vector<std::u16string> &hardwareIds,
                                        const std::vector<std::u16string> &compatibleIds) {
    return Models(package, hardwareIds, compatibleIds, false);
}

std::vector<DriverNode> AllDrivers(const Package &package,
                                   const std::vector<std::u16string> &hardwareIds,
                                   const std::vector<std::u16string> &compatibleIds) {
    return Models(package, hardwareIds, compatibleIds, true);
}

// A strict ordering, as sorting requires: two drivers equal in rank, date and version are not
// better than each other.
bool Better(const DriverNode &a, const DriverNode &b) {
    if (a.Rank != b.Rank)
        return a.Rank < b.Rank;
    // The halves are joined so that the high one weighs most; comparing the low halves alone would
    // misorder dates.
    uint64_t dateA = (uint64_t(a.Date.dwHighDateTime) << 32) | a.Date.dwLowDateTime;
    uint64_t dateB = (uint64_t(b.Date.dwHighDateTime) << 32) | b.Date.dwLowDateTime;
    if (dateA != dateB)
        return dateA > dateB;
    return a.Version > b.Version;
}

void Rank(std::vector<DriverNode> &nodes) {
    // Stable, so equal drivers keep the order in which they were listed.
    std::stable_sort(nodes.begin(), nodes.end(), Better);
}

std::u16string VersionText(DWORDLONG version) {
    std::string text;
    for (int i = 0; i < 4; ++i)
        text += (i ? "." : "") + std::to_string((version >> (48 - 16 * i)) & 0xFFFF);
    return *text::Utf8ToUtf16(text);
}

std::u16string DateText(const FILETIME &date) {
    uint64_t ticks = (uint64_t(date.dwHighDateTime) << 32) | date.dwLowDateTime;
    // The reverse of DaysSince1601, with the same offset and years from 1 March. The time of day
    // is dropped by the division.
    int64_t days = int64_t(ticks / 864000000000ull) + 584694; // from 0000-03-01
    int64_t era = days / 146097, doe = days - era * 146097;
    // Takes out the leap days passed so far, so that dividing by 365 gives the year within the
    // 400-year cycle.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    // Months 10 and 11 of the shifted year are January and February of the next calendar year,
    // hence the added year below. A zero date gives doy 306, mp 10, day 1 and month 1: "1-1-1601",
    // without zero padding.
    int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2);
    return *text::Utf8ToUtf16(std::to_string(month) + "-" + std::to_string(day) + "-" +
                              std::to_string(year));
}

} // namespace winsim::setupapi::store

using namespace winsim::setupapi;

namespace {

// A full Windows path of an INF name the program gave, relative to its current folder.
std::optional<std::u16string> FullPath(PCWSTR name) {
    WCHAR full[MAX_PATH * 4];
    DWORD length = GetFullPathNameW(name, static_cast<DWORD>(std::size(full)), full, nullptr);
    // When the buffer is too small the function returns the size it needs, so a length at or above
    // the buffer's size means a path that did not fit.
    if (length == 0 || length >= std::size(full))
        return std::nullopt;
    return std::u16string(reinterpret_cast<char16_t *>(full), length);
}

} // namespace

extern "C" {

BOOL WINAPI SetupDiGetINFClassW(PCWSTR InfName, LPGUID ClassGuid, PWSTR ClassName,
                                DWORD ClassNameSize, PDWORD RequiredSize) {
    if (InfName == nullptr || ClassGuid == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    auto path = FullPath(InfName);
    if (!path)
        return Fail(ERROR_FILE_NOT_FOUND, FALSE);
    DWORD error;
    auto package = store::Read(*path, &error);
    if (!package)
        return Fail(error, FALSE);
    // Either one is enough to identify the class; the INF is rejected only when it has neither.
    if (!package->ClassGuid && package->ClassName.empty())
        return Fail(ERROR_INVALID_CLASS, FALSE);
    // A class named without its GUID is known by name only: GUID_NULL, as on Windows.
    *ClassGuid = package->ClassGuid.value_or(GUID{});
    // The GUID is already stored at this point, so the caller has it even if the name does not
    // fit.
    return CopyOut(package->ClassName, ClassName, ClassNameSize, RequiredSize);
}

BOOL WINAPI SetupCopyOEMInfW(PCWSTR SourceInfFileName, PCWSTR, DWORD OEMSourceMediaType,
                             DWORD CopyStyle, PWSTR DestinationInfFileName,
                             DWORD DestinationInfFileNameSize, PDWORD RequiredSize,
                             PWSTR *DestinationInfFileNameComponent) {
    if (OEMSourceMediaType != SPOST_PATH && OEMSourceMediaType != SPOST_NONE) {
        winsim::Unmodelled("SetupCopyOEMInfW", "source media other than a path",
                           __builtin_return_address(0));
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (CopyStyle & ~SP_COPY_NOOVERWRITE) {
        winsim::Unmodelled("SetupCopyOEMInfW", "copy styles other than SP_COPY_NOOVERWRITE",
                           __builtin_return_address(0));
        return Fail(ERROR_INVALID_FLAGS, FALSE);
    }
    if (SourceInfFileName == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    // Stage leaves the rights check to its callers, so it must come before the call.
    if (!winsim::user::CallerIsAdministrator())
        return Fail(ERROR_ACCESS_DENIED, FALSE);
    auto path = FullPath(SourceInfFileName);
    if (!path)
        return Fail(ERROR_FILE_NOT_FOUND, FALSE);
    // Staging a new INF adds one entry while an identical one adds none, so comparing counts shows
    // which happened: 3 before and 3 after means it was there already.
    size_t before = store::StagedInfs().size();
    DWORD error;
    auto staged = store::Stage(*path, &error);
    if (!staged)
        return Fail(error, FALSE);
    if ((CopyStyle & SP_COPY_NOOVERWRITE) && store::StagedInfs().size() == before)
        return Fail(ERROR_FILE_EXISTS, FALSE);
    if (DestinationInfFileName == nullptr) {
        // The length includes the terminator: "C:\Windows\INF\oem0.inf" has 23 characters, so 24
        // is reported.
        if (RequiredSize != nullptr)
            *RequiredSize = static_cast<DWORD>(staged->size() + 1);
        return TRUE;
    }
    // The package is staged by now, whatever happens here. A caller whose buffer was too small can
    // call again and gets the same path, unless it passes SP_COPY_NOOVERWRITE.
    if (!CopyOut(*staged, DestinationInfFileName, DestinationInfFileNameSize, RequiredSize))
        return FALSE;
    // Points into the caller's own buffer, at the name after the last backslash, so there is
    // nothing to free.
    if (DestinationInfFileNameComponent != nullptr)
        *DestinationInfFileNameComponent = DestinationInfFileName + staged->find_last_of(u'\\') + 1;
    return TRUE;
}

} // extern "C"
