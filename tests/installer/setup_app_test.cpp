// Setup.exe as the person at the machine meets it: started by the control panel with its
// switches, refusing a direct start, one instance at a time, and offering the control panel
// again when it ends. The test plays the person at the desktop.
#include "setup_fixture.h"

#include <privileges.h>

namespace {

// Starts Setup.exe with different switches and plays its user through the desktop object. Answers
// to message boxes are queued before the step that raises them, because a box holds the program up
// until it is answered. The test then finds the frame window, works its controls or menu, waits
// for the process to end and checks the boxes it showed. Nearly every path ends in the same
// question, whether to go back to the control panel, and refused starts still exit with code 0.
const char16_t kNotDirectly[] = u"このプログラムを、直接実行する事はできません";

using SetupAppTest = SetupTest;

TEST_F(SetupAppTest, TheModeSwitchesChooseWhichButtonsAreUsableAndFocused) {
    // Each row gives the arguments and the state expected of the three buttons. With no mode
    // switch all three are usable; with one or more, exactly one is.
    struct Case {
        std::u16string Arguments;
        bool Install, UnInstall, Update; // enabled
        int Focused;                     // 0: no button is asked to take the focus
    } cases[] = {
        {u"/Enable", true, true, true, 0},
        {u"/Enable /Install", true, false, false, IDC_INSTALL},
        // Names without case, either switch character.
        {u"-enable -INSTALL", true, false, false, IDC_INSTALL},
        {u"/Enable /UnInstall", false, true, false, IDC_UNINSTALL},
        {u"/Enable /Update", false, false, true, IDC_UPDATE},
        {u"/Enable /UpdateBus", false, false, true, IDC_UPDATE},
        {u"/Enable /UpdateFunction", false, false, true, IDC_UPDATE},
        {u"/Enable /UpdateBus /UpdateFunction", false, false, true, IDC_UPDATE},
        // Uninstall wins over update, update over install.
        {u"/Enable /Install /UnInstall", false, true, false, IDC_UNINSTALL},
        {u"/Install /Update /Enable", false, false, true, IDC_UPDATE},
        {u"/Enable /Update /UnInstall /Install", false, true, false, IDC_UNINSTALL},
        // A whole-name comparison: these are no switches of the program.
        {u"/Enable /Installx /Uninstal", true, true, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Utf8(c.Arguments));
        uint32_t id = Run(c.Arguments);
        auto frame = Frame();
        ASSERT_TRUE(frame.has_value());
        // A start that is accepted shows no message before the frame.
        EXPECT_TRUE(desktop.Boxes().empty());
        const int buttons[] = {IDC_INSTALL, IDC_UNINSTALL, IDC_UPDATE};
        const bool enabled[] = {c.Install, c.UnInstall, c.Update};
        // The two arrays run in parallel, so their order must stay the same.
        for (int i = 0; i < 3; ++i) {
            const winsim::ControlState *button = Control(*frame, buttons[i]);
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->Enabled, enabled[i]) << buttons[i];
            EXPECT_TRUE(button->Visible) << buttons[i];
            // Without a mode the program asks for no focus, and where Windows then puts it is not
            // checked.
            if (c.Focused != 0) {
                EXPECT_EQ(button->Focused, buttons[i] == c.Focused) << buttons[i];
            }
        }
        // The program must end before the next row, as a second start would only bring this one
        // forward and keep its mode.
        Exit(id, frame->Handle);
        // Clears the boxes from closing, so the check for no boxes holds in the next round.
        desktop.TakeBoxes();
    }
}

