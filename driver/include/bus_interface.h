// What programs and the driver share about the bus device: the device interface class through
// which programs find it, its control codes and their request layouts. Include <ntddk.h>
// (driver) or <windows.h> and <winioctl.h> (programs) first.
#pragma once

// C programs take them too; static_assert is <assert.h>'s there.
#if !defined(__cplusplus)
#include <assert.h>
#endif

// {3A9B85F5-2569-4653-B56D-C83163386FB6}, registered with no reference string.
static const GUID BusInterfaceGuid = {
    0x3a9b85f5, 0x2569, 0x4653, {0xb5, 0x6d, 0xc8, 0x31, 0x63, 0x38, 0x6f, 0xb6}};

#define FILE_DEVICE_KESTREL_BUS 0x2A

// Buffered, and read access is enough to send them.
#define IOCTL_BUS_PLUGIN_PORT                                                                      \
    CTL_CODE(FILE_DEVICE_KESTREL_BUS, 0x510, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_BUS_UNPLUG_PORT                                                                      \
    CTL_CODE(FILE_DEVICE_KESTREL_BUS, 0x511, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_BUS_EJECT_PORT                                                                       \
    CTL_CODE(FILE_DEVICE_KESTREL_BUS, 0x512, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_BUS_GET_PORT_COUNT                                                                   \
    CTL_CODE(FILE_DEVICE_KESTREL_BUS, 0x514, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_BUS_GET_VERSION                                                                      \
    CTL_CODE(FILE_DEVICE_KESTREL_BUS, 0x515, METHOD_BUFFERED, FILE_READ_ACCESS)

static_assert(IOCTL_BUS_PLUGIN_PORT == 0x2A5440 && IOCTL_BUS_UNPLUG_PORT == 0x2A5444 &&
                  IOCTL_BUS_EJECT_PORT == 0x2A5448 && IOCTL_BUS_GET_PORT_COUNT == 0x2A5450 &&
                  IOCTL_BUS_GET_VERSION == 0x2A5454,
              "the bus control codes are fixed");

// What IOCTL_BUS_GET_VERSION answers.
#define KESTREL_BUS_VERSION 0x2001

// IOCTL_BUS_PLUGIN_PORT: the fixed part, followed in the same input by the new port's hardware
// IDs as a multi-string (each ID ends in a NUL, the list in one more).
typedef struct PlugInRequest {
    ULONG Size; // PLUGIN_REQUEST_FIXED_SIZE: the fixed part only
    ULONG SerialNo;
    WCHAR HardwareIds[1];
} PlugInRequest;

#define PLUGIN_REQUEST_FIXED_SIZE 8
// The longest hardware-ID list and the longest single ID a port accepts, in characters.
#define PLUGIN_MAX_HARDWARE_IDS_LENGTH 1024
#define PLUGIN_MAX_ID_LENGTH 200
// The characters an ID may hold: those after the space up to the end of ASCII, but the comma.
// Plug and Play stops the computer on an ID with any other, so the bus refuses it.
#define PLUGIN_ID_FIRST_CHARACTER 0x21
#define PLUGIN_ID_LAST_CHARACTER 0x7F
#define PLUGIN_ID_REFUSED_CHARACTER 0x2C /* ',' */
#define PLUGIN_ID_CHARACTER_ALLOWED(c)                                                             \
    ((c) >= PLUGIN_ID_FIRST_CHARACTER && (c) <= PLUGIN_ID_LAST_CHARACTER &&                        \
     (c) != PLUGIN_ID_REFUSED_CHARACTER)

// IOCTL_BUS_UNPLUG_PORT and IOCTL_BUS_EJECT_PORT.
typedef struct PortSelectRequest {
    ULONG Size;     // 16
    ULONG SerialNo; // 0: every port
    ULONG Reserved[2];
} PortSelectRequest;

static_assert(FIELD_OFFSET(PlugInRequest, HardwareIds) == PLUGIN_REQUEST_FIXED_SIZE,
              "plug-in layout");
static_assert(sizeof(PortSelectRequest) == 16, "port selection layout");
