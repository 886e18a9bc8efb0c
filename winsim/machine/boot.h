// The machine's boot and shutdown, shared by its first boot, its restart and its end.
#pragma once

#include <string>

namespace winsim {

// Brings up what a booting system starts: the volatile keys, Plug and Play.
void BootSystem();
// Ends the programs and removes every device, unloading the drivers, with the shutdown checks
// (no handle, IRP, device or driver left).
void ShutDownSystem();

// The driver bindings made until the driver store exists: kept by the machine across restarts
// (restart.cpp), as the store would keep them on the disk.
void RememberBinding(const std::u16string &id, const std::u16string &service);
void ForgetBindings();

} // namespace winsim
