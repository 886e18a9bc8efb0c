// The `devices` listing: the device tree within the screen's width.
#include "device_listing.h"

#include "script.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace wrensim {

namespace {

// GUIDs in the names, each with its shortening "{B2B09CEF…}"; GUIDs that would share one
// stay whole.
std::map<std::string, std::string> ShortGuids(const std::vector<std::string> &names) {
    auto isGuid = [](const std::string &text, size_t at) {
        // A dot stands for one hex digit of either case; braces and hyphens must match exactly.
        // The pattern is 38 characters long, the length cut out of the name below.
        static const char pattern[] = "{........-....-....-....-............}";
        if (at + sizeof pattern - 1 > text.size())
            return false;
        for (size_t i = 0; i + 1 < sizeof pattern; ++i) {
            char c = text[at + i];
            bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (pattern[i] == '.' ? !hex : c != pattern[i])
                return false;
        }
        return true;
    };
    // The set keeps distinct GUIDs, so one GUID found in several names still counts once and can
    // be shortened.
    std::map<std::string, std::set<std::string>> byShort;
    for (const std::string &name : names)
        for (size_t at = name.find('{'); at != std::string::npos; at = name.find('{', at + 1))
            if (isGuid(name, at)) {
                std::string guid = name.substr(at, 38);
                // The first 9 characters are the brace and the first eight digits. Two GUIDs that
                // agree in these land in the same set and are both left out below.
                byShort[guid.substr(0, 9) + "…}"].insert(guid);
            }
    std::map<std::string, std::string> shortened;
    for (const auto &[shortGuid, guids] : byShort)
        if (guids.size() == 1)
            shortened[*guids.begin()] = shortGuid;
    return shortened;
}

} // namespace

std::optional<std::string> ComNameOf(const std::u16string &instanceId) {
    std::u16string path =
        u"SYSTEM\\CurrentControlSet\\Enum\\" + instanceId + u"\\Device Parameters";
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(path.c_str()), 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
        return std::nullopt;
    char16_t name[32] = {};
    DWORD size = sizeof name - sizeof(char16_t), type = 0;
    LSTATUS status =
        RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE *>(name), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ || name[0] == 0)
        return std::nullopt;
    return Utf8(name);
}

void PrintDeviceTree(const std::vector<winsim::DeviceNodeInfo> &devices) {
    // Names get the room the other columns leave, but never less than this.
    constexpr size_t kLeastNameColumn = 30, kDescriptionColumn = 32;
    std::map<std::u16string, size_t> depth; // parents come before their children
    std::vector<std::string> names, descriptions, states;
    std::set<uint32_t> problems;
    for (const winsim::DeviceNodeInfo &d : devices) {
        depth[d.InstanceId] = d.Parent.empty() ? 0 : depth[d.Parent] + 1;
        names.push_back(std::string(2 * depth[d.InstanceId], ' ') + Utf8(d.InstanceId));
        std::optional<std::string> com = ComNameOf(d.InstanceId);
        descriptions.push_back(
            Shorten(d.Description.empty() ? "-" : Utf8(d.Description), kDescriptionColumn) +
            (com ? " (" + *com + ")" : ""));
        states.push_back(ShortStateText(d));
        if (d.Problem != 0)
            problems.insert(d.Problem);
    }
    std::map<std::string, std::string> guids = ShortGuids(names);
    size_t nameWidth = 0, descriptionWidth = 0, stateWidth = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        for (const auto &[guid, shortGuid] : guids)
            for (size_t at = names[i].find(guid); at != std::string::npos;
                 at = names[i].find(guid, at + shortGuid.size()))
                names[i].replace(at, guid.size(), shortGuid);
        names[i] = Shorten(names[i], kScreenColumns - 2);
        descriptionWidth = std::max(descriptionWidth, Columns(descriptions[i]));
        stateWidth = std::max(stateWidth, Columns(states[i]));
    }
    size_t others = 2 + 2 + descriptionWidth + 2 + stateWidth;
    size_t nameRoom =
        std::max(kLeastNameColumn, others < kScreenColumns ? kScreenColumns - others : 0);
    for (const std::string &name : names)
        if (Columns(name) <= nameRoom)
            nameWidth = std::max(nameWidth, Columns(name));
    for (size_t i = 0; i < devices.size(); ++i) {
        std::string name = names[i];
        if (Columns(name) > nameWidth) {
            std::printf("  %s\n", name.c_str());
            name.clear();
        }
        std::string line =
            "  " + Pad(name, nameWidth) + "  " + Pad(descriptions[i], descriptionWidth);
        if (Columns(line) + 2 + Columns(states[i]) <= kScreenColumns) {
            std::printf("%s  %s\n", line.c_str(), states[i].c_str());
        } else {
            line.erase(line.find_last_not_of(' ') + 1);
            std::printf("%s\n%s%s\n", line.c_str(), std::string(4 + nameWidth, ' ').c_str(),
                        states[i].c_str());
        }
    }
    for (const auto &[guid, shortGuid] : guids)
        std::printf("  %s stands for %s\n", shortGuid.c_str(), guid.c_str());
    for (uint32_t code : problems)
        if (const Problem *p = FindProblem(code))
            std::printf("  problem %u is %s: %s\n", static_cast<unsigned>(code), p->Name,
                        p->InListing);
}

} // namespace wrensim
