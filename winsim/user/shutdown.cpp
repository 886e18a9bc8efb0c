// Ending the session or the system: ExitWindowsEx checks the caller's right to and returns at
// once; the machine records the request with its flags and reason. Carrying a restart out is
// left to the machine, which does not do it yet.
#include "path.h"
#include "program.h"
#include "tokens.h"
#include "win32.h"

#include <mutex>

namespace winsim::user {

namespace {

std::mutex g_lock;
std::vector<RestartRequest> g_requests;

} // namespace

std::vector<RestartRequest> RestartRequests() {
    std::lock_guard guard(g_lock);
    return g_requests;
}

void ResetRestartRequests() {
    std::lock_guard guard(g_lock);
    g_requests.clear();
}

void ResetProgram() {
    ResetCurrentDirectory();
    ResetProcessTokens();
    ResetConsole();
    ResetRestartRequests();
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
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // extern "C"
