// Device information sets: what an HDEVINFO holds.
#pragma once

#include "devices.h"

#include <cfgmgr32.h>
#include <setupapi.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

namespace winsim::setupapi {

struct Element {
    std::u16string InstanceId;
    cm::KeyRef Key; // the device's Enum key
    GUID ClassGuid; // GUID_NULL when the device has no class
    DEVINST DevInst;
};

// An interface a program has enumerated through the set.
struct InterfaceElement {
    GUID Class;
    std::u16string Path;
    const Element *Device;
};

struct DeviceInfoSet {
    std::optional<GUID> ClassGuid;
    bool PresentInterfacesOnly = false; // made with DIGCF_DEVICEINTERFACE | DIGCF_PRESENT
    std::deque<InterfaceElement> Interfaces;
    std::unordered_set<ULONG_PTR> InterfaceAddresses;
    std::deque<Element> Elements; // stable addresses: SP_DEVINFO_DATA.Reserved points at one
    std::unordered_set<ULONG_PTR> Addresses; // of the elements, to check a caller's Reserved
};

// The set behind a handle, or null with ERROR_INVALID_HANDLE set.
DeviceInfoSet *SetOf(HDEVINFO handle);
// The element a caller's SP_DEVINFO_DATA stands for in that set, or null with the error set
// (ERROR_INVALID_USER_BUFFER for a wrong cbSize, ERROR_INVALID_PARAMETER for another set's).
Element *ElementOf(DeviceInfoSet *set, PSP_DEVINFO_DATA data);
// Fills a caller's SP_DEVINFO_DATA for an element.
void Describe(const Element &element, PSP_DEVINFO_DATA data);
// Adds a device to the set, or finds it there; the element.
Element &AddElement(DeviceInfoSet &set, const RegisteredDevice &device);

} // namespace winsim::setupapi
