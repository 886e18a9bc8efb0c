// Programs as processes, the shell's start of a program, message boxes answered by the scripted
// desktop, the foreground lock and the end of the session, with the control panel stand-in
// (Plover.exe) as the program.
#include <machine/machine.h>
#include <privileges.h>
#include <wide.h>

#include <gtest/gtest.h>

namespace {

class ProgramsTest : public testing::Test {
protected:
    winsim::Machine machine;
    winsim::Desktop &desktop = machine.Desktop();

    void SetUp() override {
        CreateDirectoryW(L"C:\\Wrenlink", nullptr);
        CreateDirectoryW(L"C:\\Wrenlink\\bin", nullptr);
        machine.InstallControlPanel(u"C:\\Wrenlink\\bin\\Plover.exe");
    }

    // Waits for the desktop to settle first, so that a program just started has had time to make
    // its window. Returns null if no window of that class is found; callers check.
    HWND Panel() {
        EXPECT_TRUE(desktop.WaitIdle());
        auto panel = desktop.Find(u"PloverAppClass");
        return panel ? panel->Handle : nullptr;
    }
};

TEST_F(ProgramsTest,
       ShellExecuteResolvesARelativeFileFromTheCurrentFolderAndStartsItInTheGivenOne) {
    SetCurrentDirectoryW(L"C:\\Wrenlink\\bin");
    // The file is resolved from the current folder. The start folder is taken from the same place:
    // one up from C:\Wrenlink\bin gives C:\Wrenlink, the folder the program reports.
    HINSTANCE result =
        ShellExecuteW(nullptr, L"open", L".\\Plover.exe", L"", L"..\\", SW_SHOWNORMAL);
    // ShellExecuteW returns a number in the form of a handle: above 32 means success, and 32 or
    // less is an error code.
    EXPECT_GT(reinterpret_cast<INT_PTR>(result), 32);
    HWND panel = Panel();
    ASSERT_NE(panel, nullptr);
    auto programs = desktop.Programs();
    ASSERT_EQ(programs.size(), 1u);
    EXPECT_EQ(Utf8(programs[0].Image), "C:\\Wrenlink\\bin\\Plover.exe");
    EXPECT_EQ(Utf8(programs[0].CurrentFolder), "C:\\Wrenlink");
    EXPECT_EQ(Utf8(programs[0].CommandLine), "\"C:\\Wrenlink\\bin\\Plover.exe\"");
    // Started by the person at the machine, it came to the foreground.
    EXPECT_EQ(GetForegroundWindow(), panel);
    ASSERT_TRUE(desktop.Close(panel));
    EXPECT_EQ(desktop.WaitForExit(programs[0].Id), 0u);
    EXPECT_FALSE(IsWindow(panel));
    SetCurrentDirectoryW(L"C:\\");
}

TEST_F(ProgramsTest, ShellExecuteReportsWhatCannotStartWithTheShellsCodes) {
    // The missing part decides the code: a file missing from an existing folder gives SE_ERR_FNF,
    // a missing folder gives SE_ERR_PNF. The last row has a good program and fails only through
    // its start folder.
    struct Case {
        const wchar_t *File;
        const wchar_t *Folder;
        INT_PTR Code;
    } cases[] = {
        {L"C:\\Wrenlink\\bin\\Missing.exe", nullptr, SE_ERR_FNF},
        {L"C:\\Nowhere\\Plover.exe", nullptr, SE_ERR_PNF},
        {L".\\Plover.exe", nullptr, SE_ERR_FNF}, // the current folder is C:\ .
        {L"C:\\Wrenlink\\bin\\Plover.exe", L"C:\\Nowhere", SE_ERR_PNF},
    };
    for (const Case &c : cases)
        EXPECT_EQ(reinterpret_cast<INT_PTR>(
                      ShellExecuteW(nullptr, L"open", c.File, nullptr, c.Folder, SW_SHOW)),
                  c.Code)
            << Utf8(c.File);
    // Two bytes are enough to be found as a file but far too few for an executable's headers, so
    // the failure is one of format and not of search.
    HANDLE file = CreateFileW(L"C:\\Wrenlink\\bin\\Broken.exe", GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, 0, nullptr);
    DWORD written;
    WriteFile(file, "MZ", 2, &written, nullptr);
    CloseHandle(file);
    EXPECT_EQ(reinterpret_cast<INT_PTR>(ShellExecuteW(
                  nullptr, nullptr, L"C:\\Wrenlink\\bin\\Broken.exe", nullptr, nullptr, SW_SHOW)),
              INT_PTR(ERROR_BAD_FORMAT));
    EXPECT_TRUE(desktop.Programs().empty());
}

TEST_F(ProgramsTest, CreateProcessGivesAProcessHandleThatIsSignalledWithTheExitCode) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // An array and not a literal, because CreateProcessW may write to its command line. The name
    // has no extension, so .exe is added in the search.
    wchar_t commandLine[] = L"C:\\Wrenlink\\bin\\Plover /x \"a b\"";
    ASSERT_TRUE(CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, DWORD(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), DWORD(WAIT_TIMEOUT));
    HWND panel = Panel();
    ASSERT_NE(panel, nullptr);
    DWORD owner = 0;
    GetWindowThreadProcessId(panel, &owner);
    EXPECT_EQ(owner, pi.dwProcessId);
    desktop.Close(panel);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), DWORD(WAIT_OBJECT_0));
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

