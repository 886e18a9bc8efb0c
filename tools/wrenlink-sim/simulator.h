// The simulated PC and the bus as wrenlink-sim holds them: simulator.cpp boots the PC, restarts
// and shuts it down and holds the far end of the real port's wire; bus_commands.cpp runs the
// commands, the bus's and the distributor's control requests among them.
#pragma once

#include "bridges.h"
#include "programs.h"
#include "report.h"
#include "script.h"
#include "setup_program.h"

#include <machine/machine.h>
#include <windows.h>
#include <winternl.h>
#include <winsim/serial_line.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wrensim {

class Simulator {
public:
    ~Simulator() { Close(); }

    bool Boot(const std::filesystem::path &package, const std::filesystem::path &image, bool fresh);
    bool BootMachine(const std::filesystem::path &package, const std::filesystem::path &image,
                     bool fresh);
    void Shutdown();
    bool Run(const Command &command);

private:
    // The PC (simulator.cpp).
    void Close();
    void CloseBus();
    bool Restart();
    void AfterRestart(const char *what);
    bool Wait(const std::string &limit);
    std::string Progress() const;
    bool Line(const Command &command);
    bool Serve(const std::string &limit);

    // The bus (bus_commands.cpp).
    bool OpenBus(const std::u16string &bus);
    bool Ejected(const std::set<uint32_t> &serials, bool expected);
    std::optional<winsim::DeviceNodeInfo> PortDevice(uint32_t serial) const;
    std::optional<winsim::DeviceNodeInfo> KestrelDevice() const;
    static std::optional<std::u16string> BusInterface();
    Outcome Control(DWORD code, const void *input, DWORD inputSize, void *output, DWORD outputSize);
    Outcome PlugIn(uint32_t serial, const std::u16string &list);
    void Leave(uint32_t serial, const std::string &how);
    static bool ShowValue(const Command &command, ULONG value);
    std::vector<std::string> AttachRefusal(const std::string &name, NTSTATUS status) const;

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

} // namespace wrensim
