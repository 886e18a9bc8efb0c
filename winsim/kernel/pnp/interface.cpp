// Device interfaces: registered per device and class, enabled by the driver, visible to
// programs as a symbolic link only while enabled and only once the device's start completed.
#include <kernel/contract/pnp.h>

#include <kernel/contract/registry.h>
#include <kernel/contract/device.h>

#include <cfgmgr32.h>
#include <text/case.h>
#include <text/utf.h>

#include <cstdio>
#include <map>

namespace winsim::pnp {

namespace {

// One registration. Published implies Enabled: enabling sets Published at once on a started
// device, or leaves it to PublishInterfaces when the start completes, and disabling clears both.
struct Interface {
    GUID Class;
    std::u16string Reference;
    PDEVICE_OBJECT Pdo; // null once the device is gone: the registration stays

    // A copy of the text, so listing and filtering by device still work after Pdo has become null.
    std::u16string InstancePath;
    bool Enabled = false;
    bool Published = false; // the link exists
};

constexpr char16_t kDeviceClassesKey[] = u"System\\CurrentControlSet\\Control\\DeviceClasses";

// Taken before the tree lock (through IsStarted) and the database lock (through SetLink), so do
// not call into these functions while holding either of those.
std::mutex g_lock;
// Keyed by the kernel link name, "\??\ROOT#KESTREL#0000#{guid}[\ref]".
std::map<std::u16string, Interface, text::NameLess> g_interfaces;

std::u16string GuidText(const GUID &g) {
    // The text takes 39 bytes: 32 hex digits, 4 dashes, 2 braces and the terminator.
    char text[48];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text::Utf8ToUtf16(text).value();
}

// Copies the device's name under the database lock. A device without a name fails, as a link would
// have nothing to point to.
NTSTATUS LinkTarget(PDEVICE_OBJECT pdo, std::u16string *name) {
    std::lock_guard guard(io::DatabaseLock());
    *name = io::RecordOf(pdo)->Name;
    return name->empty() ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
}

void SetLink(const std::u16string &link, PDEVICE_OBJECT pdo, bool create) {
    // Counted strings measure bytes, so a link of 30 characters has Length 60. They borrow the
    // memory of link and target and need no terminator.
    UNICODE_STRING linkName{static_cast<USHORT>(link.size() * 2),
                            static_cast<USHORT>(link.size() * 2),
                            reinterpret_cast<PWSTR>(const_cast<char16_t *>(link.data()))};
    // Deleting needs only the link's own name, so pdo may be null here, as when an interface is
    // disabled after its device was forgotten.
    if (!create) {
        IoDeleteSymbolicLink(&linkName);
        return;
    }
    std::u16string target;
    if (!NT_SUCCESS(LinkTarget(pdo, &target)))
        return;
    UNICODE_STRING targetName{static_cast<USHORT>(target.size() * 2),
                              static_cast<USHORT>(target.size() * 2),
                              reinterpret_cast<PWSTR>(target.data())};
    IoCreateSymbolicLink(&linkName, &targetName);
}

// User-mode form of a link: "\\?\" in place of "\??\".
std::u16string ProgramPath(const std::u16string &link) {
    // Needs a link of at least four characters, which holds for the map's keys because
    // registration puts the four-character prefix on each.
    return u"\\\\?\\" + link.substr(4);
}

} // namespace

// Picks up what the driver enabled while its device was still starting. Interfaces with a link
// already are skipped, so none is created twice.
void PublishInterfaces(PDEVICE_OBJECT pdo) {
    std::lock_guard guard(g_lock);
    for (auto &[link, i] : g_interfaces)
        if (i.Pdo == pdo && i.Enabled && !i.Published) {
            SetLink(link, pdo, true);
            i.Published = true;
        }
}

// Registrations stay in the map with both flags cleared, so the driver has to enable them again
// before they are published.
void DisableInterfaces(PDEVICE_OBJECT pdo) {
    std::lock_guard guard(g_lock);
    for (auto &[link, i] : g_interfaces) {
        if (i.Pdo != pdo)
            continue;
        if (i.Published)
            SetLink(link, pdo, false);
        i.Enabled = i.Published = false;
    }
}

// Entries match by address, so a stale pointer could otherwise claim an interface for a later
// device object allocated at the same place.
void ForgetInterfaceDevice(PDEVICE_OBJECT pdo) {
    std::lock_guard guard(g_lock);
    for (auto &[link, i] : g_interfaces)
        if (i.Pdo == pdo)
            i.Pdo = nullptr;
}

std::vector<InterfaceRecord> ListInterfaces() {
    std::vector<InterfaceRecord> records;
    std::lock_guard guard(g_lock);
    // Disabled registrations are listed too; the last field tells whether the link exists.
    for (auto &[link, i] : g_interfaces)
        records.push_back({i.Class, i.InstancePath, ProgramPath(link), i.Published});
    return records;
}

void ResetInterfaces() {
    std::lock_guard guard(g_lock);
    g_interfaces.clear();
}

} // namespace winsim::pnp

using namespace winsim::pnp;

