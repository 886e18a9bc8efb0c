// `check-clean`: what of the Kestrel package is still on the simulated PC.
#pragma once

#include <machine/machine.h>

namespace wrensim {

// Lists the package's devices, driver files, bus interfaces, services and staged INFs still on
// the PC; false when a device, a driver file or a bus interface is left. Services and staged
// INFs are listed only: Windows keeps them when a package's devices are removed.
bool CheckClean(winsim::Machine &machine);

} // namespace wrensim
