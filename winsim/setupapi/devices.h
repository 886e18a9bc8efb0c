// What SetupAPI and the configuration manager share: the user-mode view of the machine's
// devices (every registered device from the Enum key, the present ones from Plug and Play's
// tree), device instance handles, machine names, GUID texts and the SetupAPI trace.
#pragma once

#include <cfgmgr32.h>
#include <windows.h>

#include <setupapi/contract/setupapi.h>

#include <kernel/contract/registry.h>

#include <optional>
#include <string>
#include <vector>

namespace winsim::setupapi {

// A device registered in the Enum key: its instance ID in the case it was stored with, and its
// key there.
struct RegisteredDevice {
    std::u16string InstanceId;
    cm::KeyRef Key;
};
// Every registered device, present or not, in the key's order (enumerator, device, instance).
std::vector<RegisteredDevice> RegisteredDevices();
// A registered device, whatever the case its instance ID is asked with.
std::optional<RegisteredDevice> FindRegistered(const std::u16string &instanceId);
// Whether Plug and Play's tree has a node for it now (a phantom has none).
bool IsPresent(const std::u16string &instanceId);
// The device's Enum key below the registry's root.
std::u16string EnumKeyOf(const std::u16string &instanceId);
// A value of a key; nullopt when it has none (or the key was deleted).
std::optional<cm::Value> KeyValue(const cm::KeyRef &key, const std::u16string &name);
// The device's setup class from its ClassGUID value; nullopt when it has none.
std::optional<GUID> DeviceClass(const cm::KeyRef &key);

// Device instance handles: one number per instance ID for the machine's life, 0 never used.
DEVINST DevInstOf(const std::u16string &instanceId);
std::optional<std::u16string> IdOfDevInst(DEVINST devInst);
inline constexpr char16_t kRootId[] = u"HTREE\\ROOT\\0";

// Only this computer is reachable. False for a machine name naming another, with the error a
// program then gets (a CONFIGRET for the configuration manager, a Win32 error for SetupAPI).
bool IsLocalMachine(PCWSTR machineName);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case as class keys are named.
std::u16string GuidText(const GUID &guid);
std::optional<GUID> ParseGuid(const std::u16string &text);

// Copies `text` and its terminator to a caller's buffer of `capacity` characters: false with
// ERROR_INSUFFICIENT_BUFFER when it does not fit; *required (when given) gets the size needed.
bool CopyOut(const std::u16string &text, PWSTR buffer, DWORD capacity, PDWORD required);

// Boot() and the counts of what programs have not given back are the machine's
// (<setupapi/contract/setupapi.h>).
void CreateInboxClasses();
void ResetDevInsts();

// Sets the thread's last error and returns `result`.
template <typename T> T Fail(DWORD error, T result) {
    SetLastError(error);
    return result;
}

} // namespace winsim::setupapi
