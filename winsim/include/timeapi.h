// The multimedia timer calls: programs ask for a finer system clock.
#pragma once

#include <winnt.h>

typedef UINT MMRESULT;

#define TIMERR_BASE 96
#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO (TIMERR_BASE + 1)

WINSIM_BEGIN_C

MMRESULT WINAPI timeBeginPeriod(UINT uPeriod);
MMRESULT WINAPI timeEndPeriod(UINT uPeriod);

WINSIM_END_C
