// Keys and values through the kernel's registry services: creating and opening by full and
// relative names, values of every type, the information classes of a value query and their
// buffer statuses, volatile keys, deletion, and the verifier's rules for key handles.
#include "cm_fixture.h"
#include <ntifs.h>

namespace cmtest {
namespace {

// Checks the registry calls by the status they return and by the state they leave, which is often
// read back through a second handle or another spelling of the name. The larger tests walk a table
// whose rows hold the input and the expected result, and some rows depend on keys made by earlier
// ones. Tests on the fixture share nothing, since each has its own machine. The death tests at the
// end boot a machine inside the dying statement instead, because the verifier ends the process
// there.
TEST_F(RegistryTest, WindowsCreatesOnlyTheLastKeyOfANameAndReportsTheDisposition) {
    Key created, opened, missing;
    ULONG disposition = 0;
    ASSERT_STATUS(
        CreateKey(created, kServices + u"\\CmTest", REG_OPTION_NON_VOLATILE, &disposition),
        STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    ASSERT_STATUS(SetDword(created.Get(), u"Start", 3), STATUS_SUCCESS);

    // Names compare without case: the same key again, with what was written through the first.
    ASSERT_STATUS(CreateKey(opened,
                            u"\\REGISTRY\\machine\\SYSTEM\\currentcontrolset\\Services\\"
                            u"CMTEST",
                            REG_OPTION_NON_VOLATILE, &disposition),
                  STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    EXPECT_EQ(ReadDword(opened.Get(), u"START"), 3u);

    EXPECT_STATUS(CreateKey(missing, kServices + u"\\NoParent\\Child"),
                  STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(missing.Get(), nullptr);
    EXPECT_STATUS(OpenKey(missing, kServices + u"\\NoParent"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_STATUS(OpenKey(missing, kServices + u"\\CmTest\\Parameters"),
                  STATUS_OBJECT_NAME_NOT_FOUND);
}

// Opens each name without a root key. A name that does not start with a backslash is a syntax
// error, while a well-formed path to nothing is merely not found.
TEST_F(RegistryTest, WindowsResolvesFullKeyNamesBelowRegistryMachineOnly) {
    const struct {
        std::u16string Name;
        NTSTATUS Expected;
    } cases[] = {
        {kMachine, STATUS_SUCCESS},
        {kMachine + u"\\System\\CurrentControlSet\\Enum", STATUS_SUCCESS},
        {u"Registry\\Machine\\System", STATUS_OBJECT_PATH_SYNTAX_BAD}, // relative, no root key
        {u"", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {kMachine + u"\\NoSuchKey", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Registry\\NoSuchHive", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const auto &c : cases) {
        // Declared inside the loop, so that each case starts with a null handle and closes its
        // own.
        Key key;
        EXPECT_STATUS(OpenKey(key, c.Name), c.Expected) << Utf8(c.Name);
        // A handle must come back exactly when the open succeeds.
        EXPECT_EQ(key.Get() != nullptr, NT_SUCCESS(c.Expected)) << Utf8(c.Name);
    }
}

TEST_F(RegistryTest, WindowsOpensNamesRelativeToARootDirectoryKey) {
    Key services, module, parameters, again, same, refused;
    ASSERT_STATUS(OpenKey(services, kServices), STATUS_SUCCESS);
    ULONG disposition = 0;
    ASSERT_STATUS(
        CreateKey(module, u"CmTest", REG_OPTION_NON_VOLATILE, &disposition, services.Get()),
        STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    // Only the last part of a relative name is created too: CmTest has to exist from the call
    // above, and is found here in another case.
    ASSERT_STATUS(CreateKey(parameters, u"cmtest\\Parameters", REG_OPTION_NON_VOLATILE,
                            &disposition, services.Get()),
                  STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    ASSERT_STATUS(SetDword(parameters.Get(), u"Depth", 2), STATUS_SUCCESS);

    // The relative name reached the key the full name names.
    ASSERT_STATUS(OpenKey(again, kServices + u"\\CmTest\\PARAMETERS"), STATUS_SUCCESS);
    EXPECT_EQ(ReadDword(again.Get(), u"Depth"), 2u);
    // An empty name opens the root key itself.
    ASSERT_STATUS(OpenKey(same, u"", parameters.Get()), STATUS_SUCCESS);
    EXPECT_EQ(ReadDword(same.Get(), u"Depth"), 2u);

    // A leading backslash makes a full name, which cannot be combined with a root key.
    EXPECT_STATUS(OpenKey(refused, u"\\CmTest", services.Get()), STATUS_OBJECT_PATH_SYNTAX_BAD);
    EXPECT_STATUS(OpenKey(refused, u"Missing", module.Get()), STATUS_OBJECT_NAME_NOT_FOUND);

    // The root must be a key handle.
    HANDLE thread = nullptr;
    // Supplies a valid handle of the wrong type. The thread ends itself at once, and its handle
    // stays usable until closed.
    ASSERT_STATUS(PsCreateSystemThread(
                      &thread, 0, nullptr, nullptr, nullptr,
                      [](PVOID) { PsTerminateSystemThread(STATUS_SUCCESS); }, nullptr),
                  STATUS_SUCCESS);
    EXPECT_STATUS(OpenKey(refused, u"CmTest", thread), STATUS_OBJECT_TYPE_MISMATCH);
    // Waiting for the thread to end keeps it out of the live thread count that TearDown checks.
    EXPECT_STATUS(ZwWaitForSingleObject(thread, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_STATUS(ZwClose(thread), STATUS_SUCCESS);
    // The same handle value is now closed, so the error changes from a wrong type to an invalid
    // handle.
    EXPECT_STATUS(OpenKey(refused, u"CmTest", thread), STATUS_INVALID_HANDLE);
}

// Writes a table of values and expects the same type and bytes back, with nothing added, cut or
// checked against the type.
TEST_F(RegistryTest, WindowsStoresValuesOfAnyTypeExactlyAsGiven) {
    Key key;
    ASSERT_STATUS(CreateKey(key, kServices + u"\\CmTest"), STATUS_SUCCESS);
    const char16_t unterminated[] = u"COM1";
    const char16_t expandable[] = u"%SystemRoot%\\x";
    // With the NUL the compiler adds, this is six characters, or 12 bytes: the strings a and bc,
    // each ended by a NUL, then the NUL that ends the list.
    const char16_t multi[] = u"a\0bc\0";
    const UCHAR binary[] = {0, 1, 0xfe, 0xff};
    const ULONG dword = 0x12345678;
    const ULONGLONG qword = 0x1122334455667788ull;
    const struct {
        const char16_t *Name;
        ULONG Type;
        const void *Data;
        ULONG Size;
    } cases[] = {
        {u"NoTerminator", REG_SZ, unterminated, 8}, // no NUL added
        {u"Expand", REG_EXPAND_SZ, expandable, sizeof expandable},
        {u"Multi", REG_MULTI_SZ, multi, sizeof multi},
        {u"Binary", REG_BINARY, binary, sizeof binary},
        {u"Empty", REG_BINARY, nullptr, 0},
        {u"Dword", REG_DWORD, &dword, sizeof dword},
        {u"ShortDword", REG_DWORD, &dword, 2}, // the size is not checked against the type
        {u"Qword", REG_QWORD, &qword, sizeof qword},
        {u"OwnType", 0x5a5a, binary, 3}, // any type number is stored
        {u"", REG_SZ, expandable, 4},    // the default value
    };
    // Stores everything before reading anything, so a value that overwrote another would show up
    // in the second loop.
    for (const auto &c : cases)
        ASSERT_STATUS(SetValue(key.Get(), c.Name, c.Type, c.Data, c.Size), STATUS_SUCCESS)
            << Utf8(c.Name);
    for (const auto &c : cases) {
        auto stored = ReadValue(key.Get(), c.Name);
        ASSERT_TRUE(stored) << Utf8(c.Name);
        EXPECT_EQ(stored->Type, c.Type) << Utf8(c.Name);
        // For the Empty row both sides are empty vectors, as Bytes adds a size of 0 to a null
        // pointer.
        EXPECT_EQ(stored->Data, Bytes(c.Data, c.Size)) << Utf8(c.Name);
    }

    // Setting again replaces type and data.
    ASSERT_STATUS(SetDword(key.Get(), u"binary", 7), STATUS_SUCCESS);
    // The old value also had four bytes, so it is the type check in ReadDword that proves the type
    // was replaced. The differing case of the two names shows that no second value was made.
    EXPECT_EQ(ReadDword(key.Get(), u"Binary"), 7u);
}

// The layouts of the three information classes and what a short buffer gets: the value "Ports"
// (10 bytes of name) holding the REG_SZ "COM1" with its terminator (10 bytes of data).
TEST_F(RegistryTest, WindowsFillsEachValueLayoutAndReportsShortBuffers) {
    Key key;
    ASSERT_STATUS(CreateKey(key, kServices + u"\\CmTest"), STATUS_SUCCESS);
    const char16_t data[] = u"COM1";
    ASSERT_STATUS(SetValue(key.Get(), u"Ports", REG_SZ, data, sizeof data), STATUS_SUCCESS);
    // The name's 10 bytes leave out its NUL, since a stored name has none; the text's 10 bytes
    // include it.
    const std::vector<UCHAR> name = Bytes(u"Ports", 10), text = Bytes(data, sizeof data);

    // Full: the data starts ULONG-aligned after the name, at 20 + 10 rounded up to 32.
    constexpr ULONG kBasic = 12 + 10, kFull = 32 + 10, kPartial = 12 + 10;
    // Length is the buffer size passed in, and Needed is the full size the call must report
    // whatever its status. The fixed parts take 12, 20 and 12 bytes: a buffer below that is too
    // small, and one between that and the full size overflows but is partly filled. The rows with
    // 11 and 19 bytes sit just under the limit.
    const struct {
        KEY_VALUE_INFORMATION_CLASS Class;
        ULONG Length;
        NTSTATUS Expected;
        ULONG Needed;
    } cases[] = {
        {KeyValueBasicInformation, kBasic, STATUS_SUCCESS, kBasic},
        {KeyValueBasicInformation, 100, STATUS_SUCCESS, kBasic},
        {KeyValueBasicInformation, 16, STATUS_BUFFER_OVERFLOW, kBasic},
        {KeyValueBasicInformation, 11, STATUS_BUFFER_TOO_SMALL, kBasic},
        {KeyValueFullInformation, kFull, STATUS_SUCCESS, kFull},
        {KeyValueFullInformation, 30, STATUS_BUFFER_OVERFLOW, kFull},
        {KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL, kFull},
        {KeyValuePartialInformation, kPartial, STATUS_SUCCESS, kPartial},
        {KeyValuePartialInformation, 15, STATUS_BUFFER_OVERFLOW, kPartial},
        {KeyValuePartialInformation, 0, STATUS_BUFFER_TOO_SMALL, kPartial},
    };
    // Asked for in capitals, so that the name checks below can tell the stored spelling from the
    // requested one.
    UNICODE_STRING valueName = Counted(u"PORTS");
    for (const auto &c : cases) {
        SCOPED_TRACE("class " + std::to_string(c.Class) + ", " + std::to_string(c.Length) +
                     " bytes");
        // The fill byte marks what the call left alone, and 128 bytes exceed the largest Length,
        // 100, so a write past the end is caught inside the vector.
        std::vector<UCHAR> buffer(128, 0xcc);
        ULONG needed = 0;
        EXPECT_STATUS(
            ZwQueryValueKey(key.Get(), &valueName, c.Class, buffer.data(), c.Length, &needed),
            c.Expected);
        EXPECT_EQ(needed, c.Needed);
        // Nothing is written past the buffer, nor anything at all when the fixed part does not
        // fit.
        ULONG written = c.Expected == STATUS_BUFFER_TOO_SMALL ? 0 : c.Length;
        for (size_t i = written; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xcc) << "byte " << i;
        if (c.Expected == STATUS_BUFFER_TOO_SMALL)
            continue;
        // What fits of the name or data: the whole when the call succeeded.
        auto fits = [&](const std::vector<UCHAR> &all, ULONG offset) {
            // For the basic class at Length 16 and offset 12 this is min(16, 22) - 12 = 4, so the
            // first two characters are compared. The subtraction is unsigned, so Length must not
            // be below offset.
            ULONG room = std::min<ULONG>(c.Length, offset + ULONG(all.size())) - offset;
            return std::vector<UCHAR>(buffer.begin() + offset, buffer.begin() + offset + room) ==
                   std::vector<UCHAR>(all.begin(), all.begin() + room);
        };
        if (c.Class == KeyValueBasicInformation) {
            auto *info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer.data());
            EXPECT_EQ(info->Type, ULONG(REG_SZ));
            EXPECT_EQ(info->NameLength, 10u);
            EXPECT_TRUE(fits(name, 12)); // the name as stored, not as asked for
        } else if (c.Class == KeyValueFullInformation) {
            // At Length 30 the fixed part and the whole name fit but no data does, and the fields
            // must still describe the full value.
            auto *info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.data());
            EXPECT_EQ(info->Type, ULONG(REG_SZ));
            EXPECT_EQ(info->NameLength, 10u);
            EXPECT_EQ(info->DataOffset, 32u);
            EXPECT_EQ(info->DataLength, 10u);
            EXPECT_TRUE(fits(name, 20));
            // Data starts at 32, beyond the 30-byte buffer of the overflow row, where the room
            // computed in fits would wrap below zero.
            if (NT_SUCCESS(c.Expected)) {
                EXPECT_TRUE(fits(text, 32));
            }
        } else {
            auto *info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
            EXPECT_EQ(info->Type, ULONG(REG_SZ));
            EXPECT_EQ(info->DataLength, 10u);
            EXPECT_TRUE(fits(text, 12));
        }
    }
}

// Deletes a value and expects every information class, and a second deletion, to report it
// missing.
TEST_F(RegistryTest, WindowsReportsAMissingValueAsNameNotFound) {
    Key key;
    ASSERT_STATUS(CreateKey(key, kServices + u"\\CmTest"), STATUS_SUCCESS);
    ASSERT_STATUS(SetDword(key.Get(), u"Gone", 1), STATUS_SUCCESS);
    UNICODE_STRING gone = Counted(u"Gone");
    EXPECT_STATUS(ZwDeleteValueKey(key.Get(), &gone), STATUS_SUCCESS);
    for (auto kind :
         {KeyValueBasicInformation, KeyValueFullInformation, KeyValuePartialInformation}) {
        // Large enough for this small value in all three classes, so a short buffer cannot be the
        // reason for a failure.
        UCHAR buffer[64];
        ULONG needed = 0;
        EXPECT_STATUS(ZwQueryValueKey(key.Get(), &gone, kind, buffer, sizeof buffer, &needed),
                      STATUS_OBJECT_NAME_NOT_FOUND);
    }
    EXPECT_STATUS(ZwDeleteValueKey(key.Get(), &gone), STATUS_OBJECT_NAME_NOT_FOUND);
}

// Tries volatile and stable children below both kinds of parent. Only a stable child of a volatile
// parent is refused, since it would outlive the key that holds it.
TEST_F(RegistryTest, WindowsRequiresVolatileKeysBelowAVolatileKey) {
    Key base, stable, child;
    ASSERT_STATUS(OpenKey(base, kServices), STATUS_SUCCESS);
    ASSERT_STATUS(CreateKey(stable, u"Stable", REG_OPTION_NON_VOLATILE, nullptr, base.Get()),
                  STATUS_SUCCESS);
    Key gone;
    ASSERT_STATUS(CreateKey(gone, u"Gone", REG_OPTION_VOLATILE, nullptr, base.Get()),
                  STATUS_SUCCESS);
    // The order of the rows matters: the last one opens the VolatileChild that the second one
    // created.
    const struct {
        HANDLE Parent;
        const char16_t *Name;
        ULONG Options;
        NTSTATUS Expected;
        ULONG Disposition;
    } cases[] = {
        {stable.Get(), u"VolatileChild", REG_OPTION_VOLATILE, STATUS_SUCCESS, REG_CREATED_NEW_KEY},
        {gone.Get(), u"VolatileChild", REG_OPTION_VOLATILE, STATUS_SUCCESS, REG_CREATED_NEW_KEY},
        {gone.Get(), u"StableChild", REG_OPTION_NON_VOLATILE, STATUS_CHILD_MUST_BE_VOLATILE, 0},
        // An existing key is opened whatever the options say.
        {gone.Get(), u"VolatileChild", REG_OPTION_NON_VOLATILE, STATUS_SUCCESS,
         REG_OPENED_EXISTING_KEY},
    };
    for (const auto &c : cases) {
        // Reset for each row, so that the refused create is seen to leave it at 0.
        ULONG disposition = 0;
        // The shared child Key closes the handle of the previous row before each call.
        EXPECT_STATUS(CreateKey(child, c.Name, c.Options, &disposition, c.Parent), c.Expected)
            << Utf8(c.Name);
        EXPECT_EQ(disposition, c.Disposition) << Utf8(c.Name);
    }
    // The refused create must not have left a key behind.
    EXPECT_STATUS(OpenKey(child, u"StableChild", gone.Get()), STATUS_OBJECT_NAME_NOT_FOUND);
}

// Opens the three nested keys without creating them, which shows that the boot made them, then
// plays the part of a serial driver.
TEST_F(RegistryTest, WindowsBootsWithAVolatileSerialCommKeyForSerialDrivers) {
    for (const std::u16string &name :
         {kMachine + u"\\HARDWARE", kMachine + u"\\HARDWARE\\DEVICEMAP", kSerialComm}) {
        Key key, child;
        ASSERT_STATUS(OpenKey(key, name), STATUS_SUCCESS) << Utf8(name);
        // A stable child would be accepted below a stable key, so this refusal proves that the key
        // is volatile.
        EXPECT_STATUS(CreateKey(child, u"Stable", REG_OPTION_NON_VOLATILE, nullptr, key.Get()),
                      STATUS_CHILD_MUST_BE_VOLATILE)
            << Utf8(name);
    }
    // What a serial driver writes when its port starts, and a program's port list reads.
    WCHAR com[] = L"COM3";
    // The path is relative to the DEVICEMAP key. Backslashes in the value name are plain
    // characters and do not name subkeys, so the value is read back below under the same full
    // name.
    ASSERT_STATUS(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", L"\\Device\\Serial2",
                                        REG_SZ, com, sizeof com),
                  STATUS_SUCCESS);
    Key serialComm;
    ASSERT_STATUS(OpenKey(serialComm, kSerialComm), STATUS_SUCCESS);
    EXPECT_EQ(ReadString(serialComm.Get(), u"\\Device\\Serial2"), u"COM3");
}

// Deletes a child while its handle is open, then checks the calls on that handle, the parent's
// view of the child and finally the parent's own deletion.
TEST_F(RegistryTest, WindowsDeletesOnlyKeysWithoutSubkeysAndFailsCallsOnADeletedKey) {
    Key parent, child, grandchild;
    ASSERT_STATUS(CreateKey(parent, kServices + u"\\CmTest"), STATUS_SUCCESS);
    ASSERT_STATUS(CreateKey(child, u"Child", REG_OPTION_NON_VOLATILE, nullptr, parent.Get()),
                  STATUS_SUCCESS);
    ASSERT_STATUS(SetDword(child.Get(), u"Kept", 1), STATUS_SUCCESS);

    // Refused because Child still exists. The parent must come through unharmed, as it is used
    // again below.
    EXPECT_STATUS(ZwDeleteKey(parent.Get()), STATUS_CANNOT_DELETE);
    ASSERT_STATUS(ZwDeleteKey(child.Get()), STATUS_SUCCESS);

    // The handle stays valid until closed; what it refers to is gone.
    UNICODE_STRING kept = Counted(u"Kept");
    UCHAR buffer[64];
    ULONG needed;
    // These calls must answer that the key is deleted, not that the handle is invalid; the Key's
    // destructor later expects ZwClose on it to succeed.
    EXPECT_STATUS(SetDword(child.Get(), u"New", 2), STATUS_KEY_DELETED);
    EXPECT_STATUS(ZwQueryValueKey(child.Get(), &kept, KeyValuePartialInformation, buffer,
                                  sizeof buffer, &needed),
                  STATUS_KEY_DELETED);
    EXPECT_STATUS(ZwDeleteValueKey(child.Get(), &kept), STATUS_KEY_DELETED);
    // A deleted key cannot serve as the root of a new one either.
    EXPECT_STATUS(CreateKey(grandchild, u"Below", REG_OPTION_NON_VOLATILE, nullptr, child.Get()),
                  STATUS_KEY_DELETED);
    EXPECT_STATUS(ZwFlushKey(child.Get()), STATUS_KEY_DELETED);
    EXPECT_STATUS(ZwDeleteKey(child.Get()), STATUS_KEY_DELETED);
    // The name disappears from the parent at once, even though a handle to the child is still
    // open.
    EXPECT_STATUS(OpenKey(grandchild, u"Child", parent.Get()), STATUS_OBJECT_NAME_NOT_FOUND);

    EXPECT_STATUS(ZwFlushKey(parent.Get()), STATUS_SUCCESS);
    // With its only subkey gone, the parent can now be deleted.
    EXPECT_STATUS(ZwDeleteKey(parent.Get()), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// The verifier's rules

TEST(RegistryDeathTest, WindowsVerifierFindsAKeyHandleLeftOpenAtShutdown) {
    // The statement runs in a child process, so the leak stays out of the other tests. The Key is
    // allocated and never deleted, because a local one would close its handle before the machine,
    // declared first, is destroyed at the end of the block. The text is a pattern matched against
    // the error output.
    EXPECT_DEATH(
        {
            winsim::Machine machine;
            Key *leaked = new Key;
            OpenKey(*leaked, kSerialComm);
        },
        "handles left open at shutdown");
}

TEST(RegistryDeathTest, WindowsAllowsRegistryServicesAtPassiveLevelOnly) {
    // Acquiring the fast mutex raises the thread to APC_LEVEL, so the ZwOpenKey call inside
    // OpenKey must end the process before it returns. The mutex is therefore not released. The
    // machine is declared first so that it is running when the kernel calls are made.
    EXPECT_DEATH(
        {
            winsim::Machine machine;
            FAST_MUTEX mutex;
            ExInitializeFastMutex(&mutex);
            ExAcquireFastMutex(&mutex); // APC_LEVEL
            Key key;
            OpenKey(key, kSerialComm);
        },
        "ZwOpenKey called at APC_LEVEL; it requires at most PASSIVE_LEVEL");
}

} // namespace
} // namespace cmtest