extern "C" {

// Registers without publishing: the interface stays hidden until IoSetDeviceInterfaceState enables
// it. A PDO with no instance path yet, such as one still being enumerated, is refused.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                   const GUID *InterfaceClassGuid, PUNICODE_STRING ReferenceString,
                                   PUNICODE_STRING SymbolicLinkName) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "IoRegisterDeviceInterface");
    std::u16string instance = InstancePathOfPdo(PhysicalDeviceObject);
    if (instance.empty())
        return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string link = u"\\??\\" + instance + u"#" + GuidText(*InterfaceClassGuid);
    for (auto &c : link)
        if (c == u'\\' && &c > link.data() + 3)
            c = u'#';
    std::u16string reference;
    if (ReferenceString && ReferenceString->Length) {
        reference = winsim::ke::FromCounted(ReferenceString);
        link += u"\\" + reference;
    }
    // Room for the terminator, which MaximumLength counts and Length does not. The allocation
    // comes before the map is touched, so running out of pool leaves no registration behind. On
    // success the buffer passes to the caller.
    size_t bytes = (link.size() + 1) * 2;
    auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, ' fnI'));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(buffer, link.c_str(), bytes);
    {
        std::lock_guard guard(g_lock);
        // A device that comes back finds its registration and takes it over.
        auto [it, added] = g_interfaces.try_emplace(
            link, Interface{*InterfaceClassGuid, reference, PhysicalDeviceObject, instance});
        if (!added)
            it->second.Pdo = PhysicalDeviceObject;
    }
    // Registrations are kept as Windows keeps them, under the class's DeviceClasses key.
    std::u16string key = std::u16string(kDeviceClassesKey) + u"\\" + GuidText(*InterfaceClassGuid) +
                         u"\\##?#" + link.substr(4);
    winsim::cm::MachineRegistry().CreateKey(key);
    winsim::cm::MachineRegistry().SetValue(key, u"DeviceInstance",
                                           winsim::cm::Value::String(instance));
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = static_cast<USHORT>(link.size() * 2);
    SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// Enabling twice gives STATUS_OBJECT_NAME_EXISTS; disabling what is not enabled gives the same
// status as an unknown link.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "IoSetDeviceInterfaceState");
    std::u16string link = winsim::ke::FromCounted(SymbolicLinkName);
    std::lock_guard guard(g_lock);
    auto it = g_interfaces.find(link);
    if (it == g_interfaces.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    Interface &i = it->second;
    if (Enable) {
        if (i.Enabled)
            return STATUS_OBJECT_NAME_EXISTS;
        i.Enabled = true;
        // Programs see the interface only once the device's start has completed.
        if (IsStarted(i.Pdo)) {
            SetLink(it->first, i.Pdo, true);
            i.Published = true;
        }
        return STATUS_SUCCESS;
    }
    if (!i.Enabled)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    i.Enabled = false;
    // An interface enabled during the start and disabled before it completed has no link to
    // delete.
    if (i.Published) {
        SetLink(it->first, i.Pdo, false);
        i.Published = false;
    }
    return STATUS_SUCCESS;
}

// The interfaces of a class (optionally of one device), as "\\?\..." paths: the enabled
// ones, or every registered one.
static std::vector<std::u16string> InterfacePaths(LPGUID guid, DEVINSTID_W deviceId, bool all) {
    // A null or empty device ID selects the interfaces of every device.
    std::u16string device;
    if (deviceId)
        device = reinterpret_cast<const char16_t *>(deviceId);
    std::vector<std::u16string> paths;
    std::lock_guard guard(g_lock);
    for (auto &[link, i] : g_interfaces) {
        if ((!i.Published && !all) || memcmp(&i.Class, guid, sizeof(GUID)) != 0)
            continue;
        if (!device.empty() && !winsim::text::EqualNoCase(device, i.InstancePath))
            continue;
        paths.push_back(ProgramPath(link));
    }
    return paths;
}

CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid,
                                             DEVINSTID_W pDeviceID, ULONG ulFlags) {
    if (!pulLen || !InterfaceClassGuid)
        return CR_INVALID_POINTER;
    if (ulFlags & ~CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES)
        return CR_INVALID_FLAG;
    // Counted in characters, with 1 for the empty string that ends the list. Paths of 40 and 50
    // characters give 1 + 41 + 51 = 93; no paths give 1.
    ULONG length = 1;
    for (const auto &p : InterfacePaths(InterfaceClassGuid, pDeviceID,
                                        ulFlags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES))
        length += static_cast<ULONG>(p.size() + 1);
    *pulLen = length;
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                        PWCHAR Buffer, ULONG BufferLen, ULONG ulFlags) {
    if (!Buffer || !InterfaceClassGuid)
        return CR_INVALID_POINTER;
    if (ulFlags & ~CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES)
        return CR_INVALID_FLAG;
    std::u16string all;
    for (const auto &p : InterfacePaths(InterfaceClassGuid, pDeviceID,
                                        ulFlags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES)) {
        all += p;
        all += u'\0';
    }
    all += u'\0';
    // The paths are collected afresh here, so a list that grew since its size was asked for can
    // still be too long. A nonempty buffer then holds an empty string.
    if (all.size() > BufferLen) {
        if (BufferLen)
            Buffer[0] = 0;
        return CR_BUFFER_SMALL;
    }
    memcpy(Buffer, all.data(), all.size() * 2);
    return CR_SUCCESS;
}

} // extern "C"
