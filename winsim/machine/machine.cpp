#include "machine.h"
#include "boot.h"

#include <kernel/contract/registry.h>
#include <kernel/contract/disk.h>
#include <kernel/contract/pnp.h>
#include <setupapi/contract/setupapi.h>
#include <user/contract/process.h>
#include <user/contract/program.h>

#include <text/utf.h>
#include <winsim/executive.h>
#include <winsim/io.h>
#include <winsim/com_names.h>
#include <winsim/trace.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace winsim {

namespace {

// Set by an atomic exchange in the constructor and cleared as the destructor's last step, so a new
// machine can begin only after the shared state of the previous one has been torn down.
std::atomic<bool> g_running{false};

// The wires of the machine's real serial ports; they outlive the ports' drivers.
std::vector<std::unique_ptr<SerialLine>> g_serialLines;

// The models of outside hardware are built beside this library.
std::filesystem::path DeviceImage(const char *file) {
    // dladdr looks up the module that contains this very function, so the result is the folder of
    // the built binary and does not depend on the current directory.
    Dl_info info{};
    dladdr(reinterpret_cast<void *>(&DeviceImage), &info);
    return std::filesystem::path(info.dli_fname).parent_path() / file;
}

// The sandbox goes with the process that made it, however that process ends: a bug check or an
// interrupt removes it too. A death test's child, a fork, leaves its parent's sandbox alone.
char g_sandbox[PATH_MAX];
pid_t g_sandboxOwner = 0;
// The signals that end the process and can be caught: an interrupt, a closed output pipe (a
// run piped into `head`), an abort.
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGABRT, SIGQUIT};
// The signal actions in force before the machine, indexed like kInterrupts, which the destructor
// puts back.
struct sigaction g_previous[std::size(kInterrupts)];

// Removes a folder and what it holds with async-signal-safe calls only (no allocation), as an
// interrupt's handler may: open, read the entries, unlink, close, remove.
void RemoveTree(int parent, const char *name) {
    // Opening relative to the parent's descriptor avoids building paths, which would need memory.
    // O_NOFOLLOW keeps a symbolic link from leading the removal out of the tree.
    int folder = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0) {
        // The layout of the records getdents64 writes. Records vary in length because the name
        // runs on past its one declared byte, so the loop advances by Length and not by the size
        // of this struct.
        struct Entry {
            ino64_t Inode;
            off64_t Offset;
            unsigned short Length;
            unsigned char Type;
            char Name[1];
        };
        // Aligned to 8 because the records are read in place and begin with 64-bit fields. Each
        // level of recursion has its own buffer on the stack.
        alignas(8) char buffer[4096];
        // Deleting entries while a directory is being read can make the listing skip some. Each
        // pass therefore rewinds to the start, and the loop ends with a pass that meets nothing
        // but "." and "..".
        for (bool removed = true; removed;) {
            removed = false;
            lseek(folder, 0, SEEK_SET);
            for (long read; (read = syscall(SYS_getdents64, folder, buffer, sizeof buffer)) > 0;) {
                for (long at = 0; at < read;) {
                    auto *entry = reinterpret_cast<Entry *>(buffer + at);
                    at += entry->Length;
                    const char *child = entry->Name;
                    if (std::strcmp(child, ".") == 0 || std::strcmp(child, "..") == 0)
                        continue;
                    // A plain unlink removes files and links but fails on a folder, and that
                    // failure is what selects the recursion.
                    if (unlinkat(folder, child, 0) != 0)
                        RemoveTree(folder, child);
                    removed = true;
                }
            }
        }
        close(folder);
    }
    // A folder can be removed only once it is empty, so this follows the loop above.
    unlinkat(parent, name, AT_REMOVEDIR);
}

void RemoveSandbox() {
    // An empty path means that there is no sandbox or that it has already been removed, so a
    // second call does nothing.
    if (g_sandbox[0] == 0 || getpid() != g_sandboxOwner)
        return;
    RemoveTree(AT_FDCWD, g_sandbox);
    g_sandbox[0] = 0;
}

