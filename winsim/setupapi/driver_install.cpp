// Device installation: a driver node installed on a device (its keys written after the INF's
// directives are carried out), the store's installer for new devices, devices created and
// registered in a set, and the default handlers that put a driver on a device.
#include "driver_install.h"

#include "class_installer.h"
#include "devices.h"
#include "driver_lists.h"
#include "file_queue.h"

#include <kernel/contract/registry.h>
#include <kernel/contract/pnp.h>
#include <kernel/contract/trace.h>
#include <user/contract/tokens.h>

#include <winsim/departures.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace winsim::setupapi {

namespace {

using cm::MachineRegistry;
using cm::Value;

// Windows keeps the matching ID in lower case.
std::u16string Lower(std::u16string text) {
    // Folds ASCII letters alone and leaves everything else as it stands, so u"ROOT\ABC" becomes
    // u"root\abc". InstalledDriver compares the stored ID without regard to case, so the folding
    // does not disturb its lookup.
    for (auto &c : text)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    return text;
}

// With no separator find_last_of gives npos, and npos + 1 wraps to 0, so a bare file name comes
// back whole. "C:\Windows\INF\oem3.inf" gives "oem3.inf".
std::u16string FileName(const std::u16string &path) {
    return path.substr(path.find_last_of(u"\\/") + 1);
}

// The device's driver key: the one it has when it is of this class, else the class's first
// free "NNNN" subkey. Emptied, as Windows rewrites it for each installation.
std::u16string DriverKeyFor(const std::u16string &deviceKey, const GUID &classGuid) {
    auto &reg = MachineRegistry();
    std::u16string classText = GuidText(classGuid);
    std::u16string classKey = std::u16string(cm::kClassKey) + u"\\" + classText;
    std::u16string driver;
    if (auto value = reg.GetValue(deviceKey, u"Driver"))
        driver = value->AsString().value_or(u"");
    if (!text::StartsWithNoCase(driver, classText + u"\\")) {
        if (std::u16string free = reg.FreeNumberedSubKey(classKey); !free.empty())
            driver = classText + u"\\" + free;
    }
    std::u16string key = std::u16string(cm::kClassKey) + u"\\" + driver;
    reg.DeleteKey(key);
    reg.CreateKey(key);
    return key;
}

// A missing value and one that AsString cannot read as text both come back as nullopt.
std::optional<std::u16string> StringValue(const std::u16string &key, const char16_t *name) {
    auto value = MachineRegistry().GetValue(key, name);
    return value ? value->AsString() : std::nullopt;
}

// Absence and a wrong type are both turned into an empty list, so a device without IDs can be
// matched without a special case.
std::vector<std::u16string> ListValue(const std::u16string &key, const char16_t *name) {
    auto value = MachineRegistry().GetValue(key, name);
    auto list = value ? value->AsMultiString() : std::nullopt;
    return list.value_or(std::vector<std::u16string>{});
}

// Plug and Play's installer of new devices: the store's best driver, when it has one.
bool InstallFromStore(const std::u16string &instancePath,
                      const std::vector<std::u16string> &hardwareIds,
                      const std::vector<std::u16string> &compatibleIds) {
    auto best = BestStoreDriver(hardwareIds, compatibleIds);
    // The && keeps *best from being read when the store offers nothing. The device is not
    // restarted here, unlike in InstallDevice; this is the installer Plug and Play itself calls
    // while bringing up a new device.
    return best && InstallDriverNode(*best, instancePath) == ERROR_SUCCESS;
}

} // namespace

