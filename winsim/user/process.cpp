// Programs as processes: an image on the disk (a shared object exporting wWinMain) runs in a
// thread of its own as a process with its own module, command line and current folder. Each
// start loads a private copy of the image, so two instances of one program share nothing, as two
// processes of Windows do. The manifest's requested execution level is checked against the token.
// Departure from Windows: every program runs with the machine's one program token
// (Machine::SetUser), and their handles share one table.
#include <user/contract/process.h>
#include "modules.h"
#include "path.h"
#include <user/contract/program.h>
#include "win32.h"

#include <kernel/contract/disk.h>

#include <text/case.h>
#include <text/utf.h>
#include <winsim/departures.h>
#include <winsim/executive.h>

#include <dlfcn.h>

#include <cstring>
#include <mutex>

namespace winsim::user {

// Runs programs as threads that play the part of processes. CreateProcessW and ShellExecuteW work
// out an image path, a command line and a folder for StartProcess, which loads a copy of the
// image, enters a Process in the table and starts a thread in ProcessMain. That thread calls
// wWinMain, clears away what the program left, records the exit code and signals the process
// object. The window lock guards the table and the end state of its processes. EndPrograms has to
// come before ResetProcesses, which frees the Process objects that running threads still use.
void EndQueueOfThread(ThreadQueue *queue);
void SetProcessFolder(Process *process, std::u16string folder);
void UnregisterClassesOf(HINSTANCE instance);

namespace {

// The body behind a process handle. Waits go to Exited; Program leads back to the Process, which
// belongs to the table and not to this object.
struct ProcessObject {
    KEVENT Exited;
    Process *Program;
};

_OBJECT_TYPE g_processType{"Process", nullptr, nullptr, {0}};

struct Table {
    // Ended programs stay here until ResetProcesses, so their exit codes can still be read.
    std::vector<std::unique_ptr<Process>> All; // guarded by the window lock
    // Ids go up in steps of four: the first program gets 0x1A4, the next 0x1A8. The host program
    // answers 0x1A0, just below them.
    DWORD NextId = 0x1A4;
};

// The table is allocated once and never deleted, so no destructor takes it away from a thread at
// exit.
Table &T() {
    static auto *table = new Table;
    return *table;
}

// Set at the start of ProcessMain for the program's own thread. Null is read as the host program.
thread_local Process *t_process = nullptr;

// What a program's wWinMain receives: the command line after the program's name.
std::u16string ArgumentsOf(const std::u16string &commandLine) {
    // The line "C:\My App\a.exe" /x, with its quotes, gives /x. Without a closing quote the whole
    // line counts as the name and the arguments are empty.
    size_t i = 0;
    if (!commandLine.empty() && commandLine[0] == u'"') {
        size_t close = commandLine.find(u'"', 1);
        i = close == std::u16string::npos ? commandLine.size() : close + 1;
    } else {
        while (i < commandLine.size() && commandLine[i] != u' ' && commandLine[i] != u'\t')
            ++i;
    }
    while (i < commandLine.size() && (commandLine[i] == u' ' || commandLine[i] == u'\t'))
        ++i;
    return commandLine.substr(i);
}

// The execution level the image's manifest asks for ("asInvoker" when it has none).
std::string RequestedLevel(HMODULE module) {
    const WinsimResourceTable *table = nullptr;
    DWORD error = 0;
    if (!ModuleResources(module, &table, &error) || table == nullptr)
        return "asInvoker";
    const WinsimResource *manifest =
        FindEntry(table, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1), 0, &error);
    if (manifest == nullptr)
        return "asInvoker";
    std::string text(reinterpret_cast<const char *>(manifest->Data), manifest->Size);
    // A plain text search, not an XML parse: the first "level=" after the element's name counts.
    size_t at = text.find("requestedExecutionLevel");
    at = at == std::string::npos ? at : text.find("level=", at);
    if (at == std::string::npos || at + 7 >= text.size())
        return "asInvoker";
    // In level="asInvoker" the quote sits 6 characters after at and the value starts at 7.
    // Searching for the same character again accepts single and double quotes alike.
    char quote = text[at + 6];
    size_t end = text.find(quote, at + 7);
    return text.substr(at + 7, end - at - 7);
}

ULONG ProcessMain(PVOID context) {
    auto *p = static_cast<Process *>(context);
    // Comes first, so that whatever runs on this thread from here on finds its program through
    // CurrentProcess.
    t_process = p;
    ThreadQueue *queue = CurrentQueue();
    using Entry = int(WINAPI *)(HINSTANCE, HINSTANCE, LPWSTR, int);
    auto entry = reinterpret_cast<Entry>(dlsym(p->Image, "wWinMain"));
    // wWinMain gets a pointer into this local string, so it has to outlive the call.
    std::u16string arguments = ArgumentsOf(p->CommandLine);
    DWORD code;
    try {
        code = static_cast<DWORD>(
            entry(p->Module, nullptr, reinterpret_cast<LPWSTR>(arguments.data()), p->ShowCommand));
    } catch (const ProgramTermination &end) {
        // Departure from Windows: a program ended from outside (a box nobody answered, the end
        // of the session, the machine's shutdown) unwinds its stack, so its destructors run;
        // TerminateProcess runs none of the program's code.
        code = end.ExitCode;
    }
    // What the program leaves goes with its process: its windows, its queue, its classes.
    DestroyWindowsOfProcess(p);
    EndQueueOfThread(queue);
    // The classes go before dlclose, since their window procedures may be code of the image it
    // unloads.
    UnregisterClassesOf(p->Module);
    dlclose(p->Image);
    RemoveProgramImage(p->Module);
    std::error_code ignored;
    std::filesystem::remove(p->HostCopy, ignored);
    {
        std::lock_guard guard(WindowLock());
        // The code is stored before Ended is set, both under the lock, so whoever sees Ended there
        // also sees the final code.
        p->ExitCode = code;
        p->Ended = true;
        DesktopChanged().notify_all();
    }
    // Signalled last: a program that waits on the handle and then calls GetExitCodeProcess reads
    // the final code, and the cleanup above is already done.
    KeSetEvent(&static_cast<ProcessObject *>(p->Object)->Exited, 0, FALSE);
    return code;
}

} // namespace

