// The simulator's Setup commands as a person runs them: Setup started with switches on the
// simulated PC, its boxes answered from the command line, and every window and box it shows in
// the transcript.
#include "sim_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace simtest;

// The simulator with these commands, each as one -c.
Transcript Simulate(const std::vector<std::string> &commands) {
    // Two arguments per command: "answer ok" and "setup" become -c, answer ok, -c, setup. The
    // simulator numbers the commands in that order, which is where "Stopped at -c #1" comes from.
    std::vector<std::string> args;
    for (const std::string &command : commands) {
        args.push_back("-c");
        args.push_back(command);
    }
    return RunSimulator(args);
}

// The transcript holds these lines in this order (others may come between them).
::testing::AssertionResult InOrder(const std::string &output,
                                   const std::vector<std::string> &lines) {
    // Offset in the transcript from which the next line is searched. It never moves back, so a
    // line printed too early is not found.
    size_t at = 0;
    for (const std::string &line : lines) {
        // The newline pins the end of the line, so "> setup" does not match "> setup click ok".
        // The start is not pinned: the text may also be the tail of a longer line.
        size_t found = output.find(line + "\n", at);
        // Gives up at the first missing line. The offset in the message is the end of the last
        // match, so the search can be followed by hand from there.
        if (found == std::string::npos)
            return ::testing::AssertionFailure()
                   << "no line \"" << line << "\" after offset " << at << " in:\n"
                   << output;
        // Steps over the match, so a line listed twice has to be printed twice.
        at = found + line.size();
    }
    return ::testing::AssertionSuccess();
}

TEST(WrenlinkSimSetup, ARefusedStartShowsBothBoxesWithTheirAnswersAndTheControlPanelStarting) {
    // The answers are queued before Setup starts, since a box that finds none ends the program and
    // fails the run. They are used in order: OK for the error box, Yes for the question after it.
    Transcript run = Simulate({"answer ok", "answer yes", "setup"});
    EXPECT_EQ(run.Exit, 0) << run.Output;
    EXPECT_TRUE(InOrder(
        run.Output, {
                        "> setup",
                        "  box \"Setup\": \"このプログラムを、直接実行する事はできません\" "
                        "[OK], error icon",
                        "    answered OK",
                        "  box \"Setup\": \"「Wrenlink 制御パネル」に戻ります。\\nよろしいですか"
                        "？\" [Yes, No]",
                        "    answered Yes",
                    }));
    // Yes starts the control panel. The doubled backslash before the newline is the end of the
    // working folder, C:\, so this matches to the end of the line.
    EXPECT_NE(run.Output.find("started: \"C:\\Wrenlink\\Plover.exe\" in C:\\\n"), std::string::npos)
        << run.Output;
    // Boxes are printed as box and windows as window, so this shows that Setup's form never
    // opened.
    EXPECT_EQ(run.Output.find("window \""), std::string::npos) << run.Output;
}

TEST(WrenlinkSimSetup, TheFormShowsWhichButtonsTheSwitchesLeaveUsableAndTheMenuReachesTheAboutBox) {
    // The four commands after the first act on the Setup it started. The answer has to be queued
    // before the exit, which raises the question, and its text ties it to that box. The doubled
    // backslash hands the simulator \n as an escape, which stands for the line break in the box.
    Transcript run =
        Simulate({"setup /Enable /UnInstall", "setup menu about", "setup click ok",
                  "answer no \"「Wrenlink 制御パネル」に戻ります。\\nよろしいですか？\"",
                  "setup menu exit"});
    EXPECT_EQ(run.Exit, 0) << run.Output;
    EXPECT_TRUE(InOrder(run.Output, {
                                        "> setup /Enable /UnInstall",
                                        "  window \"Wrenlink ﾄﾞﾗｲﾊﾞｰ ｲﾝｽﾄｰﾗｰ\" (class "
                                        "PloverSetupClass), in front",
                                        "    button \"ｲﾝｽﾄｰﾙ(&I)\" (1000): disabled",
                                        "    button \"ｱﾝｲﾝｽﾄｰﾙ(&D)\" (1001): enabled, focused",
                                        "    button \"ｱｯﾌﾟﾃﾞｰﾄ(&U)\" (1007): disabled",
                                        "> setup menu about",
                                        "  window \"Setupのﾊﾞｰｼﾞｮﾝ情報\" (class #32770), in front",
                                        "    text \"Setup Version 2.0.0\"",
                                        "> setup click ok",
                                        "  window \"Setupのﾊﾞｰｼﾞｮﾝ情報\" closed",
                                        "> setup menu exit",
                                        "    answered No",
                                        "  window \"Wrenlink ﾄﾞﾗｲﾊﾞｰ ｲﾝｽﾄｰﾗｰ\" closed",
                                    }));
    // The counterpart of the first test: answered No, the same question must not start the control
    // panel.
    EXPECT_EQ(run.Output.find("Plover.exe"), std::string::npos) << run.Output;
}

