// Drivers: driver objects, images loaded from files and drivers linked into the program,
// DriverEntry and unload with the verifier's checks, and the unload the system does by itself
// once a Plug and Play driver's last device is gone.
#include <kernel/contract/device.h>

#include <winsim/io.h>

#include <dlfcn.h>
#include <link.h>

#include <condition_variable>
#include <deque>
#include <thread>

using winsim::BugCheck;

namespace {

using namespace winsim::io;

constexpr CSHORT kIoTypeDriver = 4;
constexpr char16_t kServicesKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

struct DriverBody {
    DRIVER_OBJECT Object;
    DRIVER_EXTENSION Extension;
};

// The memory of a driver object goes when it is unloaded and the last of its devices is freed;
// only then may its image's code go too.
void DeleteDriverObject(void *body) {
    DriverRecord *record = RecordOf(static_cast<PDRIVER_OBJECT>(body));
    void *image = record->Image;
    delete record;
    if (image != nullptr)
        dlclose(image);
}

_OBJECT_TYPE g_driverType{"Driver", nullptr, DeleteDriverObject, {0}};

UNICODE_STRING g_hardwareDatabase = {
    sizeof(L"\\REGISTRY\\MACHINE\\HARDWARE\\DESCRIPTION\\SYSTEM") - sizeof(WCHAR),
    sizeof(L"\\REGISTRY\\MACHINE\\HARDWARE\\DESCRIPTION\\SYSTEM"),
    const_cast<PWSTR>(L"\\REGISTRY\\MACHINE\\HARDWARE\\DESCRIPTION\\SYSTEM")};

UNICODE_STRING Counted(std::u16string &text) {
    return {static_cast<USHORT>(text.size() * sizeof(WCHAR)),
            static_cast<USHORT>(text.size() * sizeof(WCHAR)), reinterpret_cast<PWSTR>(text.data())};
}

// What every major function does until the driver sets its own.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// DriverEntry and DriverUnload run at PASSIVE_LEVEL and must return there.
void RequireCleanReturn(const char *routine) {
    winsim::ke::ThreadState &state = winsim::ke::Current();
    if (state.Irql != PASSIVE_LEVEL || state.SpinLocksHeld > 0 || state.FastMutexesHeld > 0) {
        std::string rule = std::string(routine) + " returned at raised IRQL or holding a lock";
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION, rule.c_str(), 0x1050, state.Irql,
                 static_cast<ULONG_PTR>(state.SpinLocksHeld),
                 static_cast<ULONG_PTR>(state.FastMutexesHeld));
    }
}

// The verifier's checks when a driver goes: no devices, and for an image nothing that still
// leads into its code (threads, timers and DPCs, completion routines of IRPs in flight), no
// symbolic links and no pool its code made.
void CheckNothingLeft(PDRIVER_OBJECT driver) {
    PDEVICE_OBJECT left;
    {
        std::lock_guard guard(DatabaseLock());
        left = driver->DeviceObject;
    }
    if (left != nullptr)
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION, "driver unloaded with devices left",
                 0x1051, reinterpret_cast<ULONG_PTR>(driver), reinterpret_cast<ULONG_PTR>(left));
    DriverRecord *record = RecordOf(driver);
    if (record->Image == nullptr)
        return;
    if (size_t threads =
            winsim::ke::SystemThreadsStartedIn(driver->DriverStart, driver->DriverSize))
        BugCheck(winsim::DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS,
                 "driver unloaded with system threads still running its code", 0x1052,
                 reinterpret_cast<ULONG_PTR>(driver), threads);
    if (size_t pending = winsim::ke::TimersAndDpcsIn(driver->DriverStart, driver->DriverSize))
        BugCheck(winsim::DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS,
                 "driver unloaded with timers still set or DPCs still queued in its code", 0x1055,
                 reinterpret_cast<ULONG_PTR>(driver), pending);
    if (size_t routines = CompletionRoutinesIn(driver->DriverStart, driver->DriverSize))
        BugCheck(winsim::DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS,
                 "driver unloaded while IRPs in flight still hold its completion routines", 0x1056,
                 reinterpret_cast<ULONG_PTR>(driver), routines);
    if (size_t links = LinksCreatedIn(driver->DriverStart, driver->DriverSize))
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "driver unloaded with symbolic links it created left", 0x1057,
                 reinterpret_cast<ULONG_PTR>(driver), links);
    std::string pool = winsim::ke::PoolReportOfCode(driver->DriverStart, driver->DriverSize);
    if (!pool.empty()) {
        std::string rule = "driver unloaded with pool it allocated left:\n" + pool;
        BugCheck(winsim::DRIVER_VERIFIER_DETECTED_VIOLATION, rule.c_str(), 0x1053,
                 reinterpret_cast<ULONG_PTR>(driver));
    }
}

