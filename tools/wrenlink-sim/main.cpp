// wrenlink-sim: boots a simulated PC with a real serial port and the Kestrel package, installed
// as the root device "root\kestrel" or (--fresh) waiting in its folder for Setup, opens the bus
// through its device interface as the control panel does, and runs commands from scripts and
// arguments, printing each command and what came of it: the control panel's bus and
// distributor requests, the far end of the real port's wire, the program that holds the real
// port, Setup and the installation engine.
#include <machine/machine.h>
#include <windows.h>
#include <winioctl.h>
#include <cfgmgr32.h>
#include <winternl.h>
#include <winsim/executive.h>
#include <winsim/serial_line.h>
#include <winsim/trace.h>

#include "bridges.h"
#include "device_listing.h"
#include "engine_command.h"
#include "check_clean.h"
#include "programs.h"
#include "refusals.h"
#include "report.h"
#include "script.h"
#include "setup_program.h"

#include <bus_interface.h>
#include <distributor_interface.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Exit statuses.
constexpr int kAllAsExpected = 0;
constexpr int kCommandFailed = 1; // a command did not do what was expected; the run stops there
constexpr int kUsageError = 2;    // bad command line or script, or a host problem: nothing was run

using namespace wrensim;

// ---------------------------------------------------------------------------------------------
// The simulated PC and the bus

class Simulator {
public:
    ~Simulator() { Close(); }

    // Boots the PC with the package: installed through the engine and the bus opened, or, when
    // fresh, only placed in its folder for Setup. False when an installed bus cannot be reached.
    // A host with no thread left for the PC's own workers (the clock, Plug and Play, the serial
    // line) cannot boot it: that is said, not left to abort the program.
    bool Boot(const fs::path &package, const fs::path &image, bool fresh) {
        try {
            return BootMachine(package, image, fresh);
        } catch (const std::system_error &error) {
            std::printf(
                "  FAILED: the host could not create a thread the simulated PC needs (%s)\n",
                error.what());
            return false;
        }
    }

    bool BootMachine(const fs::path &package, const fs::path &image, bool fresh) {
        machine_.emplace();
        // The engine's standard output is printed with its messages (engine_command.cpp).
        machine_->CaptureConsole();
        if (fresh) {
            std::printf("Booting a simulated PC with the Kestrel package in its folder, not "
                        "installed\n");
            PlacePackage(*machine_, package, image);
        } else {
            std::printf("Booting a simulated PC and installing the Kestrel package through the "
                        "engine\n");
            std::optional<std::u16string> installed = InstallPackage(*machine_, package, image);
            if (!installed) {
                std::printf("  the package's install did not give a bus\n");
                return false;
            }
            const std::u16string &bus = *installed;
            std::optional<winsim::DeviceNodeInfo> node = machine_->Device(bus);
            if (!node || !node->Started) {
                std::printf("  the bus %s did not start: %s\n", Utf8(bus).c_str(),
                            node ? StateText(*node).c_str() : "it is gone");
                return false;
            }
            if (!OpenBus(bus))
                return false;
        }
        line_ = &machine_->AddSerialPort();
        std::printf("  real serial port %s on %s; this program holds the far end of its wire\n",
                    Utf8(line_->ComName()).c_str(), Utf8(line_->KernelName()).c_str());
        return true;
    }

    // Closes the bus and shuts the PC down; the shutdown stops the process with a bug check if
    // the driver left anything behind.
    void Shutdown() {
        if (!machine_)
            return;
        std::printf("Shutting down: every device removed, every driver unloaded, leaks checked\n");
        bridges_.CloseAll();
        Close();
        machine_.reset();
        std::printf("  clean: no pool, thread, handle, request, device or driver left\n");
    }