void OnInterrupt(int signal) {
    RemoveSandbox();
    // Restoring the default action and raising the signal again makes the process end by that
    // signal, so its parent sees the true cause and not a normal exit.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

std::filesystem::path SandboxBase() {
    // A TMPDIR that is set but empty counts as unset.
    const char *base = std::getenv("TMPDIR");
    return base != nullptr && *base != 0 ? base : "/tmp";
}

std::u16string Services(const std::u16string &service) {
    return std::u16string(cm::kServicesKey) + u"\\" + service;
}

// A boot configuration as the registry keeps it: one full descriptor on the ISA bus, ports
// before interrupts.
cm::Value ResourceListValue(const BootConfiguration &config) {
    // The structures declare arrays of one element, so adding up their sizeof would count a
    // descriptor too many. The offsets measure just the headers, and the descriptors are then
    // added by number: one port range and one IRQ make 2.
    size_t count = config.IoPorts.size() + config.Interrupts.size();
    size_t size = offsetof(CM_RESOURCE_LIST, List) +
                  offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors) +
                  count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    cm::Value value;
    value.Type = cm::RegResourceList;
    // The zero fill gives every field not assigned below a defined value in the stored bytes.
    value.Data.assign(size, 0);
    auto *list = reinterpret_cast<PCM_RESOURCE_LIST>(value.Data.data());
    list->Count = 1;
    CM_FULL_RESOURCE_DESCRIPTOR &full = list->List[0];
    full.InterfaceType = Isa;
    full.BusNumber = 0;
    full.PartialResourceList.Version = 1;
    full.PartialResourceList.Revision = 1;
    full.PartialResourceList.Count = static_cast<ULONG>(count);
    // This pointer steps beyond the declared one-element array into the space reserved above. The
    // two loops must write exactly count descriptors between them, or the list's Count and its
    // size no longer agree.
    PCM_PARTIAL_RESOURCE_DESCRIPTOR d = full.PartialResourceList.PartialDescriptors;
    for (const IoPortRange &ports : config.IoPorts) {
        d->Type = CmResourceTypePort;
        d->ShareDisposition = CmResourceShareDeviceExclusive;
        d->Flags = CM_RESOURCE_PORT_IO | CM_RESOURCE_PORT_16_BIT_DECODE;
        d->u.Port.Start.QuadPart = ports.Start;
        d->u.Port.Length = ports.Length;
        ++d;
    }
    for (uint8_t irq : config.Interrupts) {
        d->Type = CmResourceTypeInterrupt;
        d->ShareDisposition = CmResourceShareDeviceExclusive;
        d->Flags = CM_RESOURCE_INTERRUPT_LATCHED;
        // Level and vector are both the bare IRQ number: IRQ 4 is stored as 4 in each.
        d->u.Interrupt.Level = irq;
        d->u.Interrupt.Vector = irq;
        d->u.Interrupt.Affinity = static_cast<KAFFINITY>(-1); // any processor
        ++d;
    }
    return value;
}

// A UART's eight ports and IRQ: the PC's standard assignments for COM1-COM4; the others get
// ports of their own above what ISA cards decode, and IRQs 4 and 3 as COM1-COM4 have them.
BootConfiguration UartResources(uint32_t com) {
    struct Standard {
        uint16_t Base;
        uint8_t Irq;
    };
    // Indexed by the COM number less one, so COM3 takes entry 2: ports from 0x3E8 and IRQ 4.
    static constexpr Standard kStandard[] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};
    if (com >= 1 && com <= 4)
        return {{{kStandard[com - 1].Base, 8}}, {kStandard[com - 1].Irq}};
    // Each further port gets the next block of eight: COM5 starts at 0x4000 with IRQ 4, COM6 at
    // 0x4008 with IRQ 3, COM7 at 0x4010 with IRQ 4 again.
    return {{{static_cast<uint16_t>(0x4000 + 8 * (com - 5)), 8}},
            {static_cast<uint8_t>(com % 2 ? 4 : 3)}};
}

