// Setup's three operations as a person runs them from its form: install, update and uninstall
// of the driver package from the package folder, with the checks before them, their questions,
// their result boxes, the log they leave and what they change on the computer; the engine object
// they run on.
#include "catalogue.h"
#include "engine_ctl.h"
#include "setup_fixture.h"

#include <kestrel_control.h>

#include <fstream>
#include <iterator>

namespace {

using kestreltest::BusControl;

// Result puts one of these three titles before an outcome text, so a box is compared as one whole
// string.
const char16_t kInstallTitle[] = u"インストール処理";
const char16_t kUnInstallTitle[] = u"アンインストール処理";
const char16_t kUpdateTitle[] = u"アップデート処理";
const char16_t kOk[] = u"正常終了しました";
// The closing line break belongs to the box text, and the comparison is exact. In the tests this
// box is followed by a separate one holding kRestartQuestion.
const char16_t kReboot[] =
    u"正常終了しました\n設定を有効にするためにはシステムの再起動が必要です\n";
const char16_t kFailed[] = u"異常終了しました";
const char16_t kNotRun[] = u"実行されませんでした。";
const char16_t kRestartQuestion[] = u"システムの再起動を行いますか?";
// Shown after kUnInstallQuestion is answered Yes and the search finds no bus. No ends in kNotRun,
// Yes goes on and ends in kOk.
const char16_t kNotDetected[] = u"ドライバーは検出されませんでした。\n"
                                u"念のためにアンインストール処理を続行することもできます。\n"
                                u"処理を続行しますか？";

// The log headings end in CR LF, as the log control holds them. Log gives that text as UTF-8, so
// these narrow strings compare directly.
const char kInstallStarted[] = "インストール処理開始\r\n";
const char kUpdateStarted[] = "アップデート処理開始\r\n";
// An uninstall writes two headings: this one before the bus search and the removal of the ports,
// the next one before the removal of the bus itself.
const char kUnInstallStarted[] = "アンインストール処理開始(Plover)\r\n";
const char kUnInstallBus[] = "アンインストール処理開始(Kestrel)\r\n";
const char kFindBus[] = "検索処理開始(Bus)\r\n";
const char kFindFunction[] = "検索処理開始(Func)\r\n";

// The IDs are used both to recognise a device and inside the expected log text, so their spelling
// has to match what Setup prints, letter case included.
const WCHAR kBusId[] = L"root\\kestrel";
const WCHAR kFunctionId[] = L"{B2B09CEF-9819-469a-984E-5B28CD07D0BF}\\Plover";
const WCHAR kDrivers[] = L"C:\\Windows\\System32\\drivers\\";

// Result(kInstallTitle, kOk) gives "インストール処理は、正常終了しました".
std::u16string Result(const char16_t *title, const char16_t *text) {
    return std::u16string(title) + u"は、" + text;
}

// What find writes: with no device found, the engine also reports the command as failed.
std::string Found(DWORD count) {
    // Found(0) is therefore two messages and Found(2) a single one holding the count. The failed
    // line belongs to the search alone: an install on a clean machine logs it and still succeeds.
    if (count == 0)
        return Message(MSG_FIND_NONE) +
               Message(MSG_COMMAND_FAILED, {Text(L"Setup"), Text(L"find")});
    return Message(MSG_FIND_COUNT, {count});
}
// The path goes into the message as given. The tests expect "plover.inf" in lower case here
// although they name the file Plover.inf elsewhere, because the log comparison is case sensitive.
std::string Updated(LPCWSTR id, LPCWSTR inf) {
    return Message(MSG_UPDATE_STARTING, {Text(id), Text(inf)}) + Message(MSG_UPDATE_DONE);
}
// Unlike Found(0), removing nothing is no failure, so Removed(0) is one message with no failed
// line after it.
std::string Removed(DWORD count) {
    return count == 0 ? Message(MSG_REMOVE_NONE) : Message(MSG_REMOVE_DONE, {count});
}

// True for a folder as well as a file. Any failure to read the attributes counts as absent.
bool Exists(LPCWSTR path) {
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// Reads the bytes unchanged, so two files can be compared with ==. A file that cannot be opened
// reads as an empty string.
std::string HostFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A test starts Setup, queues an answer for each box it expects, clicks, compares the returned
// texts with the expected ones in order, then reads the log and the buttons and quits. The answers
// come before the click because Click waits until the desktop is idle, which needs the boxes
// closed.
class SetupOperationsTest : public SetupTest {
protected:
    // Runs even when an ASSERT ends a test early, so the standard user set in the middle of a loop
    // does not outlast the test.
    void TearDown() override { machine.SetUser(winsim::UserKind::AdministratorElevated); }

    // Setup started with these switches; its frame.
    HWND Start(const std::u16string &arguments) {
        // Kept for Quit, which waits for this program. Each Start overwrites it, so one Setup has
        // to be left before the next is started.
        program_ = Run(arguments);
        auto frame = Frame();
        EXPECT_TRUE(frame.has_value());
        // A missing frame has already failed the test above. Null is returned so that the empty
        // optional is not dereferenced.
        return frame ? frame->Handle : nullptr;
    }
    // A click on one of the form's buttons, the boxes it showed (their texts), and the log.
    std::vector<std::u16string> Click(HWND frame, int button) {
        // These are EXPECTs because a gtest ASSERT returns without a value and cannot stand in a
        // function that returns one.
        EXPECT_TRUE(desktop.Click(frame, button));
        EXPECT_TRUE(desktop.WaitIdle());
        std::vector<std::u16string> texts;
        // Taking the boxes also empties the desktop's list, so the next Click or Quit sees only
        // its own.
        for (const auto &box : desktop.TakeBoxes()) {
            EXPECT_EQ(box.Caption, u"Setup");
            EXPECT_EQ(box.Icon, "");
            // The text is printed with the failure to show which box was left at zero.
            EXPECT_NE(box.Answer, 0) << Utf8(box.Text);
            texts.push_back(box.Text);
        }
        return texts;
    }
    // Gives the whole text of the control, not just what the last click added. The fallback text
    // makes a missing control differ from an empty log, which one test expects.
    std::string Log(HWND frame) {
        auto state = desktop.Window(frame);
        const winsim::ControlState *log = state ? Control(*state, IDC_LOG) : nullptr;
        return log != nullptr ? Utf8(log->Text) : "(no log control)";
    }
    // Enabled buttons: install, uninstall, update.
    std::vector<bool> Buttons(HWND frame) {
        // A missing window or control counts as a disabled button.
        auto state = desktop.Window(frame);
        std::vector<bool> enabled;
        for (int id : {IDC_INSTALL, IDC_UNINSTALL, IDC_UPDATE})
            enabled.push_back(state && Control(*state, id) && Control(*state, id)->Enabled);
        return enabled;
    }
    // Leaves through the menu, declining the hand-back, which is the last box.
    void Quit(HWND frame) {
        // The boxes are read only after the process has ended with code 0. Exactly one must be
        // there, which holds because Click has already taken those of the operation.
        Exit(program_, frame);
        auto boxes = desktop.TakeBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].Text, kHandBack);
    }

