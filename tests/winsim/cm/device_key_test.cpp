// The keys Plug and Play keeps for a device, opened through its PDO as its drivers open them: a
// root-enumerated test bus (TestBus.sys) is the device, found through the interface it registers.
#include "cm_fixture.h"

#include <kernel/contract/registry.h>

#include <cfgmgr32.h>
#include <winsim/departures.h>

#include <test_bus_control.h>

#include <algorithm>
#include <deque>

namespace cmtest {
namespace {

const std::u16string kPortsClass = u"{4D36E978-E325-11CE-BFC1-08002BE10318}";
const std::u16string kEnum = kMachine + u"\\System\\CurrentControlSet\\Enum";
const std::u16string kClass = kMachine + u"\\System\\CurrentControlSet\\Control\\Class";

struct Device {
    std::u16string Instance;
    PFILE_OBJECT File = nullptr; // an open of the device's interface: File->DeviceObject is its PDO
    PDEVICE_OBJECT Top = nullptr; // the top of its stack, the bus driver's FDO
    PDEVICE_OBJECT Pdo() const { return File->DeviceObject; }
};

class DeviceKeyTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        machine->InstallDriverImage(u"TestBus.sys", TEST_BUS_IMAGE);
    }
    void TearDown() override {
        for (Device &device : devices_)
            ObDereferenceObject(device.File);
        RegistryTest::TearDown();
    }

