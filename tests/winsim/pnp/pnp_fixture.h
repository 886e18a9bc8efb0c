// Tests of the Plug and Play manager, device interfaces, the power manager and the machine,
// driven through the doors real callers use: the machine's events, a program's Win32 and
// configuration manager calls, and the test bus (TestBus.sys) with its children's function
// driver (TestFunc.sys), whose logged requests show what Plug and Play sent.
#pragma once

#include "wide.h"

#include <gtest/gtest.h>
#include <machine/machine.h>
#include <windows.h>
#include <winioctl.h>
#include <cfgmgr32.h>
#include <winsim/executive.h>
#include <winsim/io.h>

#include <test_bus_control.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace pnptest {

inline const std::filesystem::path kBusImage = TEST_BUS_IMAGE;
inline const std::filesystem::path kFunctionImage = TEST_FUNCTION_IMAGE;

inline const std::u16string kBusHardwareId = u"root\\testbus";
inline const std::u16string kPortId = u"TESTBUS\\Port";
inline const std::u16string kChildCompatibleId = u"TESTBUS\\Child";

// ---------------------------------------------------------------------------------------------
// The drivers' log

inline std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::istringstream text(winsim::DebugOutput());
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

// What one device logged, in order: the text after "<who> ", e.g. who = "TestBus: child 7".
inline std::vector<std::string> RequestsOf(const std::string &who) {
    std::vector<std::string> requests;
    std::string prefix = who + " ";
    for (const std::string &line : LogLines())
        if (line.starts_with(prefix))
            requests.push_back(line.substr(prefix.size()));
    return requests;
}

// The requests whose first word is one of `names`.
inline std::vector<std::string> Only(const std::vector<std::string> &requests,
                                     std::initializer_list<std::string_view> names) {
    std::vector<std::string> kept;
    for (const std::string &request : requests) {
        std::string_view word = std::string_view(request).substr(0, request.find(' '));
        for (std::string_view name : names)
            if (word == name) {
                kept.push_back(request);
                break;
            }
    }
    return kept;
}

// The requests that change a device's Plug and Play state, and the child's deletion.
inline std::vector<std::string> StateChanges(const std::string &who) {
    return Only(RequestsOf(who),
                {"START_DEVICE", "QUERY_REMOVE_DEVICE", "REMOVE_DEVICE", "CANCEL_REMOVE_DEVICE",
                 "QUERY_STOP_DEVICE", "STOP_DEVICE", "CANCEL_STOP_DEVICE", "SURPRISE_REMOVAL",
                 "EJECT", "AddDevice", "deleted"});
}

inline size_t Count(const std::vector<std::string> &lines, const std::string &line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Each of `expected` is a line of `lines` (with `prefixes`, begins one), in this order; others
// may come between.
inline testing::AssertionResult InOrderIn(const std::vector<std::string> &lines,
                                          std::initializer_list<std::string> expected,
                                          bool prefixes = false) {
    size_t at = 0;
    for (const std::string &line : expected) {
        auto found = std::find_if(
            lines.begin() + static_cast<long>(at), lines.end(),
            [&](const std::string &l) { return prefixes ? l.starts_with(line) : l == line; });
        if (found == lines.end()) {
            std::string log;
            for (const std::string &l : lines)
                log += "  " + l + "\n";
            return testing::AssertionFailure()
                   << "\"" << line << "\" not found after line " << at << " of the log:\n"
                   << log;
        }
        at = static_cast<size_t>(found - lines.begin()) + 1;
    }
    return testing::AssertionSuccess();
}

// Each line appears in the debug log, in this order (others may come between).
inline testing::AssertionResult InOrder(std::initializer_list<std::string> expected) {
    return InOrderIn(LogLines(), expected);
}

inline std::string Joined(const std::vector<std::string> &items) {
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : " | ") + item;
    return text;
}

inline std::vector<std::string> Utf8All(const std::vector<std::u16string> &texts) {
    std::vector<std::string> converted;
    for (const std::u16string &text : texts)
        converted.push_back(Utf8(text));
    return converted;
}

// ---------------------------------------------------------------------------------------------
// Programs' calls

// The interfaces of a class, as CM_Get_Device_Interface_ListW lists them.
inline std::vector<std::u16string>
InterfacePaths(const GUID &guid, ULONG flags = CM_GET_DEVICE_INTERFACE_LIST_PRESENT) {
    GUID interfaceClass = guid;
    ULONG size = 0;
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&size, &interfaceClass, nullptr, flags),
              static_cast<CONFIGRET>(CR_SUCCESS));
    std::vector<WCHAR> buffer(size + 1, 0);
    if (size > 0) {
        EXPECT_EQ(
            CM_Get_Device_Interface_ListW(&interfaceClass, nullptr, buffer.data(), size, flags),
            static_cast<CONFIGRET>(CR_SUCCESS));
    }
    return SplitMultiString(buffer.data(), size);
}

