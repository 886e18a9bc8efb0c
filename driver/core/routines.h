// The routines of the driver's core as its files share them. C linkage throughout: the section
// pragmas that make code pageable or discardable only accept C names.
#pragma once

#include <records.h>
#include <requests.h>

extern "C" {

// Driver-wide values, set by DriverEntry.
extern UNICODE_STRING RegistryPathCopy;
extern PDRIVER_DISPATCH DefaultHandler; // the system's handler for what the driver leaves alone

DRIVER_INITIALIZE DriverEntry;
DRIVER_UNLOAD DriverUnload;
DRIVER_ADD_DEVICE AddDevice;

// Every request enters through these two.
DRIVER_DISPATCH DispatchRequest;
DRIVER_DISPATCH DispatchSystemControl;

// Counting of the bus device's requests in progress.
VOID IncrementOutstanding(BusRecord *Bus);
VOID DecrementOutstanding(BusRecord *Bus);

// The bus device: create, close, cleanup and flush; Plug and Play; power.
NTSTATUS DispatchBusOpenClose(BusRecord *Bus, PIRP Irp);
NTSTATUS DispatchBusPnp(BusRecord *Bus, PIRP Irp);
NTSTATUS DispatchBusPower(BusRecord *Bus, PIRP Irp);
NTSTATUS ForwardAndWait(BusRecord *Bus, PIRP Irp);
VOID DisableBusInterface(BusRecord *Bus);

// The bus control interface: plugging ports in and out, counting them, the version.
NTSTATUS DispatchBusControl(BusRecord *Bus, PIRP Irp);
NTSTATUS PlugInPort(BusRecord *Bus, PIRP Irp, ULONG InputLength);
NTSTATUS UnplugPort(BusRecord *Bus, PIRP Irp);
NTSTATUS EjectPort(BusRecord *Bus, PIRP Irp);

// Links a port into its bus's PortList and unlinks it, with PortListLock held.
VOID LinkPortLocked(BusRecord *Bus, PortRecord *Port);
VOID UnlinkPortLocked(BusRecord *Bus, PortRecord *Port);
// The bus lets an unlinked port go for good.
VOID ClearParentBus(PortRecord *Port);

// Fills a new port's record, starts its workers and storage, and links it to its bus; on a
// failure the port is released and the status says why.
NTSTATUS InitPortRecord(PDEVICE_OBJECT PortDevice, BusRecord *Bus);
// Releases a port: its resources, then its device.
NTSTATUS DestroyPort(PDEVICE_OBJECT PortDevice, PortRecord *Port);

// The port device: Plug and Play and power.
NTSTATUS DispatchPortPnp(PortRecord *Port, PIRP Irp);
// What a Deleted port answers a Plug and Play request.
NTSTATUS DeletedPortPnpStatus(PIRP Irp);
NTSTATUS DispatchPortPower(PortRecord *Port, PIRP Irp);
NTSTATUS QueryParentCapabilities(PortRecord *Port, PDEVICE_CAPABILITIES Capabilities);

} // extern "C"
