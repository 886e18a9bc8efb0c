// The simulator's runs and how they end: its exit status and the lines it prints for bad
// command lines and scripts, refused requests, traces, the engine and a driver that fails.
#include "sim_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace simtest;

// ---------------------------------------------------------------------------------------------
// Runs and how they end

struct RunCase {
    // Shown by PrintTo when a case fails. It is not part of the test's name, because the suite
    // below is instantiated without a name generator.
    const char *Name;
    // An empty string means that no file is written at all, so NoScriptAtAll leaves both this and
    // Args empty to get the usage line. Messages about the script name it as case.sim without its
    // folder, followed by the line number: in UnclosedQuote the second line is plug 1 "WREN LINK,
    // its quote is the eighth character, and the message says case.sim:2 and column 8.
    std::string Script; // when not empty: written to case.sim, which is the first argument
    // Passed as they stand, one argument per element, after the script's path if there is one. A
    // switch and its value are therefore two elements, as in "-c", "version".
    std::vector<std::string> Args;
    // In this table 2 goes with command lines and scripts refused before the PC boots, 1 with a
    // bus that did not start or a command that failed, and 0 with runs that got to their end. A
    // case that expects 2 also names "Booting" in Absent, to prove that nothing ran.
    int Exit;
    // Compared as whole lines, so the two leading blanks of a command's output belong to the text.
    // Other lines may come between them. A line listed twice must be printed twice:
    // HardwareIdRules lists kRefused four times, once for each plug it expects to be refused.
    std::vector<std::string> Shows; // lines of the transcript, in this order
    // Searched as a plain substring, unlike Shows, so a part of a line is enough to fail the case.
    // Cases that stop at a failing command put the echo of the next one here, such as "> version",
    // to prove that the run went no further.
    std::string Absent;             // text the transcript must not hold
};

// GoogleTest finds this overload through the namespace of RunCase, so it has to stay in the same
// one. Without it a failing case would be shown as a dump of the struct's bytes instead of its
// name.
void PrintTo(const RunCase &c, std::ostream *os) {
    *os << c.Name;
}

// Holds no state: what a case needs is in its RunCase, and each case starts a simulator of its
// own, so the cases can run alone or in any order.
class WrenlinkSimRunTest : public testing::TestWithParam<RunCase> {};

// Runs one case and checks the exit status, then the lines in their order, then the text that must
// be absent, then the shutdown. The checks are EXPECTs, so a wrong exit status does not hide a
// missing line, and the failures carry the transcript.
TEST_P(WrenlinkSimRunTest, EndsWithItsExitStatus) {
    const RunCase &c = GetParam();
    // Stays in scope to the end of the test, past the run that has to read the script written into
    // it.
    TempFolder folder;
    // A copy, because the parameter is const and the script's path may have to go in front of the
    // arguments.
    std::vector<std::string> args = c.Args;
    // The script goes first, so its commands come before those given with -c.
    // OnlyCommentsAndBlanks becomes the path of case.sim, "-c" and an empty command.
    if (!c.Script.empty())
        args.insert(args.begin(), folder.Write("case.sim", c.Script));
    Transcript run = RunSimulator(args);
    EXPECT_EQ(run.Exit, c.Exit) << run.Output;
    // Split once and used twice, for the lines of Shows and for the shutdown line, which are both
    // compared with complete lines.
    std::vector<std::string> all = LinesOf(run.Output);
    // Start of the part not yet matched. It moves just past each line found, which is what makes
    // the order of Shows count.
    auto from = all.begin();
    for (const std::string &line : c.Shows) {
        // A line that was printed, but before the previous match, is not found here and counts as
        // missing.
        auto found = std::find(from, all.end(), line);
        EXPECT_NE(found, all.end()) << "missing \"" << line << "\" (in this order) in\n"
                                    << run.Output;
        // After a miss the search position stays where it was, so one absent line gives one
        // failure. With A, B, C expected and A, C printed, B is reported, the search still stands
        // after A, and C is found.
        if (found != all.end())
            from = found + 1;
    }
    // Without this guard an empty Absent would fail the case, because find of an empty string
    // returns 0 and not npos.
    if (!c.Absent.empty()) {
        EXPECT_EQ(run.Output.find(c.Absent), std::string::npos) << run.Output;
    }
    // A machine that booted is shut down with its leak checks, whatever went wrong before.
    if (run.Output.find("Booting") != std::string::npos) {
        // Runs refused before booting have no machine to shut down, so the shutdown line is asked
        // for when the transcript shows a boot, not in every case.
        EXPECT_TRUE(Contains(all, kClean)) << run.Output;
    }
}

