// winsim::Machine: how tests, the simulator and benchmarks boot, drive and inspect the simulated
// computer. One machine lives in a process at a time; the Windows calls act on it.
#pragma once

#include <winsim/desktop.h>
#include <winsim/restart_request.h>
#include <winsim/security.h>
#include <winsim/serial_line.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace winsim {

// The hardware resources a legacy device decodes, as the PC's firmware or the device's
// installer records them: its boot configuration. A device given one is started with it.
struct IoPortRange {
    uint16_t Start;
    uint16_t Length; // ports
};
struct BootConfiguration {
    std::vector<IoPortRange> IoPorts; // 16-bit decoded, the device's alone
    std::vector<uint8_t> Interrupts;  // ISA IRQs: edge-triggered (latched), the device's alone
};

// What an INF's AddReg would set on a device.
struct DeviceProperties {
    std::optional<bool> Exclusive;
    std::optional<std::u16string> Security; // SDDL
    std::u16string Description;
    std::u16string FriendlyName; // as a class installer names the device
    std::u16string ClassGuid;    // "{...}"; selects the class key's filters
    std::vector<std::u16string> CompatibleIds;
    std::vector<std::u16string> UpperFilters;
    std::vector<std::u16string> LowerFilters;
    // Values of the device's "Device Parameters" key (REG_DWORD or REG_SZ), as an INF's HW
    // AddReg or a class installer writes them before the driver starts.
    std::vector<std::pair<std::u16string, std::variant<uint32_t, std::u16string>>> Parameters;
    // Root devices: kept as Enum\<instance>\LogConf, BootConfig (REG_RESOURCE_LIST).
    std::optional<BootConfiguration> BootConfig = std::nullopt;
};

// A model of a real serial port, its UART on a line whose far end the test holds.
struct SerialPortOptions {
    uint32_t ComNumber = 0; // 0: the lowest free COM number
    bool DirectIo = false;  // the variant whose device uses direct I/O, for refusal tests
    // The UART's resources. Unset: 8 I/O ports and one IRQ, the PC's standard ones for COM1-COM4
    // (0x3F8/4, 0x2F8/3, 0x3E8/4, 0x2E8/3), ports of their own from 0x4000 up for the others.
    std::optional<BootConfiguration> Resources = std::nullopt;
};

struct DeviceNodeInfo {
    std::u16string InstanceId; // instance path, e.g. u"ROOT\\KESTREL\\0000"
    std::u16string Parent;     // the parent's instance path; empty for the root
    std::vector<std::u16string> HardwareIds;
    std::vector<std::u16string> CompatibleIds;
    std::u16string Description;
    std::u16string Location;
    std::u16string Service;
    bool Started = false;
    bool Disabled = false;
    uint32_t Problem = 0; // CM_PROB_* of <cfgmgr32.h>, as Windows reports it; 0 when none
};

class Machine {
public:
    Machine();  // boots an empty computer in a fresh sandbox
    ~Machine(); // removes every device, unloads drivers, checks nothing is left, wipes the sandbox
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // The host folder standing for C:\, and the host path of a Windows path on the disk.
    std::filesystem::path SandboxRoot() const;
    std::filesystem::path HostPath(const std::u16string &windowsPath) const;

    // Places a built driver image on the disk as C:\Windows\System32\drivers\<fileName>.
    void InstallDriverImage(const std::u16string &fileName, const std::filesystem::path &hostPath);
    // Creates a service whose image is the given file under System32\drivers (AddRootDevice and
    // BindDriver create one named after the service when it is missing).
    void CreateService(const std::u16string &service, const std::u16string &imageFile);

    // Creates a root-enumerated device with this hardware ID served by this service, as an
    // installer would, and lets Plug and Play start it. Returns its instance path.
    std::u16string AddRootDevice(const std::u16string &hardwareId, const std::u16string &service,
                                 const DeviceProperties &properties = {});
    // For a driver no INF describes (a test's own): devices with this hardware or compatible ID
    // get this service as their function driver.
    void BindDriver(const std::u16string &id, const std::u16string &service);
    // Stages the port function driver stand-in's package (Plover.inf with Plover.sys) into the
    // driver store, as Setup does: Plug and Play then installs it on every port device.
    void InstallPortFunctionDriver();
    // Class filters, as the class key's UpperFilters and LowerFilters values.
    void SetClassFilters(const std::u16string &classGuid, const std::vector<std::u16string> &upper,
                         const std::vector<std::u16string> &lower);

    // Returns when all queued Plug and Play work is done.
    void WaitForPnpIdle();
    // The same, giving up after the timeout: false when Plug and Play is still busy then.
    bool WaitForPnpIdle(std::chrono::milliseconds timeout);

    void SetUser(UserKind user);

