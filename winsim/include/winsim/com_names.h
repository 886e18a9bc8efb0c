// The COM name database: which COMn names are taken. Windows keeps it as the ComDB bitmap under
// Control\COM Name Arbiter (bit n-1 for COMn), claimed by the ports' installers and kept across
// restarts; the real serial port model and the port function driver stand-in name their ports
// through it.
#pragma once

#include <cstdint>

namespace winsim {

// The database starts with 256 names and grows, as Windows' does, by 1,024 names at a time up to
// 4,096 when every name it holds is taken, or to hold a number asked for beyond its end.
constexpr uint32_t kComNumbersFirst = 256;
constexpr uint32_t kComNumbersStep = 1024;
constexpr uint32_t kComNumbersArbitrated = 4096;

// Claims COM<preferred> when it is free, otherwise the next free number above it, wrapping
// round (preferred 0: the lowest free number). Returns the number claimed, or 0 when every one of
// the 4,096 names is taken.
uint32_t ClaimComNumber(uint32_t preferred);
// Claims exactly COM<number>: false when it is taken or out of range.
bool ClaimComNumberExactly(uint32_t number);
void ReleaseComNumber(uint32_t number);
bool IsComNumberClaimed(uint32_t number);

} // namespace winsim
