// install, update and updateni on a PC that has the driver package in C:\Package, run from that
// folder as Setup runs them.
#include "devices_fixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Each test starts on a machine of its own with the driver package in C:\Package as the current
// folder, and passes the engine the arguments Setup would. It then checks the result code, the
// messages, and what the machine holds afterwards: devices, driver files, staged INFs and driver
// registry values. INF names on the command line are relative and resolve against the current
// folder, so the expected messages carry full paths such as this one.
constexpr WCHAR kBusInf[] = L"C:\\Package\\kestrel.inf";

class InstallTest : public EngineTest {
protected:
    // The folder has to be on the machine before it can become the current one. A fatal failure
    // here keeps the test body from running with relative INF names that would resolve somewhere
    // else.
    void SetUp() override {
        machine.PlaceFolder(u"C:\\Package", KESTREL_PACKAGE);
        ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Package"));
    }

    int Install() { return Run({L".\\Setup", L"install", L"kestrel.inf", L"root\\kestrel"}); }

    // The package's kestrel.inf with another DriverVer, as a newer release of the bus driver.
    void WriteBusInf(const char *name, const char *driverVer) {
        std::ifstream in(std::filesystem::path(KESTREL_PACKAGE) / "kestrel.inf");
        std::string inf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t at = inf.find("DriverVer");
        // Built by appending: GCC 12 warns falsely inside an optimised literal + string.
        std::string line = "DriverVer = ";
        inf.replace(at, inf.find('\n', at) - at, line.append(driverVer));
        std::ofstream(machine.HostPath(u"C:\\Package\\") / name) << inf;
    }

    HANDLE OpenBus() { return OpenBusInterface(); }

    // Reads a string value from the device's driver key. A failure at any step gives an empty
    // string, which then shows up as a mismatch in the caller's comparison.
    std::u16string DriverValue(const std::u16string &instanceId, LPCWSTR name) {
        HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        SP_DEVINFO_DATA device{};
        // SetupAPI refuses the structure unless its size is filled in beforehand.
        device.cbSize = sizeof device;
        std::u16string text;
        if (SetupDiOpenDeviceInfoW(set, reinterpret_cast<LPCWSTR>(instanceId.c_str()), nullptr, 0,
                                   &device)) {
            HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
            WCHAR value[256] = {};
            // One character less than the buffer is offered, 510 of 512 bytes, so the zeroed last
            // character ends the text even if the stored value has no terminator.
            DWORD bytes = sizeof value - sizeof(WCHAR);
            if (key != INVALID_HANDLE_VALUE &&
                RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE *>(value),
                                 &bytes) == ERROR_SUCCESS)
                text = reinterpret_cast<char16_t *>(value);
            // SetupDiOpenDevRegKey reports failure with INVALID_HANDLE_VALUE, not null, so that is
            // the value to test before closing.
            if (key != INVALID_HANDLE_VALUE)
                RegCloseKey(key);
        }
        SetupDiDestroyDeviceInfoList(set);
        return text;
    }

    // The two messages of a successful update. A successful install prints them too, after its own
    // registration message.
    std::string UpdateMessages(LPCWSTR inf) {
        return Message(MSG_UPDATE_STARTING, {Text(L"root\\kestrel"), Text(inf)}) +
               Message(MSG_UPDATE_DONE);
    }
};

