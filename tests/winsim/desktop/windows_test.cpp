// Windows, dialogs, controls, menus and the message queue, through the Win32 calls of a program
// (the test's own thread is its user-interface thread).
#include "desktop_resource.h"

#include <machine/machine.h>
#include <wide.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Shared by every dialog that uses RecordingProc, so a test that checks the contents clears it
// before it creates its dialog.
std::vector<UINT> g_seen; // messages a dialog procedure received, in order
// Holds the wParam of WM_INITDIALOG, the control that is about to get the default focus. It is
// kept here because the message has been handled by the time the test can check it.
HWND g_focusAtInit = nullptr;

// Records the listed messages and no others, so that unrelated traffic cannot shift the positions
// that the first test checks.
INT_PTR CALLBACK RecordingProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_SETFONT || message == WM_INITDIALOG || message == WM_SHOWWINDOW ||
        message == WM_ACTIVATE || message == WM_COMMAND || message == WM_CREATE)
        g_seen.push_back(message);
    if (message == WM_INITDIALOG) {
        g_focusAtInit = reinterpret_cast<HWND>(wParam);
        // The controls exist by now.
        EXPECT_NE(GetDlgItem(dialog, IDOK), nullptr);
        // TRUE lets the dialog manager move the focus to the control named in wParam. With FALSE
        // the focus would stay where the procedure had put it, and the GetFocus check of the first
        // test would not hold.
        return TRUE;
    }
    // The low word of wParam is the control's identifier; the notification code in the high word
    // is not looked at. The 7 given to EndDialog is what DialogBoxParamW returns in the modal
    // test.
    if (message == WM_COMMAND && LOWORD(wParam) == IDOK) {
        EndDialog(dialog, 7);
        return TRUE;
    }
    return FALSE;
}

// Returns the text as UTF-8 so that it compares with the narrow literals of the tests. At most 255
// characters fit beside the terminator; longer text is cut.
std::string TextOf(HWND window) {
    wchar_t buffer[256];
    GetWindowTextW(window, buffer, 256);
    return Utf8(buffer);
}

class WindowsTest : public testing::Test {
protected:
    // The framework builds a new fixture for each test, so each test runs against a machine of its
    // own, which exists before the test body starts.
    winsim::Machine machine;
    // The running executable, whose resources supply the dialog template, the menu and the icon.
    HINSTANCE self = GetModuleHandleW(nullptr);
};

TEST_F(WindowsTest, ADialogGetsSetFontThenInitDialogAfterItsControlsAndFocusesTheFirstTabStop) {
    g_seen.clear();
    HWND dialog = CreateDialogParamW(self, MAKEINTRESOURCEW(IDD_FORM), nullptr, RecordingProc, 0);
    ASSERT_NE(dialog, nullptr);
    // Asserted rather than expected, because the next lines index the first two entries.
    ASSERT_GE(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0], UINT(WM_SETFONT));
    EXPECT_EQ(g_seen[1], UINT(WM_INITDIALOG));
    // The first tab stop is the edit control (the icon, the group box and the text take none).
    EXPECT_EQ(g_focusAtInit, GetDlgItem(dialog, IDC_NAME));
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDC_NAME));
    // Created without WS_VISIBLE, a modeless dialog stays hidden.
    EXPECT_FALSE(IsWindowVisible(dialog));
    EXPECT_EQ(TextOf(dialog), "設定");
    EXPECT_EQ(TextOf(GetDlgItem(dialog, IDC_APPLY)), "適用(&A)");
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_APPLY)));
    // One comparison checks three bits: the log must be multi-line and read-only, and WS_VISIBLE
    // must be clear, which makes it a hidden control for the tab order below.
    EXPECT_EQ(GetWindowLongW(GetDlgItem(dialog, IDC_LOG), GWL_STYLE) &
                  (ES_MULTILINE | ES_READONLY | WS_VISIBLE),
              ES_MULTILINE | ES_READONLY);
    // The tab order follows the template and skips disabled and hidden controls.
    HWND name = GetDlgItem(dialog, IDC_NAME);
    EXPECT_EQ(GetNextDlgTabItem(dialog, name, FALSE), GetDlgItem(dialog, IDC_ENABLE));
    EXPECT_EQ(GetNextDlgTabItem(dialog, GetDlgItem(dialog, IDC_ENABLE), FALSE),
              GetDlgItem(dialog, IDOK));
    // The order is a ring of three: name, check box, OK, and back to name. Passing TRUE walks it
    // backwards, so the step from name wraps round to OK.
    EXPECT_EQ(GetNextDlgTabItem(dialog, GetDlgItem(dialog, IDOK), FALSE), name);
    EXPECT_EQ(GetNextDlgTabItem(dialog, name, TRUE), GetDlgItem(dialog, IDOK));
    EXPECT_TRUE(DestroyWindow(dialog));
    EXPECT_FALSE(IsWindow(dialog));
}

