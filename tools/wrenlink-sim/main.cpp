// wrenlink-sim: boots a simulated PC with a real serial port and the Kestrel package, installed
// as the root device "root\kestrel" or (--fresh) waiting in its folder for Setup, opens the bus
// through its device interface as the control panel does, and runs commands from scripts and
// arguments, printing each command and what came of it: the control panel's bus and
// distributor requests, the far end of the real port's wire, the program that holds the real
// port, Setup and the installation engine.
// This file reads the command line and checks the host; the PC is in simulator.cpp, the commands
// in bus_commands.cpp.
#include "engine_command.h"
#include "simulator.h"

#include <bus_interface.h>
#include <distributor_interface.h>
#include <windows.h>
#include <winsim/executive.h>
#include <winsim/trace.h>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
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
