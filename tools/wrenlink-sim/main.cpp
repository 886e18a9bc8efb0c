// wrenlink-sim: boots a simulated PC with Kestrel.sys installed as the root device
// "root\kestrel", opens the bus through its device interface as the control panel does, and runs
// bus commands from scripts and arguments, printing each command and what came of it.
#include <machine/machine.h>
#include <windows.h>
#include <winioctl.h>
#include <cfgmgr32.h>

#include <bus_interface.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Exit statuses.
constexpr int kAllAsExpected = 0;
constexpr int kCommandFailed = 1; // a command did not do what was expected; the run stops there
constexpr int kUsageError = 2;    // bad command line or script: nothing was run

const char16_t kDefaultHardwareId[] = u"{B2B09CEF-9819-469a-984E-5B28CD07D0BF}\\Plover";

// ---------------------------------------------------------------------------------------------
// Text

std::string Utf8(const std::u16string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        static const unsigned char lead[] = {0, 0xC0, 0xE0, 0xF0};
        int extra = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
        out += static_cast<char>(lead[extra] | (c >> (6 * extra)));
        while (extra-- > 0)
            out += static_cast<char>(0x80 | ((c >> (6 * extra)) & 0x3F));
    }
    return out;
}

// Arguments arrive as UTF-8; a sequence cut short at the end stands for its bytes.
std::u16string Utf16(const std::string &text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        int extra = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
        char32_t c = extra ? byte & (0x3F >> extra) : byte;
        if (i + extra >= text.size()) { // cut short: the byte stands for itself
            extra = 0;
            c = byte;
        }
        for (int k = 1; k <= extra; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += 1 + extra;
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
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

// ---------------------------------------------------------------------------------------------
// Names of statuses, errors and device problems

struct Name {
    uint32_t Value;
    const char *Text;
};

#define NAMED(x)                                                                                   \
    { static_cast<uint32_t>(x), #x }
const Name kStatuses[] = {
    NAMED(STATUS_SUCCESS),
    NAMED(STATUS_PENDING),
    NAMED(STATUS_TIMEOUT),
    NAMED(STATUS_BUFFER_OVERFLOW),
    {0x80000011, "STATUS_DEVICE_BUSY"},
    NAMED(STATUS_UNSUCCESSFUL),
    NAMED(STATUS_NOT_IMPLEMENTED),
    NAMED(STATUS_INVALID_HANDLE),
    NAMED(STATUS_INVALID_PARAMETER),
    NAMED(STATUS_NO_SUCH_DEVICE),
    NAMED(STATUS_INVALID_DEVICE_REQUEST),
    NAMED(STATUS_NO_MEMORY),
    NAMED(STATUS_ACCESS_DENIED),
    NAMED(STATUS_BUFFER_TOO_SMALL),
    NAMED(STATUS_OBJECT_NAME_NOT_FOUND),
    NAMED(STATUS_SHARING_VIOLATION),
    NAMED(STATUS_DELETE_PENDING),
    NAMED(STATUS_INSUFFICIENT_RESOURCES),
    {0xC000009D, "STATUS_DEVICE_NOT_CONNECTED"},
    {0xC00000A3, "STATUS_DEVICE_NOT_READY"},
    NAMED(STATUS_IO_TIMEOUT),
    NAMED(STATUS_NOT_SUPPORTED),
    NAMED(STATUS_DEVICE_DOES_NOT_EXIST),
    NAMED(STATUS_CANCELLED),
    NAMED(STATUS_INVALID_DEVICE_STATE),
    NAMED(STATUS_NOT_FOUND),
};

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

struct Problem {
    uint32_t Code;
    const char *Name;
    const char *Meaning;
};
const Problem kProblems[] = {
    {CM_PROB_FAILED_START, "CM_PROB_FAILED_START", "did not start"},
    {CM_PROB_DISABLED, "CM_PROB_DISABLED", "disabled"},
    {CM_PROB_FAILED_INSTALL, "CM_PROB_FAILED_INSTALL", "no driver installed"},
    {CM_PROB_FAILED_ADD, "CM_PROB_FAILED_ADD", "its driver refused to add it"},
    {CM_PROB_DRIVER_FAILED_LOAD, "CM_PROB_DRIVER_FAILED_LOAD", "its driver did not load"},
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
    const char *name = Lookup(kStatuses, static_cast<uint32_t>(status));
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
    for (const Name &n : kStatuses)
        if (text == n.Text || "STATUS_" + text == n.Text)
            return static_cast<NTSTATUS>(n.Value);
    if (text.starts_with("0x") || text.starts_with("0X"))
        if (auto value = ParseNumber(text))
            return static_cast<NTSTATUS>(*value);
    return std::nullopt;
}

std::string StateText(const winsim::DeviceNodeInfo &device) {
    std::string text = device.Started ? "started" : "not started";
    if (!device.Service.empty())
        text += ", driver " + Utf8(device.Service);
    if (device.Problem == 0)
        return text;
    for (const Problem &p : kProblems)
        if (p.Code == device.Problem)
            return text + "; problem " + std::to_string(p.Code) + " " + p.Name + " (" + p.Meaning +
                   ")";
    return text + "; problem " + std::to_string(device.Problem);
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
    {"wait", "", "wait until Plug and Play has done everything it was asked", false},
    {"devices", "", "the device tree: instance paths, descriptions, states, problems", false},
    {"expect", "STATUS COMMAND...", "run a bus command that must fail with STATUS (name or 0x...)",
     false},
    {"help", "", "this list", false},
};

std::string Call(const Verb &verb) {
    return *verb.Arguments ? std::string(verb.Name) + " " + verb.Arguments : verb.Name;
}

void PrintHelp(FILE *to) {
    std::fprintf(to, "usage: wrenlink-sim [--image KESTREL.SYS] [SCRIPT]... [-c COMMAND]...\n"
                     "\n"
                     "Boots a simulated PC with Kestrel.sys installed as the root device "
                     "root\\kestrel,\nopens the bus through its device interface as a control "
                     "program does, and runs\nthe commands of each SCRIPT and each -c in the order "
                     "given.\n\nCommands:\n");
    for (const Verb &v : kVerbs)
        std::fprintf(to, "  %-26s %s\n", Call(v).c_str(), v.Help);
    std::fprintf(to,
                 "\nSerial numbers are decimal or 0x hexadecimal. Plugging and unplugging only "
                 "ask Plug and\nPlay to act: `wait` lets it finish. A script has one command a "
                 "line; # starts a comment.\n\nExit status: 0 when every command did what was "
                 "expected; 1 when one did not (the\nrun stops there); 2 for a bad command line "
                 "or script (nothing runs); 188 (0xBC) when\nthe simulated machine stopped with "
                 "a bug check, leaks found at shutdown included.\n");
}

struct Command {
    std::string Where; // "demo.sim:12" or "-c #2", for messages
    std::string Text;  // as written
    std::string Verb;
    std::vector<std::string> Args;
    std::optional<NTSTATUS> Expected; // `expect`: the failure the command must give
};

std::optional<uint32_t> ParseSerial(const std::string &text, bool allowAll) {
    if (allowAll && text == "all")
        return 0;
    return ParseNumber(text);
}

// Splits and checks a command line; returns the reason when it is not a valid command.
std::optional<std::string> Parse(const std::string &text, Command &command) {
    std::istringstream words(text);
    std::vector<std::string> args;
    for (std::string word; words >> word;)
        args.push_back(word);
    command.Text = text.substr(text.find_first_not_of(" \t"));
    command.Text.erase(command.Text.find_last_not_of(" \t\r") + 1);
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
    } else if (name == "unplug" || name == "eject") {
        if (n != 1 || !ParseSerial(command.Args[0], true))
            return usage;
    } else if (name == "count") {
        if (n > 1 || (n == 1 && !ParseNumber(command.Args[0])))
            return usage;
    } else if (n != 0) {
        return usage;
    }
    return std::nullopt;
}

// Adds the commands of a script or of one -c; false (with the reason printed) on an error.
bool AddCommands(std::istream &lines, const std::string &source, bool numbered,
                 std::vector<Command> &commands) {
    bool ok = true;
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        // A comment starts with a # at the start of a word.
        for (size_t at = line.find('#'); at != std::string::npos; at = line.find('#', at + 1))
            if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t') {
                line.erase(at);
                break;
            }
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        Command command;
        command.Where = numbered ? source + ":" + std::to_string(number) : source;
        if (auto error = Parse(line, command)) {
            std::fprintf(stderr, "wrenlink-sim: %s: %s\n", command.Where.c_str(), error->c_str());
            ok = false;
            continue;
        }
        commands.push_back(std::move(command));
    }
    return ok;
}

