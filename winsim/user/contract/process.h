// Win32 layer contract. Included by the Win32 layer and by the machine, which starts programs and
// waits for them to end.
//
// Programs started on the machine: each runs its image's wWinMain in a process of its own, with
// its own command line, module, current folder and exit code.
#pragma once

#include <user/contract/window.h>

#include <winsim/resource_table.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct _KTHREAD;
namespace winsim::ke {
struct ProcessQuota;
}

namespace winsim::user {

struct Process {
    DWORD Id = 0;
    DWORD ParentId = 0; // 0: started by the host program
    std::u16string ImagePath;
    std::u16string CommandLine;
    std::u16string StartFolder;
    std::u16string CurrentFolder; // guarded by the current folder's lock (path.cpp)
    WORD ShowCommand = SW_SHOWDEFAULT;
    HMODULE Module = nullptr;
    void *Image = nullptr; // dlopen's handle of the private copy
    std::filesystem::path HostCopy;
    const WinsimResourceTable *Resources = nullptr;
    // Guarded by the window lock.
    ThreadQueue *MainQueue = nullptr;
    bool Started = false; // its main thread runs wWinMain
    bool Ended = false;
    bool Terminating = false; // TerminateProcess or the machine's shutdown
    DWORD ExitCode = STILL_ACTIVE;
    void *Object = nullptr; // the process object, signalled at the end
    ::_KTHREAD *Thread = nullptr;
    ke::ProcessQuota *Quota = nullptr; // its pool quota (the process's reference)
    // What SetStdHandle gave: input, output, errors; none for the console's (console.cpp, under
    // its lock).
    std::optional<HANDLE> StdHandles[3];
};

// The program a process runs, for GetModuleHandleW(NULL) and the resource calls: null for the
// host program.
Process *ProcessOfModule(HMODULE module);
// The process whose main thread is the caller's, or null.
Process *CurrentProcess();
Process *FindProcessLocked(DWORD id);
std::vector<Process *> ProcessesLocked();

// Throws ProgramTermination when the caller's process is being ended. The window lock held.
void CheckTerminationLocked();

// The process's current folder; the host program's when null (path.cpp).
std::u16string &CurrentFolderLocked(Process *process);

// Starts an image as a new process; ERROR_* on failure.
DWORD StartProcess(const std::u16string &imagePath, const std::u16string &commandLine,
                   const std::u16string &currentFolder, WORD showCommand, Process **started);

// Ends every program still running, as the machine shuts down.
void EndPrograms();
void ResetProcesses();

} // namespace winsim::user
