// The machine's restart: the registry kept with the disk, root devices and their drivers back
// at the next boot, phantoms, services marked for deletion, and a restart a program asked for.
// The root test bus (TestBus.sys) is the device.
#include "wide.h"

#include <cfgmgr32.h>
#include <gtest/gtest.h>
#include <machine/machine.h>
#include <privileges.h>
#include <windows.h>

#include <string>

namespace {

// Checks what outlives a restart of a simulated machine and what does not. The fixture gives each
// test its own machine with one started root device. A test then changes the registry, the
// driver's image, the device or its service, restarts, and looks at the result through both the
// machine's own view and the ordinary Windows calls. The device's instance name is the thread
// between the two boots: device state is fetched again by that name after a restart. Small helpers
// turn registry reads into plain values that can be compared.
constexpr wchar_t kServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\TestBus";

class RestartTest : public testing::Test {
protected:
    // Built afresh for each test, since the test framework makes a new fixture object every time,
    // so no registry or device state passes from one test to the next.
    winsim::Machine machine;
    std::u16string instance;

    // The image goes in before the device that needs it, and the wait lets device installation
    // settle before the state is read. A failed assertion here keeps the test body from running.
    void SetUp() override {
        machine.InstallDriverImage(u"TestBus.sys", TEST_BUS_IMAGE);
        instance = machine.AddRootDevice(u"root\\testbus", u"TestBus");
        machine.WaitForPnpIdle();
        auto device = machine.Device(instance);
        ASSERT_TRUE(device && device->Started);
    }
};

// A REG_SZ value as text; "(error N)" when it cannot be read.
std::string StringValue(const wchar_t *key, const wchar_t *name) {
    HKEY handle;
    LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle);
    if (error != ERROR_SUCCESS)
        return "(error " + std::to_string(error) + ")";
    wchar_t text[128] = {};
    // One character is held back from the size so that the zeroed last element still ends the text
    // if the stored value has no terminator: 256 bytes less 2 leaves 254. A longer value gives an
    // error instead of cut text.
    DWORD size = sizeof text - sizeof(wchar_t);
    error = RegQueryValueExW(handle, name, nullptr, nullptr, reinterpret_cast<BYTE *>(text), &size);
    RegCloseKey(handle);
    return error == ERROR_SUCCESS ? Utf8(text) : "(error " + std::to_string(error) + ")";
}

// Returns the open's error code itself, so a caller can tell a missing key (ERROR_FILE_NOT_FOUND)
// from one that exists but cannot be opened.
LONG KeyState(const wchar_t *key) {
    HKEY handle;
    LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle);
    if (error == ERROR_SUCCESS)
        RegCloseKey(handle);
    return error;
}

// The device's key below HKEY_LOCAL_MACHINE.
std::u16string EnumKey(const std::u16string &instance) {
    return u"SYSTEM\\CurrentControlSet\\Enum\\" + instance;
}

// The result points into the string passed in and is valid only as long as that string. A
// temporary, as in Wide(EnumKey(instance)), lasts to the end of the full expression, which is
// enough for a call's argument but not for a stored pointer.
const wchar_t *Wide(const std::u16string &text) {
    return reinterpret_cast<const wchar_t *>(text.c_str());
}