// ---------------------------------------------------------------------------------------------
// The simulated PC and the bus

struct Outcome {
    bool Succeeded = false;
    std::optional<NTSTATUS> Status; // unknown when the request failed before reaching a driver
    DWORD Error = ERROR_SUCCESS;
    DWORD Bytes = 0;
};

class Simulator {
public:
    ~Simulator() { Close(); }

    // Boots the PC, installs the bus and opens it; false when the bus cannot be reached.
    bool Boot(const fs::path &image) {
        std::printf("Booting a simulated PC with Kestrel.sys installed as root\\kestrel\n");
        machine_.emplace();
        machine_->InstallDriverImage(u"Kestrel.sys", image);
        // What the package's INF sets on the bus: administrators and the system only, one
        // handle at a time.
        winsim::DeviceProperties properties;
        properties.Exclusive = true;
        properties.Security = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
        properties.Description = u"Kestrel virtual serial port bus";
        std::u16string bus = machine_->AddRootDevice(u"root\\kestrel", u"Kestrel", properties);
        machine_->WaitForPnpIdle();
        std::optional<winsim::DeviceNodeInfo> node = machine_->Device(bus);
        if (!node || !node->Started) {
            std::printf("  the bus %s did not start: %s\n", Utf8(bus).c_str(),
                        node ? StateText(*node).c_str() : "it is gone");
            return false;
        }
        std::optional<std::u16string> path = BusInterface();
        if (!path) {
            std::printf("  the bus %s started but offers no bus interface\n", Utf8(bus).c_str());
            return false;
        }
        // Read access is all the bus's control codes need.
        bus_ = CreateFileW(reinterpret_cast<LPCWSTR>(path->c_str()), GENERIC_READ, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (bus_ == INVALID_HANDLE_VALUE) {
            std::printf("  opening the bus %s failed: %s\n", Utf8(*path).c_str(),
                        ErrorText(GetLastError()).c_str());
            return false;
        }
        std::printf("  bus %s started, opened as %s\n", Utf8(bus).c_str(), Utf8(*path).c_str());
        return true;
    }

    // Closes the bus and shuts the PC down; the shutdown stops the process with a bug check if
    // the driver left anything behind.
    void Shutdown() {
        if (!machine_)
            return;
        std::printf("Shutting down: every device removed, every driver unloaded, leaks checked\n");
        Close();
        machine_.reset();
        std::printf("  clean: no pool, thread, handle, request, device or driver left\n");
    }

    bool Run(const Command &command) {
        std::printf("> %s\n", command.Text.c_str());
        const std::string &verb = command.Verb;
        if (verb == "wait") {
            machine_->WaitForPnpIdle();
            std::printf("  ok: Plug and Play is idle\n");
            return true;
        }
        if (verb == "devices") {
            PrintDevices();
            return true;
        }
        if (verb == "help") {
            PrintHelp(stdout);
            return true;
        }

        ULONG value = 0;
        Outcome outcome;
        if (verb == "plug") {
            outcome = PlugIn(command.Args);
        } else if (verb == "unplug" || verb == "eject") {
            PortSelectRequest request{
                sizeof(PortSelectRequest), *ParseSerial(command.Args[0], true), {0, 0}};
            outcome = Control(verb == "unplug" ? IOCTL_BUS_UNPLUG_PORT : IOCTL_BUS_EJECT_PORT,
                              &request, sizeof request, nullptr, 0);
        } else {
            outcome = Control(verb == "count" ? IOCTL_BUS_GET_PORT_COUNT : IOCTL_BUS_GET_VERSION,
                              nullptr, 0, &value, sizeof value);
            if (outcome.Succeeded && outcome.Bytes != sizeof value) {
                std::printf("  FAILED: the bus answered %u bytes instead of %zu\n",
                            static_cast<unsigned>(outcome.Bytes), sizeof value);
                return false;
            }
        }
        return Report(command, outcome, value);
    }

private:
    void Close() {
        if (bus_ != INVALID_HANDLE_VALUE)
            CloseHandle(bus_);
        bus_ = INVALID_HANDLE_VALUE;
    }

    // The first bus interface a program finds, as a "\\?\..." path.
    static std::optional<std::u16string> BusInterface() {
        GUID guid = BusInterfaceGuid;
        ULONG size = 0;
        if (CM_Get_Device_Interface_List_SizeW(&size, &guid, nullptr,
                                               CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS)
            return std::nullopt;
        std::vector<WCHAR> list(size + 1, 0);
        if (CM_Get_Device_Interface_ListW(&guid, nullptr, list.data(), size,
                                          CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS ||
            list[0] == 0)
            return std::nullopt;
        return std::u16string(reinterpret_cast<const char16_t *>(list.data()));
    }

    // A control request on the bus, overlapped so that its NTSTATUS can be read, and waited for.
    Outcome Control(DWORD code, const void *input, DWORD inputSize, void *output,
                    DWORD outputSize) {
        Outcome outcome;
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        BOOL done = DeviceIoControl(bus_, code, const_cast<void *>(input), inputSize, output,
                                    outputSize, nullptr, &overlapped);
        if (!done && GetLastError() == ERROR_IO_PENDING)
            done = GetOverlappedResult(bus_, &overlapped, &outcome.Bytes, TRUE);
        else if (done)
            GetOverlappedResult(bus_, &overlapped, &outcome.Bytes, FALSE);
        outcome.Succeeded = done != FALSE;
        outcome.Error = done ? ERROR_SUCCESS : GetLastError();
        if (static_cast<NTSTATUS>(overlapped.Internal) != STATUS_PENDING)
            outcome.Status = static_cast<NTSTATUS>(overlapped.Internal);
        CloseHandle(overlapped.hEvent);
        return outcome;
    }

    Outcome PlugIn(const std::vector<std::string> &args) {
        std::vector<std::u16string> ids;
        for (size_t i = 1; i < args.size(); ++i)
            ids.push_back(Utf16(args[i]));
        if (ids.empty())
            ids.push_back(kDefaultHardwareId);
        // The fixed part, then the IDs as a multi-string: each ends in a NUL, the list in one more.
        std::u16string multi;
        for (const std::u16string &id : ids)
            multi += id + u'\0';
        multi += u'\0';
        std::vector<char> request(PLUGIN_REQUEST_FIXED_SIZE + multi.size() * sizeof(char16_t));
        auto *fixed = reinterpret_cast<PlugInRequest *>(request.data());
        fixed->Size = PLUGIN_REQUEST_FIXED_SIZE;
        fixed->SerialNo = *ParseSerial(args[0], false);
        std::copy(multi.begin(), multi.end(),
                  reinterpret_cast<char16_t *>(request.data() + PLUGIN_REQUEST_FIXED_SIZE));
        return Control(IOCTL_BUS_PLUGIN_PORT, request.data(), static_cast<DWORD>(request.size()),
                       nullptr, 0);
    }

    static std::string FailureText(const Outcome &outcome) {
        if (!outcome.Status)
            return ErrorText(outcome.Error);
        return StatusText(*outcome.Status) + ", " + ErrorText(outcome.Error);
    }

    static bool Report(const Command &command, const Outcome &outcome, ULONG value) {
        if (command.Expected) {
            std::string expected = StatusText(*command.Expected);
            if (outcome.Status == command.Expected) {
                std::printf("  %s as expected: %s\n", outcome.Succeeded ? "succeeded" : "refused",
                            expected.c_str());
                return true;
            }
            std::printf("  FAILED: %s, but %s was expected\n",
                        outcome.Succeeded ? "succeeded" : FailureText(outcome).c_str(),
                        expected.c_str());
            return false;
        }
        if (!outcome.Succeeded) {
            std::printf("  FAILED: %s\n", FailureText(outcome).c_str());
            return false;
        }
        if (command.Verb == "count") {
            std::printf("  %u port%s\n", static_cast<unsigned>(value), value == 1 ? "" : "s");
            if (!command.Args.empty() && value != *ParseNumber(command.Args[0])) {
                std::printf("  FAILED: the count should be %s\n", command.Args[0].c_str());
                return false;
            }
        } else if (command.Verb == "version") {
            std::printf("  %s\n", Hex(value, 4).c_str());
            if (value != KESTREL_BUS_VERSION) {
                std::printf("  FAILED: this program speaks version %s\n",
                            Hex(KESTREL_BUS_VERSION, 4).c_str());
                return false;
            }
        } else {
            std::printf("  ok\n");
        }
        return true;
    }

    // One line a device node, indented under its parent, columns aligned.
    void PrintDevices() const {
        std::vector<winsim::DeviceNodeInfo> devices = machine_->Devices();
        std::map<std::u16string, size_t> depth; // parents come before their children
        std::vector<std::string> names, descriptions;
        size_t nameWidth = 0, descriptionWidth = 0;
        for (const winsim::DeviceNodeInfo &d : devices) {
            depth[d.InstanceId] = d.Parent.empty() ? 0 : depth[d.Parent] + 1;
            names.push_back(std::string(2 * depth[d.InstanceId], ' ') + Utf8(d.InstanceId));
            descriptions.push_back(d.Description.empty() ? "-" : Utf8(d.Description));
            nameWidth = std::max(nameWidth, names.back().size());
            descriptionWidth = std::max(descriptionWidth, descriptions.back().size());
        }
        for (size_t i = 0; i < devices.size(); ++i)
            std::printf("  %-*s  %-*s  %s\n", static_cast<int>(nameWidth), names[i].c_str(),
                        static_cast<int>(descriptionWidth), descriptions[i].c_str(),
                        StateText(devices[i]).c_str());
    }

    std::optional<winsim::Machine> machine_;
    HANDLE bus_ = INVALID_HANDLE_VALUE;
};

} // namespace

int main(int argc, char **argv) {
    // Line by line, so that a bug check's report on stderr lands after the command that caused
    // it: the stop ends the process without flushing anything.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    fs::path image = KESTREL_IMAGE;
    std::vector<Command> commands;
    bool ok = true;
    int inline_count = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            PrintHelp(stdout);
            return kAllAsExpected;
        }
        if ((arg == "-c" || arg == "--image") && i + 1 == argc) {
            std::fprintf(stderr, "wrenlink-sim: %s needs a value\n", arg.c_str());
            return kUsageError;
        }
        if (arg == "--image") {
            image = argv[++i];
        } else if (arg == "-c") {
            std::istringstream line(argv[++i]);
            ok = AddCommands(line, "-c #" + std::to_string(++inline_count), false, commands) && ok;
        } else if (arg.starts_with("-")) {
            std::fprintf(stderr, "wrenlink-sim: unknown option %s (try --help)\n", arg.c_str());
            return kUsageError;
        } else {
            std::ifstream script(arg);
            if (!script) {
                std::fprintf(stderr, "wrenlink-sim: cannot read the script %s\n", arg.c_str());
                return kUsageError;
            }
            std::string name = fs::path(arg).filename().string();
            ok = AddCommands(script, name, true, commands) && ok;
        }
    }
    if (!ok)
        return kUsageError;
    if (commands.empty()) {
        PrintHelp(stderr);
        return kUsageError;
    }
    if (!fs::is_regular_file(image)) {
        std::fprintf(stderr, "wrenlink-sim: no driver image at %s\n", image.c_str());
        return kUsageError;
    }

    int result = kAllAsExpected;
    Simulator simulator;
    if (!simulator.Boot(image)) {
        result = kCommandFailed;
    } else {
        for (const Command &command : commands)
            if (!simulator.Run(command)) {
                std::printf("Stopped at %s: the command did not do what was expected\n",
                            command.Where.c_str());
                result = kCommandFailed;
                break;
            }
    }
    simulator.Shutdown();
    return result;
}
