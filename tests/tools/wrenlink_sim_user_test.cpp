// The simulator as a new user meets it: what it says when a command did not do what it seems
// to, the commands a person reaches for, and the host's problems told as errors.
#include "sim_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace simtest;

struct UserCase {
    const char *Name;
    std::vector<std::string> Args;
    int Exit;
    std::vector<std::string> Shows;  // lines of the transcript, in this order
    std::vector<std::string> Absent; // texts the transcript must not hold
    std::string Environment;         // assignments put before the command line
};

void PrintTo(const UserCase &c, std::ostream *os) {
    *os << c.Name;
}

class WrenlinkSimUserTest : public testing::TestWithParam<UserCase> {};

TEST_P(WrenlinkSimUserTest, SaysWhatHappened) {
    const UserCase &c = GetParam();
    // @PE stands for a file that starts as a Windows image does, @DIR for a scratch folder.
    TempFolder folder;
    std::string pe = folder.Write("Kestrel.sys", std::string("MZ\x90\0\3\0", 6));
    auto substitute = [&](std::string text) {
        for (size_t at; (at = text.find("@PE")) != std::string::npos;)
            text.replace(at, 3, pe);
        for (size_t at; (at = text.find("@DIR")) != std::string::npos;)
            text.replace(at, 4, folder.Path().string());
        return text;
    };
    std::string command = c.Environment + " " + Quote(WRENLINK_SIM);
    for (const std::string &arg : c.Args)
        command += " " + Quote(substitute(arg));
    Transcript run = RunShell(command);
    EXPECT_EQ(run.Exit, c.Exit) << run.Output;
    std::vector<std::string> all = LinesOf(run.Output);
    auto from = all.begin();
    for (const std::string &raw : c.Shows) {
        std::string line = substitute(raw);
        auto found = std::find(from, all.end(), line);
        EXPECT_NE(found, all.end()) << "missing \"" << line << "\" (in this order) in\n"
                                    << run.Output;
        if (found != all.end())
            from = found + 1;
    }
    for (const std::string &text : c.Absent)
        EXPECT_EQ(run.Output.find(text), std::string::npos) << text << " in\n" << run.Output;
    if (run.Output.find("Booting") != std::string::npos) {
        EXPECT_TRUE(Contains(all, kClean)) << run.Output;
    }
}

const std::string kStopped2 = "Stopped at -c #2: the command did not do what was expected";

