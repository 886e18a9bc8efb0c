// What the device models share: a device named with the lowest free number, as Windows' serial
// drivers number theirs (\Device\Serial0, \Device\Serial1, ...), and the COM name a port
// publishes under it.
#pragma once

#include <ntddk.h>
#include <ntddser.h>
#include <ntstrsafe.h>

namespace winsim::devices {

constexpr ULONG kMostNumberedDevices = 100000;

// For a model that makes thousands of devices: the lowest number that may be free (every number
// below it is taken) in the low half, and in the high half a count of numbers given back, so
// that a hint found before a number was given back is never stored after it.
struct DeviceNumbers {
    volatile LONG64 State;
};

// Creates `<prefix><n>` for the lowest n not taken; its name lands in `name`. With `numbers`,
// the search starts at its hint instead of 0.
inline NTSTATUS CreateNumberedDevice(PDRIVER_OBJECT driver, PCWSTR prefix, ULONG extensionSize,
                                     BOOLEAN exclusive, PWCHAR name, size_t nameBytes,
                                     PDEVICE_OBJECT *device, DeviceNumbers *numbers = nullptr) {
    LONG64 seen = numbers ? InterlockedCompareExchange64(&numbers->State, 0, 0) : 0;
    ULONG n = static_cast<ULONG>(seen & 0xFFFFFFFF);
    NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
    for (; n < kMostNumberedDevices; ++n) {
        RtlStringCbPrintfW(name, nameBytes, L"%ws%lu", prefix, n);
        UNICODE_STRING deviceName;
        RtlInitUnicodeString(&deviceName, name);
        status = IoCreateDevice(driver, extensionSize, &deviceName, FILE_DEVICE_SERIAL_PORT,
                                FILE_DEVICE_SECURE_OPEN, exclusive, device);
        if (status != STATUS_OBJECT_NAME_COLLISION)
            break;
    }
    if (numbers && NT_SUCCESS(status))
        InterlockedCompareExchange64(&numbers->State, (seen & ~0xFFFFFFFFll) | (n + 1), seen);
    return status;
}

// The number of a device named `<prefix><n>` is free again.
inline VOID NumberedDeviceDeleted(DeviceNumbers *numbers, PCWSTR name, PCWSTR prefix) {
    size_t skip = 0;
    while (prefix[skip] != 0 && name[skip] == prefix[skip])
        ++skip;
    ULONG n = 0;
    for (PCWSTR p = name + skip; *p >= L'0' && *p <= L'9' && n < kMostNumberedDevices; ++p)
        n = n * 10 + (*p - L'0');
    for (;;) {
        LONG64 seen = InterlockedCompareExchange64(&numbers->State, 0, 0);
        ULONG lowest = static_cast<ULONG>(seen & 0xFFFFFFFF);
        LONG64 next = ((seen >> 32) + 1) << 32 | (n < lowest ? n : lowest);
        if (InterlockedCompareExchange64(&numbers->State, next, seen) == seen)
            return;
    }
}

// Publishes the port's COM name portName for the device named deviceName, as Windows' serial port
// drivers do: the DOS name \DosDevices\<portName> (its name lands in linkName), the SERIALCOMM
// entry, and the COM port interface on pdo, registered at the first publication and enabled at
// each. Nothing is left when it fails; the interface's name is the caller's to free with the
// device.
inline NTSTATUS PublishComName(PDEVICE_OBJECT pdo, PCWSTR deviceName, PCWSTR portName,
                               PWCHAR linkName, size_t linkBytes, PUNICODE_STRING comInterface) {
    RtlStringCbPrintfW(linkName, linkBytes, L"\\DosDevices\\%ws", portName);
    UNICODE_STRING link, device;
    RtlInitUnicodeString(&link, linkName);
    RtlInitUnicodeString(&device, deviceName);
    NTSTATUS status = IoCreateSymbolicLink(&link, &device);
    if (!NT_SUCCESS(status))
        return status;
    size_t length = 0;
    RtlStringCbLengthW(portName, NTSTRSAFE_MAX_CCH * sizeof(WCHAR), &length);
    status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", deviceName, REG_SZ,
                                   const_cast<PWCHAR>(portName),
                                   static_cast<ULONG>(length + sizeof(WCHAR)));
    if (!NT_SUCCESS(status)) {
        IoDeleteSymbolicLink(&link);
        return status;
    }
    // Programs that look for COM ports by their interface find this one too; a port without it
    // still works by its name.
    if (comInterface->Buffer == nullptr &&
        !NT_SUCCESS(
            IoRegisterDeviceInterface(pdo, &GUID_DEVINTERFACE_COMPORT, nullptr, comInterface)))
        *comInterface = {};
    if (comInterface->Buffer != nullptr)
        IoSetDeviceInterfaceState(comInterface, TRUE);
    return STATUS_SUCCESS;
}

// Takes back what PublishComName published: the DOS name and the SERIALCOMM entry go, the
// interface is disabled.
inline VOID WithdrawComName(PCWSTR deviceName, PCWSTR linkName, PUNICODE_STRING comInterface) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, linkName);
    IoDeleteSymbolicLink(&link);
    RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", deviceName);
    if (comInterface->Buffer != nullptr)
        IoSetDeviceInterfaceState(comInterface, FALSE);
}

} // namespace winsim::devices
