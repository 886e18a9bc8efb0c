// The simulator's scripts: how a line is split into words and checked as a command, the help
// text, and the names and texts commands and listings show.
#include "script.h"

#include <cfgmgr32.h>
#include <text/utf.h>
#include <winsim/executive.h>
#include <winsim/trace.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace wrensim {

// ---------------------------------------------------------------------------------------------
// Text

std::string Utf8(const std::u16string &text) {
    return winsim::text::Utf16ToUtf8Shown(text);
}

// Words reach here only once their line was found to be well-formed UTF-8.
std::u16string Utf16(const std::string &text) {
    return winsim::text::Utf8ToUtf16(text).value_or(u"");
}

std::string Hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
    return text;
}

std::optional<uint32_t> ParseNumber(const std::string &text) {
    bool hex = text.starts_with("0x") || text.starts_with("0X");
    const char *first = text.data() + (hex ? 2 : 0), *last = text.data() + text.size();
    uint32_t value = 0;
    auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
    if (first == last || end != last || error != std::errc())
        return std::nullopt;
    return value;
}

std::optional<double> ParseSeconds(const std::string &text) {
    const char *first = text.data(), *last = text.data() + text.size();
    double value = 0;
    auto [end, error] = std::from_chars(first, last, value, std::chars_format::fixed);
    if (first == last || end != last || error != std::errc() || !(value > 0) ||
        value > kLongestWait)
        return std::nullopt;
    return value;
}

// Every ASCII blank separates words, as it looks like a blank in an editor.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool IsContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The columns UTF-8 text takes on a terminal: one a character.
size_t Columns(const std::string &text) {
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !IsContinuationByte(c); }));
}

std::string Pad(const std::string &text, size_t columns) {
    size_t used = Columns(text);
    return used >= columns ? text : text + std::string(columns - used, ' ');
}

// At most `columns` columns: the start and the end kept, an ellipsis between them.
std::string Shorten(const std::string &text, size_t columns) {
    std::vector<size_t> starts; // where each character starts
    for (size_t i = 0; i < text.size(); ++i)
        if (!IsContinuationByte(text[i]))
            starts.push_back(i);
    if (starts.size() <= columns || columns < 3)
        return text;
    size_t tail = (columns - 1) / 2, head = columns - 1 - tail;
    return text.substr(0, starts[head]) + "…" + text.substr(starts[starts.size() - tail]);
}

// ---------------------------------------------------------------------------------------------
// Names of statuses, errors and device problems

struct Name {
    uint32_t Value;
    const char *Text;
};

