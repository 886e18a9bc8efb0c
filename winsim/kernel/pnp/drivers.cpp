// A device's registry keys and its driver stack: the services matched to it, their images
// loaded and unloaded, and the properties applied to its PDO.
#include "manager.h"

#include <kernel/contract/device.h>
#include <kernel/contract/disk.h>

#include <winsim/io.h>

#include <filesystem>

using winsim::cm::MachineRegistry;
using winsim::cm::Value;

namespace winsim::pnp {

void WriteEnumKey(DeviceNode *node) {
    auto &reg = MachineRegistry();
    std::u16string key = EnumPath(node);
    reg.SetValue(key, u"HardwareID", Value::MultiString(node->HardwareIds));
    reg.SetValue(key, u"CompatibleIDs", Value::MultiString(node->CompatibleIds));
    if (!node->Description.empty())
        reg.SetValue(key, u"DeviceDesc", Value::String(node->Description));
    if (!node->Location.empty())
        reg.SetValue(key, u"LocationInformation", Value::String(node->Location));
    if (!node->Service.empty())
        reg.SetValue(key, u"Service", Value::String(node->Service));
}

namespace {

std::vector<std::u16string> MultiValue(const std::u16string &key, const std::u16string &name) {
    auto value = MachineRegistry().GetValue(key, name);
    if (!value)
        return {};
    return value->AsMultiString().value_or(std::vector<std::u16string>{});
}

std::u16string ClassKey(const DeviceNode *node) {
    return std::u16string(cm::kClassKey) + u"\\" + node->ClassGuid;
}

} // namespace

NTSTATUS LoadService(const std::u16string &service, PDRIVER_OBJECT *driver) {
    io::WaitForDriverUnloads();
    auto it = M().Drivers.find(service);
    if (it != M().Drivers.end()) {
        bool unloading;
        {
            std::lock_guard guard(io::DatabaseLock());
            unloading = io::RecordOf(it->second)->Unloading;
        }
        if (!unloading) {
            *driver = it->second;
            return STATUS_SUCCESS;
        }
        ObfDereferenceObject(it->second);
        M().Drivers.erase(it);
    }
    std::u16string key = std::u16string(cm::kServicesKey) + u"\\" + service;
    auto image = MachineRegistry().GetValue(key, u"ImagePath");
    std::optional<std::u16string> path = image ? image->AsString() : std::nullopt;
    if (!path)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    std::filesystem::path host = disk::HostPath(*path);
    std::error_code ec;
    if (host.empty() || !std::filesystem::exists(host, ec)) {
        if (trace::On(TracePnp))
            trace::Line(TracePnp, "load driver %s: its image %s is not on the disk",
                        trace::Text(service).c_str(), trace::Text(*path).c_str());
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    NTSTATUS status = io::LoadDriverImage(service, host, driver);
    if (trace::On(TracePnp))
        trace::Line(TracePnp, "load driver %s from %s: %s", trace::Text(service).c_str(),
                    trace::Text(*path).c_str(), StatusText(status).c_str());
    if (!NT_SUCCESS(status))
        return status;
    io::SetUnloadWhenNoDevices(*driver, true);
    ObfReferenceObject(*driver);
    M().Drivers[service] = *driver;
    return STATUS_SUCCESS;
}

// A driver loaded for a stack that was never built has no device to unload it with; one whose
// device was created and deleted again is already being unloaded by the I/O manager.
void UnloadIfUnused(PDRIVER_OBJECT driver) {
    bool unloading, unused;
    {
        std::lock_guard guard(io::DatabaseLock());
        io::DriverRecord *record = io::RecordOf(driver);
        unloading = record->Unloading;
        unused = !unloading && record->DeviceObjects == 0 && driver->DeviceObject == nullptr;
    }
    if (!unused && !unloading)
        return;
    for (auto it = M().Drivers.begin(); it != M().Drivers.end(); ++it)
        if (it->second == driver) {
            M().Drivers.erase(it);
            break;
        }
    if (unused)
        io::UnloadDriver(driver);
    ObfDereferenceObject(driver);
}

bool ServiceLoaded(const std::u16string &service) {
    return RunAndWait([&] { return M().Drivers.count(service) > 0; });
}

namespace {

DeviceInstaller g_installer = nullptr;

std::optional<std::u16string> EnumString(const DeviceNode *node, const char16_t *name) {
    auto value = MachineRegistry().GetValue(EnumPath(node), name);
    return value ? value->AsString() : std::nullopt;
}

} // namespace

void SetDeviceInstaller(DeviceInstaller installer) {
    g_installer = installer;
}

void ReadDriverFromEnumKey(DeviceNode *node) {
    Set(&DeviceNode::Service, node, EnumString(node, u"Service").value_or(u""));
    Set(&DeviceNode::ClassGuid, node, EnumString(node, u"ClassGUID").value_or(u""));
    // A root device's description is what its Enum key says; a bus's child keeps the one its
    // bus reported, whatever the INF wrote for programs.
    if (auto description = EnumString(node, u"DeviceDesc"); description && node->RootEnumerated)
        Set(&DeviceNode::Description, node, *description);
}

// A device installed before has its service in its Enum key. A new one gets the driver a test
// bound to one of its IDs, or else what the installer finds in the driver store.
void FindDriver(DeviceNode *node) {
    if (auto service = EnumString(node, u"Service"); service && !service->empty()) {
        Set(&DeviceNode::Service, node, *service);
        return;
    }
    for (const auto *ids : {&node->HardwareIds, &node->CompatibleIds})
        for (const auto &id : *ids)
            if (auto it = M().Bindings.find(id); it != M().Bindings.end()) {
                Set(&DeviceNode::Service, node, it->second);
                WriteEnumKey(node);
                return;
            }
    if (g_installer != nullptr &&
        g_installer(node->InstancePath, node->HardwareIds, node->CompatibleIds))
        ReadDriverFromEnumKey(node);
}

// Lower filters, function driver, upper filters: the device's lists before the class's.
std::vector<std::u16string> StackServices(const DeviceNode *node) {
    std::u16string key = EnumPath(node);
    std::vector<std::u16string> services = MultiValue(key, u"LowerFilters");
    if (!node->ClassGuid.empty())
        for (auto &s : MultiValue(ClassKey(node), u"LowerFilters"))
            services.push_back(s);
    services.push_back(node->Service);
    for (auto &s : MultiValue(key, u"UpperFilters"))
        services.push_back(s);
    if (!node->ClassGuid.empty())
        for (auto &s : MultiValue(ClassKey(node), u"UpperFilters"))
            services.push_back(s);
    return services;
}

// The device's Security and Exclusive properties (the device's own, else its class's) go to
// its PDO, where opens are checked.
void ApplyProperties(DeviceNode *node) {
    auto find = [node](const char16_t *name) -> std::optional<Value> {
        auto &reg = MachineRegistry();
        if (auto value = reg.GetValue(EnumPath(node), name))
            return value;
        return node->ClassGuid.empty() ? std::nullopt : reg.GetValue(ClassKey(node), name);
    };
    if (auto exclusive = find(u"Exclusive"); exclusive && exclusive->AsDword()) {
        std::lock_guard guard(io::DatabaseLock());
        if (*exclusive->AsDword())
            node->Pdo->Flags |= DO_EXCLUSIVE;
        else
            node->Pdo->Flags &= ~DO_EXCLUSIVE;
    }
    if (auto security = find(u"Security"); security && security->AsString())
        io::SetDeviceSecurity(node->Pdo, *security->AsString());
}

} // namespace winsim::pnp
