// The report commands through the engine's entry: sections under each device line (name,
// class, status, resources, stack, hardware IDs) and the class listings.
#include "devices_fixture.h"

#include <strsafe.h>
#include <text/utf.h>

namespace {

// Runs each report command on devices picked to reach the different branches of its sections: a
// started bus, a running and a disabled serial port, a device with a problem, and a phantom. The
// engine's answer arrives in two streams that each test compares separately. Catalogue messages
// land in the buffer behind Output(), which holds the latest run only, while device IDs, indents
// and plain lines are collected until Printed() takes them. A test that skips Printed() after one
// run therefore finds that run's text in front of the next.
constexpr WCHAR kPortsKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Class\\"
                              L"{4D36E978-E325-11CE-BFC1-08002BE10318}";

std::string Found(DWORD count) {
    return Message(MSG_FIND_COUNT, {count, Text(L"")});
}

// Four spaces a level. Adjoining indents in the expected text belong to messages whose own words
// went to Output(), so Indent(1) + Indent(1) and Indent(2) are the same eight spaces.
std::string Indent(int level) {
    return std::string(4 * level, ' ');
}

class ReportTest : public DevicesTest {
protected:
    // The base class sets up the bus, its ports, the phantom and the first serial port, so it has
    // to run first.
    void SetUp() override {
        DevicesTest::SetUp();
        machine.AddSerialPort();
        // The second serial port is recognised by elimination: it has the Serial service but is
        // not the port the base class already knows.
        for (const auto &d : machine.Devices())
            if (d.Service == u"Serial" && d.InstanceId != serialPort)
                disabledPort = d.InstanceId;
        ASSERT_TRUE(machine.DisableDevice(disabledPort));
        noDriver = machine.AddRootDevice(u"root\\nodriver", u"NoSuchDriver");
        machine.WaitForPnpIdle();
        // Discards what was printed during the set-up, so that a test's first Printed() holds only
        // its own run.
        Printed();
    }
    // Runs a device command on one device, named by its instance ID.
    int Report(LPCWSTR command, const std::u16string &id) {
        // The @ marks the argument as an instance ID rather than a hardware ID pattern. The string
        // is a local because the argument list only points to it while Run is working.
        std::u16string at = u"@" + id;
        return Run({L"setup.exe", command, reinterpret_cast<LPCWSTR>(at.c_str())});
    }
    // The name section's message for a device.
    std::string NameMessage(const std::u16string &id) {
        // Device names come as UTF-8, but the message inserts take UTF-16.
        std::u16string name = *winsim::text::Utf8ToUtf16(Name(id));
        return Message(MSG_NAME, {Text(reinterpret_cast<LPCWSTR>(name.c_str()))});
    }