    // The package installed through Setup, as a person does it first.
    void Install() {
        // Setup is closed again at the end, so the caller can start it with other switches. An
        // ASSERT in here leaves only this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        HWND frame = Start(u"/Enable /Install");
        desktop.Answer(Result(kInstallTitle, kOk), IDOK);
        ASSERT_EQ(Click(frame, IDC_INSTALL),
                  std::vector<std::u16string>{Result(kInstallTitle, kOk)});
        Quit(frame);
        // Device installation goes on beside Setup. Without this wait the caller could look for
        // the bus, or plug ports into it, too early.
        machine.WaitForPnpIdle();
    }

    // Ports plugged in by the control program, served by Plover from the staged INF.
    void PlugPorts(const std::vector<ULONG> &serials) {
        // Needs the bus from Install. With an empty list it plugs nothing and only checks that the
        // bus opens and no port is left over.
        BusControl control;
        ASSERT_TRUE(control.Open());
        for (ULONG serial : serials)
            ASSERT_TRUE(control.Plug(serial)) << serial;
        machine.WaitForPnpIdle();
        // The count covers all ports on the machine, so it holds only if none were there before:
        // {1, 2} must give exactly two.
        ASSERT_EQ(WithService(u"Plover").size(), serials.size());
    }

    uint32_t program_ = 0;
};

