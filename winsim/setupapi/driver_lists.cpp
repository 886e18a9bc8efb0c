// Driver lists of a device: the compatible drivers the staged INFs offer for its IDs, or the
// drivers of its setup class, ranked; their details and install parameters, and the driver a
// program or the default handlers select for installation.
#include "driver_lists.h"

#include "driver_install.h"

#include <kernel/contract/disk.h>

#include <winsim/departures.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace winsim::setupapi {

namespace {

// Ends in a backslash so that a bare file name can be appended directly.
constexpr char16_t kInfFolder[] = u"C:\\Windows\\INF\\";

// Starts at 1 because SetupDiSetSelectedDriverW takes a Reserved of 0 to mean that the driver is
// named by its texts. Numbers are not handed out again when a list is rebuilt, so a stale
// SP_DRVINFO_DATA finds no entry instead of a different driver.
std::atomic<ULONG_PTR> g_nextId{1};

// A device without the value gets an empty list, as a newly created one may.
std::vector<std::u16string> IdsOf(const Element &element, const char16_t *name) {
    auto value = KeyValue(element.Key, name);
    auto list = value ? value->AsMultiString() : std::nullopt;
    return list.value_or(std::vector<std::u16string>{});
}

bool SameGuid(const GUID &a, const GUID &b) {
    // A GUID is 16 bytes without padding, so comparing the bytes compares the values.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The INFs a list is built from: the one the install parameters name with DI_ENUMSINGLEINF (a
// bare file name is looked for in the INF folder, as SetupAPI looks for INFs), else every
// staged INF.
std::optional<std::vector<std::u16string>> InfsToSearch(const Element &element,
                                                        const void *caller) {
    const auto &params = element.Install.Params;
    std::u16string path = reinterpret_cast<const char16_t *>(params.DriverPath);
    // Without DI_ENUMSINGLEINF the path has to be empty; one that is set is refused rather than
    // ignored.
    if (!(params.Flags & DI_ENUMSINGLEINF)) {
        if (!path.empty()) {
            Unmodelled("SetupDiBuildDriverInfoList", "a driver path without DI_ENUMSINGLEINF",
                       caller);
            return Fail(ERROR_INVALID_PARAMETER, std::nullopt);
        }
        return store::StagedInfs();
    }
    if (path.empty())
        return Fail(ERROR_INVALID_PARAMETER, std::nullopt);
    // "oem3.inf" becomes "C:\Windows\INF\oem3.inf"; a path with a backslash is used as given.
    if (path.find(u'\\') == std::u16string::npos)
        path = kInfFolder + path;
    return std::vector<std::u16string>{path};
}

// Sets the last error itself for a type that is neither class nor compatible, so callers just
// return FALSE on null.
DriverList *ListOf(Element &element, DWORD type) {
    switch (type) {
        case SPDIT_CLASSDRIVER:
            return &element.ClassDrivers;
        case SPDIT_COMPATDRIVER:
            return &element.CompatDrivers;
        default:
            return Fail(ERROR_INVALID_PARAMETER, static_cast<DriverList *>(nullptr));
    }
}

// Whatever is not the class type counts as compatible, so the type must have passed ListOf first,
// as it has in both callers.
DWORD ListFlag(DWORD type) {
    return type == SPDIT_CLASSDRIVER ? DI_DIDCLASS : DI_DIDCOMPAT;
}

// The caller's SP_DRVINFO_DATA: V2, or V1 without the date and version.
constexpr DWORD kDrvInfoV1Size = offsetof(SP_DRVINFO_DATA_V2_W, DriverDate);
// The size decides how much of the caller's buffer DescribeDriver may write, so it has to be
// checked before that call.
bool ValidDrvInfoSize(const SP_DRVINFO_DATA_W *data) {
    return data->cbSize == sizeof(SP_DRVINFO_DATA_V2_W) || data->cbSize == kDrvInfoV1Size;
}

// Cuts the text to capacity - 1 characters and always terminates it: a LINE_LEN field of 256 holds
// at most 255. The capacity must be at least 1, or the subtraction wraps.
void CopyText(const std::u16string &text, WCHAR *out, size_t capacity) {
    size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n * sizeof(WCHAR));
    out[n] = 0;
}

void DescribeDriver(const DriverEntry &entry, DWORD type, SP_DRVINFO_DATA_W *data) {
    // Read before the memset wipes it. Clearing just this many bytes keeps a V1 caller's shorter
    // structure from being overrun.
    DWORD size = data->cbSize;
    std::memset(data, 0, size);
    data->cbSize = size;
    data->DriverType = type;
    // The link back to the entry: FindDriver looks for this number when the program hands the
    // structure in again.
    data->Reserved = entry.Id;
    CopyText(entry.Node.Description, data->Description, LINE_LEN);
    CopyText(entry.Node.Manufacturer, data->MfgName, LINE_LEN);
    CopyText(entry.Node.Provider, data->ProviderName, LINE_LEN);
    if (size == sizeof(SP_DRVINFO_DATA_V2_W)) {
        data->DriverDate = entry.Node.Date;
        data->DriverVersion = entry.Node.Version;
    }
}

// Gives a zero time when the file's time cannot be read, so a missing INF does not make the detail
// call fail.
FILETIME LastWritten(const std::u16string &path) {
    std::error_code ec;
    auto written = std::filesystem::last_write_time(disk::HostPath(path), ec);
    FILETIME time{};
    if (ec)
        return time;
    auto since1970 = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::file_clock::to_sys(written).time_since_epoch());
    // A FILETIME counts 100 ns steps from 1601: microseconds times 10 gives the steps since 1970,
    // and the constant is the distance between the two years. One second after the start of 1970
    // is 116444736010000000.
    uint64_t ticks = uint64_t(since1970.count()) * 10 + 116444736000000000ull;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

// The model's IDs as a multi-string: its hardware ID, then its compatible IDs and an empty
// string ending them when it has any (an empty string alone ends a list without them).
std::u16string IdBlock(const store::DriverNode &node, DWORD *compatOffset, DWORD *compatLength) {
    // For the IDs "A1" and "B22" the block is A1, 0, B22, 0, 0, which is 8 characters, with the
    // offset at 3 and the length at 5. Both are counted in characters, not bytes. A model without
    // IDs gives two zeros and a length of 0.
    std::u16string block = node.ModelIds.empty() ? u"" : node.ModelIds[0];
    block += u'\0';
    *compatOffset = static_cast<DWORD>(block.size());
    for (size_t i = 1; i < node.ModelIds.size(); ++i)
        block += node.ModelIds[i] + u'\0';
    block += u'\0';
    *compatLength = node.ModelIds.size() > 1 ? DWORD(block.size() - *compatOffset) : 0;
    return block;
}

} // namespace

