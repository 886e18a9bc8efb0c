// SetupAPI's INF calls as a program makes them: INF files placed on the machine's disk, opened,
// searched and read back field by field, with Windows' errors for bad files and bad requests.
#include "wide.h"

#include <gtest/gtest.h>
#include <machine/machine.h>
#include <setupapi.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// A null pointer stays null, and the tests use that: W(test.Key) with no key asks for the first
// line of the section.
LPCWSTR W(const char16_t *text) {
    return reinterpret_cast<LPCWSTR>(text);
}

// Errors print as hex, SetupAPI's own being 0xE00000xx.
std::string Hex(DWORD error) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(error));
    return text;
}

// Every test has its own machine and disk. INFs opened through Open are closed in TearDown, while
// the machine still exists; those opened directly are closed by the test itself.
class InfTest : public ::testing::Test {
protected:
    void Place(const std::u16string &path, const std::string &bytes) {
        auto host = machine.HostPath(path);
        std::filesystem::create_directories(host.parent_path());
        // The bytes are written unchanged, so a test controls line ends, byte-order marks and a
        // missing final newline. The temporary stream closes the file before the caller opens it
        // as an INF.
        std::ofstream(host, std::ios::binary) << bytes;
    }
    // Places the file and opens it as a Windows NT family INF; INVALID_HANDLE_VALUE on failure.
    HINF Open(const std::string &bytes, PUINT errorLine = nullptr) {
        // The same path is overwritten on each call, while INFs from earlier calls stay open until
        // TearDown. An older handle therefore no longer matches what is on the disk.
        Place(u"C:\\Pkg\\test.inf", bytes);
        UINT line = 0;
        HINF inf = SetupOpenInfFileW(W(u"C:\\Pkg\\test.inf"), nullptr, INF_STYLE_WIN4, &line);
        if (errorLine != nullptr)
            *errorLine = line;
        // Only real handles are kept for closing. After a failed open nothing here calls the
        // system again, because callers read GetLastError next.
        if (inf != INVALID_HANDLE_VALUE)
            opened.push_back(inf);
        return inf;
    }
    void TearDown() override {
        // A test that closes one of these handles itself must also take it out of the list, or it
        // would be closed twice.
        for (HINF inf : opened)
            SetupCloseInfFile(inf);
    }

    winsim::Machine machine;
    std::vector<HINF> opened;
};

const std::string kVersion = "[Version]\r\nSignature=\"$Windows NT$\"\r\n";

// A field read as a program reads it: the size first, then the text.
std::optional<std::string> Field(const INFCONTEXT &context, DWORD index) {
    // No value means that the size query itself failed, as it does past the last field. An empty
    // field is different: its size is 1, the terminator, and it gives an empty string.
    DWORD size = 0;
    if (!SetupGetStringFieldW(&context, index, nullptr, 0, &size))
        return std::nullopt;
    std::vector<WCHAR> buffer(size);
    DWORD again = 0;
    EXPECT_TRUE(SetupGetStringFieldW(&context, index, buffer.data(), size, &again));
    EXPECT_EQ(again, size);
    // The size counts the terminator, which is left out of the text: "first" has size 6 and gives
    // 5 characters.
    return Utf8(buffer.data(), static_cast<long>(size) - 1);
}

struct ReadLine {
    // What field 0 gives depends on the line. With a key it is the key; on a keyless line with one
    // field it is that field again; on a keyless line with several fields it is empty.
    std::string Key; // field 0
    std::vector<std::string> Fields;
    bool operator==(const ReadLine &) const = default;
};

// The test framework finds this function through the type's namespace, so it has to stay beside
// ReadLine. A mismatch then prints as [K] <a> <b> instead of raw bytes.
void PrintTo(const ReadLine &line, std::ostream *out) {
    *out << "[" << line.Key << "]";
    for (const auto &field : line.Fields)
        *out << " <" << field << ">";
}

ReadLine Read(const INFCONTEXT &context) {
    // A field that cannot be read becomes "?", so the comparison fails with a visible mark and the
    // rest of the line is still shown.
    ReadLine line{Field(context, 0).value_or("?"), {}};
    // The count leaves out the key, so fields run from 1 to count. A line such as "K =" has a
    // count of 0 and gives no fields.
    DWORD count = SetupGetFieldCount(&context);
    for (DWORD i = 1; i <= count; ++i)
        line.Fields.push_back(Field(context, i).value_or("?"));
    return line;
}

