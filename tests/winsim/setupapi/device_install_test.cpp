// Device installation as Windows does it for a program: packages staged into the driver store,
// a new device installed from the store by Plug and Play, root devices created and registered
// in a set, and newdev's UpdateDriverForPlugAndPlayDevicesW, on packages of the test bus
// (TestBus.sys) and its children's function driver (TestFunc.sys).
#include "pnp_fixture.h"

#include <setupapi.h>
#include <newdev.h>

#include <fstream>

namespace pnptest {
namespace {

// Borrows the string's buffer, so the result is valid while the string lives. A temporary argument
// lasts until the end of the full expression, which covers a call made in the same statement. The
// cast relies on WCHAR being 16 bits wide, as char16_t is.
LPCWSTR W(const std::u16string &text) {
    return reinterpret_cast<LPCWSTR>(text.c_str());
}

// Widens char by char without decoding, so it is right for ASCII alone.
std::u16string Utf16(const std::string &ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// A package of one driver: the test bus on root\testbus (System class), or the test function
// driver on the bus's children by their compatible ID, in a class of its own.
std::string PackageInf(bool bus, const char *driverVer = "10/01/2026,1.0.0.0") {
    // The version and the class differ between packages, and a different driverVer is enough to
    // make the INF's contents differ, which the staging tests use to get a second package.
    std::string inf = std::string("[Version]\nSignature = \"$Windows NT$\"\n") +
                      (bus ? "Class = System\nClassGuid = {4D36E97D-E325-11CE-BFC1-08002BE10318}\n"
                           : "Class = TestDevices\n"
                             "ClassGuid = {6A1F0E5C-1B2D-4E3F-9A8B-7C6D5E4F3A2B}\n") +
                      "Provider = %Maker%\nDriverVer = " + driverVer + "\n\n";
    std::string file = bus ? "TestBus.sys" : "TestFunc.sys";
    std::string service = bus ? "TestBus" : "TestFunc";
    inf += "[DestinationDirs]\nDefaultDestDir = 12\n\n"
           "[SourceDisksNames]\n1 = \"Test disk\"\n\n"
           "[SourceDisksFiles]\n" +
           file + " = 1\n\n[Manufacturer]\n%Maker% = Models, NTamd64\n\n[Models.NTamd64]\n";
    // On a models line the first ID is the hardware ID and those after it are compatible IDs.
    // TESTBUS\Other takes the first place so that a child matches by TESTBUS\Child, a compatible
    // ID.
    inf += bus ? "\"Test bus\" = Install, root\\testbus\n"
               : "\"Test child\" = Install, TESTBUS\\Other, TESTBUS\\Child\n";
    // Flag 0x00000002 makes the service the device's function driver. Directory 12 is
    // System32\drivers, both as the copy target and in ServiceBinary, so the service points at the
    // file that CopyFiles puts there.
    inf += "\n[Install.NT]\nCopyFiles = Files\n\n[Files]\n" + file +
           "\n\n[Install.NT.Services]\nAddService = " + service +
           ", 0x00000002, Service\n\n[Service]\nServiceType = 1\nStartType = 3\n"
           "ErrorControl = 1\nServiceBinary = %12%\\" +
           file + "\n\n";
    // The function driver's class is new to the machine, so the package must describe it. The
    // class's default value becomes the description that SetupDiGetClassDescriptionExW returns.
    if (!bus)
        inf += "[ClassInstall32]\nAddReg = ClassKey\n\n[ClassKey]\nHKR,,,,\"Test devices\"\n\n";
    return inf + "[Strings]\nMaker = \"Wrenlink tests\"\n";
}

class DeviceInstallTest : public PnpTest {
protected:
    // A package folder on the disk: the INF and its driver image.
    std::u16string Place(const char *name, const std::string &inf, bool bus) {
        // Maps the simulated machine's path to the folder on the host that backs it. Packages
        // placed by one test share this folder and differ by INF name.
        std::filesystem::path folder = machine->HostPath(u"C:\\Pkg");
        std::filesystem::create_directories(folder);
        // The temporary stream closes at the end of this statement, so the INF is completely
        // written before anything reads it.
        std::ofstream(folder / name) << inf;
        // A test may place several packages with the same driver, so the image may already be
        // there and is overwritten.
        std::filesystem::copy_file(bus ? kBusImage : kFunctionImage,
                                   folder / (bus ? "TestBus.sys" : "TestFunc.sys"),
                                   std::filesystem::copy_options::overwrite_existing);
        return u"C:\\Pkg\\" + Utf16(name);
    }

    // Stages the INF and returns the path it got in the store, or "error " and the decimal error
    // code, so that a single string comparison checks either outcome.
    std::u16string Stage(const std::u16string &inf, DWORD style = 0) {
        WCHAR staged[MAX_PATH] = {};
        PWSTR name = nullptr;
        if (!SetupCopyOEMInfW(W(inf), nullptr, SPOST_PATH, style, staged, MAX_PATH, nullptr, &name))
            return u"error " + Utf16(std::to_string(GetLastError()));
        // The returned name must point into the staged buffer, just past the 15 characters of the
        // directory.
        EXPECT_EQ(name - staged, 15); // after "C:\Windows\INF\"
        return reinterpret_cast<char16_t *>(staged);
    }

    // A value of the device's Enum key or of its driver key.
    std::string DeviceValue(const std::u16string &id, LPCWSTR name, DWORD keyType = DIREG_DEV) {
        // Any failure on the way, be it an unknown device, a missing key or a missing value,
        // leaves the text at "(none)".
        HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        std::string text = "(none)";
        if (SetupDiOpenDeviceInfoW(set, W(id), nullptr, 0, &device)) {
            // The two ways of opening fail differently: SetupDiOpenDevRegKey returns
            // INVALID_HANDLE_VALUE, while a failed RegOpenKeyExW leaves the null set here. Both
            // are therefore tested before the key is used or closed.
            HKEY key = keyType == DIREG_DEV ? nullptr
                                            : SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL,
                                                                   0, keyType, KEY_READ);
            if (keyType == DIREG_DEV)
                RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(u"SYSTEM\\CurrentControlSet\\Enum\\" + id), 0,
                              KEY_READ, &key);
            WCHAR value[256] = {};
            // Keeps one character back from the query: 510 of the 512 bytes may be filled, so the
            // zeroed buffer still ends in a null if the stored string has none.
            DWORD bytes = sizeof value - sizeof(WCHAR);
            if (key != INVALID_HANDLE_VALUE && key != nullptr &&
                RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE *>(value),
                                 &bytes) == ERROR_SUCCESS)
                text = Utf8(value);
            if (key != INVALID_HANDLE_VALUE && key != nullptr)
                RegCloseKey(key);
        }
        SetupDiDestroyDeviceInfoList(set);
        return text;
    }

