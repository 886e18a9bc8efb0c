// Tests of Kestrel's bus device, driven through the doors real callers use: the machine's Plug
// and Play events, a program's configuration manager and Win32 calls on the bus's interface, and
// requests from a driver above the bus. That driver is KestrelProbe.sys, installed above and
// below the bus; its log shows what reached the bus's lower device and what came back up.
#pragma once

#include <gtest/gtest.h>
#include <machine/machine.h>
#include <windows.h>
#include <winioctl.h>
#include <cfgmgr32.h>
#include <wide.h>
#include <winsim/executive.h>
#include <winsim/io.h>

#include <bus_interface.h>
#include <kestrel_probe_control.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestreltest {

inline const std::filesystem::path kKestrelImage = KESTREL_IMAGE;
inline const std::filesystem::path kProbeImage = KESTREL_PROBE_IMAGE;

inline const std::u16string kBusHardwareId = u"root\\kestrel";
// What the package's INF sets on the bus device: administrators and the system only, one
// handle at a time.
inline const std::u16string kBusSecurity = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr ULONG kKestrelTag = 'ltsK';

// Test cases are tables of records with a Name: gtest prints that, not their bytes. It finds
// this beside the cases, which the test files keep in this same unnamed namespace.
namespace {
template <typename Case>
requires requires(const Case &c) {
    c.Name;
}
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.Name;
}
} // namespace

enum Probes : unsigned { NoProbe = 0, UpperProbe = 1, LowerProbe = 2, BothProbes = 3 };

// ---------------------------------------------------------------------------------------------
// The log

inline std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::istringstream text(winsim::DebugOutput());
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

inline size_t CountLines(const std::string &line) {
    std::vector<std::string> lines = LogLines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

inline size_t CountLinesStartingWith(const std::string &prefix) {
    std::vector<std::string> lines = LogLines();
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string &l) { return l.starts_with(prefix); }));
}

// The last line that starts with `prefix`, or "" when there is none.
inline std::string LastLineStartingWith(const std::string &prefix) {
    std::string last;
    for (const std::string &line : LogLines())
        if (line.starts_with(prefix))
            last = line;
    return last;
}

