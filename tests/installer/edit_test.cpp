// The editing commands through the engine's entry: a setup class's filter list in its
// registry key, and the hardware IDs of root-enumerated devices.
#include "devices_fixture.h"

namespace {

// Drives the two editing commands and then reads the result back past the engine: filter lists
// straight from the registry, hardware IDs through SetupAPI. Each test puts a list in place, runs
// one command line, and compares the result code, the message, the printed list and the stored
// list. A missing value is kept apart from an empty list by nullopt, since deleting the last entry
// must remove the value itself. The bus is the root device that may be edited, and the plugged
// ports are the devices that must be refused.
constexpr WCHAR kPortsKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Class\\"
                              L"{4D36E978-E325-11CE-BFC1-08002BE10318}";

// A multi-string as a list of UTF-8 strings.
std::vector<std::string> Strings(const std::vector<WCHAR> &block) {
    // An empty string ends the list: for a, b the block is a 0 b 0 0, so i starts strings at 0 and
    // 2 and stops at 4. Each string needs its null inside the block; the readers below pass
    // zero-filled buffers larger than the lists used here.
    std::vector<std::string> strings;
    for (size_t i = 0; i < block.size() && block[i] != L'\0';) {
        strings.push_back(Utf8(&block[i]));
        while (block[i] != L'\0')
            ++i;
        ++i;
    }
    return strings;
}

// The inverse of Strings(): a null after each string and one more for the list, so a, b takes 5
// units and an empty list is a single null.
std::vector<WCHAR> Block(const std::vector<std::u16string> &strings) {
    std::vector<WCHAR> block;
    for (const auto &s : strings) {
        block.insert(block.end(), s.begin(), s.end());
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

class EditTest : public DevicesTest {
protected:
    void SetUp() override {
        DevicesTest::SetUp();
        // Adding a filter fails unless a service of that name exists, so the names the tests use
        // are registered first.
        for (const char16_t *service : {u"a", u"b", u"c", u"x"})
            machine.CreateService(service, u"Kestrel.sys");
    }
    // The Ports class's upper filters; nullopt when the value is missing.
    std::optional<std::vector<std::string>> UpperFilters() {
        HKEY key;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPortsKey, 0, KEY_READ, &key), ERROR_SUCCESS);
        std::vector<WCHAR> data(256);
        DWORD type = 0, size = static_cast<DWORD>(data.size() * sizeof(WCHAR));
        LONG error = RegQueryValueExW(key, L"UpperFilters", nullptr, &type,
                                      reinterpret_cast<BYTE *>(data.data()), &size);
        RegCloseKey(key);
        if (error == ERROR_FILE_NOT_FOUND)
            return std::nullopt;
        EXPECT_EQ(error, ERROR_SUCCESS);
        EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
        return Strings(data);
    }
    void SetUpperFilters(const std::vector<std::u16string> &filters) {
        HKEY key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPortsKey, 0, KEY_SET_VALUE, &key),
                  ERROR_SUCCESS);
        std::vector<WCHAR> block = Block(filters);
        // The size is in bytes and includes the closing nulls.
        EXPECT_EQ(RegSetValueExW(key, L"UpperFilters", 0, REG_MULTI_SZ,
                                 reinterpret_cast<const BYTE *>(block.data()),
                                 static_cast<DWORD>(block.size() * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Fixes the class and the upper list, so that a test spells out just the edits; with none, the
    // command only shows the list.
    int ClassFilter(std::vector<LPCWSTR> edits) {
        std::vector<LPCWSTR> args = {L"setup.exe", L"classfilter", L"Ports", L"upper"};
        args.insert(args.end(), edits.begin(), edits.end());
        return Run(args);
    }
    // The device's hardware IDs as SetupAPI reads them; nullopt when it has none.
    std::optional<std::vector<std::string>> HardwareIds(const std::u16string &id) {
        HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        EXPECT_TRUE(SetupDiOpenDeviceInfoW(set, reinterpret_cast<LPCWSTR>(id.c_str()), nullptr, 0,
                                           &device));
        std::vector<WCHAR> data(512);
        DWORD type = 0;
        BOOL read = SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, &type,
                                                      reinterpret_cast<BYTE *>(data.data()),
                                                      static_cast<DWORD>(data.size() * 2), nullptr);
        // Taken before the set is destroyed, since that call may change the last error.
        DWORD error = GetLastError();
        SetupDiDestroyDeviceInfoList(set);
        if (!read) {
            // SetupAPI reports a property the device does not have with this error; other failures
            // must not pass for an empty list.
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA));
            return std::nullopt;
        }
        return Strings(data);
    }
    int SetHwId(std::vector<LPCWSTR> args) {
        args.insert(args.begin(), {L"setup.exe", L"sethwid"});
        return Run(args);
    }
};

using Filters = std::vector<std::string>;

