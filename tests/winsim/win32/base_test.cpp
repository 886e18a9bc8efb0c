// A program's base services through the Win32 calls: safe strings and string comparison, the
// console, its token and privileges, the security records and access check it builds, and
// asking for a restart.
#include "wide.h"

#include <strsafe.h>
#include <windows.h>
#include <gtest/gtest.h>
#include <machine/machine.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class BaseTest : public testing::Test {
protected:
    // Later tests in the program start as the default user.
    void TearDown() override { winsim::SetProgramUser(winsim::UserKind::AdministratorElevated); }
    // Built anew for each test and still alive during TearDown, since the fixture is destroyed
    // after it.
    winsim::Machine machine;
};

// ---------------------------------------------------------------------------------------------
// Strings

TEST_F(BaseTest, SafeStringsCutAtTheBufferAndSayWhy) {
    // Room for five characters and the terminator, so "hello" fits exactly and anything longer is
    // cut.
    WCHAR buffer[6];
    EXPECT_EQ(StringCchCopyW(buffer, 6, L"hello"), S_OK);
    EXPECT_EQ(Utf8(buffer), "hello");
    // The copy fails but still leaves a terminated prefix, so the buffer reads "hello" afterwards
    // and not a mix of old and new text.
    EXPECT_EQ(StringCchCopyW(buffer, 6, L"hello world"), STRSAFE_E_INSUFFICIENT_BUFFER);
    // The Win32 error 122 (0x7A) wrapped as a failing HRESULT.
    EXPECT_EQ(STRSAFE_E_INSUFFICIENT_BUFFER, static_cast<HRESULT>(0x8007007A));
    EXPECT_EQ(Utf8(buffer), "hello");
    // A size of zero has no room even for a terminator, and sizes above STRSAFE_MAX_CCH are
    // refused outright. Both count as bad parameters and not as truncation.
    EXPECT_EQ(StringCchCopyW(buffer, 0, L"x"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(StringCchCopyW(buffer, STRSAFE_MAX_CCH + 1ull, L"x"), STRSAFE_E_INVALID_PARAMETER);
    // The Cb calls count bytes: sizeof buffer is 12, the same six characters. "ab" and "cd" make
    // four, so only the "e" of "efg" still fits before the terminator.
    EXPECT_EQ(StringCbCopyW(buffer, sizeof buffer, L"ab"), S_OK);
    EXPECT_EQ(StringCchCatW(buffer, 6, L"cd"), S_OK);
    EXPECT_EQ(StringCbCatW(buffer, sizeof buffer, L"efg"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(Utf8(buffer), "abcde");
    // Appending nothing to a full buffer succeeds, because the terminator is already in place.
    EXPECT_EQ(StringCchCatW(buffer, 6, L""), S_OK);

    WCHAR text[64];
    // In a wide format %hs takes a narrow string and %ws a wide one, while %I64x prints all 64
    // bits of its argument.
    EXPECT_EQ(StringCchPrintfW(text, 64, L"%s:%hs:%d:%I64x:%ws", L"インストール", "ok", -5,
                               0x123456789abcull, L"end"),
              S_OK);
    EXPECT_EQ(Utf8(text), "インストール:ok:-5:123456789abc:end");
    // Eight characters leave seven for text, and the cut may fall inside an inserted string.
    EXPECT_EQ(StringCchPrintfW(text, 8, L"%sは、%s", L"処理", L"正常終了しました"),
              STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(Utf8(text), "処理は、正常終");
    // An odd byte count holds whole characters only.
    EXPECT_EQ(StringCbPrintfW(text, 7, L"%u", 12345u), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(Utf8(text), "12");

    size_t length = 99;
    EXPECT_EQ(StringCchLengthW(L"kestrel", STRSAFE_MAX_CCH, &length), S_OK);
    EXPECT_EQ(length, 7u);
    // The limit includes the terminator, so seven characters need a limit of eight. On failure the
    // length is set to zero and does not keep its old value.
    EXPECT_EQ(StringCchLengthW(L"kestrel", 7, &length), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(length, 0u);
    // Sixteen bytes are eight characters, just enough with the terminator. The length returned is
    // in bytes and leaves the terminator out: 7 * 2 = 14.
    EXPECT_EQ(StringCbLengthW(L"kestrel", 16, &length), S_OK);
    EXPECT_EQ(length, 14u);
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

TEST_F(BaseTest, StringComparisonIgnoresCaseFirst) {
    EXPECT_EQ(lstrlenW(L"Kestrel.sys"), 11);
    EXPECT_EQ(lstrlenW(nullptr), 0);
    // Cmp is the expected result of lstrcmpW and CmpI that of lstrcmpiW. Letters are compared
    // without case first, so "apple" sorts before "Banana" although 'B' has the smaller code. Case
    // decides between strings that are otherwise equal, and there lower case comes first:
    // "install" is below "INSTALL".
    const struct {
        const WCHAR *A, *B;
        int Cmp, CmpI;
    } cases[] = {
        {L"Kestrel.INF", L"kestrel.inf", 1, 0},
        {L"install", L"INSTALL", -1, 0},
        {L"apple", L"Banana", -1, -1},
        {L"update", L"updateni", -1, -1},
        {L"\u00c9t\u00e9", L"\u00e9T\u00c9", 1, 0}, // Latin-1 letters fold too
        {L"help", L"help", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(lstrcmpW(c.A, c.B), c.Cmp) << Utf8(c.A) << " " << Utf8(c.B);
        // Swapping the arguments must turn the sign round, which catches a comparison that favours
        // its first argument.
        EXPECT_EQ(lstrcmpW(c.B, c.A), -c.Cmp) << Utf8(c.A) << " " << Utf8(c.B);
        EXPECT_EQ(lstrcmpiW(c.A, c.B), c.CmpI) << Utf8(c.A) << " " << Utf8(c.B);
    }
    WCHAR buffer[5];
    // The count includes the terminator, so 5 copies four characters. The return value is the
    // destination itself.
    EXPECT_EQ(lstrcpynW(buffer, L"Plover", 5), buffer);
    EXPECT_EQ(Utf8(buffer), "Plov");
}

// ---------------------------------------------------------------------------------------------
// Console

TEST_F(BaseTest, ConsoleWritesAreCapturedAsUtf8) {
    // Capture is switched on before the first write, so the two streams are collected from their
    // start.
    machine.CaptureConsole();
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    ASSERT_NE(out, err);
    const WCHAR *line = L"インストール処理は、正常終了しました\r\n";
    DWORD n = 0;
    ASSERT_TRUE(WriteConsoleW(out, line, lstrlenW(line), &n, nullptr));
    // The count is in UTF-16 characters and not in the UTF-8 bytes captured, which are more for
    // this text.
    EXPECT_EQ(n, static_cast<DWORD>(lstrlenW(line)));
    // Bytes written to the handle go out as they are.
    const char bytes[] = "ok\n";
    ASSERT_TRUE(WriteFile(out, bytes, 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
    // A character outside the first plane may be written in two halves.
    const WCHAR face[] = {0xD83D, 0xDE00, 0};
    // The first half cannot be encoded alone, so it has to be held until the second arrives.
    // 0xD83D and 0xDE00 join to U+1F600, which is the four bytes F0 9F 98 80.
    ASSERT_TRUE(WriteConsoleW(err, face, 1, &n, nullptr));
    ASSERT_TRUE(WriteConsoleW(err, face + 1, 1, &n, nullptr));
    EXPECT_EQ(machine.ConsoleOutput(), "インストール処理は、正常終了しました\r\nok\n");
    EXPECT_EQ(machine.ConsoleErrors(), "\xF0\x9F\x98\x80");

    // Standard input has nothing to give and takes no output; only console handles are consoles.
    char buffer[4];
    // Preset so that the zero below proves the call wrote the count. Success with no bytes is how
    // a read reports the end of input.
    n = 9;
    EXPECT_TRUE(ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(WriteConsoleW(GetStdHandle(STD_INPUT_HANDLE), line, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // This handle is valid and open for writing, so the refusal that follows is about the kind of
    // handle and not its access.
    HANDLE file = CreateFileW(L"C:\\log.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteConsoleW(file, line, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(file);
    // A closed standard handle writes no more.
    ASSERT_TRUE(CloseHandle(out));
    EXPECT_FALSE(WriteFile(out, bytes, 3, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The failed write must leave the captured text as it was.
    EXPECT_EQ(machine.ConsoleOutput(), "インストール処理は、正常終了しました\r\nok\n");
}

TEST_F(BaseTest, SetStdHandleRedirectsStandardOutputToAFileThatIsNoConsoleAsOnWindows) {
    machine.CaptureConsole();
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    ASSERT_TRUE(GetConsoleMode(console, &mode));
    EXPECT_EQ(mode, DWORD(ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT));
    ASSERT_TRUE(GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode));

    HANDLE file = CreateFileW(L"C:\\out.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, file));
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    EXPECT_EQ(out, file);
    EXPECT_NE(GetStdHandle(STD_ERROR_HANDLE), file);
    // A file is no console: the console calls refuse it, the file calls write it.
    EXPECT_FALSE(GetConsoleMode(out, &mode));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    DWORD n = 0;
    EXPECT_FALSE(WriteConsoleW(out, L"x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    ASSERT_TRUE(WriteFile(out, "ok\r\n", 4, &n, nullptr));
    EXPECT_EQ(n, 4u);
    ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, console));
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), console);
    ASSERT_TRUE(CloseHandle(file));
    EXPECT_EQ(machine.ConsoleOutput(), "");

    file = CreateFileW(L"C:\\out.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char text[8] = {};
    ASSERT_TRUE(ReadFile(file, text, sizeof text, &n, nullptr));
    EXPECT_EQ(std::string(text, n), "ok\r\n");
    CloseHandle(file);

    // Only the three standard handles have slots.
    EXPECT_FALSE(SetStdHandle(5, console));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetStdHandle(5), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

// ---------------------------------------------------------------------------------------------
// Tokens and privileges

HANDLE ProcessToken(DWORD access) {
    // The caller owns the handle and must close it. If opening fails, the test is marked as failed
    // and null is returned.
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), access, &token));
    return token;
}

// A privilege's attributes in a token; -1 when the token does not hold it.
long PrivilegeState(HANDLE token, LONG privilege) {
    DWORD size = 0;
    // The list has no fixed size, so a first call without a buffer fails and reports the bytes
    // needed, and a second fills a buffer of that size. The token must be open with TOKEN_QUERY.
    EXPECT_FALSE(GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<unsigned char> buffer(size);
    EXPECT_TRUE(GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size));
    auto *privileges = reinterpret_cast<TOKEN_PRIVILEGES *>(buffer.data());
    // Comparing the low part is enough, because the high part of these values is zero, as the
    // lookup test checks. Attributes of 0 mean held but disabled, which is why a missing privilege
    // needs -1.
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i)
        if (privileges->Privileges[i].Luid.LowPart == static_cast<ULONG>(privilege))
            return privileges->Privileges[i].Attributes;
    return -1;
}

// TRUE does not prove that the privilege was enabled. A token that lacks it also gives TRUE, with
// ERROR_NOT_ALL_ASSIGNED as the last error, so a caller who cares must read that straight after
// the call.
BOOL EnablePrivilege(HANDLE token, const WCHAR *name, DWORD attributes = SE_PRIVILEGE_ENABLED) {
    TOKEN_PRIVILEGES change{};
    change.PrivilegeCount = 1;
    EXPECT_TRUE(LookupPrivilegeValueW(nullptr, name, &change.Privileges[0].Luid));
    change.Privileges[0].Attributes = attributes;
    return AdjustTokenPrivileges(token, FALSE, &change, 0, nullptr, nullptr);
}

TEST_F(BaseTest, PrivilegesAreLookedUpByTheirNames) {
    // One name is written in lower case on purpose: lookup ignores case.
    const struct {
        const WCHAR *Name;
        ULONG Value;
    } cases[] = {
        {L"SeShutdownPrivilege", 19},     {L"SeLoadDriverPrivilege", 10},
        {L"sebackupprivilege", 17},       {L"SeRestorePrivilege", 18},
        {L"SeTakeOwnershipPrivilege", 9}, {L"SeDebugPrivilege", 20},
        {L"SeSecurityPrivilege", 8},      {L"SeTcbPrivilege", 7},
        {L"SeChangeNotifyPrivilege", 23}, {L"SeUndockPrivilege", 25},
    };
    for (const auto &c : cases) {
        // Both halves start at 99, so the checks below also prove that the call writes the high
        // part.
        LUID luid{99, 99};
        EXPECT_TRUE(LookupPrivilegeValueW(nullptr, c.Name, &luid)) << Utf8(c.Name);
        EXPECT_EQ(luid.LowPart, c.Value) << Utf8(c.Name);
        EXPECT_EQ(luid.HighPart, 0) << Utf8(c.Name);
    }
    LUID luid;
    EXPECT_FALSE(LookupPrivilegeValueW(nullptr, L"SeFlyingPrivilege", &luid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
}

TEST_F(BaseTest, EachUserHoldsTheWindowsPrivilegesOfItsKind) {
    // In the privilege columns 0 means held but disabled and -1 not held. The unelevated
    // administrator and the standard user agree in these and in Elevated, so the elevation type is
    // what tells them apart.
    const struct {
        winsim::UserKind User;
        long Shutdown, LoadDriver;
        DWORD Elevated;
        TOKEN_ELEVATION_TYPE Type;
    } cases[] = {
        {winsim::UserKind::AdministratorElevated, 0, 0, 1, TokenElevationTypeFull},
        {winsim::UserKind::AdministratorUnelevated, 0, -1, 0, TokenElevationTypeLimited},
        {winsim::UserKind::StandardUser, 0, -1, 0, TokenElevationTypeDefault},
    };
    for (const auto &c : cases) {
        // The user is switched before the token is opened, so the handle refers to the new user's
        // token.
        machine.SetUser(c.User);
        int kind = static_cast<int>(c.User);
        HANDLE token = ProcessToken(TOKEN_QUERY);
        EXPECT_EQ(PrivilegeState(token, SE_SHUTDOWN_PRIVILEGE), c.Shutdown) << kind;
        EXPECT_EQ(PrivilegeState(token, SE_LOAD_DRIVER_PRIVILEGE), c.LoadDriver) << kind;
        // This privilege is on from the start for each kind of user, so it carries both the
        // enabled and the enabled-by-default flag.
        EXPECT_EQ(PrivilegeState(token, SE_CHANGE_NOTIFY_PRIVILEGE),
                  SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT)
            << kind;
        // 99 is neither of the expected values, so a call that leaves the field alone is noticed.
        TOKEN_ELEVATION elevation{99};
        TOKEN_ELEVATION_TYPE type{};
        DWORD size = 0;
        ASSERT_TRUE(
            GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
        EXPECT_EQ(size, sizeof elevation);
        EXPECT_EQ(elevation.TokenIsElevated, c.Elevated) << kind;
        ASSERT_TRUE(GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size));
        EXPECT_EQ(type, c.Type) << kind;
        CloseHandle(token);
    }
}

TEST_F(BaseTest, TokenInformationComesInWindowsLayouts) {
    // This user is chosen because its token lists Administrators as a deny-only group, which the
    // loop below looks for.
    machine.SetUser(winsim::UserKind::AdministratorUnelevated);
    HANDLE token = ProcessToken(TOKEN_QUERY);
    DWORD size = 0;
    ASSERT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &size));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<unsigned char> buffer(size);
    // One byte too few is refused, and size then holds the full need again for the next call.
    ASSERT_FALSE(GetTokenInformation(token, TokenGroups, buffer.data(), size - 1, &size));
    ASSERT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), size, &size));
    auto *groups = reinterpret_cast<TOKEN_GROUPS *>(buffer.data());
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins));
    // Stays 0 if the group is not found, so the deny-only check below also fails when
    // Administrators is missing.
    DWORD adminAttributes = 0;
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        // Each SID lies inside the buffer, after the array.
        auto *sid = static_cast<unsigned char *>(groups->Groups[i].Sid);
        // The SID pointers lead into the same buffer, so they are valid only as long as the buffer
        // lives and is not moved.
        EXPECT_GE(sid, reinterpret_cast<unsigned char *>(&groups->Groups[groups->GroupCount]));
        EXPECT_LE(sid + GetLengthSid(groups->Groups[i].Sid), buffer.data() + size);
        if (EqualSid(groups->Groups[i].Sid, admins))
            adminAttributes = groups->Groups[i].Attributes;
    }
    EXPECT_EQ(adminAttributes, static_cast<DWORD>(SE_GROUP_USE_FOR_DENY_ONLY));

    unsigned char user[64];
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
    // The structure is followed by its SID, which takes 8 bytes and 4 for each of its five
    // subauthorities: 8 + 5 * 4 = 28.
    EXPECT_EQ(size, sizeof(TOKEN_USER) + 28); // S-1-5-21-a-b-c-rid
    EXPECT_EQ(GetLengthSid(reinterpret_cast<TOKEN_USER *>(user)->User.Sid), 28u);
    TOKEN_TYPE type{};
    ASSERT_TRUE(GetTokenInformation(token, TokenType, &type, sizeof type, &size));
    EXPECT_EQ(type, TokenPrimary);
    // A primary token has no impersonation level, so asking for one fails.
    SECURITY_IMPERSONATION_LEVEL level;
    EXPECT_FALSE(GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size));
    FreeSid(admins);
    CloseHandle(token);

    // Without TOKEN_QUERY the token cannot be read.
    token = ProcessToken(TOKEN_ADJUST_PRIVILEGES);
    EXPECT_FALSE(GetTokenInformation(token, TokenType, &type, sizeof type, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(token);
}

TEST_F(BaseTest, EnablingAPrivilegeStaysWithItsToken) {
    machine.SetUser(winsim::UserKind::StandardUser);
    // Adjusting needs the first right, reading the result back the second and DuplicateToken the
    // third.
    HANDLE token = ProcessToken(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY | TOKEN_DUPLICATE);
    HANDLE before = nullptr;
    // Taken before any change, so it can later show that the duplicate is a token of its own and
    // not another handle to the same one.
    ASSERT_TRUE(DuplicateToken(token, SecurityImpersonation, &before));

    // A privilege the token lacks: success, but not all assigned.
    SetLastError(0);
    EXPECT_TRUE(EnablePrivilege(token, L"SeLoadDriverPrivilege"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));

    // Asking for the previous state with too little room changes nothing.
    TOKEN_PRIVILEGES change{};
    change.PrivilegeCount = 1;
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &change.Privileges[0].Luid));
    change.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    TOKEN_PRIVILEGES previous{};
    DWORD needed = 0;
    // Two bytes cannot hold the previous state. The call fails before it changes anything and
    // reports the size of a structure with one entry.
    EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &change, 2, &previous, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(needed, sizeof(TOKEN_PRIVILEGES));
    EXPECT_EQ(PrivilegeState(token, SE_SHUTDOWN_PRIVILEGE), 0);

    // A leftover error must be replaced even on success, because the last error is the only sign
    // that separates a full change from a partial one.
    SetLastError(12345);
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &change, sizeof previous, &previous, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // The previous state lists the privilege that was changed, with the attributes it had before:
    // 0, held but disabled.
    ASSERT_EQ(previous.PrivilegeCount, 1u);
    EXPECT_EQ(previous.Privileges[0].Attributes, 0u);
    // Another handle to the process token sees the change; the duplicate made before does not.
    HANDLE again = ProcessToken(TOKEN_QUERY);
    EXPECT_EQ(PrivilegeState(again, SE_SHUTDOWN_PRIVILEGE), SE_PRIVILEGE_ENABLED);
    EXPECT_EQ(PrivilegeState(before, SE_SHUTDOWN_PRIVILEGE), 0);
    // The duplicate's handle may not adjust it.
    EXPECT_FALSE(EnablePrivilege(before, L"SeShutdownPrivilege"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // With TRUE all privileges are disabled and the change argument is not used, so it may be
    // null.
    ASSERT_TRUE(AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(PrivilegeState(again, SE_SHUTDOWN_PRIVILEGE), 0);
    // The enabled flag is gone, but the token still remembers that the privilege is on by default.
    EXPECT_EQ(PrivilegeState(again, SE_CHANGE_NOTIFY_PRIVILEGE), SE_PRIVILEGE_ENABLED_BY_DEFAULT);
    for (HANDLE h : {token, before, again})
        CloseHandle(h);

    // A token without the right to adjust refuses.
    token = ProcessToken(TOKEN_QUERY);
    EXPECT_FALSE(EnablePrivilege(token, L"SeShutdownPrivilege"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(token);
}

// ---------------------------------------------------------------------------------------------
// Security records and the access check

// The installer's administrator check: the thread's token, or else the process's, duplicated for
// impersonation and checked against a descriptor that lets Administrators in.
BOOL IsAdministrator(DWORD *error = nullptr) {
    HANDLE token = nullptr;
    // A thread has a token of its own only while it impersonates. ERROR_NO_TOKEN is therefore the
    // expected failure here, and the process token is used instead.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE, TRUE, &token)) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token))
            return FALSE;
    }
    HANDLE duplicate = nullptr;
    BOOL result = FALSE;
    // AccessCheck takes impersonation tokens only, so the primary token of the process cannot be
    // passed as it is.
    if (DuplicateToken(token, SecurityImpersonation, &duplicate)) {
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        PSID admins = nullptr;
        if (AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                     0, 0, 0, 0, 0, 0, &admins)) {
            std::vector<unsigned char> sd(SECURITY_DESCRIPTOR_MIN_LENGTH);
            // 8 bytes of ACL header and 8 of entry header and mask, then the SID. With the 16-byte
            // Administrators SID that makes 32.
            DWORD aclSize = 16 + GetLengthSid(admins);
            std::vector<unsigned char> acl(aclSize);
            auto *dacl = reinterpret_cast<PACL>(acl.data());
            // Read is 1, write is 2, execute maps to nothing and all is 3. The entry grants 3 and
            // the check asks for 1.
            GENERIC_MAPPING mapping = {1, 2, 0, 3};
            // Exactly one PRIVILEGE_SET with a single entry: two 4-byte fields and 12 bytes for
            // the privilege.
            unsigned char privileges[20];
            DWORD privilegesLength = sizeof privileges, granted = 0;
            BOOL status = FALSE;
            // The steps stop at the first failure and leave the result FALSE. Owner and group have
            // to be set although the DACL alone decides here, because AccessCheck refuses a
            // descriptor without them.
            if (InitializeSecurityDescriptor(sd.data(), SECURITY_DESCRIPTOR_REVISION) &&
                InitializeAcl(dacl, aclSize, ACL_REVISION) &&
                AddAccessAllowedAce(dacl, ACL_REVISION, 3, admins) &&
                SetSecurityDescriptorDacl(sd.data(), TRUE, dacl, FALSE) &&
                SetSecurityDescriptorGroup(sd.data(), admins, FALSE) &&
                SetSecurityDescriptorOwner(sd.data(), admins, FALSE) &&
                IsValidSecurityDescriptor(sd.data())) {
                // The return value says whether the check could be made, and status holds its
                // verdict. The error is stored only when the call itself fails, so a plain refusal
                // leaves it untouched.
                if (AccessCheck(sd.data(), duplicate, 1, &mapping,
                                reinterpret_cast<PPRIVILEGE_SET>(privileges), &privilegesLength,
                                &granted, &status))
                    result = status;
                else if (error)
                    *error = GetLastError();
            }
            FreeSid(admins);
        }
        CloseHandle(duplicate);
    }
    CloseHandle(token);
    return result;
}

TEST_F(BaseTest, OnlyAnElevatedAdministratorPassesTheAdministratorCheck) {
    const struct {
        winsim::UserKind User;
        BOOL Administrator;
    } cases[] = {
        {winsim::UserKind::AdministratorElevated, TRUE},
        {winsim::UserKind::AdministratorUnelevated, FALSE},
        {winsim::UserKind::StandardUser, FALSE},
    };
    for (const auto &c : cases) {
        machine.SetUser(c.User);
        DWORD error = 0;
        EXPECT_EQ(IsAdministrator(&error), c.Administrator) << static_cast<int>(c.User);
        // Zero shows that a FALSE above was a real verdict and not a check that could not run.
        EXPECT_EQ(error, 0u) << static_cast<int>(c.User);

        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        PSID admins = nullptr;
        ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                             DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins));
        BOOL member = 99;
        // A null token stands for the caller's own. The answer has to agree with the descriptor
        // built by hand above.
        ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
        EXPECT_EQ(member, c.Administrator) << static_cast<int>(c.User);
        FreeSid(admins);
    }
}

// Builds an absolute descriptor owned by Users with a DACL of the given entries (type, mask,
// SID) and checks `desired` for the current user's process token, duplicated.
struct Check {
    // Called tells whether AccessCheck itself succeeded, and Status is its verdict, which means
    // something only when Called is true.
    BOOL Called, Status;
    DWORD Granted, Error;
};

// One DACL entry. The order in the vector is the order in the DACL, and it matters because entries
// are evaluated from first to last.
struct Entry {
    bool Deny;
    DWORD Mask;
    DWORD Rid; // under BUILTIN: Administrators or Users
};

Check RunAccessCheck(const std::vector<Entry> &entries, DWORD desired,
                     SECURITY_IMPERSONATION_LEVEL level = SecurityImpersonation,
                     bool duplicate = true) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    std::vector<PSID> sids;
    // Starts with the 8-byte header and grows by 8 and the SID's length for each entry. Two
    // entries with 16-byte SIDs give 8 + 24 + 24 = 56, with nothing to spare.
    DWORD aclSize = sizeof(ACL);
    for (const Entry &e : entries) {
        PSID sid = nullptr;
        EXPECT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, e.Rid, 0, 0, 0, 0,
                                             0, 0, &sid));
        sids.push_back(sid);
        aclSize += 8 + GetLengthSid(sid);
    }
    PSID users = nullptr;
    EXPECT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0, 0, &users));
    std::vector<unsigned char> acl(aclSize);
    auto *dacl = reinterpret_cast<PACL>(acl.data());
    EXPECT_TRUE(InitializeAcl(dacl, aclSize, ACL_REVISION));
    for (size_t i = 0; i < entries.size(); ++i)
        EXPECT_TRUE(entries[i].Deny
                        ? AddAccessDeniedAce(dacl, ACL_REVISION, entries[i].Mask, sids[i])
                        : AddAccessAllowedAce(dacl, ACL_REVISION, entries[i].Mask, sids[i]));
    // An absolute descriptor holds pointers to the ACL and the SIDs, so these have to stay alive
    // until AccessCheck has returned. That is why the SIDs are freed last.
    SECURITY_DESCRIPTOR sd;
    EXPECT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE));
    EXPECT_TRUE(SetSecurityDescriptorOwner(&sd, users, FALSE));
    EXPECT_TRUE(SetSecurityDescriptorGroup(&sd, users, FALSE));

    HANDLE token = ProcessToken(TOKEN_QUERY | TOKEN_DUPLICATE), client = token;
    // Without duplication the client is the primary token itself, and the level has no effect.
    if (duplicate) {
        EXPECT_TRUE(DuplicateToken(token, level, &client));
    }
    // Read, write and execute each get a bit of their own, so a result shows which generic right
    // it came from.
    GENERIC_MAPPING mapping = {0x1, 0x2, 0x4, 0x7};
    PRIVILEGE_SET privileges;
    DWORD length = sizeof privileges;
    Check check{};
    check.Called = AccessCheck(&sd, client, desired, &mapping, &privileges, &length, &check.Granted,
                               &check.Status);
    // Read at once, before the clean-up calls below can change the last error.
    check.Error = GetLastError();
    // When nothing was duplicated both names hold one handle, which must not be closed twice.
    if (client != token)
        CloseHandle(client);
    CloseHandle(token);
    for (PSID sid : sids)
        FreeSid(sid);
    FreeSid(users);
    return check;
}