TEST_F(SetupOperationsTest, InstallOnACleanMachineStagesThePortDriverAndInstallsOneBusOnlyOnce) {
    HWND frame = Start(u"/Enable /Install");
    desktop.Answer(Result(kInstallTitle, kOk), IDOK);
    EXPECT_EQ(Click(frame, IDC_INSTALL), std::vector<std::u16string>{Result(kInstallTitle, kOk)});
    // The order shows the steps: the search finds no bus, a bus device is registered, then its
    // driver is installed from kestrel.inf. The staging of Plover.inf leaves no line.
    EXPECT_EQ(Log(frame), std::string(kInstallStarted) + kFindBus + Found(0) +
                              Message(MSG_INSTALL_REGISTERED) +
                              Updated(kBusId, L"C:\\Wrenlink\\kestrel.inf"));
    // Its mode's button is usable again, and has the focus.
    EXPECT_EQ(Buttons(frame), (std::vector<bool>{true, false, false}));
    auto state = desktop.Window(frame);
    ASSERT_TRUE(state);
    EXPECT_TRUE(Control(*state, IDC_INSTALL)->Focused);
    EXPECT_EQ(state->Cursor, u"arrow");

    machine.WaitForPnpIdle();
    auto buses = WithService(u"Kestrel");
    ASSERT_EQ(buses.size(), 1u);
    EXPECT_EQ(buses[0].HardwareIds, std::vector<std::u16string>{u"root\\kestrel"});
    EXPECT_TRUE(buses[0].Started);
    EXPECT_TRUE(Exists(L"C:\\Windows\\System32\\drivers\\Kestrel.sys"));
    // Staged INFs are numbered from oem0 upward. The port driver's comes first, so kestrel.inf
    // takes oem1, and an oem2 further down would mean that one of them was staged twice.
    EXPECT_EQ(HostFile(machine.HostPath(u"C:\\Windows\\INF\\oem0.inf")),
              HostFile(machine.HostPath(u"C:\\Wrenlink\\Plover.inf")));

    // A second install finds the bus and does nothing.
    desktop.Answer(u"ドライバーは既にインストールされています。\n", IDOK);
    desktop.Answer(Result(kInstallTitle, kNotRun), IDOK);
    EXPECT_EQ(Click(frame, IDC_INSTALL),
              (std::vector<std::u16string>{u"ドライバーは既にインストールされています。\n",
                                           Result(kInstallTitle, kNotRun)}));
    // Only the second run is in the log: an install starts it afresh, while an update adds to it.
    EXPECT_EQ(Log(frame), std::string(kInstallStarted) + kFindBus + Found(1));
    // The engine's texts in the log are the ones in the user's language, Japanese.
    EXPECT_EQ(Found(1), Message(MSG_FIND_COUNT, {1}, MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT)));
    EXPECT_EQ(WithService(u"Kestrel").size(), 1u);
    // Plover.inf and kestrel.inf staged once each.
    EXPECT_FALSE(Exists(L"C:\\Windows\\INF\\oem2.inf"));
    Quit(frame);
}

