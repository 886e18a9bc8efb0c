// driverfiles and drivernodes through the engine's entry: the installed driver's files and the
// compatible driver nodes of the bus installed from the package, and of a device with no driver.
#include "engine_fixture.h"

#include <cfgmgr32.h>
#include <setupapi.h>

#include <string>

namespace {

// Runs both driver reports on a bus installed from the package and on a root device without a
// driver, and checks the two places the engine writes to. Messages land in the buffer that
// Output() reads, while instance IDs, indentation and file paths go to standard output. Printed()
// hands out that second stream piece by piece and consumes what it returns, so a test runs one
// report, compares both streams, and only then runs the next.
constexpr WCHAR kBusId[] = L"ROOT\\SYSTEM\\0000";
constexpr WCHAR kBusName[] = L"Kestrel virtual serial port bus";
// The reports name this staged copy, not the kestrel.inf in C:\Package that the install command
// was given.
constexpr WCHAR kStagedInf[] = L"C:\\Windows\\INF\\oem0.inf";

std::string Indent(int level) {
    return std::string(4 * level, ' ');
}

class DriverReportTest : public EngineTest {
protected:
    void SetUp() override {
        machine.CaptureConsole();
        machine.PlaceFolder(u"C:\\Package", KESTREL_PACKAGE);
        ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Package"));
        // The INF is named without a path, so the package folder must already be the current
        // directory.
        ASSERT_EQ(Run({L".\\Setup", L"install", L"kestrel.inf", L"root\\kestrel"}), ResultOk)
            << Output();
        noDriver = machine.AddRootDevice(u"root\\nodriver", u"NoSuchDriver");
        machine.WaitForPnpIdle();
        // Drops what the install printed, so that a test's first Printed() holds its own report
        // only.
        Printed();
    }

    // The @ prefix selects a single device by instance ID, which is why Found() can expect a count
    // of 1.
    int Report(LPCWSTR command, const std::u16string &id) {
        std::u16string at = u"@" + id;
        return Run({L".\\Setup", command, reinterpret_cast<LPCWSTR>(at.c_str())});
    }
    std::string Printed() {
        std::string all = machine.ConsoleOutput();
        std::string fresh = all.substr(printed_);
        printed_ = all.size();
        return fresh;
    }
    static std::string Found() { return Message(MSG_FIND_COUNT, {1, Text(L"")}); }

    std::u16string noDriver;
    // Length of the console text already handed out; Printed() cuts from here, which relies on the
    // captured text only growing.
    size_t printed_ = 0;
};

TEST_F(DriverReportTest, DriverFilesOfTheBusListTheDriverImageItsInfCopies) {
    EXPECT_EQ(Report(L"driverfiles", reinterpret_cast<const char16_t *>(kBusId)), ResultOk);
    EXPECT_EQ(Output(),
              Message(MSG_NAME, {Text(kBusName)}) +
                  Message(MSG_DRIVERFILES_HEADER, {1, Text(kStagedInf), Text(L"Kestrel_Device")}) +
                  Found());
    // The indents of the two messages reach standard output without their text, so 4 + 4 + 8 = 16
    // spaces stand directly before the path.
    EXPECT_EQ(Printed(), Utf8(kBusId) + "\n" + Indent(1) + Indent(1) + Indent(2) +
                             "C:\\Windows\\System32\\drivers\\Kestrel.sys\n");
}

TEST_F(DriverReportTest, DriverNodesOfTheBusDescribeTheStagedKestrelInf) {
    EXPECT_EQ(Report(L"drivernodes", reinterpret_cast<const char16_t *>(kBusId)), ResultOk);
    // The installed compatible driver, matched by the device's first hardware ID.
    DWORD flags = DNF_COMPATIBLE_DRIVER | DNF_OLDDRIVER | DNF_INSTALLEDDRIVER;
    EXPECT_EQ(Output(), Message(MSG_NAME, {Text(kBusName)}) + Message(MSG_DRIVERNODE_HEADER, {0}) +
                            Message(MSG_DRIVERNODE_INF, {Text(kStagedInf)}) +
                            Message(MSG_DRIVERNODE_SECTION, {Text(L"Kestrel_Device")}) +
                            Message(MSG_DRIVERNODE_DESCRIPTION, {Text(kBusName)}) +
                            Message(MSG_DRIVERNODE_MANUFACTURER, {Text(L"Wrenlink")}) +
                            Message(MSG_DRIVERNODE_PROVIDER, {Text(L"Wrenlink")}) +
                            Message(MSG_DRIVERNODE_DATE, {Text(L"2026/12/16")}) +
                            Message(MSG_DRIVERNODE_VERSION, {2, 0, 0, 1}) +
                            Message(MSG_DRIVERNODE_RANK, {0}) +
                            Message(MSG_DRIVERNODE_FLAGS, {flags}) + Found());
    // Ten indents make 40 spaces with no line break, because the lines they belong to are in the
    // buffer.
    EXPECT_EQ(Printed(), Utf8(kBusId) + "\n" + Indent(1) + Indent(1) + Indent(1) + Indent(1) +
                             Indent(1) + Indent(1) + Indent(1) + Indent(1) + Indent(1) + Indent(1));
}

TEST_F(DriverReportTest, ADeviceWithNoDriverHasNoDriverInformationAndNoDriverNodes) {
    struct Case {
        LPCWSTR Command;
        DWORD Absent;
    } cases[] = {
        {L"driverfiles", MSG_DRIVERFILES_NO_DRIVER},
        {L"drivernodes", MSG_DRIVERNODES_NONE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Report(c.Command, noDriver), ResultOk) << Utf8(c.Command);
        EXPECT_EQ(Output(), Message(c.Absent) + Found()) << Utf8(c.Command);
        // Read in every round, or the second command would be compared with the first one's output
        // as well.
        EXPECT_EQ(Printed(), Utf8(noDriver) + "\n" + Indent(1)) << Utf8(c.Command);
    }
}

} // namespace