TEST_F(ProgramsTest, CommandLineToArgvSplitsAsWindowsDoes) {
    // In the third line, three backslashes and a quote give one backslash and a literal quote, so
    // a\"b. Two backslashes and a quote give one backslash and open a quoted part, so c\d e stays
    // one argument. In the fourth, a backslash before no quote stays as it is and an empty pair of
    // quotes gives an empty argument.
    struct Case {
        const wchar_t *Line;
        std::vector<std::string> Args;
    } cases[] = {
        {L"Setup.exe /Enable /Install", {"Setup.exe", "/Enable", "/Install"}},
        {L"\"C:\\a b\\Setup.exe\" \"two words\"", {"C:\\a b\\Setup.exe", "two words"}},
        {L"x a\\\\\\\"b c\\\\\"d e\"", {"x", "a\\\"b", "c\\d e"}},
        {L"x a\\b \"\"", {"x", "a\\b", ""}},
    };
    for (const Case &c : cases) {
        int count = 0;
        LPWSTR *argv = CommandLineToArgvW(c.Line, &count);
        ASSERT_NE(argv, nullptr);
        std::vector<std::string> got;
        for (int i = 0; i < count; ++i)
            got.push_back(Utf8(argv[i]));
        EXPECT_EQ(got, c.Args) << Utf8(c.Line);
        LocalFree(argv);
    }
}

TEST_F(ProgramsTest, MessageBoxesTakeQueuedAnswersByTextOrInOrderAndAreTranscribed) {
    // Queued first but tied to the second box's text, so the first box passes it over and takes
    // the plain IDOK.
    desktop.Answer(u"二番目", IDNO);
    desktop.Answer(IDOK);
    EXPECT_EQ(MessageBoxW(nullptr, L"一番目", L"Setup", MB_OK | MB_ICONHAND), IDOK);
    EXPECT_EQ(MessageBoxW(nullptr, L"二番目", L"Setup", MB_YESNO), IDNO);
    EXPECT_EQ(desktop.QueuedAnswers(), 0u);
    auto boxes = desktop.TakeBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(Utf8(boxes[0].Caption), "Setup");
    EXPECT_EQ(boxes[0].Icon, "error");
    EXPECT_EQ(boxes[0].Buttons, std::vector<int>{IDOK});
    EXPECT_EQ(boxes[1].Buttons, (std::vector<int>{IDYES, IDNO}));
    EXPECT_EQ(boxes[1].Icon, "");
    EXPECT_EQ(boxes[1].Answer, IDNO);
    // Without a caption the box is titled "Error" in the user's language.
    desktop.Answer(IDOK);
    MessageBoxW(nullptr, L"x", nullptr, MB_OK);
    // Index 0 is the new box, because the earlier TakeBoxes emptied the list.
    EXPECT_EQ(Utf8(desktop.TakeBoxes()[0].Caption), "エラー");
}

TEST_F(ProgramsTest, ABoxWithNoAnswerQueuedStopsTheMachineNamingTheBoxInsteadOfHanging) {
    desktop.Answer(u"別の質問", IDYES); // fits no box shown here
    // EXPECT_DEATH runs the call in a child process and matches its error output against the
    // pattern, so this process goes on.
    EXPECT_DEATH(MessageBoxW(nullptr, L"続けますか？", L"Setup", MB_YESNO),
                 "WINSIM_UNANSWERED_MESSAGE_BOX.*\"Setup\": \"続けますか？\"");
    desktop.ClearAnswers();
}

TEST_F(ProgramsTest, ARestartRequestReachesRunningProgramsWithQueryEndSessionAndEndsThem) {
    uint32_t id = machine.RunProgram(u"C:\\Wrenlink\\bin\\Plover.exe", u"");
    // The window must exist before the request, as the end of a session is asked of a program
    // through its windows.
    ASSERT_NE(Panel(), nullptr);
    // ExitWindowsEx fails unless the caller's token has this privilege enabled.
    ASSERT_TRUE(EnableOwnPrivilege(L"SeShutdownPrivilege"));
    ASSERT_TRUE(ExitWindowsEx(EWX_REBOOT, SHTDN_REASON_MAJOR_APPLICATION));
    // The stand-in agrees to end the session, and ends with it.
    EXPECT_TRUE(desktop.WaitForExit(id).has_value());
    EXPECT_EQ(machine.RestartRequests().size(), 1u);
}

TEST_F(ProgramsTest, TheForegroundLockKeepsABackgroundProgramFromTakingTheForeground) {
    uint32_t first = machine.RunProgram(u"C:\\Wrenlink\\bin\\Plover.exe", u"");
    HWND panel = Panel();
    ASSERT_NE(panel, nullptr);
    // The host program's window, made after the person clicked into the panel, stays behind.
    ASSERT_TRUE(desktop.Command(panel, SC_MINIMIZE));
    EXPECT_TRUE(IsIconic(panel));
    // Minimising the foreground window leaves no window in the foreground, so the restore is what
    // brings the panel back.
    EXPECT_EQ(GetForegroundWindow(), nullptr);
    ASSERT_TRUE(desktop.Command(panel, SC_RESTORE));
    EXPECT_EQ(GetForegroundWindow(), panel);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = L"Background";
    RegisterClassExW(&wc);
    HWND mine = CreateWindowExW(0, L"Background", L"b", WS_OVERLAPPED, 0, 0, 10, 10, nullptr,
                                nullptr, nullptr, nullptr);
    // The calling program is not in the foreground, and the person's last input went to the panel,
    // so the request is refused and the panel stays.
    EXPECT_FALSE(SetForegroundWindow(mine));
    EXPECT_EQ(GetForegroundWindow(), panel);
    DestroyWindow(mine);
    desktop.Close(panel);
    EXPECT_TRUE(desktop.WaitForExit(first).has_value());
}

} // namespace