// Copies the node's fields, so the result stays usable after the tree changes or the node goes.
// The node must not change during the copy; Devices holds the tree lock for that.
DeviceNodeInfo InfoOf(const pnp::DeviceNode &n) {
    DeviceNodeInfo info;
    info.InstanceId = n.InstancePath;
    info.Parent = n.Parent ? n.Parent->InstancePath : u"";
    info.HardwareIds = n.HardwareIds;
    info.CompatibleIds = n.CompatibleIds;
    info.Description = n.Description;
    info.Location = n.Location;
    info.Service = n.Service;
    info.Started = n.State == pnp::NodeState::Started;
    info.Disabled = n.Disabled;
    info.Problem = n.Problem;
    return info;
}

// Runs a control on the node named, on the Plug and Play thread; false if there is no such node.
template <typename F> bool OnNode(const std::u16string &instanceId, F f) {
    // The caller waits for the result, so capturing its locals by reference is sound. The lookup
    // takes place inside the queued work, so the node is found and used on the same thread, and f
    // is never called with null.
    return pnp::RunAndWait([&] {
        pnp::DeviceNode *node = pnp::NodeOfInstance(instanceId);
        return node != nullptr && f(node);
    });
}

} // namespace

Machine::Machine() {
    if (g_running.exchange(true))
        BugCheck(MANUALLY_INITIATED_CRASH, "a second machine booted while one is running");
    ApplyTraceEnvironment(); // the channels WINSIM_TRACE names apply from boot on
    // Driver Verifier's forced pending I/O for a whole run: WINSIM_FORCE_PENDING=<probability>.
    const char *forced = std::getenv("WINSIM_FORCE_PENDING");
    io::ForcePendingIo(forced != nullptr ? std::strtod(forced, nullptr) : 0);
    // A host out of threads for a whole run: WINSIM_FAIL_THREADS=<creations that succeed first>.
    ClearThreadFaults();
    if (const char *failThreads = std::getenv("WINSIM_FAIL_THREADS"))
        FailThreadCreations(~ULONG{0}, static_cast<ULONG>(std::strtoul(failThreads, nullptr, 10)));
    // winsim's own workers exist before any driver runs, as Windows' do: a driver's DPC, work
    // item or deferred delete never has to create a thread. A host without threads for them
    // cannot boot the machine (std::system_error), before anything of it exists.
    try {
        ke::StartSystemWorkers();
        io::StartWorkItemQueues();
        io::StartUnloadWorker();
        io::StartForcedCompletions();
        pnp::PowerWorker().Start("power manager worker");
    } catch (...) {
        g_running = false;
        throw;
    }
    std::string pattern = (SandboxBase() / "winsim-XXXXXX").string();
    const char *root = mkdtemp(pattern.data());
    if (!root || pattern.size() >= sizeof g_sandbox)
        BugCheck(MANUALLY_INITIATED_CRASH, "no sandbox folder for the machine's disk");
    std::memcpy(g_sandbox, pattern.c_str(), pattern.size() + 1);
    g_sandboxOwner = getpid();
    ke::SetStopCleanup(RemoveSandbox);
    struct sigaction interrupt {};
    interrupt.sa_handler = OnInterrupt;
    for (size_t i = 0; i < std::size(kInterrupts); ++i)
        sigaction(kInterrupts[i], &interrupt, &g_previous[i]);
    std::filesystem::path system32 = std::filesystem::path(root) / "C" / "Windows" / "System32";
    std::filesystem::create_directories(system32 / "drivers");
    std::filesystem::create_directories(system32 / "config");
    disk::SetRoot(root);
    cm::MachineRegistry().Clear();
    for (const char16_t *key : {cm::kServicesKey, cm::kEnumKey, cm::kClassKey})
        cm::MachineRegistry().CreateKey(key);
    SetProgramUser(UserKind::AdministratorElevated);
    ke::ResetUnmodelled();
    ForgetBindings();
    user::ResetProgram();
    try {
        BootSystem();
    } catch (const std::system_error &) {
        // No thread for Plug and Play's worker: the disk goes; the half-booted machine is not
        // shut down, and the process boots no other.
        RemoveSandbox();
        throw;
    }
}

