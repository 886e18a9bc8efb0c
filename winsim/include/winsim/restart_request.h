// A restart or shutdown a program asked for with ExitWindowsEx: the Win32 layer records it, the
// machine reports and carries it out.
#pragma once

#include <cstdint>

namespace winsim {

struct RestartRequest {
    uint32_t Flags;  // EWX_*
    uint32_t Reason; // SHTDN_REASON_*
};

} // namespace winsim
