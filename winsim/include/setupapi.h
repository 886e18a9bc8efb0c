// SetupAPI: INF files, device information sets over the machine's device tree, device
// properties, device interfaces and setup classes.
#pragma once

#include <windows.h>

// Being a plain PVOID, it converts silently to and from other pointers, so the compiler will not
// catch a mix-up with HINF. Functions returning either type report failure as
// INVALID_HANDLE_VALUE, not NULL.
typedef PVOID HDEVINFO;
typedef PVOID HINF;

// A line of an open INF file, as the INF calls find and read it.
typedef struct _INFCONTEXT {
    PVOID Inf;
    PVOID CurrentInf;
    UINT Section;
    UINT Line;
} INFCONTEXT, *PINFCONTEXT;

// SetupOpenInfFile styles.
#define INF_STYLE_NONE 0x00000000
#define INF_STYLE_OLDNT 0x00000001
#define INF_STYLE_WIN4 0x00000002

#define LINE_LEN 256
// With MAX_PATH at 260 this is 263 characters.
#define SP_MAX_MACHINENAME_LENGTH (MAX_PATH + 3)

// SetupAPI's own errors.
#define APPLICATION_ERROR_MASK 0x20000000
// Combined with the application bit, it puts SetupAPI's codes well above the ordinary Win32 ones:
// ERROR_SECTION_NOT_FOUND is 0x20000000 | 0xC0000000 | 0x101 = 0xE0000101.
#define ERROR_SEVERITY_ERROR 0xC0000000
#define ERROR_EXPECTED_SECTION_NAME (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x0)
#define ERROR_BAD_SECTION_NAME_LINE (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x1)
#define ERROR_SECTION_NAME_TOO_LONG (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x2)
#define ERROR_GENERAL_SYNTAX (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x3)
#define ERROR_WRONG_INF_STYLE (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x100)
#define ERROR_SECTION_NOT_FOUND (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x101)
// Also the normal end of a walk through a section with SetupFindNextLine, so loops must not treat
// it as a failure.
#define ERROR_LINE_NOT_FOUND (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x102)
#define ERROR_CLASS_MISMATCH (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x201)
#define ERROR_KEY_DOES_NOT_EXIST (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x204)
#define ERROR_INVALID_DEVINST_NAME (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x205)
#define ERROR_INVALID_CLASS (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x206)
#define ERROR_INVALID_REG_PROPERTY (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x209)
#define ERROR_NO_SUCH_DEVINST (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x20B)
#define ERROR_INVALID_MACHINENAME (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x220)
#define ERROR_REMOTE_COMM_FAILURE (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x221)
#define ERROR_NO_SUCH_DEVICE_INTERFACE (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x225)

// SetupDiGetClassDevs(Ex) flags.
#define DIGCF_DEFAULT 0x00000001
// Without this flag the set also includes devices that are installed but not currently attached.
#define DIGCF_PRESENT 0x00000002
// Makes the class GUID irrelevant, so NULL may be passed for it.
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
// Changes the meaning of the ClassGuid argument from a setup class to an interface class. A set
// must be built with it before SetupDiEnumDeviceInterfaces can find anything there.
#define DIGCF_DEVICEINTERFACE 0x00000010

// Device registry properties.
#define SPDRP_DEVICEDESC 0x00000000
// A device can have several ids, so the value is a list of NUL-terminated strings closed by an
// extra NUL, as are the compatible ids and the filter lists.
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_COMPATIBLEIDS 0x00000002
#define SPDRP_SERVICE 0x00000004
#define SPDRP_CLASS 0x00000007
#define SPDRP_CLASSGUID 0x00000008
#define SPDRP_DRIVER 0x00000009
#define SPDRP_CONFIGFLAGS 0x0000000A
#define SPDRP_MFG 0x0000000B
#define SPDRP_FRIENDLYNAME 0x0000000C
#define SPDRP_LOCATION_INFORMATION 0x0000000D
#define SPDRP_PHYSICAL_DEVICE_OBJECT_NAME 0x0000000E
#define SPDRP_UPPERFILTERS 0x00000011
#define SPDRP_LOWERFILTERS 0x00000012
#define SPDRP_ENUMERATOR_NAME 0x00000016
// An exclusive bound, not a property: valid codes are below 0x25. The list above has gaps, so a
// loop up to it must expect some queries to fail.
#define SPDRP_MAXIMUM_PROPERTY 0x00000025

