// Tests of drivers, devices, the namespace and opens: each ends with no driver, device, file,
// IRP or handle left, and the executive clean.
#pragma once

#include "executive_fixture.h"
#include "test_driver.h"
#include "wide.h"
#include "status.h"

#include <kernel/contract/device.h>
#include <wdmsec.h>
#include <winsim/io.h>
#include <winsim/security.h>

#include <mutex>
#include <vector>

class IoDeviceTest : public ExecutiveTest {
protected:
    void TearDown() override {
        winsim::SetProgramUser(winsim::UserKind::AdministratorElevated);
        winsim::io::WaitForDriverUnloads();
        winsim::ke::ObWaitForDeferredDeletes();
        EXPECT_EQ(winsim::io::LiveDriverObjects(), 0u);
        EXPECT_EQ(winsim::io::LiveDeviceObjects(), 0u);
        EXPECT_EQ(winsim::io::LiveFileObjects(), 0u);
        EXPECT_EQ(winsim::io::LiveIrps(), 0u);
        EXPECT_EQ(winsim::ke::ObHandleCountAll(), 0u);
        ExecutiveTest::TearDown();
    }
};

// The requests a test driver received, in order.
struct RequestLog {
    struct Entry {
        UCHAR Major;
        PDEVICE_OBJECT Device;
        PFILE_OBJECT File;
        KPROCESSOR_MODE Mode;
    };
    std::mutex Lock;
    std::vector<Entry> Entries;

    void Add(PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        std::lock_guard guard(Lock);
        Entries.push_back(
            {location->MajorFunction, device, location->FileObject, irp->RequestorMode});
    }
    std::vector<UCHAR> Majors() {
        std::lock_guard guard(Lock);
        std::vector<UCHAR> majors;
        for (const Entry &e : Entries)
            majors.push_back(e.Major);
        return majors;
    }
};

// Records each request, then completes it with `status` (creates with `createStatus`).
inline IrpHandler Recording(RequestLog &log, NTSTATUS createStatus = STATUS_SUCCESS) {
    return [&log, createStatus](PDEVICE_OBJECT device, PIRP irp) {
        log.Add(device, irp);
        NTSTATUS status = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE
                              ? createStatus
                              : STATUS_SUCCESS;
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    };
}

// A driver whose devices record every request in the log their extension names (if any) and
// complete it with success. Unlike TestDriver, the test deletes its devices itself, as drivers
// do, and may make them with IoCreateDeviceSecure.
class LoggingDriver {
public:
    // Secure device creation: the kernel's, or another of the same signature (the kit's).
    using SecureCreate = decltype(&IoCreateDeviceSecure);

    explicit LoggingDriver(const std::u16string &service,
                           SecureCreate secureCreate = IoCreateDeviceSecure)
        : secureCreate_(secureCreate) {
        EXPECT_STATUS(winsim::io::CreateDriver(service, Entry, &driver_), STATUS_SUCCESS);
    }
    ~LoggingDriver() {
        while (driver_->DeviceObject)
            IoDeleteDevice(driver_->DeviceObject);
        EXPECT_STATUS(winsim::io::UnloadDriver(driver_), STATUS_SUCCESS);
    }
    PDRIVER_OBJECT Object() const { return driver_; }

    // IoCreateDevice, or secure creation when `sddl` is given; the device is ready to open.
    NTSTATUS Add(const wchar_t *name, RequestLog *log, PDEVICE_OBJECT *device = nullptr,
                 PCUNICODE_STRING sddl = nullptr, const GUID *classGuid = nullptr,
                 ULONG characteristics = 0) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name);
        PDEVICE_OBJECT created;
        NTSTATUS status =
            sddl ? secureCreate_(driver_, sizeof(RequestLog *), &text, FILE_DEVICE_UNKNOWN,
                                 characteristics, FALSE, sddl, classGuid, &created)
                 : IoCreateDevice(driver_, sizeof(RequestLog *), &text, FILE_DEVICE_UNKNOWN,
                                  characteristics, FALSE, &created);
        if (NT_SUCCESS(status)) {
            *static_cast<RequestLog **>(created->DeviceExtension) = log;
            created->Flags |= DO_BUFFERED_IO;
            created->Flags &= ~DO_DEVICE_INITIALIZING;
            if (device)
                *device = created;
        }
        return status;
    }

private:
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
        if (RequestLog *log = *static_cast<RequestLog **>(device->DeviceExtension))
            log->Add(device, irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
        for (auto &routine : driver->MajorFunction)
            routine = Dispatch;
        return STATUS_SUCCESS;
    }

    SecureCreate secureCreate_;
    PDRIVER_OBJECT driver_ = nullptr;
};

// What a program's CreateFileW does for a device: an open in the program's name, then a handle
// of the program's. Returns the open's status; *handle is null on failure.
inline NTSTATUS OpenHandle(const std::u16string &path, HANDLE *handle,
                           ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE,
                           bool synchronous = true) {
    winsim::io::OpenParameters open{path, access, 0, synchronous, UserMode, false};
    PFILE_OBJECT file = nullptr;
    ACCESS_MASK granted = 0;
    *handle = nullptr;
    NTSTATUS status = winsim::io::OpenDevice(open, &file, &granted);
    if (NT_SUCCESS(status)) {
        *handle = winsim::ke::ObInsertHandle(file, granted, false);
        ObDereferenceObject(file);
    }
    return status;
}

// The file object behind a handle, referenced.
inline PFILE_OBJECT FileOf(HANDLE handle) {
    PVOID object = nullptr;
    EXPECT_STATUS(ObReferenceObjectByHandle(handle, 0, winsim::io::FileObjectType, KernelMode,
                                            &object, nullptr),
                  STATUS_SUCCESS);
    return static_cast<PFILE_OBJECT>(object);
}

inline UNICODE_STRING Counted(const wchar_t *text) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}
