// The install and update commands: update installs an INF's driver on the present devices with
// a hardware ID through the system's driver update service, updateni does so with the setup
// services non-interactive, and install first registers a new root-enumerated device.
#include "commands.h"

#include "EngineMessages.h"

#include <setupapi.h>
#include <cfgmgr32.h>
#include <newdev.h>

namespace {

typedef BOOL(WINAPI *UpdateDriverFunction)(HWND, LPCWSTR, LPCWSTR, DWORD, PBOOL);
typedef BOOL(WINAPI *NonInteractiveFunction)(BOOL);

// The system's own libraries are loaded from the system folder only: Setup runs elevated from
// the package folder, where a planted library of the same name must not be picked up.
HMODULE LoadSystemLibrary(LPCWSTR name) {
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The INF path resolved against the current folder; false when that fails, needs MAX_PATH
// characters or more, or the file does not exist.
bool ResolveInf(LPCWSTR path, WCHAR (&full)[MAX_PATH]) {
    DWORD length = GetFullPathNameW(path, MAX_PATH, full, nullptr);
    if (length == 0 || length >= MAX_PATH)
        return false;
    return GetFileAttributesW(full) != INVALID_FILE_ATTRIBUTES;
}

bool ArgumentsMissing(LPCWSTR machine, int argc, LPCWSTR argv[]) {
    return machine != nullptr || argc < 2 || argv[0][0] == L'\0' || argv[1][0] == L'\0';
}

// The hardware ID, cut to LINE_LEN - 1 characters, as a one-entry multi-string in a zeroed
// buffer, and the property's size in bytes.
struct HardwareIdProperty {
    WCHAR Text[MAX_PATH];
    DWORD Bytes;
};

void BuildHardwareIdProperty(LPCWSTR hardwareId, HardwareIdProperty *property) {
    ZeroMemory(property->Text, sizeof property->Text);
    int length = 0;
    while (length < LINE_LEN - 1 && hardwareId[length] != L'\0') {
        property->Text[length] = hardwareId[length];
        ++length;
    }
    // The cut ID's length: the whole argument's would read past the buffer.
    property->Bytes = static_cast<DWORD>((length + 2) * sizeof(WCHAR));
}

} // namespace

int CmdUpdate(LPCWSTR, LPCWSTR machine, int argc, LPCWSTR argv[]) {
    if (ArgumentsMissing(machine, argc, argv))
        return ResultUsage;
    WCHAR inf[MAX_PATH];
    if (!ResolveInf(argv[0], inf))
        return ResultFail;
    HMODULE newdev = LoadSystemLibrary(L"newdev.dll");
    if (newdev == nullptr)
        return ResultFail;
    auto update = reinterpret_cast<UpdateDriverFunction>(
        reinterpret_cast<void *>(GetProcAddress(newdev, "UpdateDriverForPlugAndPlayDevicesW")));
    if (update == nullptr) {
        FreeLibrary(newdev);
        return ResultFail;
    }
    AppendMessage(MSG_UPDATE_STARTING, argv[1], static_cast<LPCWSTR>(inf));
    BOOL reboot = FALSE;
    int result = ResultFail;
    if (update(nullptr, argv[1], inf, INSTALLFLAG_FORCE, &reboot)) {
        AppendMessage(MSG_UPDATE_DONE);
        result = reboot ? ResultReboot : ResultOk;
    }
    FreeLibrary(newdev);
    return result;
}

int CmdUpdateNi(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]) {
    HMODULE setupapi = LoadSystemLibrary(L"setupapi.dll");
    if (setupapi == nullptr)
        return CmdUpdate(baseName, machine, argc, argv);
    auto setMode = reinterpret_cast<NonInteractiveFunction>(
        reinterpret_cast<void *>(GetProcAddress(setupapi, "SetupSetNonInteractiveMode")));
    if (setMode == nullptr) {
        FreeLibrary(setupapi);
        return CmdUpdate(baseName, machine, argc, argv);
    }
    BOOL previous = setMode(TRUE);
    int result = CmdUpdate(baseName, machine, argc, argv);
    setMode(previous);
    FreeLibrary(setupapi);
    return result;
}

int CmdInstall(LPCWSTR baseName, LPCWSTR machine, int argc, LPCWSTR argv[]) {
    if (ArgumentsMissing(machine, argc, argv))
        return ResultUsage;
    WCHAR inf[MAX_PATH];
    DWORD length = GetFullPathNameW(argv[0], MAX_PATH, inf, nullptr);
    if (length == 0 || length >= MAX_PATH)
        return ResultFail;
    HardwareIdProperty hardwareIds;
    BuildHardwareIdProperty(argv[1], &hardwareIds);
    GUID classGuid;
    WCHAR className[MAX_CLASS_NAME_LEN];
    if (!SetupDiGetINFClassW(inf, &classGuid, className, MAX_CLASS_NAME_LEN, nullptr))
        return ResultFail;
    HDEVINFO devices = SetupDiCreateDeviceInfoList(&classGuid, nullptr);
    if (devices == INVALID_HANDLE_VALUE)
        return ResultFail;
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    int result = ResultFail;
    if (SetupDiCreateDeviceInfoW(devices, className, &classGuid, nullptr, nullptr, DICD_GENERATE_ID,
                                 &device) &&
        SetupDiSetDeviceRegistryPropertyW(devices, &device, SPDRP_HARDWAREID,
                                          reinterpret_cast<const BYTE *>(hardwareIds.Text),
                                          hardwareIds.Bytes) &&
        SetupDiCallClassInstaller(DIF_REGISTERDEVICE, devices, &device)) {
        AppendMessage(MSG_INSTALL_REGISTERED);
        result = CmdUpdate(baseName, nullptr, argc, argv);
    }
    SetupDiDestroyDeviceInfoList(devices);
    return result;
}