TEST_F(RestartTest, WindowsKeepsNonVolatileKeysAndBringsBackRootDevicesWithTheirDriversAtBoot) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(
                  HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\TestBus\\Parameters",
                  0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const wchar_t kept[] = L"kept";
    // The size counts bytes and includes the terminator: four letters and the zero make 10 bytes.
    ASSERT_EQ(
        RegSetValueExW(key, L"Value", 0, REG_SZ, reinterpret_cast<const BYTE *>(kept), sizeof kept),
        ERROR_SUCCESS);
    // A volatile key below a non-volatile one is allowed; it is the child expected to vanish while
    // its parent and the parent's value stay.
    HKEY passing;
    ASSERT_EQ(RegCreateKeyExW(key, L"Passing", 0, nullptr, REG_OPTION_VOLATILE, KEY_READ, nullptr,
                              &passing, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(passing), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    machine.Restart();

    auto device = machine.Device(instance);
    ASSERT_TRUE(device.has_value());
    EXPECT_TRUE(device->Started);
    EXPECT_EQ(Utf8(device->Service), "TestBus");
    EXPECT_EQ(device->HardwareIds, std::vector<std::u16string>{u"root\\testbus"});
    EXPECT_EQ(StringValue(Wide(EnumKey(instance)), L"Service"), "TestBus");
    EXPECT_EQ(StringValue(kServiceKey, L"ImagePath"),
              "\\SystemRoot\\System32\\drivers\\TestBus.sys");
    EXPECT_EQ(StringValue(L"SYSTEM\\CurrentControlSet\\Services\\TestBus\\Parameters", L"Value"),
              "kept");
    EXPECT_EQ(KeyState(L"SYSTEM\\CurrentControlSet\\Services\\TestBus\\Parameters\\Passing"),
              ERROR_FILE_NOT_FOUND);
    // The volatile keys every boot makes are there again.
    EXPECT_EQ(KeyState(L"HARDWARE\\DEVICEMAP\\SERIALCOMM"), ERROR_SUCCESS);
    // And a second restart keeps what the first did.
    machine.Restart();
    device = machine.Device(instance);
    ASSERT_TRUE(device.has_value());
    EXPECT_TRUE(device->Started);
}

TEST_F(RestartTest, WindowsStartsTheRealSerialPortOfThePcAgainAtBoot) {
    // Both the line and the path are taken before the restart and used after it, so the port has
    // to come back under the same COM name and still be wired to the same line.
    winsim::SerialLine &line = machine.AddSerialPort();
    std::u16string path = u"\\\\.\\" + line.ComName();
    machine.Restart();
    HANDLE port = CreateFileW(reinterpret_cast<const wchar_t *>(path.c_str()),
                              GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(port, "hi", 2, &written, nullptr));
    // The bytes are awaited at the far end of the line, for ten seconds at most, because a
    // finished write alone does not show that they arrived.
    EXPECT_TRUE(line.WaitSent(2, std::chrono::seconds(10)));
    EXPECT_EQ(line.TakeSent(), "hi");
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(RestartTest, WindowsGivesADeviceWhoseDriverImageWasDeletedTheLoadFailureProblemAtBoot) {
    // Only the file goes; the service and the device's registration stay, so the next boot still
    // finds the device but has no image to load for it.
    ASSERT_TRUE(DeleteFileW(L"C:\\Windows\\System32\\drivers\\TestBus.sys"));
    machine.Restart();
    auto device = machine.Device(instance);
    ASSERT_TRUE(device.has_value());
    EXPECT_FALSE(device->Started);
    EXPECT_EQ(device->Problem, uint32_t(CM_PROB_DRIVER_FAILED_LOAD));
}

TEST_F(RestartTest, WindowsKeepsARemovedRootDeviceAsAPhantomAndDeletesMarkedServicesAtBoot) {
    // Marked for deletion while its driver is loaded: the service stays until the restart.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceW(manager, L"TestBus", DELETE);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(DeleteService(service));
    // Both handles are closed before the key is checked, so an open service handle cannot be what
    // keeps the marked service alive.
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_TRUE(CloseServiceHandle(manager));
    EXPECT_EQ(KeyState(kServiceKey), ERROR_SUCCESS);
    // Removing the device does not finish the deletion either: the key is still expected below,
    // and only the restart clears it.
    machine.SurpriseRemoveDevice(instance);
    machine.WaitForPnpIdle();
    EXPECT_FALSE(machine.Device(instance).has_value());
    EXPECT_EQ(KeyState(kServiceKey), ERROR_SUCCESS);

    machine.Restart();

    EXPECT_FALSE(machine.Device(instance).has_value());
    EXPECT_EQ(KeyState(Wide(EnumKey(instance))), ERROR_SUCCESS); // the phantom's key
    EXPECT_EQ(KeyState(kServiceKey), ERROR_FILE_NOT_FOUND);
    manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    // The last error is read right after this call, before another call can overwrite it.
    EXPECT_EQ(OpenServiceW(manager, L"TestBus", SERVICE_QUERY_CONFIG), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_TRUE(CloseServiceHandle(manager));
}

TEST_F(RestartTest, WindowsRestartsWhenAProgramAsksAfterRunningProgramsAgreedToEnd) {
    // Nothing asked for yet: no restart.
    EXPECT_FALSE(machine.CarryOutRestartRequest());
    // ExitWindowsEx needs this privilege enabled in the calling process's token, not merely held.
    ASSERT_TRUE(EnableOwnPrivilege(L"SeShutdownPrivilege"));
    CreateDirectoryW(L"C:\\Wrenlink", nullptr);
    machine.InstallControlPanel(u"C:\\Wrenlink\\Plover.exe");
    uint32_t program = machine.RunProgram(u"C:\\Wrenlink\\Plover.exe", u"");
    // The program's window must exist before the restart is asked for, so that there is a running
    // program to take part in ending the session.
    ASSERT_TRUE(machine.Desktop().WaitIdle());
    ASSERT_TRUE(machine.Desktop().Find(u"PloverAppClass").has_value());
    ASSERT_TRUE(ExitWindowsEx(EWX_REBOOT, SHTDN_REASON_MAJOR_APPLICATION));
    // The program was asked and told the session ends, and ended with it.
    EXPECT_TRUE(machine.Desktop().WaitForExit(program).has_value());
    ASSERT_TRUE(machine.CarryOutRestartRequest());
    EXPECT_TRUE(machine.RestartRequests().empty()); // a new boot
    EXPECT_TRUE(machine.Desktop().Programs().empty());
    auto device = machine.Device(instance);
    ASSERT_TRUE(device.has_value());
    EXPECT_TRUE(device->Started);
    // Carrying out a request uses it up, so a second call finds nothing to do.
    EXPECT_FALSE(machine.CarryOutRestartRequest());
}

} // namespace
