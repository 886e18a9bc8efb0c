// SetupAPI's contract with the machine (winsim/machine), the one layer above it: what the
// machine calls to boot SetupAPI, stage the package of a model it adds, and check at shutdown
// that programs gave back their handles. Nothing else of SetupAPI is reached from outside it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>

namespace winsim::setupapi {

// At every boot: the inbox setup classes (kept when the registry has them), fresh instance
// handles, and setupapi.dll and cfgmgr32.dll loadable by name.
void Boot();

// What programs have not given back: device information sets, machine, logical configuration
// and resource descriptor handles, INF files and file queues. The machine checks them at
// shutdown.
size_t LiveDeviceInfoSets();
size_t LiveConfigHandles();
size_t LiveInfFiles();
size_t LiveFileQueues();

} // namespace winsim::setupapi

namespace winsim::setupapi::store {

// Stages the package at a full Windows path: the path of its copy in the INF folder, the same
// one again for a byte-identical INF. Nullopt with the error when the INF or a file it lists
// cannot be read. Callers check the caller's rights.
std::optional<std::u16string> Stage(const std::u16string &infPath, DWORD *error);

} // namespace winsim::setupapi::store
