// Where windows are: their rectangles, positions and sizes, the frames their styles give them,
// and the screen's metrics.
#include "win32.h"
#include <user/contract/window.h>

#include <algorithm>

namespace winsim::user {

// The non-client edges a window's styles give it, in pixels.
RECT EdgesOf(DWORD style, DWORD exStyle, bool menu) {
    RECT e{};
    // The frames do not add up: the first matching style decides, so a sizable window with a
    // caption gets 8, not 8 plus 3.
    int frame = (style & WS_THICKFRAME)                                    ? 8
                : (style & WS_DLGFRAME) || (exStyle & WS_EX_DLGMODALFRAME) ? 3
                : (style & WS_BORDER)                                      ? 1
                                                                           : 0;
    if (exStyle & WS_EX_CLIENTEDGE)
        frame += 2;
    e.left = e.right = e.bottom = frame;
    // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so the whole mask is compared; a plain
    // border must not gain a title bar. A sizable, captioned window with a menu gets 8 + 23 + 20 =
    // 51 on top and 8 on the other sides.
    e.top = frame + ((style & WS_CAPTION) == WS_CAPTION ? 23 : 0) + (menu ? 20 : 0);
    return e;
}

} // namespace winsim::user

using namespace winsim::user;

extern "C" {

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
    std::lock_guard guard(WindowLock());
    Window *w = FindWindowLocked(hWnd);
    if (w == nullptr || lpRect == nullptr)
        return Fail(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    RECT r = w->Rect;
    // Screen coordinates: add each parent's client origin.
    for (Window *p = FindWindowLocked(w->Parent); p && (w->Style & WS_CHILD);
         w = p, p = FindWindowLocked(p->Parent)) {
        // A child's Rect counts from its parent's client area, so the parent's edges are added as
        // well as its position. A child at (10, 20) in a sizable, captioned parent at (200, 100)
        // without a menu moves by (208, 131) to (218, 151). Menu holds a menu bar only for
        // top-level windows, hence the WS_CHILD test.
        RECT e = EdgesOf(p->Style, p->ExStyle, !(p->Style & WS_CHILD) && p->Menu);
        LONG dx = p->Rect.left + e.left, dy = p->Rect.top + e.top;
        r = {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
        if (!(p->Style & WS_CHILD))
            break;
    }
    *lpRect = r;
    return TRUE;
}

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
    std::lock_guard guard(WindowLock());
    Window *w = FindWindowLocked(hWnd);
    if (w == nullptr || lpRect == nullptr)
        return Fail(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    RECT e = EdgesOf(w->Style, w->ExStyle, !(w->Style & WS_CHILD) && w->Menu);
    // A 300 by 200 sizable window with a caption leaves 284 by 161. A window smaller than its
    // edges gives 0, not a negative size.
    LONG cx = w->Rect.right - w->Rect.left - e.left - e.right;
    LONG cy = w->Rect.bottom - w->Rect.top - e.top - e.bottom;
    *lpRect = {0, 0, std::max<LONG>(cx, 0), std::max<LONG>(cy, 0)};
    return TRUE;
}

BOOL WINAPI AdjustWindowRectEx(LPRECT lpRect, DWORD dwStyle, BOOL bMenu, DWORD dwExStyle) {
    if (lpRect == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // The inverse of GetClientRect, worked out from styles alone, so no window or lock is needed:
    // {0, 0, 284, 161} becomes {-8, -31, 292, 169}.
    RECT e = EdgesOf(dwStyle, dwExStyle, bMenu);
    lpRect->left -= e.left;
    lpRect->top -= e.top;
    lpRect->right += e.right;
    lpRect->bottom += e.bottom;
    return TRUE;
}

BOOL WINAPI SetWindowPos(HWND hWnd, HWND, int X, int Y, int cx, int cy, UINT uFlags) {
    bool sized;
    RECT client{};
    {
        // The lock ends with this block, because the calls below take it again or run window
        // procedures, and the mutex is not recursive.
        std::lock_guard guard(WindowLock());
        Window *w = FindWindowLocked(hWnd);
        if (w == nullptr)
            return Fail(ERROR_INVALID_WINDOW_HANDLE);
        RECT r = w->Rect;
        if (!(uFlags & SWP_NOMOVE))
            r = {X, Y, X + (r.right - r.left), Y + (r.bottom - r.top)};
        // Measured from the corner the move has just set, so moving has to come first.
        if (!(uFlags & SWP_NOSIZE))
            r.right = r.left + cx, r.bottom = r.top + cy;
        // Compared before the new rectangle is stored; a pure move sends no WM_SIZE.
        sized = r.right - r.left != w->Rect.right - w->Rect.left ||
                r.bottom - r.top != w->Rect.bottom - w->Rect.top;
        w->Rect = r;
    }
    if (uFlags & SWP_SHOWWINDOW)
        ShowWindow(hWnd, (uFlags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
    if (uFlags & SWP_HIDEWINDOW)
        ShowWindow(hWnd, SW_HIDE);
    if (sized) {
        GetClientRect(hWnd, &client);
        SendMessageW(hWnd, WM_SIZE, 0, MAKELPARAM(client.right, client.bottom));
    }
    return TRUE;
}

BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL) {
    return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight, SWP_NOZORDER | SWP_NOACTIVATE);
}

int WINAPI MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints) {
    auto origin = [](HWND h) {
        POINT p{0, 0};
        RECT r;
        // GetWindowRect takes the lock itself, so it has to run before the guard below. A null
        // handle keeps the origin (0, 0), which stands for the screen.
        if (h && GetWindowRect(h, &r)) {
            std::lock_guard guard(WindowLock());
            Window *w = FindWindowLocked(h);
            RECT e = EdgesOf(w->Style, w->ExStyle, !(w->Style & WS_CHILD) && w->Menu);
            p = {r.left + e.left, r.top + e.top};
        }
        return p;
    };
    POINT from = origin(hWndFrom), to = origin(hWndTo);
    // From a client origin of (208, 131) to the screen, the point (5, 5) becomes (213, 136).
    LONG dx = from.x - to.x, dy = from.y - to.y;
    for (UINT i = 0; i < cPoints; ++i)
        lpPoints[i].x += dx, lpPoints[i].y += dy;
    return MAKELONG(dx, dy);
}

// The caption, menu and frame sizes repeat the numbers in EdgesOf and must change together with
// them; an index not listed gives 0.
int WINAPI GetSystemMetrics(int nIndex) {
    switch (nIndex) {
        case SM_CXSCREEN:
            return 1024;
        case SM_CYSCREEN:
            return 768;
        case SM_CYCAPTION:
            return 23;
        case SM_CXBORDER:
        case SM_CYBORDER:
            return 1;
        case SM_CXDLGFRAME:
        case SM_CYDLGFRAME:
            return 3;
        case SM_CYMENU:
            return 20;
    }
    return 0;
}

} // extern "C"