inline HANDLE Open(const std::u16string &path) {
    return CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

template <typename Input> bool Send(HANDLE handle, DWORD code, const Input &input) {
    DWORD bytes = 0;
    return DeviceIoControl(handle, code, const_cast<Input *>(&input), sizeof(input), nullptr, 0,
                           &bytes, nullptr);
}

inline bool PlugIn(HANDLE bus, ULONG serialNo, const std::u16string &hardwareId, ULONG flags = 0,
                   ULONG options = 0) {
    TESTBUS_PLUG_IN request{};
    request.SerialNo = serialNo;
    request.Flags = flags;
    request.Options = options;
    EXPECT_LT(hardwareId.size(), static_cast<size_t>(TESTBUS_MAX_ID_CCH));
    for (size_t i = 0; i < hardwareId.size() && i + 1 < TESTBUS_MAX_ID_CCH; ++i)
        request.HardwareId[i] = static_cast<WCHAR>(hardwareId[i]);
    return Send(bus, IOCTL_TESTBUS_PLUG_IN, request);
}

inline bool Unplug(HANDLE bus, ULONG serialNo) {
    return Send(bus, IOCTL_TESTBUS_UNPLUG, TESTBUS_CHILD{serialNo});
}

inline bool Eject(HANDLE bus, ULONG serialNo) {
    return Send(bus, IOCTL_TESTBUS_EJECT, TESTBUS_CHILD{serialNo});
}

inline bool SetFlags(HANDLE bus, ULONG target, ULONG flags) {
    return Send(bus, IOCTL_TESTBUS_SET_FLAGS, TESTBUS_FLAGS{target, flags});
}

// What the machine prints when Plug and Play stops it: PNP_DETECTED_FATAL_ERROR (0xCA) with
// Windows' first parameter: 1 duplicate device, 2 device object not known to Plug and Play,
// 3 invalid ID.
inline std::string FatalPnpError(int kind) {
    return "PNP_DETECTED_FATAL_ERROR.*parameters: 0x0*" + std::to_string(kind) + " ";
}

// Runs a call that must return although a driver holds its own lock: were it to wait for that
// lock, nothing after it could report the fault, so the program ends with the message.
template <typename Work> auto WithinDeadline(const char *what, Work work) {
    auto result = std::async(std::launch::async, work);
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "DEADLOCK: %s did not return within 60 s\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
    return result.get();
}

// ---------------------------------------------------------------------------------------------
// The fixture: a fresh machine with both images on its disk; at the end, the machine shut down
// and nothing of it left.

class PnpTest : public testing::Test {
protected:
    void SetUp() override {
        winsim::ClearDebugOutput();
        baselineBlocks_ = winsim::PoolBlocks();
        machine.emplace();
        machine->InstallDriverImage(u"TestBus.sys", kBusImage);
        machine->InstallDriverImage(u"TestFunc.sys", kFunctionImage);
    }

    void TearDown() override {
        if (busHandle != INVALID_HANDLE_VALUE)
            CloseHandle(busHandle);
        winsim::SetProgramUser(winsim::UserKind::AdministratorElevated);
        machine.reset();
        EXPECT_EQ(winsim::io::LiveDeviceObjects(), 0u);
        EXPECT_EQ(winsim::io::LiveDriverObjects(), 0u);
        EXPECT_EQ(winsim::io::LiveFileObjects(), 0u);
        EXPECT_EQ(winsim::LiveSystemThreads(), 0u);
        EXPECT_EQ(winsim::PoolBlocks(), baselineBlocks_) << winsim::PoolReport();
    }

    // Adds the root-enumerated test bus, waits until Plug and Play is done with it and opens
    // it through its interface (busHandle).
    void StartBus(const winsim::DeviceProperties &properties = {}) {
        bus = machine->AddRootDevice(kBusHardwareId, u"TestBus", properties);
        machine->WaitForPnpIdle();
        std::vector<std::u16string> paths = InterfacePaths(GUID_DEVINTERFACE_TESTBUS);
        ASSERT_EQ(paths.size(), 1u);
        busPath = paths[0];
        busHandle = Open(busPath);
        ASSERT_NE(busHandle, INVALID_HANDLE_VALUE) << GetLastError();
    }

    // Plugs a child in and waits until Plug and Play has enumerated it.
    void AddChild(ULONG serialNo, const std::u16string &hardwareId = kPortId, ULONG flags = 0,
                  ULONG options = 0) {
        ASSERT_TRUE(PlugIn(busHandle, serialNo, hardwareId, flags, options)) << GetLastError();
        machine->WaitForPnpIdle();
    }

    // The device node of the bus's child with this serial number: with UniqueID clear, its
    // instance path ends with "&<serial>" after the parent's prefix.
    std::optional<winsim::DeviceNodeInfo> Child(ULONG serialNo) const {
        std::u16string serial;
        for (char c : std::to_string(serialNo))
            serial += static_cast<char16_t>(c);
        for (const winsim::DeviceNodeInfo &node : machine->Devices()) {
            if (node.Parent != bus)
                continue;
            std::u16string last = node.InstanceId.substr(node.InstanceId.rfind(u'\\') + 1);
            if (last.substr(last.rfind(u'&') + 1) == serial)
                return node;
        }
        return std::nullopt;
    }

    static std::string ChildLog(ULONG serialNo) {
        return "TestBus: child " + std::to_string(serialNo);
    }
    static std::string FunctionLog(ULONG serialNo) {
        return "TestFunc: child " + std::to_string(serialNo);
    }

    std::optional<winsim::Machine> machine;
    std::u16string bus;
    std::u16string busPath;
    HANDLE busHandle = INVALID_HANDLE_VALUE;

private:
    size_t baselineBlocks_ = 0;
};

} // namespace pnptest