// Fills one of the element's two lists. An empty list is still a success, so callers must look at
// the entries themselves. False comes with an unknown type or with install parameters that
// InfsToSearch refuses.
bool BuildDriverList(Element &element, DWORD type, const void *caller) {
    DriverList *list = ListOf(element, type);
    if (list == nullptr)
        return false;
    // A built list is kept until SetupDiDestroyDriverInfoList resets it, so install parameters or
    // IDs changed in the meantime have no effect on it.
    if (list->Built)
        return true;
    auto &params = element.Install.Params;
    auto hardware = IdsOf(element, u"HardwareID");
    auto compatible = IdsOf(element, u"CompatibleIDs");
    // Fetched whatever the flags are, since the loop at the end also needs it to mark the
    // installed driver.
    auto installed = InstalledDriver(element.InstanceId);
    std::vector<store::DriverNode> nodes;
    // With this flag the list holds the installed driver or nothing. The node is copied, not
    // moved, because the comparison below still reads installed.
    if (params.FlagsEx & DI_FLAGSEX_INSTALLEDDRIVER) {
        if (installed)
            nodes.push_back(*installed);
    } else {
        auto infs = InfsToSearch(element, caller);
        if (!infs)
            return false;
        for (const auto &path : *infs) {
            DWORD error;
            auto package = store::Read(path, &error);
            if (!package)
                continue;
            // The class filter is for class lists alone. A compatible driver may belong to another
            // class, as InstallDriverNode writes the package's class to the device anyway. A
            // package without a class GUID is left out of class lists.
            if (type == SPDIT_CLASSDRIVER &&
                (!package->ClassGuid || !SameGuid(*package->ClassGuid, element.ClassGuid)))
                continue;
            auto found = type == SPDIT_CLASSDRIVER
                             ? store::AllDrivers(*package, hardware, compatible)
                             : store::MatchingDrivers(*package, hardware, compatible);
            for (auto &node : found)
                nodes.push_back(std::move(node));
        }
        // The order made here is the order of enumeration, and SelectBestCompatDriver relies on
        // the first entry being the best.
        store::Rank(nodes);
    }
    for (auto &node : nodes) {
        DWORD flags = type == SPDIT_CLASSDRIVER ? DNF_CLASS_DRIVER : DNF_COMPATIBLE_DRIVER;
        // The INF, section and matching ID must all agree, because one INF can offer the same
        // device several nodes.
        if (installed && text::EqualNoCase(installed->InfPath, node.InfPath) &&
            text::EqualNoCase(installed->Section, node.Section) &&
            text::EqualNoCase(installed->MatchingId, node.MatchingId))
            flags |= DNF_OLDDRIVER | DNF_INSTALLEDDRIVER;
        list->Entries.push_back({g_nextId++, std::move(node), flags});
    }
    // Set last, so a build that failed above leaves the list unbuilt and a later call can try
    // again.
    list->Built = true;
    params.Flags |= ListFlag(type);
    return true;
}

