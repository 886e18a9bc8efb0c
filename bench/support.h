// What the data path's benchmarks share: a simulated PC set up as a user's is (Kestrel.sys as the
// root device root\kestrel, its bus opened by a control program, the port function driver
// stand-in naming the ports, a real serial port whose wire the benchmark holds), the Win32
// calls programs on it make, and the reporting of figures beside their goals.
#pragma once

#include <machine/machine.h>
#include <windows.h>
#include <winioctl.h>
#include <winsim/serial_line.h>

#include <bus_interface.h>
#include <distributor_interface.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Ends the benchmark: a figure measured on a broken setup would not be honest.
[[noreturn]] void Fail(const std::string &what);

double Milliseconds(Clock::duration span);
// The value below which a share p (0..1) of the samples lie (nearest rank).
double Percentile(std::vector<double> samples, double p);
// The machine's timer resolution now in effect, in milliseconds.
double TimerResolutionMs();
// A note's text: up to two figures put into a printf format.
std::string Text(const char *format, double a, double b = 0);
// CPU time of the whole process (every thread of the simulated PC), in seconds.
double ProcessCpuSeconds();

// One measured figure. Report() shows it and appends it as one JSON line to the file named by
// KESTREL_BENCH_RESULTS, from which the script builds its table and JSON document.
struct Figure {
    std::string Id;          // stable key, such as "latency.1ms.p50"
    std::string What;        // what was measured, briefly
    double Value = 0;        // in Unit
    std::string Unit;        // "ms", "MB/s", "% of a core", …
    std::string Goal;        // the goal as text, such as "<= 1.1 ms"; empty when there is none
    std::optional<bool> Met; // unset for a figure shown for context
    std::string Note;        // what bounds or explains the figure
};
void Report(const Figure &figure);

// An overlapped request of a program, with its event.
struct Request {
    OVERLAPPED o{};
    std::vector<char> Buffer;

    explicit Request(size_t size = 0);
    ~Request();
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    // Starts a read of Buffer's size; false when it completed at once.
    bool StartRead(HANDLE file);
    // Waits for the request; false when it did not end within the time.
    bool Wait(DWORD milliseconds) const;
    DWORD Bytes() const { return static_cast<DWORD>(o.InternalHigh); }
};

void SetTimeouts(HANDLE port, DWORD interval, DWORD multiplier, DWORD constant);
// Bytes held in a port's receive queue, as ClearCommError reports them.
DWORD InQueue(HANDLE port);
// A read that returns at once with what the port holds (up to `size` bytes).
std::string ReadNow(HANDLE port, DWORD size);

// The simulated PC.
class Pc {
public:
    // The real port's COM number: above the virtual ports' 1-8, so that each of them is named
    // COMn after its own number.
    static constexpr uint32_t kRealPortNumber = 9;

    Pc();
    ~Pc(); // closes what is still open and shuts the PC down: a leak stops the process
    Pc(const Pc &) = delete;
    Pc &operator=(const Pc &) = delete;

    winsim::Machine &Machine() { return *machine_; }
    winsim::SerialLine &Line() { return *line_; }
    const std::u16string &BusInstance() const { return bus_; }

    // The control program's requests on the bus.
    void Plug(ULONG serial);
    void Unplug(ULONG serial);
    // Attaches the filter to the real port and applies settings that copy what its owner reads
    // to every port 1-8.
    void Distribute(bool pacingOff);

    // A program opens virtual port `serial` (COM<serial>) for overlapped I/O.
    HANDLE OpenPort(ULONG serial);
    // The real port's owner: overlapped, 8N1, at the fastest of the usual line rates the port
    // accepts (RealPortBaud()).
    HANDLE OpenRealPort();
    DWORD RealPortBaud() const { return baud_; }
    void Close(HANDLE handle);

private:
    bool Control(DWORD code, const void *input, DWORD inputSize);

    std::optional<winsim::Machine> machine_;
    std::u16string bus_;
    HANDLE busHandle_ = INVALID_HANDLE_VALUE;
    winsim::SerialLine *line_ = nullptr;
    std::vector<HANDLE> open_;
    DWORD baud_ = 0;
};

} // namespace bench