    bool Run(const Command &command) {
        std::printf("> %s\n", command.Text.c_str());
        const std::string &verb = command.Verb;
        if (verb == "wait")
            return Wait(command.Args.empty() ? "" : command.Args[0]);
        if (verb == "devices") {
            PrintDeviceTree(machine_->Devices());
            std::printf("  %s is the real port %s; port n gets COMn, or the next free name if "
                        "taken\n",
                        Utf8(line_->ComName()).c_str(), Utf8(line_->KernelName()).c_str());
            return true;
        }
        if (verb == "help") {
            if (command.Args.empty())
                PrintHelp(stdout);
            else
                PrintCommandHelp(command.Args[0]);
            return true;
        }
        if (verb == "sleep") {
            double seconds = *ParseSeconds(command.Args[0]);
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            std::printf("  slept %g s\n", seconds);
            return true;
        }
        if (verb == "close-panel")
            return setup_.ClosePanel(*machine_);

        if (verb == "serve")
            return Serve(command.Args.empty() ? "" : command.Args[0]);
        if (verb.starts_with("line "))
            return Line(command);
        if (verb == "pty" || verb == "pty close") {
            machine_->WaitForPnpIdle();
            return verb == "pty" ? bridges_.Open(command, programs_.IsOpen(command.Args[0]))
                                 : bridges_.Close(command);
        }
        // Setup and the engine change the bus's stack: this program lets go of the bus first,
        // as the control panel closes before Setup runs.
        if (verb == "answer" || verb.starts_with("setup")) {
            CloseBus();
            return setup_.Run(command, *machine_);
        }
        if (verb == "engine") {
            CloseBus();
            size_t asked = machine_->RestartRequests().size();
            bool ok = RunEngine(command, *machine_);
            // The engine asks Windows to restart (ExitWindowsEx); the PC does, as `restart`.
            if (machine_->RestartRequests().size() > asked) {
                Close();
                if (machine_->CarryOutRestartRequest())
                    AfterRestart("the PC restarted as the engine asked");
                else
                    std::printf("  the engine asked for a restart; a program refused to end, so "
                                "the PC did not restart\n");
            }
            return ok;
        }
        if (verb == "restart")
            return Restart();
        if (verb == "check-clean")
            return CheckClean(*machine_);
        if (verb.starts_with("com ")) {
            // The port function driver names a port when Plug and Play starts it.
            machine_->WaitForPnpIdle();
            bool ok = programs_.Run(command);
            // The real port's own lines reach the far end of its wire, which this program holds.
            if (ok && (verb == "com lines" || verb == "com break") &&
                command.Args[0] == Utf8(line_->ComName()))
                std::printf("  the far end sees DTR %s, RTS %s, break %s\n",
                            line_->Dtr() ? "on" : "off", line_->Rts() ? "on" : "off",
                            line_->BreakOn() ? "on" : "off");
            return ok;
        }

        if (bus_ == INVALID_HANDLE_VALUE && !OpenBus(u""))
            return false;
        ULONG value = 0;
        Outcome outcome;
        std::vector<std::string> reasons; // why the bus refused, as far as can be told
        std::function<bool()> done = [] {
            std::printf("  ok\n");
            return true;
        };
        if (verb == "plug") {
            uint32_t serial = *ParseSerial(command.Args[0], false);
            std::vector<std::u16string> ids;
            for (size_t i = 1; i < command.Args.size(); ++i)
                ids.push_back(Utf16(command.Args[i]));
            if (ids.empty())
                ids.push_back(kDefaultHardwareId);
            // The IDs as a multi-string: each ends in a NUL, the list in one more.
            std::u16string list;
            for (const std::u16string &id : ids)
                list += id + u'\0';
            list += u'\0';
            outcome = PlugIn(serial, list);
            if (outcome.Succeeded) {
                plugged_.insert(serial);
                leaving_.erase(serial);
            } else if (outcome.Status == STATUS_INVALID_PARAMETER) {
                reasons = PlugInRefusal(serial, ids, list.size(), plugged_, leaving_);
            } else if (outcome.Status == STATUS_INSUFFICIENT_RESOURCES) {
                reasons.push_back("the computer is out of resources: the bus could not have what "
                                  "a port needs (its two worker threads, its memory)");
            }
        } else if (verb == "unplug" || verb == "eject") {
            uint32_t serial = *ParseSerial(command.Args[0], true);
            PortSelectRequest request{sizeof(PortSelectRequest), serial, {0, 0}};
            outcome = Control(verb == "unplug" ? IOCTL_BUS_UNPLUG_PORT : IOCTL_BUS_EJECT_PORT,
                              &request, sizeof request, nullptr, 0);
            std::set<uint32_t> asked = serial == 0 ? plugged_ : std::set<uint32_t>{serial};
            if (outcome.Succeeded)
                Leave(serial, verb == "unplug" ? "unplugged" : "ejected");
            else if (outcome.Status)
                reasons = SelectionRefusal(serial, *outcome.Status, plugged_, leaving_);
            if (outcome.Succeeded && verb == "eject") {
                bool told = Report(command, outcome, reasons, [] { return true; });
                return Ejected(asked, command.Expected.has_value()) && told;
            }
        } else if (verb == "attach") {
            std::string name = command.Args.empty() ? kDefaultRealPort : command.Args[0];
            // ANSI text ending in a NUL, which the request carries.
            outcome = Control(IOCTL_DISTRIBUTOR_ATTACH_FILTER, name.c_str(),
                              static_cast<DWORD>(name.size() + 1), nullptr, 0);
            if (outcome.Succeeded)
                attached_ = true;
            else if (outcome.Status)
                reasons = AttachRefusal(name, *outcome.Status);
            done = [name] {
                std::printf("  ok: the filter sits above %s\n", name.c_str());
                return true;
            };
        } else if (verb == "detach" || verb == "stop") {
            outcome =
                Control(verb == "detach" ? IOCTL_DISTRIBUTOR_DETACH_FILTER : IOCTL_DISTRIBUTOR_STOP,
                        nullptr, 0, nullptr, 0);
            if (outcome.Succeeded && verb == "detach")
                attached_ = false;
            if (outcome.Status == STATUS_DEVICE_DOES_NOT_EXIST && !attached_)
                reasons.push_back("no filter is attached");
            if (verb == "stop")
                done = [] {
                    std::printf("  ok: the filter copies nothing until settings come again\n");
                    return true;
                };
        } else if (verb == "settings" || verb == "routing") {
            DistributorSettings settings;
            ParseSettings(command.Args, settings);
            outcome = Control(verb == "settings" ? IOCTL_DISTRIBUTOR_SET_SETTINGS
                                                 : IOCTL_DISTRIBUTOR_SET_ROUTING,
                              &settings, sizeof settings, nullptr, 0);
            if (outcome.Status == STATUS_DEVICE_DOES_NOT_EXIST && !attached_)
                reasons.push_back("no filter is attached (routing applies without one)");
            done = [settings, verb] {
                std::printf("  applied%s: %s\n", verb == "settings" ? "" : " as routing",
                            SettingsText(settings, verb == "routing").c_str());
                return true;
            };
        } else {
            DWORD code = verb == "count"     ? IOCTL_BUS_GET_PORT_COUNT
                         : verb == "version" ? IOCTL_BUS_GET_VERSION
                         : verb == "filters" ? IOCTL_DISTRIBUTOR_GET_FILTER_COUNT
                                             : IOCTL_DISTRIBUTOR_GET_FILTER_STATE;
            outcome = Control(code, nullptr, 0, &value, sizeof value);
            if (outcome.Succeeded && outcome.Bytes != sizeof value) {
                std::printf("  FAILED: the bus answered %u bytes instead of %zu\n",
                            static_cast<unsigned>(outcome.Bytes), sizeof value);
                return false;
            }
            done = [&command, &value] { return ShowValue(command, value); };
        }
        return Report(command, outcome, reasons, done);
    }

private:
    void Close() {
        bridges_.ClosePorts();
        programs_.CloseAll();
        CloseBus();
    }
    void CloseBus() {
        if (bus_ != INVALID_HANDLE_VALUE)
            CloseHandle(bus_);
        bus_ = INVALID_HANDLE_VALUE;
    }