INSTANTIATE_TEST_SUITE_P(
    , WrenlinkSimUserTest,
    testing::Values(
        // Setup asks whether to go back to the control panel as it is told of the restart; with
        // no answer it ends, the PC restarts, and the command fails.
        UserCase{"RestartWithSetupOpenFailsOnTheUnansweredBox",
                 {"-c", "setup /Enable /Install", "-c", "restart"},
                 1,
                 {"> restart",
                  "    FAILED: no answer was queued for it (answer BUTTON [TEXT]); the program "
                  "ended",
                  "  the PC restarted: 3 devices in the tree", kStopped2},
                 {"STOP"},
                 ""},
        // A port held open vetoes its eject: said, and a failure unless the script expects it.
        UserCase{"AnEjectVetoedByAnOpenPortFails",
                 {"-c", "plug 3", "-c", "wait", "-c", "com open COM3", "-c", "eject 3"},
                 1,
                 {"> eject 3", "  FAILED: the eject of port 3 was vetoed, the port stays",
                  "  because COM3 is open in this program (com close COM3 lets it go)",
                  "Stopped at -c #4: the command did not do what was expected"},
                 {"  ok: ejected"},
                 ""},
        UserCase{"AnEjectVetoedByABridgedPortNamesTheBridge",
                 {"-c", "plug 3", "-c", "wait", "-c", "pty COM3 @DIR/com3", "-c", "eject 3"},
                 1,
                 {"  FAILED: the eject of port 3 was vetoed, the port stays",
                  "  because COM3 is open for its pseudo-terminal bridge (pty close COM3 lets it "
                  "go)"},
                 {},
                 ""},
        UserCase{"AReadPortABridgeHoldsIsNotToldAsClosed",
                 {"-c", "pty COM1 @DIR/com1", "-c", "line send abc"},
                 0,
                 {"  3 bytes on the wire to COM1, 1.04 ms apart: \"abc\""},
                 {"is not open"},
                 ""},
        UserCase{"AnExpectedVetoIsToldAndTheRunGoesOn",
                 {"-c", "plug 3", "-c", "wait", "-c", "com open COM3", "-c",
                  "expect STATUS_SUCCESS eject 3", "-c", "com close COM3", "-c", "eject 3", "-c",
                  "count 0"},
                 0,
                 {"  as expected: the eject of port 3 was vetoed, the port stays", "> eject 3",
                  "  ok: ejected", "  0 ports"},
                 {},
                 ""},
        // Port n is COMn unless the name is taken: port 1 gets the next free one, as COM1 is the
        // real port's.
        UserCase{"DevicesShowEachPortsComName",
                 {"-c", "plug 1", "-c", "plug 3", "-c", "wait", "-c", "devices"},
                 0,
                 {"      {B2B09CEF…}\\Plover\\2&4f266a5a&0&01  Ibis_Plover_01 (COM2)            "
                  "started, driver Plover",
                  "      {B2B09CEF…}\\Plover\\2&4f266a5a&0&03  Ibis_Plover_03 (COM3)            "
                  "started, driver Plover",
                  "    ROOT\\*PNP0501\\0000                    Communications Port (COM1)       "
                  "started, driver Serial",
                  "  COM1 is the real port \\Device\\Serial0; port n gets COMn, or the next free "
                  "name if taken"},
                 {},
                 ""},
        // The engine's listing keeps its structure: each device's lines under it.
        UserCase{"EngineOutputAndMessagesComeInTheOrderWritten",
                 {"-c", "engine hwids *"},
                 0,
                 {"  engine prints: ROOT\\*PNP0501\\0000",
                  "  engine: 名前: Communications Port (COM1)",
                  "  engine: ハードウェア ID:", "  engine prints:                 *PNP0501",
                  "  engine prints: ROOT\\SYSTEM\\0000",
                  "  engine: 名前: Kestrel virtual serial port bus",
                  "  engine: ハードウェア ID:", "  engine prints:                 root\\kestrel",
                  "  engine: 2 個のデバイスが一致しました。", "  result 0, ResultOk"},
                 {},
                 ""},
        // COM1 not open: what arrives is discarded, and nothing can leave; said at once.
        UserCase{"BytesToAndFromAPortNobodyHoldsOpenAreToldAsSuch",
                 {"-c", "line send abc", "-c", "line sent hello"},
                 1,
                 {"  3 bytes on the wire to COM1, 1.04 ms apart: \"abc\"",
                  "  (COM1 is not open, and a serial port nobody holds open discards what arrives: "
                  "com open COM1 first)",
                  "> line sent hello",
                  "  COM1 sent nothing: it is not open, and a serial port nobody holds open sends "
                  "nothing (com open COM1 first)",
                  "  FAILED: COM1 should have sent \"hello\"", kStopped2},
                 {"had not all left it"},
                 ""},
        // Words that say what is so.
        UserCase{"PlugOnADisabledBusSaysItIsDisabled",
                 {"-c", "engine disable root\\kestrel", "-c", "plug 4"},
                 1,
                 {"> plug 4",
                  "  FAILED: the Kestrel bus ROOT\\SYSTEM\\0000 is disabled (engine enable "
                  "ROOT\\SYSTEM\\0000 starts it)",
                  kStopped2},
                 {"no Kestrel bus"},
                 ""},
        UserCase{"EngineRebootRestartsThePc",
                 {"-c", "plug 2", "-c", "wait", "-c", "engine reboot", "-c", "count 0"},
                 0,
                 {"> engine reboot", "  result 0, ResultOk",
                  "  the PC restarted as the engine asked: 3 devices in the tree", "> count 0",
                  "  0 ports"},
                 {},
                 ""},
        UserCase{"AWaitWithNoMaskGivesTheReason",
                 {"-c", "com open", "-c", "com wait"},
                 1,
                 {"  FAILED: STATUS_INVALID_PARAMETER (0xC000000D), Win32 error "
                  "ERROR_INVALID_PARAMETER (87)",
                  "  because no events are set for COM1 (com mask COM1 EVENTS first)", kStopped2},
                 {},
                 ""},
        UserCase{"ABadSerialSaysWhy",
                 {"-c", "plug abc", "-c", "eject 1x"},
                 2,
                 {"wrenlink-sim: -c #1: usage: plug SERIAL [HWID...] ('abc' is not a serial "
                  "number: decimal or 0x hexadecimal)",
                  "wrenlink-sim: -c #2: usage: eject SERIAL|all ('1x' is not a serial number: "
                  "decimal or 0x hexadecimal, or all)"},
                 {"Booting"},
                 ""},
        UserCase{"HelpDescribesTheSetupApiChannel",
                 {"--help"},
                 0,
                 {"  setupapi  SetupAPI and configuration manager calls: device information sets, "
                  "properties, installs, re-enumeration"},
                 {"reserved"},
                 ""},
        // The host's problems: one line saying what and how to mend it, exit 2, nothing run.
        UserCase{"AMissingPackageFolderIsAClearError",
                 {"--package", "/nonexistent/package", "-c", "version"},
                 2,
                 {"wrenlink-sim: the driver package folder /nonexistent/package has no kestrel.inf "
                  "(there is no such folder): build the package (cmake --build build) or name its "
                  "folder with --package"},
                 {"Booting", "filesystem"},
                 ""},
        UserCase{"AnUnusableTemporaryFolderIsAClearError",
                 {"-c", "version"},
                 2,
                 {"wrenlink-sim: cannot make the simulated PC's disk in /nonexistent/tmp (No such "
                  "file or directory): set TMPDIR to a folder you can write to"},
                 {"Booting", "STOP"},
                 "TMPDIR=/nonexistent/tmp"},
        UserCase{"AWindowsImageIsAClearError",
                 {"--image", "@PE", "-c", "version"},
                 2,
                 {"wrenlink-sim: @PE is a Windows (PE) driver image, which only Windows loads: "
                  "--image takes the Linux build's Kestrel.sys (" +
                  std::string(KESTREL_IMAGE) + ")"},
                 {"Booting", "ELF header"},
                 ""},
        // The folder on the PC's disk holds the package and nothing of the build.
        UserCase{"ThePackageFolderHoldsOnlyThePackage",
                 {"--fresh", "-c", "check-clean"},
                 0,
                 {"  package in C:\\Wrenlink: Kestrel.sys, Plover.inf, Plover.sys, kestrel.inf"},
                 {"Makefile", "cmake"},
                 ""},
        // The commands a person reaches for, through the Win32 calls; the far end sees the lines.
        UserCase{
            "ThePortsSettingsLinesAndBreakAreTheScriptsToSet",
            {"-c", "com open",
             "-c", "com settings baud=19200 parity=even data=7 stop=2 timeouts=10,0,500,0,0",
             "-c", "com settings",
             "-c", "com lines dtr=off rts=on",
             "-c", "com break on",
             "-c", "com break off",
             "-c", "line cts on",
             "-c", "line dcd on",
             "-c", "com status",
             "-c", "line cts off",
             "-c", "line ring on",
             "-c", "com status"},
            0,
            {"  COM1: 19200 baud, 7 data bits, parity even, 2 stop bits; timeouts 10,0,500,0,0 "
             "ms",
             "> com settings",
             "  COM1: 19200 baud, 7 data bits, parity even, 2 stop bits; timeouts 10,0,500,0,0 "
             "ms",
             "  ok: COM1 DTR off, RTS on", "  the far end sees DTR off, RTS on, break off",
             "  ok: COM1 holds a break on its transmit line",
             "  the far end sees DTR off, RTS on, break on", "  ok: COM1 ended its break",
             "  the far end sees DTR off, RTS on, break off", "  ok: COM1 sees CTS on",
             "  COM1 sees CTS on, DSR off, RING off, DCD on",
             "  COM1 sees CTS off, DSR off, RING on, DCD on"},
            {},
            ""},
        UserCase{
            "BadPortSettingsAreFoundBeforeAnythingRuns",
            {"-c", "com settings parity=weird", "-c", "com lines dtr=maybe", "-c",
             "com settings timeouts=1,2", "-c", "line cts up", "-c", "sleep 0", "-c",
             "help frobnicate"},
            2,
            {"wrenlink-sim: -c #1: usage: com settings [COMn] [FIELD=VALUE...]: 'weird' is "
             "not a value for parity (none, odd, even, mark or space)",
             "wrenlink-sim: -c #2: usage: com lines [COMn] dtr=on|off rts=on|off: dtr takes "
             "on or off",
             "wrenlink-sim: -c #3: usage: com settings [COMn] [FIELD=VALUE...]: '1,2' is not a "
             "value for timeouts (five numbers of milliseconds, separated by commas)",
             "wrenlink-sim: -c #4: usage: line cts on|off",
             "wrenlink-sim: -c #5: usage: sleep SECONDS (SECONDS: more than 0, at most 86400, "
             "fractions allowed)",
             "wrenlink-sim: -c #6: usage: help [COMMAND] ('frobnicate' is not a command: help "
             "lists them)"},
            {"Booting"},
            ""},
        UserCase{"HelpForOneCommand",
                 {"-c", "help com read"},
                 0,
                 {"  com read [COMn] COUNT [SECONDS [TEXT]]",
                  "    read up to COUNT bytes within SECONDS (1); TEXT: what it must be",
                  "    expect STATUS com read: the command must fail with STATUS"},
                 {"Commands:"},
                 ""},
        // The control panel Setup leaves running keeps its buttons from working until it closes.
        UserCase{"ClosingTheControlPanelLetsSetupInstall",
                 {"--fresh", "-c", "answer ok", "-c", "answer yes", "-c", "setup", "-c",
                  "close-panel", "-c", "setup /Enable /Install", "-c", "answer ok", "-c",
                  "setup click install", "-c", "count 0"},
                 0,
                 {"> close-panel", "  ok: the control panel closed", "> setup click install",
                  "  box \"Setup\": \"インストール処理は、正常終了しました\" [OK]", "  0 ports"},
                 {"を終了してください"},
                 ""},
        UserCase{"ClosingAPanelThatIsNotRunningFails",
                 {"--fresh", "-c", "close-panel"},
                 1,
                 {"  FAILED: the control panel is not running (Setup starts it as it ends)"},
                 {},
                 ""},
        // Small things: the drivers' own lines labelled, words that fit, no empty trace fields,
        // a long text shown once, a long write announced, a bad verifier setting refused.
        UserCase{"TheDriversDebugOutputIsLabelled",
                 {"-c", "version"},
                 0,
                 {"  debug output: Serial: \\Device\\Serial0 at I/O ports 0x3F8-0x3FF, "
                  "interrupt 4"},
                 {},
                 ""},
        UserCase{
            "AWholeWriteSaysHowManyBytes",
            {"-c", "com open", "-c", "com write x", "-c", "com write " + std::string(100, 'B')},
            0,
            {"  wrote 1 byte to COM1: \"x\"", "  wrote 100 bytes to COM1: \"" +
                                                  std::string(24, 'B') + "…" +
                                                  std::string(24, 'B') + "\" (100 bytes)"},
            {"1 of 1", "\"" + std::string(100, 'B') + "\""},
            ""},
        UserCase{"ALongWriteAtALowRateSaysHowLongItTakes",
                 {"-c", "com open", "-c", "com settings baud=300", "-c",
                  "com write " + std::string(40, 'w')},
                 0,
                 {"  writing 40 bytes to COM1 at 300 baud takes about 1 s",
                  "  wrote 40 bytes to COM1: \"" + std::string(40, 'w') + "\""},
                 {},
                 ""},
        UserCase{"TheBusAddedAtBootHasNoEmptyTraceFields",
                 {"--trace", "pnp", "-c", "version"},
                 0,
                 {"[pnp] root device ROOT\\SYSTEM\\0000 added: hardware ID none yet, service none "
                  "yet (PDO \\Device\\00000001)"},
                 {"hardware ID ,", "service  ("},
                 ""},
        UserCase{"ABadForcedPendingSettingIsRefused",
                 {"-c", "version"},
                 2,
                 {"wrenlink-sim: WINSIM_FORCE_PENDING=abc is not a probability: give a number from "
                  "0 to 1, or unset it"},
                 {"Booting"},
                 "WINSIM_FORCE_PENDING=abc"}));

