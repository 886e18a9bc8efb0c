// Latency of the data path: from a byte arriving on the real port's wire to the completion of a
// virtual port's pending read. The real port's owner reads as a terminal program does, the filter
// copies what it reads to the ports, and port 2 has a one-byte read pending that its read worker
// polls for. Measured once at Windows' default timer resolution (nobody but the driver asks for
// a finer one) and once with this program holding timeBeginPeriod(1).
#include "support.h"

#include <timeapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

namespace {

using namespace bench;

constexpr ULONG kPort = 2;
constexpr int kBytes = 10000;
constexpr double kPollPeriodMs = 1.0; // the read worker's delay between two polls

// The program holding the real port: reads whatever arrives, as a terminal does, until stopped.
class Owner {
public:
    explicit Owner(HANDLE port) : port_(port) {
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // A read ends as soon as a byte is there; one that waited a second for it starts again.
        SetTimeouts(port_, MAXDWORD, MAXDWORD, 1000);
        thread_ = std::thread([this] { Run(); });
    }
    ~Owner() {
        SetEvent(stop_);
        thread_.join();
        CloseHandle(stop_);
    }
    Owner(const Owner &) = delete;
    Owner &operator=(const Owner &) = delete;

    // When the owner's last read with bytes ended: by then the filter had copied them.
    Clock::time_point LastRead() const { return Clock::time_point(Clock::duration(lastRead_)); }

private:
    void Run() {
        Request read(256);
        while (WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0) {
            if (!read.StartRead(port_))
                continue;
            HANDLE events[2] = {read.o.hEvent, stop_};
            if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
                CancelIo(port_);
                read.Wait(INFINITE);
                return;
            }
            if (read.Bytes() > 0)
                lastRead_ = Clock::now().time_since_epoch().count();
        }
    }

    HANDLE port_;
    HANDLE stop_;
    std::atomic<Clock::rep> lastRead_{0};
    std::thread thread_;
};

struct Run {
    std::vector<double> Latencies; // ms
    std::vector<double> ToOwner;   // ms: the wire to the owner's read done (and the fan-out)
    std::vector<double> Delays;    // ms: a program's Sleep(1), the rounding the poll's delay has
    std::string Load;              // the host's load averages before and after
    double ResolutionBefore = 0;   // ms, before the port was opened
    double ResolutionLow = 1e9;    // ms, the finest and coarsest seen while bytes travelled
    double ResolutionHigh = 0;
};

std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    double one = 0;
    file >> one;
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", one);
    return text;
}

Run Measure(Pc &pc, const Owner &owner) {
    Run run;
    run.Load = LoadAverage();
    run.ResolutionBefore = TimerResolutionMs();
    HANDLE port = pc.OpenPort(kPort);
    SetTimeouts(port, 0, 0, 0); // a read waits for all its bytes, however long
    std::mt19937 random(19);
    Request read(1);
    for (int i = 0; i < kBytes; ++i) {
        double tick = TimerResolutionMs();
        run.ResolutionLow = std::min(run.ResolutionLow, tick);
        run.ResolutionHigh = std::max(run.ResolutionHigh, tick);
        if (!read.StartRead(port))
            Fail("a read of an empty port ended at once");
        // Bytes come at any point of the worker's poll cycle.
        std::uniform_real_distribution<double> phase(0, std::max(kPollPeriodMs, tick));
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(phase(random)));
        char byte = static_cast<char>('A' + i % 26);
        auto sent = Clock::now();
        pc.Line().Send(std::string_view(&byte, 1));
        // The line is idle: the byte is on the wire one character time after it was sent.
        auto arrived = sent + pc.Line().CharacterTime();
        if (!read.Wait(5000))
            Fail("a pending read did not end within 5 s of its byte");
        auto done = Clock::now();
        if (read.Bytes() != 1 || read.Buffer[0] != byte)
            Fail("the pending read returned another byte than the one sent");
        run.Latencies.push_back(Milliseconds(done - arrived));
        // The owner's thread may note its read after the port's read ended.
        while (owner.LastRead() < arrived && Clock::now() < done + std::chrono::seconds(5))
            std::this_thread::yield();
        run.ToOwner.push_back(Milliseconds(owner.LastRead() - arrived));
    }
    // The poll's delay is a relative 1 ms wait started just after a clock tick, as a program's
    // Sleep(1) that follows another: how long it really lasts sets the poll period.
    Sleep(1);
    for (int i = 0; i < 200; ++i) {
        auto start = Clock::now();
        Sleep(1);
        run.Delays.push_back(Milliseconds(Clock::now() - start));
    }
    pc.Close(port);
    run.Load += " to " + LoadAverage();
    return run;
}

