// What SetupDiCallClassInstaller does for each install function. No setup class on the machine
// has a class installer or co-installers of its own, so every call runs SetupAPI's default
// handler. Each returns as the API does: FALSE with the thread's last error set.
#pragma once

#include "device_info.h"

namespace winsim::setupapi {

BOOL ChangeDeviceState(DeviceInfoSet &set, Element &element);      // DIF_PROPERTYCHANGE
BOOL RemoveDevice(DeviceInfoSet &set, Element &element);           // DIF_REMOVE
BOOL RegisterDevice(DeviceInfoSet &set, Element &element);         // DIF_REGISTERDEVICE
BOOL SelectBestCompatDriver(DeviceInfoSet &set, Element &element); // DIF_SELECTBESTCOMPATDRV
BOOL InstallDevice(DeviceInfoSet &set, Element &element);          // DIF_INSTALLDEVICE
BOOL InstallDeviceFiles(DeviceInfoSet &set, Element &element);     // DIF_INSTALLDEVICEFILES

// The class install parameters last set for the device, when they are for this function and
// of this size; null (with ERROR_NO_CLASSINSTALL_PARAMS set) otherwise.
template <typename Params>
const Params *ClassInstallParamsOf(const Element &element, DI_FUNCTION function) {
    const auto &bytes = element.Install.ClassInstallParams;
    if (bytes.size() != sizeof(Params) ||
        reinterpret_cast<const SP_CLASSINSTALL_HEADER *>(bytes.data())->InstallFunction != function)
        return Fail(ERROR_NO_CLASSINSTALL_PARAMS, static_cast<const Params *>(nullptr));
    return reinterpret_cast<const Params *>(bytes.data());
}

} // namespace winsim::setupapi