// The part of booting that a new machine and a restarted one share. Volatile keys do not survive
// the restart's save and load of the registry, so they are created at each boot.
void BootSystem() {
    cm::CreateVolatileBootKeys();
    setupapi::Boot();
    pnp::Boot();
}

// Ends the running system in order of dependence: programs first, then what they left open, then
// devices, then drivers. The leak counts mean something only after the waits, since work still in
// flight legitimately holds objects. The registry and the sandbox stay, as a restart needs them.
void ShutDownSystem() {
    user::ShutDownPrograms();
    // A program handle still open at shutdown is a leak of the test itself.
    if (size_t handles = ke::ObHandleCountAll())
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "handles left open at shutdown", 0x1022,
                 handles);
    // The four counts are added up, so the bug check's last parameter is the total and does not
    // tell which kind was left.
    if (size_t sets = setupapi::LiveDeviceInfoSets() + setupapi::LiveConfigHandles() +
                      setupapi::LiveInfFiles() + setupapi::LiveFileQueues())
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION,
                 "device information sets, INF files, file queues or configuration manager "
                 "handles left at shutdown",
                 0x1023, sets);
    user::ResetProgram();
    // Forcing is turned off before the wait, so that no new delayed completions join those being
    // waited for.
    io::ForcePendingIo(0);
    io::WaitForForcedCompletions();
    pnp::Shutdown();
    io::WaitForWorkItems(); // they hold their devices, so their drivers, until they have run
    io::WaitForDriverUnloads();
    // The most particular leak first: an IRP left holds pool and may hold a device, a device
    // holds its driver, and each holds pool, which the executive's check would report instead.
    if (size_t irps = io::LiveIrps())
        BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IRPs left at shutdown", 0, irps);
    if (size_t devices = io::LiveDeviceObjects())
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "device objects left at shutdown", 0x1050,
                 devices);
    if (size_t drivers = io::LiveDriverObjects())
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "drivers left loaded at shutdown", 0x1051,
                 drivers);
}

// The devices go before the serial lines they are wired to, and the checks come before the disk
// and registry are wiped. The running flag falls last.
Machine::~Machine() {
    ShutDownSystem();
    // Every line stops before any goes, so that no cable leads to a line that is gone.
    for (auto &line : g_serialLines)
        line->Stop();
    g_serialLines.clear();
    CheckExecutiveClean();
    ke::CheckUnmodelled();
    for (size_t i = 0; i < std::size(kInterrupts); ++i)
        sigaction(kInterrupts[i], &g_previous[i], nullptr);
    ke::SetStopCleanup(nullptr);
    RemoveSandbox();
    disk::SetRoot({});
    cm::MachineRegistry().Clear();
    g_running = false;
}

std::filesystem::path Machine::SandboxRoot() const {
    return disk::Root() / "C";
}

std::filesystem::path Machine::HostPath(const std::u16string &windowsPath) const {
    return disk::HostPath(windowsPath);
}

void Machine::InstallDriverImage(const std::u16string &fileName,
                                 const std::filesystem::path &hostPath) {
    std::filesystem::path target =
        disk::HostPath(u"C:\\Windows\\System32\\drivers") / text::Utf16ToUtf8Shown(fileName);
    // Overwriting lets a test replace an image already on the disk under the same name.
    std::filesystem::copy_file(hostPath, target, std::filesystem::copy_options::overwrite_existing);
}

// The image is recorded by its Windows path and need not be on the disk yet. For "Kestrel.sys" the
// value is \SystemRoot\System32\drivers\Kestrel.sys.
void Machine::CreateService(const std::u16string &service, const std::u16string &imageFile) {
    auto &reg = cm::MachineRegistry();
    std::u16string key = Services(service);
    reg.SetValue(
        key, u"ImagePath",
        cm::Value::String(u"\\SystemRoot\\System32\\drivers\\" + imageFile, cm::RegExpandSz));
    reg.SetValue(key, u"Type", cm::Value::Dword(1));  // kernel driver
    reg.SetValue(key, u"Start", cm::Value::Dword(3)); // on demand: Plug and Play loads it
    reg.SetValue(key, u"ErrorControl", cm::Value::Dword(1));
}

