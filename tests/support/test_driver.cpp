/*
 * Turns per-device callbacks into a working driver: one dispatch routine serves the whole major
 * function table and finds the handler through a heap record whose pointer sits in the device
 * extension. AddDevice makes that record and RemoveDevice frees it, so no request may reach a
 * device after its removal. Handlers complete the request or send it to the device Lower gives.
 */
#include "test_driver.h"
#include "status.h"

#include <gtest/gtest.h>

namespace {

struct DeviceRecord {
    IrpHandler Handler;
    PDEVICE_OBJECT Lower;
};

DeviceRecord *RecordOf(PDEVICE_OBJECT device) {
    // Only a pointer lives in the extension, since no constructor or destructor runs there for the
    // std::function.
    return *static_cast<DeviceRecord **>(device->DeviceExtension);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    return RecordOf(device)->Handler(device, irp);
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto &slot : driver->MajorFunction)
        slot = Dispatch;
    return STATUS_SUCCESS;
}

} // namespace

TestDriver::TestDriver(const std::u16string &service) {
    EXPECT_STATUS(winsim::io::CreateDriver(service, Entry, &driver_), STATUS_SUCCESS);
}

TestDriver::~TestDriver() {
    // RemoveDevice erases the entry, which ends the loop; devices added as A, B, C go as C, B, A.
    while (!devices_.empty())
        RemoveDevice(devices_.back());
    if (driver_) {
        EXPECT_STATUS(winsim::io::UnloadDriver(driver_), STATUS_SUCCESS);
    }
}

PDEVICE_OBJECT TestDriver::AddDevice(IrpHandler handler, PDEVICE_OBJECT lower, const wchar_t *name,
                                     ULONG flags, BOOLEAN exclusive) {
    UNICODE_STRING deviceName;
    if (name)
        RtlInitUnicodeString(&deviceName, name);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver_, sizeof(DeviceRecord *), name ? &deviceName : nullptr,
                                     FILE_DEVICE_UNKNOWN, 0, exclusive, &device);
    EXPECT_STATUS(status, STATUS_SUCCESS);
    if (!NT_SUCCESS(status))
        return nullptr;
    auto *record = new DeviceRecord{std::move(handler), nullptr};
    *static_cast<DeviceRecord **>(device->DeviceExtension) = record;
    device->Flags |= flags;
    if (lower)
        record->Lower = IoAttachDeviceToDeviceStack(device, lower);
    // After driver entry the I/O manager leaves this flag to the driver; clear it once Dispatch
    // can find the record.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    devices_.push_back(device);
    return device;
}

PDEVICE_OBJECT TestDriver::Lower(PDEVICE_OBJECT device) {
    return RecordOf(device)->Lower;
}

void TestDriver::RemoveDevice(PDEVICE_OBJECT device) {
    DeviceRecord *record = RecordOf(device);
    if (record->Lower)
        IoDetachDevice(record->Lower);
    delete record;
    IoDeleteDevice(device);
    std::erase(devices_, device);
}

IrpHandler CompleteWith(NTSTATUS status, ULONG_PTR information) {
    return [=](PDEVICE_OBJECT, PIRP irp) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // Returns the captured status, as the request may be freed once completed.
        return status;
    };
}

IrpHandler PassDown() {
    return [](PDEVICE_OBJECT device, PIRP irp) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(TestDriver::Lower(device), irp);
    };
}
