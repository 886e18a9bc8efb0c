// SetupAPI's driver lists, the default handlers that select and install a driver, and file
// queues, as a program uses them: packages staged with SetupCopyOEMInfW, devices created in a
// set, lists built, enumerated and read, a driver selected, installed or its files queued.
#include "wide.h"

#include <gtest/gtest.h>
#include <cfgmgr32.h>
#include <machine/machine.h>
#include <setupapi.h>
#include <windows.h>
#include <winsim/security.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The same GUID stands in the text WidgetInf builds. The set, its devices and the staged packages
// must agree on the class for the drivers to be offered.
constexpr GUID kSystemClass = {
    0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

std::string Hex(DWORD error) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(error));
    return text;
}

// A package of the System class whose one model has these IDs.
std::string WidgetInf(const char *description, const char *driverVer, const char *ids) {
    // The ids go into the model line as they are, separated by commas: the first is the hardware
    // ID, any others are compatible IDs. The model names Widget_Install without the .NT ending its
    // section carries, which is why the detail test expects the undecorated name.
    return std::string("[Version]\nSignature=\"$WINDOWS NT$\"\nClass=System\n"
                       "ClassGuid={4D36E97D-E325-11CE-BFC1-08002BE10318}\nProvider=Maker\n"
                       "DriverVer=") +
           driverVer + "\n[Manufacturer]\nMaker=Models,NTamd64\n[Models.NTamd64]\n\"" +
           description + "\"=Widget_Install," + ids + "\n[Widget_Install.NT]\n";
}

// Each test gets a new machine, so published INF names start again at oem0.inf and tests cannot
// see each other's packages. TearDown destroys the set while the machine still exists.
class DriverListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A set tied to a class takes only devices of that class, so NewDevice passes the same
        // GUID.
        set = SetupDiCreateDeviceInfoList(&kSystemClass, nullptr);
        ASSERT_NE(set, INVALID_HANDLE_VALUE);
    }
    void TearDown() override { SetupDiDestroyDeviceInfoList(set); }

    // Places an INF in C:\Packages and stages it.
    void Stage(const std::string &name, const std::string &text) {
        // The name is widened byte by byte, which is right only for ASCII names.
        std::u16string path = u"C:\\Packages\\" + std::u16string(name.begin(), name.end());
        auto host = machine.HostPath(path);
        std::filesystem::create_directories(host.parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before SetupCopyOEMInfW reads it.
        std::ofstream(host, std::ios::binary) << text;
        // The order of the Stage calls matters: the first package becomes oem0.inf, and two tests
        // rely on that name.
        ASSERT_TRUE(SetupCopyOEMInfW(reinterpret_cast<LPCWSTR>(path.c_str()), nullptr, SPOST_PATH,
                                     0, nullptr, 0, nullptr, nullptr))
            << name << " " << Hex(GetLastError());
    }
    // A root device of the set with this hardware ID and, when given, this compatible ID.
    SP_DEVINFO_DATA NewDevice(const std::u16string &hardware, const std::u16string &compatible) {
        // The device exists only in the set at first; it is not registered until a test calls
        // DIF_REGISTERDEVICE. The returned structure is a key to the element in the set, so a copy
        // of it works as well as the first one.
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        EXPECT_TRUE(SetupDiCreateDeviceInfoW(set, L"WIDGET", &kSystemClass, nullptr, nullptr,
                                             DICD_GENERATE_ID, &device))
            << Hex(GetLastError());
        SetIds(device, SPDRP_HARDWAREID, hardware);
        // With an empty string the property is left unset, rather than set to an empty list.
        if (!compatible.empty())
            SetIds(device, SPDRP_COMPATIBLEIDS, compatible);
        return device;
    }
    void SetIds(SP_DEVINFO_DATA &device, DWORD property, const std::u16string &id) {
        // For root\widget, 11 characters, the added null makes 12. The size passed is 13
        // characters, 26 bytes, because it also counts the string's own terminator, which ends the
        // list.
        std::u16string ids = id + u'\0'; // and the terminator: a multi-string of one
        EXPECT_TRUE(SetupDiSetDeviceRegistryPropertyW(
            set, &device, property, reinterpret_cast<const BYTE *>(ids.c_str()),
            static_cast<DWORD>((ids.size() + 1) * sizeof(char16_t))))
            << Hex(GetLastError());
    }
    // The device's compatible list, built, in its order.
    std::vector<SP_DRVINFO_DATA_W> CompatibleDrivers(SP_DEVINFO_DATA &device) {
        EXPECT_TRUE(SetupDiBuildDriverInfoList(set, &device, SPDIT_COMPATDRIVER))
            << Hex(GetLastError());
        std::vector<SP_DRVINFO_DATA_W> drivers;
        SP_DRVINFO_DATA_W driver{};
        driver.cbSize = sizeof driver;
        // The number of drivers collected so far is also the next index, so it moves on by itself.
        // The structure's size is set once before the loop and must stay valid for every call.
        while (SetupDiEnumDriverInfoW(set, &device, SPDIT_COMPATDRIVER,
                                      static_cast<DWORD>(drivers.size()), &driver))
            drivers.push_back(driver);
        // The loop ends on any failure. This check makes sure it was the end of the list, so that
        // a short result is not taken for a complete one.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
        return drivers;
    }
    // A lower rank is a better match: 0 for a driver found by the hardware ID, 0x2000 for the one
    // found by the device's compatible ID in the ranking test.
    DWORD RankOf(SP_DEVINFO_DATA &device, SP_DRVINFO_DATA_W &driver) {
        SP_DRVINSTALL_PARAMS params{};
        params.cbSize = sizeof params;
        EXPECT_TRUE(SetupDiGetDriverInstallParamsW(set, &device, &driver, &params));
        return params.Rank;
    }
    // Sets install flags on the device, and a file queue.
    void SetInstallParams(SP_DEVINFO_DATA &device, DWORD flags, HSPFILEQ queue) {
        SP_DEVINSTALL_PARAMS_W params{};
        params.cbSize = sizeof params;
        // Read, changed and written back, so that settings already on the device are kept. The
        // flags are added to those present, while the queue replaces whatever was there.
        ASSERT_TRUE(SetupDiGetDeviceInstallParamsW(set, &device, &params));
        params.Flags |= flags;
        params.FileQueue = queue;
        ASSERT_TRUE(SetupDiSetDeviceInstallParamsW(set, &device, &params)) << Hex(GetLastError());
    }

    winsim::Machine machine;
    HDEVINFO set = INVALID_HANDLE_VALUE;
};

