// The driver update routine of newdev.dll.
#pragma once

#include <windows.h>

// Declares the call that installs an INF's driver on the present devices matching a hardware ID,
// with the flags that steer it and its plain-name mapping.
#define INSTALLFLAG_FORCE 0x00000001
#define INSTALLFLAG_READONLY 0x00000002
#define INSTALLFLAG_NONINTERACTIVE 0x00000004

WINSIM_BEGIN_C

BOOL WINAPI UpdateDriverForPlugAndPlayDevicesW(HWND hwndParent, LPCWSTR HardwareId,
                                               LPCWSTR FullInfPath, DWORD InstallFlags,
                                               PBOOL bRebootRequired);

WINSIM_END_C

#define UpdateDriverForPlugAndPlayDevices UpdateDriverForPlugAndPlayDevicesW
