// The engine on a PC with real devices: the Kestrel bus (root\kestrel) installed from the
// package with ports plugged in through its control codes and served by the port function
// driver from its staged INF, a real serial port, and a
// port unplugged again, which stays registered as a phantom. Standard output is captured.
#pragma once

#include "engine_fixture.h"

#include <winioctl.h>

#include <bus_interface.h>
#include <cfgmgr32.h>
#include <kestrel_control.h>
#include <setupapi.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>

using kestreltest::kPloverId;

// The first bus's interface opened as the control program opens it.
inline HANDLE OpenBusInterface() {
    return kestreltest::OpenFirstBus();
}

class DevicesTest : public EngineTest {
protected:
    void SetUp() override {
        machine.CaptureConsole();
        // As Setup installs the package: Plover.inf staged, the bus installed from kestrel.inf.
        machine.InstallPortFunctionDriver();
        machine.PlaceFolder(u"C:\\Package", KESTREL_PACKAGE);
        ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Package"));
        ASSERT_EQ(Run({L".\\Setup", L"install", L"kestrel.inf", L"root\\kestrel"}), ResultOk)
            << Output();
        bus = u"ROOT\\SYSTEM\\0000";
        ASSERT_TRUE(machine.Device(bus));
        busHandle = OpenBus();
        ASSERT_NE(busHandle, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_TRUE(Plug(1, {kPloverId}));
        // A port whose second hardware ID is the text "*Plover" itself.
        ASSERT_TRUE(Plug(2, {u"{B2B09CEF-9819-469a-984E-5B28CD07D0BF}\\Heron", u"*Plover"}));
        ASSERT_TRUE(Plug(3, {kPloverId}));
        phantom = PortInstance(3);
        PortSelectRequest unplug{sizeof(PortSelectRequest), 3, {0, 0}};
        ASSERT_TRUE(Control(IOCTL_BUS_UNPLUG_PORT, &unplug, sizeof unplug));
        machine.WaitForPnpIdle();
        serialCom = machine.AddSerialPort().ComName();
        for (const auto &d : machine.Devices())
            if (d.Service == u"Serial")
                serialPort = d.InstanceId;
        ASSERT_FALSE(phantom.empty());
        ASSERT_FALSE(serialPort.empty());
        ASSERT_FALSE(machine.Device(phantom)); // gone from the tree, still registered
    }
    void TearDown() override {
        if (busHandle != INVALID_HANDLE_VALUE)
            CloseHandle(busHandle);
        EngineTest::TearDown();
    }

    HANDLE OpenBus() { return OpenBusInterface(); }
    bool Control(DWORD code, const void *input, DWORD size) {
        DWORD bytes = 0;
        return DeviceIoControl(busHandle, code, const_cast<void *>(input), size, nullptr, 0, &bytes,
                               nullptr);
    }
    // Plugs a port in, waits until it is enumerated and notes its instance ID.
    bool Plug(ULONG serial, const std::vector<std::u16string> &hardwareIds) {
        std::vector<BYTE> input = kestreltest::PlugInInput(serial, hardwareIds);
        std::vector<std::u16string> before = Ports();
        if (!Control(IOCTL_BUS_PLUGIN_PORT, input.data(), static_cast<DWORD>(input.size())))
            return false;
        machine.WaitForPnpIdle();
        for (const auto &d : machine.Devices())
            if (d.Parent == bus &&
                std::find(before.begin(), before.end(), d.InstanceId) == before.end())
                ports_[serial] = d.InstanceId;
        return ports_.count(serial) != 0;
    }
    std::vector<std::u16string> Ports() {
        std::vector<std::u16string> ids;
        for (const auto &d : machine.Devices())
            if (d.Parent == bus)
                ids.push_back(d.InstanceId);
        return ids;
    }
    // A device's name as the engine shows it: the friendly name its Enum key holds (a COM
    // port's, "... (COMn)"), or else its description (a port's from its INF), also for a
    // phantom.
    std::string Name(const std::u16string &id) {
        std::u16string key = u"SYSTEM\\CurrentControlSet\\Enum\\" + id;
        HKEY enumKey;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(key.c_str()), 0, KEY_READ,
                          &enumKey) != ERROR_SUCCESS)
            return {};
        std::string name;
        for (LPCWSTR value : {L"FriendlyName", L"DeviceDesc"}) {
            WCHAR text[256] = {};
            DWORD bytes = sizeof text - sizeof(WCHAR);
            if (name.empty() &&
                RegQueryValueExW(enumKey, value, nullptr, nullptr, reinterpret_cast<BYTE *>(text),
                                 &bytes) == ERROR_SUCCESS)
                name = Utf8(text);
        }
        RegCloseKey(enumKey);
        return name;
    }
    // The instance ID of the port plugged in with this serial number.
    std::u16string PortInstance(ULONG serial) { return ports_[serial]; }
    // What the engine printed to standard output since the last call.
    std::string Printed() {
        std::string all = machine.ConsoleOutput();
        std::string fresh = all.substr(printed_);
        printed_ = all.size();
        return fresh;
    }
    // The line the engine prints for a device: its ID padded to 60, and its name.
    static std::string DeviceLine(const std::u16string &id, const std::string &name) {
        std::string text = Utf8(id);
        text.resize(std::max<size_t>(text.size(), 60), ' ');
        return text + ": " + name + "\n";
    }

    std::u16string bus, phantom, serialPort, serialCom;
    HANDLE busHandle = INVALID_HANDLE_VALUE;

private:
    size_t printed_ = 0;
    std::map<ULONG, std::u16string> ports_;
};