const std::string kImage = "--image";
// What a command under expect prints when the bus refuses it with the status that was named. The
// run then goes on, so HardwareIdRules can collect four refusals and still exit with 0.
const std::string kRefused = "  refused as expected: STATUS_INVALID_PARAMETER (0xC000000D)";
// What the same refusal looks like without expect: the Win32 error is added, the run stops there
// and the exit status is 1. The reason follows on the next line of the transcript.
const std::string kFailedInvalid = "  FAILED: STATUS_INVALID_PARAMETER (0xC000000D), Win32 error "
                                   "ERROR_INVALID_PARAMETER (87)";
// Exactly as long as one hardware ID may be, so none is refused for its own length, while six of
// them break the limit on the whole list: 6 x 200 characters, 6 NULs that end the IDs and 1 that
// ends the list make the 1207 in the expected message, against 1024 allowed.
const std::string k200 = std::string(200, 'B');
// One text for three mistakes in BadWaitTimes: a word, 0, which is not more than 0, and 86401, one
// above the highest value. The messages are numbered -c #1 to -c #3, counted from 1, so all the
// mistakes are reported in one run and not just the first. It is a std::string so that a literal
// prefix can be joined to it with +.
const std::string kWaitUsage =
    "usage: wait [SECONDS] (SECONDS: more than 0, at most 86400, fractions allowed)";

