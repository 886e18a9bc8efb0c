// The installation engine on the simulated PC: the package installed from C:\Wrenlink at boot
// as Setup installs it, and `engine`, which runs any engine command line there.
#pragma once

#include "script.h"

#include <machine/machine.h>

#include <filesystem>
#include <optional>
#include <string>

namespace wrensim {

// The files of the package, which the package folder must hold.
extern const char *const kPackageFiles[4];

// Places the package's files (with this Kestrel.sys) at C:\Wrenlink, as a person copies them
// there, and says what the folder holds.
void PlacePackage(winsim::Machine &machine, const std::filesystem::path &package,
                  const std::filesystem::path &kestrelImage);

// Places the package folder, stages Plover.inf and runs
// the engine's `install kestrel.inf root\kestrel` there, printing what it says; the bus's
// instance path, or nullopt when the install failed.
std::optional<std::u16string> InstallPackage(winsim::Machine &machine,
                                             const std::filesystem::path &package,
                                             const std::filesystem::path &kestrelImage);

// `engine ARG...`: what the engine printed, its text and result; false when the result is a
// failure.
bool RunEngine(const Command &command, winsim::Machine &machine);

} // namespace wrensim
