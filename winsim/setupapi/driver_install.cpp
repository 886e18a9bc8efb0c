// The default handlers that put a driver on a device: registering a device created in a set,
// choosing its best driver, installing it and queueing its files.
#include "class_installer.h"

namespace winsim::setupapi {

// PLACEHOLDER until device installation is built.
BOOL RegisterDevice(DeviceInfoSet &, Element &) {
    return Fail(ERROR_DI_DO_DEFAULT, FALSE);
}

// PLACEHOLDER until device installation is built.
BOOL SelectBestCompatDriver(DeviceInfoSet &, Element &) {
    return Fail(ERROR_DI_DO_DEFAULT, FALSE);
}

// PLACEHOLDER until device installation is built.
BOOL InstallDevice(DeviceInfoSet &, Element &) {
    return Fail(ERROR_DI_DO_DEFAULT, FALSE);
}

// PLACEHOLDER until device installation is built.
BOOL InstallDeviceFiles(DeviceInfoSet &, Element &) {
    return Fail(ERROR_DI_DO_DEFAULT, FALSE);
}

} // namespace winsim::setupapi
