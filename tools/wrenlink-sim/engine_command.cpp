// The engine run as Setup runs it: from the package folder, through DispatchCommand, its
// messages printed line by line with the result's name.
#include "engine_command.h"

#include <windows.h>

#include <engine.h>
#include <setupapi.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace wrensim {

namespace {

constexpr char16_t kPackage[] = u"C:\\Wrenlink";

const char *ResultName(int result) {
    switch (result) {
        case ResultOk:
            return "ResultOk";
        case ResultReboot:
            return "ResultReboot: a restart is needed";
        case ResultFail:
            return "ResultFail";
        case ResultUsage:
            return "ResultUsage";
        case ResultNotFound:
            return "ResultNotFound";
        default:
            return "unknown";
    }
}

// Each line of a text, indented, after a label.
void PrintLines(const std::string &text, const char *label) {
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty())
            std::printf("  %s: %s\n", label, line.c_str());
        start = end == std::string::npos ? text.size() : end + 1;
    }
}

// Runs the engine from the package folder with these arguments after the program's name, and
// prints what it wrote to standard output and its messages in the order it produced them: a
// write to the console comes after the messages appended before it. The result follows. The
// machine's console is captured from boot on: what Setup's engine wrote to it before is
// dropped, as Windows gives a GUI program no console.
int Dispatch(winsim::Machine &machine, const std::vector<std::u16string> &arguments) {
    SetCurrentDirectoryW(reinterpret_cast<LPCWSTR>(kPackage));
    std::vector<LPCWSTR> argv = {L".\\Setup"};
    for (const auto &a : arguments)
        argv.push_back(reinterpret_cast<LPCWSTR>(a.c_str()));
    static WCHAR buffer[16384];
    buffer[0] = 0;
    size_t messagesShown = 0; // characters of the buffer printed
    std::string printed;      // standard output not yet printed: a line's start
    auto showMessages = [&] {
        const auto *text = reinterpret_cast<const char16_t *>(buffer);
        size_t length = std::char_traits<char16_t>::length(text);
        if (length > messagesShown)
            PrintLines(Utf8(std::u16string(text + messagesShown, length - messagesShown)),
                       "engine");
        messagesShown = length;
    };
    machine.CaptureConsole();
    machine.ObserveConsole([&](bool errors, const std::string &text) {
        if (errors)
            return;
        showMessages();
        printed += text;
        size_t end = printed.rfind('\n');
        if (end != std::string::npos) {
            PrintLines(printed.substr(0, end + 1), "engine prints");
            printed.erase(0, end + 1);
        }
    });
    int result = DispatchCommand(static_cast<int>(argv.size()), argv.data(), buffer, 8192);
    machine.ObserveConsole(nullptr);
    PrintLines(printed, "engine prints");
    showMessages();
    std::printf("  result %d, %s\n", result, ResultName(result));
    return result;
}

} // namespace

const char *const kPackageFiles[4] = {"kestrel.inf", "Plover.inf", "Kestrel.sys", "Plover.sys"};

// The package's files only: the folder it was assembled in may hold the build's own files.
void PlacePackage(winsim::Machine &machine, const std::filesystem::path &package,
                  const std::filesystem::path &kestrelImage) {
    for (const char *name : kPackageFiles)
        machine.InstallProgramImage(std::u16string(kPackage) + u"\\" + Utf16(name), package / name);
    machine.InstallProgramImage(std::u16string(kPackage) + u"\\Kestrel.sys", kestrelImage);
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(machine.HostPath(kPackage)))
        names.insert(entry.path().filename().string());
    std::string shown;
    for (const std::string &name : names)
        shown += (shown.empty() ? "" : ", ") + name;
    std::printf("  package in %s: %s\n", Utf8(kPackage).c_str(), shown.c_str());
}

std::optional<std::u16string> InstallPackage(winsim::Machine &machine,
                                             const std::filesystem::path &package,
                                             const std::filesystem::path &kestrelImage) {
    PlacePackage(machine, package, kestrelImage);
    WCHAR staged[MAX_PATH];
    if (!SetupCopyOEMInfW(L"C:\\Wrenlink\\Plover.inf", nullptr, SPOST_PATH, 0, staged, MAX_PATH,
                          nullptr, nullptr)) {
        std::printf("  staging Plover.inf failed: error 0x%X\n",
                    static_cast<unsigned>(GetLastError()));
        return std::nullopt;
    }
    std::printf("  Plover.inf staged as %s: the ports get their function driver from it\n",
                Utf8(reinterpret_cast<const char16_t *>(staged)).c_str());
    std::printf("  install kestrel.inf root\\kestrel, as Setup runs it:\n");
    if (Dispatch(machine, {u"install", u"kestrel.inf", u"root\\kestrel"}) != ResultOk)
        return std::nullopt;
    machine.WaitForPnpIdle();
    for (const auto &device : machine.Devices())
        if (device.Service == u"Kestrel")
            return device.InstanceId;
    return std::nullopt;
}

bool RunEngine(const Command &command, winsim::Machine &machine) {
    std::vector<std::u16string> arguments;
    for (const auto &a : command.Args)
        arguments.push_back(Utf16(a));
    int result = Dispatch(machine, arguments);
    return result == ResultOk || result == ResultReboot;
}

} // namespace wrensim