// Finds the entry a caller's structure came from, by its type and number; the texts are not
// compared. The pointer leads into the list and is valid until that list is destroyed.
const DriverEntry *FindDriver(Element &element, const SP_DRVINFO_DATA_W *data) {
    if (data == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, static_cast<const DriverEntry *>(nullptr));
    // Checked before DriverType and Reserved are used, since a wrong size means the structure may
    // not be what it claims.
    if (!ValidDrvInfoSize(data))
        return Fail(ERROR_INVALID_USER_BUFFER, static_cast<const DriverEntry *>(nullptr));
    DriverList *list = ListOf(element, data->DriverType);
    if (list == nullptr)
        return nullptr;
    for (const auto &entry : list->Entries)
        if (entry.Id == data->Reserved)
            return &entry;
    return Fail(ERROR_INVALID_PARAMETER, static_cast<const DriverEntry *>(nullptr));
}

void SelectDriver(Element &element, const DriverEntry &entry, DWORD type) {
    // A copy, so the selection does not point into the list. The type is kept beside it so that
    // destroying a list can tell whether the selection came from there.
    element.Selected = entry;
    element.SelectedType = type;
}

} // namespace winsim::setupapi

using namespace winsim::setupapi;

namespace {

// The device a driver-list call names. Lists of a set without a device are not modelled.
Element *DeviceOf(HDEVINFO handle, PSP_DEVINFO_DATA data, const char *call, const void *caller) {
    // Common entry of the exported calls below. On null they return FALSE at once and leave the
    // last error as it was set on the way here.
    auto *set = SetOf(handle);
    if (set == nullptr)
        return nullptr;
    if (data == nullptr) {
        winsim::Unmodelled(call, "a driver list of the set, for no device", caller);
        return Fail(ERROR_INVALID_PARAMETER, static_cast<Element *>(nullptr));
    }
    return ElementOf(set, data);
}

} // namespace

extern "C" {

BOOL WINAPI SetupDiBuildDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                       DWORD DriverType) {
    // Has to be taken in the exported function itself: level 0 is the place this call returns to,
    // in the program, while in a helper it would be an address in this module.
    const void *caller = __builtin_return_address(0);
    Element *element =
        DeviceOf(DeviceInfoSet, DeviceInfoData, "SetupDiBuildDriverInfoList", caller);
    return element != nullptr && BuildDriverList(*element, DriverType, caller) ? TRUE : FALSE;
}

// Does not build anything: a list not built yet has no entries, so index 0 already gives
// ERROR_NO_MORE_ITEMS.
BOOL WINAPI SetupDiEnumDriverInfoW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   DWORD DriverType, DWORD MemberIndex,
                                   PSP_DRVINFO_DATA_W DriverInfoData) {
    Element *element = DeviceOf(DeviceInfoSet, DeviceInfoData, "SetupDiEnumDriverInfoW",
                                __builtin_return_address(0));
    if (element == nullptr)
        return FALSE;
    DriverList *list = ListOf(*element, DriverType);
    if (list == nullptr)
        return FALSE;
    if (DriverInfoData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!ValidDrvInfoSize(DriverInfoData))
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    // Programs count up from 0 until this error: with three drivers, indexes 0 to 2 succeed and 3
    // ends the loop.
    if (MemberIndex >= list->Entries.size())
        return Fail(ERROR_NO_MORE_ITEMS, FALSE);
    DescribeDriver(list->Entries[MemberIndex], DriverType, DriverInfoData);
    return TRUE;
}