// Waits until the line appears in the log; false after a minute.
inline bool WaitForLine(const std::string &line) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (CountLines(line) == 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Each line appears in the log, in this order (others may come between).
inline testing::AssertionResult InOrder(std::initializer_list<std::string> expected) {
    std::vector<std::string> lines = LogLines();
    auto at = lines.begin();
    for (const std::string &line : expected) {
        auto found = std::find(at, lines.end(), line);
        if (found == lines.end()) {
            std::string log;
            for (const std::string &l : lines)
                log += "  " + l + "\n";
            return testing::AssertionFailure()
                   << "\"" << line << "\" missing or out of order in the log:\n"
                   << log;
        }
        at = found + 1;
    }
    return testing::AssertionSuccess();
}

// Waits for work that must end although a driver may wrongly hold it up; were it not to end,
// nothing after it could report, so the program ends with the message.
template <typename Result> Result WithinDeadline(const char *what, std::future<Result> &work) {
    if (work.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "DEADLOCK: %s did not end within 60 s\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
    return work.get();
}

// ---------------------------------------------------------------------------------------------
// Programs' calls

// The present interfaces of a class programs find, as "\\?\..." paths.
inline std::vector<std::u16string> InterfacePaths(GUID guid) {
    ULONG size = 0;
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&size, &guid, nullptr,
                                                 CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              static_cast<CONFIGRET>(CR_SUCCESS));
    std::vector<WCHAR> buffer(size + 1, 0);
    EXPECT_EQ(CM_Get_Device_Interface_ListW(&guid, nullptr, buffer.data(), size,
                                            CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              static_cast<CONFIGRET>(CR_SUCCESS));
    return SplitMultiString(buffer.data(), size);
}

inline std::vector<std::u16string> BusInterfacePaths() {
    return InterfacePaths(BusInterfaceGuid);
}

// Opened for overlapped I/O, so that one thread's request may wait in a driver while another
// thread uses the same handle (the bus admits one handle at a time).
inline HANDLE OpenBus(const std::u16string &path) {
    return CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                       nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

// A device control on an overlapped handle, waited for.
inline bool Control(HANDLE handle, DWORD code, const void *input, DWORD inputSize, void *output,
                    DWORD outputSize, DWORD *bytes = nullptr) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD transferred = 0;
    BOOL done = DeviceIoControl(handle, code, const_cast<void *>(input), inputSize, output,
                                outputSize, nullptr, &overlapped);
    if (!done && GetLastError() == ERROR_IO_PENDING)
        done = GetOverlappedResult(handle, &overlapped, &transferred, TRUE);
    else if (done)
        GetOverlappedResult(handle, &overlapped, &transferred, FALSE);
    DWORD error = GetLastError();
    CloseHandle(overlapped.hEvent);
    SetLastError(error);
    if (bytes)
        *bytes = transferred;
    return done != FALSE;
}

// Lets go whatever the lower probe holds when it goes out of scope, so that a test that stops
// early does not wait for ever on its futures: declare it after them.
class ReleaseOnExit {
public:
    explicit ReleaseOnExit(HANDLE bus) : bus_(bus) {}
    ~ReleaseOnExit() { Control(bus_, IOCTL_PROBE_RELEASE, nullptr, 0, nullptr, 0); }
    ReleaseOnExit(const ReleaseOnExit &) = delete;
    ReleaseOnExit &operator=(const ReleaseOnExit &) = delete;

private:
    HANDLE bus_;
};

// ---------------------------------------------------------------------------------------------
// The fixture: a fresh machine with Kestrel.sys and KestrelProbe.sys on its disk; at the end,
// the machine shut down and nothing of it left.

class BusTest : public testing::Test {
protected:
    void SetUp() override {
        winsim::ClearDebugOutput();
        winsim::ClearPoolFaults();
        baselineBlocks_ = winsim::PoolBlocks();
        machine.emplace();
        machine->InstallDriverImage(u"Kestrel.sys", kKestrelImage);
        machine->InstallDriverImage(u"KestrelProbe.sys", kProbeImage);
        machine->CreateService(u"KestrelProbe", u"KestrelProbe.sys");
    }

    void TearDown() override {
        if (busHandle != INVALID_HANDLE_VALUE)
            CloseHandle(busHandle);
        winsim::ClearPoolFaults();
        winsim::SetProgramUser(winsim::UserKind::AdministratorElevated);
        machine.reset();
        EXPECT_EQ(winsim::io::LiveDeviceObjects(), 0u);
        EXPECT_EQ(winsim::io::LiveDriverObjects(), 0u);
        EXPECT_EQ(winsim::io::LiveFileObjects(), 0u);
        EXPECT_EQ(winsim::LiveSystemThreads(), 0u);
        EXPECT_EQ(winsim::PoolBlocks(), baselineBlocks_) << winsim::PoolReport();
    }

    static winsim::DeviceProperties InfProperties(unsigned probes = NoProbe) {
        winsim::DeviceProperties properties;
        properties.Exclusive = true;
        properties.Security = kBusSecurity;
        if (probes & UpperProbe)
            properties.UpperFilters = {u"KestrelProbe"};
        if (probes & LowerProbe)
            properties.LowerFilters = {u"KestrelProbe"};
        return properties;
    }

    // Creates the root device "root\kestrel" served by Kestrel, as the installer does, and
    // waits until Plug and Play is done with it.
    void AddBus(unsigned probes = NoProbe) {
        bus = machine->AddRootDevice(kBusHardwareId, u"Kestrel", InfProperties(probes));
        machine->WaitForPnpIdle();
    }

    // AddBus, then opens the bus through its interface (busHandle).
    void StartBus(unsigned probes = NoProbe) {
        AddBus(probes);
        std::vector<std::u16string> paths = BusInterfacePaths();
        ASSERT_EQ(paths.size(), 1u);
        busPath = paths[0];
        busHandle = OpenBus(busPath);
        ASSERT_NE(busHandle, INVALID_HANDLE_VALUE) << GetLastError();
    }

    void CloseBus() {
        CloseHandle(busHandle);
        busHandle = INVALID_HANDLE_VALUE;
    }

    // The upper probe's control codes, on busHandle.
    void SetProbeFlags(ULONG flags) {
        ASSERT_TRUE(Control(busHandle, IOCTL_PROBE_SET_FLAGS, &flags, sizeof(flags), nullptr, 0))
            << GetLastError();
    }
    PROBE_RESULT ProbeSend(UCHAR major, UCHAR minor = 0) {
        PROBE_SEND send{major, minor};
        PROBE_RESULT result{};
        EXPECT_TRUE(
            Control(busHandle, IOCTL_PROBE_SEND, &send, sizeof(send), &result, sizeof(result)))
            << GetLastError();
        return result;
    }
    void ProbeRelease() {
        ASSERT_TRUE(Control(busHandle, IOCTL_PROBE_RELEASE, nullptr, 0, nullptr, 0))
            << GetLastError();
    }
    void ProbeInvalidate() {
        ASSERT_TRUE(Control(busHandle, IOCTL_PROBE_INVALIDATE, nullptr, 0, nullptr, 0))
            << GetLastError();
    }

    std::optional<winsim::Machine> machine;
    std::u16string bus;
    std::u16string busPath;
    HANDLE busHandle = INVALID_HANDLE_VALUE;

private:
    size_t baselineBlocks_ = 0;
};

} // namespace kestreltest