// SetupDiOpenDeviceInfo flags.
#define DIOD_INHERIT_CLASSDRVS 0x00000002
#define DIOD_CANCEL_REMOVE 0x00000004

// SetupDiBuildClassInfoList(Ex) flags.
#define DIBCI_NOINSTALLCLASS 0x00000001
#define DIBCI_NODISPLAYCLASS 0x00000002

// SetupDiOpenClassRegKeyEx flags.
#define DIOCR_INSTALLER 0x00000001
// Says that the GUID names an interface class; DIOCR_INSTALLER says it names a setup class.
#define DIOCR_INTERFACE 0x00000002

// SetupDiOpenDevRegKey scopes and key types.
#define DICS_FLAG_GLOBAL 0x00000001
// Only with this scope does the HwProfile argument matter, where 0 means the current hardware
// profile.
#define DICS_FLAG_CONFIGSPECIFIC 0x00000002
#define DICS_FLAG_CONFIGGENERAL 0x00000004
#define DIREG_DEV 0x00000001
// Selects the driver's software key, while DIREG_DEV selects the device's own hardware key.
#define DIREG_DRV 0x00000002
#define DIREG_BOTH 0x00000004

// Device interface flags.
#define SPINT_ACTIVE 0x00000001
#define SPINT_DEFAULT 0x00000002
#define SPINT_REMOVED 0x00000004

// Identifies one element of a device information set and is meaningful only with that set. Set
// cbSize before any call that fills the structure; on x64 it is 4 + 16 + 4 + 8 = 32.
typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

// As with SP_DEVINFO_DATA, cbSize must be set before the call. It names an interface and not a
// device, and SetupDiGetDeviceInterfaceDetailW turns it into a path that can be opened.
typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

// A header followed by a path of varying length. Set cbSize to sizeof this structure, which is 8
// on x64 (4 + 2, padded), and not to the size allocated; the path itself starts at offset 4.
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[ANYSIZE_ARRAY];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

// RemoteMachineHandle is NULL and the name empty when the set belongs to the local machine.
typedef struct _SP_DEVINFO_LIST_DETAIL_DATA_W {
    DWORD cbSize;
    GUID ClassGuid;
    HANDLE RemoteMachineHandle;
    WCHAR RemoteMachineName[SP_MAX_MACHINENAME_LENGTH];
} SP_DEVINFO_LIST_DETAIL_DATA_W, *PSP_DEVINFO_LIST_DETAIL_DATA_W;

// Device installation: install functions, their parameters and the device's install
// parameters.
typedef UINT DI_FUNCTION;
typedef PVOID HSPFILEQ;
// The Notification code decides what the two parameters mean and which return values count, so a
// handler must look at it first.
typedef UINT(CALLBACK *PSP_FILE_CALLBACK_W)(PVOID Context, UINT Notification, UINT_PTR Param1,
                                            UINT_PTR Param2);

#define DIF_SELECTDEVICE 0x00000001
// The numeric order of these codes is not the order of an installation: files (0x15),
// co-installers (0x22) and interfaces (0x20) are normally handled before this request.
#define DIF_INSTALLDEVICE 0x00000002
#define DIF_ASSIGNRESOURCES 0x00000003
#define DIF_PROPERTIES 0x00000004
#define DIF_REMOVE 0x00000005
#define DIF_FIRSTTIMESETUP 0x00000006
#define DIF_SELECTCLASSDRIVERS 0x00000008
#define DIF_VALIDATECLASSDRIVERS 0x00000009
#define DIF_INSTALLCLASSDRIVERS 0x0000000A
#define DIF_DESTROYPRIVATEDATA 0x0000000C
#define DIF_PROPERTYCHANGE 0x00000012
#define DIF_INSTALLDEVICEFILES 0x00000015
#define DIF_SELECTBESTCOMPATDRV 0x00000017
#define DIF_ALLOW_INSTALL 0x00000018
#define DIF_REGISTERDEVICE 0x00000019
#define DIF_INSTALLINTERFACES 0x00000020
#define DIF_REGISTER_COINSTALLERS 0x00000022