// Removes the driver's name and drops the reference its loading took.
void ReleaseDriver(PDRIVER_OBJECT driver) {
    {
        std::lock_guard guard(DatabaseLock());
        RemoveObjectName(RecordOf(driver)->Name);
    }
    ObfDereferenceObject(driver);
}

// Unloads a driver; with `onlyWhenUnused`, only if it has no device left (Plug and Play may
// have given it a new device since the unload was queued).
NTSTATUS Unload(PDRIVER_OBJECT driver, bool onlyWhenUnused) {
    DriverRecord *record = RecordOf(driver);
    {
        std::lock_guard guard(DatabaseLock());
        if (record->Unloading ||
            (onlyWhenUnused && (record->DeviceObjects > 0 || driver->DeviceObject != nullptr)))
            return STATUS_INVALID_DEVICE_REQUEST;
        record->Unloading = true;
    }
    if (driver->DriverUnload != nullptr) {
        driver->DriverUnload(driver);
        RequireCleanReturn("DriverUnload");
    }
    CheckNothingLeft(driver);
    ReleaseDriver(driver);
    return STATUS_SUCCESS;
}

// Unloads drivers at PASSIVE_LEVEL in a thread of its own: the last device of a driver may be
// freed inside the driver's own code, or under its locks.
winsim::ke::WorkQueue &Worker() {
    // Never destroyed: its detached thread may outlive static destruction.
    static auto *worker = new winsim::ke::WorkQueue;
    return *worker;
}

// Where an image is mapped: the extent of its loadable segments.
void ImageExtent(void *image, PDRIVER_OBJECT driver) {
    link_map *map = nullptr;
    if (dlinfo(image, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        return;
    struct Extent {
        ElfW(Addr) Base;
        ElfW(Addr) Low = ~ElfW(Addr){0}, High = 0;
    } extent{map->l_addr};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *e = static_cast<Extent *>(data);
            if (info->dlpi_addr != e->Base)
                return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD)
                    continue;
                e->Low = std::min(e->Low, info->dlpi_addr + segment.p_vaddr);
                e->High = std::max(e->High, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
            }
            return 1;
        },
        &extent);
    if (extent.High > extent.Low) {
        driver->DriverStart = reinterpret_cast<PVOID>(extent.Low);
        driver->DriverSize = static_cast<ULONG>(extent.High - extent.Low);
    }
}

// Creates the driver object and runs DriverEntry; an image handle is owned from here on.
NTSTATUS StartDriver(const std::u16string &service, PDRIVER_INITIALIZE entry, void *image,
                     PDRIVER_OBJECT *result) {
    *result = nullptr;
    auto *body =
        static_cast<DriverBody *>(winsim::ke::ObCreateObject(DriverObjectType, sizeof(DriverBody)));
    if (body == nullptr) {
        if (image != nullptr)
            dlclose(image);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PDRIVER_OBJECT driver = &body->Object;
    auto *record = new DriverRecord{service, u"\\Driver\\" + service, image};
    driver->Type = kIoTypeDriver;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverSection = record;
    driver->DriverExtension = &body->Extension;
    driver->DriverExtension->DriverObject = driver;
    driver->DriverExtension->ServiceKeyName = Counted(record->Service);
    driver->DriverName = Counted(record->Name);
    driver->HardwareDatabase = &g_hardwareDatabase;
    driver->DriverInit = entry;
    for (PDRIVER_DISPATCH &routine : driver->MajorFunction)
        routine = InvalidDeviceRequest;
    if (image != nullptr)
        ImageExtent(image, driver);

    NTSTATUS status;
    {
        std::lock_guard guard(DatabaseLock());
        status = InsertObjectName(record->Name, driver);
    }
    if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(driver);
        return status;
    }
    // The registry path is the caller's only for the call, as on Windows: drivers copy it.
    std::u16string path = kServicesKey + service;
    UNICODE_STRING registryPath = Counted(path);
    status = entry(driver, &registryPath);
    RequireCleanReturn("DriverEntry");
    if (!NT_SUCCESS(status)) {
        // A driver whose DriverEntry failed goes without its unload routine being called.
        CheckNothingLeft(driver);
        ReleaseDriver(driver);
        return status;
    }
    *result = driver;
    return STATUS_SUCCESS;
}

} // namespace