// Everything that can fail is done before the values that tie the device to the driver are
// written, so after an error the device key's Driver, Class and Service values are not touched by
// the code below.
DWORD InstallDriverNode(const store::DriverNode &node, const std::u16string &instanceId) {
    DWORD error = ERROR_SUCCESS;
    auto package = store::Read(node.InfPath, &error);
    if (!package)
        return error;
    const inf::Section *section = store::InstallSection(package->Inf, node.Section);
    if (section == nullptr)
        return ERROR_SECTION_NOT_FOUND;
    // The class must be there first, because the driver key made next lies under the class's key.
    if ((error = InstallClass(*package)) != ERROR_SUCCESS)
        return error;
    std::u16string deviceKey = EnumKeyOf(instanceId);
    std::u16string driverKey = DriverKeyFor(deviceKey, *package->ClassGuid);
    std::u16string service;
    error = CarryOutInstallSection(*package, *section, driverKey, deviceKey, &service);
    if (error != ERROR_SUCCESS) {
        if (trace::On(TraceSetupApi))
            trace::Line(TraceSetupApi, "install %s on %s failed: error 0x%X",
                        trace::Text(node.InfPath).c_str(), trace::Text(instanceId).c_str(),
                        static_cast<unsigned>(error));
        return error;
    }
    auto &reg = MachineRegistry();
    // These values follow the INF's own directives, so they win where a directive wrote the same
    // name. InfPath holds the bare file name; InstalledDriver puts the INF folder in front again.
    reg.SetValue(driverKey, u"InfPath", Value::String(FileName(node.InfPath)));
    reg.SetValue(driverKey, u"InfSection", Value::String(node.Section));
    // The section found may be the model's section with a platform suffix. For node.Section
    // "Dev_Install" and a found section "Dev_Install.NT" the value is ".NT"; without a suffix it
    // is empty. The substr needs the found name to be at least as long as node.Section.
    reg.SetValue(driverKey, u"InfSectionExt",
                 Value::String(section->Name.substr(node.Section.size())));
    reg.SetValue(driverKey, u"ProviderName", Value::String(node.Provider));
    reg.SetValue(driverKey, u"DriverDesc", Value::String(node.Description));
    reg.SetValue(driverKey, u"DriverVersion", Value::String(store::VersionText(node.Version)));
    reg.SetValue(driverKey, u"DriverDate", Value::String(store::DateText(node.Date)));
    reg.SetValue(driverKey, u"MatchingDeviceId", Value::String(Lower(node.MatchingId)));
    // Cuts the class root and its backslash off, leaving "{class GUID}\NNNN", the form
    // DriverKeyFor and InstalledDriver expect in the Driver value.
    std::u16string driver = driverKey.substr(std::u16string(cm::kClassKey).size() + 1);
    reg.SetValue(deviceKey, u"Driver", Value::String(driver));
    reg.SetValue(deviceKey, u"ClassGUID", Value::String(GuidText(*package->ClassGuid)));
    reg.SetValue(deviceKey, u"Class", Value::String(package->ClassName));
    reg.SetValue(deviceKey, u"Mfg", Value::String(node.Manufacturer));
    reg.SetValue(deviceKey, u"DeviceDesc", Value::String(node.Description));
    // A driver that names no service must remove the value, or the device would keep the service
    // of the driver it had before.
    if (service.empty())
        reg.DeleteValue(deviceKey, u"Service");
    else
        reg.SetValue(deviceKey, u"Service", Value::String(service));
    if (trace::On(TraceSetupApi))
        trace::Line(TraceSetupApi, "installed %s [%s] on %s: service %s, driver key %s",
                    trace::Text(FileName(node.InfPath)).c_str(), trace::Text(section->Name).c_str(),
                    trace::Text(instanceId).c_str(), trace::Text(service).c_str(),
                    trace::Text(driver).c_str());
    return ERROR_SUCCESS;
}

