// The engine's entry: options, command lookup, help, result messages, the output buffer's
// whole-message rule and the restart of the computer.
#include "engine_fixture.h"

#include <cstring>

namespace {

struct Row {
    LPCWSTR Name;
    DWORD ShortHelp;
    DWORD LongHelp;
};

// Every command, in the order help lists them, with its help messages.
constexpr Row kRows[] = {
    {L"classfilter", 61501, 61500}, {L"classes", 60201, 60200},     {L"disable", 60601, 60600},
    {L"driverfiles", 60411, 60410}, {L"drivernodes", 61401, 61400}, {L"enable", 60501, 60500},
    {L"find", 60401, 60400},        {L"findall", 60407, 60406},     {L"help", 60101, 0},
    {L"hwids", 60415, 60414},       {L"install", 61001, 61000},     {L"listclass", 60301, 60300},
    {L"reboot", 60801, 60800},      {L"remove", 61201, 61200},      {L"rescan", 61301, 61300},
    {L"resources", 60413, 60412},   {L"restart", 60701, 60700},     {L"sethwid", 61601, 61600},
    {L"stack", 60417, 60416},       {L"status", 60409, 60408},      {L"update", 61101, 61100},
    {L"updateni", 61105, 61104},
};

std::string ShortHelps() {
    std::string all;
    for (const Row &row : kRows)
        all += Message(row.ShortHelp, {Text(row.Name)});
    return all;
}

std::string FullHelp(LPCWSTR base, LPCWSTR asked) {
    return Message(60100, {Text(base), Text(asked)}) + ShortHelps();
}

TEST_F(EngineTest, NoCommandAfterTheProgramAndOptionsIsAUsageError) {
    struct Case {
        std::vector<LPCWSTR> Args;
        LPCWSTR Base;
    } cases[] = {
        {{L".\\Setup"}, L"Setup"},
        {{L"C:\\Program Files\\Kestrel\\Setup.exe", L"-r"}, L"Setup.exe"},
        {{L"Setup", L"/m:\\\\pc", L"-R"}, L"Setup"},
        {{L"dir\\"}, L""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Run(c.Args), ResultUsage) << Utf8(c.Args[0]);
        EXPECT_EQ(Output(), Message(60000, {Text(c.Base)})) << Utf8(c.Args[0]);
        EXPECT_NE(Output().find(Utf8(c.Base) + ":"), std::string::npos);
    }
    // Nothing but an empty vector: still a usage error, with an empty base name.
    EXPECT_EQ(Run({}), ResultUsage);
    EXPECT_EQ(Output(), Message(60000, {Text(L"")}));
}

TEST_F(EngineTest, UnknownCommandsAndMalformedOptionsAreUsageErrors) {
    // A machine option with nothing after the colon, or any other unknown option, is taken as
    // the command name; one leading dash is dropped from a command name, not two.
    for (LPCWSTR word : {L"nosuch", L"-m:", L"/M:", L"-rx", L"-x", L"--help", L"", L"hel"}) {
        EXPECT_EQ(Run({L".\\Setup", word, L"help"}), ResultUsage) << Utf8(word);
        EXPECT_EQ(Output(), Message(60000, {Text(L"Setup")})) << Utf8(word);
    }
}

TEST_F(EngineTest, CommandNamesIgnoreCaseAndOneLeadingSlashOrDash) {
    const std::string help = FullHelp(L"Setup", L"");
    for (LPCWSTR name : {L"help", L"HELP", L"HeLp", L"/help", L"-Help", L"?", L"/?", L"-?"}) {
        EXPECT_EQ(Run({L".\\Setup", name}), ResultOk) << Utf8(name);
        EXPECT_EQ(Output(), help) << Utf8(name);
    }
    // Options before the command: a restart request (nothing to restart for) and a machine
    // name, which help ignores.
    EXPECT_EQ(Run({L".\\Setup", L"-r", L"/m:\\\\far", L"/R", L"Help"}), ResultOk);
    EXPECT_EQ(Output(), help);
    EXPECT_TRUE(machine.RestartRequests().empty());
}

TEST_F(EngineTest, HelpOnACommandShowsItsLongHelpInTheTableSpelling) {
    for (const Row &row : kRows) {
        if (row.LongHelp == 0)
            continue;
        EXPECT_EQ(Run({L".\\Setup", L"help", row.Name}), ResultOk) << Utf8(row.Name);
        EXPECT_EQ(Output(), Message(row.LongHelp, {Text(L"Setup"), Text(row.Name)}))
            << Utf8(row.Name);
    }
    EXPECT_EQ(Run({L".\\Setup", L"?", L"FIND", L"ignored"}), ResultOk);
    EXPECT_EQ(Output(), Message(60400, {Text(L"Setup"), Text(L"find")}));
    EXPECT_NE(Output().find("Setup"), std::string::npos);
    EXPECT_NE(Output().find("find"), std::string::npos);
}

TEST_F(EngineTest, HelpOnAnUnknownNameOrOnHelpListsTheShortHelps) {
    EXPECT_EQ(Run({L".\\Setup", L"help", L"nosuch"}), ResultOk);
    EXPECT_EQ(Output(), Message(60102, {Text(L"Setup"), Text(L"nosuch")}) + ShortHelps());
    EXPECT_NE(Output().find("nosuch"), std::string::npos);

    // Commands without a long help name themselves in the header, as the table spells them.
    EXPECT_EQ(Run({L".\\Setup", L"help", L"HELP"}), ResultOk);
    EXPECT_EQ(Output(), FullHelp(L"Setup", L"help"));
    EXPECT_EQ(Run({L".\\Setup", L"help", L"?"}), ResultOk);
    EXPECT_EQ(Output(), FullHelp(L"Setup", L"?"));
    // Every row but "?" has a short help, each a line of its own.
    size_t lines = 0;
    for (size_t at = 0; (at = Output().find("\r\n", at)) != std::string::npos; at += 2)
        ++lines;
    EXPECT_EQ(lines, 1 + std::size(kRows));
}

TEST_F(EngineTest, LocalOnlyCommandsRefuseAMachineNameBeforeTouchingAnything) {
    const auto before = machine.Devices();
    for (LPCWSTR name : {L"install", L"update", L"updateni", L"remove", L"enable", L"disable",
                         L"restart", L"reboot", L"driverfiles", L"drivernodes"}) {
        EXPECT_EQ(Run({L".\\Setup", L"-m:\\\\pc", name, L"kestrel.inf", L"root\\kestrel"}),
                  ResultUsage)
            << Utf8(name);
        EXPECT_EQ(Output(), Message(60002, {Text(L"Setup"), Text(name)})) << Utf8(name);
        // Spelled differently, the message still names the command as the table does.
        std::u16string upper = u"/" + U16(name);
        for (char16_t &c : upper)
            c = c >= u'a' && c <= u'z' ? char16_t(c - 32) : c;
        EXPECT_EQ(Run({L".\\Setup", L"/M:\\\\pc", reinterpret_cast<LPCWSTR>(upper.c_str())}),
                  ResultUsage);
        EXPECT_EQ(Output(), Message(60002, {Text(L"Setup"), Text(name)})) << Utf8(name);
    }
    EXPECT_TRUE(machine.RestartRequests().empty());
    const auto after = machine.Devices();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].InstanceId, before[i].InstanceId);
        EXPECT_EQ(after[i].HardwareIds, before[i].HardwareIds);
        EXPECT_EQ(after[i].Started, before[i].Started);
        EXPECT_EQ(after[i].Disabled, before[i].Disabled);
    }
}

