// Programs' registry calls (advapi32's Reg* on HKEY_LOCAL_MACHINE), called as a program calls
// them: each test boots its own machine and ends with no key handle left.
#include "wide.h"

#include <gtest/gtest.h>
#include <machine/machine.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kServices[] = L"SYSTEM\\CurrentControlSet\\Services";
constexpr wchar_t kTestKey[] = L"SYSTEM\\CurrentControlSet\\Services\\RegTest";

class Win32RegistryTest : public testing::Test {
protected:
    winsim::Machine machine;

    // Creates kTestKey as an elevated administrator and returns a handle with all rights.
    HKEY CreateTestKey(DWORD options = REG_OPTION_NON_VOLATILE) {
        // Null is what the caller gets if the creation fails. The checks are EXPECT and not ASSERT
        // because an ASSERT can only return from a function without a result.
        HKEY key = nullptr;
        DWORD disposition = 0;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, options, KEY_ALL_ACCESS,
                                  nullptr, &key, &disposition),
                  ERROR_SUCCESS);
        // Demanding a new key means the key must not exist yet, so a test calls this once, before
        // anything else creates it.
        EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
        return key;
    }
};

// The size counts bytes, and the caller includes the terminator if it wants one stored: L"abc" is
// given as 8.
LONG SetBytes(HKEY key, const wchar_t *name, DWORD type, const void *data, size_t size) {
    return RegSetValueExW(key, name, 0, type, static_cast<const BYTE *>(data), DWORD(size));
}

std::vector<std::string> SubKeyNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[64];
        // In: the room in characters, with the terminator. Out: the name's length without it. It
        // must be set again for each name, or "Alpha" would leave room for only 5 the next time.
        DWORD chars = 64;
        LONG error = RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (error == ERROR_NO_MORE_ITEMS)
            return names;
        EXPECT_EQ(error, ERROR_SUCCESS);
        // Stops on any other error too; going on would add a name that was never filled in and
        // might never reach the end.
        if (error != ERROR_SUCCESS)
            return names;
        EXPECT_EQ(chars, DWORD(Utf8(name).size()));
        names.push_back(Utf8(name));
    }
}

// The data and its size are passed as null, so a value's data cannot make the call fail with
// ERROR_MORE_DATA.
std::vector<std::string> ValueNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[64];
        DWORD chars = 64;
        LONG error = RegEnumValueW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (error == ERROR_NO_MORE_ITEMS)
            return names;
        EXPECT_EQ(error, ERROR_SUCCESS);
        if (error != ERROR_SUCCESS)
            return names;
        names.push_back(Utf8(name));
    }
}