namespace {

// The store's best driver for each set of IDs asked about, kept while the store stays as it was:
// a package staged, or a staged INF changed, drops every answer.
struct BestDrivers {
    std::mutex Lock;
    std::vector<std::pair<std::filesystem::path, store::FileStamp>> Store;
    std::map<std::u16string, std::optional<store::DriverNode>> ByIds;
} g_best;

// The IDs as one key: each list's IDs, in order, each ended by a character no ID holds.
std::u16string IdsKey(const std::vector<std::u16string> &hardwareIds,
                      const std::vector<std::u16string> &compatibleIds) {
    std::u16string key;
    for (const auto &id : hardwareIds)
        key += Lower(id) + u'\n';
    key += u'\t';
    for (const auto &id : compatibleIds)
        key += Lower(id) + u'\n';
    return key;
}

std::optional<store::DriverNode>
FindBestStoreDriver(const std::vector<std::u16string> &hardwareIds,
                    const std::vector<std::u16string> &compatibleIds) {
    std::vector<store::DriverNode> nodes;
    for (const auto &path : store::StagedInfs()) {
        DWORD error;
        if (auto package = store::Read(path, &error))
            for (auto &node : store::MatchingDrivers(*package, hardwareIds, compatibleIds))
                nodes.push_back(std::move(node));
    }
    store::Rank(nodes);
    if (nodes.empty())
        return std::nullopt;
    return nodes.front();
}

} // namespace

std::optional<store::DriverNode> BestStoreDriver(const std::vector<std::u16string> &hardwareIds,
                                                 const std::vector<std::u16string> &compatibleIds) {
    auto signature = store::StoreSignature();
    std::u16string key = IdsKey(hardwareIds, compatibleIds);
    {
        std::lock_guard hold(g_best.Lock);
        if (g_best.Store != signature) {
            g_best.ByIds.clear();
            g_best.Store = signature;
        } else if (auto it = g_best.ByIds.find(key); it != g_best.ByIds.end()) {
            return it->second;
        }
    }
    auto best = FindBestStoreDriver(hardwareIds, compatibleIds);
    std::lock_guard hold(g_best.Lock);
    if (g_best.Store == signature)
        g_best.ByIds[key] = best;
    return best;
}

// Works backwards from what InstallDriverNode recorded: the driver key names the INF, section and
// matching ID, and the INF is matched again with the device's present IDs to get the full node. If
// the INF is gone, or the IDs no longer match it, the result is nullopt even though a driver key
// exists.
std::optional<store::DriverNode> InstalledDriver(const std::u16string &instanceId) {
    std::u16string deviceKey = EnumKeyOf(instanceId);
    auto driver = StringValue(deviceKey, u"Driver");
    if (!driver)
        return std::nullopt;
    std::u16string driverKey = std::u16string(cm::kClassKey) + u"\\" + *driver;
    auto inf = StringValue(driverKey, u"InfPath");
    auto section = StringValue(driverKey, u"InfSection");
    auto matching = StringValue(driverKey, u"MatchingDeviceId");
    if (!inf || !section || !matching)
        return std::nullopt;
    DWORD error;
    auto package = store::Read(u"C:\\Windows\\INF\\" + *inf, &error);
    if (!package)
        return std::nullopt;
    // One INF can match the device through several models or IDs, so both the section and the
    // matching ID must agree.
    for (auto &node : store::MatchingDrivers(*package, ListValue(deviceKey, u"HardwareID"),
                                             ListValue(deviceKey, u"CompatibleIDs")))
        if (text::EqualNoCase(node.Section, *section) &&
            text::EqualNoCase(node.MatchingId, *matching))
            return node;
    return std::nullopt;
}

bool RestartWithNewDriver(const std::u16string &instanceId) {
    return pnp::RunAndWait([&] {
        auto *node = pnp::NodeOfInstance(instanceId);
        // A device without a node counts as restarted, so InstallDevice does not ask for a reboot
        // on its account.
        return node == nullptr || pnp::Reinstall(node);
    });
}

void BootDeviceInstallation() {
    // From here on a device that RegisterDevice starts can get its driver through
    // InstallFromStore.
    pnp::SetDeviceInstaller(InstallFromStore);
}