    // Adds a real serial port (Serial.sys on a root-enumerated *PNP0501 device), started, and
    // returns the far end of its wire. Throws std::invalid_argument when the COM number is taken,
    // std::runtime_error when the port did not start (the device stays, with its problem).
    SerialLine &AddSerialPort(const SerialPortOptions &options = {});

    // What programs write to the console (WriteConsoleW, WriteFile on the standard handles) goes
    // to the host's stdout and stderr, or after CaptureConsole() into buffers read as UTF-8.
    void CaptureConsole();
    std::string ConsoleOutput() const; // standard output
    std::string ConsoleErrors() const; // standard error
    // Once captured, each write is also given to `observer` as it happens (on the writer's
    // thread, with the console held: it must not call back into it); none stops that.
    void ObserveConsole(std::function<void(bool errors, const std::string &text)> observer);

    // Restarts and shutdowns programs asked for, oldest first, since the last boot.
    std::vector<RestartRequest> RestartRequests() const;
    // Restarts the computer as Windows does: the programs are told (WM_QUERYENDSESSION,
    // WM_ENDSESSION) and end, every device is removed and its driver unloaded (with the shutdown
    // checks: no handle, IRP, device or driver left), the registry's non-volatile keys are kept
    // on the disk, and the next boot brings back the root-enumerated devices that were present,
    // with their services, loading the drivers from the disk. Root devices taken away stay
    // phantoms (their Enum keys, no device); services marked for deletion are gone; the serial
    // lines stay plugged in. Returns when Plug and Play is idle again. `programsEnded`, when
    // given, runs once the programs have ended and before the devices go: a caller can take the
    // boxes they left unanswered there (Desktop::TakeUnanswered), which would stop the machine.
    void Restart(const std::function<void()> &programsEnded = {});
    // Carries out a restart a program asked for with ExitWindowsEx (EWX_REBOOT or
    // EWX_RESTARTAPPS) once its programs have answered: false, doing nothing, when none was
    // asked for or a program refused to end.
    bool CarryOutRestartRequest();
    // The version of Windows the machine reports to programs (GetVersionExW): 6.2, build 9200,
    // as Windows 8.1 and later report themselves to a program whose manifest names no later one.
    void SetWindowsVersion(uint32_t major, uint32_t minor, uint32_t build);

    // The scripted desktop: message boxes, windows, the person's input, the programs.
    winsim::Desktop &Desktop();
    // Places a program image (a built .exe) on the disk at a full Windows path.
    void InstallProgramImage(const std::u16string &windowsPath,
                             const std::filesystem::path &hostPath);
    // Copies the files of a host folder onto the disk into a folder at a full Windows path, as
    // a person copies a driver package onto the computer.
    void PlaceFolder(const std::u16string &windowsFolder, const std::filesystem::path &hostFolder);
    // Places the stand-in of the package's control panel program (window class
    // "PloverAppClass") on the disk at a full Windows path, such as C:\Wrenlink\Plover.exe.
    void InstallControlPanel(const std::u16string &windowsPath);
    // Starts a program on the disk as the person at the machine would, with its current folder
    // the image's folder unless one is given; returns its id (winsim::Desktop::Programs).
    // Throws std::runtime_error naming the Win32 error when it cannot start.
    uint32_t RunProgram(const std::u16string &imagePath, const std::u16string &arguments,
                        const std::u16string &currentFolder = u"");

    // What a watchdog prints when the machine makes no progress: every thread of the machine with
    // what it waits for (the kind of object and which one: its address and the pool block or
    // image it lies in, or the thread or lock owner), Plug and Play's queue, and every request
    // sent and not yet completed with the device it is at, its major and minor function or
    // control code, and its age in ms. Safe to call from any thread at any time.
    std::string HangReport() const;

    std::vector<DeviceNodeInfo> Devices() const;
    std::optional<DeviceNodeInfo> Device(const std::u16string &instanceId) const;

    // The tests' own events. Each is carried out by Plug and Play and waited for; those that
    // can be vetoed return false when a driver refused.
    void SurpriseRemoveDevice(const std::u16string &instanceId);
    bool DisableDevice(const std::u16string &instanceId);
    void EnableDevice(const std::u16string &instanceId);
    bool RestartDevice(const std::u16string &instanceId);
    bool UninstallDevice(const std::u16string &instanceId); // with its subtree, deepest first
    bool RebalanceDevice(const std::u16string &instanceId); // query-stop, stop, start
    void Sleep();                                           // S3 for every stack, then back
    void Wake();

    // The DeviceState table a root PDO reports in its capabilities (index: system state).
    void SetRootCapabilitiesDeviceState(const std::u16string &instanceId,
                                        const std::vector<int> &deviceStates);
};

} // namespace winsim
