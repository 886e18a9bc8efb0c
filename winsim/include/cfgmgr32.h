// The configuration manager's calls programs use to find devices and their interfaces.
#pragma once

#include <windows.h>

typedef DWORD CONFIGRET;
typedef DWORD DEVINST, *PDEVINST;
typedef WCHAR *DEVINSTID_W;

#define CR_SUCCESS 0x00000000
#define CR_OUT_OF_MEMORY 0x00000002
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_INVALID_DEVNODE 0x00000005
#define CR_INVALID_DEVICE_ID 0x0000001E
#define CR_NO_SUCH_DEVNODE 0x0000000D
#define CR_BUFFER_SMALL 0x0000001A
#define CR_NO_SUCH_DEVICE_INTERFACE 0x00000037
#define CR_INVALID_DATA 0x0000001F

// Problem codes of device nodes.
#define CM_PROB_FAILED_START 0x0000000A
#define CM_PROB_DISABLED 0x00000016
#define CM_PROB_FAILED_INSTALL 0x0000001C
#define CM_PROB_FAILED_ADD 0x0000001F
#define CM_PROB_DRIVER_FAILED_LOAD 0x00000027

#define CM_GET_DEVICE_INTERFACE_LIST_PRESENT 0x00000000
#define CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES 0x00000001

WINSIM_BEGIN_C

CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid,
                                             DEVINSTID_W pDeviceID, ULONG ulFlags);
CONFIGRET CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                        PWCHAR Buffer, ULONG BufferLen, ULONG ulFlags);

WINSIM_END_C