POBJECT_TYPE ProcessObjectType = &g_processType;

PVOID ProcessWaitable(void *body) {
    return &static_cast<ProcessObject *>(body)->Exited;
}

Process *CurrentProcess() {
    return t_process;
}

HMODULE CurrentProgramModule() {
    return t_process ? t_process->Module : nullptr;
}

// Ended programs are found too. The caller holds the window lock; the pointer stays valid until
// ResetProcesses.
Process *FindProcessLocked(DWORD id) {
    for (auto &p : T().All)
        if (p->Id == id)
            return p.get();
    return nullptr;
}

std::vector<Process *> ProcessesLocked() {
    std::vector<Process *> result;
    for (auto &p : T().All)
        result.push_back(p.get());
    return result;
}

void DestroyWindowsOfProcess(Process *process) {
    std::lock_guard guard(WindowLock());
    // Windows are only marked here, and waiting threads are woken to notice it. A window belongs
    // to the program that owns its queue.
    for (Window *w : AllWindowsLocked())
        if (w->Queue->Owner == process)
            w->Destroyed = true;
    DesktopChanged().notify_all();
}

DWORD StartProcess(const std::u16string &imagePath, const std::u16string &commandLine,
                   const std::u16string &currentFolder, WORD showCommand, Process **started) {
    DiskPath image;
    if (DWORD error = ResolveDiskPath(imagePath.c_str(), &image))
        return error;
    std::error_code status;
    if (!std::filesystem::exists(image.Host, status))
        return MissingPathError(image);
    if (std::filesystem::is_directory(image.Host, status))
        return ERROR_ACCESS_DENIED;
    auto p = std::make_unique<Process>();
    {
        std::lock_guard guard(WindowLock());
        p->Id = T().NextId;
        T().NextId += 4;
    }
    std::filesystem::path copies = disk::Root() / "programs";
    std::filesystem::create_directories(copies, status);
    p->HostCopy = copies / (std::to_string(p->Id) + "-" + image.Host.filename().string());
    std::filesystem::copy_file(image.Host, p->HostCopy,
                               std::filesystem::copy_options::overwrite_existing, status);
    p->Image = status ? nullptr : dlopen(p->HostCopy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (p->Image == nullptr || dlsym(p->Image, "wWinMain") == nullptr) {
        if (p->Image)
            dlclose(p->Image);
        std::filesystem::remove(p->HostCopy, status);
        return ERROR_BAD_EXE_FORMAT;
    }
    p->Module = AddProgramImage(image.Full, p->Image);
    // An image that asks for an administrator's rights does not start with a filtered token.
    if (RequestedLevel(p->Module) == "requireAdministrator" && !CallerIsElevated()) {
        RemoveProgramImage(p->Module);
        dlclose(p->Image);
        std::filesystem::remove(p->HostCopy, status);
        return ERROR_ELEVATION_REQUIRED;
    }
    p->ImagePath = image.Full;
    p->CommandLine = commandLine;
    p->ShowCommand = showCommand;
    p->StartFolder = currentFolder;
    SetProcessFolder(p.get(), currentFolder);
    auto *object =
        static_cast<ProcessObject *>(ke::ObCreateObject(&g_processType, sizeof(ProcessObject)));
    KeInitializeEvent(&object->Exited, NotificationEvent, FALSE);
    object->Program = p.get();
    p->Object = object;
    Process *raw = p.get();
    {
        std::lock_guard guard(WindowLock());
        Process *parent = CurrentProcess();
        raw->ParentId = parent ? parent->Id : 0;
        // A program started by one that may take the foreground may take it too.
        if (MayTakeForegroundLocked(parent))
            GrantForegroundLocked(raw);
        raw->Started = true;
        T().All.push_back(std::move(p));
    }
    raw->Quota = ke::NewProcessQuota();
    raw->Thread = ke::CreateProgramThread(ProcessMain, raw, raw->Quota);
    if (raw->Thread == nullptr)
        BugCheck(MANUALLY_INITIATED_CRASH, "no thread for a program");
    *started = raw;
    return ERROR_SUCCESS;
}

void EndPrograms() {
    std::vector<Process *> running;
    {
        std::lock_guard guard(WindowLock());
        for (auto &p : T().All) {
            // Only programs still running are told to end, but ended ones are waited for as well:
            // Ended is set before their thread has finished its last steps.
            if (!p->Ended)
                p->Terminating = true;
            running.push_back(p.get());
        }
        DesktopChanged().notify_all();
    }
    // The lock is released by now. ProcessMain takes it to record the end, so waiting with it held
    // would stop the programs from ending.
    for (Process *p : running) {
        LARGE_INTEGER timeout;
        // Negative means relative, in units of 100 ns: 30 seconds, counted afresh for each
        // program.
        timeout.QuadPart = -30LL * 10000000;
        if (KeWaitForSingleObject(p->Thread, Executive, KernelMode, FALSE, &timeout) ==
            STATUS_TIMEOUT)
            BugCheck(WINSIM_PROGRAM_LEFT_RUNNING,
                     ("a program did not end at shutdown: " + text::Utf16ToUtf8Shown(p->ImagePath))
                         .c_str());
    }
}

void ResetProcesses() {
    std::lock_guard guard(WindowLock());
    for (auto &p : T().All) {
        ObfDereferenceObject(p->Thread);
        ObfDereferenceObject(p->Object);
        // Pool still charged to the process keeps its quota.
        if (p->Quota != nullptr)
            ke::DereferenceProcessQuota(p->Quota);
    }
    T().All.clear();
}

// Without a manifest naming later versions, Windows 8.1 and later report themselves as 6.2.
constexpr uint32_t kDefaultVersion[3] = {6, 2, 9200};
std::mutex g_versionLock;
// The three numbers are written and read under one lock, so a reader never gets the major number
// of one setting with the build of another.
uint32_t g_version[3] = {kDefaultVersion[0], kDefaultVersion[1],
                         kDefaultVersion[2]}; // guarded by g_versionLock

void SetWindowsVersion(uint32_t major, uint32_t minor, uint32_t build) {
    std::lock_guard guard(g_versionLock);
    g_version[0] = major;
    g_version[1] = minor;
    g_version[2] = build;
}

// Goes through SetWindowsVersion, which takes the lock itself; it must not be held here.
void ResetWindowsVersion() {
    SetWindowsVersion(kDefaultVersion[0], kDefaultVersion[1], kDefaultVersion[2]);
}

} // namespace winsim::user

