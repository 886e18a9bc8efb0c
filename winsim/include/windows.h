// What Windows programs include for the Win32 calls.
#pragma once

#include <winerror.h>
#include <winnt.h>
#include <winbase.h>
#include <synchapi.h>
#include <winnls.h>
#include <libloaderapi.h>
#include <fileapi.h>
#include <processenv.h>
#include <processthreadsapi.h>
#include <sysinfoapi.h>
#include <securitybaseapi.h>
#include <winreg.h>
#include <winsvc.h>
#include <wincon.h>
#include <winuser.h>
#include <shellapi.h>
