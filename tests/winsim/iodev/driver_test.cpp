// Drivers: the driver object a driver starts with, DriverEntry and its failure, images loaded
// from files and unloaded, the unload the system does once a driver's last device is gone, and
// what the verifier finds left at an unload.
#include "iodev_fixture.h"
#include "status.h"

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace {

using DriverTest = IoDeviceTest;

const std::filesystem::path kImage = TEST_DRIVER_IMAGE;

bool ImageMapped() {
    void *handle = dlopen(kImage.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr)
        dlclose(handle);
    return handle != nullptr;
}

struct EntrySeen {
    std::string RegistryPath;
    KIRQL Irql = HIGH_LEVEL;
    NTSTATUS Result = STATUS_SUCCESS;
    std::atomic<int> Unloads{0};
} g_seen;

VOID CountUnload(PDRIVER_OBJECT) {
    ++g_seen.Unloads;
}

NTSTATUS RecordingEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    g_seen.RegistryPath = Utf8(registryPath->Buffer, registryPath->Length / 2);
    g_seen.Irql = KeGetCurrentIrql();
    driver->DriverUnload = CountUnload;
    return g_seen.Result;
}

TEST_F(DriverTest, AFreshDriverObject) {
    g_seen.Result = STATUS_SUCCESS;
    g_seen.Unloads = 0;
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_STATUS(winsim::io::CreateDriver(u"Fresh", RecordingEntry, &driver), STATUS_SUCCESS);
    EXPECT_EQ(g_seen.RegistryPath,
              "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Fresh");
    EXPECT_EQ(g_seen.Irql, PASSIVE_LEVEL);
    EXPECT_EQ(driver->Type, 4);
    EXPECT_EQ(Utf8(driver->DriverName.Buffer, driver->DriverName.Length / 2), "\\Driver\\Fresh");
    ASSERT_NE(driver->DriverExtension, nullptr);
    EXPECT_EQ(driver->DriverExtension->DriverObject, driver);
    EXPECT_EQ(driver->DriverExtension->AddDevice, nullptr);
    EXPECT_EQ(Utf8(driver->DriverExtension->ServiceKeyName.Buffer,
                   driver->DriverExtension->ServiceKeyName.Length / 2),
              "Fresh");
    EXPECT_EQ(driver->DeviceObject, nullptr);
    EXPECT_EQ(driver->DriverInit, RecordingEntry);
    // Every major function starts as the system's one default routine.
    ASSERT_NE(driver->MajorFunction[0], nullptr);
    for (PDRIVER_DISPATCH routine : driver->MajorFunction)
        EXPECT_EQ(routine, driver->MajorFunction[0]);

    // One driver per service.
    PDRIVER_OBJECT second = reinterpret_cast<PDRIVER_OBJECT>(1);
    EXPECT_STATUS(winsim::io::CreateDriver(u"FRESH", RecordingEntry, &second),
                  STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(second, nullptr);

    EXPECT_STATUS(winsim::io::UnloadDriver(driver), STATUS_SUCCESS);
    EXPECT_EQ(g_seen.Unloads.load(), 1);
}

// The default routine completes what it is sent with STATUS_INVALID_DEVICE_REQUEST.
TEST_F(DriverTest, TheDefaultRoutineRefusesRequests) {
    RequestLog log;
    TestDriver upper(u"DefaultUpper");
    PDRIVER_OBJECT driver;
    ASSERT_STATUS(winsim::io::CreateDriver(
                      u"DefaultLower",
                      [](PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }, &driver),
                  STATUS_SUCCESS);
    PDEVICE_OBJECT lower;
    ASSERT_STATUS(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower),
                  STATUS_SUCCESS);
    lower->Flags &= ~DO_DEVICE_INITIALIZING;
    PDEVICE_OBJECT filter = upper.AddDevice(PassDown(), lower);
    for (ULONG code : {0x220000u, 0x220004u}) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, filter, nullptr, 0, nullptr, 0, FALSE, &done,
                                                 &iosb);
        ASSERT_NE(irp, nullptr);
        EXPECT_STATUS(IoCallDriver(filter, irp), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_STATUS(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
    }
    upper.RemoveDevice(filter);
    IoDeleteDevice(lower);
    EXPECT_STATUS(winsim::io::UnloadDriver(driver), STATUS_SUCCESS);
}

