// What tests and the machine use to control and inspect winsim's I/O manager. Drivers never
// include this: they see only the Windows headers.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <string>

namespace winsim::io {

// Security stored for a device class, as the class key's Security value: IoCreateDeviceSecure
// gives it precedence over the driver's default. An empty string removes it.
void SetClassSecurity(const GUID &classGuid, const std::u16string &sddl);

// Waits until the drivers the system unloads by itself, once their last device is gone, are
// unloaded.
void WaitForDriverUnloads();
// Waits until every queued work item (IoQueueWorkItem) has run.
void WaitForWorkItems();

// Driver Verifier's forced pending I/O: with this probability, a request a driver completes
// inside its dispatch routine completes later from a worker thread, and its caller's IoCallDriver
// returns STATUS_PENDING. 0 turns it off; the draws repeat with the seed.
void ForcePendingIo(double probability, uint32_t seed = 1);
// Waits until every completion made to come later has run.
void WaitForForcedCompletions();

// Objects not yet freed (shutdown leak checks): driver objects (loaded, or unloaded but still
// held by a device), device objects (deleted ones still referenced included) and file objects.
size_t LiveDriverObjects();
size_t LiveDeviceObjects();
size_t LiveFileObjects();

// Names of request codes as the headers spell them ("IRP_MJ_DEVICE_CONTROL", "IRP_MN_QUERY_ID",
// "IRP_MN_SET_POWER", "BusRelations", "BusQueryHardwareIDs"); null for a value without one.
const char *MajorFunctionName(UCHAR major);
const char *PnpMinorName(UCHAR minor);
const char *PowerMinorName(UCHAR minor);
const char *RelationTypeName(DEVICE_RELATION_TYPE type);
const char *IdTypeName(BUS_QUERY_ID_TYPE type);
// "S0" to "S5", "D0" to "D3".
std::string PowerStateText(POWER_STATE_TYPE type, POWER_STATE state);
// A request as the stack location its driver sees describes it, on one line:
// "IRP_MJ_DEVICE_CONTROL 0x0022200C (input 8, output 0 bytes)", "IRP_MJ_READ 16 bytes at 0",
// "IRP_MJ_PNP IRP_MN_QUERY_ID BusQueryHardwareIDs", "IRP_MJ_POWER IRP_MN_SET_POWER S3".
std::string DescribeRequest(const IO_STACK_LOCATION *stack);

} // namespace winsim::io