INSTANTIATE_TEST_SUITE_P(
    , WrenlinkSimRunTest,
    testing::Values(
        // Mistakes in a script are found before anything runs.
        RunCase{"UnknownCommand",
                "",
                {"-c", "version", "-c", "frobnicate 3"},
                2,
                {"wrenlink-sim: -c #2: unknown command 'frobnicate' (try help)"},
                "Booting"},
        RunCase{"BadSerial",
                "",
                {"-c", "plug seven"},
                2,
                {"wrenlink-sim: -c #1: usage: plug SERIAL [HWID...] ('seven' is not a serial "
                 "number: decimal or 0x hexadecimal)"},
                "Booting"},
        RunCase{"MissingSerial",
                "",
                {"-c", "unplug"},
                2,
                {"wrenlink-sim: -c #1: usage: unplug SERIAL|all"},
                "Booting"},
        RunCase{"UnknownStatus",
                "",
                {"-c", "expect STATUS_NOPE plug 1"},
                2,
                {"wrenlink-sim: -c #1: 'STATUS_NOPE' is not a status name or 0x value"},
                "Booting"},
        RunCase{"ExpectOnAPlugAndPlayCommand",
                "",
                {"-c", "expect STATUS_SUCCESS wait"},
                2,
                {"wrenlink-sim: -c #1: expect applies to plug, unplug, eject, count, version, "
                 "attach, detach, settings, routing, stop, filters, filter-state, com open, com "
                 "read, com write, com mask, com wait, com status, com settings, com lines, com "
                 "break and pty only"},
                "Booting"},
        RunCase{"BadWaitTimes",
                "",
                {"-c", "wait soon", "-c", "wait 0", "-c", "wait 86401"},
                2,
                {"wrenlink-sim: -c #1: " + kWaitUsage, "wrenlink-sim: -c #2: " + kWaitUsage,
                 "wrenlink-sim: -c #3: " + kWaitUsage},
                "Booting"},
        RunCase{"UnclosedQuote",
                "version\nplug 1 \"WREN LINK\n",
                {},
                2,
                {"wrenlink-sim: case.sim:2: the quote at column 8 is not closed"},
                "Booting"},
        RunCase{"EmptyHardwareIdBeforeOthers",
                "",
                {"-c", "plug 1 \"\" WRENLINK\\Demo"},
                2,
                {"wrenlink-sim: -c #1: an empty hardware ID (\"\") ends the list: the IDs after "
                 "it would be lost"},
                "Booting"},
        RunCase{"UnknownTraceChannel",
                "",
                {"--trace", "io,bogus", "-c", "version"},
                2,
                {"wrenlink-sim: unknown trace channel \"bogus\" (channels: io, pnp, power, "
                 "registry, setupapi, all)"},
                "Booting"},
        // The package comes through the engine; `engine` runs any of its commands, and one that
        // fails stops the run. The engine speaks the language of the PC's user: Japanese.
        RunCase{"EngineCommands",
                "",
                {"-c", "engine status root\\kestrel", "-c", "engine remove"},
                1,
                {"  Plover.inf staged as C:\\Windows\\INF\\oem0.inf: the ports get their "
                 "function driver from it",
                 "  engine: ドライバーを更新しました。", "  result 0, ResultOk",
                 "> engine status root\\kestrel", "  engine: デバイスは動作中です。",
                 "  result 0, ResultOk", "> engine remove", "  result 3, ResultUsage",
                 "Stopped at -c #2: the command did not do what was expected"},
                "result 2"},
        // What Plug and Play did with the bus, as its trace channel tells it.
        RunCase{"TracedPlugAndPlay",
                "",
                {"--trace", "pnp", "-c", "version"},
                0,
                {"[pnp] start ROOT\\SYSTEM\\0000 (service Kestrel)",
                 "[pnp] ROOT\\SYSTEM\\0000 started", "> version"},
                "[io]"},
        RunCase{"FolderAsScript",
                "",
                {"/", "-c", "version"},
                2,
                {"wrenlink-sim: / is a folder, not a script"},
                "Booting"},
        RunCase{"NoScriptAtAll",
                "",
                {},
                2,
                {"usage: wrenlink-sim [--fresh] [--image KESTREL.SYS] [--package FOLDER] "
                 "[--trace CHANNELS]",
                 "                    [SCRIPT]... [-c COMMAND]..."},
                "Booting"},
        RunCase{"NoDriverImage",
                "",
                {kImage, "/nonexistent/Kestrel.sys", "-c", "count"},
                2,
                {"wrenlink-sim: no driver image at /nonexistent/Kestrel.sys: --image takes the "
                 "Linux build's Kestrel.sys (" +
                 std::string(KESTREL_IMAGE) + ")"},
                "Booting"},
        // What a script may hold that is no mistake.
        RunCase{"BlanksOfEveryKind",
                "\f\n\v\n \t\r\n\fversion\v# a comment after a vertical tab\r\n",
                {},
                0,
                {"> version", "  0x2001", kClean},
                ""},
        RunCase{
            "ByteOrderMark", "\xEF\xBB\xBFversion\n", {}, 0, {"> version", "  0x2001", kClean}, ""},
        RunCase{"OnlyCommentsAndBlanks",
                "# nothing yet\n\n \t\n",
                {"-c", ""},
                0,
                {"Nothing to run: what was given holds only blank lines and comments"},
                "Booting"},
        // The bus Setup has not installed yet cannot be asked anything.
        RunCase{"FreshPcHasNoBus",
                "",
                {"--fresh", "-c", "count"},
                1,
                {"> count", "  FAILED: no Kestrel bus on this PC (Setup's install puts one there)"},
                "0 ports"},
        // The engine's install leaves a bus, which check-clean names; a restart brings it back.
        RunCase{"CheckCleanNamesWhatIsLeft",
                "",
                {"-c", "restart", "-c", "check-clean"},
                1,
                {"> restart", "  the PC restarted: 3 devices in the tree", "> check-clean",
                 "  LEFT: device ROOT\\SYSTEM\\0000, served by Kestrel",
                 "  LEFT: driver file C:\\Windows\\System32\\drivers\\Kestrel.sys",
                 "  LEFT: a bus interface a program can open"},
                "no Kestrel or Plover device"},
        RunCase{"WaitWithinItsTime",
                "",
                {"-c", "plug 1", "-c", "wait 10", "-c", "count 1"},
                0,
                {"> wait 10", "  ok: Plug and Play is idle", "> count 1", "  1 port"},
                ""},
        // A file that is no image at all is refused before the PC boots.
        RunCase{"ImageThatIsText",
                "",
                {kImage, BUS_SCRIPT, "-c", "count"},
                2,
                {"wrenlink-sim: " + std::string(BUS_SCRIPT) +
                 " is not a driver image: --image takes the Linux "
                 "build's Kestrel.sys (" +
                 std::string(KESTREL_IMAGE) + ")"},
                "Booting"},
        // An ELF file that is no driver (this program itself): the bus never starts, and no
        // command runs.
        RunCase{"ImageThatIsNoDriver",
                "",
                {kImage, WRENLINK_SIM, "-c", "count"},
                1,
                {"  the bus ROOT\\SYSTEM\\0000 did not start: not started, driver Kestrel; "
                 "problem 39 CM_PROB_DRIVER_FAILED_LOAD (its driver did not load)"},
                "> count"},
        // The bus refuses, and the simulator says why; the run stops at the refusal.
        RunCase{"DuplicateSerial",
                "",
                {"-c", "plug 3", "-c", "plug 3", "-c", "version"},
                1,
                {kFailedInvalid, "  because serial 3 is already plugged in"},
                "> version"},
        RunCase{"QuotedHardwareIdWithASpace",
                "",
                {"-c", "plug 1 \"WREN LINK\"", "-c", "version"},
                1,
                {kFailedInvalid, "  because hardware ID \"WREN LINK\" contains a space"},
                "> version"},
        RunCase{"UnplugOnAnEmptyBus",
                "",
                {"-c", "unplug 5", "-c", "version"},
                1,
                {"  FAILED: STATUS_NO_SUCH_DEVICE (0xC000000E), Win32 error "
                 "ERROR_FILE_NOT_FOUND (2)",
                 "  because no ports are plugged in"},
                "> version"},
        RunCase{"UnplugOfASerialNoPortHas",
                "",
                {"-c", "plug 1", "-c", "eject 5"},
                1,
                {kFailedInvalid, "  because no port has serial 5"},
                ""},
        RunCase{"HardwareIdRules",
                "",
                {"-c", "expect INVALID_PARAMETER plug 1 \"A,B\" é \"x\ty\"", "-c",
                 "expect INVALID_PARAMETER plug 2 " + std::string(201, 'A'), "-c",
                 "expect INVALID_PARAMETER plug 3 " + k200 + " " + k200 + " " + k200 + " " + k200 +
                     " " + k200 + " " + k200,
                 "-c", "expect INVALID_PARAMETER plug 4 \"\""},
                0,
                {kRefused, "  because hardware ID \"A,B\" contains a comma",
                 "  and hardware ID \"é\" contains a character outside ASCII (é, U+00E9)",
                 "  and hardware ID \"x\\x09y\" contains a control character (0x09)", kRefused,
                 "  because hardware ID \"" + std::string(20, 'A') + "…" + std::string(19, 'A') +
                     "\" is longer than 200 characters (201)",
                 kRefused,
                 "  because the hardware IDs are longer than 1024 characters together (1207, "
                 "NULs included)",
                 kRefused, "  because the hardware-ID list is empty"},
                ""},
        RunCase{"ExpectedRefusalThatSucceeds",
                "",
                {"-c", "expect STATUS_INVALID_PARAMETER plug 4"},
                1,
                {"  FAILED: succeeded, but STATUS_INVALID_PARAMETER (0xC000000D) was expected"},
                ""},
        RunCase{"WrongCount",
                "",
                {"-c", "plug 1", "-c", "count 2"},
                1,
                {"  FAILED: the count should be 2"},
                ""},
        // The filter's refusals, each with its status by name and the reason as far as the
        // simulator can tell.
        RunCase{"AttachWhileTheOwnerHoldsThePort",
                "",
                {"-c", "com open", "-c", "attach", "-c", "filters"},
                1,
                {"  ok: COM1 open, 9600 baud, 8 data bits, no parity, 1 stop bit",
                 "  FAILED: STATUS_ACCESS_DENIED (0xC0000022), Win32 error ERROR_ACCESS_DENIED "
                 "(5)",
                 "  because COM1 is open in this program: attach first, then open"},
                "> filters"},
        RunCase{"AttachToADeviceThatIsNotThere",
                "",
                {"-c", "attach \\Device\\Serial9"},
                1,
                {"  FAILED: STATUS_OBJECT_NAME_NOT_FOUND (0xC0000034), Win32 error "
                 "ERROR_FILE_NOT_FOUND (2)",
                 "  because no device is named \\Device\\Serial9"},
                ""},
        RunCase{"FilterCommandsWithoutAFilter",
                "",
                {"-c", "expect STATUS_DEVICE_DOES_NOT_EXIST settings mode=write", "-c",
                 "expect DEVICE_DOES_NOT_EXIST stop", "-c", "detach"},
                1,
                {"  refused as expected: STATUS_DEVICE_DOES_NOT_EXIST (0xC00000C0)",
                 "  because no filter is attached (routing applies without one)",
                 "  refused as expected: STATUS_DEVICE_DOES_NOT_EXIST (0xC00000C0)",
                 "  because no filter is attached",
                 "  FAILED: STATUS_DEVICE_DOES_NOT_EXIST (0xC00000C0), Win32 error "
                 "ERROR_DEV_NOT_EXIST (55)",
                 "  because no filter is attached"},
                ""},
        RunCase{"SecondAttach",
                "",
                {"-c", "attach", "-c", "expect STATUS_DEVICE_ALREADY_ATTACHED attach", "-c",
                 "filters 2"},
                1,
                {"  refused as expected: STATUS_DEVICE_ALREADY_ATTACHED (0xC0000038)",
                 "  because a filter is already attached: detach it first", "  1 filter attached",
                 "  FAILED: the number of filters should be 2"},
                ""},
        RunCase{"ReadWithCOM1Closed",
                "",
                {"-c", "com read 1", "-c", "version"},
                1,
                {"  FAILED: COM1 is not open in this program (com open opens it)"},
                "> version"},
        RunCase{"ReadOtherBytesThanExpected",
                "",
                {"-c", "com open", "-c", "line send abc", "-c", "com read 3 5 abd"},
                1,
                {"  read 3 of 3 bytes from COM1: \"abc\"", "  FAILED: \"abd\" was expected"},
                ""},
        // Mistakes in the new commands are found before anything runs.
        RunCase{"BadSettingsAndBytes",
                "",
                {"-c", "settings mode=sideways", "-c", "routing enable=1,1", "-c",
                 "settings colour=blue", "-c", "line send \"bad \\q\"", "-c", "com read 0", "-c",
                 "expect STATUS_SUCCESS line send x", "-c", "com mask COM3 rxchar,sparkle"},
                2,
                {"wrenlink-sim: -c #1: usage: settings [FIELD=VALUE...]: 'sideways' is not a "
                 "value for mode (read, write or 0 to 127)",
                 "wrenlink-sim: -c #2: usage: routing [FIELD=VALUE...]: '1,1' is not a value for "
                 "enable (eight 0s and 1s separated by commas, ports 1 to 8)",
                 "wrenlink-sim: -c #3: usage: settings [FIELD=VALUE...]: unknown field 'colour' "
                 "(mode, pacing, exclude, target, write-to-real, enable)",
                 "wrenlink-sim: -c #4: usage: line send TEXT (a backslash starts \\r, \\n, \\t, "
                 "\\\\ or \\xNN)",
                 "wrenlink-sim: -c #5: usage: com read [COMn] COUNT [SECONDS [TEXT]] (COUNT: 1 to "
                 "65536; SECONDS: more than 0, fractions allowed)",
                 "wrenlink-sim: -c #6: expect applies to plug, unplug, eject, count, version, "
                 "attach, detach, settings, routing, stop, filters, filter-state, com open, com "
                 "read, com write, com mask, com wait, com status, com settings, com lines, com "
                 "break and pty only",
                 "wrenlink-sim: -c #7: usage: com mask [COMn] EVENTS (EVENTS: rxchar, rxflag, "
                 "txempty, cts, dsr, rlsd, break, err or ring, joined by commas)"},
                "Booting"}));

} // namespace
