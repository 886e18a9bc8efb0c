// The simulator's scripts: the command table and its help text, and how a line is split into
// words and checked as a command (the texts commands take are in script_text.cpp).
#include "script.h"

#include <text/utf.h>
#include <winsim/executive.h>
#include <winsim/trace.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace wrensim {

// ---------------------------------------------------------------------------------------------
// Commands

struct Verb {
    // One or two words joined by a single space, in the form Parse builds from a command.
    const char *Name;
    // Empty, not null, when the verb takes none: Call looks at its first character.
    const char *Arguments;
    const char *Help;
    bool SentToBus; // a control request whose failure `expect` can name
};

const Verb kVerbs[] = {
    {"plug", "SERIAL [HWID...]", "plug in a port; hardware IDs default to the port driver's", true},
    {"unplug", "SERIAL|all", "unplug a port, or every port", true},
    {"eject", "SERIAL|all", "eject a port, or every port", true},
    {"count", "[N]", "the number of ports the bus holds; with N, another number fails", true},
    {"version", "", "the bus interface version, which must be this program's", true},
    {"attach", "[DEVICE]", "attach the filter above a real port (default \\Device\\Serial0)", true},
    {"detach", "", "detach the filter from the real port", true},
    {"settings", "[FIELD=VALUE...]", "apply a settings block to the filter (fields below)", true},
    {"routing", "[FIELD=VALUE...]", "apply a block's routing and pacing alone; no filter needed",
     true},
    {"stop", "", "stop copying the real port's traffic; the filter stays attached", true},
    {"filters", "[N]", "the number of filters attached; with N, another number fails", true},
    {"filter-state", "", "the filter's state: no filter, or its flags by name", true},
    {"line send", "TEXT", "bytes arriving at the real port from the far end of its wire", false},
    {"line sent", "[TEXT]", "what the real port sent since last asked; TEXT: what it must be",
     false},
    {"line pty", "PATH", "the far end of the wire as a pseudo-terminal, linked at PATH", false},
    {"line loopback", "on|off", "a loopback plug at the far end: what the port sends comes back",
     false},
    {"line cts", "on|off", "the far end's RTS, which the real port sees as CTS", false},
    {"line dsr", "on|off", "the far end's DTR, which the real port sees as DSR", false},
    {"line ring", "on|off", "the ring indicator the real port sees", false},
    {"line dcd", "on|off", "the data carrier detect (RLSD) the real port sees", false},
    {"com open", "[COMn]", "open a port (COM1 by default) as a terminal program does", true},
    {"com read", "[COMn] COUNT [SECONDS [TEXT]]",
     "read up to COUNT bytes within SECONDS (1); TEXT: what it must be", true},
    {"com write", "[COMn] TEXT", "write to the port", true},
    {"com mask", "[COMn] EVENTS", "the events a wait ends on: rxchar,rxflag,txempty,cts,...", true},
    {"com wait", "[COMn] [SECONDS]", "wait for an event of the mask within SECONDS (1)", true},
    {"com status", "[COMn]",
     "the bytes waiting to be read, the errors the port reports and the lines it sees", true},
    {"com settings", "[COMn] [FIELD=VALUE...]",
     "baud=N parity=none|odd|even|mark|space data=5-8 stop=1|1.5|2 timeouts=RI,RM,RC,WM,WC", true},
    {"com lines", "[COMn] dtr=on|off rts=on|off", "raise or drop the port's DTR and RTS", true},
    {"com break", "[COMn] on|off", "start or end a break on the port's transmit line", true},
    {"com close", "[COMn]", "close the port", false},
    {"pty", "COMn PATH", "open a port and bridge it to a pseudo-terminal linked at PATH", true},
    {"pty close", "COMn", "end the port's bridge and close the port", false},
    {"serve", "[SECONDS]", "keep the PC and its bridges running: SECONDS, end of input or a signal",
     false},
    {"setup", "[SWITCH...]",
     "start Setup.exe beside the control panel, e.g. setup /Enable /Install", false},
    {"setup click", "BUTTON", "click install, uninstall or update on Setup's form, or ok", false},
    {"setup menu", "exit|about", "choose an item of Setup's menu", false},
    {"setup close", "", "close Setup's window with its caption's Close button", false},
    {"answer", "BUTTON [TEXT]",
     "answer Setup's next box (ok, cancel, yes, no), or its box with TEXT", false},
    {"engine", "COMMAND [ARG...]",
     "run an installation engine command on the PC from the package folder, e.g. engine status "
     "root\\kestrel",
     false},
    {"restart", "", "restart the PC as Windows does, once every program let go", false},
    {"check-clean", "",
     "what of the package is left: fails on a device, driver file or bus interface", false},
    {"wait", "[SECONDS]", "until Plug and Play has done all it was asked; fails after SECONDS",
     false},
    {"devices", "",
     "the device tree: instance paths, descriptions with COM names, states, problems", false},
    {"close-panel", "", "close the control panel that Setup leaves running", false},
    {"sleep", "SECONDS", "do nothing for SECONDS", false},
    {"expect", "STATUS COMMAND...", "run a command that must fail with STATUS (name or 0x...)",
     false},
    {"help", "[COMMAND]", "this list, or what COMMAND takes and does", false},
};