// The io trace names the control codes, the bus's and the serial ones alike.
TEST(WrenlinkSimUser, TheIoTraceNamesControlCodes) {
    Transcript run = RunSimulator({"--trace", "io", "-c", "count", "-c", "com open"});
    EXPECT_EQ(run.Exit, 0) << run.Output;
    for (const char *named : {"send IRP_MJ_DEVICE_CONTROL IOCTL_BUS_GET_PORT_COUNT 0x",
                              "IOCTL_SERIAL_SET_BAUD_RATE 0x"})
        EXPECT_NE(run.Output.find(named), std::string::npos) << named << " in\n" << run.Output;
    // No control code without its name: the bus's (device type 0x2A) or a serial one (0x1B).
    for (const char *unnamed : {"DEVICE_CONTROL 0x002A", "DEVICE_CONTROL 0x001B"})
        EXPECT_EQ(run.Output.find(unnamed), std::string::npos) << unnamed << " in\n" << run.Output;
}

// A run whose reader goes away early ends on the closed pipe and takes its PC's disk with it.
TEST(WrenlinkSimUser, ARunPipedIntoHeadLeavesNoSandboxBehind) {
    TempFolder tmp;
    std::string command = "TMPDIR=" + Quote(tmp.Path().string()) + " " + Quote(WRENLINK_SIM);
    for (int i = 0; i < 200; ++i)
        command += " -c devices";
    Transcript run = RunShell(command + " | head -n 1");
    EXPECT_EQ(run.Output, "Booting a simulated PC and installing the Kestrel package through the "
                          "engine\n");
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(tmp.Path()))
        left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << left[0];
}

} // namespace
