// What the device models share: a device named with the lowest free number, as Windows' serial
// drivers number theirs (\Device\Serial0, \Device\Serial1, ...).
#pragma once

#include <ntddk.h>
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

} // namespace winsim::devices