// Every line of a section, in order, through SetupFindFirstLine and SetupFindNextLine.
std::vector<ReadLine> Section(HINF inf, const char16_t *name) {
    std::vector<ReadLine> lines;
    INFCONTEXT context{};
    // The context is both input and output of the step, so each find starts from the line just
    // read.
    for (bool more = SetupFindFirstLineW(inf, W(name), nullptr, &context); more;
         more = SetupFindNextLine(&context, &context))
        lines.push_back(Read(context));
    // The last call made is the find that failed, so the error is its own. A section that does not
    // exist ends with a different error and is reported here, not taken for an empty one.
    EXPECT_EQ(Hex(GetLastError()), Hex(ERROR_LINE_NOT_FOUND)) << Utf8(std::u16string(name));
    return lines;
}

TEST_F(InfTest, LinesReadAsWindowsSplitsKeysFieldsQuotesCommentsContinuationsAndStrings) {
    struct Case {
        const char *Name;
        std::string Body;    // the [Test] section's lines
        const char16_t *Key; // the line looked up (null: the first line)
        ReadLine Expected;
    };
    // Some results are easy to misread. In the continuation case the comment after the second
    // backslash does not stop the line from going on, so the fields are a, b and c. In the string
    // case %% gives one percent sign, and %Missing%, which has no string, stays as written.
    const Case cases[] = {
        {"blanks around keys and fields go",
         "  Key =  a b ,\tc  \r\n",
         u"key",
         {"Key", {"a b", "c"}}},
        {"quotes keep blanks, commas, semicolons and equals",
         "K = \" a, b;c=d \" , e\r\n",
         u"K",
         {"K", {" a, b;c=d ", "e"}}},
        {"a doubled quote inside quotes is one quote",
         "K = \"say \"\"hi\"\"\"\r\n",
         nullptr,
         {"K", {"say \"hi\""}}},
        {"quoted and bare text join in one field",
         "K = pre\"  mid  \"post\r\n",
         nullptr,
         {"K", {"pre  mid  post"}}},
        {"a comment ends the line", "K = a ; b, c\r\n; whole line\r\n", nullptr, {"K", {"a"}}},
        {"a trailing backslash continues the line",
         "K = a, \\\r\n    b, \\ ; note\r\n c\r\n",
         nullptr,
         {"K", {"a", "b", "c"}}},
        {"a backslash inside a field is text",
         "K = C:\\Dir\\File, x\r\n",
         nullptr,
         {"K", {"C:\\Dir\\File", "x"}}},
        {"only the first equals sign makes a key", "K = a=b\r\n", nullptr, {"K", {"a=b"}}},
        {"a quoted key", "\"Two Words\" = v\r\n", u"two words", {"Two Words", {"v"}}},
        {"empty fields count",
         "HKR,,Flags,0x10001,\r\n",
         nullptr,
         {"", {"HKR", "", "Flags", "0x10001", ""}}},
        {"an empty quoted value is a field", "K = \"\"\r\n", nullptr, {"K", {""}}},
        {"a key with nothing after it has no field", "K =\r\n", nullptr, {"K", {}}},
        {"a keyless single-field line is found by that field",
         "x.sys\r\nkestrel.sys\r\n",
         u"KESTREL.SYS",
         {"kestrel.sys", {"kestrel.sys"}}},
        {"string keys are replaced, without case, in keys, fields and quotes",
         "%mfg% = %DESC%, \"%Desc% (100%%)\", %Missing%\r\n",
         nullptr,
         {"Acme, Inc.", {"Kestrel Bus", "Kestrel Bus (100%)", "%Missing%"}}},
        {"a lone percent sign is text", "K = 50% off\r\n", nullptr, {"K", {"50% off"}}},
        {"a section named twice is one section",
         "A = 1\r\n[Other]\r\nX=0\r\n[TEST]\r\nB = 2\r\n",
         u"B",
         {"B", {"2"}}},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.Name);
        // The body is placed between its section header and the strings. Mfg has a comma inside
        // quotes on purpose: after replacement "Acme, Inc." must still be one piece and not split
        // into two fields.
        HINF inf = Open(kVersion + "\r\n[Test]\r\n" + test.Body +
                        "\r\n[Strings]\r\nMfg = \"Acme, Inc.\"\r\nDesc = Kestrel Bus\r\n");
        ASSERT_NE(inf, INVALID_HANDLE_VALUE) << Hex(GetLastError());
        INFCONTEXT context{};
        // The odd spelling of the section name checks that section lookup ignores case in every
        // one of the cases.
        ASSERT_TRUE(SetupFindFirstLineW(inf, W(u"tEsT"), W(test.Key), &context))
            << Hex(GetLastError());
        EXPECT_EQ(Read(context), test.Expected);
    }
}