TEST_F(DriverListTest, CompatibleListRanksByMatchingIdThenNewerDateThenHigherVersion) {
    // Staged in an order that differs from the expected one, so the list cannot come out right by
    // simply following the order of staging.
    Stage("old.inf", WidgetInf("Old", "01/01/2025,1.0.0.0", "root\\widget"));
    Stage("same-date-low.inf", WidgetInf("Low", "06/01/2026,1.0.0.0", "root\\widget"));
    Stage("same-date-high.inf", WidgetInf("High", "06/01/2026,2.0.0.0", "root\\widget"));
    Stage("newest-compatible.inf", WidgetInf("Compatible", "01/01/2027,9.0.0.0", "*widget"));
    // Newer than most, but for another hardware ID: it must be left out, which gives four drivers
    // from five packages.
    Stage("other.inf", WidgetInf("Other", "01/01/2027,9.0.0.0", "root\\gadget"));
    SP_DEVINFO_DATA device = NewDevice(u"root\\widget", u"*widget");
    auto drivers = CompatibleDrivers(device);
    ASSERT_EQ(drivers.size(), 4u);
    struct Expected {
        const char *Description;
        DWORDLONG Version;
        DWORD Rank;
    } expected[] = {
        {"High", 0x0002000000000000ull, 0},
        {"Low", 0x0001000000000000ull, 0},
        {"Old", 0x0001000000000000ull, 0},
        {"Compatible", 0x0009000000000000ull, 0x2000}, // a compatible ID ranks after any date
    };
    for (size_t i = 0; i < drivers.size(); ++i) {
        EXPECT_EQ(Utf8(drivers[i].Description), expected[i].Description) << i;
        EXPECT_EQ(Utf8(drivers[i].MfgName), "Maker");
        EXPECT_EQ(drivers[i].DriverVersion, expected[i].Version) << i;
        EXPECT_EQ(RankOf(device, drivers[i]), expected[i].Rank) << i;
    }
    SP_DEVINSTALL_PARAMS_W params{};
    params.cbSize = sizeof params;
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsW(set, &device, &params));
    // Building the list leaves this mark in the device's install flags.
    EXPECT_TRUE(params.Flags & DI_DIDCOMPAT);

    // With DI_ENUMSINGLEINF only the INF the driver path names is searched.
    ASSERT_TRUE(SetupDiDestroyDriverInfoList(set, &device, SPDIT_COMPATDRIVER));
    // Read again after the list was destroyed, so that writing the parameters back does not
    // restore flags that belonged to the old list.
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsW(set, &device, &params));
    params.Flags |= DI_ENUMSINGLEINF;
    // The published name of old.inf, the first package staged. The better matches are still on the
    // machine, so a result of one driver named "Old" shows that they were not searched.
    std::u16string only = u"oem0.inf";
    std::copy(only.begin(), only.end() + 1, reinterpret_cast<char16_t *>(params.DriverPath));
    ASSERT_TRUE(SetupDiSetDeviceInstallParamsW(set, &device, &params));
    drivers = CompatibleDrivers(device);
    ASSERT_EQ(drivers.size(), 1u);
    EXPECT_EQ(Utf8(drivers[0].Description), "Old");
}

