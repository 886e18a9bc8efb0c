// Showing, enabling, focus, activation and the foreground window, with Windows' foreground
// lock: a process may bring a window to the foreground only when it owns the foreground window,
// when there is none, when it received the last input, or when it was started by a process that
// could (and nothing received input since).
#include <user/contract/process.h>
#include "win32.h"
#include <user/contract/window.h>

#include <set>

namespace winsim::user {

namespace {

HWND g_foreground = nullptr;        // guarded by the window lock
std::set<DWORD> g_foregroundRights; // process ids; guarded by the window lock

DWORD IdOf(Process *p) {
    return p ? p->Id : GetCurrentProcessId();
}

} // namespace

HWND ForegroundLocked() {
    return FindWindowLocked(g_foreground) ? g_foreground : nullptr;
}

bool MayTakeForegroundLocked(Process *caller) {
    HWND fg = ForegroundLocked();
    if (fg == nullptr || g_foregroundRights.count(IdOf(caller)))
        return true;
    return ProcessIdOf(FindWindowLocked(fg)->Queue) == IdOf(caller);
}

void GrantForegroundLocked(Process *process) {
    g_foregroundRights.insert(IdOf(process));
}

void InputGoesToLocked(Process *process) {
    g_foregroundRights = {IdOf(process)};
}

void ResetForeground() {
    std::lock_guard guard(WindowLock());
    g_foreground = nullptr;
    g_foregroundRights = {GetCurrentProcessId()}; // the person at the machine starts things
}

namespace {

// Delivers a message to a window on whatever thread owns it: sent on the caller's own thread,
// handed to another thread without waiting.
// Departure from Windows: activation across threads is not synchronised with the other thread's
// input state; the window learns it is (de)activated when its thread next takes messages.
void Deliver(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    bool own;
    {
        std::lock_guard guard(WindowLock());
        Window *w = FindWindowLocked(window);
        if (w == nullptr)
            return;
        own = w->Queue == CurrentQueue();
    }
    if (own)
        SendMessageW(window, message, wParam, lParam);
    else
        NotifyWindow(window, message, wParam, lParam);
}

// Makes a top-level window its thread's active window and, when asked and allowed, the
// foreground window; tells the windows that lose and gain activation. False when the foreground
// was asked for and refused.
bool Activate(HWND window, bool foreground) {
    HWND oldActive = nullptr, oldForeground = nullptr;
    bool refused = false;
    {
        std::lock_guard guard(WindowLock());
        Window *w = FindWindowLocked(window);
        if (w == nullptr)
            return false;
        if (foreground && !MayTakeForegroundLocked(CurrentProcess())) {
            refused = true;
        } else {
            oldActive = w->Queue->Active;
            w->Queue->Active = window;
            if (foreground) {
                oldForeground = ForegroundLocked();
                g_foreground = window;
            }
        }
        DesktopChanged().notify_all();
    }
    if (refused)
        return false;
    if (oldForeground && oldForeground != window && oldForeground != oldActive)
        Deliver(oldForeground, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(window));
    if (oldActive && oldActive != window)
        Deliver(oldActive, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(window));
    if (oldActive != window)
        Deliver(window, WM_ACTIVATE, WA_ACTIVE, reinterpret_cast<LPARAM>(oldActive));
    return true;
}

} // namespace

} // namespace winsim::user

using namespace winsim::user;

extern "C" {

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    bool wasVisible, topLevel, activate, hide = nCmdShow == SW_HIDE;
    bool minimize =
        nCmdShow == SW_MINIMIZE || nCmdShow == SW_SHOWMINIMIZED || nCmdShow == SW_SHOWMINNOACTIVE;
    bool wasForeground;
    {
        std::lock_guard guard(WindowLock());
        Window *w = FindWindowLocked(hWnd);
        if (w == nullptr)
            return Fail(ERROR_INVALID_WINDOW_HANDLE);
        wasVisible = (w->Style & WS_VISIBLE) != 0;
        topLevel = !(w->Style & WS_CHILD);
        wasForeground = ForegroundLocked() == hWnd;
        if (hide) {
            w->Style &= ~WS_VISIBLE;
        } else {
            w->Style |= WS_VISIBLE;
            if (minimize)
                w->Minimized = true;
            else if (nCmdShow == SW_RESTORE || nCmdShow == SW_SHOWNORMAL)
                w->Minimized = false;
        }
        activate = topLevel && !hide && nCmdShow != SW_SHOWNA && nCmdShow != SW_SHOWNOACTIVATE &&
                   nCmdShow != SW_SHOWMINNOACTIVE && nCmdShow != SW_MINIMIZE;
        // Hiding or minimising the foreground window leaves no window in the foreground.
        if ((hide || minimize) && wasForeground) {
            g_foreground = nullptr;
            if (w->Queue->Active == hWnd)
                w->Queue->Active = nullptr;
        }
        DesktopChanged().notify_all();
    }
    if (wasVisible == hide)
        SendMessageW(hWnd, WM_SHOWWINDOW, !hide, 0);
    if ((hide || minimize) && wasForeground)
        SendMessageW(hWnd, WM_ACTIVATE, WA_INACTIVE, 0);
    if (activate)
        Activate(hWnd, true);
    return wasVisible;
}

