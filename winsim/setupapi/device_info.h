// Device information sets: what an HDEVINFO holds.
#pragma once

#include "devices.h"
#include "driver_store.h"

#include <cfgmgr32.h>
#include <setupapi.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace winsim::setupapi {

// What device installation keeps for a device of a set, or for the set itself.
struct InstallState {
    SP_DEVINSTALL_PARAMS_W Params = Fresh();
    static SP_DEVINSTALL_PARAMS_W Fresh() {
        SP_DEVINSTALL_PARAMS_W params{};
        params.cbSize = sizeof params;
        return params;
    }
    std::vector<BYTE> ClassInstallParams; // as last set, header first; empty when none
};

// A driver node of a device's driver list. `Id` is what a caller's SP_DRVINFO_DATA.Reserved
// holds: unique for the machine's life, so data of a destroyed list is refused.
struct DriverEntry {
    ULONG_PTR Id;
    store::DriverNode Node;
    DWORD Flags; // DNF_*
};
struct DriverList {
    bool Built = false;
    std::vector<DriverEntry> Entries;
};

struct Element {
    std::u16string InstanceId;
    cm::KeyRef Key; // the device's Enum key
    GUID ClassGuid; // GUID_NULL when the device has no class
    DEVINST DevInst;
    InstallState Install;
    // False while a device created in the set waits for DIF_REGISTERDEVICE: it goes with the
    // set unless it is registered.
    bool Registered = true;
    DriverList ClassDrivers, CompatDrivers;
    std::optional<DriverEntry> Selected; // a copy: it stays selected while its list lives
    DWORD SelectedType = SPDIT_NODRIVER; // the list it was selected from
};

// An interface a program has enumerated through the set.
struct InterfaceElement {
    GUID Class;
    std::u16string Path;
    const Element *Device;
};

struct DeviceInfoSet {
    std::optional<GUID> ClassGuid;
    InstallState Install;               // for calls that name no device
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
// The install state a call names: the device's, or the set's for a null SP_DEVINFO_DATA; null
// with the error set (a stale handle or device included).
InstallState *InstallStateOf(HDEVINFO handle, PSP_DEVINFO_DATA data);
// Adds a device to the set, or finds it there; the element.
Element &AddElement(DeviceInfoSet &set, const RegisteredDevice &device);

} // namespace winsim::setupapi