// Must come first in every parameter block, so that a pointer to the block can be passed as a
// pointer to the header. cbSize is the size of this header alone, 8 bytes; InstallFunction tells
// which block follows.
typedef struct _SP_CLASSINSTALL_HEADER {
    DWORD cbSize;
    DI_FUNCTION InstallFunction;
} SP_CLASSINSTALL_HEADER, *PSP_CLASSINSTALL_HEADER;

// DIF_PROPERTYCHANGE: the state change and its scope.
#define DICS_ENABLE 0x00000001
#define DICS_DISABLE 0x00000002
// Restarts the device so that changed properties take effect, without altering whether it is
// enabled.
#define DICS_PROPCHANGE 0x00000003
#define DICS_START 0x00000004
#define DICS_STOP 0x00000005
// Here ClassInstallHeader.cbSize stays 8, while the size passed to SetupDiSetClassInstallParamsW
// is that of the whole block, 8 + 3 * 4 = 20. Scope takes the DICS_FLAG values.
typedef struct _SP_PROPCHANGE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD StateChange;
    DWORD Scope;
    DWORD HwProfile;
} SP_PROPCHANGE_PARAMS, *PSP_PROPCHANGE_PARAMS;

// DIF_REMOVE: the removal's scope.
#define DI_REMOVEDEVICE_GLOBAL 0x00000001
#define DI_REMOVEDEVICE_CONFIGSPECIFIC 0x00000002
// Scope takes the DI_REMOVEDEVICE values, and HwProfile counts only for the configuration-specific
// one. The whole block is 16 bytes, its header 8.
typedef struct _SP_REMOVEDEVICE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD Scope;
    DWORD HwProfile;
} SP_REMOVEDEVICE_PARAMS, *PSP_REMOVEDEVICE_PARAMS;

// Install parameters' flags.
#define DI_SHOWOEM 0x00000001
#define DI_SHOWCOMPAT 0x00000002
#define DI_SHOWCLASS 0x00000004
#define DI_NOVCP 0x00000008
#define DI_DIDCOMPAT 0x00000010
#define DI_DIDCLASS 0x00000020
#define DI_NEEDRESTART 0x00000080
// An output as well as an input: after an installation or state change, read the parameters back
// and test this bit and DI_NEEDRESTART to learn whether the machine must be restarted.
#define DI_NEEDREBOOT 0x00000100
// Makes DriverPath name a single INF file instead of a folder to search.
#define DI_ENUMSINGLEINF 0x00010000
#define DI_DONOTCALLCONFIGMG 0x00020000
#define DI_INSTALLDISABLED 0x00040000
// Marks the class install parameters as valid. Setting parameters turns it on, and clearing them
// turns it off.
#define DI_CLASSINSTALLPARAMS 0x00100000
// Stops SetupDiCallClassInstaller from running the default handler when the installers leave the
// request to it.
#define DI_NODI_DEFAULTACTION 0x00200000
#define DI_QUIETINSTALL 0x00800000
#define DI_NOFILECOPY 0x01000000
#define DI_FORCECOPY 0x02000000
// This and the next value belong in FlagsEx, not in Flags.
#define DI_FLAGSEX_ALLOWEXCLUDEDDRVS 0x00000800
#define DI_FLAGSEX_INSTALLEDDRIVER 0x04000000

// Change it by reading, modifying and writing back: set cbSize, call
// SetupDiGetDeviceInstallParamsW, alter the wanted bits, then call SetupDiSetDeviceInstallParamsW.
// Starting from a zeroed structure would lose flags and handles that are already set.
typedef struct _SP_DEVINSTALL_PARAMS_W {
    DWORD cbSize;
    DWORD Flags;
    DWORD FlagsEx;
    HWND hwndParent;
    PSP_FILE_CALLBACK_W InstallMsgHandler;
    PVOID InstallMsgHandlerContext;
    HSPFILEQ FileQueue;
    ULONG_PTR ClassInstallReserved;
    DWORD Reserved;
    WCHAR DriverPath[MAX_PATH];
} SP_DEVINSTALL_PARAMS_W, *PSP_DEVINSTALL_PARAMS_W;