TEST_F(Win32RegistryTest, WindowsReturnsValueDataAsStoredWithItsSizeAndMoreDataForAShortBuffer) {
    HKEY key = CreateTestKey();
    const wchar_t text[] = L"abc";                     // 8 bytes with its terminator
    const wchar_t list[] = L"one\0two\0";              // 18 bytes: two strings and the final NUL
    const wchar_t unterminated[] = {L'x', L'y', L'z'}; // stored without a terminator
    DWORD number = 0x12345678;
    ASSERT_EQ(SetBytes(key, L"Text", REG_SZ, text, sizeof text), ERROR_SUCCESS);
    ASSERT_EQ(SetBytes(key, L"List", REG_MULTI_SZ, list, sizeof list), ERROR_SUCCESS);
    ASSERT_EQ(SetBytes(key, L"Raw", REG_SZ, unterminated, sizeof unterminated), ERROR_SUCCESS);
    ASSERT_EQ(SetBytes(key, L"Number", REG_DWORD, &number, sizeof number), ERROR_SUCCESS);
    ASSERT_EQ(SetBytes(key, nullptr, REG_BINARY, "\x01\x02", 2), ERROR_SUCCESS); // the default
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // Names of keys and values are compared without case.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"system\\currentcontrolset\\SERVICES\\regtest", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    // The expected bytes are those passed to SetBytes; the number 0x12345678 is stored low byte
    // first, as 78 56 34 12. The last two rows reach the same unnamed value in two ways.
    struct Case {
        const wchar_t *name;
        DWORD type;
        std::string bytes;
    } cases[] = {
        {L"TEXT", REG_SZ, std::string(reinterpret_cast<const char *>(text), sizeof text)},
        {L"list", REG_MULTI_SZ, std::string(reinterpret_cast<const char *>(list), sizeof list)},
        {L"Raw", REG_SZ,
         std::string(reinterpret_cast<const char *>(unterminated), sizeof unterminated)},
        {L"Number", REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
        {nullptr, REG_BINARY, std::string("\x01\x02", 2)},
        {L"", REG_BINARY, std::string("\x01\x02", 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? Utf8(c.name) : "(default)");
        DWORD type = 0, size = 0;
        // No buffer: the size alone.
        ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, DWORD(c.bytes.size()));
        // One byte short: ERROR_MORE_DATA with the size needed and the type.
        BYTE buffer[64];
        type = 0;
        // For Raw this offers 5 of the 6 bytes needed. Even the failing call must put the full
        // size here, so that a program can allocate and ask again.
        size = DWORD(c.bytes.size() - 1);
        EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, buffer, &size), ERROR_MORE_DATA);
        EXPECT_EQ(size, DWORD(c.bytes.size()));
        EXPECT_EQ(type, c.type);
        // Room enough: the bytes exactly as stored, nothing added.
        memset(buffer, 0xCC, sizeof buffer);
        // The buffer was filled with 0xCC, and the longest value is 18 bytes of its 64, so the
        // byte behind the data exists and still has to be 0xCC. This catches a terminator added to
        // Raw.
        size = sizeof buffer;
        ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, nullptr, buffer, &size), ERROR_SUCCESS);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), size), c.bytes);
        EXPECT_EQ(buffer[size], 0xCC);
    }
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"Missing", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    BYTE buffer[4];
    // A data buffer without a size is refused, since the call could not know its room; the other
    // way round, a size without a buffer, is a plain size query.
    EXPECT_EQ(RegQueryValueExW(key, L"Text", nullptr, nullptr, buffer, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(Win32RegistryTest, WindowsEnumeratesSubkeysInNameOrderAndValuesInCreationOrder) {
    HKEY key = CreateTestKey();
    // They are created out of name order, so the sorted list below cannot come from the order of
    // creation.
    for (const wchar_t *name : {L"beta", L"Alpha", L"gamma"}) {
        HKEY child;
        ASSERT_EQ(RegCreateKeyExW(key, name, 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);
    }
    DWORD one = 1;
    for (const wchar_t *name : {L"Zeta", L"alpha", L"Middle"})
        ASSERT_EQ(SetBytes(key, name, REG_DWORD, &one, 4), ERROR_SUCCESS);
    // The name matches alpha without case, so this replaces the type and data of that value; its
    // first spelling and its second place stay. The 14 bytes are 6 characters and a NUL.
    ASSERT_EQ(SetBytes(key, L"ALPHA", REG_SZ, L"longer", 14), ERROR_SUCCESS); // keeps its place
    EXPECT_EQ(SubKeyNames(key), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"Zeta", "alpha", "Middle"}));
    // Leaves alpha at index 0, on which the value enumeration calls below depend.
    ASSERT_EQ(RegDeleteValueW(key, L"ZETA"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, L"Zeta"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"alpha", "Middle"}));

    // A name buffer without room for the terminator: ERROR_MORE_DATA.
    wchar_t name[8];
    DWORD chars = 5; // "Alpha" needs 6
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    chars = 5;
    EXPECT_EQ(RegEnumValueW(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    // The data of an enumerated value, and a short data buffer.
    chars = 8;
    // Now the name fits, with 6 of 8 characters used, but the data does not: 4 bytes are offered
    // for 14. The type and the full size must be reported all the same.
    DWORD type = 0, size = 4;
    BYTE data[16];
    EXPECT_EQ(RegEnumValueW(key, 0, name, &chars, nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(size, 14u);

    // The longest subkey names are Alpha and gamma with 5 characters, the longest value name is
    // Middle with 6, and alpha's 14 bytes outdo the 4 bytes of Middle.
    DWORD subKeys = 0, maxSubKey = 0, values = 0, maxValueName = 0, maxValue = 0, security = 0;
    FILETIME written{};
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr,
                               &values, &maxValueName, &maxValue, &security, &written),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 3u);
    EXPECT_EQ(maxSubKey, 5u); // characters, without the terminator
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxValueName, 6u);
    EXPECT_EQ(maxValue, 14u); // bytes
    EXPECT_GT(security, 0u);
    EXPECT_NE(written.dwHighDateTime, 0u);
    // Three subkeys have the indexes 0 to 2, so 3 is the first past the end.
    EXPECT_EQ(RegEnumKeyExW(key, 3, name, &chars, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    for (const wchar_t *child : {L"beta", L"Alpha", L"gamma"})
        EXPECT_EQ(RegDeleteKeyW(key, child), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(Win32RegistryTest, WindowsRefusesWriteAccessToMachineKeysUnlessElevatedAtOpenTime) {
    HKEY key = CreateTestKey();
    HKEY child;
    ASSERT_EQ(RegCreateKeyExW(key, L"Child", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    struct Case {
        winsim::UserKind user;
        LONG write;
    } cases[] = {
        {winsim::UserKind::StandardUser, ERROR_ACCESS_DENIED},
        {winsim::UserKind::AdministratorUnelevated, ERROR_ACCESS_DENIED},
        {winsim::UserKind::AdministratorElevated, ERROR_SUCCESS},
    };
    // Order matters: the elevated administrator comes last because that round deletes Child and
    // the test key, which the refused users' rounds still need.
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.user));
        machine.SetUser(c.user);
        for (REGSAM rights :
             {REGSAM(KEY_SET_VALUE), REGSAM(KEY_WRITE), REGSAM(KEY_ALL_ACCESS), REGSAM(DELETE)}) {
            key = nullptr;
            EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, rights, &key), c.write);
            EXPECT_EQ(key == nullptr, c.write != ERROR_SUCCESS);
            if (key) {
                EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
            }
        }
        // Creating a new key needs write access to its parent; an existing one opens for read.
        key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\New",
                                  0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
                  c.write);
        if (key) {
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
            EXPECT_EQ(
                RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\New"),
                ERROR_SUCCESS);
        }
        // The test key exists in every round at this point, so this opens it and needs no write
        // access to the parent.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_READ, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        // A handle opened for reading refuses writes, whoever holds it.
        EXPECT_EQ(SetBytes(key, L"Value", REG_SZ, L"", 2), ERROR_ACCESS_DENIED);
        // No value of this name was ever stored here, yet the answer is ERROR_ACCESS_DENIED and
        // not ERROR_FILE_NOT_FOUND: the handle's rights are checked before the value is looked up.
        EXPECT_EQ(RegDeleteValueW(key, L"Value"), ERROR_ACCESS_DENIED);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
        // Writing through HKEY_LOCAL_MACHINE itself is checked against the caller too.
        EXPECT_EQ(SetBytes(HKEY_LOCAL_MACHINE, L"Value", REG_SZ, L"", 2), c.write);
        if (c.write == ERROR_SUCCESS) {
            EXPECT_EQ(RegDeleteValueW(HKEY_LOCAL_MACHINE, L"Value"), ERROR_SUCCESS);
        }
        // Child goes first, as a key that still has subkeys cannot be deleted.
        EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE,
                                L"SYSTEM\\CurrentControlSet\\Services\\RegTest\\Child"),
                  c.write == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
        if (c.write == ERROR_SUCCESS) {
            EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, kTestKey), ERROR_SUCCESS);
        }
        // Reading is everyone's.
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServices, 0, KEY_READ, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    }
}