using namespace winsim::user;

extern "C" {

DWORD WINAPI GetCurrentProcessId(VOID) {
    Process *p = CurrentProcess();
    return p ? p->Id : 0x1A0; // the host program
}

BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                           DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                           LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation) {
    const void *caller = __builtin_return_address(0);
    if ((lpApplicationName == nullptr && lpCommandLine == nullptr) || lpStartupInfo == nullptr ||
        lpProcessInformation == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (lpProcessAttributes || lpThreadAttributes || bInheritHandles || lpEnvironment)
        winsim::Unmodelled("CreateProcessW",
                           "security attributes, inherited handles or an environment", caller);
    if (dwCreationFlags &
        ~DWORD(CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_CONSOLE | CREATE_NO_WINDOW))
        winsim::Unmodelled("CreateProcessW", "creation flags (a suspended start, debugging …)",
                           caller);
    std::u16string commandLine = TextOf(lpCommandLine);
    std::u16string image;
    if (lpApplicationName) {
        image = TextOf(lpApplicationName);
    } else {
        // The first word of the command line, quoted or up to a blank; ".exe" when it has none.
        std::u16string first = commandLine;
        // Without a closing quote find gives npos, and the count is still large enough to take all
        // that follows the opening quote.
        if (!first.empty() && first[0] == u'"')
            first = first.substr(1, first.find(u'"', 1) - 1);
        else
            first = first.substr(0, first.find_first_of(u" \t"));
        // A dot counts as an extension only after the last '\': "v1.2\tool" becomes
        // "v1.2\tool.exe", while "v1\tool.com" stays. A name given in lpApplicationName gets no
        // extension.
        size_t dot = first.find_last_of(u'.'), slash = first.find_last_of(u'\\');
        if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash))
            first += u".exe";
        image = first;
    }
    std::u16string full;
    if (!FullPathName(image, &full))
        return Fail(ERROR_FILE_NOT_FOUND);
    // The quotes keep a path with blanks one word, so that ArgumentsOf and CommandLineToArgvW find
    // the program's name whole.
    if (commandLine.empty())
        commandLine = u"\"" + full + u"\"";
    // The new program inherits the caller's folder unless one is named; a relative one is
    // completed from the caller's folder.
    std::u16string folder = CurrentDirectory();
    if (lpCurrentDirectory && !FullPathName(TextOf(lpCurrentDirectory), &folder))
        return Fail(ERROR_DIRECTORY);
    if (folder.size() > 3 && folder.back() == u'\\')
        folder.pop_back();
    // SW_SHOWDEFAULT stands for "no show command given"; GetStartupInfoW in the new program tests
    // for the same value.
    WORD show = (lpStartupInfo->dwFlags & STARTF_USESHOWWINDOW) ? lpStartupInfo->wShowWindow
                                                                : SW_SHOWDEFAULT;
    Process *p = nullptr;
    if (DWORD error = StartProcess(full, commandLine, folder, show, &p))
        return Fail(error);
    lpProcessInformation->hProcess =
        winsim::ke::ObInsertHandle(p->Object, PROCESS_ALL_ACCESS, false);
    lpProcessInformation->hThread = winsim::ke::ObInsertHandle(p->Thread, THREAD_ALL_ACCESS, false);
    lpProcessInformation->dwProcessId = p->Id;
    lpProcessInformation->dwThreadId = static_cast<DWORD>(p->Thread->ThreadId);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    void *body = ReferenceHandle(hProcess, ProcessObjectType);
    if (body == nullptr)
        return FALSE;
    {
        // ProcessMain writes the exit code under this lock.
        std::lock_guard guard(WindowLock());
        if (lpExitCode)
            *lpExitCode = static_cast<ProcessObject *>(body)->Program->ExitCode;
    }
    // Released before the null check on lpExitCode, so the failing path does not keep the
    // reference.
    ObfDereferenceObject(body);
    return lpExitCode ? TRUE : Fail(ERROR_INVALID_PARAMETER);
}

