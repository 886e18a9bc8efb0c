// SetupAPI and the configuration manager at a machine's boot: the inbox classes, fresh device
// instance handles, and the two libraries loadable by name.
#include "devices.h"
#include "driver_install.h"

#include <setupapi.h>
#include <winsim/modules.h>

namespace winsim::setupapi {

namespace {

// Builds the name-to-address tables through which programs find SetupAPI and configuration manager
// functions, and brings this part of the machine up at boot. EXPORT makes one table entry from a
// single identifier, so the name and the function it leads to stay in step. Its argument has to be
// the real function name, with its W: the name is stringized unexpanded while the address follows
// the header's macros, so the plain spelling would be listed without its suffix. Boot passes each
// finished table to RegisterBuiltinModule under the library's file name.
#define EXPORT(name)                                                                               \
    { #name, reinterpret_cast < void *>(&name) }

// A function has to be listed here to be part of what is registered for setupapi.dll; defining it
// elsewhere is not enough.
std::vector<BuiltinExport> SetupApiExports() {
    return {
        EXPORT(SetupOpenInfFileW),
        EXPORT(SetupCloseInfFile),
        EXPORT(SetupFindFirstLineW),
        EXPORT(SetupFindNextLine),
        EXPORT(SetupFindNextMatchLineW),
        EXPORT(SetupGetStringFieldW),
        EXPORT(SetupGetIntField),
        EXPORT(SetupGetMultiSzFieldW),
        EXPORT(SetupGetLineTextW),
        EXPORT(SetupGetFieldCount),
        EXPORT(SetupDiCreateDeviceInfoList),
        EXPORT(SetupDiCreateDeviceInfoListExW),
        EXPORT(SetupDiGetClassDevsW),
        EXPORT(SetupDiGetClassDevsExW),
        EXPORT(SetupDiOpenDeviceInfoW),
        EXPORT(SetupDiEnumDeviceInfo),
        EXPORT(SetupDiGetDeviceInfoListDetailW),
        EXPORT(SetupDiDestroyDeviceInfoList),
        EXPORT(SetupDiGetDeviceInstanceIdW),
        EXPORT(SetupDiGetDeviceRegistryPropertyW),
        EXPORT(SetupDiSetDeviceRegistryPropertyW),
        EXPORT(SetupDiEnumDeviceInterfaces),
        EXPORT(SetupDiGetDeviceInterfaceDetailW),
        EXPORT(SetupDiClassGuidsFromNameExW),
        EXPORT(SetupDiClassNameFromGuidExW),
        EXPORT(SetupDiBuildClassInfoListExW),
        EXPORT(SetupDiGetClassDescriptionExW),
        EXPORT(SetupDiOpenClassRegKeyExW),
        EXPORT(SetupDiOpenDevRegKey),
        EXPORT(SetupDiCallClassInstaller),
        EXPORT(SetupDiSetClassInstallParamsW),
        EXPORT(SetupDiGetClassInstallParamsW),
        EXPORT(SetupDiGetDeviceInstallParamsW),
        EXPORT(SetupDiSetDeviceInstallParamsW),
        EXPORT(SetupDiCreateDeviceInfoW),
        EXPORT(SetupDiGetINFClassW),
        EXPORT(SetupCopyOEMInfW),
        EXPORT(SetupSetNonInteractiveMode),
        EXPORT(SetupDiBuildDriverInfoList),
        EXPORT(SetupDiEnumDriverInfoW),
        EXPORT(SetupDiGetDriverInfoDetailW),
        EXPORT(SetupDiGetDriverInstallParamsW),
        EXPORT(SetupDiSetSelectedDriverW),
        EXPORT(SetupDiGetSelectedDriverW),
        EXPORT(SetupDiDestroyDriverInfoList),
        EXPORT(SetupOpenFileQueue),
        EXPORT(SetupCloseFileQueue),
        EXPORT(SetupScanFileQueueW),
    };
}

// Most of these take a machine handle, which may come from CM_Connect_MachineW or be null for the
// local computer; only CM_Disconnect_Machine insists on a real one.
std::vector<BuiltinExport> CfgMgrExports() {
    return {
        EXPORT(CM_Connect_MachineW),
        EXPORT(CM_Disconnect_Machine),
        EXPORT(CM_Locate_DevNode_ExW),
        EXPORT(CM_Get_DevNode_Status_Ex),
        EXPORT(CM_Get_Device_ID_ExW),
        EXPORT(CM_Get_Device_ID_Size_Ex),
        EXPORT(CM_Get_Child_Ex),
        EXPORT(CM_Get_Sibling_Ex),
        EXPORT(CM_Get_Parent_Ex),
        EXPORT(CM_Reenumerate_DevNode_Ex),
        EXPORT(CM_Get_First_Log_Conf_Ex),
        EXPORT(CM_Get_Next_Res_Des_Ex),
        EXPORT(CM_Get_Res_Des_Data_Size_Ex),
        EXPORT(CM_Get_Res_Des_Data_Ex),
        EXPORT(CM_Free_Log_Conf_Handle),
        EXPORT(CM_Free_Res_Des_Handle),
        EXPORT(CM_Get_Device_Interface_List_SizeW),
        EXPORT(CM_Get_Device_Interface_ListW),
    };
}

#undef EXPORT

} // namespace

// The device installation and new device steps run last, when both libraries are already
// registered, so anything they start can find them by name.
void Boot() {
    CreateInboxClasses();
    ResetDevInsts();
    RegisterBuiltinModule(u"setupapi.dll", SetupApiExports());
    RegisterBuiltinModule(u"cfgmgr32.dll", CfgMgrExports());
    BootDeviceInstallation();
    BootNewDev();
}

} // namespace winsim::setupapi
