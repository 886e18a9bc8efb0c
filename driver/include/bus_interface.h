// What programs and the driver share about the bus device: the device interface class through
// which programs find it. Include <ntddk.h> (driver) or <windows.h> (programs) first.
#pragma once

// {3A9B85F5-2569-4653-B56D-C83163386FB6}, registered with no reference string.
static const GUID BusInterfaceGuid = {
    0x3a9b85f5, 0x2569, 0x4653, {0xb5, 0x6d, 0xc8, 0x31, 0x63, 0x38, 0x6f, 0xb6}};
