// What the simulator's program takes from its script reader: commands as read from scripts and
// -c arguments, the help text, and the texts that commands and listings show.
#pragma once

#include <machine/machine.h>
#include <windows.h>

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

std::optional<uint32_t> ParseNumber(const std::string &text); // decimal or 0x hex
std::optional<uint32_t> ParseSerial(const std::string &text, bool allowAll);
std::optional<double> ParseSeconds(const std::string &text);

std::string Utf8(const std::u16string &text);
std::u16string Utf16(const std::string &text);
std::string Hex(uint32_t value, int digits);
// Columns a UTF-8 text takes on a terminal; the text padded, or cut in the middle, to fit.
size_t Columns(const std::string &text);
std::string Pad(const std::string &text, size_t columns);
std::string Shorten(const std::string &text, size_t columns);

// "STATUS_INVALID_PARAMETER (0xC000000D)"; "Win32 error ERROR_INVALID_PARAMETER (87)".
std::string StatusText(NTSTATUS status);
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