// Turns a device made by SetupDiCreateDeviceInfoW, so far just an Enum key, into one Plug and Play
// knows. The lambda's result is constant, so TRUE does not tell whether a driver was found.
BOOL RegisterDevice(DeviceInfoSet &, Element &element) {
    if (element.Registered)
        return Fail(ERROR_DEVINST_ALREADY_EXISTS, FALSE);
    if (!user::CallerIsAdministrator())
        return Fail(ERROR_ACCESS_DENIED, FALSE);
    std::u16string id = element.InstanceId;
    // The device becomes a present root device; Plug and Play then looks for its driver.
    pnp::RunAndWait([&] {
        pnp::ConfigureAndStart(pnp::AddRootDevice(u"", u"", id));
        return true;
    });
    element.Registered = true;
    return TRUE;
}

BOOL SelectBestCompatDriver(DeviceInfoSet &, Element &element) {
    // A list built earlier is used again as it is. BuildDriverList also succeeds with no matching
    // driver, hence the separate check for an empty list.
    if (!BuildDriverList(element, SPDIT_COMPATDRIVER, nullptr))
        return FALSE;
    const auto &entries = element.CompatDrivers.Entries;
    if (entries.empty())
        return Fail(ERROR_NO_COMPAT_DRIVERS, FALSE);
    // The entries are in rank order, so the first is the best one. It replaces any driver selected
    // before.
    SelectDriver(element, entries.front(), SPDIT_COMPATDRIVER);
    return TRUE;
}

// Installs the driver chosen earlier, by SelectBestCompatDriver or by the program, and does not
// choose one itself.
BOOL InstallDevice(DeviceInfoSet &, Element &element) {
    auto &params = element.Install.Params;
    if (params.Flags & (DI_NOVCP | DI_DONOTCALLCONFIGMG | DI_INSTALLDISABLED | DI_NOFILECOPY))
        Unmodelled("SetupDiCallClassInstaller",
                   "DIF_INSTALLDEVICE with DI_NOVCP, DI_DONOTCALLCONFIGMG, DI_INSTALLDISABLED or "
                   "DI_NOFILECOPY",
                   nullptr);
    if (!element.Selected)
        return Fail(ERROR_NO_DRIVER_SELECTED, FALSE);
    if (!user::CallerIsAdministrator())
        return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (DWORD error = InstallDriverNode(element.Selected->Node, element.InstanceId);
        error != ERROR_SUCCESS)
        return Fail(error, FALSE);
    // A refused restart is still a success: the keys already name the new driver, and the flag
    // tells the caller that it takes effect after a reboot.
    if (!RestartWithNewDriver(element.InstanceId))
        params.Flags |= DI_NEEDREBOOT;
    return TRUE;
}

// Does the file part of an installation alone: the section's copies are either added to the
// caller's queue or made at once. No registry key is written here.
BOOL InstallDeviceFiles(DeviceInfoSet &, Element &element) {
    const auto &params = element.Install.Params;
    if (!element.Selected)
        return Fail(ERROR_NO_DRIVER_SELECTED, FALSE);
    FileQueue *queue = nullptr;
    // With DI_NOVCP the caller supplies the queue, so the handle is checked before the package is
    // read.
    if (params.Flags & DI_NOVCP) {
        if (params.FileQueue == nullptr || params.FileQueue == INVALID_HANDLE_VALUE)
            return Fail(ERROR_INVALID_PARAMETER, FALSE);
        if ((queue = QueueOf(params.FileQueue)) == nullptr)
            return FALSE;
    }
    const auto &node = element.Selected->Node;
    DWORD error = ERROR_SUCCESS;
    auto package = store::Read(node.InfPath, &error);
    if (!package)
        return Fail(error, FALSE);
    const inf::Section *section = store::InstallSection(package->Inf, node.Section);
    if (section == nullptr)
        return Fail(ERROR_SECTION_NOT_FOUND, FALSE);
    auto copies = QueuedFiles(*package, *section);
    if (queue != nullptr) {
        // Appended, so what the caller queued before stays and comes first. Nothing is copied yet,
        // which is why this path returns before the administrator check.
        queue->Copies.insert(queue->Copies.end(), copies.begin(), copies.end());
        return TRUE;
    }
    if (!user::CallerIsAdministrator())
        return Fail(ERROR_ACCESS_DENIED, FALSE);
    if ((error = CopyFiles(copies)) != ERROR_SUCCESS)
        return Fail(error, FALSE);
    return TRUE;
}

} // namespace winsim::setupapi

