// What the simulator's program takes from its script reader: commands as read from scripts and
// -c arguments, the help text, and the texts that commands and listings show.
#pragma once

#include <machine/machine.h>
#include <windows.h>
#include <winioctl.h>

#include <distributor_interface.h>

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace wrensim {

// What a `devices` listing fits in.
constexpr size_t kScreenColumns = 100;
// The longest `wait SECONDS`: a day.
constexpr int kLongestWait = 86400;
// The most bytes one `com read` asks for.
constexpr uint32_t kLongestRead = 65536;

const char16_t kDefaultHardwareId[] = u"{B2B09CEF-9819-469a-984E-5B28CD07D0BF}\\Plover";

struct Command {
    std::string Where; // "demo.sim:12" or "-c #2", for messages
    std::string Text;  // as written
    std::string Verb;
    std::vector<std::string> Args;
    std::optional<NTSTATUS> Expected; // `expect`: the failure the command must give
};

// Adds the commands of a script or of one -c; false (with the reasons printed) on an error.
bool AddCommands(std::istream &lines, const std::string &source, bool script,
                 std::vector<Command> &commands);
void PrintHelp(FILE *to);
// `help COMMAND`: its arguments and what it does; COMMAND is one the parser accepted.
void PrintCommandHelp(const std::string &name);

std::optional<uint32_t> ParseNumber(const std::string &text); // decimal or 0x hex
std::optional<uint32_t> ParseSerial(const std::string &text, bool allowAll);
std::optional<double> ParseSeconds(const std::string &text);
// Bytes as a script writes them: \r, \n, \t, \\ and \xNN stand for what they name.
std::optional<std::string> ParseBytes(const std::string &text);
// "COM5" (any case) as the name a program opens, upper case; nothing for other words.
std::optional<std::string> ParseComName(const std::string &text);
// "rxchar,txempty": the wait mask the event names give; nothing for an unknown name.
std::optional<uint32_t> ParseEvents(const std::string &text);
std::string EventsText(uint32_t events);
// Bytes shown in double quotes, what is not printable ASCII as the escapes ParseBytes reads.
std::string ShowBytes(const std::string &bytes);
// The same for bytes the command line already showed: a long text cut in the middle, its size
// said.
std::string ShowEchoedBytes(const std::string &bytes);

// The simulated PC's real port: the device `attach` names when given none, and its COM name.
const char kDefaultRealPort[] = "\\Device\\Serial0";
const char16_t kRealComPort[] = u"COM1";
// A serial number no port has: the excluded port and the target of a block that names none.
constexpr ULONG kNoPort = 0xFFFFFFFF;
// A settings block from `settings` and `routing` words (mode=read pacing=off exclude=2 ...).
std::optional<std::string> ParseSettings(const std::vector<std::string> &words,
                                         DistributorSettings &settings);
// "mode read, exclude none, pacing on, target 5, write-to-real no, enable 1,1,1,1,0,1,1,1"; the
// routing alone leaves out the mode and the excluded port, which it does not carry.
std::string SettingsText(const DistributorSettings &settings, bool routingOnly = false);
// What IOCTL_DISTRIBUTOR_GET_FILTER_STATE answered: "no filter", "attached: idle" ...
std::string FilterStateText(ULONG state);

// `com settings` words (baud=19200 parity=even data=7 stop=2 timeouts=RI,RM,RC,WM,WC): what
// each names, the rest left as the port has it; the reason when a word is not one of them.
struct ComSettings {
    std::optional<uint32_t> Baud;
    std::optional<uint8_t> DataBits;
    std::optional<uint8_t> Parity;   // NOPARITY ... SPACEPARITY
    std::optional<uint8_t> StopBits; // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS
    std::optional<COMMTIMEOUTS> Timeouts;
};
std::optional<std::string> ParseComSettings(const std::vector<std::string> &words,
                                            ComSettings &settings);
// `com lines` words (dtr=on rts=off): the lines named and how to set them.
std::optional<std::string> ParseComLines(const std::vector<std::string> &words,
                                         std::optional<bool> &dtr, std::optional<bool> &rts);
// "on" or "off".
std::optional<bool> ParseOnOff(const std::string &text);

std::string Utf8(const std::u16string &text);
std::u16string Utf16(const std::string &text);
std::string Hex(uint32_t value, int digits);
// Columns a UTF-8 text takes on a terminal; the text padded, or cut in the middle, to fit.
size_t Columns(const std::string &text);
std::string Pad(const std::string &text, size_t columns);
std::string Shorten(const std::string &text, size_t columns);

// "STATUS_INVALID_PARAMETER (0xC000000D)"; "Win32 error ERROR_INVALID_PARAMETER (87)".
std::string StatusText(NTSTATUS status);
// A status as a script writes it: its name, with or without "STATUS_", or its value.
std::optional<NTSTATUS> ParseStatus(const std::string &text);
std::string ErrorText(DWORD error);

// A device problem as listings explain it.
struct Problem {
    uint32_t Code;
    const char *Name;
    const char *Meaning;
    const char *InListing; // what a `devices` listing says of it
};
const Problem *FindProblem(uint32_t code);
// "not started, driver Kestrel; problem 39", and the same with the problem's name and meaning.
std::string ShortStateText(const winsim::DeviceNodeInfo &device);
std::string StateText(const winsim::DeviceNodeInfo &device);

} // namespace wrensim