    // Creates a root device of the System class with this hardware ID, registered or not.
    std::u16string CreateRootDevice(const std::u16string &hardwareId, bool registered) {
        // The same GUID as ClassGuid in the bus package's INF.
        GUID system = {
            0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
        HDEVINFO set = SetupDiCreateDeviceInfoList(&system, nullptr);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        EXPECT_TRUE(SetupDiCreateDeviceInfoW(set, L"System", &system, nullptr, nullptr,
                                             DICD_GENERATE_ID, &device))
            << std::hex << GetLastError();
        // A hardware ID property is a list of strings, each ended by a null and the whole by one
        // more. For root\testbus that is 12 + 2 characters, passed as 28 bytes.
        std::u16string ids = hardwareId + u'\0' + u'\0';
        EXPECT_TRUE(SetupDiSetDeviceRegistryPropertyW(
            set, &device, SPDRP_HARDWAREID, reinterpret_cast<const BYTE *>(ids.data()),
            static_cast<DWORD>(ids.size() * sizeof(char16_t))));
        WCHAR id[MAX_DEVICE_ID_LEN + 1];
        EXPECT_TRUE(SetupDiGetDeviceInstanceIdW(set, &device, id, MAX_DEVICE_ID_LEN + 1, nullptr));
        // Until it is registered the device belongs to the set alone, and destroying the set below
        // discards it. Registration makes it outlive the set.
        if (registered) {
            EXPECT_TRUE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device))
                << std::hex << GetLastError();
        }
        SetupDiDestroyDeviceInfoList(set);
        return reinterpret_cast<char16_t *>(id);
    }

    // As the engine's update calls it: forced, full INF path.
    BOOL Update(const std::u16string &inf, BOOL *reboot, DWORD flags = INSTALLFLAG_FORCE,
                const std::u16string &id = u"root\\testbus") {
        *reboot = -1;
        // The reboot flag starts at -1, which is neither TRUE nor FALSE, so a caller's
        // EXPECT_FALSE on it passes only if the call really wrote FALSE.
        return UpdateDriverForPlugAndPlayDevicesW(nullptr, W(id), W(inf), flags, reboot);
    }

    // A normal locate finds devices that are in the device tree now, so one that is merely
    // recorded in the registry does not count as present.
    bool Present(const std::u16string &id) {
        DEVINST devInst;
        return CM_Locate_DevNode_ExW(&devInst, const_cast<DEVINSTID_W>(W(id)),
                                     CM_LOCATE_DEVNODE_NORMAL, nullptr) == CR_SUCCESS;
    }
};

