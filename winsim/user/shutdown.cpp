// Ending the session or the system: ExitWindowsEx checks the caller's right to and returns at
// once; the machine records the request with its flags and reason. Then, on a thread of the
// system's, every running program is asked WM_QUERYENDSESSION and told WM_ENDSESSION, and when
// none refused, the programs end. The machine carries out a restart when a test asks it to.
#include "path.h"
#include <user/contract/process.h>
#include <user/contract/program.h>
#include <user/contract/tokens.h>
#include "win32.h"

#include <mutex>
#include <thread>

namespace winsim::user {

namespace {

std::mutex g_lock;
std::vector<RestartRequest> g_requests;
std::vector<std::thread> g_sessionEnds; // guarded by g_lock
bool g_refused = false;                 // a program refused to end; guarded by g_lock

void EndSession(UINT flags) {
    std::vector<HWND> windows;
    {
        std::lock_guard guard(WindowLock());
        for (Process *p : ProcessesLocked())
            if (!p->Ended)
                for (HWND h : TopLevelWindowsLocked())
                    if (FindWindowLocked(h)->Queue->Owner == p)
                        windows.push_back(h);
    }
    LPARAM reason = (flags & (EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF)) ? 0 : ENDSESSION_LOGOFF;
    bool agreed = true;
    for (HWND h : windows)
        if (IsWindow(h) && !SendMessageW(h, WM_QUERYENDSESSION, 0, reason)) {
            agreed = false;
            break;
        }
    for (HWND h : windows)
        if (IsWindow(h))
            SendMessageW(h, WM_ENDSESSION, agreed, reason);
    if (!agreed) {
        std::lock_guard guard(g_lock);
        g_refused = true;
        return;
    }
    // The session ends: the programs that took WM_ENDSESSION end with it.
    std::lock_guard guard(WindowLock());
    for (Process *p : ProcessesLocked())
        if (!p->Ended)
            p->Terminating = true;
    DesktopChanged().notify_all();
}

} // namespace

void ShutDownPrograms() {
    std::vector<std::thread> ends;
    {
        std::lock_guard guard(g_lock);
        ends.swap(g_sessionEnds);
    }
    for (auto &t : ends)
        t.join();
    EndPrograms();
    CheckBoxesAnswered();
}

void EndSessionForRestart() {
    std::thread(EndSession, EWX_REBOOT | EWX_FORCE).join();
}

bool RestartAgreed() {
    std::vector<std::thread> ends;
    {
        std::lock_guard guard(g_lock);
        ends.swap(g_sessionEnds);
    }
    for (auto &t : ends)
        t.join();
    std::lock_guard guard(g_lock);
    bool asked = false;
    for (const auto &request : g_requests)
        asked = asked || (request.Flags & (EWX_REBOOT | EWX_RESTARTAPPS));
    return asked && !g_refused;
}

std::vector<RestartRequest> RestartRequests() {
    std::lock_guard guard(g_lock);
    return g_requests;
}

void ResetRestartRequests() {
    std::lock_guard guard(g_lock);
    g_requests.clear();
    g_refused = false;
}

void ResetProgram() {
    ResetProcesses();
    ResetWindows();
    ResetQueues();
    ResetMenus();
    ResetPictures();
    ResetBoxes();
    ResetForeground();
    ResetCurrentDirectory();
    ResetProcessTokens();
    ResetConsole();
    ResetRestartRequests();
    ResetWindowsVersion();
}

} // namespace winsim::user

extern "C" {

BOOL WINAPI ExitWindowsEx(UINT uFlags, DWORD dwReason) {
    // Logging off needs no privilege; shutting the system down or restarting it needs
    // SeShutdownPrivilege held and enabled in the caller's token.
    constexpr UINT kEndsSystem =
        EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF | EWX_RESTARTAPPS | EWX_HYBRID_SHUTDOWN;
    if ((uFlags & kEndsSystem) && !winsim::user::CallerPrivilegeEnabled(SE_SHUTDOWN_PRIVILEGE))
        return winsim::user::Fail(ERROR_PRIVILEGE_NOT_HELD);
    {
        std::lock_guard guard(winsim::user::g_lock);
        winsim::user::g_requests.push_back({uFlags, dwReason});
        winsim::user::g_sessionEnds.emplace_back(winsim::user::EndSession, uFlags);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // extern "C"
