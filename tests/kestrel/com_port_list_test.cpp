// The four ways Windows programs and serial libraries list COM ports, on a machine with a real
// serial port and Kestrel's ports under the port function driver stand-in: the COM port device
// interface, the Ports class with each device's friendly name and its PortName value,
// HARDWARE\DEVICEMAP\SERIALCOMM, and the DOS device names. Public calls only.
#include "port_fixture.h"

#include <devguid.h>
#include <ntddser.h>
#include <setupapi.h>

#include <set>

namespace kestreltest {
namespace {

using Names = std::set<std::string>;

const std::vector<std::u16string> kUnboundIds = {u"ACME\\VirtualSerial"};

bool IsComName(const std::u16string &name) {
    if (name.size() < 4 || name.substr(0, 3) != u"COM")
        return false;
    for (char16_t c : name.substr(3))
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

// PortName of the device's hardware key, as the ports' installer wrote it.
std::string PortNameOf(HDEVINFO set, PSP_DEVINFO_DATA device) {
    HKEY key = SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE)
        return "(no device key: " + std::to_string(GetLastError()) + ")";
    WCHAR name[64] = {};
    DWORD type = 0, size = sizeof name - sizeof(WCHAR);
    LSTATUS status =
        RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE *>(name), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ)
        return "(no PortName: " + std::to_string(status) + ")";
    return Utf8(name);
}

// 1. The GUID_DEVINTERFACE_COMPORT interfaces through SetupAPI, each device's PortName; the
// configuration manager lists the same interfaces, and each opens as a serial port.
Names ByInterface() {
    Names names;
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE) << GetLastError();
    if (set == INVALID_HANDLE_VALUE)
        return names;
    std::set<std::string> paths;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0;
         SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_COMPORT, i, &data); ++i) {
        alignas(8) BYTE buffer[1024];
        auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        EXPECT_TRUE(
            SetupDiGetDeviceInterfaceDetailW(set, &data, detail, sizeof buffer, nullptr, &device))
            << GetLastError();
        std::string name = PortNameOf(set, &device);
        names.insert(name);
        paths.insert(Utf8(detail->DevicePath));
        HANDLE port = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(port, INVALID_HANDLE_VALUE) << name << " " << GetLastError();
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        EXPECT_TRUE(GetCommState(port, &dcb)) << name << " " << GetLastError();
        CloseHandle(port);
    }
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
    SetupDiDestroyDeviceInfoList(set);

    GUID comPort = GUID_DEVINTERFACE_COMPORT;
    ULONG length = 0;
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &comPort, nullptr,
                                                 CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              CONFIGRET(CR_SUCCESS));
    std::vector<WCHAR> list(length);
    EXPECT_EQ(CM_Get_Device_Interface_ListW(&comPort, nullptr, list.data(), length,
                                            CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              CONFIGRET(CR_SUCCESS));
    std::set<std::string> listed;
    for (const WCHAR *p = list.data(); p < list.data() + length && *p; p += lstrlenW(p) + 1)
        listed.insert(Utf8(p));
    EXPECT_EQ(listed, paths);
    return names;
}

// 2 and 3. The present devices of the Ports class: the COM name their friendly name ends with
// ("... (COM3)"), and their PortName.
void ByPortsClass(Names *friendly, Names *portNames) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE) << GetLastError();
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        WCHAR text[256] = {};
        DWORD type = 0;
        EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, &type,
                                                      reinterpret_cast<BYTE *>(text),
                                                      sizeof text - sizeof(WCHAR), nullptr))
            << GetLastError();
        std::string name = Utf8(text);
        size_t open = name.rfind(" (");
        friendly->insert(open != std::string::npos && name.ends_with(")")
                             ? name.substr(open + 2, name.size() - open - 3)
                             : "(friendly name " + name + ")");
        portNames->insert(PortNameOf(set, &device));
    }
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
    SetupDiDestroyDeviceInfoList(set);
}