const Verb *FindVerb(const std::string &name) {
    for (const Verb &v : kVerbs)
        if (name == v.Name)
            return &v;
    return nullptr;
}

// The verb as it is typed, without a trailing blank when it has no arguments. Both the help and
// the usage messages are built from it.
std::string Call(const Verb &verb) {
    return *verb.Arguments ? std::string(verb.Name) + " " + verb.Arguments : verb.Name;
}

void PrintCommandHelp(const std::string &name) {
    const Verb *verb = FindVerb(name);
    std::printf("  %s\n    %s\n", Call(*verb).c_str(), verb->Help);
    if (verb->SentToBus)
        std::printf("    expect STATUS %s: the command must fail with STATUS\n", verb->Name);
}

void PrintHelp(FILE *to) {
    std::fprintf(to,
                 "usage: wrenlink-sim [--fresh] [--image KESTREL.SYS] [--package FOLDER] "
                 "[--trace CHANNELS]\n                    [SCRIPT]... [-c COMMAND]...\n"
                 "\n"
                 "Boots a simulated PC with Kestrel.sys installed as the root device "
                 "root\\kestrel,\nopens the bus through its device interface as a control "
                 "program does, and runs\nthe commands of each SCRIPT and each -c in the order "
                 "given. --fresh leaves the package\nin its folder C:\\Wrenlink for Setup to "
                 "install; the bus is opened when a command\nfirst needs it. --image names another "
                 "Kestrel.sys of the Linux build, --package another\nfolder of the package's "
                 "files (kestrel.inf, Plover.inf, Kestrel.sys, Plover.sys).\n\nCommands:\n");
    for (const Verb &v : kVerbs)
        std::fprintf(to, "  %-31s %s\n", Call(v).c_str(), v.Help);
    std::fprintf(
        to,
        "\nA script has one command a line. Blanks separate words; double quotes keep blanks in "
        "one\nword, as in plug 9 \"WREN LINK\"; a # starting a word starts a comment. Serial "
        "numbers\nare decimal or 0x hexadecimal. In TEXT, \\r, \\n, \\t, \\\\ and \\xNN stand for "
        "the bytes\nthey name.\n\nThe simulated PC has a real serial port, COM1 on "
        "\\Device\\Serial0; this program holds\nthe far end of its wire (line) and acts as "
        "the program that holds the port (com).\npty and line pty bridge a port, or the wire's far "
        "end, to a Linux pseudo-terminal\nwhose slave the link PATH names, for real serial "
        "programs (pyserial, minicom); serve\nkeeps them running.\nThe filter can only be attached "
        "while no "
        "program holds the port open. A settings\nblock's fields, each FIELD=VALUE; a field "
        "not named is 0, exclude and target none:\n  mode=read|write|N      what is copied to "
        "the ports: what the port reads (0) or writes (1)\n  pacing=on|off          receive "
        "pacing on the ports\n  exclude=SERIAL|none    the port that receives no copies\n  "
        "target=SERIAL|none     the port that receives the ports' writes when they stay local\n"
        "  write-to-real=yes|no   ports 1 to 8 write to the real port\n  enable=B,B,B,B,B,B,B,B "
        "write permission of ports 1 to 8, each 0 or 1\n\nPlugging and unplugging only ask Plug "
        "and Play to act: `wait` lets it finish, and\nsays every second what it waits for. A "
        "refusal shows the status the bus or the port gave\nand, where the simulator can tell, "
        "why.\n\nExit status: "
        "0 when every command did what was expected, or when the scripts and -c\ngiven hold no "
        "command (nothing runs); 1 when one did not, a `wait` that ran out of time\nincluded "
        "(the run stops there); 2 for a bad command line or script, or a problem of\nthe host "
        "(the package folder, the image, TMPDIR: nothing runs); 188 (0xBC)\nwhen the simulated "
        "machine stopped with a bug check, leaks found at shutdown included.\n\n--trace CHANNELS "
        "prints what the simulated PC's components did, on standard "
        "error, as\nthe WINSIM_TRACE variable does: a list of these, or all:\n%s",
        winsim::TraceChannelList().c_str());
}