    // Adds a root-enumerated test bus and opens it as a driver above would open a device.
    const Device &AddBus(const std::u16string &classGuid = kPortsClass) {
        winsim::DeviceProperties properties;
        properties.ClassGuid = classGuid;
        Device device;
        device.Instance = machine->AddRootDevice(u"root\\testbus", u"TestBus", properties);
        machine->WaitForPnpIdle();
        GUID interfaceClass = GUID_DEVINTERFACE_TESTBUS;
        std::vector<WCHAR> paths(512, 0);
        EXPECT_EQ(
            CM_Get_Device_Interface_ListW(
                &interfaceClass,
                reinterpret_cast<DEVINSTID_W>(const_cast<char16_t *>(device.Instance.c_str())),
                paths.data(), ULONG(paths.size()), CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
            static_cast<CONFIGRET>(CR_SUCCESS));
        // A program's \\?\ name of the interface is \??\ in the kernel's namespace.
        std::u16string name = u"\\??\\" + U16(paths.data()).substr(4);
        UNICODE_STRING counted = Counted(name);
        EXPECT_STATUS(IoGetDeviceObjectPointer(&counted, FILE_READ_DATA, &device.File, &device.Top),
                      STATUS_SUCCESS)
            << Utf8(name);
        devices_.push_back(device);
        return devices_.back();
    }

private:
    std::deque<Device> devices_; // references to its elements stay valid as it grows
};

TEST_F(DeviceKeyTest, WindowsOpensADevicesHardwareKeyAsDeviceParametersBelowItsEnumKey) {
    const Device &bus = AddBus();
    ASSERT_NE(bus.File, nullptr);
    {
        Key key;
        ASSERT_STATUS(
            IoOpenDeviceRegistryKey(bus.Pdo(), PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, key.Out()),
            STATUS_SUCCESS);
        ASSERT_STATUS(SetDword(key.Get(), u"PortNumber", 5), STATUS_SUCCESS);
    }
    Key byName, again;
    ASSERT_STATUS(OpenKey(byName, kEnum + u"\\" + bus.Instance + u"\\Device Parameters"),
                  STATUS_SUCCESS);
    EXPECT_EQ(ReadDword(byName.Get(), u"PortNumber"), 5u);
    ASSERT_STATUS(IoOpenDeviceRegistryKey(bus.Pdo(), PLUGPLAY_REGKEY_DEVICE, KEY_READ, again.Out()),
                  STATUS_SUCCESS);
    EXPECT_EQ(ReadDword(again.Get(), u"PortNumber"), 5u);
}

TEST_F(DeviceKeyTest, WindowsGivesEachDeviceOfAClassItsOwnNumberedSoftwareKey) {
    const Device &first = AddBus();
    const Device &second = AddBus();
    ASSERT_NE(first.File, nullptr);
    ASSERT_NE(second.File, nullptr);
    Key firstKey, secondKey;
    ASSERT_STATUS(IoOpenDeviceRegistryKey(first.Pdo(), PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS,
                                          firstKey.Out()),
                  STATUS_SUCCESS);
    ASSERT_STATUS(SetDword(firstKey.Get(), u"Which", 1), STATUS_SUCCESS);
    ASSERT_STATUS(IoOpenDeviceRegistryKey(second.Pdo(), PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS,
                                          secondKey.Out()),
                  STATUS_SUCCESS);
    ASSERT_STATUS(SetDword(secondKey.Get(), u"Which", 2), STATUS_SUCCESS);

    // Each device's Driver value names its key, as installation sets it.
    const struct {
        const Device &Bus;
        const char16_t *Number;
        ULONG Which;
    } devices[] = {{first, u"0000", 1}, {second, u"0001", 2}};
    for (const auto &d : devices) {
        SCOPED_TRACE(Utf8(d.Bus.Instance));
        Key enumKey, software, reopened;
        ASSERT_STATUS(OpenKey(enumKey, kEnum + u"\\" + d.Bus.Instance), STATUS_SUCCESS);
        EXPECT_EQ(Utf8(ReadString(enumKey.Get(), u"Driver").value_or(u"(none)")),
                  Utf8(kPortsClass + u"\\" + d.Number));
        ASSERT_STATUS(OpenKey(software, kClass + u"\\" + kPortsClass + u"\\" + d.Number),
                      STATUS_SUCCESS);
        EXPECT_EQ(ReadDword(software.Get(), u"Which"), d.Which);
        // Opened again, the key is the same one, not a new number.
        ASSERT_STATUS(
            IoOpenDeviceRegistryKey(d.Bus.Pdo(), PLUGPLAY_REGKEY_DRIVER, KEY_READ, reopened.Out()),
            STATUS_SUCCESS);
        EXPECT_EQ(ReadDword(reopened.Get(), u"Which"), d.Which);
    }
    Key third;
    EXPECT_STATUS(OpenKey(third, kClass + u"\\" + kPortsClass + u"\\0002"),
                  STATUS_OBJECT_NAME_NOT_FOUND);
}

// The number a new device's software key gets is the class's lowest free one, also when a key was
// deleted or created by other means than installation.
TEST_F(DeviceKeyTest, WindowsGivesANewDeviceTheLowestFreeSoftwareKeyNumberOfItsClass) {
    auto softwareKey = [this] {
        const Device &bus = AddBus();
        EXPECT_NE(bus.File, nullptr);
        Key key, enumKey;
        EXPECT_STATUS(
            IoOpenDeviceRegistryKey(bus.Pdo(), PLUGPLAY_REGKEY_DRIVER, KEY_READ, key.Out()),
            STATUS_SUCCESS);
        EXPECT_STATUS(OpenKey(enumKey, kEnum + u"\\" + bus.Instance), STATUS_SUCCESS);
        std::string driver = Utf8(ReadString(enumKey.Get(), u"Driver").value_or(u"(none)"));
        return driver.substr(driver.size() - 4);
    };
    const std::u16string classKey = kClass + u"\\" + kPortsClass;
    const std::u16string byPath = std::u16string(winsim::cm::kClassKey) + u"\\" + kPortsClass;
    EXPECT_EQ(softwareKey(), "0000");
    EXPECT_EQ(softwareKey(), "0001");
    EXPECT_EQ(softwareKey(), "0002");
    {
        Key doomed;
        ASSERT_STATUS(OpenKey(doomed, classKey + u"\\0001"), STATUS_SUCCESS);
        ASSERT_STATUS(ZwDeleteKey(doomed.Get()), STATUS_SUCCESS);
    }
    EXPECT_EQ(softwareKey(), "0001") << "a number freed through a handle";
    ASSERT_TRUE(winsim::cm::MachineRegistry().DeleteKey(byPath + u"\\0000"));
    EXPECT_EQ(softwareKey(), "0000") << "a number freed by the system";
    winsim::cm::MachineRegistry().CreateKey(byPath + u"\\0003");
    EXPECT_EQ(softwareKey(), "0004") << "a number taken by another key";
    winsim::cm::MachineRegistry().CreateKey(byPath + u"\\Properties");
    EXPECT_EQ(softwareKey(), "0005") << "other subkeys take no number";
}

TEST_F(DeviceKeyTest, WindowsRefusesDeviceKeysThroughADeviceObjectThatIsNotAPdo) {
    const Device &bus = AddBus();
    ASSERT_NE(bus.File, nullptr);
    ASSERT_NE(bus.Top, bus.Pdo());
    Key key;
    for (ULONG which : {PLUGPLAY_REGKEY_DEVICE, PLUGPLAY_REGKEY_DRIVER})
        EXPECT_STATUS(IoOpenDeviceRegistryKey(bus.Top, which, KEY_READ, key.Out()),
                      STATUS_INVALID_DEVICE_REQUEST);
    for (ULONG which : {0u, 3u, ULONG(PLUGPLAY_REGKEY_CURRENT_HWPROFILE)})
        EXPECT_STATUS(IoOpenDeviceRegistryKey(bus.Pdo(), which, KEY_READ, key.Out()),
                      STATUS_INVALID_PARAMETER)
            << which;
    EXPECT_EQ(key.Get(), nullptr);
}

// Hardware profiles are not modelled: the request is refused and recorded, not half done.
TEST_F(DeviceKeyTest, HardwareProfileKeysAreRefusedAndRecordedAsUnmodelled) {
    const Device &bus = AddBus();
    ASSERT_NE(bus.File, nullptr);
    winsim::ExpectUnmodelled("IoOpenDeviceRegistryKey");
    Key key;
    EXPECT_STATUS(IoOpenDeviceRegistryKey(
                      bus.Pdo(), PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE,
                      KEY_READ, key.Out()),
                  STATUS_INVALID_PARAMETER);
    std::vector<std::string> uses = winsim::UnmodelledUses();
    EXPECT_TRUE(std::any_of(uses.begin(), uses.end(), [](const std::string &use) {
        return use.find("IoOpenDeviceRegistryKey: PLUGPLAY_REGKEY_CURRENT_HWPROFILE") !=
               std::string::npos;
    })) << uses.size();
}

} // namespace
} // namespace cmtest