static void EnsureService(Machine &machine, const std::u16string &service) {
    // An existing service is left as it is, so a test that wants another image file calls
    // CreateService before adding the device.
    if (!cm::MachineRegistry().KeyExists(Services(service)))
        machine.CreateService(service, service + u".sys");
}

std::u16string Machine::AddRootDevice(const std::u16string &hardwareId,
                                      const std::u16string &service,
                                      const DeviceProperties &properties) {
    EnsureService(*this, service);
    // Named after the hardware ID, as Windows names root devices.
    std::u16string instance =
        pnp::FreeRootInstancePath(hardwareId.substr(hardwareId.rfind(u'\\') + 1));
    auto &reg = cm::MachineRegistry();
    std::u16string key = std::u16string(cm::kEnumKey) + u"\\" + instance;
    reg.CreateKey(key);
    if (properties.Exclusive)
        reg.SetValue(key, u"Exclusive", cm::Value::Dword(*properties.Exclusive ? 1 : 0));
    if (properties.Security)
        reg.SetValue(key, u"Security", cm::Value::String(*properties.Security));
    if (!properties.Description.empty())
        reg.SetValue(key, u"DeviceDesc", cm::Value::String(properties.Description));
    if (!properties.FriendlyName.empty())
        reg.SetValue(key, u"FriendlyName", cm::Value::String(properties.FriendlyName));
    if (!properties.ClassGuid.empty())
        reg.SetValue(key, u"ClassGUID", cm::Value::String(properties.ClassGuid));
    if (!properties.CompatibleIds.empty())
        reg.SetValue(key, u"CompatibleIDs", cm::Value::MultiString(properties.CompatibleIds));
    if (!properties.UpperFilters.empty())
        reg.SetValue(key, u"UpperFilters", cm::Value::MultiString(properties.UpperFilters));
    if (!properties.LowerFilters.empty())
        reg.SetValue(key, u"LowerFilters", cm::Value::MultiString(properties.LowerFilters));
    if (properties.BootConfig)
        reg.SetValue(key + u"\\LogConf", u"BootConfig", ResourceListValue(*properties.BootConfig));
    for (const auto &[name, value] : properties.Parameters) {
        if (auto *number = std::get_if<uint32_t>(&value))
            reg.SetValue(key + u"\\Device Parameters", name, cm::Value::Dword(*number));
        else
            reg.SetValue(key + u"\\Device Parameters", name,
                         cm::Value::String(std::get<std::u16string>(value)));
    }
    pnp::Queue([=] {
        pnp::DeviceNode *node = pnp::AddRootDevice(hardwareId, service, instance);
        pnp::ConfigureAndStart(node);
    });
    return instance;
}

// Both files are copied into one folder on the simulated disk before staging, since the INF is
// staged from there with its driver beside it.
void Machine::InstallPortFunctionDriver() {
    constexpr char16_t kFolder[] = u"C:\\Windows\\Temp\\Plover";
    std::filesystem::path folder = disk::HostPath(kFolder);
    std::filesystem::create_directories(folder);
    for (const char *file : {"Plover.inf", "Plover.sys"})
        std::filesystem::copy_file(DeviceImage(file), folder / file,
                                   std::filesystem::copy_options::overwrite_existing);
    DWORD error;
    if (!setupapi::store::Stage(std::u16string(kFolder) + u"\\Plover.inf", &error))
        throw std::runtime_error("Plover.inf could not be staged: error " + std::to_string(error));
}