// 4. The values of HARDWARE\DEVICEMAP\SERIALCOMM.
Names BySerialComm() {
    Names names;
    HKEY map;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &map) !=
        ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        WCHAR value[128], data[64] = {};
        DWORD valueLength = 128, type = 0, size = sizeof data - sizeof(WCHAR);
        if (RegEnumValueW(map, i, value, &valueLength, nullptr, &type,
                          reinterpret_cast<BYTE *>(data), &size) != ERROR_SUCCESS)
            break;
        names.insert(type == REG_SZ ? Utf8(data) : "(not a string)");
    }
    RegCloseKey(map);
    return names;
}

// 5. The DOS device names of the form COMn.
Names ByDosDevices() {
    Names names;
    std::vector<WCHAR> list(65536);
    DWORD length = QueryDosDeviceW(nullptr, list.data(), static_cast<DWORD>(list.size()));
    EXPECT_NE(length, 0u) << GetLastError();
    for (const WCHAR *p = list.data(); p < list.data() + length && *p; p += lstrlenW(p) + 1)
        if (IsComName(U16(p)))
            names.insert(Utf8(p));
    return names;
}

class ComPortListTest : public PortTest {
protected:
    void SetUp() override {
        PortTest::SetUp();
        machine->InstallPortFunctionDriver();
        machine->AddSerialPort({1});
    }
    // Every way lists the expected ports.
    void ExpectListed(const Names &expected, const char *when) {
        SCOPED_TRACE(when);
        Names friendly, portNames;
        ByPortsClass(&friendly, &portNames);
        EXPECT_EQ(ByInterface(), expected) << "the COM port interface";
        EXPECT_EQ(friendly, expected) << "the Ports class's friendly names";
        EXPECT_EQ(portNames, expected) << "the Ports class's PortName values";
        EXPECT_EQ(BySerialComm(), expected) << "SERIALCOMM";
        EXPECT_EQ(ByDosDevices(), expected) << "QueryDosDeviceW";
    }
    void Reopen() {
        std::vector<std::u16string> paths = BusInterfacePaths();
        ASSERT_EQ(paths.size(), 1u);
        busHandle = OpenBus(paths[0]);
        ASSERT_NE(busHandle, INVALID_HANDLE_VALUE) << GetLastError();
    }
};

TEST_F(ComPortListTest, EveryWayWindowsProgramsListComPortsFindsTheSamePorts) {
    ExpectListed({"COM1"}, "the real port alone");
    ASSERT_EQ(Plug(3, kUnboundIds), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Plug(5, kUnboundIds), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    ExpectListed({"COM1", "COM3", "COM5"}, "two virtual ports plugged in");
    ASSERT_EQ(Unplug(3), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    ExpectListed({"COM1", "COM5"}, "one unplugged");

    // The control program ends with the restart; its ports do not come back by themselves.
    CloseBus();
    machine->Restart();
    ExpectListed({"COM1"}, "after a restart");
    ASSERT_NO_FATAL_FAILURE(Reopen());
    ASSERT_EQ(Plug(5, kUnboundIds), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    ExpectListed({"COM1", "COM5"}, "a port plugged in again after the restart");
}

// The friendly name is the device's description followed by its COM name, as the Ports class
// names its devices.
TEST_F(ComPortListTest, APortsFriendlyNameIsItsDescriptionFollowedByItsComNameAsOnWindows) {
    ASSERT_EQ(Plug(4, kUnboundIds), DWORD(ERROR_SUCCESS));
    machine->WaitForPnpIdle();
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    Names names;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        WCHAR description[128] = {}, friendly[160] = {};
        ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DEVICEDESC, nullptr,
                                                      reinterpret_cast<BYTE *>(description),
                                                      sizeof description, nullptr));
        ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, nullptr,
                                                      reinterpret_cast<BYTE *>(friendly),
                                                      sizeof friendly, nullptr));
        names.insert(Utf8(friendly));
        EXPECT_EQ(Utf8(friendly), Utf8(description) + " (" + PortNameOf(set, &device) + ")");
    }
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_EQ(names, (Names{"Communications Port (COM1)", "Kestrel virtual serial port (COM4)"}));
}

} // namespace
} // namespace kestreltest