    // Opens the first bus a program finds (`bus`, when known, names its device). A bus opened
    // again after Setup or a restart holds what its count says: the ports this program plugged
    // before are gone when it holds none.
    bool OpenBus(const std::u16string &bus) {
        std::optional<std::u16string> path = BusInterface();
        if (!path) {
            std::optional<winsim::DeviceNodeInfo> node = KestrelDevice();
            if (bus.empty() && node && node->Disabled)
                std::printf("  FAILED: the Kestrel bus %s is disabled (engine enable %s starts "
                            "it)\n",
                            Utf8(node->InstanceId).c_str(), Utf8(node->InstanceId).c_str());
            else if (bus.empty() && node)
                std::printf("  FAILED: the Kestrel bus %s offers no bus interface: %s\n",
                            Utf8(node->InstanceId).c_str(), StateText(*node).c_str());
            else if (bus.empty())
                std::printf("  FAILED: no Kestrel bus on this PC (Setup's install puts one "
                            "there)\n");
            else
                std::printf("  the bus %s started but offers no bus interface\n",
                            Utf8(bus).c_str());
            return false;
        }
        // Read access is all the bus's control codes need.
        bus_ = CreateFileW(reinterpret_cast<LPCWSTR>(path->c_str()), GENERIC_READ, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (bus_ == INVALID_HANDLE_VALUE) {
            std::printf("  %sopening the bus %s failed: %s\n", bus.empty() ? "FAILED: " : "",
                        Utf8(*path).c_str(), ErrorText(GetLastError()).c_str());
            return false;
        }
        if (!bus.empty()) {
            std::printf("  bus %s started, opened as\n    %s\n", Utf8(bus).c_str(),
                        Utf8(*path).c_str());
            return true;
        }
        std::printf("  (opened the bus %s)\n", Utf8(*path).c_str());
        ULONG count = 0, filters = 0;
        if (Control(IOCTL_BUS_GET_PORT_COUNT, nullptr, 0, &count, sizeof count).Succeeded &&
            count == 0) {
            plugged_.clear();
            leaving_.clear();
        }
        if (Control(IOCTL_DISTRIBUTOR_GET_FILTER_COUNT, nullptr, 0, &filters, sizeof filters)
                .Succeeded)
            attached_ = filters != 0;
        return true;
    }

    // Restarts the PC as Windows does once every program let go: this program's ports and bus
    // are closed first.
    // A box a program showed as it was told of the restart and nobody answered ended that
    // program: the restart goes on, and the command fails with the box shown.
    bool Restart() {
        Close();
        bool answered = true;
        machine_->Restart([&] { answered = setup_.Show(*machine_, true); });
        AfterRestart("the PC restarted");
        return answered;
    }

    // What this program knew of the bus went with the restart.
    void AfterRestart(const char *what) {
        plugged_.clear();
        leaving_.clear();
        attached_ = false;
        std::printf("  %s: %zu devices in the tree\n", what, machine_->Devices().size());
    }

    // The bus asks Plug and Play to eject; a driver of the port's stack can veto the
    // query-remove that starts it, and the port stays. Waits for Plug and Play to tell.
    bool Ejected(const std::set<uint32_t> &serials, bool expected) {
        machine_->WaitForPnpIdle();
        bool ok = true;
        for (uint32_t serial : serials) {
            std::optional<winsim::DeviceNodeInfo> port = PortDevice(serial);
            if (!port)
                continue;
            leaving_.erase(serial);
            plugged_.insert(serial);
            std::optional<std::string> com = ComNameOf(port->InstanceId);
            std::printf("  %s: the eject of port %u was vetoed, the port stays\n",
                        expected ? "as expected" : "FAILED", static_cast<unsigned>(serial));
            if (com && programs_.IsOpen(*com))
                std::printf("  because %s is open in this program (com close %s lets it go)\n",
                            com->c_str(), com->c_str());
            else if (com && bridges_.PortBridged(*com))
                std::printf("  because %s is open for its pseudo-terminal bridge (pty close %s "
                            "lets it go)\n",
                            com->c_str(), com->c_str());
            else
                std::printf("  because a driver of its stack refused to let it go (--trace pnp "
                            "shows which)\n");
            ok = ok && expected;
        }
        if (ok && !expected)
            std::printf("  ok: ejected\n");
        return ok;
    }

    // Port `serial`'s device node: a child of the bus whose instance ends in its serial.
    std::optional<winsim::DeviceNodeInfo> PortDevice(uint32_t serial) const {
        char tail[16];
        std::snprintf(tail, sizeof tail, "&%02d", static_cast<int>(serial));
        std::vector<winsim::DeviceNodeInfo> devices = machine_->Devices();
        for (const winsim::DeviceNodeInfo &d : devices)
            for (const winsim::DeviceNodeInfo &parent : devices)
                if (parent.Service == u"Kestrel" && d.Parent == parent.InstanceId &&
                    Utf8(d.InstanceId).ends_with(tail))
                    return d;
        return std::nullopt;
    }

    std::optional<winsim::DeviceNodeInfo> KestrelDevice() const {
        for (const winsim::DeviceNodeInfo &d : machine_->Devices())
            if (d.Service == u"Kestrel")
                return d;
        return std::nullopt;
    }

    // The first bus interface a program finds, as a "\\?\..." path.
    static std::optional<std::u16string> BusInterface() {
        GUID guid = BusInterfaceGuid;
        ULONG size = 0;
        if (CM_Get_Device_Interface_List_SizeW(&size, &guid, nullptr,
                                               CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS)
            return std::nullopt;
        std::vector<WCHAR> list(size + 1, 0);
        if (CM_Get_Device_Interface_ListW(&guid, nullptr, list.data(), size,
                                          CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS ||
            list[0] == 0)
            return std::nullopt;
        return std::u16string(reinterpret_cast<const char16_t *>(list.data()));
    }

    // A control request on the bus, overlapped so that its NTSTATUS can be read, and waited for.
    Outcome Control(DWORD code, const void *input, DWORD inputSize, void *output,
                    DWORD outputSize) {
        Outcome outcome;
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        BOOL done = DeviceIoControl(bus_, code, const_cast<void *>(input), inputSize, output,
                                    outputSize, nullptr, &overlapped);
        if (!done && GetLastError() == ERROR_IO_PENDING)
            done = GetOverlappedResult(bus_, &overlapped, &outcome.Bytes, TRUE);
        else if (done)
            GetOverlappedResult(bus_, &overlapped, &outcome.Bytes, FALSE);
        outcome.Succeeded = done != FALSE;
        outcome.Error = done ? ERROR_SUCCESS : GetLastError();
        if (static_cast<NTSTATUS>(overlapped.Internal) != STATUS_PENDING)
            outcome.Status = static_cast<NTSTATUS>(overlapped.Internal);
        CloseHandle(overlapped.hEvent);
        return outcome;
    }

    // The fixed part, then the hardware-ID multi-string.
    Outcome PlugIn(uint32_t serial, const std::u16string &list) {
        std::vector<char> request(PLUGIN_REQUEST_FIXED_SIZE + list.size() * sizeof(char16_t));
        auto *fixed = reinterpret_cast<PlugInRequest *>(request.data());
        fixed->Size = PLUGIN_REQUEST_FIXED_SIZE;
        fixed->SerialNo = serial;
        std::copy(list.begin(), list.end(),
                  reinterpret_cast<char16_t *>(request.data() + PLUGIN_REQUEST_FIXED_SIZE));
        return Control(IOCTL_BUS_PLUGIN_PORT, request.data(), static_cast<DWORD>(request.size()),
                       nullptr, 0);
    }

    // Ports unplugged or ejected stay the bus's until Plug and Play has removed them.
    void Leave(uint32_t serial, const std::string &how) {
        for (auto port = plugged_.begin(); port != plugged_.end();) {
            if (serial != 0 && *port != serial) {
                ++port;
                continue;
            }
            leaving_[*port] = how;
            port = plugged_.erase(port);
        }
    }

    // Waits for Plug and Play, saying every second how far it got; `limit` is SECONDS or "".
    bool Wait(const std::string &limit) {
        using Clock = std::chrono::steady_clock;
        Clock::time_point start = Clock::now();
        std::optional<Clock::time_point> deadline;
        if (!limit.empty())
            deadline = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(*ParseSeconds(limit)));
        for (int second = 1;; ++second) {
            Clock::time_point until = start + std::chrono::seconds(second);
            if (deadline)
                until = std::min(until, *deadline);
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            if (machine_->WaitForPnpIdle(std::max(left, std::chrono::milliseconds(0)))) {
                leaving_.clear();
                std::chrono::duration<double> took = Clock::now() - start;
                if (took.count() >= 1)
                    std::printf("  ok: Plug and Play is idle after %.1f s\n", took.count());
                else
                    std::printf("  ok: Plug and Play is idle\n");
                return true;
            }
            std::string progress = Progress();
            if (deadline && Clock::now() >= *deadline) {
                std::printf("  FAILED: Plug and Play is still busy after %g s (%s)\n",
                            *ParseSeconds(limit), progress.c_str());
                return false;
            }
            std::printf("  still busy after %d s: %s\n", second, progress.c_str());
        }
    }

    // How far Plug and Play got: a device neither started nor given a problem is still being
    // set up.
    std::string Progress() const {
        std::vector<winsim::DeviceNodeInfo> devices = machine_->Devices();
        size_t pending = static_cast<size_t>(
            std::count_if(devices.begin(), devices.end(), [](const winsim::DeviceNodeInfo &d) {
                return !d.Started && d.Problem == 0;
            }));
        return std::to_string(devices.size()) + " devices in the tree, " + std::to_string(pending) +
               " still being set up";
    }

    // A number the bus answered, shown and held against the one the command names.
    static bool ShowValue(const Command &command, ULONG value) {
        auto matches = [&](const char *what) {
            if (command.Args.empty() || value == *ParseNumber(command.Args[0]))
                return true;
            std::printf("  FAILED: the %s should be %s\n", what, command.Args[0].c_str());
            return false;
        };
        if (command.Verb == "count") {
            std::printf("  %u port%s\n", static_cast<unsigned>(value), value == 1 ? "" : "s");
            return matches("count");
        }
        if (command.Verb == "filters") {
            std::printf("  %u filter%s attached\n", static_cast<unsigned>(value),
                        value == 1 ? "" : "s");
            return matches("number of filters");
        }
        if (command.Verb == "filter-state") {
            std::printf("  %s\n", FilterStateText(value).c_str());
            return true;
        }
        std::printf("  %s\n", Hex(value, 4).c_str());
        if (value != KESTREL_BUS_VERSION) {
            std::printf("  FAILED: this program speaks version %s\n",
                        Hex(KESTREL_BUS_VERSION, 4).c_str());
            return false;
        }
        return true;
    }

    // The bus only answers a status: the reasons are what this program knows of the filter it
    // attached and the port it holds.
    std::vector<std::string> AttachRefusal(const std::string &name, NTSTATUS status) const {
        std::string com = Utf8(line_->ComName());
        if (status == STATUS_DEVICE_ALREADY_ATTACHED && attached_)
            return {"a filter is already attached: detach it first"};
        if (status == STATUS_ACCESS_DENIED && programs_.IsOpen(com) &&
            name == Utf8(line_->KernelName()))
            return {com + " is open in this program: attach first, then open"};
        if (status == STATUS_OBJECT_NAME_NOT_FOUND)
            return {"no device is named " + name};
        return {};
    }

    // The far end of the real port's wire.
    bool Line(const Command &command) {
        std::string com = Utf8(line_->ComName());
        if (command.Verb == "line pty")
            return bridges_.OpenLine(command, *line_);
        if (command.Verb == "line loopback") {
            bool on = command.Args[0] == "on";
            line_->SetLoopback(on);
            std::printf(on ? "  ok: a loopback plug at the far end: what %s sends comes back to "
                             "it\n"
                           : "  ok: no loopback plug at the far end of %s's wire\n",
                        com.c_str());
            return true;
        }
        if (command.Verb == "line sent" && bridges_.LineBridged()) {
            std::printf("  FAILED: what %s sends goes to the pseudo-terminal at %s (line pty)\n",
                        com.c_str(), bridges_.LinePath().c_str());
            return false;
        }
        if (command.Verb == "line cts" || command.Verb == "line dsr" ||
            command.Verb == "line ring" || command.Verb == "line dcd") {
            bool on = *ParseOnOff(command.Args[0]);
            const std::string line = command.Verb.substr(5);
            if (line == "cts")
                line_->SetCts(on);
            else if (line == "dsr")
                line_->SetDsr(on);
            else if (line == "ring")
                line_->SetRing(on);
            else
                line_->SetRlsd(on);
            std::string upper;
            for (char c : line)
                upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            std::printf("  ok: %s sees %s %s\n", com.c_str(), upper.c_str(), on ? "on" : "off");
            return true;
        }
        if (command.Verb == "line send") {
            std::string bytes = *ParseBytes(command.Args[0]);
            line_->Send(bytes);
            auto each = std::chrono::duration<double, std::milli>(line_->CharacterTime());
            std::printf("  %zu byte%s on the wire to %s, %.2f ms apart: %s\n", bytes.size(),
                        bytes.size() == 1 ? "" : "s", com.c_str(), each.count(),
                        ShowEchoedBytes(bytes).c_str());
            if (!programs_.IsOpen(com) && !bridges_.PortBridged(com))
                std::printf("  (%s is not open, and a serial port nobody holds open discards what "
                            "arrives: com open %s first)\n",
                            com.c_str(), com.c_str());
            return true;
        }
        // What the owner wrote leaves the port at the line rate, after its write completed; so
        // do the virtual ports' writes it sends on, which this program cannot count: TEXT says
        // how many to wait for.
        size_t written = programs_.TakeWritten(com);
        if (!command.Args.empty())
            written = std::max(written, ParseBytes(command.Args[0])->size());
        // A port nobody holds open sends nothing: there is nothing to wait for.
        bool open = programs_.IsOpen(com) || bridges_.PortBridged(com);
        bool all = written == 0 || !open || line_->WaitSent(written, kSentWithin);
        std::string sent = line_->TakeSent();
        if (sent.empty() && !open)
            std::printf("  %s sent nothing: it is not open, and a serial port nobody holds open "
                        "sends nothing (com open %s first)\n",
                        com.c_str(), com.c_str());
        else if (sent.empty())
            std::printf("  %s sent nothing\n", com.c_str());
        else
            std::printf("  %s sent %zu byte%s: %s\n", com.c_str(), sent.size(),
                        sent.size() == 1 ? "" : "s", ShowBytes(sent).c_str());
        if (!all)
            std::printf("  (what %s was written had not all left it after %lld s)\n", com.c_str(),
                        static_cast<long long>(kSentWithin.count() / 1000));
        if (!command.Args.empty() && sent != *ParseBytes(command.Args[0])) {
            std::printf("  FAILED: %s should have sent %s\n", com.c_str(),
                        ShowBytes(*ParseBytes(command.Args[0])).c_str());
            return false;
        }
        return true;
    }

    // Keeps the PC and its bridges running until `limit` (SECONDS or "") passes, standard input
    // ends, or SIGINT or SIGTERM comes; the script then goes on.
    bool Serve(const std::string &limit) {
        using Clock = std::chrono::steady_clock;
        Clock::time_point start = Clock::now();
        std::optional<Clock::time_point> deadline;
        if (!limit.empty())
            deadline = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(*ParseSeconds(limit)));
        std::string bridges = bridges_.Listing();
        std::printf("  serving%s%s; until %s standard input ends, or SIGINT or SIGTERM comes\n",
                    bridges.empty() ? " (no bridges)" : " ", bridges.c_str(),
                    deadline ? (limit + " s pass,").c_str() : "");
        int signals[2];
        if (pipe2(signals, O_CLOEXEC | O_NONBLOCK) != 0) {
            std::printf("  FAILED: no pipe for the signals\n");
            return false;
        }
        signalPipe_ = signals[1];
        struct sigaction action {
        }, oldInt{}, oldTerm{};
        action.sa_handler = [](int signal) {
            char byte = static_cast<char>(signal);
            [[maybe_unused]] ssize_t n = write(signalPipe_, &byte, 1);
        };
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &oldInt);
        sigaction(SIGTERM, &action, &oldTerm);
        std::string why;
        bool input = true;
        while (why.empty()) {
            int wait = -1;
            if (deadline) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                if (left.count() <= 0) {
                    why = limit + " s passed";
                    break;
                }
                wait = static_cast<int>(left.count());
            }
            pollfd fds[2] = {{signals[0], POLLIN, 0}, {input ? 0 : -1, POLLIN, 0}};
            if (poll(fds, 2, wait) < 0 && errno != EINTR)
                break;
            char byte = 0;
            if (read(signals[0], &byte, 1) == 1)
                why = byte == SIGINT ? "SIGINT came" : "SIGTERM came";
            else if (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
                // What is typed is not for the PC: only its end counts.
                char line[256];
                ssize_t n = fds[1].revents & POLLNVAL ? 0 : read(0, line, sizeof line);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                    why = "standard input ended";
            }
        }
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGTERM, &oldTerm, nullptr);
        signalPipe_ = -1;
        close(signals[0]);
        close(signals[1]);
        std::chrono::duration<double> took = Clock::now() - start;
        std::printf("  ok: served %.1f s; %s\n", took.count(), why.c_str());
        return true;
    }

    std::optional<winsim::Machine> machine_;
    HANDLE bus_ = INVALID_HANDLE_VALUE;
    // What this program plugged and has not taken out, and what it took out that Plug and Play
    // may not have removed yet (how it left: "unplugged", "ejected"); the reasons for refusals
    // come from them.
    std::set<uint32_t> plugged_;
    std::map<uint32_t, std::string> leaving_;
    bool attached_ = false; // this program attached the filter and has not detached it

    // The real port's wire, whose far end this program holds, and the programs that open ports.
    winsim::SerialLine *line_ = nullptr;
    SerialPrograms programs_;
    Bridges bridges_; // the pseudo-terminals of ports and of the wire's far end
    SetupProgram setup_{SETUP_IMAGE};
    static inline volatile sig_atomic_t signalPipe_ = -1; // where `serve`'s signals go
    // How long `line sent` waits for what was written to leave the port.
    static constexpr std::chrono::milliseconds kSentWithin{5000};
};

