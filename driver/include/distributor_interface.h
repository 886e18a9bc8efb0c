// What programs and the driver share about the distributor: its control codes, sent to the bus
// device, and the settings block a control program applies. Include <ntddk.h> (driver) or
// <windows.h> and <winioctl.h> (programs) first.
#pragma once

// C programs take them too; static_assert is <assert.h>'s there.
#if !defined(__cplusplus)
#include <assert.h>
#endif

// Device type of the bus; read access is enough to send them.
#define FILE_DEVICE_KESTREL_DISTRIBUTOR 0x2A

// Input: the real port's kernel device name, ANSI, ending in a NUL within the input.
#define IOCTL_DISTRIBUTOR_ATTACH_FILTER                                                            \
    CTL_CODE(FILE_DEVICE_KESTREL_DISTRIBUTOR, 500, METHOD_IN_DIRECT, FILE_READ_ACCESS)
#define IOCTL_DISTRIBUTOR_DETACH_FILTER                                                            \
    CTL_CODE(FILE_DEVICE_KESTREL_DISTRIBUTOR, 501, METHOD_IN_DIRECT, FILE_READ_ACCESS)
// Input: a DistributorSettings block.
#define IOCTL_DISTRIBUTOR_SET_SETTINGS                                                             \
    CTL_CODE(FILE_DEVICE_KESTREL_DISTRIBUTOR, 502, METHOD_IN_DIRECT, FILE_READ_ACCESS)
#define IOCTL_DISTRIBUTOR_STOP                                                                     \
    CTL_CODE(FILE_DEVICE_KESTREL_DISTRIBUTOR, 503, METHOD_IN_DIRECT, FILE_READ_ACCESS)
// Output: a ULONG.
#define IOCTL_DISTRIBUTOR_GET_FILTER_COUNT                                                         \
    CTL_CODE(FILE_DEVICE_KESTREL_DISTRIBUTOR, 504, METHOD_OUT_DIRECT, FILE_READ_ACCESS)
#define IOCTL_DISTRIBUTOR_GET_FILTER_STATE                                                         \
    CTL_CODE(FILE_DEVICE_KESTREL_DISTRIBUTOR, 505, METHOD_OUT_DIRECT, FILE_READ_ACCESS)
// Input: a DistributorSettings block, of which only the routing and the pacing switch count.
#define IOCTL_DISTRIBUTOR_SET_ROUTING                                                              \
    CTL_CODE(FILE_DEVICE_KESTREL_DISTRIBUTOR, 506, METHOD_IN_DIRECT, FILE_READ_ACCESS)

static_assert(IOCTL_DISTRIBUTOR_ATTACH_FILTER == 0x2A47D1 &&
                  IOCTL_DISTRIBUTOR_DETACH_FILTER == 0x2A47D5 &&
                  IOCTL_DISTRIBUTOR_SET_SETTINGS == 0x2A47D9 &&
                  IOCTL_DISTRIBUTOR_STOP == 0x2A47DD &&
                  IOCTL_DISTRIBUTOR_GET_FILTER_COUNT == 0x2A47E2 &&
                  IOCTL_DISTRIBUTOR_GET_FILTER_STATE == 0x2A47E6 &&
                  IOCTL_DISTRIBUTOR_SET_ROUTING == 0x2A47E9,
              "the distributor control codes are fixed");

// What IOCTL_DISTRIBUTOR_GET_FILTER_STATE answers: no filter; a filter without a lower device;
// otherwise the sum of the two flags.
#define DISTRIBUTOR_STATE_NO_FILTER 8
#define DISTRIBUTOR_STATE_NOT_ATTACHED 4
#define DISTRIBUTOR_STATE_BUSY 1         // requests inside the filter, or settings applied
#define DISTRIBUTOR_STATE_DEVICE_ABOVE 2 // another device sits on top of the filter

// Byte 0's low seven bits: what the filter copies to the ports.
#define DISTRIBUTOR_MODE_READ 0  // data read from the real port
#define DISTRIBUTOR_MODE_WRITE 1 // data written to the real port and its immediate characters

// 40 bytes, little-endian, as the control program lays them out.
typedef struct DistributorSettings {
    UCHAR Mode : 7;
    UCHAR PacingOff : 1; // no receive pacing on any port
    UCHAR Reserved1[3];
    ULONG ExcludedPort; // SerialNo of the port that receives no copies
    UCHAR Reserved2[16];
    ULONG TargetPort;         // SerialNo that receives the ports' writes when they stay local
    UCHAR WriteToRealPort;    // nonzero: ports 1 to 8 write to the real port
    UCHAR PortWriteEnable[8]; // byte n-1: write permission of port n (1..8)
    UCHAR Reserved3[3];
} DistributorSettings;

static_assert(sizeof(DistributorSettings) == 40, "the settings block is 40 bytes");
static_assert(FIELD_OFFSET(DistributorSettings, ExcludedPort) == 4, "settings layout");
static_assert(FIELD_OFFSET(DistributorSettings, TargetPort) == 24, "settings layout");
static_assert(FIELD_OFFSET(DistributorSettings, WriteToRealPort) == 28, "settings layout");
static_assert(FIELD_OFFSET(DistributorSettings, PortWriteEnable) == 29, "settings layout");
