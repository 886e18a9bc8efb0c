// Kernel contract. Included by the I/O manager and Plug and Play, by SetupAPI (a device's
// object name, a property it reports) and by tests that build test devices.
//
// The I/O manager's private records of drivers and devices, and the object namespace they are
// named in (driver.cpp, device.cpp, namespace.cpp, file.cpp; Plug and Play uses the controls at
// the end).
#pragma once

#include <kernel/contract/iomgr.h>

#include <mutex>
#include <string>

// winsim's record of a device object, behind DEVICE_OBJECT.DeviceObjectExtension.
struct _DEVOBJ_EXTENSION {
    PDEVICE_OBJECT DeviceObject;
    std::u16string Name;                   // as created; empty for an unnamed device
    PVOID Security = nullptr;              // self-relative descriptor; null lets everyone in
    PDEVICE_OBJECT AttachedTo = nullptr;   // the device this one is attached to (below it)
    bool Deleted = false;                  // IoDeleteDevice was called
    NTSTATUS OpenRefusal = STATUS_SUCCESS; // set by Plug and Play while opens must fail
    bool RemovePending = false;            // set by Plug and Play: nothing may attach any more
};

namespace winsim::io {

constexpr ULONG kDeviceTag = 'iveD'; // "Devi"

// winsim's record of a driver, behind DRIVER_OBJECT.DriverSection.
struct DriverRecord {
    std::u16string Service;
    std::u16string Name;   // \Driver\<service>
    void *Image = nullptr; // dlopen handle; null for a driver linked into the program
    bool UnloadWhenNoDevices = false;
    bool Unloading = false;   // UnloadDriver has begun: its devices cannot be opened
    size_t DeviceObjects = 0; // device objects not yet freed, deleted ones included
};

DriverRecord *RecordOf(PDRIVER_OBJECT driver);

extern POBJECT_TYPE DriverObjectType;
extern POBJECT_TYPE DeviceObjectType;

// Guards the namespace, device stacks, drivers' device lists and device records, as the
// Windows I/O database lock does. Nothing that calls a driver or drops a reference runs under it.
std::mutex &DatabaseLock();

// ---------------------------------------------------------------------------------------------
// Namespace (namespace.cpp). Callers hold the database lock, unless said otherwise.

// Enters a device or driver object under a full name (\Device\X, \Driver\X); fails with
// STATUS_OBJECT_NAME_COLLISION, STATUS_OBJECT_PATH_NOT_FOUND or STATUS_OBJECT_NAME_INVALID.
NTSTATUS InsertObjectName(const std::u16string &name, PVOID object);
void RemoveObjectName(const std::u16string &name);

// Resolves a path to the device object named by it, following symbolic links; `remainder`
// receives what follows the device's name (the file name an open passes to the driver).
NTSTATUS ResolveDevicePath(const std::u16string &path, PDEVICE_OBJECT *device,
                           std::u16string *remainder);
// Symbolic links that code loaded at [start, start + size) created and left; takes the lock.
size_t LinksCreatedIn(const void *start, size_t size);

// ---------------------------------------------------------------------------------------------
// Devices (device.cpp)

// The record of a device object; bug-checks when handed anything else.
_DEVOBJ_EXTENSION *RecordOf(PDEVICE_OBJECT device);

// The top and the bottom (the PDO, in a Plug and Play stack) of a device's stack; the database
// lock is held.
PDEVICE_OBJECT AttachedDeviceLocked(PDEVICE_OBJECT device);
PDEVICE_OBJECT StackBaseLocked(PDEVICE_OBJECT device);
// Opens counted on every device of the stack `device` is in: a stack may be opened through any
// of its named devices.
LONG StackOpenCount(PDEVICE_OBJECT device);

// Called when a device object's memory goes (device.cpp tells driver.cpp): a driver that is to
// be unloaded once it has no devices is then unloaded by a worker.
void DeviceObjectFreed(PDRIVER_OBJECT driver);

// Plug and Play's controls over a PDO. Security and exclusivity from the device's properties;
// opens refused with `status` (STATUS_SUCCESS admits them again) while the stack is not started
// or is being removed; RemovePending also refuses new attachments. The PDO's state is its whole
// stack's: opens through any device of the stack and attachments anywhere on it are refused.
NTSTATUS SetDeviceSecurity(PDEVICE_OBJECT device, const std::u16string &sddl);
void SetDeviceOpenRefusal(PDEVICE_OBJECT device, NTSTATUS status);
void SetDeviceRemovePending(PDEVICE_OBJECT device, bool pending);

} // namespace winsim::io
