// find *Plover, as the installer runs it to find the ports, over a tree of 10,000 devices (the
// bus, its ports and many root devices no driver serves), beside one walk of that tree through
// SetupAPI alone: the present devices' set built and each device's hardware IDs read, the least
// any search by ID does.
#include "support.h"

#include <engine.h>
#include <setupapi.h>

#include <cstdio>
#include <string>

namespace {

using namespace bench;

constexpr size_t kDevices = 10000;
constexpr ULONG kPorts = 4;
constexpr int kRuns = 9;

void BareWalk() {
    HDEVINFO set = SetupDiGetClassDevsExW(
        nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT, nullptr, nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE)
        Fail("SetupDiGetClassDevsExW failed");
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    static BYTE ids[8192];
    size_t walked = 0;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i, ++walked)
        SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, nullptr, ids, sizeof ids,
                                          nullptr);
    SetupDiDestroyDeviceInfoList(set);
    if (walked < kDevices)
        Fail("the walk saw " + std::to_string(walked) + " devices");
}

void Find() {
    static WCHAR output[16384];
    LPCWSTR args[] = {L"setup.exe", L"find", L"*Plover"};
    if (DispatchCommand(3, args, output, 8192) != ResultOk)
        Fail("find *Plover failed");
    // "4 matching devices."
    if (output[0] != static_cast<WCHAR>(L'0' + kPorts) || output[1] != L' ')
        Fail("find *Plover did not find the ports");
}

template <typename Work> double MedianMs(Work work) {
    std::vector<double> samples;
    for (int i = 0; i < kRuns; ++i) {
        auto start = Clock::now();
        work();
        samples.push_back(Milliseconds(Clock::now() - start));
    }
    return Percentile(samples, 0.5);
}

} // namespace

int main() {
    std::printf("find: find *Plover over %zu devices\n", kDevices);
    Pc pc;
    winsim::Machine &machine = pc.Machine();
    machine.CaptureConsole(); // the device lines find prints
    for (ULONG port = 1; port <= kPorts; ++port)
        pc.Plug(port);
    // Root devices of a service whose image is not on the disk: present, with a problem.
    char16_t id[32];
    for (size_t present = machine.Devices().size() - 1, n = 0; present < kDevices; ++present, ++n) {
        std::string text = "root\\bench" + std::to_string(n);
        std::copy(text.begin(), text.end() + 1, id);
        machine.AddRootDevice(id, u"BenchNone");
    }
    machine.WaitForPnpIdle();

    double bare = MedianMs(BareWalk);
    double find = MedianMs(Find);
    double ratio = find / bare;
    std::string note =
        std::to_string(kRuns) + " runs each, medians; the walk alone " + Text("%.2f ms", bare);
    Report({"find.plover.ms", "find *Plover over 10,000 devices", find, "ms", "<= 50 ms",
            find <= 50, note});
    Report({"find.plover.ratio", "find *Plover against the bare SetupAPI walk", ratio, "x the walk",
            "<= 2", ratio <= 2, Text("walk %.2f ms", bare)});
    return 0;
}