// SetupDiCreateDeviceInfo flags.
#define DICD_GENERATE_ID 0x00000001
#define DICD_INHERIT_CLASSDRVS 0x00000002

// Driver lists.
#define SPDIT_NODRIVER 0x00000000
// Lists every driver of the class, and so can be built for a whole set without a device.
// SPDIT_COMPATDRIVER matches drivers against one device's ids and needs that device.
#define SPDIT_CLASSDRIVER 0x00000001
#define SPDIT_COMPATDRIVER 0x00000002

// Filled by the enumeration and then handed back unchanged to name the same driver in later calls.
// Reserved is part of that identity, so do not clear it in between.
typedef struct _SP_DRVINFO_DATA_V2_W {
    DWORD cbSize;
    DWORD DriverType;
    ULONG_PTR Reserved;
    WCHAR Description[LINE_LEN];
    WCHAR MfgName[LINE_LEN];
    WCHAR ProviderName[LINE_LEN];
    FILETIME DriverDate;
    DWORDLONG DriverVersion;
} SP_DRVINFO_DATA_V2_W, *PSP_DRVINFO_DATA_V2_W;
typedef SP_DRVINFO_DATA_V2_W SP_DRVINFO_DATA_W, *PSP_DRVINFO_DATA_W;

// The fixed part is followed by a variable tail that starts at HardwareID. cbSize is sizeof this
// structure, while the buffer size passed to the call is the full allocation.
typedef struct _SP_DRVINFO_DETAIL_DATA_W {
    DWORD cbSize;
    FILETIME InfDate;
    // Counted in characters from the start of HardwareID. For the hardware id "ABC" the compatible
    // ids start at 4, after its NUL; an offset of 0 or 1 means there is no hardware id.
    DWORD CompatIDsOffset;
    DWORD CompatIDsLength;
    ULONG_PTR Reserved;
    WCHAR SectionName[LINE_LEN];
    WCHAR InfFileName[MAX_PATH];
    WCHAR DrvDescription[LINE_LEN];
    WCHAR HardwareID[ANYSIZE_ARRAY];
} SP_DRVINFO_DETAIL_DATA_W, *PSP_DRVINFO_DETAIL_DATA_W;

// A driver node's install parameters: its rank (lower is better) and flags.
#define DNF_OLDDRIVER 0x00000002
#define DNF_CLASS_DRIVER 0x00000020
#define DNF_COMPATIBLE_DRIVER 0x00000040
#define DNF_OLD_INET_DRIVER 0x00000400
// Marks a driver that must not be chosen, so code that picks from a list by rank has to skip it
// first.
#define DNF_BAD_DRIVER 0x00000800
#define DNF_INF_IS_SIGNED 0x00002000
#define DNF_OEM_F6_INF 0x00004000
#define DNF_BASIC_DRIVER 0x00010000
#define DNF_INSTALLEDDRIVER 0x00040000
// Read for a driver already enumerated, with cbSize set beforehand. Rank is unsigned, and
// comparing ranks makes sense only among drivers matched to the same device.
typedef struct _SP_DRVINSTALL_PARAMS {
    DWORD cbSize;
    DWORD Rank;
    DWORD Flags;
    DWORD_PTR PrivateData;
    DWORD Reserved;
} SP_DRVINSTALL_PARAMS, *PSP_DRVINSTALL_PARAMS;

// SetupCopyOEMInf: the source's media type and the copy style.
#define SPOST_NONE 0
#define SPOST_PATH 1
#define SPOST_URL 2
// If the INF is already in the system's folder, the copy fails with ERROR_FILE_EXISTS, but the
// existing file's name is still returned. This lets a caller look up the installed name.
#define SP_COPY_NOOVERWRITE 0x00000008
#define SP_COPY_OEMINF_CATALOG_ONLY 0x00040000

