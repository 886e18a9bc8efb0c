// The registry keys Plug and Play keeps for a device, opened for its drivers: the hardware key
// (Enum\<instance>\Device Parameters) and the software key (Control\Class\{class}\NNNN).
#include "keys.h"

#include "../ke.h"
#include "../pnp/pnp.h"

#include <winsim/departures.h>

namespace {

NTSTATUS CreateKeyHandle(const std::u16string &path, ACCESS_MASK access, PHANDLE handle) {
    std::u16string name = winsim::cm::KernelName(path);
    UNICODE_STRING counted;
    counted.Buffer = reinterpret_cast<PWSTR>(name.data());
    counted.Length = counted.MaximumLength = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    OBJECT_ATTRIBUTES attributes;
    // Always a kernel handle, whoever's context the driver runs in.
    InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    return ZwCreateKey(handle, access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}

} // namespace

extern "C" NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                            ACCESS_MASK DesiredAccess, PHANDLE DeviceRegKey) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey");
    if (DeviceRegKey == nullptr)
        return STATUS_INVALID_PARAMETER;
    ULONG which = DevInstKeyType & ~PLUGPLAY_REGKEY_CURRENT_HWPROFILE;
    if (which != PLUGPLAY_REGKEY_DEVICE && which != PLUGPLAY_REGKEY_DRIVER)
        return STATUS_INVALID_PARAMETER;
    // Only a PDO Plug and Play has been told about (and has asked who it is) has keys.
    std::u16string instance = winsim::pnp::InstancePathOfPdo(DeviceObject);
    if (instance.empty())
        return STATUS_INVALID_DEVICE_REQUEST;
    if (DevInstKeyType & PLUGPLAY_REGKEY_CURRENT_HWPROFILE) {
        winsim::Unmodelled("IoOpenDeviceRegistryKey",
                           "PLUGPLAY_REGKEY_CURRENT_HWPROFILE (there are no hardware profiles)",
                           __builtin_return_address(0));
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string path;
    if (which == PLUGPLAY_REGKEY_DEVICE) {
        path = std::u16string(winsim::cm::kEnumKey) + u"\\" + instance + u"\\Device Parameters";
    } else {
        NTSTATUS status = winsim::cm::MachineRegistry().DeviceSoftwareKey(instance, &path);
        if (!NT_SUCCESS(status))
            return status;
    }
    return CreateKeyHandle(path, DesiredAccess, DeviceRegKey);
}