// The raw string needs its own delimiter because the Security line contains a closing bracket
// followed by a quote, which would end a plain one. Its lines end in a bare newline, unlike those
// of kVersion.
const char kPackage[] = R"INF(; Kestrel bus driver package
[Version]
Signature   = "$WINDOWS NT$"
Class       = System
ClassGuid   = {4d36e97d-e325-11ce-bfc1-08002be10318}
Provider    = %Mfg%
DriverVer   = 12/01/2026,1.2.3.4
CatalogFile = kestrel.cat
PnpLockdown = 1

[DestinationDirs]
DefaultDestDir = 12          ; System32\drivers
Kestrel_CopyFiles = 12

[SourceDisksNames]
1 = %DiskName%,,,""

[SourceDisksFiles]
kestrel.sys = 1,,

[Manufacturer]
%Mfg% = Kestrel, NTamd64

[Kestrel.NTamd64]
%KestrelBus.DeviceDesc% = Kestrel_Install, root\kestrel, ROOT\KESTREL_ALT

[Kestrel_Install.NT]
CopyFiles = Kestrel_CopyFiles
AddReg    = Kestrel_AddReg

[Kestrel_CopyFiles]
kestrel.sys,,,0x00004000   ; COPYFLG_IN_USE_RENAME

[Kestrel_AddReg]
HKR,,Exclusive,0x00010001,1
HKR,,Security,,"D:P(A;;GA;;;SY)(A;;GA;;;BA)"
HKR,Parameters,PortNames,0x00010000,"COM5","COM6"

[Kestrel_Install.NT.Services]
AddService = Kestrel, 0x00000002, Kestrel_Service

[Kestrel_Service]
DisplayName   = %KestrelBus.SvcDesc%
ServiceType   = 1               ; SERVICE_KERNEL_DRIVER
StartType     = 3               ; SERVICE_DEMAND_START
ErrorControl  = 1               ; SERVICE_ERROR_NORMAL
ServiceBinary = %12%\kestrel.sys

[Strings]
Mfg = "Kestrel Systems"
DiskName = "Kestrel Installation Disk"
KestrelBus.DeviceDesc = "Kestrel Virtual Serial Bus"
KestrelBus.SvcDesc = "Kestrel Bus Service"
)INF";