TEST_F(DriverTest, AFailedDriverEntryLeavesNothing) {
    g_seen.Result = STATUS_INSUFFICIENT_RESOURCES;
    g_seen.Unloads = 0;
    PDRIVER_OBJECT driver = reinterpret_cast<PDRIVER_OBJECT>(1);
    EXPECT_STATUS(winsim::io::CreateDriver(u"Failing", RecordingEntry, &driver),
                  STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(g_seen.Unloads.load(), 0); // its unload routine is not called
    EXPECT_EQ(winsim::io::LiveDriverObjects(), 0u);

    // The service can be started again.
    g_seen.Result = STATUS_SUCCESS;
    ASSERT_STATUS(winsim::io::CreateDriver(u"Failing", RecordingEntry, &driver), STATUS_SUCCESS);
    EXPECT_STATUS(winsim::io::UnloadDriver(driver), STATUS_SUCCESS);
}

TEST_F(DriverTest, AnImageIsLoadedRunAndUnloaded) {
    ASSERT_FALSE(ImageMapped());
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_STATUS(winsim::io::LoadDriverImage(u"TestDriver", kImage, &driver), STATUS_SUCCESS);
    EXPECT_TRUE(ImageMapped());
    // The image's extent holds its entry point.
    auto entry = reinterpret_cast<char *>(driver->DriverInit);
    auto start = static_cast<char *>(driver->DriverStart);
    EXPECT_TRUE(entry >= start && entry < start + driver->DriverSize);

    HANDLE handle;
    ASSERT_STATUS(OpenHandle(u"\\\\.\\TestDriver", &handle), STATUS_SUCCESS);
    EXPECT_STATUS(ZwClose(handle), STATUS_SUCCESS);

    // Its unload routine deletes the device and the link: were it not called, the verifier
    // would stop the unload.
    EXPECT_STATUS(winsim::io::UnloadDriver(driver), STATUS_SUCCESS);
    EXPECT_STATUS(OpenHandle(u"\\\\.\\TestDriver", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_STATUS(OpenHandle(u"\\Device\\TestDriver", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(ImageMapped());
}

// A file still open on the image's deleted device keeps the image until its close request has
// run the image's code.
TEST_F(DriverTest, AnOpenFileKeepsTheImageMapped) {
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_STATUS(winsim::io::LoadDriverImage(u"TestDriver", kImage, &driver), STATUS_SUCCESS);
    UNICODE_STRING name = Counted(L"\\Device\\TestDriver");
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    ASSERT_STATUS(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
    EXPECT_STATUS(winsim::io::UnloadDriver(driver), STATUS_SUCCESS);
    EXPECT_TRUE(ImageMapped());
    EXPECT_EQ(winsim::io::LiveDriverObjects(), 1u);
    ObDereferenceObject(file);
    EXPECT_FALSE(ImageMapped());
}

TEST_F(DriverTest, ImagesThatCannotBeLoaded) {
    PDRIVER_OBJECT driver = reinterpret_cast<PDRIVER_OBJECT>(1);
    EXPECT_STATUS(winsim::io::LoadDriverImage(u"Missing", kImage.string() + ".missing", &driver),
                  STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(driver, nullptr);

    std::filesystem::path text = std::filesystem::temp_directory_path() / "winsim-not-an-image.sys";
    std::ofstream(text) << "MZ but not an image\n";
    EXPECT_STATUS(winsim::io::LoadDriverImage(u"NotAnImage", text, &driver),
                  STATUS_DRIVER_UNABLE_TO_LOAD);
    std::filesystem::remove(text);

    // DriverEntry fails: the image goes again, and what it allocated was freed by itself.
    EXPECT_STATUS(winsim::io::LoadDriverImage(u"TestDriverFails", kImage, &driver),
                  STATUS_UNSUCCESSFUL);
    EXPECT_EQ(driver, nullptr);
    EXPECT_FALSE(ImageMapped());
    EXPECT_EQ(winsim::io::LiveDriverObjects(), 0u);
}

TEST_F(DriverTest, APlugAndPlayDriverGoesWithItsLastDevice) {
    g_seen.Result = STATUS_SUCCESS;
    g_seen.Unloads = 0;
    PDRIVER_OBJECT driver;
    ASSERT_STATUS(winsim::io::CreateDriver(u"PnpLike", RecordingEntry, &driver), STATUS_SUCCESS);
    winsim::io::SetUnloadWhenNoDevices(driver, true);
    PDEVICE_OBJECT first, second;
    ASSERT_STATUS(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &first),
                  STATUS_SUCCESS);
    ASSERT_STATUS(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
                  STATUS_SUCCESS);
    IoDeleteDevice(first);
    winsim::io::WaitForDriverUnloads();
    EXPECT_EQ(g_seen.Unloads.load(), 0);

    // Deleted but still referenced: the driver stays until the memory goes.
    ObReferenceObject(second);
    IoDeleteDevice(second);
    winsim::io::WaitForDriverUnloads();
    EXPECT_EQ(g_seen.Unloads.load(), 0);
    ObDereferenceObject(second);
    winsim::io::WaitForDriverUnloads();
    EXPECT_EQ(g_seen.Unloads.load(), 1);
    EXPECT_EQ(winsim::io::LiveDriverObjects(), 0u);
}

TEST_F(DriverTest, VerifierStopsAnUnloadThatLeavesThingsBehind) {
    // A linked driver with a device left.
    EXPECT_DEATH(
        {
            PDRIVER_OBJECT driver;
            winsim::io::CreateDriver(
                u"Leaves", [](PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }, &driver);
            PDEVICE_OBJECT device;
            IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
            winsim::io::UnloadDriver(driver);
        },
        "DRIVER_VERIFIER_DETECTED_VIOLATION.*\n.*driver unloaded with devices left");
    // Images whose unload routine forgets a device or pool.
    struct {
        const char16_t *Service;
        const char *Rule;
    } images[] = {
        {u"TestDriverLeavesDevice", "driver unloaded with devices left"},
        {u"TestDriverLeaksPool", "driver unloaded with pool it allocated left:\n.*Test paged"},
        {u"TestDriverLeavesLink", "driver unloaded with symbolic links it created left"},
        {u"TestDriverLeavesIrp",
         "DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS.*\n.*IRPs in flight still hold "
         "its completion routines"},
    };
    for (auto &image : images) {
        SCOPED_TRACE(Utf8(image.Service));
        EXPECT_DEATH(
            {
                // The device the IRP-sending image sends to; it keeps the flush it is sent.
                TestDriver target(u"TestDriverTargetDriver");
                target.AddDevice(
                    [](PDEVICE_OBJECT, PIRP irp) {
                        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction !=
                            IRP_MJ_FLUSH_BUFFERS)
                            return CompleteWith(STATUS_SUCCESS)(nullptr, irp);
                        IoMarkIrpPending(irp);
                        return STATUS_PENDING;
                    },
                    nullptr, L"\\Device\\TestDriverTarget");
                PDRIVER_OBJECT driver;
                winsim::io::LoadDriverImage(image.Service, kImage, &driver);
                winsim::io::UnloadDriver(driver);
            },
            image.Rule);
    }
    // DriverEntry must return at PASSIVE_LEVEL.
    EXPECT_DEATH(
        {
            PDRIVER_OBJECT driver;
            winsim::io::CreateDriver(
                u"Raised",
                [](PDRIVER_OBJECT, PUNICODE_STRING) {
                    KIRQL old;
                    KeRaiseIrql(DISPATCH_LEVEL, &old);
                    return STATUS_SUCCESS;
                },
                &driver);
        },
        "DriverEntry returned at raised IRQL");
}

} // namespace
