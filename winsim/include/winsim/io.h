// What tests and the machine use to control and inspect winsim's I/O manager. Drivers never
// include this: they see only the Windows headers.
#pragma once

#include <wdm.h>

#include <string>

namespace winsim::io {

// Security stored for a device class, as the class key's Security value: IoCreateDeviceSecure
// gives it precedence over the driver's default. An empty string removes it.
void SetClassSecurity(const GUID &classGuid, const std::u16string &sddl);

// Waits until the drivers the system unloads by itself, once their last device is gone, are
// unloaded.
void WaitForDriverUnloads();

// Objects not yet freed (shutdown leak checks): driver objects (loaded, or unloaded but still
// held by a device), device objects (deleted ones still referenced included) and file objects.
size_t LiveDriverObjects();
size_t LiveDeviceObjects();
size_t LiveFileObjects();

} // namespace winsim::io