TEST_F(DeviceInstallTest, SetupCopyOemInfStagesAPackageOnceAndAnIdenticalInfAgainAsTheSameOemInf) {
    std::u16string inf = Place("testfunc.inf", PackageInf(false), false);
    EXPECT_EQ(Stage(inf), u"C:\\Windows\\INF\\oem0.inf");
    EXPECT_EQ(Stage(inf), u"C:\\Windows\\INF\\oem0.inf");
    // With SP_COPY_NOOVERWRITE the identical INF is an error instead of a quiet success under its
    // old name.
    EXPECT_EQ(Stage(inf, SP_COPY_NOOVERWRITE),
              u"error " + Utf16(std::to_string(ERROR_FILE_EXISTS)));
    std::u16string newer = Place("newer.inf", PackageInf(false, "11/01/2026,1.1.0.0"), false);
    EXPECT_EQ(Stage(newer), u"C:\\Windows\\INF\\oem1.inf");
    EXPECT_NE(GetFileAttributesW(L"C:\\Windows\\INF\\oem1.inf"), INVALID_FILE_ATTRIBUTES);

    // What cannot be staged leaves the store as it was.
    std::string missingFile = PackageInf(false);
    // Replaces the 16 characters of the source list's entry. The INF then lists Missing.sys as a
    // source file, which the package folder doesn't have.
    missingFile.replace(missingFile.find("TestFunc.sys = 1"), 16, "Missing.sys = 1");
    // All the packages are placed while this table is built, before the user changes, so the
    // standard user is refused over rights and not over a missing file. That last package is
    // otherwise valid and has a version not staged before.
    struct Case {
        std::u16string Inf;
        winsim::UserKind User;
        DWORD Error;
    } cases[] = {
        {Place("missing.inf", missingFile, false), winsim::UserKind::AdministratorElevated,
         ERROR_FILE_NOT_FOUND},
        {u"C:\\Pkg\\absent.inf", winsim::UserKind::AdministratorElevated, ERROR_FILE_NOT_FOUND},
        {Place("unsigned.inf", "[Version]\nSignature = \"$Other$\"\n", false),
         winsim::UserKind::AdministratorElevated, ERROR_WRONG_INF_STYLE},
        {Place("newest.inf", PackageInf(false, "12/01/2026,1.2.0.0"), false),
         winsim::UserKind::StandardUser, ERROR_ACCESS_DENIED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Utf8(c.Inf));
        // Put back after the call, so each case starts from the elevated administrator whatever
        // the one before it used.
        winsim::SetProgramUser(c.User);
        EXPECT_EQ(Stage(c.Inf), u"error " + Utf16(std::to_string(c.Error)));
        winsim::SetProgramUser(winsim::UserKind::AdministratorElevated);
    }
    // oem0 and oem1 are taken, so oem2 is the name a wrongly accepted package would have received.
    EXPECT_EQ(GetFileAttributesW(L"C:\\Windows\\INF\\oem2.inf"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(DeviceInstallTest, ANewDeviceGetsTheStagedDriverWithItsClassServiceAndDriverKey) {
    // The package must be in the store before the child appears, because the child gets its driver
    // from there with no further install call.
    ASSERT_EQ(Stage(Place("testfunc.inf", PackageInf(false), false)),
              u"C:\\Windows\\INF\\oem0.inf");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(AddChild(1));
    std::u16string child;
    // The child's instance ID is not known in advance, so it is found by its parent; one child was
    // added.
    for (const auto &d : machine->Devices())
        if (d.Parent == bus)
            child = d.InstanceId;
    auto node = machine->Device(child);
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->Started);
    EXPECT_EQ(node->Service, u"TestFunc");
    EXPECT_EQ(DeviceValue(child, L"Class"), "TestDevices");
    EXPECT_EQ(DeviceValue(child, L"ClassGUID"), "{6A1F0E5C-1B2D-4E3F-9A8B-7C6D5E4F3A2B}");
    EXPECT_EQ(DeviceValue(child, L"DeviceDesc"), "Test child");
    EXPECT_EQ(DeviceValue(child, L"Mfg"), "Wrenlink tests");
    EXPECT_EQ(DeviceValue(child, L"InfPath", DIREG_DRV), "oem0.inf");
    EXPECT_EQ(DeviceValue(child, L"InfSection", DIREG_DRV), "Install");
    // The INF spells this ID TESTBUS\Child; the driver key holds it in lower case.
    EXPECT_EQ(DeviceValue(child, L"MatchingDeviceId", DIREG_DRV), "testbus\\child");
    EXPECT_EQ(DeviceValue(child, L"DriverVersion", DIREG_DRV), "1.0.0.0");
    // The INF's 10/01/2026 is stored with dashes and without the leading zero of the day.
    EXPECT_EQ(DeviceValue(child, L"DriverDate", DIREG_DRV), "10-1-2026");
    // The new class, from the package's [ClassInstall32].
    GUID guid;
    DWORD count = 0;
    // There is room for one GUID, so the call also fails if several classes have this name.
    ASSERT_TRUE(SetupDiClassGuidsFromNameExW(L"TestDevices", &guid, 1, &count, nullptr, nullptr));
    WCHAR description[64];
    ASSERT_TRUE(SetupDiGetClassDescriptionExW(&guid, description, 64, nullptr, nullptr, nullptr));
    EXPECT_EQ(Utf8(description), "Test devices");
}

TEST_F(DeviceInstallTest, ARegisteredRootDeviceIsPresentWithoutADriverUntilAnUpdateInstallsOne) {
    // Created and never registered: it goes with its set.
    std::u16string dropped = CreateRootDevice(u"root\\testbus", false);
    EXPECT_EQ(dropped, u"ROOT\\SYSTEM\\0000");
    EXPECT_FALSE(Present(dropped));
    EXPECT_EQ(DeviceValue(dropped, L"ClassGUID"), "(none)");

    std::u16string id = CreateRootDevice(u"root\\testbus", true);
    // The same instance number as before: the unregistered device left 0000 free.
    EXPECT_EQ(id, u"ROOT\\SYSTEM\\0000");
    ASSERT_TRUE(Present(id));
    // Nothing has been staged yet, so the device is in the tree but has no driver to start with.
    EXPECT_EQ(machine->Device(id)->Problem, static_cast<uint32_t>(CM_PROB_FAILED_INSTALL));

    BOOL reboot;
    ASSERT_TRUE(Update(Place("testbus.inf", PackageInf(true), true), &reboot)) << GetLastError();
    EXPECT_FALSE(reboot);
    EXPECT_TRUE(machine->Device(id)->Started);
    EXPECT_EQ(machine->Device(id)->Service, u"TestBus");
    EXPECT_NE(GetFileAttributesW(L"C:\\Windows\\System32\\drivers\\TestBus.sys"),
              INVALID_FILE_ATTRIBUTES);
    // The same package again, unforced: the device has that driver already.
    EXPECT_FALSE(Update(u"C:\\Pkg\\testbus.inf", &reboot, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

    // A restart brings it back with the driver it was given.
    machine->Restart();
    // Looked up again after the restart, and checked before it is dereferenced.
    ASSERT_TRUE(machine->Device(id));
    EXPECT_TRUE(machine->Device(id)->Started);
}

// No device is created in this test, yet just the first case expects ERROR_NO_SUCH_DEVINST. The
// others therefore also show that the path, the flags and the user's rights are reported ahead of
// the missing device.
TEST_F(DeviceInstallTest, UpdateDriverForPlugAndPlayDevicesRefusesAsWindowsDoes) {
    std::u16string inf = Place("testbus.inf", PackageInf(true), true);
    struct Case {
        const char *What;
        std::u16string Inf, Id;
        DWORD Flags;
        winsim::UserKind User;
        DWORD Error;
    } cases[] = {
        {"no device", inf, u"root\\testbus", INSTALLFLAG_FORCE,
         winsim::UserKind::AdministratorElevated, ERROR_NO_SUCH_DEVINST},
        {"not a full path", u"testbus.inf", u"root\\testbus", INSTALLFLAG_FORCE,
         winsim::UserKind::AdministratorElevated, ERROR_FILE_NOT_FOUND},
        {"unknown flag", inf, u"root\\testbus", 0x100, winsim::UserKind::AdministratorElevated,
         ERROR_INVALID_FLAGS},
        {"standard user", inf, u"root\\testbus", INSTALLFLAG_FORCE, winsim::UserKind::StandardUser,
         ERROR_ACCESS_DENIED},
        {"unelevated", inf, u"root\\testbus", INSTALLFLAG_FORCE,
         winsim::UserKind::AdministratorUnelevated, ERROR_ACCESS_DENIED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.What);
        winsim::SetProgramUser(c.User);
        BOOL reboot;
        EXPECT_FALSE(Update(c.Inf, &reboot, c.Flags, c.Id));
        // Read before the user is switched back, so that nothing comes between the call and its
        // error code.
        EXPECT_EQ(GetLastError(), c.Error);
        winsim::SetProgramUser(winsim::UserKind::AdministratorElevated);
    }
    // The refusals must also leave nothing staged, even where the INF itself was valid and just
    // the device was missing.
    EXPECT_EQ(GetFileAttributesW(L"C:\\Windows\\INF\\oem0.inf"), INVALID_FILE_ATTRIBUTES);
}

// A stack that cannot be taken down keeps running its old driver until the next restart, and
// the call asks for that restart.
TEST_F(DeviceInstallTest, AnUpdateWhoseStackVetoesItsRemovalAsksForARestart) {
    std::u16string id = CreateRootDevice(u"root\\testbus", true);
    BOOL reboot;
    ASSERT_TRUE(Update(Place("testbus.inf", PackageInf(true), true), &reboot));
    // The interface exists once the first update has started the bus driver, so the veto can be
    // set only after that update.
    busHandle = Open(InterfacePaths(GUID_DEVINTERFACE_TESTBUS).at(0));
    ASSERT_NE(busHandle, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFlags(busHandle, TESTBUS_TARGET_BUS, TESTBUS_VETO_QUERY_REMOVE));
    // The call still succeeds when the stack refuses removal; the reboot flag is what tells the
    // caller that the change is not finished.
    ASSERT_TRUE(Update(Place("newer.inf", PackageInf(true, "11/01/2026,1.1.0.0"), true), &reboot));
    EXPECT_TRUE(reboot);
    // The driver key already names the new version while the device goes on running.
    EXPECT_EQ(DeviceValue(id, L"DriverVersion", DIREG_DRV), "1.1.0.0");
    EXPECT_TRUE(machine->Device(id)->Started);
}

} // namespace
} // namespace pnptest
