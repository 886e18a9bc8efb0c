// SetupDiCallClassInstaller and the install parameters a program sets before it: the device's
// install parameters and the class install parameters of one install function.
#include "class_installer.h"

#include <kernel/contract/trace.h>

#include <cstring>

namespace winsim::setupapi {

// Keeps the install parameters of a device information set or of one device in it, and runs the
// handler for an install function on a device. The parameter calls reach their state through
// InstallStateOf, where null device data means the set as a whole; the two states are separate and
// neither falls back on the other. A program stores its parameters first and then calls
// SetupDiCallClassInstaller. Class install parameters are kept as raw bytes, and
// ClassInstallParamsOf matches their size and function when they are read back.
// DI_CLASSINSTALLPARAMS is set and cleared together with those bytes.
InstallState *InstallStateOf(HDEVINFO handle, PSP_DEVINFO_DATA data) {
    DeviceInfoSet *set = SetOf(handle);
    if (set == nullptr)
        return nullptr;
    if (data == nullptr)
        return &set->Install;
    Element *element = ElementOf(set, data);
    return element ? &element->Install : nullptr;
}

} // namespace winsim::setupapi

using namespace winsim::setupapi;

namespace {

// Flags a program may change; the others are SetupAPI's own state.
constexpr DWORD kSettableFlags = DI_NOVCP | DI_NEEDRESTART | DI_NEEDREBOOT | DI_ENUMSINGLEINF |
                                 DI_DONOTCALLCONFIGMG | DI_INSTALLDISABLED | DI_QUIETINSTALL |
                                 DI_NOFILECOPY | DI_FORCECOPY | DI_SHOWOEM | DI_SHOWCOMPAT |
                                 DI_SHOWCLASS | DI_NODI_DEFAULTACTION;
// Any other FlagsEx bit makes SetupDiSetDeviceInstallParamsW fail; unlike with Flags, there are no
// further bits it tolerates and ignores.
constexpr DWORD kSettableFlagsEx = DI_FLAGSEX_ALLOWEXCLUDEDDRVS | DI_FLAGSEX_INSTALLEDDRIVER;

// The install state a device install parameters call names, once the caller's structure is
// checked; null with the error set.
InstallState *DeviceParamsCall(HDEVINFO handle, PSP_DEVINFO_DATA data,
                               PSP_DEVINSTALL_PARAMS_W params) {
    InstallState *state = InstallStateOf(handle, data);
    if (state == nullptr)
        return nullptr;
    if (params == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, static_cast<InstallState *>(nullptr));
    // The caller fills in cbSize even when it only wants to read, because the structure is about
    // to be overwritten at its full size.
    if (params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W))
        return Fail(ERROR_INVALID_USER_BUFFER, static_cast<InstallState *>(nullptr));
    return state;
}

// Used for the trace line only. A function added to the switch in SetupDiCallClassInstaller needs
// its name here too, or it is traced as another install function.
const char *FunctionName(DI_FUNCTION function) {
    switch (function) {
        case DIF_PROPERTYCHANGE:
            return "DIF_PROPERTYCHANGE";
        case DIF_REMOVE:
            return "DIF_REMOVE";
        case DIF_REGISTERDEVICE:
            return "DIF_REGISTERDEVICE";
        case DIF_SELECTBESTCOMPATDRV:
            return "DIF_SELECTBESTCOMPATDRV";
        case DIF_INSTALLDEVICE:
            return "DIF_INSTALLDEVICE";
        case DIF_INSTALLDEVICEFILES:
            return "DIF_INSTALLDEVICEFILES";
        default:
            return "another install function";
    }
}

} // namespace

extern "C" {

BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
    auto *set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    Element *element = ElementOf(set, DeviceInfoData);
    if (element == nullptr)
        return FALSE;
    BOOL done;
    // Each handler sets the last error itself when it fails; its result is passed on unchanged.
    switch (InstallFunction) {
        case DIF_PROPERTYCHANGE:
            done = ChangeDeviceState(*set, *element);
            break;
        case DIF_REMOVE:
            done = RemoveDevice(*set, *element);
            break;
        case DIF_REGISTERDEVICE:
            done = RegisterDevice(*set, *element);
            break;
        case DIF_SELECTBESTCOMPATDRV:
            done = SelectBestCompatDriver(*set, *element);
            break;
        case DIF_INSTALLDEVICE:
            done = InstallDevice(*set, *element);
            break;
        case DIF_INSTALLDEVICEFILES:
            done = InstallDeviceFiles(*set, *element);
            break;
        default:
            // Nothing of ours handles it and SetupAPI has no default action for it.
            return Fail(ERROR_DI_DO_DEFAULT, FALSE);
    }
    // The element is read again after the handler has run, so a handler must leave it in place in
    // the set, RemoveDevice included.
    if (winsim::trace::On(winsim::TraceSetupApi))
        winsim::trace::Line(winsim::TraceSetupApi, "SetupDiCallClassInstaller(%s, %s): %s",
                            FunctionName(InstallFunction),
                            winsim::trace::Text(element->InstanceId).c_str(),
                            done ? "done" : "failed");
    return done;
}