// File queues: SetupScanFileQueue flags and the callback's notification.
#define SPQ_SCAN_FILE_PRESENCE 0x00000001
#define SPQ_SCAN_FILE_VALIDITY 0x00000002
// Calls the callback for each queued file with SPFILENOTIFY_QUEUESCAN, and Param1 then points to
// the target path. A nonzero return from the callback ends the scan.
#define SPQ_SCAN_USE_CALLBACK 0x00000004
#define SPQ_SCAN_USE_CALLBACKEX 0x00000008
#define SPFILENOTIFY_QUEUESCAN 0x00000011

// Errors of device installation.
#define ERROR_NO_DRIVER_SELECTED (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x203)
#define ERROR_DEVINST_ALREADY_EXISTS (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x207)
#define ERROR_INVALID_CLASS_INSTALLER (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x20D)
// Not a real failure: a class installer returns it to ask for the default handling of the request.
#define ERROR_DI_DO_DEFAULT (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x20E)
#define ERROR_NO_COMPAT_DRIVERS (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x228)
#define ERROR_NO_DEVICE_SELECTED (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x211)
#define ERROR_NO_ASSOCIATED_CLASS (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x200)
#define ERROR_NO_CLASSINSTALL_PARAMS (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x215)
#define ERROR_FILEQUEUE_LOCKED (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x216)
// Device installation calls fail with this in a 32-bit process on 64-bit Windows; the work has to
// be done by a 64-bit program.
#define ERROR_IN_WOW64 (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x235)
#define ERROR_DRIVER_STORE_ADD_FAILED (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | 0x247)

WINSIM_BEGIN_C

HINF WINAPI SetupOpenInfFileW(PCWSTR FileName, PCWSTR InfClass, DWORD InfStyle, PUINT ErrorLine);
VOID WINAPI SetupCloseInfFile(HINF InfHandle);
// A NULL Key matches any line, so the search stops at the first line of the section. The context
// it fills is the starting point for the calls that walk on or read fields.
BOOL WINAPI SetupFindFirstLineW(HINF InfHandle, PCWSTR Section, PCWSTR Key, PINFCONTEXT Context);
// Both arguments may point to the same context, which lets a loop advance in place. It stays
// within the section and returns FALSE after the last line.
BOOL WINAPI SetupFindNextLine(const INFCONTEXT *ContextIn, PINFCONTEXT ContextOut);
// Skips lines whose key differs, so it finds further entries under a repeated key.
BOOL WINAPI SetupFindNextMatchLineW(const INFCONTEXT *ContextIn, PCWSTR Key,
                                    PINFCONTEXT ContextOut);
// Fields count from 1, and index 0 is the line's key. In "Key = a, b", field 2 is "b". Sizes are
// in characters and include the NUL.
BOOL WINAPI SetupGetStringFieldW(const INFCONTEXT *Context, DWORD FieldIndex, PWSTR ReturnBuffer,
                                 DWORD ReturnBufferSize, PDWORD RequiredSize);
BOOL WINAPI SetupGetIntField(const INFCONTEXT *Context, DWORD FieldIndex, PINT IntegerValue);
// Returns the given field and all those after it as one list, each string ended by a NUL and the
// list by another.
BOOL WINAPI SetupGetMultiSzFieldW(const INFCONTEXT *Context, DWORD FieldIndex, PWSTR ReturnBuffer,
                                  DWORD ReturnBufferSize, LPDWORD RequiredSize);
// The line is given either by Context or by handle, section and key; the arguments for the way not
// used are NULL.
BOOL WINAPI SetupGetLineTextW(const INFCONTEXT *Context, HINF InfHandle, PCWSTR Section, PCWSTR Key,
                              PWSTR ReturnBuffer, DWORD ReturnBufferSize, PDWORD RequiredSize);
// Leaves out the key, so "Key = a, b" has 2 fields and valid indexes run from 1 to the count.
DWORD WINAPI SetupGetFieldCount(const INFCONTEXT *Context);