// The word all becomes 0, the value that selects every port, so typing 0 where all is allowed
// means the same.
std::optional<uint32_t> ParseSerial(const std::string &text, bool allowAll) {
    if (allowAll && text == "all")
        return 0;
    return ParseNumber(text);
}

// Splits a line into words: blanks separate them, double quotes keep blanks and # inside one,
// and a # starting a word starts a comment. [first, end) is the part that is not blank or
// comment. Returns the reason when the line cannot be split.
// Every ASCII blank separates words, as it looks like a blank in an editor.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Splits a line into words: blanks separate them, double quotes keep blanks and # inside one,
// and a # starting a word starts a comment. [first, end) is the part that is not blank or
// comment. Returns the reason when the line cannot be split.
std::optional<std::string> SplitWords(const std::string &line, std::vector<std::string> &words,
                                      size_t &first, size_t &end) {
    // A NUL would cut a hardware ID short once the IDs are a multi-string.
    if (line.find('\0') != std::string::npos)
        return "the line holds a NUL character";
    // Checked on the whole line before it is split, because Utf16 and the column counts rely on
    // well-formed text.
    if (!winsim::text::Utf8ToUtf16(line))
        return "the line is not UTF-8 text";
    // A blank or comment-only line returns with no words, both offsets 0 and no error; the caller
    // tells it from a command by the empty words.
    first = end = 0;
    for (size_t i = 0;;) {
        while (i < line.size() && IsBlank(line[i]))
            ++i;
        // A # is tested only where a word would start, so one inside a word, as in a#b, is an
        // ordinary character.
        if (i == line.size() || line[i] == '#')
            return std::nullopt;
        if (words.empty())
            first = i;
        std::string word;
        size_t quote = std::string::npos; // where the open quote is
        // Quotes are dropped and switch the quoting on and off, even in the middle of a word: ab"c
        // d" is the single word abc d. A pair with nothing in it still yields a word, an empty
        // one, which is how an empty hardware ID is written.
        for (; i < line.size() && (quote != std::string::npos || !IsBlank(line[i])); ++i) {
            if (line[i] == '"')
                quote = quote == std::string::npos ? i : std::string::npos;
            else
                word += line[i];
        }
        // Columns are counted from 1 and in characters, so the number matches an editor even when
        // accented letters come before the quote.
        if (quote != std::string::npos)
            return "the quote at column " + std::to_string(Columns(line.substr(0, quote)) + 1) +
                   " is not closed";
        words.push_back(std::move(word));
        // Moved on after each complete word, so trailing blanks and comments stay outside. For two
        // blanks, plug 9 and a comment, first is 2 and end is 8.
        end = i;
    }
}

