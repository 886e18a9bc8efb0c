// Programs' files on the simulated disk through the Win32 calls: the current folder and full
// paths, creation dispositions and their errors, reads and writes, sharing, copies, deletions,
// attributes, the system folder's protection, and paths that try to leave the sandbox.
#include "wide.h"

#include <windows.h>
#include <gtest/gtest.h>
#include <machine/machine.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The test framework makes a new fixture object for each test, so each test has a machine of its
// own and sees no files left by another. Files are prepared and checked from the host side, so
// that the Win32 calls under test do not vouch for themselves.
class DiskTest : public testing::Test {
protected:
    // Later tests in the program start as the default user.
    void TearDown() override { winsim::SetProgramUser(winsim::UserKind::AdministratorElevated); }
    // Writes a file on the disk from the host side.
    void Put(const char16_t *path, const std::string &text) {
        // Replaces an existing file. The folder must be there already. The stream is a temporary
        // and closes at the end of the statement, so the bytes are written out before the program
        // opens the file. Binary mode keeps line ends as they are.
        std::ofstream(machine.HostPath(path), std::ios::binary) << text;
    }
    // A file's bytes as the host sees them; "<none>" when it does not exist.
    std::string Contents(const char16_t *path) {
        // Opened in binary, so the comparison is byte for byte. An empty file gives "", which
        // keeps it distinct from a missing one.
        std::ifstream in(machine.HostPath(path), std::ios::binary);
        if (!in)
            return "<none>";
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Also makes the folders above it, and accepts one that exists.
    void MakeFolder(const char16_t *path) {
        std::filesystem::create_directories(machine.HostPath(path));
    }
    // Also checks that the returned length leaves out the NUL, which holds when the buffer is
    // large enough.
    std::string CurrentDirectory() {
        WCHAR buffer[MAX_PATH];
        DWORD n = GetCurrentDirectoryW(MAX_PATH, buffer);
        EXPECT_EQ(n, static_cast<DWORD>(lstrlenW(buffer)));
        return Utf8(buffer);
    }

    // Holds the disk and the current user. HostPath turns a C: path into the host file behind it.
    winsim::Machine machine;
};

TEST_F(DiskTest, CurrentFolderStartsAtTheRootAndReportsTheSizeItNeeds) {
    EXPECT_EQ(CurrentDirectory(), "C:\\");
    // The '#' is a marker: if it is still there after a failed call, nothing was copied.
    WCHAR buffer[32] = {L'#', 0};
    // Too small (no room for the NUL): the size needed, NUL included, and nothing copied.
    EXPECT_EQ(GetCurrentDirectoryW(0, nullptr), 4u);
    // "C:\" has 3 characters and needs 4 with its NUL. A size of 3 returns 4, a failure; a size of
    // 4 returns 3, the length copied.
    EXPECT_EQ(GetCurrentDirectoryW(3, buffer), 4u);
    EXPECT_EQ(buffer[0], L'#');
    EXPECT_EQ(GetCurrentDirectoryW(4, buffer), 3u);
    EXPECT_EQ(Utf8(buffer), "C:\\");

    MakeFolder(u"C:\\Setup\\Package");
    // Relative to the root, and with a trailing backslash that the reported folder no longer has.
    ASSERT_TRUE(SetCurrentDirectoryW(L"Setup\\Package\\"));
    EXPECT_EQ(CurrentDirectory(), "C:\\Setup\\Package");
    buffer[0] = L'#';
    // "C:\Setup\Package" has 16 characters, so a size of 16 is one short and the answer is 17.
    EXPECT_EQ(GetCurrentDirectoryW(16, buffer), 17u);
    EXPECT_EQ(buffer[0], L'#');
    // Four steps up from a folder two levels deep: the surplus ones stop at the root without an
    // error.
    ASSERT_TRUE(SetCurrentDirectoryW(L"..\\..\\..\\.."));
    EXPECT_EQ(CurrentDirectory(), "C:\\");
}

TEST_F(DiskTest, CurrentFolderRefusesWhatIsNoFolder) {
    MakeFolder(u"C:\\Setup");
    Put(u"C:\\Setup\\kestrel.inf", "inf");
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Setup"));
    // The error tells where the path breaks: file not found when only the last name is missing,
    // path not found when a folder before it or the drive is, and ERROR_DIRECTORY when the name
    // exists but is a file.
    const struct {
        const WCHAR *Path;
        DWORD Error;
    } cases[] = {
        {L"Missing", ERROR_FILE_NOT_FOUND},
        {L"Missing\\Deeper", ERROR_PATH_NOT_FOUND},
        {L"kestrel.inf", ERROR_DIRECTORY},
        {L"D:\\", ERROR_PATH_NOT_FOUND},
    };
    for (const auto &c : cases) {
        SetLastError(0);
        EXPECT_FALSE(SetCurrentDirectoryW(c.Path)) << Utf8(c.Path);
        EXPECT_EQ(GetLastError(), c.Error) << Utf8(c.Path);
        // A refused change leaves the current folder as it was.
        EXPECT_EQ(CurrentDirectory(), "C:\\Setup");
    }
}

TEST_F(DiskTest, FullPathsResolveAgainstTheCurrentFolder) {
    MakeFolder(u"C:\\Setup\\Package");
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Setup\\Package"));
    // The resolution works on the text alone, so most of these paths need not exist.
    // "C:/a//b/./c/../d" shows the steps: slashes become backslashes, the doubled one is merged,
    // "." goes, and ".." removes "c", leaving "C:\a\b\d". "C:drivers" starts from the current
    // folder of C:, while "D:other" starts from the root of D:. Dots and spaces at the end of a
    // name are dropped, and on a network path ".." cannot climb above the share.
    const struct {
        const WCHAR *Path;
        const char *Full;
        const char *FilePart; // null: the path ends with '\'
    } cases[] = {
        {L"kestrel.inf", "C:\\Setup\\Package\\kestrel.inf", "kestrel.inf"},
        {L".\\Plover.sys", "C:\\Setup\\Package\\Plover.sys", "Plover.sys"},
        {L"..\\readme.txt", "C:\\Setup\\readme.txt", "readme.txt"},
        {L"..\\..\\..\\..\\..\\escape.txt", "C:\\escape.txt", "escape.txt"},
        {L"\\Windows\\system32", "C:\\Windows\\system32", "system32"},
        {L"C:drivers\\x.sys", "C:\\Setup\\Package\\drivers\\x.sys", "x.sys"},
        {L"D:other", "D:\\other", "other"},
        {L"C:/a//b/./c/../d", "C:\\a\\b\\d", "d"},
        {L"C:\\a\\b\\", "C:\\a\\b\\", nullptr},
        {L".\\", "C:\\Setup\\Package\\", nullptr},
        {L".", "C:\\Setup\\Package", "Package"},
        {L"C:\\a\\name. .", "C:\\a\\name", "name"},
        {L"C:\\..\\..", "C:\\", nullptr},
        {L"\\\\server\\share\\a\\..\\..\\b", "\\\\server\\share\\b", "b"},
    };
    for (const auto &c : cases) {
        WCHAR buffer[MAX_PATH];
        LPWSTR part = nullptr;
        DWORD n = GetFullPathNameW(c.Path, MAX_PATH, buffer, &part);
        EXPECT_EQ(Utf8(buffer), c.Full) << Utf8(c.Path);
        // On success the returned length leaves out the NUL.
        EXPECT_EQ(n, strlen(c.Full)) << Utf8(c.Path);
        // FilePart points into the buffer at the last name, and is null when the path ends with a
        // backslash. The text "<null>" lets an unexpected null fail the comparison without being
        // dereferenced.
        if (c.FilePart == nullptr)
            EXPECT_EQ(part, nullptr) << Utf8(c.Path);
        else
            EXPECT_EQ(part ? Utf8(part) : "<null>", c.FilePart) << Utf8(c.Path);
    }

    // Too small a buffer: the size needed, NUL included, and the buffer untouched.
    WCHAR small[30] = {L'#', 0};
    LPWSTR part = nullptr;
    // 28 characters. The buffer has 30, but the call is told 28, so it must report 29 and write
    // nothing; told 29, it succeeds and returns 28.
    const DWORD full = static_cast<DWORD>(strlen("C:\\Setup\\Package\\kestrel.inf"));
    EXPECT_EQ(GetFullPathNameW(L"kestrel.inf", full, small, &part), full + 1);
    EXPECT_EQ(small[0], L'#');
    EXPECT_EQ(GetFullPathNameW(L"kestrel.inf", 0, nullptr, nullptr), full + 1);
    EXPECT_EQ(GetFullPathNameW(L"kestrel.inf", full + 1, small, &part), full);
}

TEST_F(DiskTest, SystemFoldersFollowTheBufferRules) {
    WCHAR buffer[MAX_PATH] = {L'#', 0};
    // "C:\Windows\system32" has 19 characters and needs 20 with the NUL, so a size of 19 just
    // fails.
    EXPECT_EQ(GetSystemDirectoryW(buffer, 19), 20u);
    EXPECT_EQ(buffer[0], L'#');
    EXPECT_EQ(GetSystemDirectoryW(buffer, MAX_PATH), 19u);
    EXPECT_EQ(Utf8(buffer), "C:\\Windows\\system32");
    EXPECT_EQ(GetWindowsDirectoryW(buffer, MAX_PATH), 10u);
    EXPECT_EQ(Utf8(buffer), "C:\\Windows");
    // The folder the program is told is the one on the disk.
    WCHAR drivers[MAX_PATH];
    GetSystemDirectoryW(drivers, MAX_PATH);
    // Starts at index 19, on the NUL of the system folder's path, so the text is appended to it.
    lstrcpynW(drivers + 19, L"\\drivers", MAX_PATH - 19);
    // An exact comparison: the folder exists and has no other attribute.
    EXPECT_EQ(GetFileAttributesW(drivers), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

TEST_F(DiskTest, CreationDispositionsAndTheirErrors) {
    // CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file and still set
    // ERROR_ALREADY_EXISTS, which is how a program learns that the file was there. After tells the
    // two apart: the first empties the file, the second keeps "old".
    const struct {
        DWORD Disposition;
        bool Exists;
        bool Opens;
        DWORD Error;
        const char *After; // the file's contents afterwards
    } cases[] = {
        {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<none>"},
        {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
        {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<none>"},
        {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
    };
    for (const auto &c : cases) {
        // Each case starts from a known state, whatever the last one left; removing a file that is
        // absent is no error.
        std::filesystem::remove(machine.HostPath(u"C:\\file.txt"));
        if (c.Exists)
            Put(u"C:\\file.txt", "old");
        // A value that no case expects, so an expected ERROR_SUCCESS proves that the call itself
        // reset the last error.
        SetLastError(12345);
        HANDLE h = CreateFileW(L"C:\\file.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               c.Disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        std::string which = std::to_string(c.Disposition) + (c.Exists ? " exists" : " absent");
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.Opens) << which;
        EXPECT_EQ(GetLastError(), c.Error) << which;
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        }
        EXPECT_EQ(Contents(u"C:\\file.txt"), c.After) << which;
    }

    // A missing folder on the way is another error, whatever the disposition.
    for (DWORD disposition : {CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS}) {
        // The folder is looked up before the disposition matters, so even those that create files
        // do not create folders.
        EXPECT_EQ(CreateFileW(L"C:\\Missing\\file.txt", GENERIC_WRITE, 0, nullptr, disposition, 0,
                              nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND)) << disposition;
    }
    // Truncation needs the right to write.
    Put(u"C:\\file.txt", "old");
    // The refusal comes before the file is touched; the last check of this test finds "old" still
    // in it.
    EXPECT_EQ(CreateFileW(L"C:\\file.txt", GENERIC_READ, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A folder is not opened as a file.
    EXPECT_EQ(CreateFileW(L"C:\\Windows", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Contents(u"C:\\file.txt"), "old");
}

TEST_F(DiskTest, FilesRoundTripThroughTheirPosition) {
    MakeFolder(u"C:\\Setup");
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Setup"));
    HANDLE h = CreateFileW(L"data.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello ", 6, &n, nullptr));
    EXPECT_EQ(n, 6u);
    // Continues at position 6, where the first write stopped, so the file becomes the eleven bytes
    // "hello world".
    ASSERT_TRUE(WriteFile(h, "world", 5, &n, nullptr));
    char buffer[16] = {};
    // The file exists and has data, but this handle was opened for writing only.
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(Contents(u"C:\\Setup\\data.bin"), "hello world");

    // Names are found whatever their case.
    h = CreateFileW(L"C:\\SETUP\\DATA.BIN", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(ReadFile(h, buffer, 5, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "hello");
    // Asks for 16 bytes from position 5 and gets the 6 that remain.
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), " world");
    // At the end a synchronous read succeeds with nothing.
    n = 99;
    // n is written even at the end of the file, where it becomes 0; a program tells the end by
    // this count and not by an error.
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // An OVERLAPPED names the offset; on a synchronous handle the position follows it.
    OVERLAPPED at{};
    // Reads three bytes at offset 6, "wor", and leaves the position at 9, so the next plain read
    // returns the last two, "ld".
    at.Offset = 6;
    ASSERT_TRUE(ReadFile(h, buffer, 3, &n, &at));
    EXPECT_EQ(std::string(buffer, n), "wor");
    // InternalHigh holds the number of bytes transferred.
    EXPECT_EQ(at.InternalHigh, 3u);
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "ld");
    ASSERT_TRUE(CloseHandle(h));

    // Names beyond ASCII reach the host as UTF-8.
    h = CreateFileW(L"設定.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(h));
    // The relative name was resolved against C:\Setup, so the host file lies in the sandbox's
    // Setup folder.
    EXPECT_TRUE(std::filesystem::exists(machine.SandboxRoot() / "Setup" / "設定.txt"));
}

TEST_F(DiskTest, SharingModesDecideSecondOpens) {
    Put(u"C:\\shared.txt", "text");
    // The disposition is fixed, so the cases differ only in access and sharing. A second open must
    // satisfy both sides: its access must be shared by the handles already open, and its share
    // mode must allow their access.
    auto open = [](DWORD access, DWORD share) {
        return CreateFileW(L"C:\\shared.txt", access, share, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    HANDLE reader = open(GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    HANDLE second = open(GENERIC_READ, FILE_SHARE_READ);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    // Closed, so that reader alone causes the violations that follow.
    CloseHandle(second);
    // The reader shares no writing, and a new open that shares no reading excludes the reader.
    EXPECT_EQ(open(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Here the reader would permit the access; it is the new handle's share mode of 0 that
    // conflicts with the reader.
    EXPECT_EQ(open(GENERIC_READ, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Deleting needs every open handle to share deletion, and reader shares only reading. After it
    // is closed the same call succeeds.
    EXPECT_FALSE(DeleteFileW(L"C:\\shared.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Copying reads with others reading: allowed.
    EXPECT_TRUE(CopyFileW(L"C:\\shared.txt", L"C:\\copy.txt", TRUE));
    ASSERT_TRUE(CloseHandle(reader));
    EXPECT_TRUE(DeleteFileW(L"C:\\shared.txt"));

    // A file copied onto itself would be read and written at once.
    EXPECT_FALSE(CopyFileW(L"C:\\copy.txt", L"C:\\COPY.TXT", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(Contents(u"C:\\copy.txt"), "text");
}

TEST_F(DiskTest, AttributesCopiesDeletionsAndFolders) {
    MakeFolder(u"C:\\Setup");
    Put(u"C:\\Setup\\Plover.sys", "driver image");
    // A file used as a folder, "Plover.sys\x", counts as a missing path and not a missing file. A
    // wildcard is refused as a name and is not searched for.
    const struct {
        const WCHAR *Path;
        DWORD Attributes;
        DWORD Error;
    } attributes[] = {
        {L"C:\\", FILE_ATTRIBUTE_DIRECTORY, 0},
        {L"c:\\setup", FILE_ATTRIBUTE_DIRECTORY, 0},
        {L"C:\\Setup\\Plover.sys", FILE_ATTRIBUTE_ARCHIVE, 0},
        {L"C:\\Setup\\Missing.sys", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
        {L"C:\\Missing\\Plover.sys", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        {L"C:\\Setup\\Plover.sys\\x", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        {L"D:\\Plover.sys", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        {L"C:\\Setup\\*.sys", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
    };
    for (const auto &a : attributes) {
        // The calls that succeed leave the last error alone, so it has to be zero before each.
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesW(a.Path), a.Attributes) << Utf8(a.Path);
        EXPECT_EQ(GetLastError(), a.Error) << Utf8(a.Path);
    }

    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Setup"));
    // TRUE means fail if the target exists; here it does not yet, so the copy is made.
    EXPECT_TRUE(CopyFileW(L".\\Plover.sys", L"C:\\Plover.bak", TRUE));
    EXPECT_EQ(Contents(u"C:\\Plover.bak"), "driver image");
    // The source now differs from the copy, so an unwanted overwrite in the next call would show
    // in Plover.bak.
    Put(u"C:\\Setup\\Plover.sys", "newer image");
    EXPECT_FALSE(CopyFileW(L".\\Plover.sys", L"C:\\Plover.bak", TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(Contents(u"C:\\Plover.bak"), "driver image");
    // With FALSE the existing target is replaced.
    EXPECT_TRUE(CopyFileW(L".\\Plover.sys", L"C:\\Plover.bak", FALSE));
    EXPECT_EQ(Contents(u"C:\\Plover.bak"), "newer image");
    EXPECT_FALSE(CopyFileW(L".\\Kestrel.sys", L"C:\\Kestrel.sys", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The source exists; the error is about the target's folder, which a copy does not create.
    EXPECT_FALSE(CopyFileW(L".\\Plover.sys", L"C:\\Missing\\Plover.sys", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // The target must be a file name; naming a folder does not copy into it.
    EXPECT_FALSE(CopyFileW(L".\\Plover.sys", L"C:\\Setup", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    EXPECT_TRUE(DeleteFileW(L"C:\\Plover.bak"));
    EXPECT_EQ(Contents(u"C:\\Plover.bak"), "<none>");
    // The second deletion of the same name fails, as the first one was complete.
    EXPECT_FALSE(DeleteFileW(L"C:\\Plover.bak"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(DeleteFileW(L"C:\\Missing\\Plover.bak"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // DeleteFileW removes files only, so an existing folder is refused and not reported as
    // missing.
    EXPECT_FALSE(DeleteFileW(L"C:\\Setup"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // Relative to C:\Setup, as the next check of the full path confirms.
    EXPECT_TRUE(CreateDirectoryW(L"Logs", nullptr));
    EXPECT_EQ(GetFileAttributesW(L"C:\\Setup\\Logs"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_FALSE(CreateDirectoryW(L"Logs", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Only the last folder of a path is created; a missing one above it is an error.
    EXPECT_FALSE(CreateDirectoryW(L"Missing\\Logs", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(DiskTest, OnlyAnElevatedAdministratorChangesTheSystemFolder) {
    MakeFolder(u"C:\\Setup");
    Put(u"C:\\Setup\\Plover.sys", "image");
    // Put writes from the host side, so the current user's rights play no part in preparing the
    // system folder.
    Put(u"C:\\Windows\\System32\\drivers\\Kestrel.sys", "bus image");
    const WCHAR *target = L"C:\\Windows\\system32\\drivers\\Plover.sys";
    // The elevated administrator comes last because only that user's calls change anything: the
    // copy and the Temp folder do not exist for the others, and Kestrel.sys is still there for
    // them to try to delete.
    for (auto user : {winsim::UserKind::StandardUser, winsim::UserKind::AdministratorUnelevated,
                      winsim::UserKind::AdministratorElevated}) {
        machine.SetUser(user);
        bool elevated = user == winsim::UserKind::AdministratorElevated;
        DWORD expected = elevated ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
        int kind = static_cast<int>(user);
        // Reading is everyone's right.
        HANDLE h = CreateFileW(L"C:\\Windows\\System32\\drivers\\Kestrel.sys", GENERIC_READ,
                               FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << kind;
        CloseHandle(h);
        // The same file that was just opened for reading, so the refusal depends on the access
        // asked for and not on the path.
        h = CreateFileW(L"C:\\Windows\\System32\\drivers\\Kestrel.sys", GENERIC_WRITE, 0, nullptr,
                        OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, elevated) << kind;
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        else
            EXPECT_EQ(GetLastError(), expected) << kind;

        // Cleared so that the elevated user's successful copy compares equal to ERROR_SUCCESS.
        SetLastError(0);
        EXPECT_EQ(CopyFileW(L"C:\\Setup\\Plover.sys", target, FALSE), elevated) << kind;
        EXPECT_EQ(GetLastError(), expected) << kind;
        // Creating a folder needs the right to write in C:\Windows itself, not only in its drivers
        // folder.
        EXPECT_EQ(CreateDirectoryW(L"C:\\Windows\\Temp", nullptr), elevated) << kind;
        if (!elevated) {
            EXPECT_EQ(GetLastError(), expected) << kind;
            EXPECT_FALSE(DeleteFileW(L"C:\\Windows\\System32\\drivers\\Kestrel.sys")) << kind;
            EXPECT_EQ(GetLastError(), expected) << kind;
        }
        // Elsewhere every user may write.
        EXPECT_TRUE(CopyFileW(L"C:\\Setup\\Plover.sys", L"C:\\Setup\\Plover.bak", FALSE)) << kind;
    }
    // Written by the elevated pass through "system32" and found here under "System32".
    EXPECT_EQ(Contents(u"C:\\Windows\\System32\\drivers\\Plover.sys"), "image");
    // The loop ended with the elevated administrator as the user, so this deletion is allowed.
    EXPECT_TRUE(DeleteFileW(L"C:\\Windows\\System32\\drivers\\Kestrel.sys"));
}

// Windows matches file names by upcasing each unit, letters beyond ASCII included; a letter with
// no single capital (ß) matches only itself.
TEST_F(DiskTest, FileNamesMatchWithoutCaseBeyondAsciiAsWindowsUpcasesThem) {
    MakeFolder(u"C:\\Caf\u00e9");
    Put(u"C:\\Caf\u00e9\\\u03a3\u03b7\u03bc\u03b5\u03af\u03c9\u03c3\u03b7.txt", "note");
    // Differs from the stored name in the folder's last letter, the first Greek letter and the
    // extension, so matching that handled only ASCII would not find it.
    HANDLE file =
        CreateFileW(L"C:\\CAF\u00c9\\\u03c3\u03b7\u03bc\u03b5\u03af\u03c9\u03c3\u03b7.TXT",
                    GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char buffer[8];
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "note");
    EXPECT_TRUE(CloseHandle(file));

    Put(u"C:\\stra\u00dfe.txt", "x");
    // The other letters match in capitals, and ß matches itself.
    EXPECT_NE(GetFileAttributesW(L"C:\\STRA\u00dfE.TXT"), INVALID_FILE_ATTRIBUTES);
    // "SS" is two units and ß one, so a match by single units cannot make them equal.
    EXPECT_EQ(GetFileAttributesW(L"C:\\STRASSE.TXT"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(DiskTest, PathsNeverLeaveTheSandbox) {
    MakeFolder(u"C:\\Setup");
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Setup"));
    // The host's /tmp exists; above the drive's root there is nothing but the root.
    for (const WCHAR *path : {L"..\\..\\..\\..\\..\\..\\tmp", L"C:\\..\\..\\..\\tmp",
                              L"\\\\?\\C:\\..\\..\\tmp", L"C:/../../../tmp"}) {
        SetLastError(0);
        // C:\tmp does not exist yet, so not found is right. A path that reached the host's folder
        // would return attributes.
        EXPECT_EQ(GetFileAttributesW(path), INVALID_FILE_ATTRIBUTES) << Utf8(path);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << Utf8(path);
        // CREATE_NEW fails on an existing name, so success also shows that the target is a new
        // file.
        HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << Utf8(path);
        CloseHandle(h);
        // The file is at the drive's root, whichever form of the path created it.
        EXPECT_EQ(GetFileAttributesW(L"C:\\tmp"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
        // Removed so that the next form finds C:\tmp missing again.
        ASSERT_TRUE(DeleteFileW(L"C:\\tmp"));
    }
    // The current folder is held at the root in the same way: three steps up from C:\Setup, where
    // one is enough.
    ASSERT_TRUE(SetCurrentDirectoryW(L"..\\..\\.."));
    EXPECT_EQ(CurrentDirectory(), "C:\\");
    // A network path is no way out either.
    EXPECT_EQ(GetFileAttributesW(L"\\\\host\\share\\x"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
}

TEST_F(DiskTest, PortNamesStayDevices) {
    // A bare port name opens the device of that name, never a file on the disk.
    EXPECT_EQ(
        CreateFileW(L"COM9", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The current folder is C:\, where CREATE_ALWAYS would have left a file had the name been
    // taken for one.
    EXPECT_EQ(GetFileAttributesW(L"C:\\COM9"), INVALID_FILE_ATTRIBUTES);
}

} // namespace