TEST_F(SetupAppTest, TheFrameIsAFixedCentredWindowWithTheFormAndOnlyMoveAndCloseInItsSystemMenu) {
    uint32_t id = Run(u"/Enable");
    auto frame = Frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(Utf8(frame->Title), "Wrenlink ﾄﾞﾗｲﾊﾞｰ ｲﾝｽﾄｰﾗｰ");
    EXPECT_TRUE(frame->Visible);
    EXPECT_TRUE(frame->Foreground);
    // The mask covers the sizing border and the minimise and maximise boxes as well, so equality
    // proves that those are absent and not just that the caption and system menu are there.
    EXPECT_EQ(frame->Style &
                  (WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX),
              UINT(WS_CAPTION | WS_SYSMENU));
    EXPECT_EQ(frame->ExStyle & WS_EX_CLIENTEDGE, 0u);
    // Centred on the screen.
    int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    // Left plus right is twice the window's centre and so equals the screen width when centred.
    // Integer division can cost one pixel: on a screen 1024 wide, a window 401 wide starts at 311
    // and ends at 712, which adds up to 1023.
    EXPECT_LE(std::abs((frame->Rect.left + frame->Rect.right) - width), 1);
    EXPECT_LE(std::abs((frame->Rect.top + frame->Rect.bottom) - height), 1);

    ASSERT_EQ(frame->Menu.size(), 2u);
    EXPECT_EQ(Utf8(frame->Menu[0].Text), "ﾌｧｲﾙ(&F)");
    ASSERT_EQ(frame->Menu[0].Items.size(), 1u);
    EXPECT_EQ(Utf8(frame->Menu[0].Items[0].Text), "ｱﾌﾟﾘｹｰｼｮﾝの終了(&X)");
    EXPECT_EQ(frame->Menu[0].Items[0].Id, UINT(ID_APP_EXIT));
    EXPECT_EQ(Utf8(frame->Menu[1].Text), "ﾍﾙﾌﾟ(&H)");
    ASSERT_EQ(frame->Menu[1].Items.size(), 1u);
    EXPECT_EQ(Utf8(frame->Menu[1].Items[0].Text), "Setup のﾊﾞｰｼﾞｮﾝ情報(&A)...");
    EXPECT_EQ(frame->Menu[1].Items[0].Id, UINT(ID_APP_ABOUT));

    std::vector<uint32_t> systemMenu;
    for (const auto &item : frame->SystemMenu)
        systemMenu.push_back(item.Id);
    // The order counts too. Restore, size, minimise and maximise are gone, in line with the style
    // bits checked above.
    EXPECT_EQ(systemMenu, (std::vector<uint32_t>{SC_MOVE, SC_CLOSE}));

    // The form's texts; the log control is there but never shown.
    std::vector<std::string> texts;
    // Texts are gathered in the order of the controls, so moving a control within the form's
    // template changes the result. The log control is looked at separately below.
    for (const auto &control : frame->Controls)
        if (control.Class == u"Static" || control.Class == u"Button")
            texts.push_back(Utf8(control.Text));
    // Half-width and full-width kana are different characters to this comparison, and the texts
    // mix them, as with the full-width ド in the second one. They have to stay exactly as written.
    std::vector<std::string> expected = {
        "ｲﾝｽﾄｰﾙ",
        "ﾃﾞﾊﾞｲｽドﾗｲﾊﾞｰのｲﾝｽﾄｰﾙを行います",
        "ｲﾝｽﾄｰﾙ(&I)",
        "ｱﾝｲﾝｽﾄｰﾙ",
        "ﾃﾞﾊﾞｲｽﾄﾞﾗｲﾊﾞｰをｱﾝｲﾝｽﾄｰﾙします",
        "※注意)\n過去に接続状態にした事の有る分配ﾎﾟｰﾄは接続した状態で実施してください",
        "ｱﾝｲﾝｽﾄｰﾙ(&D)",
        "ｱｯﾌﾟﾃﾞｰﾄ",
        "ﾃﾞﾊﾞｲｽﾄﾞﾗｲﾊﾞｰをｱｯﾌﾟﾃﾞｰﾄします",
        "ｱｯﾌﾟﾃﾞｰﾄ(&U)",
        "※注意)\n過去に接続状態にした事の有る分配ﾎﾟｰﾄは接続した状態で実施してください",
    };
    EXPECT_EQ(texts, expected);
    const winsim::ControlState *log = Control(*frame, IDC_LOG);
    ASSERT_NE(log, nullptr);
    EXPECT_FALSE(log->Visible);
    EXPECT_FALSE(log->Enabled);
    EXPECT_EQ(log->Text, u"");

    // The frame fits the form: its client area is the form's.
    RECT form{0, 0, 252, 156};
    const winsim::ControlState *install = Control(*frame, IDC_INSTALL);
    ASSERT_NE(install, nullptr);
    // MapDialogRect needs the form itself, which is the parent of the button, and not the frame
    // around it. As the rectangle starts at 0,0, its right and bottom become the width and height
    // in pixels.
    ASSERT_TRUE(MapDialogRect(GetParent(install->Handle), &form));
    EXPECT_EQ(frame->Client.right - frame->Client.left, form.right);
    EXPECT_EQ(frame->Client.bottom - frame->Client.top, form.bottom);
    Exit(id, frame->Handle);
}