// The commands `expect` takes, for the message that refuses the others.
std::string ExpectableVerbs() {
    std::vector<std::string> names;
    for (const Verb &v : kVerbs)
        if (v.SentToBus)
            names.push_back(v.Name);
    std::string text;
    // Puts commas between the names and "and" before the last, as in a, b and c. The first name
    // gets no separator, even if it is the only one.
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

// Checks a command's words; returns the reason when they are not a valid command.
std::optional<std::string> Parse(std::vector<std::string> args, Command &command) {
    if (args[0] == "expect") {
        if (args.size() < 3)
            return "expect needs a status and a command";
        command.Expected = ParseStatus(args[1]);
        if (!command.Expected)
            return "'" + args[1] + "' is not a status name or 0x value";
        args.erase(args.begin(), args.begin() + 2);
    }
    // `line` and `com` name what they act on; their second word says how. So does `setup`'s
    // when it is not a switch of the program.
    bool subcommand = args[0] == "line" || args[0] == "com" ||
                      (args[0] == "setup" && args.size() > 1 &&
                       (args[1] == "click" || args[1] == "menu" || args[1] == "close")) ||
                      (args[0] == "pty" && args.size() > 1 && args[1] == "close");
    size_t verbWords = subcommand && args.size() > 1 ? 2 : 1;
    command.Verb = args[0] + (verbWords == 2 ? " " + args[1] : "");
    command.Args.assign(args.begin() + static_cast<std::ptrdiff_t>(verbWords), args.end());
    // A `com` command acts on the port it names first, COM1 when it names none.
    if (args[0] == "com") {
        std::optional<std::string> com =
            command.Args.empty() ? std::nullopt : ParseComName(command.Args[0]);
        if (com)
            command.Args[0] = *com;
        else
            command.Args.insert(command.Args.begin(), "COM1");
    }
    const Verb *verb = nullptr;
    for (const Verb &v : kVerbs)
        if (command.Verb == v.Name)
            verb = &v;
    if (verb == nullptr)
        return "unknown command '" + command.Verb + "' (try help)";
    if (command.Expected && !verb->SentToBus)
        return "expect applies to " + ExpectableVerbs() + " only";
    std::string usage = "usage: " + Call(*verb);
    size_t n = command.Args.size();
    const std::string &name = command.Verb;
    auto notSerial = [&](bool allowAll) {
        return usage + " ('" + command.Args[0] + "' is not a serial number: decimal or 0x " +
               "hexadecimal" + (allowAll ? ", or all)" : ")");
    };
    if (name == "plug") {
        if (n < 1)
            return usage;
        if (!ParseSerial(command.Args[0], false))
            return notSerial(false);
        // The list ends at an empty ID: what followed it would silently not be sent.
        for (size_t i = 1; i + 1 < n; ++i)
            if (command.Args[i].empty())
                return "an empty hardware ID (\"\") ends the list: the IDs after it would be lost";
    } else if (name == "unplug" || name == "eject") {
        if (n != 1)
            return usage;
        if (!ParseSerial(command.Args[0], true))
            return notSerial(true);
    } else if (name == "count" || name == "filters") {
        if (n > 1 || (n == 1 && !ParseNumber(command.Args[0])))
            return usage;
    } else if (name == "wait" || name == "serve") {
        if (n > 1 || (n == 1 && !ParseSeconds(command.Args[0])))
            return usage + " (SECONDS: more than 0, at most " + std::to_string(kLongestWait) +
                   ", fractions allowed)";
    } else if (name == "attach") {
        // The driver takes the name as ANSI text ending in a NUL.
        if (n > 1 || (n == 1 && (command.Args[0].empty() ||
                                 std::any_of(command.Args[0].begin(), command.Args[0].end(),
                                             [](char c) { return c & 0x80; }))))
            return usage + " (DEVICE: ASCII, not empty)";
    } else if (name == "settings" || name == "routing") {
        DistributorSettings settings;
        if (std::optional<std::string> error = ParseSettings(command.Args, settings))
            return usage + ": " + *error;
    } else if (name == "line send" || name == "com write") {
        size_t at = name == "com write" ? 1 : 0; // after the COM name
        if (n != at + 1 || command.Args[at].empty())
            return usage;
        if (!ParseBytes(command.Args[at]))
            return usage + " (a backslash starts \\r, \\n, \\t, \\\\ or \\xNN)";
    } else if (name == "pty" || name == "pty close") {
        size_t words = name == "pty" ? 2 : 1;
        if (n != words || !ParseComName(command.Args[0]) || (words == 2 && command.Args[1].empty()))
            return usage + " (COMn: COM1, COM2 ...; PATH: where the link goes)";
        command.Args[0] = *ParseComName(command.Args[0]);
    } else if (name == "line pty") {
        if (n != 1 || command.Args[0].empty())
            return usage;
    } else if (name == "line loopback") {
        if (n != 1 || (command.Args[0] != "on" && command.Args[0] != "off"))
            return usage;
    } else if (name == "line cts" || name == "line dsr" || name == "line ring" ||
               name == "line dcd") {
        if (n != 1 || !ParseOnOff(command.Args[0]))
            return usage;
    } else if (name == "sleep") {
        if (n != 1 || !ParseSeconds(command.Args[0]))
            return usage + " (SECONDS: more than 0, at most " + std::to_string(kLongestWait) +
                   ", fractions allowed)";
    } else if (name == "help") {
        // `help com read` as well as `help "com read"`.
        std::string asked;
        for (const std::string &word : command.Args)
            asked += (asked.empty() ? "" : " ") + word;
        command.Args = asked.empty() ? std::vector<std::string>{} : std::vector{asked};
        if (!asked.empty() && !FindVerb(asked))
            return usage + " ('" + asked + "' is not a command: help lists them)";
    } else if (name == "com settings") {
        ComSettings settings;
        if (std::optional<std::string> error =
                ParseComSettings({command.Args.begin() + 1, command.Args.end()}, settings))
            return usage + ": " + *error;
    } else if (name == "com lines") {
        std::optional<bool> dtr, rts;
        if (std::optional<std::string> error =
                ParseComLines({command.Args.begin() + 1, command.Args.end()}, dtr, rts))
            return usage + ": " + *error;
    } else if (name == "com break") {
        if (n != 2 || !ParseOnOff(command.Args[1]))
            return usage;
    } else if (name == "line sent") {
        if (n > 1 || (n == 1 && !ParseBytes(command.Args[0])))
            return usage;
    } else if (name == "com read") {
        std::optional<uint32_t> count = n >= 2 ? ParseNumber(command.Args[1]) : std::nullopt;
        if (n < 2 || n > 4 || !count || *count == 0 || *count > kLongestRead ||
            (n >= 3 && !ParseSeconds(command.Args[2])) || (n == 4 && !ParseBytes(command.Args[3])))
            return usage + " (COUNT: 1 to " + std::to_string(kLongestRead) +
                   "; SECONDS: more than 0, fractions allowed)";
    } else if (name == "com mask") {
        if (n != 2 || !ParseEvents(command.Args[1]))
            return usage + " (EVENTS: rxchar, rxflag, txempty, cts, dsr, rlsd, break, err or ring, "
                           "joined by commas)";
    } else if (name == "com wait") {
        if (n > 2 || (n == 2 && !ParseSeconds(command.Args[1])))
            return usage + " (SECONDS: more than 0, fractions allowed)";
    } else if (name.starts_with("com ")) {
        if (n != 1)
            return usage;
    } else if (name == "setup") {
        // Setup's command line as it stands: anything goes.
    } else if (name == "engine") {
        if (n < 1)
            return usage;
    } else if (name == "setup click") {
        const char *known[] = {"install", "uninstall", "update", "ok", "cancel", "yes", "no"};
        if (n != 1 ||
            std::find(std::begin(known), std::end(known), command.Args[0]) == std::end(known))
            return usage + " (BUTTON: install, uninstall, update, or ok of a box in front)";
    } else if (name == "setup menu") {
        if (n != 1 || (command.Args[0] != "exit" && command.Args[0] != "about"))
            return usage;
    } else if (name == "answer") {
        const char *known[] = {"ok", "cancel", "yes", "no", "abort", "retry", "ignore"};
        if (n < 1 || n > 2 ||
            std::find(std::begin(known), std::end(known), command.Args[0]) == std::end(known))
            return usage + " (BUTTON: ok, cancel, yes, no, abort, retry or ignore)";
        if (n == 2 && !ParseBytes(command.Args[1]))
            return usage + " (a backslash starts \\r, \\n, \\t, \\\\ or \\xNN)";
    } else if (n != 0) {
        return usage;
    }
    return std::nullopt;
}

// Adds the commands of a script or of one -c; false (with the reasons printed) on an error.
bool AddCommands(std::istream &lines, const std::string &source, bool script,
                 std::vector<Command> &commands) {
    // Stays false after the first error, but reading goes on so that one run reports the mistakes
    // of all lines. Valid commands are added even then, so the caller must heed the result before
    // running them.
    bool ok = true;
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        // Counts blank and comment lines too, so that the number shown is the line in the editor.
        ++number;
        // Editors on Windows often start a UTF-8 file with a byte-order mark.
        if (script && number == 1 && line.starts_with("\xEF\xBB\xBF"))
            line.erase(0, 3);
        Command command;
        command.Where = script ? source + ":" + std::to_string(number) : source;
        std::vector<std::string> words;
        size_t first = 0, end = 0;
        std::optional<std::string> error = SplitWords(line, words, first, end);
        if (!error && words.empty())
            continue;
        if (!error) {
            // Cut from the line itself, so it keeps the quotes and spacing as typed, which the
            // split words have lost.
            command.Text = line.substr(first, end - first);
            error = Parse(std::move(words), command);
        }
        if (error) {
            std::fprintf(stderr, "wrenlink-sim: %s: %s\n", command.Where.c_str(), error->c_str());
            ok = false;
            continue;
        }
        commands.push_back(std::move(command));
    }
    return ok;
}

} // namespace wrensim