TEST_F(SetupOperationsTest, WithoutAModeSwitchOneOperationIsOfferedAndAnUpdateOfNothingSucceeds) {
    // With no mode switch all three buttons start enabled, and after one operation has run all
    // three are disabled. A mode switch instead gives its own button back.
    HWND frame = Start(u"/Enable");
    EXPECT_EQ(Buttons(frame), (std::vector<bool>{true, true, true}));
    desktop.Answer(kUpdateQuestion, IDYES);
    desktop.Answer(Result(kUpdateTitle, kOk), IDOK);
    EXPECT_EQ(Click(frame, IDC_UPDATE),
              (std::vector<std::u16string>{kUpdateQuestion, Result(kUpdateTitle, kOk)}));
    // No switch named a part to update, so the heading stands alone, with no search below it, and
    // the result is still success.
    EXPECT_EQ(Log(frame), kUpdateStarted);
    EXPECT_EQ(Buttons(frame), (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(WithService(u"Kestrel").empty());
    Quit(frame);
}

TEST_F(SetupOperationsTest,
       EveryOperationIsRefusedWhileTheControlPanelRunsOrWithoutAdministratorRights) {
    const struct {
        int Button;
        const char16_t *Rights;
    } buttons[] = {
        {IDC_INSTALL, u"インストールを行うには、Administrator権限が必要です"},
        {IDC_UNINSTALL, u"アンインストールを行うには、Administrator権限が必要です"},
        {IDC_UPDATE, u"アップデートを行うには、Administrator権限が必要です"},
    };
    const char16_t kClosePanel[] = u"「Wrenlink 制御パネル」を終了してください";
    const struct {
        const char *Name;
        bool Panel;
        winsim::UserKind User;
    } cases[] = {
        // The panel is checked first: a standard user meets only its message.
        {"control panel", true, winsim::UserKind::StandardUser},
        {"unelevated administrator", false, winsim::UserKind::AdministratorUnelevated},
        {"standard user", false, winsim::UserKind::StandardUser},
    };
    // One Setup serves all the cases while the user and the panel change around it, so the checks
    // must be made at each click and not at the start.
    HWND frame = Start(u"/Enable");
    for (const auto &c : cases) {
        uint32_t panel = 0;
        if (c.Panel) {
            panel = machine.RunProgram(u"C:\\Wrenlink\\Plover.exe", u"");
            // The panel has to be up before the first click, or Setup would not find it and the
            // rights message would come instead.
            ASSERT_TRUE(desktop.WaitIdle());
        }
        machine.SetUser(c.User);
        for (const auto &b : buttons) {
            SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(b.Button));
            const char16_t *expected = c.Panel ? kClosePanel : b.Rights;
            desktop.Answer(expected, IDOK);
            EXPECT_EQ(Click(frame, b.Button), std::vector<std::u16string>{expected});
            EXPECT_EQ(Buttons(frame), (std::vector<bool>{true, true, true}));
            // A refusal comes before the operation writes its heading. The buttons also stay
            // enabled, since no operation has run.
            EXPECT_EQ(Log(frame), "");
        }
        machine.SetUser(winsim::UserKind::AdministratorElevated);
        // The panel must be gone before the next case, because its message would hide the one
        // about rights.
        if (c.Panel) {
            auto window = desktop.Find(u"PloverAppClass");
            ASSERT_TRUE(window);
            ASSERT_TRUE(desktop.Close(window->Handle));
            EXPECT_TRUE(desktop.WaitForExit(panel).has_value());
        }
    }
    // A question answered No is the last refusal.
    desktop.Answer(kUnInstallQuestion, IDNO);
    // After No there is no result box, unlike the refusal at kNotDetected, which ends with
    // kNotRun.
    EXPECT_EQ(Click(frame, IDC_UNINSTALL), std::vector<std::u16string>{kUnInstallQuestion});
    EXPECT_EQ(Buttons(frame), (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(WithService(u"Kestrel").empty());
    Quit(frame);
}

TEST_F(SetupOperationsTest, AnUpdateRunsThePartsItsTargetsNameWithAndWithoutPorts) {
    ASSERT_NO_FATAL_FAILURE(Install());
    // The drivers folder's Plover.sys is an older one.
    const std::u16string installedPlover = u"C:\\Windows\\System32\\drivers\\Plover.sys";
    // Read before any case runs, as the reference for whether the older file was replaced.
    std::string newPlover = HostFile(machine.HostPath(u"C:\\Wrenlink\\Plover.sys"));
    const std::string function = std::string(kFindFunction);
    const std::string bus =
        std::string(kFindBus) + Found(1) + Updated(kBusId, L"C:\\Wrenlink\\kestrel.inf");
    // The bus part leaves Plover.sys alone. The function part copies it even with no port present,
    // when the log holds only Found(0); with ports 1 and 2 it logs Found(2) and one driver update
    // for both. With /Update the function part comes first, then the bus.
    const struct {
        const char16_t *Arguments;
        std::vector<ULONG> Ports;
        std::string Log; // after "アップデート処理開始"
        bool Copied;     // the package's Plover.sys in the drivers folder
    } cases[] = {
        {u"/Enable /UpdateBus", {}, bus, false},
        {u"/Enable /UpdateFunction", {}, function + Found(0), true},
        {u"/Enable /UpdateFunction",
         {1, 2},
         function + Found(2) + Updated(kFunctionId, L"C:\\Wrenlink\\plover.inf"),
         true},
        {u"/Enable /Update",
         {3},
         function + Found(1) + Updated(kFunctionId, L"C:\\Wrenlink\\plover.inf") + bus,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Utf8(c.Arguments) + " with " + std::to_string(c.Ports.size()) + " ports");
        {
            // Written anew for each case, since an earlier one may have replaced it. The inner
            // block closes the stream, so the file is complete and not held open when Setup wants
            // to overwrite it.
            std::ofstream old(machine.HostPath(installedPlover), std::ios::binary);
            old << "an older Plover.sys";
        }
        ASSERT_NO_FATAL_FAILURE(PlugPorts(c.Ports));
        HWND frame = Start(c.Arguments);
        desktop.Answer(kUpdateQuestion, IDYES);
        desktop.Answer(Result(kUpdateTitle, kOk), IDOK);
        EXPECT_EQ(Click(frame, IDC_UPDATE),
                  (std::vector<std::u16string>{kUpdateQuestion, Result(kUpdateTitle, kOk)}));
        EXPECT_EQ(Log(frame), kUpdateStarted + c.Log);
        // The mode's own button is usable again, so an update can be repeated in the same run.
        EXPECT_EQ(Buttons(frame), (std::vector<bool>{false, false, true}));
        EXPECT_EQ(HostFile(machine.HostPath(installedPlover)) == newPlover, c.Copied);
        Quit(frame);
        machine.WaitForPnpIdle();
        auto buses = WithService(u"Kestrel");
        ASSERT_EQ(buses.size(), 1u);
        EXPECT_TRUE(buses[0].Started);
        // The ports the bus still holds run their driver; a bus update disconnects them all.
        BusControl control;
        // Opened only after Setup has finished, because a bus update restarts the device behind
        // it. The results of Unplug are ignored: after /Update port 3 is already gone. The next
        // case's PlugPorts needs none left.
        ASSERT_TRUE(control.Open());
        for (ULONG serial : c.Ports)
            control.Unplug(serial);
        machine.WaitForPnpIdle();
        EXPECT_TRUE(WithService(u"Plover").empty());
    }
}

TEST_F(SetupOperationsTest, AFailedPartIsNamedAndARestartIsOfferedWhenAPortIsInUse) {
    ASSERT_NO_FATAL_FAILURE(Install());
    ASSERT_NO_FATAL_FAILURE(PlugPorts({5}));
    // A program holds the port: its driver cannot be swapped before a restart.
    HANDLE port = CreateFileW(L"\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null. The port plugged as serial
    // 5 is opened as COM5.
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();

    HWND frame = Start(u"/Enable /UpdateFunction");
    desktop.Answer(kUpdateQuestion, IDYES);
    desktop.Answer(Result(kUpdateTitle, kReboot), IDOK);
    desktop.Answer(kRestartQuestion, IDNO);
    EXPECT_EQ(Click(frame, IDC_UPDATE),
              (std::vector<std::u16string>{kUpdateQuestion, Result(kUpdateTitle, kReboot),
                                           kRestartQuestion}));
    // The restart was only offered: after No, nothing may have been requested from Windows.
    EXPECT_TRUE(machine.RestartRequests().empty());
    // A second update in the same run appends to the log; without the package's Plover.sys and
    // with no port left, the function part fails and names itself.
    CloseHandle(port);
    // The program's handle is closed first, then the port is unplugged. The second update
    // therefore meets no device and depends on the file copy alone.
    BusControl control;
    ASSERT_TRUE(control.Open());
    ASSERT_TRUE(control.Unplug(5));
    control.Close();
    machine.WaitForPnpIdle();
    ASSERT_TRUE(DeleteFileW(L"C:\\Wrenlink\\Plover.sys"));
    // Saved because the update appends: the expected log is this text followed by the second run's
    // lines.
    std::string before = Log(frame);
    const char16_t kFunctionFailed[] = u"関数ドライバーの更新が正常に終了しませんでした";
    desktop.Answer(kUpdateQuestion, IDYES);
    desktop.Answer(kFunctionFailed, IDOK);
    desktop.Answer(Result(kUpdateTitle, kFailed), IDOK);
    EXPECT_EQ(Click(frame, IDC_UPDATE),
              (std::vector<std::u16string>{kUpdateQuestion, kFunctionFailed,
                                           Result(kUpdateTitle, kFailed)}));
    // These are the same lines a successful update without ports leaves. Only the boxes tell that
    // the copy failed.
    EXPECT_EQ(Log(frame), before + kUpdateStarted + kFindFunction + Found(0));
    // The person declined the restart: the hand-back question comes on exit.
    Quit(frame);
}

TEST_F(SetupOperationsTest, AnInstallWithoutThePortDriversInfStopsAndFailedUpdatePartsAreNamed) {
    // A copy is kept outside the package folder, because the second half of the test needs the
    // file back for a working install.
    ASSERT_TRUE(CopyFileW(L"C:\\Wrenlink\\Plover.inf", L"C:\\Plover.inf", TRUE));
    ASSERT_TRUE(DeleteFileW(L"C:\\Wrenlink\\Plover.inf"));
    HWND frame = Start(u"/Enable /Install");
    const char16_t kCancelled[] = u"インストールは中断されました";
    desktop.Answer(kCancelled, IDOK);
    desktop.Answer(Result(kInstallTitle, kNotRun), IDOK);
    EXPECT_EQ(Click(frame, IDC_INSTALL),
              (std::vector<std::u16string>{kCancelled, Result(kInstallTitle, kNotRun)}));
    // The log ends at the search: no bus is registered once the port driver's INF is found
    // missing, so nothing is left half installed.
    EXPECT_EQ(Log(frame), std::string(kInstallStarted) + kFindBus + Found(0));
    EXPECT_TRUE(WithService(u"Kestrel").empty());
    EXPECT_FALSE(Exists(L"C:\\Windows\\INF\\oem0.inf"));
    Quit(frame);

    // Installed, then updated from a package folder that lost Plover.sys and kestrel.inf.
    ASSERT_TRUE(CopyFileW(L"C:\\Plover.inf", L"C:\\Wrenlink\\Plover.inf", TRUE));
    ASSERT_NO_FATAL_FAILURE(Install());
    // Deleted only after Install, which needs the complete package.
    ASSERT_TRUE(DeleteFileW(L"C:\\Wrenlink\\Plover.sys"));
    ASSERT_TRUE(DeleteFileW(L"C:\\Wrenlink\\kestrel.inf"));
    frame = Start(u"/Enable /Update");
    const char16_t kFunctionFailed[] = u"関数ドライバーの更新が正常に終了しませんでした";
    const char16_t kBusFailed[] = u"バスドライバーの更新が正常に終了しませんでした";
    // The boxes come in the order of the parts. A failed function part does not stop the bus part,
    // so both are named before the one result.
    desktop.Answer(kUpdateQuestion, IDYES);
    desktop.Answer(kFunctionFailed, IDOK);
    desktop.Answer(kBusFailed, IDOK);
    desktop.Answer(Result(kUpdateTitle, kFailed), IDOK);
    EXPECT_EQ(Click(frame, IDC_UPDATE),
              (std::vector<std::u16string>{kUpdateQuestion, kFunctionFailed, kBusFailed,
                                           Result(kUpdateTitle, kFailed)}));
    // The failed update leaves the installed bus running.
    EXPECT_TRUE(WithService(u"Kestrel")[0].Started);
    Quit(frame);
}

TEST_F(SetupOperationsTest, UninstallRemovesThePortsThenTheBusAndDeletesTheDriverFiles) {
    ASSERT_NO_FATAL_FAILURE(Install());
    ASSERT_NO_FATAL_FAILURE(PlugPorts({1, 2}));
    HWND frame = Start(u"/Enable /UnInstall");
    desktop.Answer(kUnInstallQuestion, IDYES);
    desktop.Answer(Result(kUnInstallTitle, kOk), IDOK);
    EXPECT_EQ(Click(frame, IDC_UNINSTALL),
              (std::vector<std::u16string>{kUnInstallQuestion, Result(kUnInstallTitle, kOk)}));
    // One bus is found, the two ports are removed, then under the second heading the bus:
    // Found(1), Removed(2), Removed(1).
    EXPECT_EQ(Log(frame), std::string(kUnInstallStarted) + kFindBus + Found(1) + Removed(2) +
                              kUnInstallBus + Removed(1));
    EXPECT_EQ(Buttons(frame), (std::vector<bool>{false, true, false}));
    machine.WaitForPnpIdle();
    EXPECT_TRUE(WithService(u"Kestrel").empty());
    EXPECT_TRUE(WithService(u"Plover").empty());
    EXPECT_FALSE(Exists(L"C:\\Windows\\System32\\drivers\\Kestrel.sys"));
    EXPECT_FALSE(Exists(L"C:\\Windows\\System32\\drivers\\Plover.sys"));

    // Again, with the bus gone: the person may stop, or go on to no effect.
    for (int answer : {IDNO, IDYES}) {
        SCOPED_TRACE(answer);
        desktop.Answer(kUnInstallQuestion, IDYES);
        desktop.Answer(kNotDetected, answer);
        const char16_t *result = answer == IDYES ? kOk : kNotRun;
        desktop.Answer(Result(kUnInstallTitle, result), IDOK);
        EXPECT_EQ(Click(frame, IDC_UNINSTALL),
                  (std::vector<std::u16string>{kUnInstallQuestion, kNotDetected,
                                               Result(kUnInstallTitle, result)}));
        // Each uninstall starts the log afresh, so neither the first removal nor the previous
        // answer's run is in it. After No it ends at the search; after Yes both removals run, find
        // nothing and still count as success.
        std::string log = std::string(kUnInstallStarted) + kFindBus + Found(0);
        if (answer == IDYES)
            log += Removed(0) + kUnInstallBus + Removed(0);
        EXPECT_EQ(Log(frame), log);
    }
    Quit(frame);
}

TEST_F(SetupOperationsTest, UninstallWithAPortInUseAsksForARestartWhichTheInstallerRequests) {
    ASSERT_NO_FATAL_FAILURE(Install());
    ASSERT_NO_FATAL_FAILURE(PlugPorts({4}));
    HANDLE port = CreateFileW(L"\\\\.\\COM4", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    HWND frame = Start(u"/Enable /UnInstall");
    desktop.Answer(kUnInstallQuestion, IDYES);
    desktop.Answer(Result(kUnInstallTitle, kReboot), IDOK);
    desktop.Answer(kRestartQuestion, IDYES);
    // The driver of the open port cannot be unloaded, so the uninstall ends as done but waiting
    // for a restart.
    EXPECT_EQ(Click(frame, IDC_UNINSTALL),
              (std::vector<std::u16string>{kUnInstallQuestion, Result(kUnInstallTitle, kReboot),
                                           kRestartQuestion}));
    // The restart is asked for, and Setup ends with the session, without the hand-back question;
    // the devices go at the restart.
    ASSERT_EQ(machine.RestartRequests().size(), 1u);
    // Quit is not used here: Setup closes by itself, and only the fact that it ended is checked,
    // not its exit code.
    EXPECT_TRUE(desktop.WaitForExit(program_).has_value());
    // Click has already taken the three boxes of the uninstall, so a hand-back question would be
    // the only thing found here.
    EXPECT_TRUE(desktop.TakeBoxes().empty());
    EXPECT_EQ(WithService(u"Kestrel").size(), 1u);
    // Closed only now: the port had to stay in use until the checks before the restart were done.
    CloseHandle(port);
    ASSERT_TRUE(machine.CarryOutRestartRequest());
    EXPECT_TRUE(WithService(u"Kestrel").empty());
    EXPECT_TRUE(WithService(u"Plover").empty());
}

// ---------------------------------------------------------------------------------------------
// The engine object

TEST(EngineObjectTest, IsAPlainObjectReportingTheRootClass) {
    CEngineCtl engine;
    const CObject &object = engine;
    EXPECT_STREQ(object.GetRuntimeClass()->m_lpszClassName, "CObject");
    EXPECT_EQ(object.GetRuntimeClass(), RUNTIME_CLASS(CObject));
    EXPECT_TRUE(object.IsKindOf(RUNTIME_CLASS(CObject)));
    EXPECT_EQ(sizeof(CEngineCtl), sizeof(CObject));
}

} // namespace