TEST_F(InstallTest, InstallOnACleanMachineStartsABusThatOnlyAnAdministratorOpensAndOnlyOnce) {
    // A library planted beside Setup is never loaded: the system's own comes from System32.
    std::ofstream(machine.HostPath(u"C:\\Package\\newdev.dll")) << "not a library";
    ASSERT_EQ(Install(), ResultOk) << Output();
    EXPECT_EQ(Output(), Message(MSG_INSTALL_REGISTERED) + UpdateMessages(kBusInf));
    auto bus = machine.Device(u"ROOT\\SYSTEM\\0000");
    ASSERT_TRUE(bus);
    EXPECT_TRUE(bus->Started);
    EXPECT_EQ(bus->Service, u"Kestrel");
    EXPECT_EQ(bus->Description, u"Kestrel virtual serial port bus");
    // The install has to leave both files behind: the driver in the drivers folder and the INF
    // under its published name, oem0.inf, the first number on a new machine. The driver key's
    // InfPath must name that same copy.
    EXPECT_NE(GetFileAttributesW(L"C:\\Windows\\System32\\drivers\\Kestrel.sys"),
              INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesW(L"C:\\Windows\\INF\\oem0.inf"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(DriverValue(u"ROOT\\SYSTEM\\0000", L"InfPath"), u"oem0.inf");
    EXPECT_EQ(DriverValue(u"ROOT\\SYSTEM\\0000", L"MatchingDeviceId"), u"root\\kestrel");

    HANDLE first = OpenBus();
    ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(OpenBus(), INVALID_HANDLE_VALUE); // exclusive
    // Closed before the user changes, so that a refusal below comes from the user's rights and not
    // from a handle that is still open.
    CloseHandle(first);
    for (auto user : {winsim::UserKind::StandardUser, winsim::UserKind::AdministratorUnelevated}) {
        winsim::SetProgramUser(user);
        EXPECT_EQ(OpenBus(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
}

TEST_F(InstallTest, EachInstallAddsAnotherBusFromTheOnceStagedInf) {
    ASSERT_EQ(Install(), ResultOk);
    ASSERT_EQ(Install(), ResultOk) << Output();
    for (auto id : {u"ROOT\\SYSTEM\\0000", u"ROOT\\SYSTEM\\0001"}) {
        auto bus = machine.Device(id);
        ASSERT_TRUE(bus) << Utf8(id);
        EXPECT_TRUE(bus->Started);
    }
    // Both installs use the same INF, so the second must reuse oem0.inf. An oem1.inf would mean it
    // had been staged again.
    EXPECT_EQ(GetFileAttributesW(L"C:\\Windows\\INF\\oem1.inf"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(InstallTest, PortsGetTheFunctionDriverFromTheStagedPloverInf) {
    WCHAR staged[MAX_PATH];
    PWSTR name = nullptr;
    // The port driver's INF is staged before a port exists, so Windows can find the driver by
    // itself when the port appears. On return, name points at the file name inside staged.
    ASSERT_TRUE(SetupCopyOEMInfW(L"C:\\Package\\Plover.inf", nullptr, SPOST_PATH, 0, staged,
                                 MAX_PATH, nullptr, &name))
        << std::hex << GetLastError();
    EXPECT_EQ(Utf8(name), "oem0.inf");
    ASSERT_EQ(Install(), ResultOk);
    HANDLE bus = OpenBus();
    ASSERT_NE(bus, INVALID_HANDLE_VALUE);
    // The explicit \0 and the literal's own terminator together make the double null that ends a
    // list of strings. sizeof counts both, so both are sent.
    const char16_t ids[] = u"{B2B09CEF-9819-469a-984E-5B28CD07D0BF}\\Heron\0";
    std::vector<BYTE> input(PLUGIN_REQUEST_FIXED_SIZE + sizeof ids);
    ULONG fixed = PLUGIN_REQUEST_FIXED_SIZE, serial = 7;
    // The request holds the size of its fixed part at offset 0, the serial number 7 at offset 4
    // and the ID list from offset 8.
    std::memcpy(input.data(), &fixed, 4);
    std::memcpy(input.data() + 4, &serial, 4);
    std::memcpy(input.data() + 8, ids, sizeof ids);
    DWORD bytes;
    ASSERT_TRUE(DeviceIoControl(bus, IOCTL_BUS_PLUGIN_PORT, input.data(),
                                static_cast<DWORD>(input.size()), nullptr, 0, &bytes, nullptr));
    // The port is set up after the request returns, so the device list is read only once Plug and
    // Play has settled.
    machine.WaitForPnpIdle();
    bool found = false;
    for (const auto &d : machine.Devices())
        if (d.Parent == u"ROOT\\SYSTEM\\0000") {
            found = true;
            EXPECT_TRUE(d.Started);
            EXPECT_EQ(d.Service, u"Plover"); // by the compatible ID every port reports
        }
    // Without this check the test would pass when no port appeared, because the loop would have
    // nothing to compare.
    EXPECT_TRUE(found);
    // Names the port by the serial number it was plugged in with.
    PortSelectRequest unplug{sizeof(PortSelectRequest), 7, {0, 0}};
    EXPECT_TRUE(DeviceIoControl(bus, IOCTL_BUS_UNPLUG_PORT, &unplug, sizeof unplug, nullptr, 0,
                                &bytes, nullptr));
    machine.WaitForPnpIdle();
    CloseHandle(bus);
}

TEST_F(InstallTest, UpdateWithANewerInfRestartsTheBusWithTheNewDriver) {
    ASSERT_EQ(Install(), ResultOk);
    WriteBusInf("kestrel-new.inf", "01/05/2027,2.0.1.0");
    ASSERT_EQ(Run({L".\\Setup", L"updateni", L"kestrel-new.inf", L"root\\kestrel"}), ResultOk)
        << Output();
    // An update registers no device, so the registration message of install is absent.
    EXPECT_EQ(Output(), UpdateMessages(L"C:\\Package\\kestrel-new.inf"));
    EXPECT_EQ(DriverValue(u"ROOT\\SYSTEM\\0000", L"DriverVersion"), u"2.0.1.0");
    // The first install already took oem0.inf, and the changed INF is a different file, so it is
    // published under the next number.
    EXPECT_EQ(DriverValue(u"ROOT\\SYSTEM\\0000", L"InfPath"), u"oem1.inf");
    EXPECT_TRUE(machine.Device(u"ROOT\\SYSTEM\\0000")->Started);
    // updateni gave the setup services their interactive mode back.
    EXPECT_FALSE(SetupSetNonInteractiveMode(FALSE));
}

TEST_F(InstallTest, UpdateAndInstallRefuseWhatTheyCannotDo) {
    // ResultUsage is for arguments that cannot be used as given: another computer, no hardware ID,
    // an empty INF name. ResultFail is for a well-formed command that could not be carried out.
    struct Case {
        std::vector<LPCWSTR> Args;
        int Result;
    } cases[] = {
        {{L".\\Setup", L"/m:PC2", L"update", L"kestrel.inf", L"root\\kestrel"}, ResultUsage},
        {{L".\\Setup", L"install", L"kestrel.inf"}, ResultUsage},
        {{L".\\Setup", L"update", L"", L"root\\kestrel"}, ResultUsage},
        {{L".\\Setup", L"update", L"missing.inf", L"root\\kestrel"}, ResultFail},
        {{L".\\Setup", L"update", L"kestrel.inf", L"root\\kestrel"}, ResultFail}, // no device
        {{L".\\Setup", L"install", L"missing.inf", L"root\\kestrel"}, ResultFail},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Run(c.Args), c.Result) << Utf8(c.Args[1]) << " " << Utf8(c.Args.back());
        // A refused command must leave no bus behind, which matters most for the install whose INF
        // is missing.
        EXPECT_TRUE(machine.Devices().size() == 0 || !machine.Device(u"ROOT\\SYSTEM\\0000"));
    }
    // A standard user cannot register the device.
    winsim::SetProgramUser(winsim::UserKind::StandardUser);
    // The arguments and the package are those of a successful install, so only the user can be the
    // cause of the failure.
    EXPECT_EQ(Install(), ResultFail);
    EXPECT_FALSE(machine.Device(u"ROOT\\SYSTEM\\0000"));
}

} // namespace
