// What the device models share: a device named with the lowest free number, as Windows' serial
// drivers number theirs (\Device\Serial0, \Device\Serial1, ...).
#pragma once

#include <ntddk.h>
#include <ntstrsafe.h>

namespace winsim::devices {

// Creates `<prefix><n>` for the lowest n not taken; its name lands in `name`.
inline NTSTATUS CreateNumberedDevice(PDRIVER_OBJECT driver, PCWSTR prefix, ULONG extensionSize,
                                     BOOLEAN exclusive, PWCHAR name, size_t nameBytes,
                                     PDEVICE_OBJECT *device) {
    NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
    for (ULONG n = 0; status == STATUS_OBJECT_NAME_COLLISION && n < 1000; ++n) {
        RtlStringCbPrintfW(name, nameBytes, L"%ws%lu", prefix, n);
        UNICODE_STRING deviceName;
        RtlInitUnicodeString(&deviceName, name);
        status = IoCreateDevice(driver, extensionSize, &deviceName, FILE_DEVICE_SERIAL_PORT,
                                FILE_DEVICE_SECURE_OPEN, exclusive, device);
    }
    return status;
}

} // namespace winsim::devices