// Serves the usual two calls: one with no buffer and size 0 to learn the size, which fails with
// ERROR_INSUFFICIENT_BUFFER, and one with a buffer that large. A smaller buffer still gets the
// fixed fields and the IDs that fit.
BOOL WINAPI SetupDiGetDriverInfoDetailW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PSP_DRVINFO_DATA_W DriverInfoData,
                                        PSP_DRVINFO_DETAIL_DATA_W DriverInfoDetailData,
                                        DWORD DriverInfoDetailDataSize, PDWORD RequiredSize) {
    Element *element = DeviceOf(DeviceInfoSet, DeviceInfoData, "SetupDiGetDriverInfoDetailW",
                                __builtin_return_address(0));
    if (element == nullptr)
        return FALSE;
    const DriverEntry *entry = FindDriver(*element, DriverInfoData);
    if (entry == nullptr)
        return FALSE;
    constexpr DWORD kFixed = offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID);
    // cbSize is the fixed size of the structure, while the separate size argument covers the IDs
    // after it too. That argument must reach at least the full structure, which guarantees room
    // for one character of HardwareID.
    if (DriverInfoDetailData != nullptr &&
        (DriverInfoDetailData->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_W) ||
         DriverInfoDetailDataSize < sizeof(SP_DRVINFO_DETAIL_DATA_W)))
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    if (DriverInfoDetailData == nullptr && DriverInfoDetailDataSize != 0)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    DWORD compatOffset, compatLength;
    std::u16string ids = IdBlock(entry->Node, &compatOffset, &compatLength);
    // The size starts from the offset of HardwareID, not from sizeof, which already includes its
    // first element. A block of 8 characters adds 16 bytes.
    DWORD required = kFixed + DWORD(ids.size() * sizeof(WCHAR));
    // Stored before both failures for lack of room, so the caller learns the size in either case.
    if (RequiredSize != nullptr)
        *RequiredSize = required;
    if (DriverInfoDetailData == nullptr)
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);

    auto &detail = *DriverInfoDetailData;
    // Clears the part before HardwareID, cbSize included, which is why that is set again next.
    std::memset(&detail, 0, kFixed);
    detail.cbSize = sizeof detail;
    detail.InfDate = LastWritten(entry->Node.InfPath);
    detail.CompatIDsOffset = compatOffset;
    detail.CompatIDsLength = compatLength;
    CopyText(entry->Node.Section, detail.SectionName, LINE_LEN);
    CopyText(entry->Node.InfPath, detail.InfFileName, MAX_PATH);
    CopyText(entry->Node.Description, detail.DrvDescription, LINE_LEN);
    // As many whole IDs as fit, still a multi-string.
    size_t room = (DriverInfoDetailDataSize - kFixed) / sizeof(WCHAR);
    if (room >= ids.size()) {
        std::memcpy(detail.HardwareID, ids.data(), ids.size() * sizeof(WCHAR));
        return TRUE;
    }
    size_t fits = 0;
    // Takes whole IDs while one more character stays free for the final zero. With IDs of 2 and 3
    // characters and room for 6, the first ends at 3 and fits since 4 is within 6; the second ends
    // at 7 and would need 8, so fits stays 3.
    for (size_t at = 0; at < ids.size() && ids[at] != 0;) {
        size_t end = ids.find(u'\0', at) + 1;
        if (end + 1 > room)
            break;
        fits = at = end;
    }
    std::memcpy(detail.HardwareID, ids.data(), fits * sizeof(WCHAR));
    // Closes the shortened list. When not even the first ID fits, fits is 0 and the caller gets an
    // empty list.
    detail.HardwareID[fits] = 0;
    return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
}