TEST_F(EngineTest, AFailedCommandEndsWithItsFailureMessage) {
    const std::string failed = Message(60001, {Text(L"Setup"), Text(L"find")});
    int result = Run({L"Setup", L"FIND", L"no\\such\\device"});
    EXPECT_NE(result, ResultOk);
    EXPECT_NE(result, ResultUsage);
    ASSERT_GE(Output().size(), failed.size());
    EXPECT_EQ(Output().substr(Output().size() - failed.size()), failed);
}

// UTF-16 code units of a UTF-8 text: the unit the capacity counts in.
size_t Units(const std::string &utf8) {
    size_t n = 0;
    for (unsigned char c : utf8)
        n += (c & 0xC0) == 0x80 ? 0 : c >= 0xF0 ? 2 : 1;
    return n;
}

// With a small capacity, help's messages go in whole while the text stays shorter than the
// capacity; one that would bring it to the capacity or beyond is dropped and later, shorter
// ones may still go in.
TEST_F(EngineTest, AMessageThatWouldFillTheBufferIsDroppedWhole) {
    std::vector<std::string> parts = {Message(60100, {Text(L"Setup"), Text(L"")})};
    for (const Row &row : kRows)
        parts.push_back(Message(row.ShortHelp, {Text(row.Name)}));
    const std::string firstThree = parts[0] + parts[1] + parts[2];
    for (size_t capacity : {Units(firstThree), Units(firstThree) + 1, Units(parts[0]), size_t(1)}) {
        std::string expected;
        for (const std::string &part : parts)
            if (Units(expected) + Units(part) < capacity)
                expected += part;
        // A guard past the capacity shows nothing was written beyond it.
        for (WCHAR &c : buffer_)
            c = L'#';
        EXPECT_EQ(Run({L"Setup", L"help"}, static_cast<DWORD>(capacity)), ResultOk);
        EXPECT_EQ(Output(), expected) << capacity;
        EXPECT_LT(Units(Output()), capacity);
        EXPECT_EQ(buffer_[capacity], L'#') << capacity;
    }
    // The third message is exactly the one that would have reached the capacity.
    EXPECT_EQ(Run({L"Setup", L"help"}, static_cast<DWORD>(Units(firstThree))), ResultOk);
    EXPECT_EQ(Output().substr(0, parts[0].size() + parts[1].size()), parts[0] + parts[1]);
    EXPECT_NE(Output().substr(parts[0].size() + parts[1].size(), parts[2].size()), parts[2]);
    EXPECT_EQ(Run({L"Setup", L"help"}, static_cast<DWORD>(Units(firstThree) + 1)), ResultOk);
    EXPECT_EQ(Output().substr(0, firstThree.size()), firstThree);
}