VOID WINAPI GetStartupInfoW(LPSTARTUPINFOW lpStartupInfo) {
    std::memset(lpStartupInfo, 0, sizeof *lpStartupInfo);
    lpStartupInfo->cb = sizeof *lpStartupInfo;
    // The show command is passed on only if the starter gave one; otherwise dwFlags stays 0 and
    // wShowWindow has no meaning.
    if (Process *p = CurrentProcess(); p && p->ShowCommand != SW_SHOWDEFAULT) {
        lpStartupInfo->dwFlags = STARTF_USESHOWWINDOW;
        lpStartupInfo->wShowWindow = p->ShowCommand;
    }
}

LPWSTR WINAPI GetCommandLineW(VOID) {
    static char16_t host[] = u"";
    Process *p = CurrentProcess();
    // This is the process's own string and not a copy: changes the program makes to it show up in
    // later calls, and nobody may free it.
    return reinterpret_cast<LPWSTR>(p ? p->CommandLine.data() : host);
}

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
    if (lpVersionInformation == nullptr ||
        lpVersionInformation->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW))
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::lock_guard guard(winsim::user::g_versionLock);
    lpVersionInformation->dwMajorVersion = winsim::user::g_version[0];
    lpVersionInformation->dwMinorVersion = winsim::user::g_version[1];
    lpVersionInformation->dwBuildNumber = winsim::user::g_version[2];
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    lpVersionInformation->szCSDVersion[0] = 0;
    return TRUE;
}