BOOL WINAPI SetupDiSetClassInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                          PSP_CLASSINSTALL_HEADER ClassInstallParams,
                                          DWORD ClassInstallParamsSize) {
    InstallState *state = InstallStateOf(DeviceInfoSet, DeviceInfoData);
    if (state == nullptr)
        return FALSE;
    // Null with size 0 withdraws the stored parameters and clears the flag with them. Null with
    // any other size is an error and changes nothing.
    if (ClassInstallParams == nullptr) {
        if (ClassInstallParamsSize != 0)
            return Fail(ERROR_INVALID_PARAMETER, FALSE);
        state->ClassInstallParams.clear();
        state->Params.Flags &= ~DI_CLASSINSTALLPARAMS;
        return TRUE;
    }
    // cbSize is the size of the header alone, not of the whole structure. For
    // SP_PROPCHANGE_PARAMS, cbSize is 8 while ClassInstallParamsSize is 20.
    if (ClassInstallParamsSize < sizeof(SP_CLASSINSTALL_HEADER) ||
        ClassInstallParams->cbSize != sizeof(SP_CLASSINSTALL_HEADER))
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    auto *bytes = reinterpret_cast<const BYTE *>(ClassInstallParams);
    // The bytes are copied, so the caller's buffer need not outlive the call, and they replace any
    // earlier ones whatever function those were for.
    state->ClassInstallParams.assign(bytes, bytes + ClassInstallParamsSize);
    state->Params.Flags |= DI_CLASSINSTALLPARAMS;
    return TRUE;
}

BOOL WINAPI SetupDiGetClassInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                          PSP_CLASSINSTALL_HEADER ClassInstallParams,
                                          DWORD ClassInstallParamsSize, PDWORD RequiredSize) {
    InstallState *state = InstallStateOf(DeviceInfoSet, DeviceInfoData);
    if (state == nullptr)
        return FALSE;
    if (state->ClassInstallParams.empty())
        return Fail(ERROR_NO_CLASSINSTALL_PARAMS, FALSE);
    DWORD size = static_cast<DWORD>(state->ClassInstallParams.size());
    // Written before the buffer is checked, so a first call with a null buffer fails with
    // ERROR_INSUFFICIENT_BUFFER but still tells the caller how much to allocate.
    if (RequiredSize != nullptr)
        *RequiredSize = size;
    if (ClassInstallParams == nullptr || ClassInstallParamsSize < size)
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    // The caller's buffer must already carry a valid header size, although the copy then
    // overwrites it.
    if (ClassInstallParams->cbSize != sizeof(SP_CLASSINSTALL_HEADER))
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    std::memcpy(ClassInstallParams, state->ClassInstallParams.data(), size);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_W DeviceInstallParams) {
    InstallState *state = DeviceParamsCall(DeviceInfoSet, DeviceInfoData, DeviceInstallParams);
    if (state == nullptr)
        return FALSE;
    *DeviceInstallParams = state->Params;
    return TRUE;
}

BOOL WINAPI SetupDiSetDeviceInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_W DeviceInstallParams) {
    InstallState *state = DeviceParamsCall(DeviceInfoSet, DeviceInfoData, DeviceInstallParams);
    if (state == nullptr)
        return FALSE;
    // Windows refuses flags it does not know; a program asking for the installed driver only
    // learns here whether the system supports that.
    if ((DeviceInstallParams->Flags &
         ~(kSettableFlags | DI_CLASSINSTALLPARAMS | DI_DIDCOMPAT | DI_DIDCLASS)) ||
        (DeviceInstallParams->FlagsEx & ~kSettableFlagsEx))
        return Fail(ERROR_INVALID_FLAGS, FALSE);
    // These three bits are accepted from the caller but their values are ignored, so parameters
    // that were read, changed and written back are not refused. They have to be saved before the
    // assignment below replaces Params. If DI_CLASSINSTALLPARAMS is set and the caller passes only
    // DI_QUIETINSTALL, both are set afterwards.
    DWORD own = state->Params.Flags & (DI_CLASSINSTALLPARAMS | DI_DIDCOMPAT | DI_DIDCLASS);
    state->Params = *DeviceInstallParams;
    state->Params.Flags = (DeviceInstallParams->Flags & kSettableFlags) | own;
    return TRUE;
}

} // extern "C"