BOOL WINAPI SetupDiGetDriverInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DRVINFO_DATA_W DriverInfoData,
                                           PSP_DRVINSTALL_PARAMS DriverInstallParams) {
    Element *element = DeviceOf(DeviceInfoSet, DeviceInfoData, "SetupDiGetDriverInstallParamsW",
                                __builtin_return_address(0));
    if (element == nullptr)
        return FALSE;
    const DriverEntry *entry = FindDriver(*element, DriverInfoData);
    if (entry == nullptr)
        return FALSE;
    if (DriverInstallParams == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (DriverInstallParams->cbSize != sizeof(SP_DRVINSTALL_PARAMS))
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    *DriverInstallParams = {};
    DriverInstallParams->cbSize = sizeof(SP_DRVINSTALL_PARAMS);
    // The rank comes from the matching in the store, the flags from BuildDriverList, which marks
    // the installed driver there.
    DriverInstallParams->Rank = entry->Node.Rank;
    DriverInstallParams->Flags = entry->Flags;
    return TRUE;
}

// Takes a driver in one of two ways, by the number an earlier enumeration returned or by its
// texts, and without a structure clears the selection. The list must have been built, or neither
// way finds an entry.
BOOL WINAPI SetupDiSetSelectedDriverW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                      PSP_DRVINFO_DATA_W DriverInfoData) {
    Element *element = DeviceOf(DeviceInfoSet, DeviceInfoData, "SetupDiSetSelectedDriverW",
                                __builtin_return_address(0));
    if (element == nullptr)
        return FALSE;
    if (DriverInfoData == nullptr) {
        element->Selected.reset();
        element->SelectedType = SPDIT_NODRIVER;
        return TRUE;
    }
    if (!ValidDrvInfoSize(DriverInfoData))
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    const DriverEntry *entry = nullptr;
    if (DriverInfoData->Reserved == 0) {
        // Named by its type, description, manufacturer and provider, as a program may; it
        // then gets the node's Reserved back.
        DriverList *list = ListOf(*element, DriverInfoData->DriverType);
        if (list == nullptr)
            return FALSE;
        auto same = [](const std::u16string &text, const WCHAR *field) {
            return winsim::text::EqualNoCase(text, reinterpret_cast<const char16_t *>(field));
        };
        // The first match in rank order wins when several drivers carry the same texts.
        for (const auto &e : list->Entries)
            if (same(e.Node.Description, DriverInfoData->Description) &&
                same(e.Node.Manufacturer, DriverInfoData->MfgName) &&
                same(e.Node.Provider, DriverInfoData->ProviderName)) {
                entry = &e;
                break;
            }
        if (entry == nullptr)
            return Fail(ERROR_INVALID_PARAMETER, FALSE);
        // Handed back so that the same structure can be used in later calls, which look the driver
        // up by number.
        DriverInfoData->Reserved = entry->Id;
    } else if ((entry = FindDriver(*element, DriverInfoData)) == nullptr) {
        return FALSE;
    }
    SelectDriver(*element, *entry, DriverInfoData->DriverType);
    return TRUE;
}

BOOL WINAPI SetupDiGetSelectedDriverW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                      PSP_DRVINFO_DATA_W DriverInfoData) {
    Element *element = DeviceOf(DeviceInfoSet, DeviceInfoData, "SetupDiGetSelectedDriverW",
                                __builtin_return_address(0));
    if (element == nullptr)
        return FALSE;
    if (DriverInfoData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!ValidDrvInfoSize(DriverInfoData))
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    if (!element->Selected)
        return Fail(ERROR_NO_DRIVER_SELECTED, FALSE);
    // Described from the element's own copy, with the type stored at selection; the DriverType the
    // caller passed in is overwritten.
    DescribeDriver(*element->Selected, element->SelectedType, DriverInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                         DWORD DriverType) {
    Element *element = DeviceOf(DeviceInfoSet, DeviceInfoData, "SetupDiDestroyDriverInfoList",
                                __builtin_return_address(0));
    if (element == nullptr)
        return FALSE;
    DriverList *list = ListOf(*element, DriverType);
    if (list == nullptr)
        return FALSE;
    // The selected driver goes with its list.
    if (element->Selected && element->SelectedType == DriverType) {
        // Reset together with the type, so that InstallDevice reports ERROR_NO_DRIVER_SELECTED
        // instead of installing from a list the program has dropped.
        element->Selected.reset();
        element->SelectedType = SPDIT_NODRIVER;
    }
    *list = DriverList{};
    // Cleared along with the list, so flag and list agree that nothing is built. The next build
    // reads the INFs again and numbers its entries anew.
    element->Install.Params.Flags &= ~ListFlag(DriverType);
    return TRUE;
}

} // extern "C"