TEST_F(WindowsTest, ControlsKeepTextChecksAndEnabledStateAsWindowsDoes) {
    HWND dialog = CreateDialogParamW(self, MAKEINTRESOURCEW(IDD_FORM), nullptr, RecordingProc, 0);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(SetDlgItemTextW(dialog, IDC_NAME, L"ポート 1"));
    wchar_t buffer[8];
    // The text is cut to the buffer and still terminated.
    EXPECT_EQ(GetDlgItemTextW(dialog, IDC_NAME, buffer, 4), 3u);
    EXPECT_EQ(Utf8(buffer), "ポート");
    EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_ENABLE), UINT(BST_UNCHECKED));
    EXPECT_TRUE(CheckDlgButton(dialog, IDC_ENABLE, BST_CHECKED));
    EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_ENABLE), UINT(BST_CHECKED));
    // A two-state box takes BST_INDETERMINATE as checked; a click toggles an automatic one.
    CheckDlgButton(dialog, IDC_ENABLE, BST_INDETERMINATE);
    EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_ENABLE), UINT(BST_CHECKED));
    SendDlgItemMessageW(dialog, IDC_ENABLE, BM_CLICK, 0, 0);
    EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_ENABLE), UINT(BST_UNCHECKED));
    // EnableWindow returns whether the window was disabled; disabling takes the focus away.
    HWND name = GetDlgItem(dialog, IDC_NAME);
    // The focus is set here so that its loss after the disabling shows: the control must have held
    // it first.
    SetFocus(name);
    // The results for an enabled control are FALSE, then TRUE because the first call disabled it,
    // then TRUE again when it is enabled. The return value tells the earlier state and not
    // success.
    EXPECT_FALSE(EnableWindow(name, FALSE));
    EXPECT_TRUE(EnableWindow(name, FALSE));
    EXPECT_EQ(GetFocus(), nullptr);
    EXPECT_TRUE(EnableWindow(name, TRUE));
    EXPECT_EQ(GetDlgItem(dialog, 4242), nullptr);
    // Read straight after the failed lookup, since a later call may overwrite the thread's last
    // error.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CONTROL_ID_NOT_FOUND));
    DestroyWindow(dialog);
}

TEST_F(WindowsTest, AModalDialogDisablesItsOwnerAndReturnsWhatEndDialogGave) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = self;
    wc.lpszClassName = L"OwnerClass";
    ASSERT_TRUE(RegisterClassExW(&wc));
    // A class is identified by its name together with its module, so repeating the same
    // registration must fail.
    EXPECT_FALSE(RegisterClassExW(&wc));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_ALREADY_EXISTS));
    HWND owner = CreateWindowExW(0, L"OwnerClass", L"owner", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200,
                                 nullptr, nullptr, self, nullptr);
    ASSERT_NE(owner, nullptr);
    // C++ allows no function definition inside another function, so the dialog procedure is a
    // static member of a local struct.
    struct Check {
        static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
            if (message == WM_INITDIALOG) {
                // While the dialog runs, its owner takes no input.
                EXPECT_FALSE(IsWindowEnabled(reinterpret_cast<HWND>(lParam)));
                // Posted and not sent: the click waits in the queue until the dialog's own message
                // loop runs. It then becomes a WM_COMMAND for IDOK, which RecordingProc answers
                // with EndDialog, and that lets DialogBoxParamW return.
                PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
                return TRUE;
            }
            // WM_INITDIALOG has returned above, so RecordingProc does not see it for this dialog
            // and g_seen does not contain it.
            return RecordingProc(dialog, message, wParam, lParam);
        }
    };
    g_seen.clear();
    EXPECT_EQ(DialogBoxParamW(self, MAKEINTRESOURCEW(IDD_FORM), owner, Check::Proc,
                              reinterpret_cast<LPARAM>(owner)),
              7);
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_NE(std::find(g_seen.begin(), g_seen.end(), UINT(WM_COMMAND)), g_seen.end());
    DestroyWindow(owner);
    // A class can be unregistered only when no window of it is left, so the owner is destroyed
    // first.
    EXPECT_TRUE(UnregisterClassW(L"OwnerClass", self));
}

