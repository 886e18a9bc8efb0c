// newdev.dll's UpdateDriverForPlugAndPlayDevicesW, and SetupAPI's non-interactive mode.
#include "driver_install.h"

#include "devices.h"

#include <kernel/contract/trace.h>
#include <user/contract/tokens.h>

#include <winsim/modules.h>
#include <newdev.h>

#include <atomic>

namespace winsim::setupapi {

namespace {

// Installs a driver package on the present devices that carry a given hardware ID, and keeps the
// process-wide non-interactive flag. An update first reads the package and pairs each device with
// a driver, then drops the devices that gain nothing, and only then copies the package to the
// store, installs from that copy and restarts each device. Up to the copy a failure leaves the
// devices' drivers as they were. The flag is atomic because SetupSetNonInteractiveMode may be
// called from several threads.
std::atomic<bool> g_nonInteractive{false};

std::vector<std::u16string> IdList(const cm::KeyRef &key, const char16_t *name) {
    // A missing value and one that is not a multi-string both give an empty list, so such a device
    // simply has no IDs to match.
    auto value = KeyValue(key, name);
    auto list = value ? value->AsMultiString() : std::nullopt;
    return list.value_or(std::vector<std::u16string>{});
}

// A device to update with the driver chosen for it; the driver's InfPath is redirected to the
// stored copy before installation.
struct Target {
    std::u16string InstanceId;
    store::DriverNode Driver;
};

// The present devices with the hardware ID among their hardware or compatible IDs, each with
// the package's best driver for it; *matched says whether any device has the ID at all.
std::vector<Target> Targets(const store::Package &package, const std::u16string &hardwareId,
                            bool *matched) {
    std::vector<Target> targets;
    *matched = false;
    for (const auto &device : RegisteredDevices()) {
        auto hardware = IdList(device.Key, u"HardwareID");
        auto compatible = IdList(device.Key, u"CompatibleIDs");
        bool has = false;
        for (const auto *ids : {&hardware, &compatible})
            for (const auto &id : *ids)
                has |= text::EqualNoCase(id, hardwareId);
        // Absent devices are passed over before *matched is set, so an ID found only on absent
        // devices counts as not matched.
        if (!has || !IsPresent(device.InstanceId))
            continue;
        *matched = true;
        // Takes the first driver as the best, so it relies on the order of MatchingDrivers. A
        // device with no driver here still leaves *matched true, which lets the caller tell the
        // two failures apart.
        auto drivers = store::MatchingDrivers(package, hardware, compatible);
        if (!drivers.empty())
            targets.push_back({device.InstanceId, std::move(drivers.front())});
    }
    return targets;
}

} // namespace

void BootNewDev() {
    // A mode set earlier does not survive this call.
    g_nonInteractive = false;
    RegisterBuiltinModule(u"newdev.dll",
                          {{"UpdateDriverForPlugAndPlayDevicesW",
                            reinterpret_cast<void *>(&UpdateDriverForPlugAndPlayDevicesW)}});
}

} // namespace winsim::setupapi

using namespace winsim::setupapi;

extern "C" {

BOOL WINAPI SetupSetNonInteractiveMode(BOOL NonInteractiveFlag) {
    // Swaps and returns the former mode in one step. After boot, a call with 5 returns FALSE and
    // stores true; a following call with 0 returns TRUE.
    return g_nonInteractive.exchange(NonInteractiveFlag != FALSE) ? TRUE : FALSE;
}

BOOL WINAPI UpdateDriverForPlugAndPlayDevicesW(HWND, LPCWSTR HardwareId, LPCWSTR FullInfPath,
                                               DWORD InstallFlags, PBOOL bRebootRequired) {
    constexpr DWORD kFlags = INSTALLFLAG_FORCE | INSTALLFLAG_READONLY | INSTALLFLAG_NONINTERACTIVE;
    // Any bit outside the three flags is refused: 8 fails, while 5 (force and non-interactive)
    // passes.
    if (InstallFlags & ~kFlags)
        return Fail(ERROR_INVALID_FLAGS, FALSE);
    if (HardwareId == nullptr || HardwareId[0] == L'\0' || FullInfPath == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!winsim::user::CallerIsAdministrator())
        return Fail(ERROR_ACCESS_DENIED, FALSE);
    std::u16string id = reinterpret_cast<const char16_t *>(HardwareId);
    std::u16string inf = reinterpret_cast<const char16_t *>(FullInfPath);
    // The length test comes first so that the indexing stays in range. "C:\a.inf" passes; "a.inf"
    // and a path starting with two backslashes do not.
    if (inf.size() < 3 || inf[1] != u':' || inf[2] != u'\\')
        return Fail(ERROR_FILE_NOT_FOUND, FALSE); // a full path only
    DWORD error = ERROR_SUCCESS;
    auto source = winsim::setupapi::store::Read(inf, &error);
    if (!source)
        return Fail(error, FALSE);
    bool matched;
    auto targets = Targets(*source, id, &matched);
    if (!matched)
        return Fail(ERROR_NO_SUCH_DEVINST, FALSE);
    // Devices have the ID, but the package holds no driver for them.
    if (targets.empty())
        return Fail(ERROR_NO_COMPAT_DRIVERS, FALSE);
    // Without the force flag a device keeps a driver at least as good as the package's.
    if (!(InstallFlags & INSTALLFLAG_FORCE))
        std::erase_if(targets, [](const Target &t) {
            // A device with no installed driver stays in the list. A driver that only equals the
            // current one is dropped, since Better has to hold for the package's.
            auto current = InstalledDriver(t.InstanceId);
            return current && !winsim::setupapi::store::Better(t.Driver, *current);
        });
    if (targets.empty())
        return Fail(ERROR_NO_MORE_ITEMS, FALSE);
    // The package is installed from its copy in the store.
    auto staged = winsim::setupapi::store::Stage(inf, &error);
    // Staging waits until some device is known to need the package, so a refused update adds
    // nothing to the store.
    if (!staged)
        return Fail(error, FALSE);
    bool reboot = false;
    for (auto &target : targets) {
        // The node was made from the caller's INF; installation must refer to the stored copy
        // instead.
        target.Driver.InfPath = *staged;
        // The first failure ends the call: devices handled earlier keep their new driver, and
        // *bRebootRequired is not written.
        if ((error = InstallDriverNode(target.Driver, target.InstanceId)) != ERROR_SUCCESS)
            return Fail(error, FALSE);
        bool restarted = RestartWithNewDriver(target.InstanceId);
        // A device that cannot be restarted is no error. One such device among several is enough
        // to ask for a reboot.
        reboot |= !restarted;
        if (winsim::trace::On(winsim::TraceSetupApi))
            winsim::trace::Line(winsim::TraceSetupApi, "UpdateDriverForPlugAndPlayDevicesW: %s %s",
                                winsim::trace::Text(target.InstanceId).c_str(),
                                restarted ? "restarted with its new driver"
                                          : "could not be restarted: the driver takes effect "
                                            "at the next restart");
    }
    if (bRebootRequired != nullptr)
        *bRebootRequired = reboot ? TRUE : FALSE;
    return TRUE;
}

} // extern "C"
