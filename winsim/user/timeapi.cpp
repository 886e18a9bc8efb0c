// timeBeginPeriod and timeEndPeriod: a program's requests for a finer clock, counted per period;
// the finest still requested (by any program or driver) sets the machine's timer resolution.
#include "win32.h"

#include <timeapi.h>

extern "C" {

MMRESULT WINAPI timeBeginPeriod(UINT uPeriod) {
    return winsim::ke::BeginProgramPeriod(uPeriod) ? TIMERR_NOERROR : TIMERR_NOCANDO;
}

MMRESULT WINAPI timeEndPeriod(UINT uPeriod) {
    return winsim::ke::EndProgramPeriod(uPeriod) ? TIMERR_NOERROR : TIMERR_NOCANDO;
}

} // extern "C"