using namespace winsim::setupapi;
namespace text = winsim::text;

extern "C" {

// Makes the device's Enum key and an element for it in the set. Until RegisterDevice runs there is
// no Plug and Play node, so the device is a phantom. The checks all come before the first registry
// write, so a refused call leaves no key behind.
BOOL WINAPI SetupDiCreateDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceName,
                                     const GUID *ClassGuid, PCWSTR DeviceDescription, HWND,
                                     DWORD CreationFlags, PSP_DEVINFO_DATA DeviceInfoData) {
    auto *set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    if (CreationFlags & ~(DICD_GENERATE_ID | DICD_INHERIT_CLASSDRVS))
        return Fail(ERROR_INVALID_FLAGS, FALSE);
    if (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    if (ClassGuid == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    // A set made for one class takes devices of that class alone; a set without a class takes any.
    if (set->ClassGuid && std::memcmp(&*set->ClassGuid, ClassGuid, sizeof(GUID)) != 0)
        return Fail(ERROR_CLASS_MISMATCH, FALSE);
    std::u16string name =
        DeviceName != nullptr ? reinterpret_cast<const char16_t *>(DeviceName) : u"";
    bool generate = CreationFlags & DICD_GENERATE_ID;
    // With DICD_GENERATE_ID the name is just the device part, such as "MYDEV", and the rest of the
    // path is made for it, so a backslash is refused.
    if (name.empty() || (generate && name.find(u'\\') != std::u16string::npos))
        return Fail(ERROR_INVALID_DEVINST_NAME, FALSE);
    if (!winsim::user::CallerIsAdministrator())
        return Fail(ERROR_ACCESS_DENIED, FALSE);
    std::u16string id = generate ? winsim::pnp::FreeRootInstancePath(name) : name;
    if (!generate) {
        // A full instance ID has three parts, enumerator, device and instance, and so two
        // backslashes: "ROOT\MYDEV\0000" passes, "ROOT\MYDEV" does not.
        if (std::count(id.begin(), id.end(), u'\\') != 2)
            return Fail(ERROR_INVALID_DEVINST_NAME, FALSE);
        if (FindRegistered(id))
            return Fail(ERROR_DEVINST_ALREADY_EXISTS, FALSE);
    }
    auto &reg = winsim::cm::MachineRegistry();
    std::u16string key = EnumKeyOf(id);
    // This write comes before FindRegistered below, which finds the device by its Enum key and
    // whose result is used unchecked.
    reg.SetValue(key, u"ClassGUID", winsim::cm::Value::String(GuidText(*ClassGuid)));
    if (DeviceDescription != nullptr && DeviceDescription[0] != L'\0')
        reg.SetValue(
            key, u"DeviceDesc",
            winsim::cm::Value::String(reinterpret_cast<const char16_t *>(DeviceDescription)));
    auto device = FindRegistered(id);
    Element &element = AddElement(*set, *device);
    // RegisterDevice refuses an element whose flag is set, so a new device must start with it
    // clear.
    element.Registered = false;
    if (DeviceInfoData != nullptr)
        Describe(element, DeviceInfoData);
    if (winsim::trace::On(winsim::TraceSetupApi))
        winsim::trace::Line(winsim::TraceSetupApi, "SetupDiCreateDeviceInfoW: %s created",
                            winsim::trace::Text(id).c_str());
    return TRUE;
}

} // extern "C"
