// Device interfaces through a device information set: enumerated per device and class, and the
// path a program opens.
#include "device_info.h"
#include "devices.h"

#include <kernel/contract/pnp.h>

#include <text/case.h>

#include <cstddef>
#include <cstring>

using namespace winsim::setupapi;

extern "C" {

// Turns a position among a set's interfaces of one class into an interface, and that interface
// into the path a program opens. The two calls work in that order and share the set's Interfaces
// and InterfaceAddresses: enumeration adds an element there and hands its address out in Reserved,
// and the detail call accepts only an address recorded in the set before using it as a pointer.
// The addresses of elements therefore have to stay valid for as long as the set holds them.
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    auto *set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    // Null means all devices of the set; otherwise the loop below compares addresses, so this must
    // point into set->Elements.
    const Element *only = nullptr;
    if (DeviceInfoData != nullptr && (only = ElementOf(set, DeviceInfoData)) == nullptr)
        return FALSE;
    if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    auto records = winsim::pnp::ListInterfaces();
    // Counts matches across all devices and starts again at 0 on each call. With MemberIndex 1,
    // the first match sees 0 and is passed over, the second sees 1 and is returned.
    DWORD index = 0;
    // The set's devices in order, each with its interfaces of the class.
    for (const Element &device : set->Elements) {
        if (only != nullptr && only != &device)
            continue;
        for (const auto &r : records) {
            if (std::memcmp(&r.Class, InterfaceClassGuid, sizeof(GUID)) != 0 ||
                !winsim::text::EqualNoCase(r.InstancePath, device.InstanceId) ||
                (set->PresentInterfacesOnly && !r.Published))
                continue;
            if (index++ != MemberIndex)
                continue;
            // Enumerating the same interface again reuses its element, so repeated calls neither
            // grow the set nor change the address handed out.
            InterfaceElement *found = nullptr;
            for (auto &i : set->Interfaces)
                if (i.Device == &device && winsim::text::EqualNoCase(i.Path, r.Path))
                    found = &i;
            if (found == nullptr) {
                found = &set->Interfaces.emplace_back(InterfaceElement{r.Class, r.Path, &device});
                set->InterfaceAddresses.insert(reinterpret_cast<ULONG_PTR>(found));
            }
            DeviceInterfaceData->InterfaceClassGuid = r.Class;
            DeviceInterfaceData->Flags = r.Published ? SPINT_ACTIVE : 0;
            DeviceInterfaceData->Reserved = reinterpret_cast<ULONG_PTR>(found);
            return TRUE;
        }
    }
    return Fail(ERROR_NO_MORE_ITEMS, FALSE);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData) {
    auto *set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    if (DeviceInterfaceData == nullptr ||
        DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        !set->InterfaceAddresses.count(DeviceInterfaceData->Reserved))
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    const auto *found = reinterpret_cast<const InterfaceElement *>(DeviceInterfaceData->Reserved);
    // In bytes, with the terminator. The offset of DevicePath is used because sizeof also counts
    // the array's first unit and padding: a path of 10 units needs 4 + 11 * 2 = 26.
    DWORD size = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                    (found->Path.size() + 1) * sizeof(WCHAR));
    // Written before the buffer is judged, so a call with a null buffer and size 0 learns the size
    // even though it ends in ERROR_INSUFFICIENT_BUFFER.
    if (RequiredSize != nullptr)
        *RequiredSize = size;
    if (DeviceInterfaceDetailData == nullptr) {
        if (DeviceInterfaceDetailDataSize != 0)
            return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    } else if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    }
    // Also filled in when the buffer then proves too small.
    if (DeviceInfoData != nullptr)
        Describe(*found->Device, DeviceInfoData);
    if (DeviceInterfaceDetailData == nullptr || DeviceInterfaceDetailDataSize < size)
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    std::memcpy(DeviceInterfaceDetailData->DevicePath, found->Path.c_str(),
                (found->Path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

} // extern "C"
