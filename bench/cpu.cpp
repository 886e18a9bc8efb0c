// CPU the ports use while nothing travels: 8 open ports with no request, and one port with a read
// held by its worker, as shares of one core. Each is the process's CPU time over an interval
// minus the same machine's baseline (ports plugged in, the filter attached, nothing open),
// measured before and after.
#include "support.h"

#include <timeapi.h>

#include <cmath>
#include <cstdio>
#include <thread>

namespace {

using namespace bench;

constexpr auto kInterval = std::chrono::seconds(3);
constexpr int kPorts = 8;
constexpr ULONG kReadPort = 2;

struct Share {
    double Percent = 0;    // of one core
    double Resolution = 0; // ms, in effect at the end of the interval
};

// The whole process's CPU over an interval in which this thread only sleeps.
Share Measure(const char *state) {
    double cpu = ProcessCpuSeconds();
    auto start = Clock::now();
    std::this_thread::sleep_for(kInterval);
    Share share;
    share.Percent = 100 * (ProcessCpuSeconds() - cpu) /
                    std::chrono::duration<double>(Clock::now() - start).count();
    share.Resolution = TimerResolutionMs();
    std::printf("  %-40s %7.3f %% of a core (timer resolution %.3f ms)\n", state, share.Percent,
                share.Resolution);
    return share;
}

} // namespace

int main() {
    std::printf("cpu: shares of one core over %lld s intervals\n",
                static_cast<long long>(kInterval.count()));
    Pc pc;
    for (ULONG n = 1; n <= kPorts; ++n)
        pc.Plug(n);
    pc.Machine().WaitForPnpIdle();
    pc.Distribute(/*pacingOff=*/false);

    Share before = Measure("baseline");

    std::vector<HANDLE> ports;
    for (ULONG n = 1; n <= kPorts; ++n)
        ports.push_back(pc.OpenPort(n));
    Share idle = Measure("8 idle open ports");
    for (HANDLE port : ports)
        pc.Close(port);

    HANDLE port = pc.OpenPort(kReadPort);
    SetTimeouts(port, 0, 0, 0); // waits for its byte, however long
    Request read(1);
    if (!read.StartRead(port))
        Fail("a read of an empty port ended at once");
    Share held = Measure("1 open port, 1 held read");
    if (!CancelIoEx(port, &read.o) || !read.Wait(5000))
        Fail("the held read could not be cancelled");
    Share open = Measure("1 open port, no read");
    pc.Close(port);

    if (timeBeginPeriod(1) != TIMERR_NOERROR)
        Fail("timeBeginPeriod(1)");
    Share clock = Measure("no port open, timeBeginPeriod(1)");
    timeEndPeriod(1);

    Share after = Measure("baseline again");

    double baseline = (before.Percent + after.Percent) / 2;
    double noise = std::fabs(before.Percent - after.Percent);
    double idleCost = idle.Percent - baseline;
    double heldCost = held.Percent - baseline;
    double clockCost = clock.Percent - baseline;
    Report({"cpu.baseline",
            "machine's idle baseline",
            baseline,
            "% of a core",
            "",
            {},
            Text("before %.3f %%, after %.3f %%; nothing open, timer resolution ", before.Percent,
                 after.Percent) +
                Text("%.3f ms", before.Resolution)});
    Report({"cpu.idle_ports", "8 idle open ports, over baseline", idleCost, "% of a core",
            "<= 0.05 %", idleCost <= 0.05,
            Text("baseline variation %.3f %%; timer resolution %.3f ms while they are open", noise,
                 idle.Resolution) +
                Text("; a 1 ms clock alone (timeBeginPeriod, no port) costs %.3f %%, ", clockCost) +
                Text("the ports %.3f %% over it", idle.Percent - clock.Percent)});
    Report({"cpu.held_read", "1 held read, over baseline", heldCost, "% of a core", "<= 1.5 %",
            heldCost <= 1.5,
            Text("the read's own polling %.3f %% (over the same port open without a read); ",
                 held.Percent - open.Percent) +
                Text("the port's 1 ms clock %.3f %%", open.Percent - baseline)});
    Report({"cpu.clock_1ms",
            "1 ms timer resolution alone, over baseline",
            clockCost,
            "% of a core",
            "",
            {},
            "no port open, a program holds timeBeginPeriod(1)"});
    return 0;
}