TEST_F(InfTest, DriverPackageInfReadsBackLineByLineAsWindowsReadsIt) {
    HINF inf = Open(kPackage);
    ASSERT_NE(inf, INVALID_HANDLE_VALUE) << Hex(GetLastError());
    // Empty fields are kept, so "1,," reads as three fields and the disk line as four.
    // ServiceBinary keeps %12% as text, because the strings section has no key of that name.
    const std::pair<const char16_t *, std::vector<ReadLine>> expected[] = {
        {u"Version",
         {{"Signature", {"$WINDOWS NT$"}},
          {"Class", {"System"}},
          {"ClassGuid", {"{4d36e97d-e325-11ce-bfc1-08002be10318}"}},
          {"Provider", {"Kestrel Systems"}},
          {"DriverVer", {"12/01/2026", "1.2.3.4"}},
          {"CatalogFile", {"kestrel.cat"}},
          {"PnpLockdown", {"1"}}}},
        {u"DestinationDirs", {{"DefaultDestDir", {"12"}}, {"Kestrel_CopyFiles", {"12"}}}},
        {u"SourceDisksNames", {{"1", {"Kestrel Installation Disk", "", "", ""}}}},
        {u"SourceDisksFiles", {{"kestrel.sys", {"1", "", ""}}}},
        {u"Manufacturer", {{"Kestrel Systems", {"Kestrel", "NTamd64"}}}},
        {u"Kestrel.NTamd64",
         {{"Kestrel Virtual Serial Bus",
           {"Kestrel_Install", "root\\kestrel", "ROOT\\KESTREL_ALT"}}}},
        {u"Kestrel_Install.NT",
         {{"CopyFiles", {"Kestrel_CopyFiles"}}, {"AddReg", {"Kestrel_AddReg"}}}},
        {u"Kestrel_CopyFiles", {{"", {"kestrel.sys", "", "", "0x00004000"}}}},
        {u"Kestrel_AddReg",
         {{"", {"HKR", "", "Exclusive", "0x00010001", "1"}},
          {"", {"HKR", "", "Security", "", "D:P(A;;GA;;;SY)(A;;GA;;;BA)"}},
          {"", {"HKR", "Parameters", "PortNames", "0x00010000", "COM5", "COM6"}}}},
        {u"Kestrel_Install.NT.Services",
         {{"AddService", {"Kestrel", "0x00000002", "Kestrel_Service"}}}},
        {u"Kestrel_Service",
         {{"DisplayName", {"Kestrel Bus Service"}},
          {"ServiceType", {"1"}},
          {"StartType", {"3"}},
          {"ErrorControl", {"1"}},
          {"ServiceBinary", {"%12%\\kestrel.sys"}}}},
        {u"Strings",
         {{"Mfg", {"Kestrel Systems"}},
          {"DiskName", {"Kestrel Installation Disk"}},
          {"KestrelBus.DeviceDesc", {"Kestrel Virtual Serial Bus"}},
          {"KestrelBus.SvcDesc", {"Kestrel Bus Service"}}}},
    };
    for (const auto &[name, lines] : expected)
        EXPECT_EQ(Section(inf, name), lines) << Utf8(std::u16string(name));

    // Numbers, multi-strings and line text, as the installing code reads the AddReg lines.
    INFCONTEXT line{};
    // The context starts at the Exclusive line. Its fields are HKR, an empty one, Exclusive, the
    // flags and the value, hence the indexes 4 and 5.
    ASSERT_TRUE(SetupFindFirstLineW(inf, W(u"Kestrel_AddReg"), nullptr, &line));
    INT flags = 0, value = 0;
    ASSERT_TRUE(SetupGetIntField(&line, 4, &flags));
    ASSERT_TRUE(SetupGetIntField(&line, 5, &value));
    EXPECT_EQ(flags, 0x00010001);
    EXPECT_EQ(value, 1);
    // Two steps lead past the Security line to PortNames, the line with more than one value.
    ASSERT_TRUE(SetupFindNextLine(&line, &line));
    ASSERT_TRUE(SetupFindNextLine(&line, &line));
    WCHAR multi[32];
    DWORD size = 0;
    // The read starts at field 5 and takes all fields to the end of the line. The two names need 5
    // characters each with their nulls, and one more null ends the list: 11.
    ASSERT_TRUE(SetupGetMultiSzFieldW(&line, 5, multi, 32, &size));
    EXPECT_EQ(size, 11u); // "COM5\0COM6\0\0"
    EXPECT_EQ(Utf8(multi, static_cast<long>(size)), std::string("COM5\0COM6\0\0", 11));
    WCHAR text[64];
    ASSERT_TRUE(SetupGetLineTextW(&line, nullptr, nullptr, nullptr, text, 64, &size));
    // The line text is put together from the fields with commas; the quotes around the port names
    // are not restored.
    EXPECT_EQ(Utf8(text), "HKR,Parameters,PortNames,0x00010000,COM5,COM6");
    // Without a context the line is found by INF, section and key, in any case. The key is not
    // part of the text: 10 characters of date, a comma and 7 of version make 18, and the
    // terminator makes the size 19.
    ASSERT_TRUE(SetupGetLineTextW(nullptr, inf, W(u"version"), W(u"DRIVERVER"), text, 64, &size));
    EXPECT_EQ(Utf8(text), "12/01/2026,1.2.3.4");
    EXPECT_EQ(size, 19u);
}