std::string Ms(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", value);
    return text;
}

// Resolution text: what was in effect while bytes travelled, and before the port was opened.
std::string ResolutionNote(const Run &run) {
    std::string note = "in effect while bytes travelled: " + Ms(run.ResolutionLow);
    if (run.ResolutionHigh != run.ResolutionLow)
        note += " to " + Ms(run.ResolutionHigh);
    note += "; before port 2 was opened: " + Ms(run.ResolutionBefore);
    if (run.ResolutionLow < run.ResolutionBefore)
        note += " (the driver asks for 1 ms while a port is open)";
    return note;
}

void ReportRun(const Run &run, const std::string &key, const std::string &label) {
    double p50 = Percentile(run.Latencies, 0.50);
    double p99 = Percentile(run.Latencies, 0.99);
    double max = Percentile(run.Latencies, 1.0);
    double tick = run.ResolutionHigh;
    double delay = Percentile(run.Delays, 0.5);
    std::string beside = "poll period " + Ms(kPollPeriodMs) + " (a 1 ms delay lasts " + Ms(delay) +
                         " at this tick), timer resolution " + Ms(tick) + "; " +
                         std::to_string(run.Latencies.size()) + " bytes; max " + Ms(max) +
                         "; wire to the owner's read done p50 " + Ms(Percentile(run.ToOwner, 0.5)) +
                         ", p99 " + Ms(Percentile(run.ToOwner, 0.99)) + "; host load " + run.Load;
    Report({"latency." + key + ".resolution",
            label + ": timer resolution",
            tick,
            "ms",
            "",
            {},
            ResolutionNote(run)});
    Report({"latency." + key + ".delay",
            label + ": poll period as delivered, p50",
            delay,
            "ms",
            "",
            {},
            "the worker's 1 ms delay, timed as a program's Sleep(1) after a clock tick"});
    Report({"latency." + key + ".owner_p50",
            label + ": wire to owner's read, p50",
            Percentile(run.ToOwner, 0.5),
            "ms",
            "",
            {},
            "the real port's read done, the filter's copy to the ports made"});
    // The goals hold at 1 ms resolution, which the driver asks for while a port is open.
    bool atOneMs = tick <= 1.0;
    std::string p50Goal = atOneMs ? "<= 0.75 ms" : "<= 0.75 ms at 1 ms resolution";
    std::string p99Goal = atOneMs ? "<= 1.5 ms" : "<= 1.5 ms at 1 ms resolution";
    Report({"latency." + key + ".p50", label + ": wire to read, p50", p50, "ms", p50Goal,
            atOneMs && p50 <= 0.75, beside});
    Report({"latency." + key + ".p99", label + ": wire to read, p99", p99, "ms", p99Goal,
            atOneMs && p99 <= 1.5, "as latency." + key + ".p50"});
}

} // namespace

int main() {
    std::printf("latency: a byte on the real port's wire to a pending read of COM%lu\n",
                static_cast<unsigned long>(kPort));
    Pc pc;
    pc.Plug(kPort);
    pc.Machine().WaitForPnpIdle();
    pc.Distribute(/*pacingOff=*/false);
    HANDLE owner = pc.OpenRealPort();
    Owner reading(owner);

    Run standard = Measure(pc, reading);
    ReportRun(standard, "default", "default resolution");

    if (timeBeginPeriod(1) != TIMERR_NOERROR)
        Fail("timeBeginPeriod(1)");
    Run fine = Measure(pc, reading);
    timeEndPeriod(1);
    ReportRun(fine, "1ms", "timeBeginPeriod(1)");
    return 0;
}