TEST_F(BaseTest, AccessCheckHonoursDenyOnlyGroupsAndTheMapping) {
    constexpr DWORD kAdmins = DOMAIN_ALIAS_RID_ADMINS, kUsers = DOMAIN_ALIAS_RID_USERS;
    // The deny entry stands first, so it wins for a token that lists Administrators. A standard
    // user does not match it and gets 0x2 from the Users entry.
    const std::vector<Entry> denyAdmins = {{true, 0x2, kAdmins}, {false, 0x3, kUsers}};
    // The mapping turns GENERIC_READ into 0x1, so asking for 0x2 is refused. MAXIMUM_ALLOWED
    // collects that 0x1 and adds the owner's READ_CONTROL and WRITE_DAC.
    const std::vector<Entry> generic = {{false, GENERIC_READ, kUsers}};
    const struct {
        const char *Name;
        winsim::UserKind User;
        std::vector<Entry> Entries;
        DWORD Desired;
        BOOL Status;
        DWORD Granted;
    } cases[] = {
        // A deny entry matches a deny-only group: the unelevated administrator is refused.
        {"deny elevated", winsim::UserKind::AdministratorElevated, denyAdmins, 0x2, FALSE, 0},
        {"deny unelevated", winsim::UserKind::AdministratorUnelevated, denyAdmins, 0x2, FALSE, 0},
        {"deny standard", winsim::UserKind::StandardUser, denyAdmins, 0x2, TRUE, 0x2},
        {"deny-only allows nothing",
         winsim::UserKind::AdministratorUnelevated,
         {{false, 0x3, kAdmins}},
         0x1,
         FALSE,
         0},
        {"allowed to the elevated",
         winsim::UserKind::AdministratorElevated,
         {{false, 0x3, kAdmins}},
         0x1,
         TRUE,
         0x1},
        // Generic rights in entries are mapped; what is asked is taken as it is.
        {"generic read", winsim::UserKind::StandardUser, generic, 0x1, TRUE, 0x1},
        {"generic read, write asked", winsim::UserKind::StandardUser, generic, 0x2, FALSE, 0},
        {"maximum", winsim::UserKind::StandardUser, generic, MAXIMUM_ALLOWED, TRUE,
         0x1 | READ_CONTROL | WRITE_DAC},
        // The owner (Users) reads and changes the DACL whatever it says.
        {"owner rights", winsim::UserKind::StandardUser, {}, READ_CONTROL, TRUE, READ_CONTROL},
        {"empty DACL", winsim::UserKind::StandardUser, {}, 0x1, FALSE, 0},
    };
    for (const auto &c : cases) {
        machine.SetUser(c.User);
        Check check = RunAccessCheck(c.Entries, c.Desired);
        EXPECT_TRUE(check.Called) << c.Name;
        EXPECT_EQ(check.Status, c.Status) << c.Name;
        EXPECT_EQ(check.Granted, c.Granted) << c.Name;
        // A refusal still counts as a successful call, yet it leaves ERROR_ACCESS_DENIED as the
        // last error.
        EXPECT_EQ(check.Error, c.Status ? ERROR_SUCCESS : ERROR_ACCESS_DENIED) << c.Name;
    }
}