BOOL WINAPI UpdateWindow(HWND hWnd) {
    // Nothing is painted: there is no screen.
    return IsWindow(hWnd) ? TRUE : Fail(ERROR_INVALID_WINDOW_HANDLE);
}

BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable) {
    bool wasDisabled, loseFocus = false;
    {
        std::lock_guard guard(WindowLock());
        Window *w = FindWindowLocked(hWnd);
        if (w == nullptr)
            return Fail(ERROR_INVALID_WINDOW_HANDLE);
        wasDisabled = (w->Style & WS_DISABLED) != 0;
        if (bEnable)
            w->Style &= ~WS_DISABLED;
        else
            w->Style |= WS_DISABLED;
        // A window being disabled loses the focus, and so do its children.
        HWND focus = w->Queue->Focus;
        loseFocus = !bEnable && focus && (focus == hWnd || IsChildLocked(hWnd, focus));
        DesktopChanged().notify_all();
    }
    if (wasDisabled == !bEnable)
        return wasDisabled;
    if (loseFocus)
        SetFocus(nullptr);
    SendMessageW(hWnd, WM_ENABLE, bEnable, 0);
    return wasDisabled;
}

HWND WINAPI SetFocus(HWND hWnd) {
    ThreadQueue *q = CurrentQueue();
    HWND old, top = nullptr;
    bool activate = false;
    {
        std::lock_guard guard(WindowLock());
        if (hWnd != nullptr) {
            Window *w = FindWindowLocked(hWnd);
            if (w == nullptr || w->Queue != q) {
                Fail(w ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
            while (w->Style & WS_CHILD)
                w = FindWindowLocked(w->Parent);
            top = w->Handle;
            activate = q->Active != top;
        }
        old = q->Focus;
        if (old == hWnd)
            return old;
        q->Focus = hWnd;
        DesktopChanged().notify_all();
    }
    if (activate)
        Activate(top, false);
    if (old && IsWindow(old))
        SendMessageW(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0);
    if (hWnd)
        SendMessageW(hWnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    return old;
}

HWND WINAPI GetFocus(VOID) {
    ThreadQueue *q = CurrentQueue();
    std::lock_guard guard(WindowLock());
    return FindWindowLocked(q->Focus) ? q->Focus : nullptr;
}

HWND WINAPI SetActiveWindow(HWND hWnd) {
    HWND old = GetActiveWindow();
    {
        std::lock_guard guard(WindowLock());
        Window *w = FindWindowLocked(hWnd);
        if (w == nullptr || w->Queue != CurrentQueue() || (w->Style & WS_CHILD)) {
            Fail(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
    }
    Activate(hWnd, true);
    return old;
}

HWND WINAPI GetActiveWindow(VOID) {
    ThreadQueue *q = CurrentQueue();
    std::lock_guard guard(WindowLock());
    return FindWindowLocked(q->Active) ? q->Active : nullptr;
}

BOOL WINAPI SetForegroundWindow(HWND hWnd) {
    HWND top;
    {
        std::lock_guard guard(WindowLock());
        Window *w = FindWindowLocked(hWnd);
        if (w == nullptr)
            return FALSE;
        while (w->Style & WS_CHILD)
            w = FindWindowLocked(w->Parent);
        top = w->Handle;
    }
    // Refused by the foreground lock, the call changes nothing (Windows would flash the
    // window's taskbar button).
    return Activate(top, true);
}

HWND WINAPI GetForegroundWindow(VOID) {
    std::lock_guard guard(WindowLock());
    return ForegroundLocked();
}

} // extern "C"
