// What the default install handlers use of a device's driver lists (driver_lists.cpp).
#pragma once

#include "device_info.h"

namespace winsim::setupapi {

// Builds the device's class (SPDIT_CLASSDRIVER) or compatible (SPDIT_COMPATDRIVER) driver
// list, unless it is built already; false with the error set. `caller` is the calling image's
// address, for what is unmodelled (null when not known).
bool BuildDriverList(Element &element, DWORD type, const void *caller);
// The node of the device's lists a caller's SP_DRVINFO_DATA stands for; null with the error set
// (ERROR_INVALID_PARAMETER for one of a list since destroyed).
const DriverEntry *FindDriver(Element &element, const SP_DRVINFO_DATA_W *data);
void SelectDriver(Element &element, const DriverEntry &entry, DWORD type);

} // namespace winsim::setupapi
