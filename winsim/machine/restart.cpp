// The machine's restart: what a shutdown ends, what the disk keeps, what the next boot brings
// back.
#include "boot.h"
#include "machine.h"

#include <kernel/contract/registry.h>
#include <kernel/contract/disk.h>
#include <kernel/contract/pnp.h>
#include <user/contract/program.h>

#include <winsim/executive.h>

#include <mutex>
#include <set>
#include <utility>

namespace winsim {

namespace {

std::mutex g_lock;
std::vector<std::pair<std::u16string, std::u16string>> g_bindings; // guarded by g_lock

constexpr char16_t kRegistryFile[] = u"C:\\Windows\\System32\\config\\REGISTRY";

// Root devices with a device node that Plug and Play has not been told is gone.
std::set<std::u16string, text::NameLess> PresentRootDevices() {
    std::set<std::u16string, text::NameLess> present;
    std::lock_guard guard(pnp::TreeLock());
    for (const auto &child : pnp::Root()->Children)
        if (child->RootEnumerated && !child->ReportedMissing && !child->InstancePath.empty())
            present.insert(child->InstancePath);
    return present;
}

// The root enumerator at boot: each present device's Enum key with a Service gives a device
// node, started (or given its problem) as Plug and Play starts it.
void EnumerateRootDevices(const std::set<std::u16string, text::NameLess> &present) {
    auto &reg = cm::MachineRegistry();
    std::u16string root = std::u16string(cm::kEnumKey) + u"\\ROOT";
    for (const auto &device : reg.SubKeys(root))
        for (const auto &instance : reg.SubKeys(root + u"\\" + device)) {
            std::u16string path = u"ROOT\\" + device + u"\\" + instance;
            std::u16string key = std::u16string(cm::kEnumKey) + u"\\" + path;
            auto service = reg.GetValue(key, u"Service");
            auto ids = reg.GetValue(key, u"HardwareID");
            if (!present.count(path) || !service || !service->AsString() || !ids ||
                !ids->AsMultiString() || ids->AsMultiString()->empty())
                continue;
            pnp::Queue([path, id = ids->AsMultiString()->front(), name = *service->AsString()] {
                // A disable the registry records keeps it from starting.
                pnp::ConfigureAndStart(pnp::AddRootDevice(id, name, path));
            });
        }
}

void Reboot() {
    auto present = PresentRootDevices();
    ShutDownSystem();
    CheckExecutiveClean();
    auto &reg = cm::MachineRegistry();
    std::filesystem::path file = disk::HostPath(kRegistryFile);
    if (!reg.Save(file) || !reg.Load(file))
        BugCheck(MANUALLY_INITIATED_CRASH, "the registry could not be kept on the disk");
    user::RemoveDeletedServices();
    user::ResetProgram();
    BootSystem();
    std::vector<std::pair<std::u16string, std::u16string>> bindings;
    {
        std::lock_guard guard(g_lock);
        bindings = g_bindings;
    }
    pnp::RunAndWait([&] {
        for (const auto &[id, service] : bindings)
            pnp::BindDriver(id, service);
        return true;
    });
    EnumerateRootDevices(present);
    pnp::WaitIdle();
}

} // namespace

void RememberBinding(const std::u16string &id, const std::u16string &service) {
    std::lock_guard guard(g_lock);
    g_bindings.emplace_back(id, service);
}

void ForgetBindings() {
    std::lock_guard guard(g_lock);
    g_bindings.clear();
}

void Machine::Restart(const std::function<void()> &programsEnded) {
    user::EndSessionForRestart();
    if (programsEnded)
        programsEnded();
    Reboot();
}

bool Machine::CarryOutRestartRequest() {
    if (!user::RestartAgreed())
        return false;
    Reboot();
    return true;
}

} // namespace winsim