TEST_F(InfTest, FindNextMatchLineFindsLaterLinesWithTheKeyWithoutCase) {
    HINF inf = Open(kVersion + "[Install]\r\nCopyFiles=A\r\nAddReg=R\r\ncopyfiles=B\r\n");
    ASSERT_NE(inf, INVALID_HANDLE_VALUE) << Hex(GetLastError());
    INFCONTEXT context{};
    ASSERT_TRUE(SetupFindFirstLineW(inf, W(u"Install"), W(u"COPYFILES"), &context));
    EXPECT_EQ(Field(context, 1), "A");
    // The AddReg line in between is skipped, and the spelling in the file, copyfiles, still
    // matches.
    ASSERT_TRUE(SetupFindNextMatchLineW(&context, W(u"CopyFiles"), &context));
    EXPECT_EQ(Field(context, 1), "B");
    // The output begins as a copy of the current position, so comparing the two afterwards shows
    // whether the failed search wrote to it.
    INFCONTEXT after = context;
    EXPECT_FALSE(SetupFindNextMatchLineW(&context, W(u"CopyFiles"), &after));
    EXPECT_EQ(Hex(GetLastError()), Hex(ERROR_LINE_NOT_FOUND));
    EXPECT_EQ(after.Line, context.Line) << "a failed search leaves the context as it was";
    ASSERT_TRUE(SetupFindFirstLineW(inf, W(u"Install"), nullptr, &context));
    ASSERT_TRUE(SetupFindNextMatchLineW(&context, nullptr, &context));
    EXPECT_EQ(Field(context, 0), "AddReg") << "without a key it is the next line";
}