#define NAMED(x)                                                                                   \
    { static_cast<uint32_t>(x), #x }

const Name kErrors[] = {
    NAMED(ERROR_INVALID_FUNCTION),
    NAMED(ERROR_FILE_NOT_FOUND),
    NAMED(ERROR_ACCESS_DENIED),
    NAMED(ERROR_INVALID_HANDLE),
    NAMED(ERROR_NOT_ENOUGH_MEMORY),
    NAMED(ERROR_NOT_READY),
    NAMED(ERROR_BAD_COMMAND),
    NAMED(ERROR_GEN_FAILURE),
    NAMED(ERROR_SHARING_VIOLATION),
    NAMED(ERROR_NOT_SUPPORTED),
    NAMED(ERROR_DEV_NOT_EXIST),
    NAMED(ERROR_INVALID_PARAMETER),
    NAMED(ERROR_SEM_TIMEOUT),
    NAMED(ERROR_INSUFFICIENT_BUFFER),
    NAMED(ERROR_BUSY),
    NAMED(ERROR_MORE_DATA),
    NAMED(ERROR_MR_MID_NOT_FOUND),
    NAMED(ERROR_OPERATION_ABORTED),
    NAMED(ERROR_IO_PENDING),
    NAMED(ERROR_DEVICE_NOT_CONNECTED),
    NAMED(ERROR_NOT_FOUND),
    NAMED(ERROR_NO_SYSTEM_RESOURCES),
};

const Problem kProblems[] = {
    {CM_PROB_FAILED_START, "CM_PROB_FAILED_START", "did not start", "did not start"},
    {CM_PROB_DISABLED, "CM_PROB_DISABLED", "disabled", "disabled"},
    // Ports wait for the port driver's package, which the simulated PC does not have yet.
    {CM_PROB_FAILED_INSTALL, "CM_PROB_FAILED_INSTALL", "no driver installed",
     "no function driver installed yet — expected for ports"},
    {CM_PROB_FAILED_ADD, "CM_PROB_FAILED_ADD", "its driver refused to add it",
     "its driver refused to add it"},
    {CM_PROB_DRIVER_FAILED_LOAD, "CM_PROB_DRIVER_FAILED_LOAD", "its driver did not load",
     "its driver did not load"},
};
#undef NAMED

template <size_t N> const char *Lookup(const Name (&table)[N], uint32_t value) {
    for (const Name &n : table)
        if (n.Value == value)
            return n.Text;
    return nullptr;
}

// "STATUS_INVALID_PARAMETER (0xC000000D)"; unknown values in hex alone.
std::string StatusText(NTSTATUS status) {
    const char *name = winsim::StatusName(status);
    std::string hex = Hex(static_cast<uint32_t>(status), 8);
    return name ? std::string(name) + " (" + hex + ")" : hex;
}

std::string ErrorText(DWORD error) {
    const char *name = Lookup(kErrors, error);
    return "Win32 error " +
           (name ? std::string(name) + " (" + std::to_string(error) + ")" : std::to_string(error));
}

// A status as a script writes it: its name, with or without "STATUS_", or its value.
std::optional<NTSTATUS> ParseStatus(const std::string &text) {
    for (const std::string &name : {text, "STATUS_" + text})
        if (auto status = winsim::StatusOfName(name))
            return status;
    if (text.starts_with("0x") || text.starts_with("0X"))
        if (auto value = ParseNumber(text))
            return static_cast<NTSTATUS>(*value);
    return std::nullopt;
}

const Problem *FindProblem(uint32_t code) {
    for (const Problem &p : kProblems)
        if (p.Code == code)
            return &p;
    return nullptr;
}

// "not started, driver Kestrel; problem 39": what a listing shows, its legend the rest.
std::string ShortStateText(const winsim::DeviceNodeInfo &device) {
    std::string text = device.Started ? "started" : "not started";
    if (!device.Service.empty())
        text += ", driver " + Utf8(device.Service);
    if (device.Problem != 0)
        text += "; problem " + std::to_string(device.Problem);
    return text;
}

std::string StateText(const winsim::DeviceNodeInfo &device) {
    std::string text = ShortStateText(device);
    if (const Problem *p = FindProblem(device.Problem))
        text += std::string(" ") + p->Name + " (" + p->Meaning + ")";
    return text;
}

// ---------------------------------------------------------------------------------------------
// Commands

struct Verb {
    const char *Name;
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
    {"wait", "[SECONDS]", "until Plug and Play has done all it was asked; fails after SECONDS",
     false},
    {"devices", "", "the device tree: instance paths, descriptions, states, problems", false},
    {"expect", "STATUS COMMAND...", "run a bus command that must fail with STATUS (name or 0x...)",
     false},
    {"help", "", "this list", false},
};

std::string Call(const Verb &verb) {
    return *verb.Arguments ? std::string(verb.Name) + " " + verb.Arguments : verb.Name;
}

void PrintHelp(FILE *to) {
    std::fprintf(to, "usage: wrenlink-sim [--image KESTREL.SYS] [--trace CHANNELS] [SCRIPT]... "
                     "[-c COMMAND]...\n"
                     "\n"
                     "Boots a simulated PC with Kestrel.sys installed as the root device "
                     "root\\kestrel,\nopens the bus through its device interface as a control "
                     "program does, and runs\nthe commands of each SCRIPT and each -c in the order "
                     "given.\n\nCommands:\n");
    for (const Verb &v : kVerbs)
        std::fprintf(to, "  %-26s %s\n", Call(v).c_str(), v.Help);
    std::fprintf(
        to,
        "\nA script has one command a line. Blanks separate words; double quotes keep blanks in "
        "one\nword, as in plug 9 \"WREN LINK\"; a # starting a word starts a comment. Serial "
        "numbers\nare decimal or 0x hexadecimal. Plugging and unplugging only ask Plug and Play "
        "to act:\n`wait` lets it finish, and says every second what it waits for. A refusal "
        "shows the\nstatus the bus gave and, where the simulator can tell, why.\n\nExit status: "
        "0 when every command did what was expected, or when the scripts and -c\ngiven hold no "
        "command (nothing runs); 1 when one did not, a `wait` that ran out of time\nincluded "
        "(the run stops there); 2 for a bad command line or script (nothing runs);\n188 (0xBC) "
        "when the simulated machine stopped with a bug check, leaks found at shutdown\n"
        "included.\n\n--trace CHANNELS prints what the simulated PC's components did, on standard "
        "error, as\nthe WINSIM_TRACE variable does: a list of these, or all:\n%s",
        winsim::TraceChannelList().c_str());
}

std::optional<uint32_t> ParseSerial(const std::string &text, bool allowAll) {
    if (allowAll && text == "all")
        return 0;
    return ParseNumber(text);
}

// Splits a line into words: blanks separate them, double quotes keep blanks and # inside one,
// and a # starting a word starts a comment. [first, end) is the part that is not blank or
// comment. Returns the reason when the line cannot be split.
std::optional<std::string> SplitWords(const std::string &line, std::vector<std::string> &words,
                                      size_t &first, size_t &end) {
    // A NUL would cut a hardware ID short once the IDs are a multi-string.
    if (line.find('\0') != std::string::npos)
        return "the line holds a NUL character";
    if (!winsim::text::Utf8ToUtf16(line))
        return "the line is not UTF-8 text";
    first = end = 0;
    for (size_t i = 0;;) {
        while (i < line.size() && IsBlank(line[i]))
            ++i;
        if (i == line.size() || line[i] == '#')
            return std::nullopt;
        if (words.empty())
            first = i;
        std::string word;
        size_t quote = std::string::npos; // where the open quote is
        for (; i < line.size() && (quote != std::string::npos || !IsBlank(line[i])); ++i) {
            if (line[i] == '"')
                quote = quote == std::string::npos ? i : std::string::npos;
            else
                word += line[i];
        }
        if (quote != std::string::npos)
            return "the quote at column " + std::to_string(Columns(line.substr(0, quote)) + 1) +
                   " is not closed";
        words.push_back(std::move(word));
        end = i;
    }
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
    command.Verb = args[0];
    command.Args.assign(args.begin() + 1, args.end());
    const Verb *verb = nullptr;
    for (const Verb &v : kVerbs)
        if (command.Verb == v.Name)
            verb = &v;
    if (verb == nullptr)
        return "unknown command '" + command.Verb + "' (try help)";
    if (command.Expected && !verb->SentToBus)
        return "expect applies to plug, unplug, eject, count and version only";
    std::string usage = "usage: " + Call(*verb);
    size_t n = command.Args.size();
    const std::string &name = command.Verb;
    if (name == "plug") {
        if (n < 1 || !ParseSerial(command.Args[0], false))
            return usage;
        // The list ends at an empty ID: what followed it would silently not be sent.
        for (size_t i = 1; i + 1 < n; ++i)
            if (command.Args[i].empty())
                return "an empty hardware ID (\"\") ends the list: the IDs after it would be lost";
    } else if (name == "unplug" || name == "eject") {
        if (n != 1 || !ParseSerial(command.Args[0], true))
            return usage;
    } else if (name == "count") {
        if (n > 1 || (n == 1 && !ParseNumber(command.Args[0])))
            return usage;
    } else if (name == "wait") {
        if (n > 1 || (n == 1 && !ParseSeconds(command.Args[0])))
            return usage + " (SECONDS: more than 0, at most " + std::to_string(kLongestWait) +
                   ", fractions allowed)";
    } else if (n != 0) {
        return usage;
    }
    return std::nullopt;
}

// Adds the commands of a script or of one -c; false (with the reasons printed) on an error.
bool AddCommands(std::istream &lines, const std::string &source, bool script,
                 std::vector<Command> &commands) {
    bool ok = true;
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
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
