// The whole story on one simulated PC: a person installs the package with Setup, a control
// program plugs virtual ports into Kestrel's bus, Plug and Play gives them the port function
// driver from the store, Kestrel's filter shares the real serial port's traffic with them,
// and an update and an uninstall with Setup leave the computer as it was.
#include "setup_fixture.h"

#include <winioctl.h>

#include <distributor_interface.h>
#include <kestrel_control.h>

#include <string>
#include <vector>

namespace {

using kestreltest::BusControl;

// A string value of a key under HKEY_LOCAL_MACHINE; empty when there is none.
std::u16string MachineString(const std::u16string &path, LPCWSTR value) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(path.c_str()), 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
        return u"";
    WCHAR text[MAX_PATH] = {};
    DWORD size = sizeof text - sizeof(WCHAR), type = 0;
    LSTATUS status =
        RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE *>(text), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ)
        return u"";
    return reinterpret_cast<const char16_t *>(text);
}

const char16_t kInstallDone[] = u"インストール処理は、正常終了しました";
const char16_t kUpdateDone[] = u"アップデート処理は、正常終了しました";
const char16_t kUnInstallDone[] = u"アンインストール処理は、正常終了しました";

// A program's handle on a serial port, with reads that give up after a second.
class Terminal {
public:
    explicit Terminal(const std::u16string &com) {
        std::u16string path = u"\\\\.\\" + com;
        handle_ = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE,
                              0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE)
            return;
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = 100;
        timeouts.ReadTotalTimeoutConstant = 1000;
        SetCommTimeouts(handle_, &timeouts);
    }
    ~Terminal() {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }
    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    bool Write(const std::string &bytes) {
        DWORD written = 0;
        return WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                         nullptr) &&
               written == bytes.size();
    }
    // Up to `count` bytes, as many as come within the timeouts.
    std::string Read(size_t count) {
        std::string bytes(count, '\0');
        DWORD read = 0;
        if (!ReadFile(handle_, bytes.data(), static_cast<DWORD>(count), &read, nullptr))
            return "(read failed)";
        bytes.resize(read);
        return bytes;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

class StoryTest : public SetupTest {
protected:
    // Setup started with a mode switch, its button clicked with the person's answers queued,
    // the boxes it showed, and Setup left again, declining the hand-back.
    std::vector<std::u16string> RunSetup(const std::u16string &arguments, int button,
                                         const std::vector<std::u16string> &yesAndOk) {
        uint32_t id = Run(arguments);
        auto frame = Frame();
        EXPECT_TRUE(frame.has_value());
        if (!frame)
            return {};
        for (const auto &text : yesAndOk)
            desktop.Answer(text, text.ends_with(u"？") ? IDYES : IDOK);
        EXPECT_TRUE(desktop.Click(frame->Handle, button));
        std::vector<std::u16string> texts;
        for (const auto &box : desktop.TakeBoxes())
            texts.push_back(box.Text);
        Exit(id, frame->Handle);
        desktop.TakeBoxes();
        machine.WaitForPnpIdle();
        return texts;
    }

    // The COM name Plug and Play's port driver gave the bus's port with this serial number.
    std::u16string ComNameOf(ULONG serial) {
        for (const auto &device : WithService(u"Plover")) {
            if (!device.InstanceId.ends_with(u"&" + Serial(serial)))
                continue;
            return MachineString(u"SYSTEM\\CurrentControlSet\\Enum\\" + device.InstanceId +
                                     u"\\Device Parameters",
                                 L"PortName");
        }
        return u"";
    }
    static std::u16string Serial(ULONG serial) {
        char16_t digits[3] = {char16_t(u'0' + serial / 10 % 10), char16_t(u'0' + serial % 10), 0};
        return digits;
    }

    void PlugPorts(BusControl &control, const std::vector<ULONG> &serials) {
        for (ULONG serial : serials)
            ASSERT_TRUE(control.Plug(serial)) << serial;
        machine.WaitForPnpIdle();
        auto ports = WithService(u"Plover");
        ASSERT_EQ(ports.size(), serials.size());
        for (const auto &port : ports) {
            EXPECT_TRUE(port.Started) << Utf8(port.InstanceId);
            EXPECT_EQ(port.Problem, 0u) << Utf8(port.InstanceId);
        }
    }
};

TEST_F(StoryTest, SetupInstallsThePackagePortsCarryTheRealPortsTrafficAndUninstallLeavesNothing) {
    winsim::SerialLine &line = machine.AddSerialPort();
    ASSERT_EQ(line.ComName(), u"COM1");

    // Install, as the control panel starts Setup for it.
    EXPECT_EQ(RunSetup(u"/Enable /Install", IDC_INSTALL, {kInstallDone}),
              std::vector<std::u16string>{kInstallDone});
    auto buses = WithService(u"Kestrel");
    ASSERT_EQ(buses.size(), 1u);
    EXPECT_TRUE(buses[0].Started);
    EXPECT_EQ(buses[0].HardwareIds, std::vector<std::u16string>{u"root\\kestrel"});
    // The bus's driver came from kestrel.inf by way of the store; Plover.inf waits there.
    std::u16string driverKey =
        MachineString(u"SYSTEM\\CurrentControlSet\\Enum\\" + buses[0].InstanceId, L"Driver");
    ASSERT_FALSE(driverKey.empty());
    EXPECT_EQ(MachineString(u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + driverKey, L"InfPath"),
              u"oem1.inf");
    EXPECT_NE(GetFileAttributesW(L"C:\\Windows\\INF\\oem0.inf"), INVALID_FILE_ATTRIBUTES);

    // The control program plugs ports in; each becomes a COM port with Plover above it.
    {
        BusControl control;
        ASSERT_TRUE(control.Open());
        EXPECT_EQ(control.Version(), std::optional<ULONG>(0x2001));
        ASSERT_NO_FATAL_FAILURE(PlugPorts(control, {1, 2, 9, 10}));
        EXPECT_EQ(control.Count(), std::optional<ULONG>(4));
        std::u16string com1 = ComNameOf(1), com9 = ComNameOf(9), com10 = ComNameOf(10);
        ASSERT_FALSE(com1.empty());
        ASSERT_FALSE(com9.empty());
        ASSERT_FALSE(com10.empty());
        EXPECT_NE(com1, u"COM1"); // the real port keeps its name

        // The filter goes on the real port, then the settings: what COM1's program reads is
        // copied to open ports, and port 1 may write to the real port.
        const char realPort[] = "\\Device\\Serial0";
        ASSERT_TRUE(control.Control(IOCTL_DISTRIBUTOR_ATTACH_FILTER, realPort, sizeof realPort));
        DistributorSettings settings{};
        settings.Mode = DISTRIBUTOR_MODE_READ;
        settings.WriteToRealPort = 1;
        settings.PortWriteEnable[0] = 1;
        ASSERT_TRUE(control.Control(IOCTL_DISTRIBUTOR_SET_SETTINGS, &settings, sizeof settings));

        Terminal real(u"COM1"), virtual1(com1);
        ASSERT_TRUE(real.IsOpen());
        ASSERT_TRUE(virtual1.IsOpen());
        line.Send("ATZ\r\n");
        EXPECT_EQ(real.Read(5), "ATZ\r\n");
        EXPECT_EQ(virtual1.Read(5), "ATZ\r\n");
        ASSERT_TRUE(virtual1.Write("AT+GMI\r"));
        ASSERT_TRUE(line.WaitSent(7, std::chrono::seconds(10)));
        EXPECT_EQ(line.TakeSent(), "AT+GMI\r");

        // Ports 9 and 10 are a null-modem pair.
        Terminal nine(com9), ten(com10);
        ASSERT_TRUE(nine.IsOpen());
        ASSERT_TRUE(ten.IsOpen());
        ASSERT_TRUE(nine.Write("hello, 10"));
        EXPECT_EQ(ten.Read(9), "hello, 10");
        ASSERT_TRUE(ten.Write("hi, 9"));
        EXPECT_EQ(nine.Read(5), "hi, 9");
        ASSERT_TRUE(control.Control(IOCTL_DISTRIBUTOR_DETACH_FILTER, nullptr, 0));
    }

    // Every program has let go of the ports: the update swaps both drivers without a restart.
    EXPECT_EQ(RunSetup(u"/Enable /Update", IDC_UPDATE, {kUpdateQuestion, kUpdateDone}),
              (std::vector<std::u16string>{kUpdateQuestion, kUpdateDone}));
    ASSERT_EQ(WithService(u"Kestrel").size(), 1u);
    EXPECT_TRUE(WithService(u"Kestrel")[0].Started);
    EXPECT_TRUE(WithService(u"Plover").empty()); // disconnected, as the question warned

    // The control panel's Apply plugs them in again, and the uninstall takes ports and bus.
    {
        BusControl control;
        ASSERT_TRUE(control.Open());
        ASSERT_NO_FATAL_FAILURE(PlugPorts(control, {1, 2, 9, 10}));
    }
    EXPECT_EQ(RunSetup(u"/Enable /UnInstall", IDC_UNINSTALL, {kUnInstallQuestion, kUnInstallDone}),
              (std::vector<std::u16string>{kUnInstallQuestion, kUnInstallDone}));

    // Nothing of Kestrel is left running or on the disk, and a restart finds none of it.
    auto nothingLeft = [&] {
        EXPECT_TRUE(WithService(u"Kestrel").empty());
        EXPECT_TRUE(WithService(u"Plover").empty());
        EXPECT_EQ(GetFileAttributesW(L"C:\\Windows\\System32\\drivers\\Kestrel.sys"),
                  INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetFileAttributesW(L"C:\\Windows\\System32\\drivers\\Plover.sys"),
                  INVALID_FILE_ATTRIBUTES);
        BusControl control;
        EXPECT_FALSE(control.Open());
        // Only the real port's name is taken.
        HKEY map;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ,
                                &map),
                  ERROR_SUCCESS);
        DWORD values = 0;
        RegQueryInfoKeyW(map, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr);
        RegCloseKey(map);
        EXPECT_EQ(values, 1u);
    };
    nothingLeft();
    machine.Restart();
    nothingLeft();
    // The real port came back with the machine, and still works on its own.
    Terminal real(u"COM1");
    ASSERT_TRUE(real.IsOpen());
    line.Send("OK\r\n");
    EXPECT_EQ(real.Read(4), "OK\r\n");
}

} // namespace
