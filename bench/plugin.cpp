// Plug-in to start: from the control program's IOCTL_BUS_PLUGIN_PORT to the new port started by
// Plug and Play (its function driver, the stand-in, has named it). The first plug-in also loads
// the function driver's image and is shown apart; the others plug the same port in again after
// it was unplugged.
#include "support.h"

#include <cstdio>
#include <thread>

namespace {

using namespace bench;

constexpr ULONG kPort = 2;
constexpr int kRepeats = 20;

bool PortStarted(Pc &pc) {
    for (const winsim::DeviceNodeInfo &node : pc.Machine().Devices())
        if (node.Parent == pc.BusInstance() && node.Started)
            return true;
    return false;
}

double PlugIn(Pc &pc) {
    auto start = Clock::now();
    pc.Plug(kPort);
    auto deadline = start + std::chrono::seconds(30);
    while (!PortStarted(pc)) {
        if (Clock::now() > deadline)
            Fail("the port did not start within 30 s");
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    double ms = Milliseconds(Clock::now() - start);
    pc.Machine().WaitForPnpIdle();
    pc.Unplug(kPort);
    pc.Machine().WaitForPnpIdle();
    if (PortStarted(pc))
        Fail("the port stayed after it was unplugged");
    return ms;
}

} // namespace

int main() {
    std::printf("plug-in: IOCTL_BUS_PLUGIN_PORT to the port started\n");
    Pc pc;
    double resolution = TimerResolutionMs();
    double first = PlugIn(pc);
    std::vector<double> samples;
    for (int i = 0; i < kRepeats; ++i)
        samples.push_back(PlugIn(pc));
    double p50 = Percentile(samples, 0.5);
    std::string note =
        std::to_string(kRepeats) + " plug-ins of one port after a first" +
        Text(" (%.3f ms, loading the function driver); ", first) +
        Text("max %.3f ms; timer resolution %.3f ms", Percentile(samples, 1.0), resolution);
    Report({"plugin.p50", "plug-in to port started, p50", p50, "ms", "<= 5 ms", p50 <= 5, note});
    Report({"plugin.max",
            "plug-in to port started, max",
            Percentile(samples, 1.0),
            "ms",
            "",
            {},
            "as plugin.p50"});
    return 0;
}
