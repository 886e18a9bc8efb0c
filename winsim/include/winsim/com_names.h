// The COM name database: which COMn names are taken. Windows keeps it as the ComDB bitmap under
// Control\COM Name Arbiter (bit n-1 for COMn), claimed by the ports' installers and kept across
// restarts; the real serial port model and the port function driver stand-in name their ports
// through it.
#pragma once

#include <cstdint>

namespace winsim {

constexpr uint32_t kComNumbersArbitrated = 256;

// Claims COM<preferred> when it is free, otherwise the next free number above it, wrapping
// round (preferred 0: the lowest free number). Returns the number claimed, or 0 when every number
// is taken.
uint32_t ClaimComNumber(uint32_t preferred);
// Claims exactly COM<number>: false when it is taken or out of range.
bool ClaimComNumberExactly(uint32_t number);
void ReleaseComNumber(uint32_t number);
bool IsComNumberClaimed(uint32_t number);

} // namespace winsim