namespace winsim::io {

void StartUnloadWorker() {
    Worker().Start("system worker: driver unloads");
}

POBJECT_TYPE DriverObjectType = &g_driverType;

DriverRecord *RecordOf(PDRIVER_OBJECT driver) {
    if (driver == nullptr || ke::ObTypeOf(driver) != DriverObjectType)
        BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "a driver routine was given no driver object",
                 0x1054, reinterpret_cast<ULONG_PTR>(driver));
    return static_cast<DriverRecord *>(driver->DriverSection);
}

NTSTATUS LoadDriverImage(const std::u16string &service, const std::filesystem::path &image,
                         PDRIVER_OBJECT *driver) {
    ke::RequireIrqlAtMost(PASSIVE_LEVEL, "LoadDriverImage");
    *driver = nullptr;
    std::error_code error;
    if (!std::filesystem::is_regular_file(image, error))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    void *handle = dlopen(image.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        DbgPrint("winsim: cannot load %s: %s\n", image.c_str(), dlerror());
        return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    // Only the image's own entry point counts, not one of a library it imports.
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(handle, "DriverEntry"));
    link_map *map = nullptr;
    Dl_info info{};
    if (entry == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 ||
        dladdr(reinterpret_cast<void *>(entry), &info) == 0 ||
        reinterpret_cast<ElfW(Addr)>(info.dli_fbase) != map->l_addr) {
        DbgPrint("winsim: %s exports no DriverEntry\n", image.c_str());
        dlclose(handle);
        return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    return StartDriver(service, entry, handle, driver);
}

NTSTATUS CreateDriver(const std::u16string &service, PDRIVER_INITIALIZE entry,
                      PDRIVER_OBJECT *driver) {
    ke::RequireIrqlAtMost(PASSIVE_LEVEL, "CreateDriver");
    return StartDriver(service, entry, nullptr, driver);
}

NTSTATUS UnloadDriver(PDRIVER_OBJECT driver) {
    ke::RequireIrqlAtMost(PASSIVE_LEVEL, "UnloadDriver");
    return Unload(driver, false);
}

void SetUnloadWhenNoDevices(PDRIVER_OBJECT driver, bool unload) {
    std::lock_guard guard(DatabaseLock());
    RecordOf(driver)->UnloadWhenNoDevices = unload;
}

void DeviceObjectFreed(PDRIVER_OBJECT driver) {
    bool unload;
    {
        std::lock_guard guard(DatabaseLock());
        DriverRecord *record = RecordOf(driver);
        --record->DeviceObjects;
        unload = record->UnloadWhenNoDevices && !record->Unloading && record->DeviceObjects == 0 &&
                 driver->DeviceObject == nullptr;
        if (unload)
            ObfReferenceObject(driver); // the worker's
    }
    if (unload)
        Worker().Queue([driver] {
            Unload(driver, true);
            ObfDereferenceObject(driver);
        });
    ObfDereferenceObject(driver); // the device's
}

void WaitForDriverUnloads() {
    // A last device freed by the deferred deletions queues its driver's unload only then.
    ke::ObWaitForDeferredDeletes();
    Worker().WaitIdle();
}

size_t LiveDriverObjects() {
    return g_driverType.Live.load();
}

} // namespace winsim::io