// The set starts empty; a class GUID restricts it to devices of that class, and NULL allows any.
HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID *ClassGuid, HWND hwndParent);
HDEVINFO WINAPI SetupDiCreateDeviceInfoListExW(const GUID *ClassGuid, HWND hwndParent,
                                               PCWSTR MachineName, PVOID Reserved);
// The set is a snapshot: devices that arrive later do not appear. Release it with
// SetupDiDestroyDeviceInfoList on every path, error paths included.
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *ClassGuid, PCWSTR Enumerator, HWND hwndParent,
                                     DWORD Flags);
// When an existing set is passed, the devices found are added to it and the same handle comes
// back, so it must be destroyed once, not twice.
HDEVINFO WINAPI SetupDiGetClassDevsExW(const GUID *ClassGuid, PCWSTR Enumerator, HWND hwndParent,
                                       DWORD Flags, HDEVINFO DeviceInfoSet, PCWSTR MachineName,
                                       PVOID Reserved);
BOOL WINAPI SetupDiOpenDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceInstanceId, HWND hwndParent,
                                   DWORD OpenFlags, PSP_DEVINFO_DATA DeviceInfoData);
// Count MemberIndex up from 0 until the call fails; ERROR_NO_MORE_ITEMS marks the normal end, and
// any other error a real one.
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                  PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiGetDeviceInfoListDetailW(HDEVINFO DeviceInfoSet,
                                            PSP_DEVINFO_LIST_DETAIL_DATA_W DeviceInfoSetDetailData);
// Ends the life of everything obtained from the set, so SP_DEVINFO_DATA and interface elements
// must not be used afterwards.
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
// The size is in characters here, but the registry property calls below count bytes.
BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                        PDWORD RequiredSize);

// Check PropertyRegDataType before using the buffer, since the type varies by property. A device
// that lacks the property fails with ERROR_INVALID_DATA, which is ordinary during enumeration.
BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet,
                                              PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize);
// A NULL buffer with size 0 deletes the property.
BOOL WINAPI SetupDiSetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet,
                                              PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              const BYTE *PropertyBuffer, DWORD PropertyBufferSize);

// With DeviceInfoData NULL the index runs over the interfaces of all devices in the set; otherwise
// only over those of that device.
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// First call it with no detail buffer and size 0: it fails with ERROR_INSUFFICIENT_BUFFER and
// stores the byte count to allocate. Then set cbSize in the new buffer and call again.
// DeviceInfoData, if given, receives the device that owns the interface.
BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData);

// Class names are not unique, so one name can give several GUIDs. Sizes count GUIDs, not bytes.
BOOL WINAPI SetupDiClassGuidsFromNameExW(PCWSTR ClassName, LPGUID ClassGuidList,
                                         DWORD ClassGuidListSize, PDWORD RequiredSize,
                                         PCWSTR MachineName, PVOID Reserved);
BOOL WINAPI SetupDiClassNameFromGuidExW(const GUID *ClassGuid, PWSTR ClassName, DWORD ClassNameSize,
                                        PDWORD RequiredSize, PCWSTR MachineName, PVOID Reserved);
BOOL WINAPI SetupDiBuildClassInfoListExW(DWORD Flags, LPGUID ClassGuidList, DWORD ClassGuidListSize,
                                         PDWORD RequiredSize, PCWSTR MachineName, PVOID Reserved);
BOOL WINAPI SetupDiGetClassDescriptionExW(const GUID *ClassGuid, PWSTR ClassDescription,
                                          DWORD ClassDescriptionSize, PDWORD RequiredSize,
                                          PCWSTR MachineName, PVOID Reserved);
// Failure is INVALID_HANDLE_VALUE, not NULL as a registry key might suggest. The caller closes the
// key with RegCloseKey. A NULL GUID opens the root of all the classes.
HKEY WINAPI SetupDiOpenClassRegKeyExW(const GUID *ClassGuid, REGSAM samDesired, DWORD Flags,
                                      PCWSTR MachineName, PVOID Reserved);
