// A driver for tests: each of its devices hands every request to a handler the test supplies,
// so a test builds the device stack it needs and scripts each driver's answer.
#pragma once

#include <wdm.h>
#include <kernel/contract/iomgr.h>

#include <functional>
#include <string>
#include <vector>

using IrpHandler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

class TestDriver {
public:
    explicit TestDriver(const std::u16string &service);
    ~TestDriver(); // deletes the devices left (top first) and unloads the driver

    // Creates a device whose requests go to `handler`, attached on top of `lower` when given.
    PDEVICE_OBJECT AddDevice(IrpHandler handler, PDEVICE_OBJECT lower = nullptr,
                             const wchar_t *name = nullptr, ULONG flags = DO_BUFFERED_IO,
                             BOOLEAN exclusive = FALSE);
    // The device a test device is attached to (null at the bottom).
    static PDEVICE_OBJECT Lower(PDEVICE_OBJECT device);
    void RemoveDevice(PDEVICE_OBJECT device);
    PDRIVER_OBJECT Object() const { return driver_; }

private:
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<PDEVICE_OBJECT> devices_;
};

// Handlers for the usual answers.
IrpHandler CompleteWith(NTSTATUS status, ULONG_PTR information = 0);
// Passes the request down unchanged (skip), as a filter without interest does.
IrpHandler PassDown();