TEST_F(WindowsTest, SendMessageToAnotherThreadsWindowRunsInThatThreadAndWaitsForTheResult) {
    struct Owner {
        static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
            // The answer is the identifier of the thread that runs the procedure, which lets the
            // sender tell where its message was handled.
            if (message == WM_APP)
                return GetCurrentThreadId();
            if (message == WM_DESTROY)
                PostQuitMessage(5);
            return DefWindowProcW(window, message, wParam, lParam);
        }
        // A window belongs to the thread that creates it, so registration, creation and the
        // message loop all happen in here.
        static DWORD WINAPI Thread(LPVOID) {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = Proc;
            wc.lpszClassName = L"ThreadClass";
            RegisterClassExW(&wc);
            CreateWindowExW(0, L"ThreadClass", L"t", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                            nullptr, nullptr);
            MSG msg;
            // A message sent from another thread is handed to the procedure inside GetMessageW and
            // never comes out in msg. The loop ends when WM_QUIT makes the call return 0, and
            // wParam then holds the 5 given to PostQuitMessage.
            while (GetMessageW(&msg, nullptr, 0, 0))
                DispatchMessageW(&msg);
            UnregisterClassW(L"ThreadClass", nullptr);
            return static_cast<DWORD>(msg.wParam);
        }
    };
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, Owner::Thread, nullptr, 0, &threadId);
    ASSERT_NE(thread, nullptr);
    HWND window;
    // The new thread may not have created its window when CreateThread returns, so the lookup by
    // class name is repeated until it succeeds.
    while ((window = FindWindowW(L"ThreadClass", nullptr)) == nullptr)
        Sleep(1);
    EXPECT_EQ(static_cast<DWORD>(SendMessageW(window, WM_APP, 0, 0)), threadId);
    DWORD process = 0;
    EXPECT_EQ(GetWindowThreadProcessId(window, &process), threadId);
    EXPECT_EQ(process, GetCurrentProcessId());
    // Only the owner thread destroys its window; WM_CLOSE sent to it does.
    EXPECT_FALSE(DestroyWindow(window));
    // DefWindowProcW answers WM_CLOSE by destroying the window in the owner thread. WM_DESTROY
    // then posts the quit message with 5, the loop ends, and 5 becomes the thread's exit code.
    SendMessageW(window, WM_CLOSE, 0, 0);
    // The wait comes before the exit code is read, because a thread that still runs has no final
    // code yet.
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 5u);
    CloseHandle(thread);
}

TEST_F(WindowsTest, PostedMessagesComeInOrderAndWmQuitEndsGetMessage) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = L"QueueClass";
    RegisterClassExW(&wc);
    HWND window = CreateWindowExW(0, L"QueueClass", nullptr, WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  nullptr, nullptr);
    PostMessageW(window, WM_APP + 1, 1, 0);
    PostMessageW(window, WM_APP + 2, 2, 0);
    // Requested before either posted message has been fetched, which shows below that the quit
    // message does not overtake them.
    PostQuitMessage(3);
    MSG msg;
    // PM_NOREMOVE leaves the message in the queue, so the following GetMessageW must return the
    // same one.
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, UINT(WM_APP + 1));
    EXPECT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, UINT(WM_APP + 1));
    EXPECT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.wParam, WPARAM(2));
    // WM_QUIT comes after every posted message.
    EXPECT_FALSE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, UINT(WM_QUIT));
    EXPECT_EQ(msg.wParam, WPARAM(3));
    // The quit message is delivered once; after it the queue is empty.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(window);
}

