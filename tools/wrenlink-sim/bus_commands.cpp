// wrenlink-sim's commands: each handed to what runs it, and the bus's and the distributor's
// control requests sent through the bus's device interface as the control panel sends them,
// with what this program knows of the ports it plugged and the filter it attached.

#include "simulator.h"

#include "check_clean.h"
#include "device_listing.h"
#include "engine_command.h"
#include "refusals.h"

#include <windows.h>
#include <winioctl.h>
#include <cfgmgr32.h>
#include <winternl.h>
#include <winsim/executive.h>
#include <winsim/serial_line.h>
#include <winsim/trace.h>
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

namespace wrensim {

bool Simulator::Run(const Command &command) {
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
        outcome = Control(verb == "unplug" ? IOCTL_BUS_UNPLUG_PORT : IOCTL_BUS_EJECT_PORT, &request,
                          sizeof request, nullptr, 0);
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

// Opens the first bus a program finds (`bus`, when known, names its device). A bus opened
// again after Setup or a restart holds what its count says: the ports this program plugged
// before are gone when it holds none.
bool Simulator::OpenBus(const std::u16string &bus) {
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
            std::printf("  the bus %s started but offers no bus interface\n", Utf8(bus).c_str());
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
    if (Control(IOCTL_DISTRIBUTOR_GET_FILTER_COUNT, nullptr, 0, &filters, sizeof filters).Succeeded)
        attached_ = filters != 0;
    return true;
}

// The bus asks Plug and Play to eject; a driver of the port's stack can veto the
// query-remove that starts it, and the port stays. Waits for Plug and Play to tell.
bool Simulator::Ejected(const std::set<uint32_t> &serials, bool expected) {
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
std::optional<winsim::DeviceNodeInfo> Simulator::PortDevice(uint32_t serial) const {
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

std::optional<winsim::DeviceNodeInfo> Simulator::KestrelDevice() const {
    for (const winsim::DeviceNodeInfo &d : machine_->Devices())
        if (d.Service == u"Kestrel")
            return d;
    return std::nullopt;
}

// The first bus interface a program finds, as a "\\?\..." path.
std::optional<std::u16string> Simulator::BusInterface() {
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
Outcome Simulator::Control(DWORD code, const void *input, DWORD inputSize, void *output,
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
Outcome Simulator::PlugIn(uint32_t serial, const std::u16string &list) {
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
void Simulator::Leave(uint32_t serial, const std::string &how) {
    for (auto port = plugged_.begin(); port != plugged_.end();) {
        if (serial != 0 && *port != serial) {
            ++port;
            continue;
        }
        leaving_[*port] = how;
        port = plugged_.erase(port);
    }
}

// A number the bus answered, shown and held against the one the command names.
bool Simulator::ShowValue(const Command &command, ULONG value) {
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
std::vector<std::string> Simulator::AttachRefusal(const std::string &name, NTSTATUS status) const {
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

} // namespace wrensim
