// The driver store: INF packages staged with SetupCopyOEMInf, each kept as
// C:\Windows\INF\oemNN.inf with its source files in a folder of the store, and what device
// installation reads from a package: its class, provider, date and version, and the models
// that match a device's IDs, ranked as Windows ranks drivers.
#pragma once

#include "inf.h"

#include <setupapi.h>
#include <setupapi/contract/setupapi.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace winsim::setupapi::store {

struct Package {
    std::u16string InfPath;             // full Windows path it was read from
    std::filesystem::path SourceFolder; // host folder its source files are found in
    inf::File Inf;
    std::optional<GUID> ClassGuid; // from [Version]
    std::u16string ClassName, Provider;
    FILETIME Date{};       // of DriverVer, midnight UTC
    DWORDLONG Version = 0; // of DriverVer, four 16-bit parts
};

// A file's size and last write time: a change of either is a change of the file.
struct FileStamp {
    std::filesystem::file_time_type Written{};
    uintmax_t Size = 0;
    bool operator==(const FileStamp &) const = default;
};
FileStamp FileStampOf(const std::filesystem::path &host);

// Reads a package at a full Windows path (parsed once while its file stays unchanged); nullopt with
// the Win32 or SetupAPI error otherwise.
std::optional<Package> Read(const std::u16string &infPath, DWORD *error);

// Stage() is the machine's too (<setupapi/contract/setupapi.h>).

// The staged packages' INFs, full Windows paths, in the order they were staged.
std::vector<std::u16string> StagedInfs();
// The staged INFs' host files with their stamps: any change of the store changes it.
std::vector<std::pair<std::filesystem::path, FileStamp>> StoreSignature();

// A source file's path below its package's folder, as SourceDisksNames and SourceDisksFiles
// place it (the bare name when they do not list it), and the host path of such a path.
std::u16string SourcePath(const inf::File &inf, const std::u16string &file);
std::filesystem::path HostBelow(const std::filesystem::path &folder, const std::u16string &path);

// A model of a package that matches a device: the driver it offers.
struct DriverNode {
    std::u16string InfPath; // full Windows path of the INF
    std::u16string Section; // the install section the model names, undecorated
    std::u16string Description, Manufacturer, Provider;
    std::u16string MatchingId;            // the model's ID that matched, as the INF writes it
    std::vector<std::u16string> ModelIds; // the model's hardware ID, then its compatible IDs
    std::optional<GUID> ClassGuid;
    FILETIME Date{};
    DWORDLONG Version = 0;
    DWORD Rank = 0; // lower is better
};

// The package's models for a device with these IDs, best first: by rank (a device's hardware
// ID before its compatible IDs, earlier IDs first, the model's own hardware ID before its
// compatible IDs), then the newer date, then the higher version.
std::vector<DriverNode> MatchingDrivers(const Package &package,
                                        const std::vector<std::u16string> &hardwareIds,
                                        const std::vector<std::u16string> &compatibleIds);
// Every model of the package, in that order: those matching none of the IDs last, at
// kUnmatchedRank.
inline constexpr DWORD kUnmatchedRank = 0xFFFF;
std::vector<DriverNode> AllDrivers(const Package &package,
                                   const std::vector<std::u16string> &hardwareIds,
                                   const std::vector<std::u16string> &compatibleIds);
// Sorts driver nodes of several packages into that order.
void Rank(std::vector<DriverNode> &nodes);
// True when `a` is a better driver than `b`.
bool Better(const DriverNode &a, const DriverNode &b);

// The install section to carry out for this platform: "<section>.NTamd64", else
// "<section>.NT", else the section itself; null when the INF has none of them.
const inf::Section *InstallSection(const inf::File &inf, const std::u16string &section);

// "a.b.c.d" and "MM-DD-YYYY", as the driver key keeps them.
std::u16string VersionText(DWORDLONG version);
std::u16string DateText(const FILETIME &date);

} // namespace winsim::setupapi::store