TEST_F(BaseTest, AccessCheckRefusesWhatWindowsRefuses) {
    // This entry would grant 0x1, so the failures below come from the token or from the rights
    // asked for and not from the DACL.
    const std::vector<Entry> allow = {{false, 0x1, DOMAIN_ALIAS_RID_USERS}};
    Check primary = RunAccessCheck(allow, 0x1, SecurityImpersonation, false);
    EXPECT_FALSE(primary.Called);
    EXPECT_EQ(primary.Error, static_cast<DWORD>(ERROR_NO_IMPERSONATION_TOKEN));
    // At the anonymous level the client may not be identified, so there is nobody to check the
    // entries against.
    Check anonymous = RunAccessCheck(allow, 0x1, SecurityAnonymous);
    EXPECT_FALSE(anonymous.Called);
    EXPECT_EQ(anonymous.Error, static_cast<DWORD>(ERROR_BAD_IMPERSONATION_LEVEL));
    // The mapping is applied to the entries but not to the rights asked for. A caller has to map
    // generic rights before the call.
    Check unmapped = RunAccessCheck(allow, GENERIC_READ);
    EXPECT_FALSE(unmapped.Called);
    EXPECT_EQ(unmapped.Error, static_cast<DWORD>(ERROR_GENERIC_NOT_MAPPED));

    // A descriptor without owner and group, and too small a privilege set.
    HANDLE token = ProcessToken(TOKEN_QUERY | TOKEN_DUPLICATE), client = nullptr;
    // Identification is the lowest level that AccessCheck accepts, so this is enough to reach the
    // later checks.
    ASSERT_TRUE(DuplicateToken(token, SecurityIdentification, &client));
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    // Present but null, which is the opposite of an empty DACL: null lets everything through,
    // while an empty one grants nothing beyond the owner's rights.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    GENERIC_MAPPING mapping = {1, 2, 4, 7};
    PRIVILEGE_SET privileges;
    DWORD length = sizeof privileges, granted = 0;
    BOOL status = FALSE;
    // The null DACL would allow this, so the failure is due to the missing owner and group.
    EXPECT_FALSE(AccessCheck(&sd, client, 1, &mapping, &privileges, &length, &granted, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ASSERT_TRUE(
        AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&sd, everyone, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorGroup(&sd, everyone, FALSE));
    // Too small for the set. The call writes the size it needs back to length, and the next call
    // relies on that value.
    length = 4;
    EXPECT_FALSE(AccessCheck(&sd, client, 1, &mapping, &privileges, &length, &granted, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(length, sizeof(PRIVILEGE_SET));
    // A null DACL lets everyone in.
    ASSERT_TRUE(AccessCheck(&sd, client, 0x5, &mapping, &privileges, &length, &granted, &status));
    EXPECT_TRUE(status);
    // 0x5 is the read and the execute bit of the mapping, granted in full although no entry names
    // them.
    EXPECT_EQ(granted, 0x5u);
    EXPECT_EQ(privileges.PrivilegeCount, 0u);

    // Membership is checked on impersonation tokens only.
    BOOL member = FALSE;
    EXPECT_TRUE(CheckTokenMembership(client, everyone, &member));
    EXPECT_TRUE(member);
    EXPECT_FALSE(CheckTokenMembership(token, everyone, &member));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_IMPERSONATION_TOKEN));
    FreeSid(everyone);
    CloseHandle(client);
    CloseHandle(token);
}

TEST_F(BaseTest, SecurityRecordsAreBuiltInWindowsFormats) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID sid = nullptr;
    // A SID made this way takes at most eight subauthorities, so a count of nine is refused.
    EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 1, 2, 3, 4, 5, 6, 7, 8, &sid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &sid));
    // 8 fixed bytes and two subauthorities of 4 bytes each.
    ASSERT_EQ(GetLengthSid(sid), 16u);
    const unsigned char expected[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
    // The whole record is compared, so its layout in memory counts and not just what the accessor
    // calls return.
    EXPECT_EQ(std::memcmp(sid, expected, 16), 0);
    EXPECT_TRUE(IsValidSid(sid));

    // Each entry takes 8 bytes and the SID; the ACL's size is all there is.
    unsigned char buffer[sizeof(ACL) + 24 + 8];
    auto *acl = reinterpret_cast<PACL>(buffer);
    // Four bytes are less than the ACL header itself.
    EXPECT_FALSE(InitializeAcl(acl, 4, ACL_REVISION));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_TRUE(InitializeAcl(acl, sizeof buffer, ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid));
    // The buffer holds the header, one entry of 24 bytes and 8 more. After the first entry those 8
    // remain, and the second would need 24 again.
    EXPECT_FALSE(AddAccessDeniedAce(acl, ACL_REVISION, DELETE, sid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED));
    // The refused entry must not be counted.
    EXPECT_EQ(acl->AceCount, 1u);
    // The first entry follows the ACL header directly, which is where acl + 1 points.
    auto *ace = reinterpret_cast<ACCESS_ALLOWED_ACE *>(acl + 1);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // 4 bytes of header, 4 of mask and the 16-byte SID, which begins at SidStart.
    EXPECT_EQ(ace->Header.AceSize, 24u);
    EXPECT_EQ(ace->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
    EXPECT_TRUE(EqualSid(&ace->SidStart, sid));

    SECURITY_DESCRIPTOR sd;
    EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNKNOWN_REVISION));
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_EQ(sd.Control, 0u);
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, TRUE));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&sd, sid, TRUE));
    // A DACL has a flag for being present and one for being defaulted. The owner has only the
    // second, since a null pointer already says that it is absent.
    EXPECT_EQ(sd.Control, SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_OWNER_DEFAULTED);
    EXPECT_TRUE(IsValidSecurityDescriptor(&sd));
    // A corrupt entry makes the descriptor invalid.
    ace->Header.AceSize = 200;
    // The descriptor points at the ACL and did not copy it, so the change shows through. An entry
    // of 200 bytes would run past the end of the 40-byte ACL.
    EXPECT_FALSE(IsValidSecurityDescriptor(&sd));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
    FreeSid(sid);
}

