// What Windows programs include for the Win32 calls.
#pragma once

#include <winerror.h>
#include <winnt.h>
#include <winbase.h>