// Opens an existing key only, and a device without a driver may have no software key. Failure is
// again INVALID_HANDLE_VALUE.
HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 DWORD Scope, DWORD HwProfile, DWORD KeyType, REGSAM samDesired);

// Device installation.
BOOL WINAPI SetupDiCreateDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceName,
                                     const GUID *ClassGuid, PCWSTR DeviceDescription,
                                     HWND hwndParent, DWORD CreationFlags,
                                     PSP_DEVINFO_DATA DeviceInfoData);
// Offers the request to co-installers and the class installer, then runs the default handler if
// they leave it. Class install parameters, where the request needs them, must be set on the same
// device first.
BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                      PSP_DEVINFO_DATA DeviceInfoData);
// Copies the block, so a local variable will do. Passing NULL and size 0 clears earlier
// parameters, which keeps them from affecting a later request.
BOOL WINAPI SetupDiSetClassInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                          PSP_CLASSINSTALL_HEADER ClassInstallParams,
                                          DWORD ClassInstallParamsSize);
BOOL WINAPI SetupDiGetClassInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                          PSP_CLASSINSTALL_HEADER ClassInstallParams,
                                          DWORD ClassInstallParamsSize, PDWORD RequiredSize);
BOOL WINAPI SetupDiGetDeviceInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_W DeviceInstallParams);
BOOL WINAPI SetupDiSetDeviceInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_W DeviceInstallParams);
BOOL WINAPI SetupDiGetINFClassW(PCWSTR InfName, LPGUID ClassGuid, PWSTR ClassName,
                                DWORD ClassNameSize, PDWORD RequiredSize);
// Copies the INF under a new name chosen by the system, so the caller needs DestinationInfFileName
// to refer to it later. The component pointer points into that same buffer.
BOOL WINAPI SetupCopyOEMInfW(PCWSTR SourceInfFileName, PCWSTR OEMSourceMediaLocation,
                             DWORD OEMSourceMediaType, DWORD CopyStyle,
                             PWSTR DestinationInfFileName, DWORD DestinationInfFileNameSize,
                             PDWORD RequiredSize, PWSTR *DestinationInfFileNameComponent);
// Returns the previous setting rather than success or failure, so that the caller can restore it.
BOOL WINAPI SetupSetNonInteractiveMode(BOOL NonInteractiveFlag);

// Driver lists.
BOOL WINAPI SetupDiBuildDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                       DWORD DriverType);
// Requires an earlier SetupDiBuildDriverInfoList with the same device and DriverType. The index
// starts at 0 and ends with ERROR_NO_MORE_ITEMS.
BOOL WINAPI SetupDiEnumDriverInfoW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   DWORD DriverType, DWORD MemberIndex,
                                   PSP_DRVINFO_DATA_W DriverInfoData);
BOOL WINAPI SetupDiGetDriverInfoDetailW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PSP_DRVINFO_DATA_W DriverInfoData,
                                        PSP_DRVINFO_DETAIL_DATA_W DriverInfoDetailData,
                                        DWORD DriverInfoDetailDataSize, PDWORD RequiredSize);
BOOL WINAPI SetupDiGetDriverInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DRVINFO_DATA_W DriverInfoData,
                                           PSP_DRVINSTALL_PARAMS DriverInstallParams);
// The selected driver is the one that later install requests use. A NULL DriverInfoData clears the
// selection.
BOOL WINAPI SetupDiSetSelectedDriverW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                      PSP_DRVINFO_DATA_W DriverInfoData);
BOOL WINAPI SetupDiGetSelectedDriverW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                      PSP_DRVINFO_DATA_W DriverInfoData);
BOOL WINAPI SetupDiDestroyDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                         DWORD DriverType);

// File queues.
HSPFILEQ WINAPI SetupOpenFileQueue(void);
// The queue must no longer be attached to a device's install parameters, or closing fails with
// ERROR_FILEQUEUE_LOCKED.
BOOL WINAPI SetupCloseFileQueue(HSPFILEQ QueueHandle);
BOOL WINAPI SetupScanFileQueueW(HSPFILEQ FileQueue, DWORD Flags, HWND Window,
                                PSP_FILE_CALLBACK_W CallbackRoutine, PVOID CallbackContext,
                                PDWORD Result);