// ---------------------------------------------------------------------------------------------
// Restart

// The installer's restart: enable the shutdown privilege if it can, then ask.
BOOL RebootSystem() {
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        // The result is not checked: if the privilege could not be enabled, ExitWindowsEx fails
        // and its return value tells the caller.
        EnablePrivilege(token, L"SeShutdownPrivilege");
        // Closing the handle does not undo the change, because the privilege state belongs to the
        // process token.
        CloseHandle(token);
    }
    return ExitWindowsEx(EWX_REBOOT, SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_HARDWARE |
                                         SHTDN_REASON_MINOR_INSTALLATION);
}

TEST_F(BaseTest, RestartNeedsTheShutdownPrivilegeEnabled) {
    // The privilege is held but still disabled, and that alone is enough for a refusal. A refused
    // request is not recorded either.
    EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    EXPECT_TRUE(machine.RestartRequests().empty());

    EXPECT_TRUE(RebootSystem());
    auto requests = machine.RestartRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Flags, static_cast<uint32_t>(EWX_REBOOT));
    // The planned flag 0x80000000, the hardware reason 0x00010000 and the installation reason 0x2,
    // combined.
    EXPECT_EQ(requests[0].Reason, 0x80010002u);

    // Another user is another program, whose token starts with the privilege disabled again;
    // a standard user holds it too and may restart once it is enabled.
    machine.SetUser(winsim::UserKind::StandardUser);
    EXPECT_FALSE(ExitWindowsEx(EWX_SHUTDOWN, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    EXPECT_TRUE(RebootSystem());
    // The machine keeps its requests when the user changes, so this one is added to the first.
    EXPECT_EQ(machine.RestartRequests().size(), 2u);
    // Logging off needs no privilege.
    machine.SetUser(winsim::UserKind::AdministratorUnelevated);
    // This user's shutdown privilege is still disabled, so the success shows that logging off does
    // not depend on it.
    EXPECT_TRUE(ExitWindowsEx(EWX_LOGOFF, SHTDN_REASON_MAJOR_OTHER));
    ASSERT_EQ(machine.RestartRequests().size(), 3u);
    EXPECT_EQ(machine.RestartRequests()[2].Flags, static_cast<uint32_t>(EWX_LOGOFF));
}

} // namespace