    std::u16string disabledPort, noDriver;
};

TEST_F(ReportTest, StatusSaysStartedDisabledOrTheProblem) {
    EXPECT_EQ(Report(L"status", bus), ResultOk);
    EXPECT_EQ(Output(), NameMessage(bus) + Message(MSG_STATUS_STARTED) + Found(1));
    // The ID line is followed by one indent for the name message and one for the status message.
    EXPECT_EQ(Printed(), Utf8(bus) + "\n" + Indent(1) + Indent(1));

    // Disabled: that alone, although the device has a problem too.
    EXPECT_EQ(Report(L"status", disabledPort), ResultOk);
    EXPECT_EQ(Output(), NameMessage(disabledPort) + Message(MSG_STATUS_DISABLED) + Found(1));

    // No name to show; a problem, and so no word that it is not started.
    uint32_t problem = machine.Device(noDriver)->Problem;
    ASSERT_NE(problem, 0u);
    EXPECT_EQ(Report(L"status", noDriver), ResultOk);
    // The problem code is inserted as read from the machine, so the test depends on no particular
    // number.
    EXPECT_EQ(Output(), Message(MSG_STATUS_PROBLEM, {problem}) + Found(1));
    // Printed() was not called after the disabled port's report, so both runs are here. The port
    // has two indents, for name and status; the device without a name has only the one for its
    // status.
    EXPECT_EQ(Printed(), Utf8(disabledPort) + "\n" + Indent(2) + Utf8(noDriver) + "\n" + Indent(1));

    // A phantom named by its instance ID is listed with its name, but has no status to say.
    EXPECT_EQ(Report(L"status", phantom), ResultOk);
    EXPECT_EQ(Output(), NameMessage(phantom) + Found(1));
}

TEST_F(ReportTest, ResourcesShowTheAllocatedConfigurationOrTheBootOneOfADisabledDevice) {
    EXPECT_EQ(Report(L"resources", serialPort), ResultOk);
    EXPECT_EQ(Output(), NameMessage(serialPort) + Message(MSG_RESOURCES_STARTED) + Found(1));
    // The first Indent(2) is one level each for the name and the heading; the second starts the
    // first resource line. The range includes both ends, so 02e8-02ef is eight ports.
    EXPECT_EQ(Printed(), Utf8(serialPort) + "\n" + Indent(2) + Indent(2) + "IO  : 02e8-02ef\n" +
                             Indent(2) + "IRQ : 3\n");

    EXPECT_EQ(Report(L"resources", disabledPort), ResultOk);
    // A disabled device has no allocated configuration, so the heading says the resources are
    // reserved and the range is the boot one.
    EXPECT_EQ(Output(), NameMessage(disabledPort) + Message(MSG_RESOURCES_RESERVED) + Found(1));
    std::string printed = Printed();
    EXPECT_NE(printed.find(Indent(2) + "IO  : 4000-4007\n"), std::string::npos) << printed;

    EXPECT_EQ(Report(L"resources", bus), ResultOk);
    EXPECT_EQ(Output(), NameMessage(bus) + Message(MSG_RESOURCES_NONE_STARTED) + Found(1));
}

TEST_F(ReportTest, HardwareIdsListBothListsOrSayThereAreNone) {
    EXPECT_EQ(Report(L"hwids", bus), ResultOk);
    // The bus has no compatible IDs, and an empty list gets no heading of its own.
    EXPECT_EQ(Output(), NameMessage(bus) + Message(MSG_HWIDS_HARDWARE) + Found(1));
    EXPECT_EQ(Printed(), Utf8(bus) + "\n" + Indent(1) + Indent(1) + Indent(2) + "root\\kestrel\n");

    std::u16string port = PortInstance(1);
    EXPECT_EQ(Report(L"hwids", port), ResultOk);
    EXPECT_EQ(Output(), NameMessage(port) + Message(MSG_HWIDS_HARDWARE) +
                            Message(MSG_HWIDS_COMPATIBLE) + Found(1));
    std::string printed = Printed();
    EXPECT_NE(printed.find(Indent(2) + Utf8(kPloverId) + "\n"), std::string::npos) << printed;
    // Only the end of the compatible ID is compared, as a GUID stands in front of it.
    EXPECT_NE(printed.find("CompatiblePlover\n"), std::string::npos) << printed;
}

TEST_F(ReportTest, StackShowsTheClassFiltersAndTheService) {
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPortsKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    // The explicit \0 gives the REG_MULTI_SZ value its second terminator, and sizeof passes both
    // on.
    const WCHAR filters[] = L"serenum\0";
    ASSERT_EQ(RegSetValueExW(key, L"UpperFilters", 0, REG_MULTI_SZ,
                             reinterpret_cast<const BYTE *>(filters), sizeof filters),
              ERROR_SUCCESS);
    RegCloseKey(key);

    // The port has been running since SetUp, before the filter was written, so the filter shown
    // comes from the class's registry key.
    EXPECT_EQ(Report(L"stack", serialPort), ResultOk);
    EXPECT_EQ(Output(), NameMessage(serialPort) +
                            Message(MSG_CLASS, {Text(L"{4D36E978-E325-11CE-BFC1-08002BE10318}"),
                                                Text(L"Ports")}) +
                            Message(MSG_STACK_CLASS_UPPER) + Message(MSG_STACK_SERVICE) + Found(1));
    // Indent(3) is one level each for the name, the class and the upper filter heading. Each entry
    // below a heading is two levels in.
    EXPECT_EQ(Printed(), Utf8(serialPort) + "\n" + Indent(3) + Indent(2) + "serenum\n" + Indent(1) +
                             Indent(2) + "Serial\n");

    // The bus, of the System class its INF names, with a service and no filters.
    EXPECT_EQ(Report(L"stack", bus), ResultOk);
    // The filter was written under the Ports class only, so the bus, of the System class, has no
    // filter heading.
    EXPECT_EQ(Output(), NameMessage(bus) +
                            Message(MSG_CLASS, {Text(L"{4D36E97D-E325-11CE-BFC1-08002BE10318}"),
                                                Text(L"System")}) +
                            Message(MSG_STACK_SERVICE) + Found(1));
}

TEST_F(ReportTest, ClassesListsEveryClassAndListClassItsPresentDevices) {
    EXPECT_EQ(Run({L"setup.exe", L"classes"}), ResultOk);
    EXPECT_EQ(Output(), Message(MSG_CLASSES_HEADER, {2, Text(L"")}));
    EXPECT_EQ(Printed(), "Ports               : Ports (COM & LPT)\n"
                         "System              : System devices\n");

    // More classes than the first request has room for.
    for (int i = 0; i < 130; ++i) {
        // The loop counter becomes the last twelve hex digits, which makes each GUID different:
        // 129 gives 000000000081. They share the class name Extra, so classes have to be counted
        // by GUID and not by name.
        WCHAR path[160];
        StringCchPrintfW(path, 160,
                         L"SYSTEM\\CurrentControlSet\\Control\\Class\\"
                         L"{00000000-0000-0000-0000-%012X}",
                         i);
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, L"Class", 0, REG_SZ, reinterpret_cast<const BYTE *>(L"Extra"),
                       sizeof(L"Extra"));
        RegCloseKey(key);
    }
    EXPECT_EQ(Run({L"setup.exe", L"classes", L"ignored"}), ResultOk);
    // The 2 classes from before plus the 130 added here. The surplus argument has no effect.
    EXPECT_EQ(Output(), Message(MSG_CLASSES_HEADER, {132, Text(L"")}));
    // Takes the long class listing away, so the searches below look at listclass's text only.
    Printed();

    // Class names match without regard to case, the empty argument is passed over without a
    // message, and an unknown class gets a message but does not make the command fail.
    EXPECT_EQ(Run({L"setup.exe", L"listclass", L"ports", L"", L"System", L"Nope"}), ResultOk);
    EXPECT_EQ(
        Output(),
        // Two serial ports and the bus's two ports, whose INF puts them in the Ports class.
        Message(MSG_LISTCLASS_HEADER, {4, Text(L"Ports"), Text(L"Ports (COM & LPT)"), Text(L"")}) +
            Message(MSG_LISTCLASS_HEADER,
                    {1, Text(L"System"), Text(L"System devices"), Text(L"")}) +
            Message(MSG_LISTCLASS_NO_CLASS, {Text(L"Nope"), Text(L"")}));
    std::string printed = Printed();
    EXPECT_NE(printed.find(Utf8(serialPort)), std::string::npos) << printed;
    // A disabled device is still present, so it is listed and counted.
    EXPECT_NE(printed.find(Utf8(disabledPort)), std::string::npos) << printed;
    EXPECT_NE(printed.find(Utf8(bus)), std::string::npos) << printed;
    EXPECT_EQ(Run({L"setup.exe", L"listclass"}), ResultUsage);
}

} // namespace