// What of the host keeps the PC from booting, with how to mend it: the package, the driver
// image, and the temporary folder that holds the PC's disk.
std::optional<std::string> HostProblem(const fs::path &package, const fs::path &image) {
    std::error_code error;
    for (const char *name : kPackageFiles)
        if (!fs::is_regular_file(package / name, error))
            return "the driver package folder " + package.string() + " has no " + name +
                   (fs::is_directory(package, error) ? "" : " (there is no such folder)") +
                   ": build the package (cmake --build build) or name its folder with --package";
    if (!fs::is_regular_file(image, error))
        return "no driver image at " + image.string() +
               ": --image takes the Linux build's Kestrel.sys (" + std::string(KESTREL_IMAGE) + ")";
    char magic[4] = {};
    std::ifstream(image, std::ios::binary).read(magic, sizeof magic);
    if (magic[0] == 'M' && magic[1] == 'Z')
        return image.string() + " is a Windows (PE) driver image, which only Windows loads: " +
               "--image takes the Linux build's Kestrel.sys (" + std::string(KESTREL_IMAGE) + ")";
    if (std::string(magic, sizeof magic) != "\x7F"
                                            "ELF")
        return image.string() + " is not a driver image: --image takes the Linux build's " +
               "Kestrel.sys (" + std::string(KESTREL_IMAGE) + ")";
    // Driver Verifier's forced pending I/O: a probability.
    if (const char *forced = std::getenv("WINSIM_FORCE_PENDING")) {
        char *end = nullptr;
        double p = std::strtod(forced, &end);
        if (*forced == 0 || *end != 0 || !(p >= 0 && p <= 1))
            return std::string("WINSIM_FORCE_PENDING=") + forced +
                   " is not a probability: give a number from 0 to 1, or unset it";
    }
    // The PC's disk is a folder made under TMPDIR (or /tmp).
    const char *tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
    std::string pattern = base + "/wrenlink-sim-check-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return "cannot make the simulated PC's disk in " + base + " (" + std::strerror(errno) +
               "): set TMPDIR to a folder you can write to";
    fs::remove(pattern, error);
    return std::nullopt;
}

} // namespace