TEST_F(Win32RegistryTest, WindowsRefusesToDeleteAKeyWithSubkeysAndFailsCallsOnADeletedKey) {
    HKEY key = CreateTestKey();
    HKEY child, grandchild;
    ASSERT_EQ(RegCreateKeyExW(key, L"Child\\Grandchild", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &grandchild, nullptr),
              ERROR_SUCCESS); // the missing parent is created too
    ASSERT_EQ(RegOpenKeyExW(key, L"Child", 0, KEY_ALL_ACCESS, &child), ERROR_SUCCESS);
    // The refusal is about the subkey and not about rights: the same call succeeds further down,
    // once Grandchild is gone.
    EXPECT_EQ(RegDeleteKeyW(key, L"Child"), ERROR_ACCESS_DENIED);
    // Deletes the key while the grandchild handle is still open; the key goes at once, as the next
    // call shows.
    EXPECT_EQ(RegDeleteKeyW(key, L"Child\\Grandchild"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(key, L"Child\\Grandchild"), ERROR_FILE_NOT_FOUND);

    // The handle outlives its key: calls on it fail with ERROR_KEY_DELETED until it is closed.
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(grandchild, L"", nullptr, nullptr, nullptr, &size),
              ERROR_KEY_DELETED);
    EXPECT_EQ(SetBytes(grandchild, L"Value", REG_SZ, L"", 2), ERROR_KEY_DELETED);
    HKEY below;
    EXPECT_EQ(
        RegCreateKeyExW(grandchild, L"Below", 0, nullptr, 0, KEY_READ, nullptr, &below, nullptr),
        ERROR_KEY_DELETED);
    // Closing works once even though the key is gone. After it the handle itself is invalid, so
    // the error changes from ERROR_KEY_DELETED to ERROR_INVALID_HANDLE.
    EXPECT_EQ(RegCloseKey(grandchild), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(grandchild, L"", nullptr, nullptr, nullptr, &size),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(grandchild), ERROR_INVALID_HANDLE);

    // Child and then the test key are deleted with handles still open on both, and those handles
    // must still close without error.
    EXPECT_EQ(RegDeleteKeyW(key, L"Child"), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, kTestKey), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(Win32RegistryTest, WindowsRequiresKeysBelowAVolatileKeyToBeVolatile) {
    HKEY key = CreateTestKey(REG_OPTION_VOLATILE);
    HKEY child = nullptr;
    // A volatile key is gone after a restart, so a lasting key below it would lose its parent.
    EXPECT_EQ(RegCreateKeyExW(key, L"Lasting", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ,
                              nullptr, &child, nullptr),
              ERROR_CHILD_MUST_BE_VOLATILE);
    EXPECT_EQ(child, nullptr);
    // The same parent accepts a child made with the volatile option, so the option alone decides.
    ASSERT_EQ(RegCreateKeyExW(key, L"Passing", 0, nullptr, REG_OPTION_VOLATILE, KEY_READ, nullptr,
                              &child, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

} // namespace
