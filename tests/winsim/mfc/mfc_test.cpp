// The class library as a program sees it: Probe.exe, built with it, runs on the machine and
// reports what its handlers saw on its standard output; the test plays the person at the desktop.
#include "probe_resource.h"

#include <afxres.h>
#include <machine/machine.h>
#include <privileges.h>
#include <wide.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>

namespace {

// Runs Probe.exe on a new simulated machine for each test and compares its printed lines, windows,
// boxes and exit with what the library should do. SetUp installs the program and starts the
// capture; a test then calls Run, acts as the person through desktop and reads the output with
// Reports or ReportsFrom. While a window is up the test waits with WaitIdle before it looks, and
// once the window is gone it waits with WaitForExit before it reads the last lines. Answers to
// message boxes are given before the step that opens the box.
class ClassLibraryTest : public testing::Test {
protected:
    winsim::Machine machine;
    // Refers into machine, so it must stay declared after it: members are initialised in the order
    // of their declaration.
    winsim::Desktop &desktop = machine.Desktop();

    // Capture starts before any program runs, so even the first ParseParam line is in what Reports
    // returns.
    void SetUp() override {
        CreateDirectoryW(L"C:\\Probe", nullptr);
        machine.InstallProgramImage(u"C:\\Probe\\Probe.exe", PROBE_IMAGE);
        machine.CaptureConsole();
    }

    // Returns the id that WaitForExit takes, without waiting for the end: the program may still be
    // running when the test goes on. The arguments do not include the program's own path.
    uint32_t Run(const std::u16string &arguments) {
        return machine.RunProgram(u"C:\\Probe\\Probe.exe", arguments);
    }

    // What the program reported, one line each.
    std::vector<std::string> Reports() {
        std::vector<std::string> lines;
        // The whole captured text is split anew on each call, so a later call also sees lines
        // printed since. Empty output gives an empty vector.
        std::istringstream in(machine.ConsoleOutput());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // The reports from the first that starts with `first`, `count` of them.
    std::vector<std::string> ReportsFrom(const std::string &first, size_t count) {
        // rfind from position 0 can match only at a line's start. The end is clipped to the lines
        // there are: asked for 4 from index 6 of 8 lines, it returns 2, so a missing report fails
        // the comparison instead of reading past the end.
        std::vector<std::string> lines = Reports();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(first, 0) == 0)
                return std::vector<std::string>(lines.begin() + i,
                                                lines.begin() + std::min(lines.size(), i + count));
        // No line matched; the empty result differs from any expected list that has lines.
        return {};
    }