TEST_F(SetupAppTest, TheAboutBoxShowsTheVersionAndClosesWithOk) {
    uint32_t id = Run(u"/Enable /Install");
    auto frame = Frame();
    ASSERT_TRUE(frame.has_value());
    ASSERT_TRUE(desktop.Command(frame->Handle, ID_APP_ABOUT));
    // #32770 is the class Windows gives its standard dialogs, so the title is needed to tell this
    // one apart.
    auto about = desktop.Find(u"#32770", u"Setupのﾊﾞｰｼﾞｮﾝ情報");
    ASSERT_TRUE(about.has_value());
    EXPECT_TRUE(about->Visible);
    ASSERT_EQ(about->Controls.size(), 4u);
    EXPECT_TRUE(about->Controls[0].HasIcon);
    EXPECT_EQ(Utf8(about->Controls[1].Text), "Setup Version 2.0.0");
    EXPECT_EQ(about->Controls[3].Id, IDOK);
    // Modal: the frame takes no input while the box is up.
    EXPECT_FALSE(desktop.Window(frame->Handle)->Enabled);
    // The box has to go before the frame can be used again, and Exit below needs a frame that
    // takes input.
    ASSERT_TRUE(desktop.Click(about->Handle, IDOK));
    EXPECT_FALSE(desktop.Find(u"#32770").has_value());
    EXPECT_TRUE(desktop.Window(frame->Handle)->Enabled);
    Exit(id, frame->Handle);
}

TEST_F(SetupAppTest, AStartWithoutEnableIsRefusedAndThenOffersTheControlPanel) {
    struct Case {
        std::u16string Arguments;
        int Answer;
    } cases[] = {
        {u"", IDYES},
        {u"Enable /Install", IDNO}, // a plain word is no switch
        {u"/Install /Update", IDYES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Utf8(c.Arguments));
        // Both answers are queued before the start, since the refusal and the question follow each
        // other without a pause for the test.
        desktop.Answer(kNotDirectly, IDOK);
        desktop.Answer(kHandBack, c.Answer);
        uint32_t id = Run(c.Arguments);
        EXPECT_EQ(desktop.WaitForExit(id), 0u);
        // The refusal comes before the frame is created, so no window of its class may be found.
        EXPECT_FALSE(desktop.Find(u"PloverSetupClass").has_value());
        auto boxes = desktop.TakeBoxes();
        // Exactly two boxes, in this order: the refusal, then the offer of the control panel.
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_EQ(boxes[0].Caption, u"Setup");
        EXPECT_EQ(boxes[0].Text, kNotDirectly);
        EXPECT_EQ(boxes[0].Buttons, std::vector<int>{IDOK});
        EXPECT_EQ(boxes[0].Icon, "error");
        EXPECT_EQ(boxes[1].Caption, u"Setup");
        EXPECT_EQ(boxes[1].Text, kHandBack);
        EXPECT_EQ(boxes[1].Buttons, (std::vector<int>{IDYES, IDNO}));
        // The control panel starts as a separate process, so its window is looked for only when
        // the desktop has settled.
        ASSERT_TRUE(desktop.WaitIdle());
        auto panel = desktop.Find(u"PloverAppClass");
        EXPECT_EQ(panel.has_value(), c.Answer == IDYES);
        if (panel) {
            // Closed before the next row, where a panel left open would be found even after the
            // answer No.
            ASSERT_TRUE(desktop.Close(panel->Handle));
            ASSERT_TRUE(desktop.WaitIdle());
        }
    }
    // Two of the three rows answer Yes, and the No in between must not have started a panel.
    EXPECT_EQ(Started(u"C:\\Wrenlink\\Plover.exe").size(), 2u);
}

