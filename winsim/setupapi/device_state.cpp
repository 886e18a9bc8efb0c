// The default handlers that change a device's state: DIF_PROPERTYCHANGE and DIF_REMOVE.
#include "class_installer.h"

namespace winsim::setupapi {

// PLACEHOLDER until the device state install functions are built.
BOOL ChangeDeviceState(DeviceInfoSet &, Element &) {
    return Fail(ERROR_DI_DO_DEFAULT, FALSE);
}

// PLACEHOLDER until the device state install functions are built.
BOOL RemoveDevice(DeviceInfoSet &, Element &) {
    return Fail(ERROR_DI_DO_DEFAULT, FALSE);
}

} // namespace winsim::setupapi
