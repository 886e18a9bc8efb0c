// The object namespace of devices: \Device, \Driver and the DOS device directory, which
// \GLOBAL??, \??, \DosDevices and the Win32 prefixes \\.\ and \\?\ all name; symbolic links in
// it are followed by opens.
#include <kernel/contract/device.h>

#include <text/case.h>

#include <unordered_map>

namespace {

using winsim::io::DatabaseLock;

constexpr std::u16string_view kDosDirectory = u"\\GLOBAL??";
constexpr std::u16string_view kKnownDirectories[] = {u"\\DEVICE", u"\\DRIVER", u"\\GLOBAL??"};
// Windows gives up after this many symbolic links in one name.
constexpr int kMaxReparse = 32;

struct Entry {
    PVOID Object = nullptr;        // device or driver object; null for a symbolic link
    std::u16string Target;         // the link's target name
    const void *Creator = nullptr; // code that created the link
    std::u16string Leaf;           // the link's own name in its directory, as it was created
};

// Keyed by the canonical name in upper case: names are case-insensitive.
std::unordered_map<std::u16string, Entry> &Names() {
    static std::unordered_map<std::u16string, Entry> names;
    return names;
}

using winsim::text::StartsWithNoCase;

// The aliases of the DOS device directory become \GLOBAL??.
std::u16string Canonical(std::u16string_view name) {
    for (std::u16string_view alias : {u"\\\\.\\", u"\\\\?\\", u"\\??\\", u"\\DosDevices\\"})
        if (StartsWithNoCase(name, alias))
            return std::u16string(kDosDirectory) + u"\\" +
                   std::u16string(name.substr(alias.size()));
    return std::u16string(name);
}

std::u16string Key(std::u16string_view name) {
    return winsim::text::Upcase(name);
}

// Splits a canonical key into its directory and the leaf name after it.
bool SplitName(const std::u16string &key, std::u16string *directory, std::u16string *leaf) {
    if (key.size() < 2 || key[0] != u'\\')
        return false;
    size_t slash = key.find(u'\\', 1);
    if (slash == std::u16string::npos)
        return false;
    *directory = key.substr(0, slash);
    *leaf = key.substr(slash + 1);
    return true;
}

bool KnownDirectory(std::u16string_view directory) {
    for (std::u16string_view known : kKnownDirectories)
        if (directory == known)
            return true;
    return false;
}

// Checks a name an object or link is to be created under.
NTSTATUS CheckNewName(const std::u16string &key) {
    std::u16string directory, leaf;
    if (!SplitName(key, &directory, &leaf) || leaf.empty())
        return STATUS_OBJECT_NAME_INVALID;
    if (!KnownDirectory(directory) || leaf.find(u'\\') != std::u16string::npos)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    if (Names().count(key))
        return STATUS_OBJECT_NAME_COLLISION;
    return STATUS_SUCCESS;
}

} // namespace

namespace winsim::io {

NTSTATUS InsertObjectName(const std::u16string &name, PVOID object) {
    std::u16string key = Key(Canonical(name));
    NTSTATUS status = CheckNewName(key);
    if (NT_SUCCESS(status))
        Names().emplace(key, Entry{object, {}, nullptr, {}});
    return status;
}

void RemoveObjectName(const std::u16string &name) {
    Names().erase(Key(Canonical(name)));
}

NTSTATUS ResolveDevicePath(const std::u16string &path, PDEVICE_OBJECT *device,
                           std::u16string *remainder) {
    std::u16string name = Canonical(path);
    for (int reparse = 0; reparse <= kMaxReparse; ++reparse) {
        std::u16string key = Key(name), directory, leaf;
        if (key.empty() || key[0] != u'\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        if (!SplitName(key, &directory, &leaf) || leaf.empty())
            return KnownDirectory(key) ? STATUS_OBJECT_TYPE_MISMATCH : STATUS_OBJECT_NAME_INVALID;
        if (!KnownDirectory(directory))
            return STATUS_OBJECT_PATH_NOT_FOUND;
        size_t end = leaf.find(u'\\');
        std::u16string rest =
            end == std::u16string::npos ? u"" : name.substr(directory.size() + 1 + end);
        auto it = Names().find(directory + u"\\" + leaf.substr(0, end));
        if (it == Names().end())
            return rest.empty() ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
        if (it->second.Object == nullptr) {
            // A link is replaced by its target and the name parsed again.
            name = Canonical(it->second.Target + rest);
            continue;
        }
        if (ke::ObTypeOf(it->second.Object) != DeviceObjectType)
            return STATUS_OBJECT_TYPE_MISMATCH;
        *device = static_cast<PDEVICE_OBJECT>(it->second.Object);
        *remainder = rest;
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

std::vector<std::pair<std::u16string, std::u16string>> DosDeviceLinks() {
    std::u16string prefix = Key(kDosDirectory) + u"\\";
    std::vector<std::pair<std::u16string, std::u16string>> links;
    std::lock_guard guard(DatabaseLock());
    for (const auto &[key, entry] : Names())
        if (entry.Object == nullptr && key.starts_with(prefix))
            links.emplace_back(entry.Leaf, entry.Target);
    return links;
}

size_t LinksCreatedIn(const void *start, size_t size) {
    auto *begin = static_cast<const char *>(start);
    std::lock_guard guard(DatabaseLock());
    size_t links = 0;
    for (const auto &[name, entry] : Names()) {
        auto *creator = static_cast<const char *>(entry.Creator);
        links += entry.Object == nullptr && creator >= begin && creator < begin + size;
    }
    return links;
}

} // namespace winsim::io

extern "C" {

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateSymbolicLink");
    std::u16string key = Key(Canonical(winsim::ke::FromCounted(SymbolicLinkName)));
    std::u16string target = winsim::ke::FromCounted(DeviceName);
    std::u16string name = Canonical(winsim::ke::FromCounted(SymbolicLinkName));
    if (target.empty())
        return STATUS_INVALID_PARAMETER;
    std::lock_guard guard(DatabaseLock());
    NTSTATUS status = CheckNewName(key);
    if (NT_SUCCESS(status))
        Names().emplace(key, Entry{nullptr, target, __builtin_return_address(0),
                                   name.substr(name.find(u'\\', 1) + 1)});
    return status;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "IoDeleteSymbolicLink");
    std::u16string key = Key(Canonical(winsim::ke::FromCounted(SymbolicLinkName)));
    std::lock_guard guard(DatabaseLock());
    auto it = Names().find(key);
    if (it == Names().end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (it->second.Object != nullptr)
        return STATUS_OBJECT_TYPE_MISMATCH;
    Names().erase(it);
    return STATUS_SUCCESS;
}

} // extern "C"