    // Returns a pointer into window.Controls, or null when no control has the id. It is good only
    // while that WindowState lives unchanged, so look the control up again after the window is
    // read again.
    static const winsim::ControlState *Control(const winsim::WindowState &window, int id) {
        for (const auto &control : window.Controls)
            if (control.Id == id)
                return &control;
        return nullptr;
    }
};

TEST_F(ClassLibraryTest, ParseCommandLineHandsEachArgumentToParseParamWithoutItsSwitchCharacter) {
    // None of these switches is a mode the probe knows, so it only parses and ends. The quotes
    // join two words into one argument, and the lone "-" is a switch with an empty name.
    uint32_t id = Run(u"/Enable -install Notes.txt \"two words\" - /Automation");
    EXPECT_EQ(desktop.WaitForExit(id), 0u);
    std::vector<std::string> expected = {
        "ParseParam 'Enable' flag 1 last 0",
        "ParseParam 'install' flag 1 last 0",
        "ParseParam 'Notes.txt' flag 0 last 0",
        "ParseParam 'two words' flag 0 last 0",
        "ParseParam '' flag 1 last 0",
        "ParseParam 'Automation' flag 1 last 1",
        // The first plain argument is the document to open; /Automation hides the splash.
        "shell command 1 file 'Notes.txt' automated 1 splash 0",
        "ExitInstance",
    };
    // The whole output is compared, so an extra or reordered line fails too.
    EXPECT_EQ(Reports(), expected);
}

// The number after "shell command" is m_nShellCommand: 0 new, 1 open, 2 print, 3 print to, 4 DDE,
// 5 register, 6 unregister. In "/pt a.txt printer" only the first plain argument becomes the file.
TEST_F(ClassLibraryTest, StandardSwitchesChooseTheShellCommand) {
    struct Case {
        std::u16string Arguments;
        std::string Outcome;
    } cases[] = {
        {u"", "shell command 0 file '' automated 0 splash 1"},
        {u"/p a.txt", "shell command 2 file 'a.txt' automated 0 splash 1"},
        {u"/pt a.txt printer", "shell command 3 file 'a.txt' automated 0 splash 1"},
        {u"-DDE", "shell command 4 file '' automated 0 splash 1"},
        {u"/regserver", "shell command 5 file '' automated 0 splash 1"},
        {u"/Unregister", "shell command 6 file '' automated 0 splash 1"},
        {u"/Embedding", "shell command 0 file '' automated 0 splash 0"},
    };
    for (const Case &c : cases) {
        machine.CaptureConsole();
        EXPECT_EQ(desktop.WaitForExit(Run(c.Arguments)), 0u);
        std::vector<std::string> lines = Reports();
        // Guards the index below: with fewer than two lines, size() - 2 would wrap round to a huge
        // number.
        ASSERT_GE(lines.size(), 2u) << Utf8(c.Arguments);
        // Counted from the end because the number of ParseParam lines varies, none for "" and
        // three for "/pt a.txt printer", while ExitInstance is the last line and the outcome
        // stands just before it.
        EXPECT_EQ(lines[lines.size() - 2], c.Outcome) << Utf8(c.Arguments);
    }
}

TEST_F(ClassLibraryTest, AfxMessageBoxIsCaptionedWithTheApplicationsNameAndLoadsAResourceText) {
    // Both answers are ready before the program starts, since AfxMessageBox returns only when its
    // box is answered and WaitForExit waits for the whole program. The first is tied to a text,
    // the second is not.
    desktop.Answer(u"続けますか？", IDNO);
    desktop.Answer(IDCANCEL);
    EXPECT_EQ(desktop.WaitForExit(Run(u"/box")), 0u);
    auto boxes = desktop.TakeBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    // The name comes from string AFX_IDS_APP_TITLE, as the application was given none.
    EXPECT_EQ(Utf8(boxes[0].Caption), "Probe App");
    EXPECT_EQ(Utf8(boxes[0].Text), "続けますか？");
    EXPECT_EQ(boxes[0].Buttons, (std::vector<int>{IDYES, IDNO}));
    EXPECT_EQ(boxes[0].Icon, "question");
    EXPECT_EQ(Utf8(boxes[1].Caption), "Probe App");
    EXPECT_EQ(Utf8(boxes[1].Text), "リソースの問い");
    EXPECT_EQ(boxes[1].Buttons, (std::vector<int>{IDOK, IDCANCEL}));
    EXPECT_EQ(boxes[1].Icon, "");
    // 7 is IDNO and 2 is IDCANCEL, the two answers in the order the boxes came.
    EXPECT_EQ(ReportsFrom("boxes", 1), std::vector<std::string>{"boxes 7 2"});
}

TEST_F(ClassLibraryTest, ADialogsControlsExistAndHoldItsFieldsWhenOnInitDialogRuns) {
    uint32_t id = Run(u"/dialog");
    // A modal dialog keeps the program running, so the test waits for it to settle, not to end.
    ASSERT_TRUE(desktop.WaitIdle());
    std::vector<std::string> creation = {
        "WM_SETFONT",
        "WM_INITDIALOG",
        // Filled by UpdateData(FALSE) before the dialog is shown.
        "OnInitDialog visible 0, OK exists 1, name '初期値', check 1",
        "WM_SHOWWINDOW 1",
    };
    // Four consecutive lines are compared, which also shows that nothing else was reported between
    // them.
    EXPECT_EQ(ReportsFrom("WM_SETFONT", 4), creation) << machine.ConsoleOutput();
    auto dialog = desktop.Find(u"#32770", u"設定");
    ASSERT_TRUE(dialog.has_value());
    const winsim::ControlState *name = Control(*dialog, IDC_NAME);
    const winsim::ControlState *enable = Control(*dialog, IDC_ENABLE);
    ASSERT_NE(name, nullptr);
    ASSERT_NE(enable, nullptr);
    EXPECT_EQ(Utf8(name->Text), "初期値");
    EXPECT_EQ(enable->Check, UINT(BST_CHECKED));
    ASSERT_TRUE(desktop.Click(dialog->Handle, IDCANCEL));
    EXPECT_EQ(desktop.WaitForExit(id), 0u);
    // DoModal gives 2, IDCANCEL. Cancel does not read the controls back, so the fields still hold
    // what they began with.
    EXPECT_EQ(ReportsFrom("WM_DESTROY", 2),
              (std::vector<std::string>{"WM_DESTROY", "DoModal 2 enable 1 name '初期値'"}));
}

TEST_F(ClassLibraryTest, DataExchangeReadsWhatThePersonChangedAndOkKeepsIt) {
    uint32_t id = Run(u"/dialog");
    ASSERT_TRUE(desktop.WaitIdle());
    auto dialog = desktop.Find(u"#32770", u"設定");
    ASSERT_TRUE(dialog.has_value());
    // The person types a name and clears the check box, then applies.
    ASSERT_TRUE(SetWindowTextW(Control(*dialog, IDC_NAME)->Handle, L"新しい名前"));
    // A click turns the check box over: it began at 1, so OnApply reads 0. The second click,
    // before OK, brings it back to 1.
    ASSERT_TRUE(desktop.Click(dialog->Handle, IDC_ENABLE));
    ASSERT_TRUE(desktop.Click(dialog->Handle, IDC_APPLY));
    EXPECT_EQ(ReportsFrom("OnApply", 1),
              std::vector<std::string>{"OnApply enable 0 name '新しい名前'"});
    // The handler's UpdateData(FALSE) put its new field into the control.
    dialog = desktop.Window(dialog->Handle);
    // OnApply read the typed name, added "+" to its field and wrote it back. The window is read
    // again first, as the earlier state was taken before the change.
    EXPECT_EQ(Utf8(Control(*dialog, IDC_NAME)->Text), "新しい名前+");
    EXPECT_EQ(Control(*dialog, IDC_ENABLE)->Check, UINT(BST_UNCHECKED));
    ASSERT_TRUE(desktop.Click(dialog->Handle, IDC_ENABLE));
    ASSERT_TRUE(desktop.Click(dialog->Handle, IDOK));
    EXPECT_EQ(desktop.WaitForExit(id), 0u);
    // OK reads the controls into the fields before the dialog ends, so the result 1 (IDOK) comes
    // with the box checked again and the name with its "+".
    EXPECT_EQ(ReportsFrom("DoModal", 1),
              std::vector<std::string>{"DoModal 1 enable 1 name '新しい名前+'"});
}

TEST_F(ClassLibraryTest, AFrameRoutesMenuCommandsButtonClicksAndCloseThroughTheMessageMaps) {
    uint32_t id = Run(u"/frame");
    ASSERT_TRUE(desktop.WaitIdle());
    // The view is there by the end of the frame's OnCreate, but its first update comes only
    // afterwards.
    EXPECT_EQ(ReportsFrom("frame OnCreate", 2),
              (std::vector<std::string>{"frame OnCreate 0, view 1", "view OnInitialUpdate"}));
    auto frame = desktop.Find(u"ProbeFrameClass");
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(Utf8(frame->Title), "プローブ");
    EXPECT_TRUE(frame->Visible);
    // WS_THICKFRAME is in the mask to show that it is absent: the probe's PreCreateWindow leaves
    // it out of the style.
    EXPECT_EQ(frame->Style & (WS_CAPTION | WS_SYSMENU | WS_THICKFRAME),
              UINT(WS_CAPTION | WS_SYSMENU));
    ASSERT_EQ(frame->Menu.size(), 1u);
    EXPECT_EQ(Utf8(frame->Menu[0].Text), "ﾌｧｲﾙ(&F)");
    // The form view's control, filled from the view's field.
    const winsim::ControlState *name = Control(*frame, IDC_NAME);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(Utf8(name->Text), "ビュー");
    EXPECT_TRUE(name->Visible);
    // A button of the form reaches the view's map.
    ASSERT_TRUE(SetWindowTextW(name->Handle, L"入力"));
    // The button belongs to the form view inside the frame, yet it is found and clicked through
    // the frame's handle.
    ASSERT_TRUE(desktop.Click(frame->Handle, IDC_APPLY));
    EXPECT_EQ(ReportsFrom("view OnApply", 1), std::vector<std::string>{"view OnApply name '入力'"});
    // A menu command passes the view and the frame and reaches the application's map.
    desktop.Answer(u"こんにちは", IDOK);
    ASSERT_TRUE(desktop.Command(frame->Handle, ID_PROBE_HELLO));
    // The 1 is IDOK, the answer given above; the line is printed only after the box has closed.
    EXPECT_EQ(ReportsFrom("OnHello", 1), std::vector<std::string>{"OnHello 1"});
    auto boxes = desktop.TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(Utf8(boxes[0].Caption), "Probe App");
    // Close reaches the frame's handler; its end ends the message loop and the program.
    ASSERT_TRUE(desktop.Close(frame->Handle));
    EXPECT_EQ(desktop.WaitForExit(id), 0u);
    // ExitInstance comes straight after OnClose: with the main window gone the loop has nothing
    // more to do.
    EXPECT_EQ(ReportsFrom("frame OnClose", 2),
              (std::vector<std::string>{"frame OnClose", "ExitInstance"}));
    EXPECT_FALSE(desktop.Find(u"ProbeFrameClass").has_value());
}

TEST_F(ClassLibraryTest, MenuObjectsActOnTheSystemMenuAndOnMenusTheProgramLoads) {
    uint32_t id = Run(u"/frame /trim");
    ASSERT_TRUE(desktop.WaitIdle());
    // Windows' system menu has seven entries; the size item goes once, then is not found.
    EXPECT_EQ(ReportsFrom("system menu", 3),
              (std::vector<std::string>{
                  "system menu 7 items, delete 1, again 0, now 6, same object 1",
                  "own menu 1, 1 popup, items 2, second 57665, gray 0",
                  "detached 1, destroyed 1",
              }))
        << machine.ConsoleOutput();
    auto frame = desktop.Find(u"ProbeFrameClass");
    ASSERT_TRUE(frame.has_value());
    std::vector<uint32_t> systemMenu;
    for (const auto &item : frame->SystemMenu)
        systemMenu.push_back(item.Id);
    // Only the size item is gone; the move item shows that the deletion took no neighbour with it.
    EXPECT_EQ(std::count(systemMenu.begin(), systemMenu.end(), SC_SIZE), 0);
    EXPECT_EQ(std::count(systemMenu.begin(), systemMenu.end(), SC_MOVE), 1);
    // The menu bar is the frame's own, untouched by the loaded copy's changes.
    ASSERT_EQ(frame->Menu.size(), 1u);
    // The second item is Exit. The probe grayed it in its loaded copy, so finding it enabled here
    // shows that the two menus are separate.
    ASSERT_EQ(frame->Menu[0].Items.size(), 2u);
    EXPECT_TRUE(frame->Menu[0].Items[1].Enabled);
    ASSERT_TRUE(desktop.Command(frame->Handle, ID_APP_EXIT));
    EXPECT_EQ(desktop.WaitForExit(id), 0u);
}

TEST_F(ClassLibraryTest, TheExitCommandClosesTheMainFrame) {
    uint32_t id = Run(u"/frame");
    ASSERT_TRUE(desktop.WaitIdle());
    auto frame = desktop.Find(u"ProbeFrameClass");
    ASSERT_TRUE(frame.has_value());
    // The probe has no map entry for this command. The library's application class handles it by
    // sending the main window a close, which is why "frame OnClose" is reported.
    ASSERT_TRUE(desktop.Command(frame->Handle, ID_APP_EXIT));
    EXPECT_EQ(desktop.WaitForExit(id), 0u);
    EXPECT_EQ(ReportsFrom("frame OnClose", 2),
              (std::vector<std::string>{"frame OnClose", "ExitInstance"}));
}

TEST_F(ClassLibraryTest, TheEndOfTheSessionClosesTheDocumentsAndRunsExitInstance) {
    uint32_t id = Run(u"/frame");
    ASSERT_TRUE(desktop.WaitIdle());
    ASSERT_TRUE(desktop.Find(u"ProbeFrameClass").has_value());
    // ExitWindowsEx fails unless the caller's token has this privilege enabled, and here the
    // caller is the test itself.
    ASSERT_TRUE(EnableOwnPrivilege(L"SeShutdownPrivilege"));
    ASSERT_TRUE(ExitWindowsEx(EWX_REBOOT, SHTDN_REASON_MAJOR_APPLICATION));
    // Asks only that the program ended, whatever its exit code.
    EXPECT_TRUE(desktop.WaitForExit(id).has_value());
    // The main frame's end-session handler ran ExitInstance; the frame was never closed.
    std::vector<std::string> lines = Reports();
    // Exactly one: the end of the session must neither skip ExitInstance nor run it twice.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ExitInstance"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "frame OnClose"), 0);
}

TEST_F(ClassLibraryTest, ADocumentThatCannotBeOpenedIsReportedInTheClassLibrarysOwnBox) {
    // Another program holds this one without sharing it.
    HANDLE held = CreateFileW(L"C:\\Probe\\Held.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::unique_ptr<void, BOOL (*)(HANDLE)> closing(held, CloseHandle);
    struct Case {
        std::u16string Arguments;
        std::string Text;
    } cases[] = {
        // A relative name is shown as the full path (the program runs in its folder).
        {u"/frame Missing.txt",
         "C:\\Probe\\Missing.txt\nCannot find this file.\nPlease verify that the "
         "correct path and file name are given."},
        {u"/frame C:\\NoFolder\\a.txt",
         "C:\\NoFolder\\a.txt\nCannot find this file.\nPlease verify that the correct path and "
         "file name are given."},
        {u"/frame C:\\Probe\\Held.txt", "Failed to open document."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Utf8(c.Arguments));
        machine.CaptureConsole();
        desktop.Answer(IDOK);
        EXPECT_EQ(desktop.WaitForExit(Run(c.Arguments)), 0u);
        auto boxes = desktop.TakeBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(Utf8(boxes[0].Caption), "Probe App");
        EXPECT_EQ(Utf8(boxes[0].Text), c.Text);
        EXPECT_EQ(boxes[0].Buttons, std::vector<int>{IDOK});
        EXPECT_EQ(boxes[0].Icon, "warning");
        // Then the start fails as it did: no frame is left.
        EXPECT_EQ(ReportsFrom("ProcessShellCommand", 2),
                  (std::vector<std::string>{"ProcessShellCommand failed, main window 0",
                                            "ExitInstance"}));
        EXPECT_TRUE(desktop.Windows().empty());
    }
}

TEST_F(ClassLibraryTest, AResourceExceptionInPreCreateWindowEndsTheStartWithoutAFrame) {
    // "/refuse" makes PreCreateWindow throw; the library turns that into a failed
    // ProcessShellCommand, so the probe leaves with code 0 and never enters its message loop.
    EXPECT_EQ(desktop.WaitForExit(Run(u"/frame /refuse")), 0u);
    EXPECT_EQ(
        ReportsFrom("ProcessShellCommand", 2),
        (std::vector<std::string>{"ProcessShellCommand failed, main window 0", "ExitInstance"}));
    EXPECT_FALSE(desktop.Find(u"ProbeFrameClass").has_value());
    EXPECT_TRUE(desktop.Windows().empty());
}

} // namespace