TEST_F(WindowsTest, MenusLoadFromResourcesAndTheSystemMenuLosesItemsByCommand) {
    HMENU menu = LoadMenuW(self, MAKEINTRESOURCEW(IDR_MENU));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(GetMenuItemCount(menu), 2);
    HMENU file = GetSubMenu(menu, 0);
    EXPECT_EQ(GetMenuItemID(file, 0), UINT(ID_FILE_QUIT));
    wchar_t text[32];
    // A search by command also looks into submenus, so the handle of the menu bar is enough to
    // find the item.
    GetMenuStringW(menu, ID_FILE_QUIT, text, 32, MF_BYCOMMAND);
    EXPECT_EQ(Utf8(text), "終了(&X)");
    // EnableMenuItem returns the previous state, or -1 for an item that is not there.
    EXPECT_EQ(EnableMenuItem(menu, ID_HELP_ABOUT, MF_ENABLED), BOOL(MF_GRAYED));
    EXPECT_EQ(EnableMenuItem(menu, ID_HELP_ABOUT, MF_GRAYED), BOOL(MF_ENABLED));
    EXPECT_EQ(EnableMenuItem(menu, 99, MF_GRAYED), -1);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = L"MenuClass";
    RegisterClassExW(&wc);
    // Giving the menu to the window ties their lifetimes: destroying the frame also destroys the
    // menu, and the count of -1 at the end shows that the handle has become invalid.
    HWND frame = CreateWindowExW(0, L"MenuClass", L"frame", WS_CAPTION | WS_SYSMENU, 0, 0, 300, 200,
                                 nullptr, menu, nullptr, nullptr);
    EXPECT_EQ(GetMenu(frame), menu);
    HMENU system = GetSystemMenu(frame, FALSE);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(GetMenuItemCount(system), 7);
    // Five of the seven items go, which leaves move and close. The streamed command names the item
    // if a deletion fails.
    for (UINT command : {SC_SEPARATOR, SC_RESTORE, SC_MAXIMIZE, SC_MINIMIZE, SC_SIZE})
        EXPECT_TRUE(DeleteMenu(system, command, MF_BYCOMMAND)) << command;
    EXPECT_EQ(GetMenuItemCount(system), 2);
    EXPECT_EQ(GetMenuItemID(system, 0), UINT(SC_MOVE));
    EXPECT_EQ(GetMenuItemID(system, 1), UINT(SC_CLOSE));
    EXPECT_FALSE(DeleteMenu(system, SC_SIZE, MF_BYCOMMAND));
    // Reads the window as the simulated desktop holds it, so that the effect of the Win32 calls is
    // checked from the other side as well.
    auto state = machine.Desktop().Window(frame);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->SystemMenu.size(), 2u);
    EXPECT_EQ(Utf8(state->SystemMenu[1].Text), "閉じる(&C)\tAlt+F4");
    ASSERT_EQ(state->Menu.size(), 2u);
    EXPECT_FALSE(state->Menu[1].Items[0].Enabled);
    DestroyWindow(frame); // its menu goes with it
    EXPECT_EQ(GetMenuItemCount(menu), -1);
}

TEST_F(WindowsTest, IconsComeFromTheModuleAndTheSystemWaitCursorIsKept) {
    EXPECT_NE(LoadIconW(self, MAKEINTRESOURCEW(IDI_PICTURE)), nullptr);
    EXPECT_EQ(LoadIconW(self, MAKEINTRESOURCEW(999)), nullptr);
    // LoadIconW shares a resource icon between calls, so loading it twice gives the same handle.
    EXPECT_EQ(LoadIconW(self, MAKEINTRESOURCEW(IDI_PICTURE)),
              LoadIconW(self, MAKEINTRESOURCEW(IDI_PICTURE)));
    HCURSOR wait = LoadCursorW(nullptr, IDC_WAIT);
    ASSERT_NE(wait, nullptr);
    // SetCursor returns the cursor it replaces, which is put back after the check.
    HCURSOR before = SetCursor(wait);
    EXPECT_EQ(GetCursor(), wait);
    SetCursor(before);
    HWND dialog = CreateDialogParamW(self, MAKEINTRESOURCEW(IDD_FORM), nullptr, RecordingProc, 0);
    auto state = machine.Desktop().Window(dialog);
    ASSERT_TRUE(state);
    // The picture sits in an ordinary Static control, so the class name does not show it and
    // HasIcon has to.
    EXPECT_TRUE(state->Controls[0].HasIcon);
    EXPECT_EQ(Utf8(state->Controls[0].Class), "Static");
    DestroyWindow(dialog);
}

TEST_F(WindowsTest, GetVersionExReportsWindows8WithoutACompatibilityManifest) {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    // Since Windows 8.1 this call reports 6.2, the number of Windows 8, to a program whose
    // manifest does not declare support for a newer system.
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.dwMinorVersion, 2u);
    EXPECT_EQ(info.dwPlatformId, DWORD(VER_PLATFORM_WIN32_NT));
    // The size field tells the call which structure it is given; 4 bytes match no known layout, so
    // the call fails.
    info.dwOSVersionInfoSize = 4;
    EXPECT_FALSE(GetVersionExW(&info));
}

TEST_F(WindowsTest, GetVersionExReportsTheVersionTheMachineRuns) {
    // An older Windows, as an installer's version check meets it.
    machine.SetWindowsVersion(5, 0, 2195);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    // The version has to be set before this call; its three parts come back in separate fields.
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(info.dwMajorVersion, 5u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
    EXPECT_EQ(info.dwBuildNumber, 2195u);
}

} // namespace
