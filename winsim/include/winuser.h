// The window station's services to programs: ending the session, restarting the system.
#pragma once

#include <winbase.h>
#include <reason.h>

#define EWX_LOGOFF 0x00000000
#define EWX_SHUTDOWN 0x00000001
#define EWX_REBOOT 0x00000002
#define EWX_FORCE 0x00000004
#define EWX_POWEROFF 0x00000008
#define EWX_FORCEIFHUNG 0x00000010
#define EWX_QUICKRESOLVE 0x00000020
#define EWX_RESTARTAPPS 0x00000040
#define EWX_HYBRID_SHUTDOWN 0x00400000
#define EWX_BOOTOPTIONS 0x01000000

WINSIM_BEGIN_C

BOOL WINAPI ExitWindowsEx(UINT uFlags, DWORD dwReason);

WINSIM_END_C