HINSTANCE WINAPI ShellExecuteW(HWND, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                               LPCWSTR lpDirectory, INT nShowCmd) {
    // The result is a number dressed up as a handle: above 32 means success, and the SE_ERR codes
    // lie at or below 32.
    auto result = [](ULONG_PTR code) { return reinterpret_cast<HINSTANCE>(code); };
    if (lpFile == nullptr)
        return result(SE_ERR_FNF);
    if (lpOperation && !winsim::text::EqualNoCase(TextOf(lpOperation), u"open")) {
        winsim::Unmodelled("ShellExecuteW", "verbs other than \"open\"",
                           __builtin_return_address(0));
        return result(SE_ERR_NOASSOC);
    }
    // The file is found from the caller's current folder; the folder given is the new
    // program's current folder.
    std::u16string file;
    if (!FullPathName(TextOf(lpFile), &file))
        return result(SE_ERR_FNF);
    DiskPath disk;
    if (ResolveDiskPath(file.c_str(), &disk) != ERROR_SUCCESS)
        return result(SE_ERR_PNF);
    // Existence is tested before the extension, so a missing "a.txt" gives SE_ERR_FNF and an
    // existing one SE_ERR_NOASSOC.
    std::error_code status;
    if (!std::filesystem::exists(disk.Host, status))
        return result(MissingPathError(disk) == ERROR_FILE_NOT_FOUND ? SE_ERR_FNF : SE_ERR_PNF);
    if (!winsim::text::EqualNoCase(file.substr(file.size() < 4 ? 0 : file.size() - 4), u".exe"))
        return result(SE_ERR_NOASSOC); // no file associations exist on this machine
    std::u16string folder = CurrentDirectory();
    if (lpDirectory && lpDirectory[0] && !FullPathName(TextOf(lpDirectory), &folder))
        return result(SE_ERR_PNF);
    if (folder.size() > 3 && folder.back() == u'\\')
        folder.pop_back();
    // The folder must exist on the disk before anything is started; StartProcess itself takes the
    // folder as it is given.
    DiskPath folderOnDisk;
    if (ResolveDiskPath(folder.c_str(), &folderOnDisk) != ERROR_SUCCESS ||
        !std::filesystem::is_directory(folderOnDisk.Host, status))
        return result(SE_ERR_PNF);
    std::u16string commandLine = u"\"" + file + u"\"";
    if (lpParameters && lpParameters[0])
        commandLine += u" " + TextOf(lpParameters);
    Process *p = nullptr;
    switch (StartProcess(file, commandLine, folder, static_cast<WORD>(nShowCmd), &p)) {
        case ERROR_SUCCESS:
            // Any value above 32 would tell the caller the same.
            return result(42);
        case ERROR_BAD_EXE_FORMAT:
            return result(ERROR_BAD_FORMAT);
        case ERROR_ELEVATION_REQUIRED:
        case ERROR_ACCESS_DENIED:
            return result(SE_ERR_ACCESSDENIED);
        case ERROR_PATH_NOT_FOUND:
            return result(SE_ERR_PNF);
        default:
            return result(SE_ERR_FNF);
    }
}