TEST_F(SetupAppTest, WindowsBeforeWindows2000IsRefusedBeforeAnythingElse) {
    const char16_t kTooOld[] = u"お使いのバージョンのWindows上では動作できません\n"
                               u"Windows2000以降のバージョンが必要です";
    // Windows 2000 is version 5.0, so 4.90 is just below the limit and 5.0 just on it. Version
    // 10.0 shows that the major number is compared as a number and not as text, where "10" would
    // sort before "5".
    struct Case {
        uint32_t Major, Minor;
        bool Runs;
    } cases[] = {{4, 90, false}, {5, 0, true}, {5, 1, true}, {10, 0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.Major) + "." + std::to_string(c.Minor));
        // The version has to be set before the start, because the program checks it first.
        machine.SetWindowsVersion(c.Major, c.Minor, 1000);
        // Queued ahead of the refusal although it comes up after it: an answer belongs to the box
        // with its text, not to a place in the order.
        desktop.Answer(kHandBack, IDNO);
        if (!c.Runs)
            desktop.Answer(kTooOld, IDOK);
        uint32_t id = Run(u"/Enable /Install");
        auto frame = Frame();
        EXPECT_EQ(frame.has_value(), c.Runs);
        if (frame) {
            ASSERT_TRUE(desktop.Command(frame->Handle, ID_APP_EXIT));
        }
        EXPECT_EQ(desktop.WaitForExit(id), 0u);
        auto boxes = desktop.TakeBoxes();
        // The question about the control panel comes in either case; a version that is too old
        // adds the refusal in front.
        ASSERT_EQ(boxes.size(), c.Runs ? 1u : 2u);
        if (!c.Runs) {
            EXPECT_EQ(boxes[0].Text, kTooOld);
            EXPECT_EQ(boxes[0].Caption, u"Setup");
            EXPECT_EQ(boxes[0].Buttons, std::vector<int>{IDOK});
            EXPECT_EQ(boxes[0].Icon, "error");
        }
        EXPECT_EQ(boxes.back().Text, kHandBack);
    }
}

TEST_F(SetupAppTest, APlainArgumentNamesADocumentSetupCannotOpenSoItEnds) {
    const char16_t kCannotFind[] = u"C:\\Wrenlink\\Notes.txt\nCannot find this file.\nPlease "
                                   u"verify that the correct path and file name are given.";
    desktop.Answer(kCannotFind, IDOK);
    desktop.Answer(kHandBack, IDNO);
    uint32_t id = Run(u"/Enable /Install Notes.txt");
    EXPECT_EQ(desktop.WaitForExit(id), 0u);
    EXPECT_TRUE(desktop.Windows().empty());
    // The class library's own box first, then the hand-back question as at every end.
    auto boxes = desktop.TakeBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].Text, kCannotFind);
    EXPECT_EQ(boxes[0].Caption, u"Setup");
    EXPECT_EQ(boxes[0].Icon, "warning");
    EXPECT_EQ(boxes[1].Text, kHandBack);
}

TEST_F(SetupAppTest, TheHandBackStartsTheControlPanelFromTheCurrentFolderInTheFolderAbove) {
    uint32_t id = Run(u"/Enable /Update");
    auto frame = Frame();
    ASSERT_TRUE(frame.has_value());
    // Queued before the close, which is what raises the question.
    desktop.Answer(kHandBack, IDYES);
    ASSERT_TRUE(desktop.Close(frame->Handle));
    EXPECT_EQ(desktop.WaitForExit(id), 0u);
    ASSERT_TRUE(desktop.WaitIdle());
    auto panels = Started(u"C:\\Wrenlink\\Plover.exe");
    ASSERT_EQ(panels.size(), 1u);
    // The installer itself must be the parent, which shows that it started the panel before it
    // ended.
    EXPECT_EQ(panels[0].ParentId, id);
    // The current folder passed on is the one above C:\Wrenlink, not the one the panel's program
    // is in.
    EXPECT_EQ(Utf8(panels[0].CurrentFolder), "C:\\");
    EXPECT_TRUE(panels[0].Running);
    auto panel = desktop.Find(u"PloverAppClass");
    ASSERT_TRUE(panel.has_value());
    // The new panel has to come to the front, not open behind other windows.
    EXPECT_TRUE(panel->Foreground);
    auto boxes = desktop.TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Answer, IDYES);
}

