// wrenlink-sim's simulated PC: booted with the package installed or only placed for Setup,
// restarted, waited for while Plug and Play works, shut down with its leaks checked; the far
// end of the real port's wire; and `serve`, which keeps it running for its bridges.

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

namespace fs = std::filesystem;

// Boots the PC with the package: installed through the engine and the bus opened, or, when
// fresh, only placed in its folder for Setup. False when an installed bus cannot be reached.
// A host with no thread left for the PC's own workers (the clock, Plug and Play, the serial
// line) cannot boot it: that is said, not left to abort the program.
bool Simulator::Boot(const fs::path &package, const fs::path &image, bool fresh) {
    try {
        return BootMachine(package, image, fresh);
    } catch (const std::system_error &error) {
        std::printf("  FAILED: the host could not create a thread the simulated PC needs (%s)\n",
                    error.what());
        return false;
    }
}

bool Simulator::BootMachine(const fs::path &package, const fs::path &image, bool fresh) {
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
void Simulator::Shutdown() {
    if (!machine_)
        return;
    std::printf("Shutting down: every device removed, every driver unloaded, leaks checked\n");
    bridges_.CloseAll();
    Close();
    machine_.reset();
    std::printf("  clean: no pool, thread, handle, request, device or driver left\n");
}

void Simulator::Close() {
    bridges_.ClosePorts();
    programs_.CloseAll();
    CloseBus();
}

void Simulator::CloseBus() {
    if (bus_ != INVALID_HANDLE_VALUE)
        CloseHandle(bus_);
    bus_ = INVALID_HANDLE_VALUE;
}

// Restarts the PC as Windows does once every program let go: this program's ports and bus
// are closed first.
// A box a program showed as it was told of the restart and nobody answered ended that
// program: the restart goes on, and the command fails with the box shown.
bool Simulator::Restart() {
    Close();
    bool answered = true;
    machine_->Restart([&] { answered = setup_.Show(*machine_, true); });
    AfterRestart("the PC restarted");
    return answered;
}

// What this program knew of the bus went with the restart.
void Simulator::AfterRestart(const char *what) {
    plugged_.clear();
    leaving_.clear();
    attached_ = false;
    std::printf("  %s: %zu devices in the tree\n", what, machine_->Devices().size());
}

// Waits for Plug and Play, saying every second how far it got; `limit` is SECONDS or "".
bool Simulator::Wait(const std::string &limit) {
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
std::string Simulator::Progress() const {
    std::vector<winsim::DeviceNodeInfo> devices = machine_->Devices();
    size_t pending = static_cast<size_t>(
        std::count_if(devices.begin(), devices.end(), [](const winsim::DeviceNodeInfo &d) {
            return !d.Started && d.Problem == 0;
        }));
    return std::to_string(devices.size()) + " devices in the tree, " + std::to_string(pending) +
           " still being set up";
}

// The far end of the real port's wire.
bool Simulator::Line(const Command &command) {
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
    if (command.Verb == "line cts" || command.Verb == "line dsr" || command.Verb == "line ring" ||
        command.Verb == "line dcd") {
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
bool Simulator::Serve(const std::string &limit) {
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

} // namespace wrensim