TEST_F(DriverListTest, DriverInfoDetailReportsItsSizeFillsTheFixedPartAndRefusesStaleData) {
    Stage("widget.inf", WidgetInf("Widget", "01/01/2026,1.0.0.0", "root\\widget,*widget,*gadget"));
    SP_DEVINFO_DATA device = NewDevice(u"root\\widget", u"");
    auto drivers = CompatibleDrivers(device);
    ASSERT_EQ(drivers.size(), 1u);
    // The offset of HardwareID, not the size of the structure, is the base for the ID list: the
    // structure already holds the first character of that list and may end in padding.
    constexpr DWORD kFixed = offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID);
    // The hardware ID, the compatible IDs and the empty string ending them.
    const std::u16string ids(u"root\\widget\0*widget\0*gadget\0", 29);
    // The IDs take 12 + 8 + 8 characters with their terminators, plus one to end the list: 29
    // characters, or 58 bytes after the fixed part. The length is given outright above because the
    // text has nulls inside.
    const DWORD required = kFixed + DWORD(ids.size() * sizeof(char16_t));

    DWORD size = 0;
    // No buffer at all is the way to ask for the size; the call fails, but the size is filled in.
    EXPECT_FALSE(SetupDiGetDriverInfoDetailW(set, &device, &drivers[0], nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, required);

    std::vector<BYTE> buffer(required);
    auto *detail = reinterpret_cast<PSP_DRVINFO_DETAIL_DATA_W>(buffer.data());
    // The size field must be exactly that of the declared structure, whatever the length of the
    // buffer. Two bytes too many are refused even though the buffer itself is large enough.
    detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W) + 2;
    EXPECT_FALSE(SetupDiGetDriverInfoDetailW(set, &device, &drivers[0], detail, required, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));

    // Room for the fixed part only: filled, with no ID, and the size needed.
    detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
    // Cleared so that the check below proves this call wrote the size, not the one before.
    size = 0;
    EXPECT_FALSE(SetupDiGetDriverInfoDetailW(set, &device, &drivers[0], detail,
                                             sizeof(SP_DRVINFO_DETAIL_DATA_W), &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, required);
    EXPECT_EQ(Utf8(detail->SectionName), "Widget_Install");
    // The path is that of the published copy, not of the file in C:\Packages that was staged.
    EXPECT_EQ(Utf8(detail->InfFileName), "C:\\Windows\\INF\\oem0.inf");
    EXPECT_EQ(Utf8(detail->DrvDescription), "Widget");
    EXPECT_EQ(detail->HardwareID[0], L'\0');

    ASSERT_TRUE(SetupDiGetDriverInfoDetailW(set, &device, &drivers[0], detail, required, &size))
        << Hex(GetLastError());
    // Compared over all 29 characters, since a comparison as a plain string would stop at the
    // first null.
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(detail->HardwareID), ids.size()), ids);
    // Both values count characters from the start of the ID list. The hardware ID and its null
    // take 12; the two compatible IDs with their nulls and the closing null take 8 + 8 + 1 = 17;
    // together they make the 29 above.
    EXPECT_EQ(detail->CompatIDsOffset, 12u);
    EXPECT_EQ(detail->CompatIDsLength, 17u);

    // Data of a destroyed list names no node, also once the list is built again.
    ASSERT_TRUE(SetupDiDestroyDriverInfoList(set, &device, SPDIT_COMPATDRIVER));
    EXPECT_FALSE(SetupDiGetDriverInfoDetailW(set, &device, &drivers[0], detail, required, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The new list holds the same driver with the same texts, yet the old data is still refused.
    // Its Reserved value points to a node of the destroyed list, and the texts are not used in its
    // place.
    ASSERT_EQ(CompatibleDrivers(device).size(), 1u);
    EXPECT_FALSE(SetupDiGetDriverInfoDetailW(set, &device, &drivers[0], detail, required, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(DriverListTest, SelectedDriverIsKeptUntilItsListIsDestroyed) {
    Stage("a.inf", WidgetInf("First", "01/01/2026,2.0.0.0", "root\\widget"));
    Stage("b.inf", WidgetInf("Second", "01/01/2026,1.0.0.0", "root\\widget"));
    SP_DEVINFO_DATA device = NewDevice(u"root\\widget", u"");
    SP_DRVINFO_DATA_W selected{};
    selected.cbSize = sizeof selected;
    EXPECT_FALSE(SetupDiGetSelectedDriverW(set, &device, &selected));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DRIVER_SELECTED));

    auto drivers = CompatibleDrivers(device);
    ASSERT_EQ(drivers.size(), 2u);
    // The lower-ranked driver is selected on purpose, so that the answer cannot be mistaken for a
    // default choice of the best one.
    ASSERT_TRUE(SetupDiSetSelectedDriverW(set, &device, &drivers[1]));
    ASSERT_TRUE(SetupDiGetSelectedDriverW(set, &device, &selected));
    EXPECT_EQ(Utf8(selected.Description), "Second");
    EXPECT_EQ(selected.Reserved, drivers[1].Reserved);

    // A node named by its texts alone, its Reserved zero, is looked up and Reserved filled.
    SP_DRVINFO_DATA_W named = drivers[0];
    named.Reserved = 0;
    ASSERT_TRUE(SetupDiSetSelectedDriverW(set, &device, &named));
    EXPECT_EQ(named.Reserved, drivers[0].Reserved);
    ASSERT_TRUE(SetupDiGetSelectedDriverW(set, &device, &selected));
    EXPECT_EQ(Utf8(selected.Description), "First");

    ASSERT_TRUE(SetupDiDestroyDriverInfoList(set, &device, SPDIT_COMPATDRIVER));
    EXPECT_FALSE(SetupDiGetSelectedDriverW(set, &device, &selected));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DRIVER_SELECTED));
    // The old entry has a nonzero Reserved, so it is not looked up by its texts as the copy with
    // zero was, and the call fails.
    EXPECT_FALSE(SetupDiSetSelectedDriverW(set, &device, &drivers[0]));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

class PackageTest : public DriverListTest {
protected:
    void SetUp() override {
        // The base class creates the set, so it runs first. The package is only put on the disk
        // here; each test calls StageBus when it wants it known to the system.
        DriverListTest::SetUp();
        machine.PlaceFolder(u"C:\\Package", KESTREL_PACKAGE);
    }
    void StageBus() {
        ASSERT_TRUE(SetupCopyOEMInfW(L"C:\\Package\\kestrel.inf", nullptr, SPOST_PATH, 0, nullptr,
                                     0, nullptr, nullptr))
            << Hex(GetLastError());
    }
};

TEST_F(PackageTest, SelectBestCompatDriverAndInstallDeviceStartTheDeviceWithItsDriver) {
    SP_DEVINFO_DATA bus = NewDevice(u"root\\kestrel", u"");
    // Registered before the package is staged: the device is present with no driver.
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &bus)) << Hex(GetLastError());
    // Nothing is staged yet, so selection finds no driver. Installing then fails for a different
    // reason: there is a device, but no driver selected on it.
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_SELECTBESTCOMPATDRV, set, &bus));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_COMPAT_DRIVERS));
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_INSTALLDEVICE, set, &bus));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DRIVER_SELECTED));

    StageBus();
    // The failed selection was made before the package was staged, and its list knows nothing of
    // it. Dropping the list makes the next selection build a new one that includes the package.
    ASSERT_TRUE(SetupDiDestroyDriverInfoList(set, &bus, SPDIT_COMPATDRIVER));
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_SELECTBESTCOMPATDRV, set, &bus))
        << Hex(GetLastError());
    SP_DRVINFO_DATA_W selected{};
    selected.cbSize = sizeof selected;
    ASSERT_TRUE(SetupDiGetSelectedDriverW(set, &bus, &selected));
    EXPECT_EQ(Utf8(selected.Description), "Kestrel virtual serial port bus");

    winsim::SetProgramUser(winsim::UserKind::StandardUser);
    // The refusal must leave the selection as it is, since the elevated call below installs
    // without selecting again.
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_INSTALLDEVICE, set, &bus));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    winsim::SetProgramUser(winsim::UserKind::AdministratorElevated);

    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_INSTALLDEVICE, set, &bus)) << Hex(GetLastError());
    // The device is started by the plug and play side, so its node is read only after that work
    // has settled.
    machine.WaitForPnpIdle();
    // The instance ID was generated when the device was created, so it has to be read back before
    // the node can be found on the machine.
    WCHAR id[MAX_DEVICE_ID_LEN];
    ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(set, &bus, id, MAX_DEVICE_ID_LEN, nullptr));
    auto node = machine.Device(reinterpret_cast<const char16_t *>(id));
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->Started);
    EXPECT_EQ(node->Service, u"Kestrel");
    SP_DEVINSTALL_PARAMS_W params{};
    params.cbSize = sizeof params;
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsW(set, &bus, &params));
    EXPECT_FALSE(params.Flags & DI_NEEDREBOOT);
}

