// The simulated PC every mode of kestrel-stress boots: the Kestrel package installed as Setup
// installs it, a real serial port with its wire, the port function driver stand-in on every
// port; and the calls the PC's programs make on it, each with a bound on how long it may take.
#pragma once

#include <machine/machine.h>
#include <windows.h>
#include <winioctl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kstress {

using Clock = std::chrono::steady_clock;

// How long any request may stay unfinished once it has been cancelled, closed or its device
// removed; ThreadSanitizer runs about ten times slower.
std::chrono::milliseconds RequestBound();

// An overlapped request in flight with its buffer, owned by the program that sent it.
struct Request {
    OVERLAPPED o{};
    std::string buffer;
    DWORD mask = 0;   // a wait-on-mask's answer
    DWORD length = 0; // what was asked for (read, write) or the output length (control)
    const char *what = "";
    Clock::time_point started = Clock::now();

    Request() {
        o.Internal = static_cast<ULONG_PTR>(STATUS_PENDING); // until a driver has seen it
        o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~Request() { CloseHandle(o.hEvent); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    bool Done(std::chrono::milliseconds within = std::chrono::milliseconds(0)) const {
        return WaitForSingleObject(o.hEvent, static_cast<DWORD>(within.count())) == WAIT_OBJECT_0;
    }
    NTSTATUS Status() const { return static_cast<NTSTATUS>(o.Internal); }
    DWORD Bytes() const { return static_cast<DWORD>(o.InternalHigh); }
};

// Programs' calls. Each returns the request in flight, or null when Win32 refused it at once
// (the error is GetLastError's); a request that ended at once is returned done.
std::unique_ptr<Request> StartRead(HANDLE handle, DWORD length);
std::unique_ptr<Request> StartWrite(HANDLE handle, std::string bytes);
std::unique_ptr<Request> StartWait(HANDLE handle);
std::unique_ptr<Request> StartControl(HANDLE handle, DWORD code, std::string input,
                                      DWORD outputLength);

// Opens a COM name ("COM5") or a device path as a program does: read and write access.
HANDLE OpenDevice(const std::u16string &path, bool overlapped);
std::u16string ComPath(uint32_t number);
// The present interfaces of a class, as "\\?\..." paths.
std::vector<std::u16string> InterfacePaths(GUID guid);

std::string Utf8(const std::u16string &text);
std::string StatusName(NTSTATUS status);

class Pc {
public:
    // Boots the PC; false (with the reason printed) when the package did not give a started bus.
    bool Boot();
    // Closes the bus handle and shuts the PC down; false, with what was left, when the shutdown
    // found devices, drivers, file objects, threads or pool of the run still alive.
    bool Shutdown();

    winsim::Machine &Machine() { return *machine_; }
    winsim::SerialLine &Line() { return *line_; }
    const std::u16string &BusInstance() const { return bus_; }
    std::u16string SerialInstance() const;

    // The bus opened through its interface by the control program (one handle at a time).
    HANDLE Bus();
    void CloseBus();
    // A bus or distributor request, waited for within the bound: its status and byte count.
    // nullopt when it did not end.
    struct Answer {
        NTSTATUS Status;
        DWORD Bytes;
    };
    std::optional<Answer> Ask(DWORD code, const std::string &input, std::string *output = nullptr,
                              DWORD outputLength = 0);
    std::optional<Answer> Plug(uint32_t serial);
    std::optional<Answer> Unplug(uint32_t serial);
    std::optional<Answer> Eject(uint32_t serial);
    std::optional<Answer> Attach();
    std::optional<Answer> Detach();
    // Settings that copy what the real port's owner reads to every port, unpaced, and let the
    // ports write locally.
    std::optional<Answer> Distribute();

    // The instance path of port `serial` as Plug and Play lists it, once started; "" when none.
    std::u16string PortInstance(uint32_t serial) const;
    // Plugs the port in and waits until its COM name can be opened; false when it did not come.
    bool PlugAndWait(uint32_t serial);

private:
    std::optional<winsim::Machine> machine_;
    winsim::SerialLine *line_ = nullptr;
    std::u16string bus_;
    HANDLE busHandle_ = INVALID_HANDLE_VALUE;
    size_t baselineBlocks_ = 0;
};

} // namespace kstress