TEST_F(EngineTest, AppendMessageFormatsInsertsAndSkipsWhatItCannotFormat) {
    WCHAR text[256] = L"before|";
    OutputBuffer = {text, 256};
    // A null text insert shows as empty text; numbers are unsigned.
    AppendMessage(MSG_FIND_COUNT_REMOTE, 3000000000u, nullptr);
    AppendMessage(MSG_LISTCLASS_HEADER_REMOTE, DWORD(2), L"Ports", L"Serial ports", L"\\\\pc");
    AppendMessage(59999, L"no such message");
    const std::string expected =
        "before|" + Message(60404, {3000000000u, Text(L"")}) +
        Message(60302, {2, Text(L"Ports"), Text(L"Serial ports"), Text(L"\\\\pc")});
    EXPECT_EQ(Utf8(text), expected);
    EXPECT_NE(expected.find("3000000000"), std::string::npos);
    EXPECT_NE(expected.find("Serial ports"), std::string::npos);

    // No buffer, or no room at all: nothing is written anywhere.
    OutputBuffer = {text, 0};
    AppendMessage(MSG_FIND_NONE);
    OutputBuffer = {nullptr, 256};
    AppendMessage(MSG_FIND_NONE);
    EXPECT_EQ(Utf8(text), expected);

    // What a handler hands a buffer to writes there, under the same rules, and nowhere else.
    OutputBuffer = {text, 256};
    WCHAR other[64] = L"";
    AppendMessageTo(OutputBufferRecord{other, 64}, MSG_FIND_COUNT_REMOTE, DWORD(7), L"\\\\pc");
    EXPECT_EQ(Utf8(other), Message(60404, {7, Text(L"\\\\pc")}));
    EXPECT_NE(Utf8(other).find("\\\\pc"), std::string::npos);
    AppendMessageTo(OutputBufferRecord{other, static_cast<DWORD>(Units(Utf8(other)) + 1)},
                    MSG_FIND_NONE);
    EXPECT_EQ(Utf8(other), Message(60404, {7, Text(L"\\\\pc")}));
    EXPECT_EQ(Utf8(text), expected);
}

TEST_F(EngineTest, EachCallStartsWithAnEmptyBuffer) {
    EXPECT_EQ(Run({L"Setup", L"help", L"find"}), ResultOk);
    EXPECT_EQ(Run({L"Setup", L"help", L"stack"}), ResultOk);
    EXPECT_EQ(Output(), Message(60416, {Text(L"Setup"), Text(L"stack")}));
    EXPECT_EQ(OutputBuffer.Text, buffer_);
    EXPECT_EQ(OutputBuffer.Capacity, 8192u);
}

// ---------------------------------------------------------------------------------------------
// Restart

TEST_F(EngineTest, RebootSystemEnablesTheShutdownPrivilegeAndAsksForARestart) {
    // Every interactive user holds the privilege, disabled: asking without enabling it fails.
    for (auto user : {winsim::UserKind::AdministratorElevated, winsim::UserKind::StandardUser}) {
        machine.SetUser(user);
        size_t before = machine.RestartRequests().size();
        EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 0));
        EXPECT_TRUE(RebootSystem());
        auto requests = machine.RestartRequests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().Flags, static_cast<uint32_t>(EWX_REBOOT));
        EXPECT_EQ(requests.back().Reason, 0x80010002u);
    }
}

TEST_F(EngineTest, RebootSystemFailsWhenTheTokenLacksTheShutdownPrivilege) {
    machine.SetUser(winsim::UserKind::AdministratorUnelevated);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    TOKEN_PRIVILEGES removal = {};
    removal.PrivilegeCount = 1;
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &removal.Privileges[0].Luid));
    removal.Privileges[0].Attributes = SE_PRIVILEGE_REMOVED;
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &removal, 0, nullptr, nullptr));
    CloseHandle(token);

    EXPECT_FALSE(RebootSystem());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    EXPECT_TRUE(machine.RestartRequests().empty());
}

} // namespace