TEST_F(SetupAppTest, AControlPanelThatCannotStartIsReportedWithTheShellsReason) {
    // Started from a folder without the control panel.
    CreateDirectoryW(L"C:\\Other", nullptr);
    // Only Setup.exe is put in this folder, so the control panel it looks for beside itself does
    // not exist.
    machine.InstallProgramImage(u"C:\\Other\\Setup.exe", SETUP_IMAGE);
    const char16_t kNotFound[] = u"指定されたファイルが見つかりませんでした。";
    desktop.Answer(kHandBack, IDYES);
    desktop.Answer(kNotFound, IDOK);
    uint32_t id = machine.RunProgram(u"C:\\Other\\Setup.exe", u"/Enable");
    auto frame = Frame();
    ASSERT_TRUE(frame.has_value());
    ASSERT_TRUE(desktop.Command(frame->Handle, ID_APP_EXIT));
    EXPECT_EQ(desktop.WaitForExit(id), 0u);
    auto boxes = desktop.TakeBoxes();
    // The question comes first and the error second, after the Yes. The exit code above is 0 all
    // the same.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].Caption, u"Setup");
    EXPECT_EQ(boxes[1].Text, kNotFound);
    EXPECT_EQ(boxes[1].Buttons, std::vector<int>{IDOK});
    // Setup is the only program that ever ran, so the failed start left no process behind.
    EXPECT_EQ(desktop.Programs().size(), 1u);
}

TEST_F(SetupAppTest, ASecondStartBringsTheFirstToTheFrontAndEndsAfterTheHandBackQuestion) {
    uint32_t first = Run(u"/Enable /Install");
    auto frame = Frame();
    ASSERT_TRUE(frame.has_value());
    // Minimised first, so that the checks below show the second start restoring the window and not
    // just finding it open.
    ShowWindow(frame->Handle, SW_MINIMIZE);
    ASSERT_TRUE(desktop.Window(frame->Handle)->Minimized);

    // Even without "Enable", the second start only brings the first forward.
    for (const char16_t *arguments : {u"/Enable /UnInstall", u""}) {
        SCOPED_TRACE(Utf8(arguments));
        desktop.Answer(kHandBack, IDNO);
        uint32_t second = Run(arguments);
        EXPECT_EQ(desktop.WaitForExit(second), 0u);
        auto boxes = desktop.TakeBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].Text, kHandBack);
        // The question must come from the second process; the first stays open and asks nothing.
        EXPECT_EQ(boxes[0].ProcessId, second);
        auto windows = desktop.Windows();
        // One window, with the first one's handle, means that the second start made no frame of
        // its own.
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_EQ(windows[0].Handle, frame->Handle);
        EXPECT_FALSE(windows[0].Minimized);
        EXPECT_TRUE(windows[0].Visible);
        EXPECT_TRUE(windows[0].Foreground);
        // The first keeps its own mode.
        EXPECT_TRUE(Control(windows[0], IDC_INSTALL)->Enabled);
        // The second start asked for uninstall, and that must not reach the first, which still
        // allows install only.
        EXPECT_FALSE(Control(windows[0], IDC_UNINSTALL)->Enabled);
    }
    EXPECT_TRUE(Started(u"C:\\Wrenlink\\Plover.exe").empty());
    Exit(first, frame->Handle);
}

TEST_F(SetupAppTest, ARestartOfWindowsReachesTheRunningInstallerWhichAsksAboutTheHandBack) {
    uint32_t id = Run(u"/Enable /Install");
    ASSERT_TRUE(Frame().has_value());
    // Queued before the restart is requested, because the question comes up while Windows is
    // ending the session.
    desktop.Answer(kHandBack, IDNO);
    // Windows refuses a restart unless this privilege is enabled in the caller's token, and even
    // an administrator's token has it disabled at first.
    ASSERT_TRUE(EnableOwnPrivilege(L"SeShutdownPrivilege"));
    // No force flag is given, so running programs are told of the restart and can still show a
    // question.
    ASSERT_TRUE(ExitWindowsEx(EWX_REBOOT, SHTDN_REASON_MAJOR_APPLICATION));
    // Only the end of the process is required here; its exit code is left open.
    EXPECT_TRUE(desktop.WaitForExit(id).has_value());
    auto boxes = desktop.TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, kHandBack);
    EXPECT_EQ(boxes[0].ProcessId, id);
    EXPECT_TRUE(Started(u"C:\\Wrenlink\\Plover.exe").empty());
}

} // namespace