SerialLine &Machine::AddSerialPort(const SerialPortOptions &options) {
    if (!std::filesystem::exists(disk::HostPath(u"C:\\Windows\\System32\\drivers\\Serial.sys")))
        InstallDriverImage(u"Serial.sys", DeviceImage("Serial.sys"));
    // The ports' installer claims the COM name, writes it as the device's PortName and names the
    // device after it.
    uint32_t number = options.ComNumber;
    if (number ? !ClaimComNumberExactly(number) : (number = ClaimComNumber(0)) == 0)
        throw std::invalid_argument("the COM number is taken");
    std::u16string comName = u"COM" + *text::Utf8ToUtf16(std::to_string(number));
    g_serialLines.push_back(std::make_unique<SerialLine>(comName));
    SerialLine &line = *g_serialLines.back();
    DeviceProperties properties;
    properties.Description = u"Communications Port";
    properties.FriendlyName = u"Communications Port (" + comName + u")";
    properties.ClassGuid = u"{4D36E978-E325-11CE-BFC1-08002BE10318}"; // Ports
    properties.Parameters.push_back({u"PortName", comName});
    if (options.DirectIo)
        properties.Parameters.push_back({u"DirectIo", 1u});
    properties.BootConfig = options.Resources ? *options.Resources : UartResources(number);
    AddRootDevice(u"*PNP0501", u"Serial", properties);
    WaitForPnpIdle();
    if (line.KernelName().empty())
        throw std::runtime_error("the serial port did not start");
    return line;
}

void Machine::BindDriver(const std::u16string &id, const std::u16string &service) {
    EnsureService(*this, service);
    // Remembered apart from Plug and Play's own table, because a restart replays this list after
    // booting and before it enumerates the root devices.
    RememberBinding(id, service);
    pnp::RunAndWait([&] {
        pnp::BindDriver(id, service);
        return true;
    });
}

// Both values are replaced at each call, so an empty list clears the filters set before. This
// writes the registry only and does not restart any device.
void Machine::SetClassFilters(const std::u16string &classGuid,
                              const std::vector<std::u16string> &upper,
                              const std::vector<std::u16string> &lower) {
    std::u16string key = std::u16string(cm::kClassKey) + u"\\" + classGuid;
    cm::MachineRegistry().SetValue(key, u"UpperFilters", cm::Value::MultiString(upper));
    cm::MachineRegistry().SetValue(key, u"LowerFilters", cm::Value::MultiString(lower));
}

void Machine::WaitForPnpIdle() {
    pnp::WaitIdle();
}

bool Machine::WaitForPnpIdle(std::chrono::milliseconds timeout) {
    return pnp::WaitIdleFor(timeout);
}

void Machine::SetUser(UserKind user) {
    SetProgramUser(user);
}

void Machine::CaptureConsole() {
    user::CaptureConsole();
}

std::string Machine::ConsoleOutput() const {
    return user::ConsoleText(false);
}

void Machine::ObserveConsole(std::function<void(bool errors, const std::string &text)> observer) {
    user::ObserveConsole(std::move(observer));
}

std::string Machine::ConsoleErrors() const {
    return user::ConsoleText(true);
}

std::vector<RestartRequest> Machine::RestartRequests() const {
    return user::RestartRequests();
}

void Machine::SetWindowsVersion(uint32_t major, uint32_t minor, uint32_t build) {
    user::SetWindowsVersion(major, minor, build);
}

// The type is written with its namespace because inside the class the name Desktop means this
// method.
winsim::Desktop &Machine::Desktop() {
    static winsim::Desktop desktop; // holds nothing: the window manager's state is the machine's
    return desktop;
}

void Machine::InstallProgramImage(const std::u16string &windowsPath,
                                  const std::filesystem::path &hostPath) {
    std::filesystem::path target = disk::HostPath(windowsPath);
    // A program may go anywhere on the disk, so the folders leading to it are created first.
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(hostPath, target, std::filesystem::copy_options::overwrite_existing);
}

void Machine::PlaceFolder(const std::u16string &windowsFolder,
                          const std::filesystem::path &hostFolder) {
    std::filesystem::path target = disk::HostPath(windowsFolder);
    std::filesystem::create_directories(target);
    // Only files directly in the folder are copied; subfolders are passed over.
    for (const auto &entry : std::filesystem::directory_iterator(hostFolder))
        if (entry.is_regular_file())
            std::filesystem::copy_file(entry.path(), target / entry.path().filename(),
                                       std::filesystem::copy_options::overwrite_existing);
}

void Machine::InstallControlPanel(const std::u16string &windowsPath) {
    InstallProgramImage(windowsPath, DeviceImage("Plover.exe"));
}