TEST(WrenlinkSimSetup, ABoxWithoutAnAnswerFailsTheRunAndTheMachineStillShutsDownClean) {
    // No answer is queued on purpose. The second command is there to show that the run stops: its
    // echo must not appear.
    Transcript run = Simulate({"setup /Install", "devices"});
    EXPECT_EQ(run.Exit, 1) << run.Output;
    EXPECT_TRUE(InOrder(run.Output, {
                                        "    FAILED: no answer was queued for it (answer BUTTON "
                                        "[TEXT]); the program ended",
                                        "Stopped at -c #1: the command did not do what was "
                                        "expected",
                                        "  clean: no pool, thread, handle, request, device or "
                                        "driver left",
                                    }));
    EXPECT_EQ(run.Output.find("> devices"), std::string::npos) << run.Output;
}

TEST(WrenlinkSimSetup, CommandsSetupCannotTakeAreRefusedOrFail) {
    const struct {
        std::vector<std::string> Commands;
        int Exit;
        const char *Says;
    } cases[] = {
        // Refused before anything runs.
        {{"answer maybe"}, 2, "usage: answer BUTTON [TEXT]"},
        {{"answer yes \"bad \\q\""}, 2, "a backslash starts"},
        {{"setup click nowhere"}, 2, "usage: setup click BUTTON"},
        {{"setup menu print"}, 2, "usage: setup menu exit|about"},
        {{"setup close now"}, 2, "usage: setup close"},
        // Setup is not running: there is nothing to click.
        {{"setup click install"}, 1, "FAILED: Setup shows no window"},
        // In install mode the update button is disabled.
        {{"setup /Enable /Install", "setup click update"}, 1, "FAILED: Setup did not take it"},
        // One argument with a blank names a document, which Setup cannot open: the class
        // library says so, and Setup ends.
        {{"answer ok", "answer no", "setup /Enable \"my notes.txt\""},
         0,
         "started C:\\Wrenlink\\Setup.exe /Enable \"my notes.txt\""},
    };
    for (const auto &c : cases) {
        Transcript run = Simulate(c.Commands);
        EXPECT_EQ(run.Exit, c.Exit) << c.Commands.back() << "\n" << run.Output;
        EXPECT_NE(run.Output.find(c.Says), std::string::npos) << c.Commands.back() << "\n"
                                                              << run.Output;
    }
}

// The demonstration: on a fresh PC Setup installs the package, ports carry traffic, an update
// and an uninstall with Setup leave nothing of the package, before and after a restart.
TEST(WrenlinkSimSetup, TheStoryGoesFromAFreshPcThroughSetupToACleanRestart) {
    // The script starts on a PC without the package, so it has to install it first. ASSERT ends
    // the test on a failed run, because the checks after it would just repeat that failure.
    Transcript run = RunSimulator({"--fresh", DEMO_SCRIPT});
    ASSERT_EQ(run.Exit, 0) << run.Output;
    const std::string kNoneLeft = "  no Kestrel or Plover device, driver file or bus interface";
    // Landmarks of the story, not the whole transcript. kNoneLeft stands in it twice and so must
    // be printed twice, before and after the restart. The byte counts are those of the data and
    // not of its escaped form: "AT+GMI\r" is 7 bytes because \r is one.
    EXPECT_TRUE(InOrder(
        run.Output,
        {
            "Booting a simulated PC with the Kestrel package in its folder, not installed",
            "> setup click install",
            "  box \"Setup\": \"インストール処理は、正常終了しました\" [OK]",
            "    ROOT\\SYSTEM\\0000    Kestrel virtual serial port bus  started, driver Kestrel",
            "> count 4",
            "  4 ports",
            "  read 9 of 9 bytes from COM10: \"hello, 10\"",
            "  read 5 of 5 bytes from COM2: \"ATZ\\r\\n\"",
            "  COM1 sent 7 bytes: \"AT+GMI\\r\"",
            "  box \"Setup\": \"アップデート処理は、正常終了しました\" [OK]",
            "> count 0",
            "  0 ports",
            "  box \"Setup\": \"アンインストール処理は、正常終了しました\" [OK]",
            "> check-clean",
            kNoneLeft,
            "> restart",
            "> check-clean",
            kNoneLeft,
            "  clean: no pool, thread, handle, request, device or driver left",
        }));
    EXPECT_EQ(run.Output.find("FAILED"), std::string::npos) << run.Output;
}

} // namespace
