// Plug and Play at scale: 1,000, 3,000 and 10,000 ports plugged in through the bus one after the
// other on a fresh PC each, and waited for until Plug and Play is idle. Each port is installed
// from the driver store (its driver key, its COM name) and started by its function driver; a
// port the COM name database has no name left for is refused its start. The growth exponent
// between two sizes is log(t2 / t1) / log(N2 / N1): 1 for linear work, a little above 1 for
// N log N, 2 for quadratic.
#include "support.h"

#include <cmath>
#include <cstdio>

namespace {

using namespace bench;

struct Size {
    ULONG Ports;
    double Seconds = 0;
    size_t Started = 0; // ports started, each of which holds a COM name
    size_t Named = 0;   // the ports' COM names in HARDWARE\DEVICEMAP\SERIALCOMM
};

// The real port's own entry is not one of the bus's.
size_t ComNamesListed(Pc &pc) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        Fail("no SERIALCOMM key");
    DWORD values = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        Fail("RegQueryInfoKeyW on SERIALCOMM");
    RegCloseKey(key);
    (void)pc;
    return values - 1;
}

void Run(Size &size) {
    Pc pc;
    auto start = Clock::now();
    for (ULONG serial = 1; serial <= size.Ports; ++serial)
        pc.Plug(serial);
    pc.Machine().WaitForPnpIdle();
    size.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const winsim::DeviceNodeInfo &node : pc.Machine().Devices())
        if (node.Parent == pc.BusInstance() && node.Started)
            ++size.Started;
    size.Named = ComNamesListed(pc);
    std::printf("  %lu ports: %zu started, %zu COM names, %.3f s\n",
                static_cast<unsigned long>(size.Ports), size.Started, size.Named, size.Seconds);
}

double Exponent(const Size &a, const Size &b) {
    return std::log(b.Seconds / a.Seconds) / std::log(double(b.Ports) / a.Ports);
}

// The exponent that N log N shows between the two sizes.
double NLogNExponent(const Size &a, const Size &b) {
    double ratio = (b.Ports * std::log(double(b.Ports))) / (a.Ports * std::log(double(a.Ports)));
    return std::log(ratio) / std::log(double(b.Ports) / a.Ports);
}

} // namespace

int main() {
    std::printf("scale: ports plugged in through the bus and started\n");
    Size sizes[] = {{1000}, {3000}, {10000}};
    for (Size &size : sizes)
        Run(size);
    // The real port takes one of the database's 4,096 names.
    constexpr size_t kNames = 4096 - 1;
    for (const Size &size : sizes) {
        std::string n = std::to_string(size.Ports);
        size_t expected = std::min<size_t>(size.Ports, kNames);
        std::string note = std::to_string(size.Started) + " of " + n + " started, " +
                           std::to_string(size.Named) + " COM names listed; " +
                           std::to_string(expected) + " can be named (4,096 names, COM9 the " +
                           "real port's)";
        bool three = size.Ports == 3000;
        Report({"scale." + n + ".seconds", n + " ports plugged in and started", size.Seconds, "s",
                three ? "<= 2 s, all started" : "",
                three ? std::optional<bool>(size.Seconds <= 2 && size.Started == size.Ports &&
                                            size.Named == size.Ports)
                      : std::nullopt,
                note});
        Report({"scale." + n + ".started", n + " ports: started with COM names",
                static_cast<double>(std::min(size.Started, size.Named)), "ports",
                "= " + std::to_string(expected), size.Started == expected && size.Named == expected,
                note});
    }
    for (size_t i = 0; i + 1 < std::size(sizes); ++i) {
        const Size &a = sizes[i], &b = sizes[i + 1];
        double exponent = Exponent(a, b), bound = NLogNExponent(a, b);
        std::string pair = std::to_string(a.Ports) + "-" + std::to_string(b.Ports);
        Report({"scale.growth." + pair, "growth exponent, " + pair + " ports", exponent, "",
                Text("<= %.3f (N log N)", bound), exponent <= bound,
                Text("%.3f s to ", a.Seconds) + Text("%.3f s", b.Seconds) +
                    (b.Started < b.Ports ? "; the ports beyond the last COM name fail their start"
                                         : "")});
    }
    return 0;
}