TEST_F(InfTest, LookupsAndFieldReadsFailWithSetupApiErrorsAsOnWindows) {
    // The data line has ten fields, and the empty one after 12abc counts. Most of the numeric
    // checks below use its positions, 1 to 9.
    HINF inf = Open(kVersion + "[Empty]\r\n[Data]\r\nK = 42, 0x1F, -5, 0xFFFFFFFF, 12abc, , 0x, "
                               "4294967296, first, second\r\n");
    ASSERT_NE(inf, INVALID_HANDLE_VALUE) << Hex(GetLastError());
    INFCONTEXT context{};
    EXPECT_FALSE(SetupFindFirstLineW(inf, W(u"Absent"), nullptr, &context));
    EXPECT_EQ(Hex(GetLastError()), Hex(ERROR_SECTION_NOT_FOUND));
    EXPECT_FALSE(SetupFindFirstLineW(inf, W(u"Empty"), nullptr, &context));
    EXPECT_EQ(Hex(GetLastError()), Hex(ERROR_LINE_NOT_FOUND));
    EXPECT_FALSE(SetupFindFirstLineW(inf, W(u"Data"), W(u"Other"), &context));
    EXPECT_EQ(Hex(GetLastError()), Hex(ERROR_LINE_NOT_FOUND));
    ASSERT_TRUE(SetupFindFirstLineW(inf, W(u"Data"), W(u"k"), &context));
    ASSERT_EQ(SetupGetFieldCount(&context), 10u);
    // The section has one line, so there is no next one. The context is passed as output too, and
    // it must survive the failure because all the reads below use it.
    EXPECT_FALSE(SetupFindNextLine(&context, &context));
    EXPECT_EQ(Hex(GetLastError()), Hex(ERROR_LINE_NOT_FOUND));

    // Integers: decimal or 0x hexadecimal, the whole field, within 32 bits.
    const std::pair<DWORD, std::optional<INT>> ints[] = {
        {1, 42},           {2, 0x1F},         {3, -5},
        {4, -1},           {5, std::nullopt}, {6, std::nullopt},
        {7, std::nullopt}, {8, std::nullopt}, {9, std::nullopt}};
    // 0xFFFFFFFF fits in 32 bits and reads as -1, while 4294967296 needs a 33rd bit and is
    // refused. Digits followed by letters, an empty field, 0x without digits and plain text are
    // refused as well.
    for (const auto &[index, expected] : ints) {
        SCOPED_TRACE(index);
        // None of the expected numbers is 7, so a call that reports success without writing the
        // value is caught.
        INT value = 7;
        // Cleared so that an error left by the field before cannot pass for this one's.
        SetLastError(0);
        EXPECT_EQ(SetupGetIntField(&context, index, &value), expected.has_value());
        if (expected)
            EXPECT_EQ(value, *expected);
        else
            EXPECT_EQ(Hex(GetLastError()), Hex(ERROR_INVALID_DATA));
    }

    // Sizes in characters with the terminator; a short buffer gets the size it needs.
    WCHAR small[5];
    DWORD size = 0;
    // The buffer holds the five letters of "first" but not the terminator, so it is one character
    // short.
    EXPECT_FALSE(SetupGetStringFieldW(&context, 9, small, 5, &size));
    EXPECT_EQ(Hex(GetLastError()), Hex(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 6u);
    WCHAR exact[6];
    EXPECT_TRUE(SetupGetStringFieldW(&context, 9, exact, 6, &size));
    EXPECT_EQ(Utf8(exact), "first");
    // Field 11 is one past the last. That is a bad request and not missing data, and the
    // multi-string read below says the same even when only the size is asked for.
    EXPECT_FALSE(SetupGetStringFieldW(&context, 11, exact, 6, &size));
    EXPECT_EQ(Hex(GetLastError()), Hex(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(SetupGetMultiSzFieldW(&context, 11, nullptr, 0, &size));
    EXPECT_EQ(Hex(GetLastError()), Hex(ERROR_INVALID_PARAMETER));
    // "first" and "second" take 6 and 7 characters with their nulls, and the closing null makes
    // 14.
    ASSERT_TRUE(SetupGetMultiSzFieldW(&context, 9, nullptr, 0, &size));
    EXPECT_EQ(size, 14u); // "first\0second\0\0"

    SetupCloseInfFile(inf);
    // The handle was just closed by hand and is the only one in the list; emptying it keeps
    // TearDown from closing it again.
    opened.clear();
    EXPECT_FALSE(SetupGetStringFieldW(&context, 1, exact, 6, &size));
    EXPECT_EQ(Hex(GetLastError()), Hex(ERROR_INVALID_HANDLE)) << "a closed INF's context is dead";
    EXPECT_FALSE(SetupFindFirstLineW(inf, W(u"Data"), nullptr, &context));
    EXPECT_EQ(Hex(GetLastError()), Hex(ERROR_INVALID_HANDLE));
}

TEST_F(InfTest, BadFilesFailToOpenWithSetupApisSyntaxErrorAndTheirLine) {
    // One character more than a section name may have. Dropping one further down gives 255, which
    // must still open.
    const std::string tooLong(256, 'S');
    struct Case {
        const char *Name;
        std::string Bytes;
        DWORD Error;
        // Lines count from 1, with comment and blank lines included; 0 means that the file as a
        // whole is refused, not one line.
        UINT Line;
    };
    const Case cases[] = {
        {"unterminated quote", kVersion + "[A]\r\nK = \"open\r\nL = 1\r\n", ERROR_GENERAL_SYNTAX,
         4},
        {"quote left open across a continuation", kVersion + "[A]\r\nK = a, \\\r\n\"b\r\n",
         ERROR_GENERAL_SYNTAX, 5},
        {"unterminated section name", kVersion + "\r\n[Models\r\n", ERROR_BAD_SECTION_NAME_LINE, 4},
        {"empty section name", kVersion + "[ ]\r\n", ERROR_BAD_SECTION_NAME_LINE, 3},
        {"section name too long", kVersion + "[" + tooLong + "]\r\n", ERROR_SECTION_NAME_TOO_LONG,
         3},
        {"a line before any section", "; header\r\nK = v\r\n" + kVersion,
         ERROR_EXPECTED_SECTION_NAME, 2},
        {"empty file", "", ERROR_WRONG_INF_STYLE, 0},
        {"no Version section", "[A]\r\nK=v\r\n", ERROR_WRONG_INF_STYLE, 0},
        {"unknown signature", "[Version]\r\nSignature=\"$Windows 3.1$\"\r\n", ERROR_WRONG_INF_STYLE,
         0},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.Name);
        UINT line = 99;
        // Cleared so that the error checked below must come from this open and not from the case
        // before.
        SetLastError(0);
        EXPECT_EQ(Open(test.Bytes, &line), INVALID_HANDLE_VALUE);
        EXPECT_EQ(Hex(GetLastError()), Hex(test.Error));
        EXPECT_EQ(line, test.Line);
    }
    // A section name of the longest length opens.
    EXPECT_NE(Open(kVersion + "[" + tooLong.substr(1) + "]\r\nK=v\r\n"), INVALID_HANDLE_VALUE);

    // Binary garbage is refused, never read past its end.
    const std::vector<DWORD> refusals = {ERROR_EXPECTED_SECTION_NAME, ERROR_BAD_SECTION_NAME_LINE,
                                         ERROR_SECTION_NAME_TOO_LONG, ERROR_GENERAL_SYNTAX,
                                         ERROR_WRONG_INF_STYLE};
    // Fixed seeds give the same bytes on every run, so a failure can be repeated.
    for (uint32_t seed : {1u, 7u, 12345u}) {
        std::string garbage;
        for (uint32_t i = 0, x = seed; i < 4096; ++i) {
            // The unsigned product wraps at 32 bits, which is well defined. The top byte is used
            // because the low bits of such a sequence repeat after a few steps.
            x = x * 1664525u + 1013904223u;
            garbage += static_cast<char>(x >> 24);
        }
        SCOPED_TRACE(seed);
        EXPECT_EQ(Open(garbage), INVALID_HANDLE_VALUE);
        // Which fault is met first depends on the bytes, so any of the five errors will do.
        // Another code would mean that the failure came from somewhere else.
        EXPECT_NE(std::find(refusals.begin(), refusals.end(), GetLastError()), refusals.end())
            << Hex(GetLastError());
        // The same bytes behind a valid header and an open line take the parser past the check of
        // the signature and into the splitting of fields.
        EXPECT_EQ(Open(kVersion + "[A]\r\nK=" + garbage), INVALID_HANDLE_VALUE);
        EXPECT_NE(std::find(refusals.begin(), refusals.end(), GetLastError()), refusals.end())
            << Hex(GetLastError());
    }
}

TEST_F(InfTest, OpenFindsMissingFilesWrongClassesAndBareNamesAsWindowsDoes) {
    EXPECT_EQ(SetupOpenInfFileW(W(u"C:\\Pkg\\absent.inf"), nullptr, INF_STYLE_WIN4, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(Hex(GetLastError()), Hex(ERROR_FILE_NOT_FOUND));

    // The file also differs from the others in form: an unquoted $Chicago$ signature, bare
    // newlines and no newline at the end. The open with the right class shows that all of this is
    // accepted.
    Place(u"C:\\Pkg\\ports.inf", "[Version]\nSignature=$Chicago$\nClass=Ports\n[A]\nK=v");
    EXPECT_EQ(SetupOpenInfFileW(W(u"C:\\Pkg\\ports.inf"), W(u"Net"), INF_STYLE_WIN4, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(Hex(GetLastError()), Hex(ERROR_CLASS_MISMATCH));
    // The class is compared without case: PORTS matches Ports. This handle did not come from Open,
    // so the test closes it itself.
    HINF inf = SetupOpenInfFileW(W(u"C:\\Pkg\\ports.inf"), W(u"PORTS"), INF_STYLE_WIN4, nullptr);
    ASSERT_NE(inf, INVALID_HANDLE_VALUE) << Hex(GetLastError());
    SetupCloseInfFile(inf);

    // A name without a folder is looked for in the INF folder.
    Place(u"C:\\Windows\\INF\\oem5.inf", kVersion + "[A]\r\nK=inbox\r\n");
    // Asked for in capitals although the file was placed in lower case, so the lookup in the
    // folder must ignore case as well.
    inf = SetupOpenInfFileW(W(u"OEM5.INF"), nullptr, INF_STYLE_WIN4, nullptr);
    ASSERT_NE(inf, INVALID_HANDLE_VALUE) << Hex(GetLastError());
    INFCONTEXT context{};
    ASSERT_TRUE(SetupFindFirstLineW(inf, W(u"A"), W(u"K"), &context));
    EXPECT_EQ(Field(context, 1), "inbox");
    SetupCloseInfFile(inf);

    // A line continued at the end of the file ends with it.
    inf = Open(kVersion + "[A]\r\nK = a, b \\");
    ASSERT_NE(inf, INVALID_HANDLE_VALUE) << Hex(GetLastError());
    ASSERT_TRUE(SetupFindFirstLineW(inf, W(u"A"), nullptr, &context));
    // The extra parentheses keep the macro from taking the commas inside the braces as separate
    // arguments.
    EXPECT_EQ(Read(context), (ReadLine{"K", {"a", "b"}}));
}

// Windows takes every string key from one strings section, the one that best fits the system's
// language (the PC is Japanese), and does not fall back key by key.
TEST_F(InfTest, StringKeysComeFromTheOneStringsSectionForTheSystemsLanguage) {
    const std::string english = "[Strings]\r\nDesc = Bus\r\nOnly = English only\r\n";
    // In the first two cases a more fitting section wins and %Only% stays as text, because the
    // plain section is no longer consulted. The third has a section that does not fit, so both
    // strings come from the plain one.
    const std::pair<std::string, ReadLine> cases[] = {
        {english + "[strings.0411]\r\nDesc = \"バス\"\r\n[Strings.0011]\r\nDesc = neutral\r\n",
         {"K", {"バス", "%Only%"}}},
        {english + "[Strings.0011]\r\nDesc = neutral\r\n", {"K", {"neutral", "%Only%"}}},
        {english + "[Strings.0409]\r\nDesc = US\r\n", {"K", {"Bus", "English only"}}},
    };
    for (const auto &[strings, expected] : cases) {
        SCOPED_TRACE(strings);
        // The key is written %desc% here and Desc in the sections, so replacement must ignore case
        // whichever section is chosen.
        HINF inf = Open(kVersion + "[A]\r\nK = %desc%, %Only%\r\n" + strings);
        ASSERT_NE(inf, INVALID_HANDLE_VALUE) << Hex(GetLastError());
        EXPECT_EQ(Section(inf, u"A"), std::vector<ReadLine>{expected});
    }
}

TEST_F(InfTest, Utf16AndUtf8FilesReadTheSameTextAsOnWindows) {
    const std::u16string body = u"[Version]\r\nSignature=\"$Windows NT$\"\r\n[Models]\r\n%Desc% = "
                                u"Install, root\\kestrel\r\n"
                                u"[Strings]\r\nDesc = \"ケストレル バス\"\r\n";
    // The two bytes of the mark say that the low byte of each character comes first, and the loop
    // below has to write them in that order.
    std::string utf16 = "\xFF\xFE";
    for (char16_t c : body) {
        // Low byte, then high byte: "[" becomes 5B 00. The cast to char only keeps the bits; the
        // sign does not matter for the file.
        utf16 += static_cast<char>(c & 0xFF);
        utf16 += static_cast<char>(c >> 8);
    }
    // The same text is converted, not typed a second time, so the three files can differ only in
    // their encoding.
    const std::string utf8 = Utf8(body);
    const std::pair<const char *, std::string> files[] = {
        {"UTF-16 with its byte-order mark", utf16},
        {"UTF-8 with its byte-order mark", "\xEF\xBB\xBF" + utf8},
        {"UTF-8 without a mark", utf8},
    };
    for (const auto &[name, bytes] : files) {
        SCOPED_TRACE(name);
        HINF inf = Open(bytes);
        ASSERT_NE(inf, INVALID_HANDLE_VALUE) << Hex(GetLastError());
        // The Japanese text is the key of the line, brought in through %Desc%. A wrong guess at
        // the encoding, most likely for the file without a mark, would show here as a different
        // key.
        EXPECT_EQ(Section(inf, u"models"),
                  (std::vector<ReadLine>{{"ケストレル バス", {"Install", "root\\kestrel"}}}));
    }
}

} // namespace
