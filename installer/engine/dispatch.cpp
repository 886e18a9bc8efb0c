// The engine's entry: options, command lookup, result handling, help and restart.
#include "engine.h"

#include "ascii_case.h"

#include "EngineMessages.h"

namespace {

bool IsOptionLead(WCHAR ch) {
    return ch == L'-' || ch == L'/';
}

// The last component of the program path, which usage and help messages show.
LPCWSTR BaseName(LPCWSTR path) {
    if (path == nullptr)
        return L"";
    // The result points into path and is no copy. Only a backslash separates: `C:\a\tool.exe`
    // gives `tool.exe`, and a path ending in a backslash gives an empty name.
    LPCWSTR base = path;
    for (LPCWSTR p = path; *p != L'\0'; ++p)
        if (*p == L'\\')
            base = p + 1;
    return base;
}

const CommandEntry *FindCommand(LPCWSTR name) {
    for (const CommandEntry *entry = CommandTable; entry->Name != nullptr; ++entry)
        if (ascii_case::Equal(entry->Name, name))
            return entry;
    return nullptr;
}

} // namespace

// A token normally holds the shutdown privilege disabled, and ExitWindowsEx needs it enabled. A
// failure on the way there does not stop the attempt.
BOOL RebootSystem() {
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) {
        TOKEN_PRIVILEGES privileges = {};
        if (LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid)) {
            privileges.PrivilegeCount = 1;
            privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
            // Whether it worked shows in ExitWindowsEx's answer.
            AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
        }
        CloseHandle(token);
    }
    return ExitWindowsEx(EWX_REBOOT, SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_HARDWARE |
                                         SHTDN_REASON_MINOR_INSTALLATION);
}

int CmdHelp(LPCWSTR baseName, LPCWSTR /*machine*/, int argc, LPCWSTR argv[]) {
    LPCWSTR argument = argc > 0 ? argv[0] : nullptr;
    const CommandEntry *entry = argument != nullptr ? FindCommand(argument) : nullptr;
    // A known command without long help goes on to the full list with its name in the header; an
    // unknown word gets another header above the same list.
    if (entry != nullptr && entry->LongHelp != 0) {
        AppendMessage(entry->LongHelp, baseName, entry->Name);
        return ResultOk;
    }
    if (argument != nullptr && entry == nullptr)
        AppendMessage(MSG_HELP_UNKNOWN, baseName, argument);
    else
        AppendMessage(MSG_HELP_HEADER, baseName, entry != nullptr ? entry->Name : nullptr);
    for (const CommandEntry *row = CommandTable; row->Name != nullptr; ++row)
        if (row->ShortHelp != 0)
            AppendMessage(row->ShortHelp, row->Name);
    return ResultOk;
}

int DispatchCommand(int argc, LPCWSTR argv[], LPWSTR outputBuffer, DWORD capacity) {
    OutputBuffer.Text = outputBuffer;
    OutputBuffer.Capacity = capacity;
    if (outputBuffer != nullptr && capacity != 0)
        outputBuffer[0] = L'\0';

    LPCWSTR baseName = BaseName(argc > 0 ? argv[0] : nullptr);
    LPCWSTR machine = nullptr;
    bool restartAfterChange = false;
    int next = 1;
    // An option-shaped word that is neither m:name nor r ends the options and is tried as the
    // command without its mark, so `/?` reaches the ? row. `-m:` with no name ends there too and
    // finds no command.
    for (; next < argc && IsOptionLead(argv[next][0]); ++next) {
        LPCWSTR option = argv[next];
        if ((option[1] == L'm' || option[1] == L'M') && option[2] == L':' && option[3] != L'\0')
            machine = option + 3;
        else if ((option[1] == L'r' || option[1] == L'R') && option[2] == L'\0')
            restartAfterChange = true;
        else
            break;
    }
    if (next >= argc) {
        AppendMessage(MSG_USAGE, baseName);
        return ResultUsage;
    }

    LPCWSTR name = argv[next];
    if (IsOptionLead(name[0]))
        ++name;
    const CommandEntry *entry = FindCommand(name);
    if (entry == nullptr) {
        AppendMessage(MSG_USAGE, baseName);
        return ResultUsage;
    }

    // The handler sees only what follows the command: for `tool -r remove X`, next is 2, so it
    // gets one argument, argv + 3.
    int result = entry->Handler(baseName, machine, argc - next - 1, argv + next + 1);
    switch (result) {
        case ResultOk:
            break;
        case ResultReboot:
            // Without the r option the restart is left to the caller, who gets ResultReboot in
            // either case.
            if (restartAfterChange)
                RebootSystem();
            break;
        case ResultUsage:
            AppendMessage(MSG_COMMAND_USAGE, baseName, entry->Name);
            break;
        default:
            AppendMessage(MSG_COMMAND_FAILED, baseName, entry->Name);
            break;
    }
    return result;
}