// SetupScanFileQueueW calls this once for each queued file, with the target path as the third
// argument. Any result but NO_ERROR stops the scan. One queued file passes; the second makes the
// vector two long and returns ERROR_CANCELLED.
UINT CALLBACK CollectTarget(PVOID context, UINT notification, UINT_PTR target, UINT_PTR) {
    auto *targets = static_cast<std::vector<std::string> *>(context);
    if (notification == SPFILENOTIFY_QUEUESCAN)
        targets->push_back(Utf8(reinterpret_cast<LPCWSTR>(target)));
    return targets->size() == 2 ? ERROR_CANCELLED : NO_ERROR;
}

TEST_F(PackageTest, InstallDeviceFilesWithNoVcpQueuesTheCopiesAndTheScanCallbackSeesEachTarget) {
    StageBus();
    SP_DEVINFO_DATA bus = NewDevice(u"root\\kestrel", u"");
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_SELECTBESTCOMPATDRV, set, &bus));
    HSPFILEQ queue = SetupOpenFileQueue();
    ASSERT_NE(queue, INVALID_HANDLE_VALUE);
    // The flag and the queue belong together: the flag says that the caller supplies the queue,
    // and the files are then added to it instead of being copied.
    SetInstallParams(bus, DI_NOVCP, queue);
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_INSTALLDEVICEFILES, set, &bus))
        << Hex(GetLastError());
    constexpr WCHAR kImage[] = L"C:\\Windows\\System32\\drivers\\Kestrel.sys";
    EXPECT_EQ(GetFileAttributesW(kImage), INVALID_FILE_ATTRIBUTES); // queued, not copied

    std::vector<std::string> targets;
    // Starts at 1 so that the 0 checked below must have been written by the scan.
    DWORD result = 1;
    ASSERT_TRUE(SetupScanFileQueueW(queue, SPQ_SCAN_USE_CALLBACK, nullptr, CollectTarget, &targets,
                                    &result))
        << Hex(GetLastError());
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(targets, std::vector<std::string>{Utf8(kImage)});

    // Queued twice, the second answer of the callback stops the scan with its error.
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_INSTALLDEVICEFILES, set, &bus));
    // Without this the path from the first scan would count: the callback would stop at the first
    // file, and the check for two targets would still pass.
    targets.clear();
    EXPECT_FALSE(SetupScanFileQueueW(queue, SPQ_SCAN_USE_CALLBACK, nullptr, CollectTarget, &targets,
                                     &result));
    // The value the callback returned becomes the last error of the failed scan.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANCELLED));
    EXPECT_EQ(targets.size(), 2u);

    EXPECT_TRUE(SetupCloseFileQueue(queue));
    EXPECT_FALSE(SetupCloseFileQueue(queue));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // Without DI_NOVCP the files are copied.
    SP_DEVINSTALL_PARAMS_W params{};
    params.cbSize = sizeof params;
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsW(set, &bus, &params));
    // The flag and the queue are cleared together. The queue was closed above, so its handle must
    // not stay on the device for the next installer call.
    params.Flags &= ~DI_NOVCP;
    params.FileQueue = nullptr;
    ASSERT_TRUE(SetupDiSetDeviceInstallParamsW(set, &bus, &params));
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_INSTALLDEVICEFILES, set, &bus))
        << Hex(GetLastError());
    // The same call now puts the driver on the disk by itself, with no queue for the program to
    // commit.
    EXPECT_NE(GetFileAttributesW(kImage), INVALID_FILE_ATTRIBUTES);
}

} // namespace
