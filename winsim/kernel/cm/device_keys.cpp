// The registry keys Plug and Play keeps for a device, opened for its drivers: the hardware key
// (Enum\<instance>\Device Parameters) and the software key (Control\Class\{class}\NNNN).
#include <kernel/contract/keys.h>

#include <kernel/contract/ke.h>
#include <kernel/contract/pnp.h>

#include <winsim/departures.h>

#include <devpkey.h>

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

// Unified device properties, kept where SetupAPI reads the same properties: the values of the
// device's Enum key. The texts a serial port's drivers read and set are modelled.
namespace {

const char16_t *EnumValueOf(const DEVPROPKEY *key, bool settable) {
    struct Row {
        const DEVPROPKEY *Key;
        const char16_t *Value;
        bool Settable;
    };
    static const Row kRows[] = {{&DEVPKEY_Device_FriendlyName, u"FriendlyName", true},
                                {&DEVPKEY_Device_DeviceDesc, u"DeviceDesc", false}};
    for (const Row &row : kRows)
        if (IsEqualGUID(row.Key->fmtid, key->fmtid) && row.Key->pid == key->pid &&
            (row.Settable || !settable))
            return row.Value;
    return nullptr;
}

} // namespace

extern "C" NTSTATUS IoSetDevicePropertyData(PDEVICE_OBJECT Pdo, const DEVPROPKEY *PropertyKey,
                                            LCID Lcid, ULONG Flags, DEVPROPTYPE Type, ULONG Size,
                                            PVOID Data) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "IoSetDevicePropertyData");
    if (PropertyKey == nullptr || Lcid != 0 || (Flags & ~PLUGPLAY_PROPERTY_PERSISTENT))
        return STATUS_INVALID_PARAMETER;
    std::u16string instance = winsim::pnp::InstancePathOfPdo(Pdo);
    if (instance.empty())
        return STATUS_INVALID_DEVICE_REQUEST;
    const char16_t *value = EnumValueOf(PropertyKey, true);
    if (value == nullptr) {
        winsim::Unmodelled("IoSetDevicePropertyData", "a property other than the friendly name",
                           __builtin_return_address(0));
        return STATUS_NOT_SUPPORTED;
    }
    std::u16string key = std::u16string(winsim::cm::kEnumKey) + u"\\" + instance;
    auto &registry = winsim::cm::MachineRegistry();
    if (Type == DEVPROP_TYPE_EMPTY && Size == 0) { // deletes the property
        registry.DeleteValue(key, value);
        return STATUS_SUCCESS;
    }
    // A string: UTF-16 with its NUL, in whole characters.
    if (Type != DEVPROP_TYPE_STRING || Data == nullptr || Size < sizeof(WCHAR) ||
        Size % sizeof(WCHAR) != 0)
        return STATUS_INVALID_PARAMETER;
    const auto *text = static_cast<const char16_t *>(Data);
    size_t length = Size / sizeof(WCHAR);
    if (text[length - 1] != 0)
        return STATUS_INVALID_PARAMETER;
    registry.SetValue(key, value, winsim::cm::Value::String(std::u16string(text, length - 1)));
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS IoGetDevicePropertyData(PDEVICE_OBJECT Pdo, const DEVPROPKEY *PropertyKey,
                                            LCID Lcid, ULONG Flags, ULONG Size, PVOID Data,
                                            PULONG RequiredSize, PDEVPROPTYPE Type) {
    winsim::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDevicePropertyData");
    if (PropertyKey == nullptr || Lcid != 0 || Flags != 0 || RequiredSize == nullptr ||
        Type == nullptr || (Data == nullptr && Size != 0))
        return STATUS_INVALID_PARAMETER;
    std::u16string instance = winsim::pnp::InstancePathOfPdo(Pdo);
    if (instance.empty())
        return STATUS_INVALID_DEVICE_REQUEST;
    const char16_t *value = EnumValueOf(PropertyKey, false);
    if (value == nullptr) {
        winsim::Unmodelled("IoGetDevicePropertyData",
                           "a property other than the friendly name and the description",
                           __builtin_return_address(0));
        return STATUS_NOT_SUPPORTED;
    }
    std::u16string key = std::u16string(winsim::cm::kEnumKey) + u"\\" + instance;
    auto stored = winsim::cm::MachineRegistry().GetValue(key, value);
    std::optional<std::u16string> text = stored ? stored->AsString() : std::nullopt;
    if (!text) {
        *Type = DEVPROP_TYPE_EMPTY;
        *RequiredSize = 0;
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    ULONG needed = static_cast<ULONG>((text->size() + 1) * sizeof(WCHAR));
    *Type = DEVPROP_TYPE_STRING;
    *RequiredSize = needed;
    if (Size < needed)
        return STATUS_BUFFER_TOO_SMALL;
    __builtin_memcpy(Data, text->c_str(), needed);
    return STATUS_SUCCESS;
}
