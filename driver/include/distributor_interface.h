// What programs and the driver share about the distributor: the settings block a control program
// applies. Include <ntddk.h> (driver) or <windows.h> (programs) first.
#pragma once

// Byte 0's low seven bits: what the filter copies to the ports.
#define DISTRIBUTOR_MODE_READ 0  // data read from the real port
#define DISTRIBUTOR_MODE_WRITE 1 // data written to the real port and its immediate characters

// 40 bytes, little-endian, as the control program lays them out.
struct DistributorSettings {
    UCHAR Mode : 7;
    UCHAR PacingOff : 1; // no receive pacing on any port
    UCHAR Reserved1[3];
    ULONG ExcludedPort; // SerialNo of the port that receives no copies
    UCHAR Reserved2[16];
    ULONG TargetPort;         // SerialNo that receives the ports' writes when they stay local
    UCHAR WriteToRealPort;    // nonzero: ports 1 to 8 write to the real port
    UCHAR PortWriteEnable[8]; // byte n-1: write permission of port n (1..8)
    UCHAR Reserved3[3];
};

static_assert(sizeof(DistributorSettings) == 40, "the settings block is 40 bytes");
static_assert(FIELD_OFFSET(DistributorSettings, ExcludedPort) == 4, "settings layout");
static_assert(FIELD_OFFSET(DistributorSettings, TargetPort) == 24, "settings layout");
static_assert(FIELD_OFFSET(DistributorSettings, WriteToRealPort) == 28, "settings layout");
static_assert(FIELD_OFFSET(DistributorSettings, PortWriteEnable) == 29, "settings layout");
