// The engine on a PC with real devices: the Kestrel bus (root\kestrel) with ports plugged in
// through its control codes and served by the port function driver, a real serial port, and a
// port unplugged again, which stays registered as a phantom. Standard output is captured.
#pragma once

#include "engine_fixture.h"

#include <winioctl.h>

#include <bus_interface.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>

inline const std::u16string kPloverId = u"{B2B09CEF-9819-469a-984E-5B28CD07D0BF}\\Plover";

class DevicesTest : public EngineTest {
protected:
    void SetUp() override {
        machine.CaptureConsole();
        machine.InstallDriverImage(u"Kestrel.sys", KESTREL_IMAGE);
        machine.InstallPortFunctionDriver();
        bus = machine.AddRootDevice(u"root\\kestrel", u"Kestrel", BusProperties());
        machine.WaitForPnpIdle();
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

    // What kestrel.inf sets on the bus device. Built in a function of its own: GCC's
    // sanitizer build warns falsely of an uninitialised optional when it is built inline.
    static winsim::DeviceProperties BusProperties() {
        winsim::DeviceProperties inf;
        inf.Exclusive = true;
        inf.Security = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
        inf.Description = u"Kestrel bus";
        return inf;
    }

    HANDLE OpenBus() {
        GUID busInterface = BusInterfaceGuid;
        ULONG size = 0;
        if (CM_Get_Device_Interface_List_SizeW(&size, &busInterface, nullptr, 0) != CR_SUCCESS ||
            size < 2)
            return INVALID_HANDLE_VALUE;
        std::vector<WCHAR> paths(size);
        CM_Get_Device_Interface_ListW(&busInterface, nullptr, paths.data(), size, 0);
        return CreateFileW(paths.data(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    }
    bool Control(DWORD code, const void *input, DWORD size) {
        DWORD bytes = 0;
        return DeviceIoControl(busHandle, code, const_cast<void *>(input), size, nullptr, 0, &bytes,
                               nullptr);
    }
    // Plugs a port in, waits until it is enumerated and notes its instance ID.
    bool Plug(ULONG serial, const std::vector<std::u16string> &hardwareIds) {
        std::u16string ids;
        for (const auto &id : hardwareIds)
            ids += id + u'\0';
        ids += u'\0';
        std::vector<BYTE> input(PLUGIN_REQUEST_FIXED_SIZE + ids.size() * sizeof(char16_t));
        ULONG fixed = PLUGIN_REQUEST_FIXED_SIZE;
        std::memcpy(input.data(), &fixed, 4);
        std::memcpy(input.data() + 4, &serial, 4);
        std::memcpy(input.data() + 8, ids.data(), ids.size() * sizeof(char16_t));
        std::vector<std::u16string> before = Ports();
        if (!Control(IOCTL_BUS_PLUGIN_PORT, input.data(), static_cast<DWORD>(input.size())))
            return false;
        machine.WaitForPnpIdle();
        for (const auto &d : machine.Devices())
            if (d.Parent == bus &&
                std::find(before.begin(), before.end(), d.InstanceId) == before.end()) {
                ports_[serial] = d.InstanceId;
                names_[d.InstanceId] = Utf8(d.Description);
            }
        return ports_.count(serial) != 0;
    }
    std::vector<std::u16string> Ports() {
        std::vector<std::u16string> ids;
        for (const auto &d : machine.Devices())
            if (d.Parent == bus)
                ids.push_back(d.InstanceId);
        return ids;
    }
    // A device's name as the engine shows it: its description (a port's as it was plugged in).
    std::string Name(const std::u16string &id) {
        if (auto node = machine.Device(id))
            return Utf8(node->Description);
        return names_[id];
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
    std::map<std::u16string, std::string> names_;
};