TEST_F(EditTest, ClassFilterWithoutEditsPrintsTheListAndWritesNothing) {
    EXPECT_EQ(ClassFilter({}), ResultOk);
    EXPECT_EQ(Output(), Message(MSG_CLASSFILTER_UNCHANGED));
    EXPECT_EQ(Printed(), "");
    SetUpperFilters({u"a", u"b"});
    // Moving the cursor is not an edit, so the result stays ResultOk and nothing asks for a
    // reboot.
    EXPECT_EQ(ClassFilter({L"@b"}), ResultOk);
    EXPECT_EQ(Output(), Message(MSG_CLASSFILTER_UNCHANGED));
    EXPECT_EQ(Printed(), "    a\n    b\n");
    // A standard user may read the list but not change it.
    winsim::SetProgramUser(winsim::UserKind::StandardUser);
    EXPECT_EQ(ClassFilter({}), ResultOk);
    EXPECT_EQ(ClassFilter({L"+x"}), ResultFail);
    winsim::SetProgramUser(winsim::UserKind::AdministratorElevated);
    EXPECT_EQ(UpperFilters(), (Filters{"a", "b"}));
}

// The cursor starts unset. @ moves it to a name, + inserts after it and - before it; while it is
// unset, + appends to the end and - inserts at the front. A leading = unsets it again. Thus @b -x
// turns a, b, c into a, x, b, c, and !b +x gives a, x, c because the new name takes the place of
// the deleted one. In the last case !a is found only because = lets the search start from the top
// after @c.
TEST_F(EditTest, ClassFilterEditsMoveTheCursorAndWriteTheListOnce) {
    struct Case {
        std::vector<LPCWSTR> Edits;
        Filters Expected;
    };
    const Case cases[] = {
        {{L"@b", L"-x"}, {"a", "x", "b", "c"}}, {{L"!b", L"+x"}, {"a", "x", "c"}},
        {{L"=+x"}, {"a", "b", "c", "x"}},       {{L"=-x"}, {"x", "a", "b", "c"}},
        {{L"+x"}, {"a", "b", "c", "x"}},        {{L"@a", L"+x", L"+x"}, {"a", "x", "x", "b", "c"}},
        {{L"@c", L"=", L"!a"}, {"b", "c"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Utf8(c.Edits[0]));
        // Restores the same three names, so the cases do not depend on each other.
        SetUpperFilters({u"a", u"b", u"c"});
        EXPECT_EQ(ClassFilter(c.Edits), ResultReboot);
        EXPECT_EQ(Output(), Message(MSG_CLASSFILTER_CHANGED));
        EXPECT_EQ(UpperFilters(), c.Expected);
        std::string printed;
        for (const auto &name : c.Expected)
            printed += "    " + name + "\n";
        EXPECT_EQ(Printed(), printed);
    }
}

TEST_F(EditTest, ClassFilterNamesMatchIgnoringTheCaseOfAsciiLettersOnly) {
    struct Case {
        LPCWSTR Edit;
        int Result;
        Filters Expected;
    };
    const Case cases[] = {
        {L"!a", ResultReboot, {"ä"}},
        {L"!ä", ResultReboot, {"A"}},
        // Other letters' case counts, whatever the user's locale folds.
        {L"!Ä", ResultFail, {"A", "ä"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Utf8(c.Edit));
        SetUpperFilters({u"A", u"ä"});
        EXPECT_EQ(ClassFilter({c.Edit}), c.Result);
        EXPECT_EQ(UpperFilters(), c.Expected);
    }
}

// The steps build on each other: the first creates the missing value, and the second empties the
// list, which deletes the value instead of leaving an empty one.
TEST_F(EditTest, ClassFilterCreatesAndDeletesTheValue) {
    EXPECT_EQ(ClassFilter({L"+Kestrel"}), ResultReboot);
    EXPECT_EQ(UpperFilters(), (Filters{"Kestrel"}));
    EXPECT_EQ(ClassFilter({L"!Kestrel"}), ResultReboot);
    EXPECT_EQ(UpperFilters(), std::nullopt);
    // Added and taken away again in one command (the search starts after the cursor, so it is
    // reset first): the missing value counts as deleted.
    EXPECT_EQ(ClassFilter({L"+x", L"!x"}), ResultFail);
    EXPECT_EQ(ClassFilter({L"+x", L"=!x"}), ResultReboot);
    EXPECT_EQ(Output(), Message(MSG_CLASSFILTER_CHANGED));
    EXPECT_EQ(UpperFilters(), std::nullopt);
}

// Malformed arguments give ResultUsage, while well-formed ones naming an unknown class, filter or
// service give ResultFail. The cases that begin with a valid +x show that no edit is stored unless
// the whole command line succeeds.
TEST_F(EditTest, ClassFilterRefusesBadArgumentsAndWritesNothingOnFailure) {
    SetUpperFilters({u"a"});
    struct Case {
        std::vector<LPCWSTR> Args;
        int Result;
    };
    const Case cases[] = {
        {{L"Ports"}, ResultUsage},
        {{L"", L"upper"}, ResultUsage},
        {{L"Ports", L"sideways"}, ResultUsage},
        {{L"Ports", L"upper", L"?x"}, ResultUsage},
        {{L"Ports", L"upper", L"+"}, ResultUsage},
        {{L"Ports", L"upper", L"+x", L"+"}, ResultUsage},
        {{L"NoSuchClass", L"upper"}, ResultFail},
        {{L"Ports", L"upper", L"@zzz"}, ResultFail},
        {{L"Ports", L"upper", L"+x", L"!zzz"}, ResultFail},
        {{L"Ports", L"upper", L"+nosuchservice"}, ResultFail},
    };
    for (const Case &c : cases) {
        std::vector<LPCWSTR> args = {L"setup.exe", L"classfilter"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        // Names the first edit when there is one, otherwise the class.
        SCOPED_TRACE(c.Args.size() > 2 ? Utf8(c.Args[2]) : Utf8(c.Args[0]));
        EXPECT_EQ(Run(args), c.Result);
        EXPECT_EQ(UpperFilters(), (Filters{"a"}));
    }
    EXPECT_EQ(Run({L"setup.exe", L"classfilter", L"LOWER"}), ResultUsage);
}

TEST_F(EditTest, SetHwIdEditsTheListsOfRootDevicesInArgumentOrder) {
    // Must outlive device, which points into it.
    std::u16string selector = u"@" + bus;
    LPCWSTR device = reinterpret_cast<LPCWSTR>(selector.c_str());
    struct Case {
        std::vector<LPCWSTR> Edits;
        std::optional<Filters> Expected;
    };
    // Unlike the filter cases, each of these starts from the list the previous one left. =
    // replaces the list, + puts an ID first, - or no prefix puts it last, and ! removes it. An ID
    // already present moves instead of being doubled, so +q turns p, q into q, p. Comparison
    // ignores case: after =p, +P leaves just P. Removing the last ID deletes the property.
    const Case cases[] = {
        {{L"=p", L"q"}, Filters{"p", "q"}}, {{L"+q"}, Filters{"q", "p"}},
        {{L"-r"}, Filters{"q", "p", "r"}},  {{L"!p", L"s"}, Filters{"q", "r", "s"}},
        {{L"=p", L"+P"}, Filters{"P"}},     {{L"!P"}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Utf8(c.Edits[0]));
        std::vector<LPCWSTR> args = {device, L":="};
        args.insert(args.end(), c.Edits.begin(), c.Edits.end());
        EXPECT_EQ(SetHwId(args), ResultOk);
        EXPECT_EQ(Output(), Message(MSG_SETHWID_MODIFIED, {1, 0}));
        EXPECT_EQ(HardwareIds(bus), c.Expected);
        std::string line = Utf8(bus);
        // The 16 characters of the bus ID are padded with 44 spaces to the column where the list
        // starts.
        line.resize(60, ' ');
        line += ": ";
        // With no IDs left the loop is skipped, and the line ends right after the colon and space.
        for (size_t i = 0; c.Expected && i < c.Expected->size(); ++i)
            line += (i ? "," : "") + (*c.Expected)[i];
        EXPECT_EQ(Printed(), line + "\n");
    }
}

TEST_F(EditTest, SetHwIdSkipsDevicesThatAreNotRootEnumerated) {
    EXPECT_EQ(SetHwId({L"*Plover", L":=", L"=x"}), ResultOk);
    std::string notRoot = Message(MSG_SETHWID_NOT_ROOT);
    // Two ports are skipped although three were plugged in: the unplugged one is a phantom and is
    // not selected.
    EXPECT_EQ(Output(), notRoot + notRoot + Message(MSG_SETHWID_SKIPPED, {2}));
    EXPECT_EQ(HardwareIds(PortInstance(1)), (Filters{Utf8(kPloverId)}));
    // Selecting no device is not an error; only the message tells.
    EXPECT_EQ(SetHwId({L"root\\nothing", L":=", L"=x"}), ResultOk);
    EXPECT_EQ(Output(), Message(MSG_SETHWID_NONE));
    // Both kinds together: the bus is modified, the ports skipped.
    EXPECT_EQ(SetHwId({L"*Plover", L"root\\kestrel", L":=", L"+root\\kestrel"}), ResultOk);
    EXPECT_EQ(Output(), notRoot + notRoot + Message(MSG_SETHWID_MODIFIED, {1, 2}));

    // In turn: no := separator, no device before it, no ID after it, and a prefix without an ID.
    // The first element spells out its type because the loop's list type is deduced from it; the
    // bare braces cannot supply one.
    for (const std::vector<LPCWSTR> &args : {std::vector<LPCWSTR>{L"root\\kestrel"},
                                             {L":=", L"=x"},
                                             {L"root\\kestrel", L":="},
                                             {L"root\\kestrel", L":=", L"+"}}) {
        EXPECT_EQ(SetHwId(args), ResultUsage);
    }
    EXPECT_EQ(HardwareIds(bus), (Filters{"root\\kestrel"}));
}

} // namespace