WINSIM_END_C

#define SetupOpenInfFile SetupOpenInfFileW
#define SetupFindFirstLine SetupFindFirstLineW
#define SetupFindNextMatchLine SetupFindNextMatchLineW
#define SetupGetStringField SetupGetStringFieldW
#define SetupGetMultiSzField SetupGetMultiSzFieldW
#define SetupGetLineText SetupGetLineTextW
#define SetupDiCreateDeviceInfoListEx SetupDiCreateDeviceInfoListExW
#define SetupDiGetClassDevs SetupDiGetClassDevsW
#define SetupDiGetClassDevsEx SetupDiGetClassDevsExW
#define SetupDiOpenDeviceInfo SetupDiOpenDeviceInfoW
#define SetupDiGetDeviceInfoListDetail SetupDiGetDeviceInfoListDetailW
#define SetupDiGetDeviceInstanceId SetupDiGetDeviceInstanceIdW
#define SetupDiGetDeviceRegistryProperty SetupDiGetDeviceRegistryPropertyW
#define SetupDiSetDeviceRegistryProperty SetupDiSetDeviceRegistryPropertyW
#define SetupDiGetDeviceInterfaceDetail SetupDiGetDeviceInterfaceDetailW
#define SetupDiClassGuidsFromNameEx SetupDiClassGuidsFromNameExW
#define SetupDiClassNameFromGuidEx SetupDiClassNameFromGuidExW
#define SetupDiBuildClassInfoListEx SetupDiBuildClassInfoListExW
#define SetupDiGetClassDescriptionEx SetupDiGetClassDescriptionExW
#define SetupDiOpenClassRegKeyEx SetupDiOpenClassRegKeyExW
#define SetupDiCreateDeviceInfo SetupDiCreateDeviceInfoW
#define SetupDiSetClassInstallParams SetupDiSetClassInstallParamsW
#define SetupDiGetClassInstallParams SetupDiGetClassInstallParamsW
#define SetupDiGetDeviceInstallParams SetupDiGetDeviceInstallParamsW
#define SetupDiSetDeviceInstallParams SetupDiSetDeviceInstallParamsW
#define SetupDiGetINFClass SetupDiGetINFClassW
#define SetupCopyOEMInf SetupCopyOEMInfW
#define SetupDiEnumDriverInfo SetupDiEnumDriverInfoW
#define SetupDiGetDriverInfoDetail SetupDiGetDriverInfoDetailW
#define SetupDiGetDriverInstallParams SetupDiGetDriverInstallParamsW
#define SetupDiSetSelectedDriver SetupDiSetSelectedDriverW
#define SetupDiGetSelectedDriver SetupDiGetSelectedDriverW
#define SetupScanFileQueue SetupScanFileQueueW
typedef SP_DEVINSTALL_PARAMS_W SP_DEVINSTALL_PARAMS;
// Unlike the aliases in processthreadsapi.h, these and the macros above do not depend on UNICODE:
// the unsuffixed names always mean the wide forms.
typedef PSP_DEVINSTALL_PARAMS_W PSP_DEVINSTALL_PARAMS;
typedef SP_DRVINFO_DATA_W SP_DRVINFO_DATA;
typedef PSP_DRVINFO_DATA_W PSP_DRVINFO_DATA;
typedef SP_DRVINFO_DETAIL_DATA_W SP_DRVINFO_DETAIL_DATA;
typedef PSP_DRVINFO_DETAIL_DATA_W PSP_DRVINFO_DETAIL_DATA;
typedef PSP_FILE_CALLBACK_W PSP_FILE_CALLBACK;
typedef SP_DEVICE_INTERFACE_DETAIL_DATA_W SP_DEVICE_INTERFACE_DETAIL_DATA;
typedef PSP_DEVICE_INTERFACE_DETAIL_DATA_W PSP_DEVICE_INTERFACE_DETAIL_DATA;
typedef SP_DEVINFO_LIST_DETAIL_DATA_W SP_DEVINFO_LIST_DETAIL_DATA;
