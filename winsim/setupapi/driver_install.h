// Installing a driver node of a staged package on a device: its files copied, its service
// created, its class, driver key and device key written, as SetupAPI's default device
// installation does. The device's stack is not touched; callers restart it.
#pragma once

#include "driver_store.h"

namespace winsim::setupapi {

// A file an install section copies: from the package's folder to a full Windows path.
struct FileCopy {
    std::filesystem::path Source;
    std::u16string Target;
};
// The files the install section's CopyFiles directives name (inf_install.cpp).
std::vector<FileCopy> QueuedFiles(const store::Package &package, const inf::Section &section);
// Copies the files to their targets; ERROR_SUCCESS, or why one could not be copied.
DWORD CopyFiles(const std::vector<FileCopy> &copies);
// The class key of the package's class, made from its [ClassInstall32] when the machine has none.
DWORD InstallClass(const store::Package &package);
// Copies the section's files and carries out its registry directives on the driver key, its .HW
// section's on the device key, and its .Services section's AddService lines; *service is the
// service the section associates with the device (empty when none).
DWORD CarryOutInstallSection(const store::Package &package, const inf::Section &section,
                             const std::u16string &driverKey, const std::u16string &deviceKey,
                             std::u16string *service);

// ERROR_SUCCESS, or why nothing usable was installed.
DWORD InstallDriverNode(const store::DriverNode &node, const std::u16string &instanceId);

// Restarts a present device so that its stack is built again with the driver its Enum key now
// names; false when a driver vetoed taking the stack down (the new driver then comes with the
// next restart of the computer). A device no longer present needs nothing.
bool RestartWithNewDriver(const std::u16string &instanceId);

// The best driver the store offers a device with these IDs; nullopt when none.
std::optional<store::DriverNode> BestStoreDriver(const std::vector<std::u16string> &hardwareIds,
                                                 const std::vector<std::u16string> &compatibleIds);

// The driver node a device has installed, as its driver key records it; nullopt when none.
std::optional<store::DriverNode> InstalledDriver(const std::u16string &instanceId);

// At boot: Plug and Play installs new devices from the store.
void BootDeviceInstallation();
// At boot: newdev.dll loadable by name, and interactive mode again (newdev.cpp).
void BootNewDev();

} // namespace winsim::setupapi
