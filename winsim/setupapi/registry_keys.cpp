// The registry keys of setup classes and devices, opened for programs with the rights they
// ask for, checked as any program's registry open is.
#include "device_info.h"
#include "devices.h"

#include <winsim/departures.h>

using namespace winsim::setupapi;

namespace {

// Programs name the machine's registry from HKEY_LOCAL_MACHINE; the store from its root.
std::u16string ProgramPath(const std::u16string &path) {
    // Replaces whatever stands before the first backslash: "X\Control\Class" becomes
    // "SYSTEM\Control\Class". The path must contain a backslash, since substr throws when given
    // npos.
    return u"SYSTEM" + path.substr(path.find(u'\\'));
}

// Opens the key with exactly the access asked for. On success the caller owns the handle and
// closes it; on failure the result is INVALID_HANDLE_VALUE, not null, as SetupAPI callers expect.
HKEY Open(const std::u16string &path, REGSAM access, DWORD missingError) {
    HKEY key = nullptr;
    std::u16string name = ProgramPath(path);
    LONG error =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(name.c_str()), 0, access, &key);
    // Only a missing key takes the caller's error code; others, such as a denied access, pass
    // through unchanged.
    if (error == ERROR_FILE_NOT_FOUND)
        error = static_cast<LONG>(missingError);
    if (error != ERROR_SUCCESS)
        return Fail(static_cast<DWORD>(error), static_cast<HKEY>(INVALID_HANDLE_VALUE));
    return key;
}

} // namespace

extern "C" {

HKEY WINAPI SetupDiOpenClassRegKeyExW(const GUID *ClassGuid, REGSAM samDesired, DWORD Flags,
                                      PCWSTR MachineName, PVOID Reserved) {
    auto invalid = static_cast<HKEY>(INVALID_HANDLE_VALUE);
    // Exactly one of the two flags must be given: neither 0 nor both together is accepted.
    if ((Flags != DIOCR_INSTALLER && Flags != DIOCR_INTERFACE) || Reserved != nullptr)
        return Fail(ERROR_INVALID_FLAGS, invalid);
    if (!IsLocalMachine(MachineName))
        return Fail(ERROR_REMOTE_COMM_FAILURE, invalid);
    std::u16string path = Flags == DIOCR_INSTALLER
                              ? std::u16string(winsim::cm::kClassKey)
                              : std::u16string(winsim::cm::kControlKey) + u"\\DeviceClasses";
    // Without a GUID the key above all the classes is opened.
    if (ClassGuid != nullptr)
        path += u"\\" + GuidText(*ClassGuid);
    return Open(path, samDesired, ERROR_INVALID_CLASS);
}

HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 DWORD Scope, DWORD HwProfile, DWORD KeyType, REGSAM samDesired) {
    auto invalid = static_cast<HKEY>(INVALID_HANDLE_VALUE);
    auto *set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return invalid;
    Element *element = ElementOf(set, DeviceInfoData);
    if (element == nullptr)
        return invalid;
    // Only the global scope with profile 0 is served; other requests are reported as unmodelled
    // and refused.
    if (Scope != DICS_FLAG_GLOBAL || HwProfile != 0) {
        winsim::Unmodelled("SetupDiOpenDevRegKey", "hardware profiles (config-specific keys)",
                           __builtin_return_address(0));
        return Fail(ERROR_INVALID_FLAGS, invalid);
    }
    // The hardware key lies under the device's own Enum key; it is opened, not created, so a
    // device without one gets ERROR_KEY_DOES_NOT_EXIST.
    if (KeyType == DIREG_DEV)
        return Open(EnumKeyOf(element->InstanceId) + u"\\Device Parameters", samDesired,
                    ERROR_KEY_DOES_NOT_EXIST);
    if (KeyType != DIREG_DRV)
        return Fail(ERROR_INVALID_FLAGS, invalid);
    // The software key is the one the device's Driver value names.
    auto driver = KeyValue(element->Key, u"Driver");
    auto name = driver ? driver->AsString() : std::nullopt;
    // A missing, non-string or empty value all mean no software key. Without the empty test the
    // path would name the class key itself.
    if (!name || name->empty())
        return Fail(ERROR_KEY_DOES_NOT_EXIST, invalid);
    // The value is a path relative to the class key, such as a class GUID, a backslash and "0001".
    return Open(std::u16string(winsim::cm::kClassKey) + u"\\" + *name, samDesired,
                ERROR_KEY_DOES_NOT_EXIST);
}

} // extern "C"