uint32_t Machine::RunProgram(const std::u16string &imagePath, const std::u16string &arguments,
                             const std::u16string &currentFolder) {
    std::u16string folder = currentFolder;
    // Without a folder, the image path is cut at its last backslash: C:\Wrenlink\Plover.exe gives
    // C:\Wrenlink. For C:\Plover.exe that leaves "C:", which Windows reads as the drive's current
    // folder and not its root, so the backslash is put back.
    if (folder.empty()) {
        folder = imagePath.substr(0, imagePath.find_last_of(u'\\'));
        if (folder.size() == 2)
            folder += u'\\';
    }
    // The quotes keep a path with spaces together as the program's first argument.
    std::u16string commandLine = u"\"" + imagePath + u"\"";
    if (!arguments.empty())
        commandLine += u" " + arguments;
    user::Process *started = nullptr;
    if (DWORD error = user::StartProcess(imagePath, commandLine, folder, SW_SHOWNORMAL, &started))
        throw std::runtime_error("the program did not start: Win32 error " + std::to_string(error));
    return started->Id;
}

std::string Machine::HangReport() const {
    return "hang report\n" + ke::ThreadsReport() + pnp::QueueReport() + io::PendingIrpsReport();
}

// Lists the tree from the root down, each parent before its children, under a single hold of the
// lock, so the list is one consistent moment. A node that has no instance path yet is left out
// along with everything below it.
std::vector<DeviceNodeInfo> Machine::Devices() const {
    std::vector<DeviceNodeInfo> devices;
    std::lock_guard guard(pnp::TreeLock());
    std::function<void(const pnp::DeviceNode &)> visit = [&](const pnp::DeviceNode &n) {
        if (n.InstancePath.empty())
            return; // Plug and Play is still asking the device who it is
        devices.push_back(InfoOf(n));
        for (auto &c : n.Children)
            visit(*c);
    };
    visit(*pnp::Root());
    return devices;
}

std::optional<DeviceNodeInfo> Machine::Device(const std::u16string &instanceId) const {
    // Two names are equal when neither sorts before the other. NameLess decides this, so the match
    // follows the registry's own rule for names.
    for (auto &d : Devices())
        if (!cm::NameLess()(d.InstanceId, instanceId) && !cm::NameLess()(instanceId, d.InstanceId))
            return d;
    return std::nullopt;
}

// OnNode's result is dropped, so an instance ID that matches no device is ignored without a sign.
// EnableDevice does the same.
void Machine::SurpriseRemoveDevice(const std::u16string &instanceId) {
    OnNode(instanceId, [](pnp::DeviceNode *n) {
        pnp::SurpriseRemove(n);
        return true;
    });
}

// False has two meanings here: the operation was refused, or no device has this ID. The same holds
// for restarting, uninstalling and rebalancing.
bool Machine::DisableDevice(const std::u16string &instanceId) {
    return OnNode(instanceId, pnp::Disable);
}

void Machine::EnableDevice(const std::u16string &instanceId) {
    OnNode(instanceId, [](pnp::DeviceNode *n) {
        pnp::Enable(n);
        return true;
    });
}

bool Machine::RestartDevice(const std::u16string &instanceId) {
    return OnNode(instanceId, pnp::Restart);
}

bool Machine::UninstallDevice(const std::u16string &instanceId) {
    return OnNode(instanceId, pnp::Uninstall);
}

bool Machine::RebalanceDevice(const std::u16string &instanceId) {
    return OnNode(instanceId, pnp::Rebalance);
}

// Returns once the change to S3 has been carried out and leaves the system there; Wake is a
// separate call that brings it back to working.
void Machine::Sleep() {
    pnp::RunAndWait([] {
        pnp::SetSystemPower(PowerSystemSleeping3);
        return true;
    });
}

void Machine::Wake() {
    pnp::RunAndWait([] {
        pnp::SetSystemPower(PowerSystemWorking);
        return true;
    });
}

void Machine::SetRootCapabilitiesDeviceState(const std::u16string &instanceId,
                                             const std::vector<int> &deviceStates) {
    OnNode(instanceId, [&](pnp::DeviceNode *n) {
        pnp::SetRootDeviceStates(n, deviceStates);
        return true;
    });
}

} // namespace winsim