int main(int argc, char **argv) {
    // Line by line, so that a bug check's report on stderr lands after the command that caused
    // it: the stop ends the process without flushing anything.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    fs::path image = KESTREL_IMAGE;
    fs::path package = KESTREL_PACKAGE;
    std::vector<Command> commands;
    bool ok = true;
    bool given = false; // a script or -c, even one with nothing in it
    bool fresh = false; // the package waits in its folder for Setup
    int inline_count = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            PrintHelp(stdout);
            return kAllAsExpected;
        }
        if ((arg == "-c" || arg == "--image" || arg == "--package" || arg == "--trace") &&
            i + 1 == argc) {
            std::fprintf(stderr, "wrenlink-sim: %s needs a value\n", arg.c_str());
            return kUsageError;
        }
        if (arg == "--fresh") {
            fresh = true;
        } else if (arg == "--image") {
            image = argv[++i];
        } else if (arg == "--package") {
            package = argv[++i];
        } else if (arg == "--trace") {
            std::string error;
            if (!winsim::SetTraceChannels(argv[++i], &error)) {
                std::fprintf(stderr, "wrenlink-sim: %s\n", error.c_str());
                return kUsageError;
            }
        } else if (arg == "-c") {
            given = true;
            std::istringstream line(argv[++i]);
            ok = AddCommands(line, "-c #" + std::to_string(++inline_count), false, commands) && ok;
        } else if (arg.starts_with("-")) {
            std::fprintf(stderr, "wrenlink-sim: unknown option %s (try --help)\n", arg.c_str());
            return kUsageError;
        } else {
            given = true;
            std::error_code error;
            if (fs::is_directory(arg, error)) {
                std::fprintf(stderr, "wrenlink-sim: %s is a folder, not a script\n", arg.c_str());
                return kUsageError;
            }
            std::ifstream script(arg);
            if (!script) {
                std::fprintf(stderr, "wrenlink-sim: cannot read the script %s\n", arg.c_str());
                return kUsageError;
            }
            std::string name = fs::path(arg).filename().string();
            ok = AddCommands(script, name, true, commands) && ok;
            if (script.bad()) {
                std::fprintf(stderr, "wrenlink-sim: cannot read the script %s\n", arg.c_str());
                return kUsageError;
            }
        }
    }
    if (!ok)
        return kUsageError;
    if (!given) {
        PrintHelp(stderr);
        return kUsageError;
    }
    if (commands.empty()) {
        std::printf("Nothing to run: what was given holds only blank lines and comments\n");
        return kAllAsExpected;
    }
    if (std::optional<std::string> problem = HostProblem(package, image)) {
        std::fprintf(stderr, "wrenlink-sim: %s\n", problem->c_str());
        return kUsageError;
    }

    // What the drivers print, told apart from this program's lines.
    winsim::SetDebugOutputLabel("  debug output: ");
    // The io trace names the bus's and the distributor's control codes.
    const std::pair<DWORD, const char *> kCodes[] = {
        {IOCTL_BUS_PLUGIN_PORT, "IOCTL_BUS_PLUGIN_PORT"},
        {IOCTL_BUS_UNPLUG_PORT, "IOCTL_BUS_UNPLUG_PORT"},
        {IOCTL_BUS_EJECT_PORT, "IOCTL_BUS_EJECT_PORT"},
        {IOCTL_BUS_GET_PORT_COUNT, "IOCTL_BUS_GET_PORT_COUNT"},
        {IOCTL_BUS_GET_VERSION, "IOCTL_BUS_GET_VERSION"},
        {IOCTL_DISTRIBUTOR_ATTACH_FILTER, "IOCTL_DISTRIBUTOR_ATTACH_FILTER"},
        {IOCTL_DISTRIBUTOR_DETACH_FILTER, "IOCTL_DISTRIBUTOR_DETACH_FILTER"},
        {IOCTL_DISTRIBUTOR_SET_SETTINGS, "IOCTL_DISTRIBUTOR_SET_SETTINGS"},
        {IOCTL_DISTRIBUTOR_STOP, "IOCTL_DISTRIBUTOR_STOP"},
        {IOCTL_DISTRIBUTOR_GET_FILTER_COUNT, "IOCTL_DISTRIBUTOR_GET_FILTER_COUNT"},
        {IOCTL_DISTRIBUTOR_GET_FILTER_STATE, "IOCTL_DISTRIBUTOR_GET_FILTER_STATE"},
        {IOCTL_DISTRIBUTOR_SET_ROUTING, "IOCTL_DISTRIBUTOR_SET_ROUTING"},
    };
    for (const auto &[code, name] : kCodes)
        winsim::NameControlCode(code, name);

    int result = kAllAsExpected;
    Simulator simulator;
    if (!simulator.Boot(package, image, fresh)) {
        result = kCommandFailed;
    } else {
        for (const Command &command : commands)
            if (!simulator.Run(command)) {
                std::printf("Stopped at %s: the command did not do what was expected\n",
                            command.Where.c_str());
                result = kCommandFailed;
                break;
            }
    }
    simulator.Shutdown();
    return result;
}
