// Device selection and the find commands, run through the engine's entry on a PC with the bus,
// its ports, a phantom port and a real serial port.
#include "devices_fixture.h"

#include <ascii_case.h>
#include <selection.h>

namespace {

using FindTest = DevicesTest;

std::string Found(DWORD count) {
    return Message(MSG_FIND_COUNT, {count, Text(L"")});
}

// find's answer when nothing matched: the message, and the engine's word that it failed.
std::string NoneFound() {
    return Message(MSG_FIND_NONE, {Text(L"")}) +
           Message(MSG_COMMAND_FAILED, {Text(L"setup.exe"), Text(L"find")});
}

TEST(DevicePatternTest, WildcardsMatchAsTheEngineDefinesThem) {
    struct Case {
        LPCWSTR Pattern, Id;
        bool Matches;
    };
    const Case cases[] = {
        {L"root\\kestrel", L"ROOT\\KESTREL", true},
        {L"root\\kestrel", L"ROOT\\KESTREL2", false},
        {L"root\\kest*", L"ROOT\\KESTREL", true},
        {L"*", L"anything", true},
        {L"*Plover", L"*Plover", true},
        {L"*Plover", L"{B2B09CEF-9819-469a-984E-5B28CD07D0BF}\\Plover", true},
        {L"*Plover", L"{B2B09CEF-9819-469a-984E-5B28CD07D0BF}\\CompatiblePlover", true},
        {L"'*Plover", L"*Plover", true},
        {L"'*Plover", L"{B2B09CEF-9819-469a-984E-5B28CD07D0BF}\\Plover", false},
        {L"a*b*c", L"abc", true},
        {L"a*b*c", L"axxbyyc", true},
        {L"a*b*c", L"axxbyy", false},
        {L"a*b", L"axbx", false},
        {L"a*b", L"ab", true},
        // The first occurrence of a middle segment is taken, never a later one.
        {L"a*bc*d", L"abxbcd", true},
        {L"", L"x", false},
        {L"@root\\*", L"ROOT\\X\\0000", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Utf8(c.Pattern) + " / " + Utf8(c.Id));
        EXPECT_EQ(MatchPattern(c.Id, ParseDevicePattern(c.Pattern)), c.Matches);
    }
    DevicePattern instance = ParseDevicePattern(L"@'ROOT\\*");
    EXPECT_TRUE(instance.IsInstanceId);
    EXPECT_EQ(instance.Wildcard, nullptr);
}

TEST(AsciiCaseTest, NamesAreEqualIgnoringTheCaseOfAsciiLettersOnly) {
    struct Case {
        LPCWSTR A, B;
        bool Equal;
    };
    const Case cases[] = {
        {L"FIND", L"find", true},
        {L"classFilter", L"CLASSFILTER", true},
        {L"find", L"findall", false},
        {L"findall", L"find", false},
        {L"\u00C4", L"\u00E4", false}, // Latin-1 letters keep their case
        {L"\u0130", L"i", false},      // the Turkish capital dotted I is no "i"
        {L"\u0131", L"I", false},      // nor the dotless i an "I"
        {L"", L"", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Utf8(c.A) + " / " + Utf8(c.B));
        EXPECT_EQ(ascii_case::Equal(c.A, c.B), c.Equal);
    }
}

TEST_F(FindTest, FindListsPresentDevicesThatMatchAndCountsThem) {
    struct Case {
        std::vector<std::u16string> Args;
        std::vector<std::u16string> Expected; // instance IDs, in the set's order
        int Result;
    };
    std::u16string port1 = PortInstance(1), port2 = PortInstance(2);
    const Case cases[] = {
        {{u"root\\kestrel"}, {bus}, ResultOk},
        {{u"ROOT\\KEST*"}, {bus}, ResultOk},
        {{u"root\\kestrel", u""}, {bus}, ResultOk},
        {{u"root\\kestrelx"}, {}, ResultNotFound},
        // Hardware and compatible IDs: both ports, in the registry's order; never the phantom.
        {{u"*Plover"}, {port2, port1}, ResultOk},
        {{u"'*Plover"}, {port2}, ResultOk},
        {{u"@" + phantom}, {phantom}, ResultOk},
        // The bus's ports are of the Ports class their INF names; the bus is a System device.
        {{u"=Ports"}, {serialPort, port2, port1}, ResultOk},
        {{u"=System"}, {bus}, ResultOk},
        {{u"=Ports", u"root\\kestrel"}, {}, ResultNotFound},
        {{u"=NoSuchClass"}, {}, ResultNotFound},
        {{u"=NoSuchClass", u"*"}, {}, ResultNotFound},
        // After "*" an exact instance ID still joins the set, present or not, once, and only
        // when it is of the class; one with a star is no exact ID and adds nothing.
        {{u"=Ports", u"*", u"@" + phantom}, {serialPort, port2, port1, phantom}, ResultOk},
        {{u"=Ports", u"*", u"@" + port1, u"@ROOT\\*"}, {serialPort, port2, port1}, ResultOk},
        {{u"=System", u"*", u"@" + phantom}, {bus}, ResultOk},
    };
    for (const Case &c : cases) {
        std::vector<LPCWSTR> args = {L"setup.exe", L"find"};
        std::string trace;
        for (const auto &a : c.Args) {
            args.push_back(reinterpret_cast<LPCWSTR>(a.c_str()));
            trace += Utf8(a) + " ";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(Run(args), c.Result);
        std::string lines;
        for (const auto &id : c.Expected)
            lines += DeviceLine(id, Name(id));
        EXPECT_EQ(Printed(), lines);
        EXPECT_EQ(Output(),
                  c.Expected.empty() ? NoneFound() : Found(static_cast<DWORD>(c.Expected.size())));
    }
}

TEST_F(FindTest, FindAllAlsoListsRegisteredDevicesThatAreNotPresent) {
    EXPECT_EQ(Run({L"setup.exe", L"findall", L"*Plover"}), ResultOk);
    EXPECT_EQ(Output(), Found(3));
    EXPECT_NE(Printed().find(Utf8(phantom)), std::string::npos);
    EXPECT_EQ(Run({L"setup.exe", L"findall", L"root\\nothing"}), ResultOk);
    EXPECT_EQ(Output(), Message(MSG_FIND_NONE, {Text(L"")}));

    // "*" takes every device without comparing: present ones for find, all for findall.
    size_t present = machine.Devices().size() - 1; // not the root
    EXPECT_EQ(Run({L"setup.exe", L"find", L"*"}), ResultOk);
    EXPECT_EQ(Output(), Found(static_cast<DWORD>(present)));
    EXPECT_EQ(Run({L"setup.exe", L"findall", L"*"}), ResultOk);
    EXPECT_EQ(Output(), Found(static_cast<DWORD>(present + 1)));
}

TEST_F(FindTest, ListingsRedirectedToAFileAreWrittenThereInUtf16WithWindowsLineEnds) {
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE file = CreateFileW(L"C:\\found.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, file));
    int result = Run({L"setup.exe", L"find", L"root\\kestrel", L"*Plover"});
    SetStdHandle(STD_OUTPUT_HANDLE, console);
    CloseHandle(file);
    EXPECT_EQ(result, ResultOk);
    EXPECT_EQ(Output(), Found(3));
    EXPECT_EQ(Printed(), ""); // nothing reached the console

    std::string expected;
    for (const std::u16string &id : {bus, PortInstance(2), PortInstance(1)}) {
        std::string line = DeviceLine(id, Name(id));
        expected += line.substr(0, line.size() - 1) + "\r\n";
    }
    file = CreateFileW(L"C:\\found.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::u16string written(expected.size() + 16, u'\0'); // the lines are ASCII
    DWORD bytes = 0;
    ASSERT_TRUE(
        ReadFile(file, written.data(), static_cast<DWORD>(written.size() * 2), &bytes, nullptr));
    CloseHandle(file);
    ASSERT_EQ(bytes % 2, 0u);
    written.resize(bytes / 2);
    EXPECT_EQ(Utf8(written), expected);
}

TEST_F(FindTest, FindNeedsADeviceArgumentAndReachesNoOtherComputer) {
    EXPECT_EQ(Run({L"setup.exe", L"find"}), ResultUsage);
    EXPECT_EQ(Run({L"setup.exe", L"-m:\\\\OTHER", L"find", L"root\\kestrel"}), ResultFail);
    EXPECT_EQ(Output(), Message(MSG_COMMAND_FAILED, {Text(L"setup.exe"), Text(L"find")}));
}

} // namespace