LPWSTR *WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int *pNumArgs) {
    if (pNumArgs == nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::u16string> args;
    std::u16string line = TextOf(lpCmdLine);
    // An empty line yields one argument, the path of the running program's module.
    if (line.empty()) {
        WCHAR path[MAX_PATH];
        DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
        args.emplace_back(reinterpret_cast<const char16_t *>(path), n);
    } else {
        size_t i = 0;
        // The program's name: up to the closing quote, or the first blank; no escapes.
        std::u16string first;
        // A line that starts with a blank gives an empty program name, and the first word then
        // becomes argument 1.
        if (line[0] == u'"') {
            for (i = 1; i < line.size() && line[i] != u'"'; ++i)
                first += line[i];
            if (i < line.size())
                ++i;
        } else {
            for (; i < line.size() && line[i] != u' ' && line[i] != u'\t'; ++i)
                first += line[i];
        }
        args.push_back(first);
        for (;;) {
            while (i < line.size() && (line[i] == u' ' || line[i] == u'\t'))
                ++i;
            if (i >= line.size())
                break;
            std::u16string arg;
            // Blanks end an argument only outside quotes. The quotes themselves are not copied, so
            // "" standing alone yields an empty argument.
            bool quoted = false;
            for (; i < line.size(); ++i) {
                char16_t c = line[i];
                if (!quoted && (c == u' ' || c == u'\t'))
                    break;
                if (c == u'\\') {
                    size_t slashes = 0;
                    // Takes the whole run at once, because its meaning depends on what follows.
                    // Three backslashes and a quote give one backslash and a literal quote; two
                    // give one backslash, and the quote then opens or closes; a\\b with no quote
                    // after the run keeps both.
                    while (i < line.size() && line[i] == u'\\')
                        ++slashes, ++i;
                    if (i < line.size() && line[i] == u'"') {
                        // 2n backslashes and a quote: n backslashes, the quote toggles;
                        // 2n+1: n backslashes and a literal quote.
                        arg.append(slashes / 2, u'\\');
                        if (slashes % 2) {
                            arg += u'"';
                            continue;
                        }
                        // Steps back, so that the loop's ++i lands on the quote again and the
                        // branch below toggles on it. After a literal quote there is no step back,
                        // and ++i passes over it.
                        --i;
                        continue;
                    }
                    arg.append(slashes, u'\\');
                    --i;
                    continue;
                }
                if (c == u'"') {
                    // Inside quotes, a""b gives a"b and the argument stays quoted; the extra ++i
                    // skips the second quote.
                    if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                        arg += u'"'; // "" inside quotes is one literal quote
                        ++i;
                    } else {
                        quoted = !quoted;
                    }
                    continue;
                }
                arg += c;
            }
            args.push_back(arg);
        }
    }
    // One block: the pointers, then the texts, freed with LocalFree.
    size_t size = (args.size() + 1) * sizeof(LPWSTR);
    // Each text counts its NUL, and the pointers one closing null. With 8-byte pointers, "a" and
    // "bc" need 3 * 8 + (2 + 3) * 2 = 34 bytes.
    for (auto &a : args)
        size += (a.size() + 1) * sizeof(WCHAR);
    auto *block = static_cast<BYTE *>(LocalAlloc(LMEM_FIXED, size));
    if (block == nullptr)
        return nullptr;
    auto **argv = reinterpret_cast<LPWSTR *>(block);
    // The texts follow the pointers, so the pointers start at the block's own alignment. Since
    // argv is the start of the block, one LocalFree releases everything, and single texts must not
    // be freed.
    auto *text = reinterpret_cast<WCHAR *>(block + (args.size() + 1) * sizeof(LPWSTR));
    for (size_t k = 0; k < args.size(); ++k) {
        argv[k] = text;
        // c_str() ends with a NUL, so copying size() + 1 units brings the terminator along.
        std::memcpy(text, args[k].c_str(), (args[k].size() + 1) * sizeof(WCHAR));
        text += args[k].size() + 1;
    }
    argv[args.size()] = nullptr;
    *pNumArgs = static_cast<int>(args.size());
    return argv;
}

} // extern "C"
