// Windows: creation and destruction, the window tree, text, styles and the window's own data.
// Their classes are window_class.cpp's, where windows are window_geometry.cpp's.
#include "win32.h"

#include <user/contract/process.h>
#include <user/contract/window.h>
#include <winsim/departures.h>

#include <algorithm>
#include <functional>

namespace winsim::user {

namespace {

struct State {
    std::map<HWND, std::unique_ptr<Window>> Windows;
    std::vector<HWND> TopLevel; // creation order
    uintptr_t NextHandle = 0x10010;
};

State &S() {
    static auto *state = new State; // windows may be asked about during static teardown
    return *state;
}

} // namespace

// Not recursive: functions whose names end in Locked expect it held, while many public calls take
// it themselves. It must not be held across SendMessageW, whose window procedure may call back
// into these functions and would wait forever.
std::mutex &WindowLock() {
    static auto *lock = new std::mutex;
    return *lock;
}

std::condition_variable &DesktopChanged() {
    static auto *changed = new std::condition_variable;
    return *changed;
}

std::u16string TextOf(LPCWSTR text) {
    // A resource ordinal in place of a text (an icon control's picture) is no text.
    return text && !IS_INTRESOURCE(text) ? std::u16string(reinterpret_cast<const char16_t *>(text))
                                         : std::u16string();
}

Window *FindWindowLocked(HWND handle) {
    auto it = S().Windows.find(handle);
    return it == S().Windows.end() || it->second->Destroyed ? nullptr : it->second.get();
}

Window *WindowOrFail(HWND handle) {
    std::lock_guard guard(WindowLock());
    Window *w = FindWindowLocked(handle);
    if (w == nullptr)
        Fail(ERROR_INVALID_WINDOW_HANDLE);
    return w;
}

// Climbs from the child through its parents until one is `parent` or a top-level window is
// reached. A window is not its own child, and ownership does not count. For a button in a panel in
// a frame, the second step finds the frame.
bool IsChildLocked(HWND parent, HWND child) {
    for (Window *w = FindWindowLocked(child); w && (w->Style & WS_CHILD);
         w = FindWindowLocked(w->Parent))
        if (w->Parent == parent)
            return true;
    return false;
}

bool ClassHasWindowsLocked(const WindowClass &c) {
    for (auto &[h, w] : S().Windows)
        if (!w->Destroyed && w->Class.get() == &c)
            return true;
    return false;
}

std::vector<HWND> TopLevelWindowsLocked() {
    std::vector<HWND> result;
    for (HWND h : S().TopLevel)
        if (FindWindowLocked(h))
            result.push_back(h);
    return result;
}

std::vector<Window *> AllWindowsLocked() {
    std::vector<Window *> result;
    // Goes depth first, each window before its children; a window that is gone ends its branch.
    // The std::function gives the lambda a name by which it can call itself.
    std::function<void(HWND)> visit = [&](HWND h) {
        Window *w = FindWindowLocked(h);
        if (w == nullptr)
            return;
        result.push_back(w);
        for (HWND c : w->Children)
            visit(c);
    };
    for (HWND h : S().TopLevel)
        visit(h);
    return result;
}

void ResetWindows() {
    std::lock_guard guard(WindowLock());
    S().Windows.clear();
    S().TopLevel.clear();
    ResetClassesLocked();
}

} // namespace winsim::user

using namespace winsim::user;

extern "C" {

// The window is built and entered in the tables under the lock. Then, with the lock released, it
// gets WM_NCCREATE, its text, WM_CREATE and, if asked for, its showing. Its procedure may destroy
// it during these messages, so later steps look it up again by handle instead of keeping the
// pointer.
HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName,
                            DWORD dwStyle, int X, int Y, int nWidth, int nHeight, HWND hWndParent,
                            HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
    ThreadQueue *queue = CurrentQueue();
    HWND handle;
    WNDPROC proc;
    {
        std::lock_guard guard(WindowLock());
        RegisterSystemClassesLocked();
        auto c = FindClassLocked(lpClassName, hInstance);
        if (c == nullptr) {
            Fail(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        Window *parent = hWndParent ? FindWindowLocked(hWndParent) : nullptr;
        // A parent that was named but is gone gives ERROR_INVALID_WINDOW_HANDLE; a child with no
        // parent named gives ERROR_TLW_WITH_WSCHILD. This is checked before a handle is taken, so
        // a failure leaves no window behind.
        if ((hWndParent && parent == nullptr) || ((dwStyle & WS_CHILD) && parent == nullptr)) {
            Fail(hWndParent ? ERROR_INVALID_WINDOW_HANDLE : ERROR_TLW_WITH_WSCHILD);
            return nullptr;
        }
        auto w = std::make_unique<Window>();
        handle = reinterpret_cast<HWND>(S().NextHandle);
        S().NextHandle += 4;
        w->Handle = handle;
        w->Class = c;
        w->Proc = proc = c->Proc;
        w->Style = dwStyle;
        // An overlapped window always has a caption; every top-level window gets an edge.
        if (!(dwStyle & (WS_CHILD | WS_POPUP)))
            w->Style |= WS_CAPTION | WS_CLIPSIBLINGS;
        w->ExStyle = dwExStyle;
        if (!(dwStyle & WS_CHILD) && (dwStyle & WS_CAPTION) == WS_CAPTION)
            w->ExStyle |= WS_EX_WINDOWEDGE;
        w->Instance = hInstance;
        w->Queue = queue;
        // Rounds the byte count up to whole LONG_PTR slots, all zero: on a 64-bit build 30 bytes
        // give (30 + 7) / 8 = 4 slots.
        w->Extra.assign((c->WindowExtra + sizeof(LONG_PTR) - 1) / sizeof(LONG_PTR), 0);
        if (dwStyle & WS_CHILD) {
            w->Parent = hWndParent;
            // For a child, hMenu carries the control's id and not a menu, so DestroyWindow must
            // not destroy it as one.
            w->Id = reinterpret_cast<UINT_PTR>(hMenu);
            parent->Children.push_back(handle);
        } else {
            // The owner of a top-level window is the parent's top-level window.
            Window *owner = parent;
            // Given a button as parent, this climbs to the frame that contains it, and the frame
            // becomes the owner.
            while (owner && (owner->Style & WS_CHILD))
                owner = FindWindowLocked(owner->Parent);
            w->Owner = owner ? owner->Handle : nullptr;
            w->Menu = hMenu;
            S().TopLevel.push_back(handle);
        }
        // X alone decides for both coordinates, and nWidth for both sizes: when X is
        // CW_USEDEFAULT, Y is ignored. With both defaults the window covers {40, 40, 680, 520}.
        int x = X == CW_USEDEFAULT ? 40 : X, y = X == CW_USEDEFAULT ? 40 : Y;
        int cx = nWidth == CW_USEDEFAULT ? 640 : nWidth,
            cy = nWidth == CW_USEDEFAULT ? 480 : nHeight;
        w->Rect = {x, y, x + cx, y + cy};
        S().Windows.emplace(handle, std::move(w));
    }
    CREATESTRUCTW cs{lpParam, hInstance, hMenu,         hWndParent,   nHeight,     nWidth,
                     Y,       X,         LONG(dwStyle), lpWindowName, lpClassName, dwExStyle};
    // The class's procedure sees the first messages; it may subclass the window meanwhile.
    if (!SendMessageW(handle, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        DestroyWindow(handle);
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    {
        // The text is stored between the two messages, so a WM_CREATE handler can already read it.
        std::lock_guard guard(WindowLock());
        if (Window *w = FindWindowLocked(handle))
            w->Text = TextOf(lpWindowName);
    }
    if (SendMessageW(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(handle);
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // The procedure may have destroyed the window during WM_CREATE and still returned success.
    if (!IsWindow(handle))
        return nullptr;
    if ((dwStyle & WS_CHILD) && !(dwExStyle & WS_EX_NOPARENTNOTIFY))
        SendMessageW(hWndParent, WM_PARENTNOTIFY,
                     MAKEWPARAM(WM_CREATE, reinterpret_cast<UINT_PTR>(hMenu)),
                     reinterpret_cast<LPARAM>(handle));
    // The bit is cleared first so that ShowWindow finds a hidden window and carries out the change
    // to visible.
    if (dwStyle & WS_VISIBLE) {
        {
            std::lock_guard guard(WindowLock());
            if (Window *w = FindWindowLocked(handle))
                w->Style &= ~WS_VISIBLE;
        }
        ShowWindow(handle, SW_SHOW);
    }
    (void)proc;
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// Destroys owned windows first, then hides this one, sends WM_DESTROY, destroys the children and
// sends WM_NCDESTROY last. The handle stays valid until after that message, so the handlers can
// still use it.
BOOL WINAPI DestroyWindow(HWND hWnd) {
    std::vector<HWND> owned, children;
    bool topLevel;
    {
        std::lock_guard guard(WindowLock());
        Window *w = FindWindowLocked(hWnd);
        if (w == nullptr)
            return Fail(ERROR_INVALID_WINDOW_HANDLE);
        if (w->Queue != CurrentQueue())
            return Fail(ERROR_ACCESS_DENIED); // only the window's own thread destroys it
        // A procedure that calls DestroyWindow again while handling WM_DESTROY gets TRUE at once
        // instead of starting the sequence anew.
        if (w->Destroying)
            return TRUE;
        w->Destroying = true;
        topLevel = !(w->Style & WS_CHILD);
        // The handles are copied because each nested call needs the lock and erases its window
        // from the parent's Children, which would upset a walk over the live list.
        for (Window *o : AllWindowsLocked())
            if (o->Owner == hWnd)
                owned.push_back(o->Handle);
        children = w->Children;
    }
    for (HWND o : owned)
        DestroyWindow(o);
    ShowWindow(hWnd, SW_HIDE);
    SendMessageW(hWnd, WM_DESTROY, 0, 0);
    for (HWND c : children)
        DestroyWindow(c);
    SendMessageW(hWnd, WM_NCDESTROY, 0, 0);
    HMENU menu = nullptr, systemMenu = nullptr;
    {
        std::lock_guard guard(WindowLock());
        Window *w = FindWindowLocked(hWnd);
        if (w == nullptr)
            return TRUE;
        // From here on FindWindowLocked no longer finds the window; its entry stays in Windows.
        w->Destroyed = true;
        if (Window *parent = FindWindowLocked(w->Parent))
            std::erase(parent->Children, hWnd);
        ThreadQueue *q = w->Queue;
        // Focus is dropped also when it lies on a descendant, so the thread's queue does not keep
        // pointing into a tree that is gone.
        if (q->Focus == hWnd || (q->Focus && IsChildLocked(hWnd, q->Focus)))
            q->Focus = nullptr;
        if (q->Active == hWnd)
            q->Active = nullptr;
        if (topLevel)
            menu = w->Menu;
        systemMenu = w->SystemMenu;
        DesktopChanged().notify_all();
    }
    if (menu)
        DestroyMenu(menu);
    if (systemMenu)
        DestroyMenu(systemMenu);
    return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) {
    std::lock_guard guard(WindowLock());
    return FindWindowLocked(hWnd) != nullptr;
}

BOOL WINAPI IsWindowVisible(HWND hWnd) {
    std::lock_guard guard(WindowLock());
    // Every ancestor must have WS_VISIBLE as well, so a visible button in a hidden panel gives
    // FALSE. The walk ends at a top-level window, whose Parent is null; its owner does not matter.
    for (Window *w = FindWindowLocked(hWnd); w; w = FindWindowLocked(w->Parent))
        if (!(w->Style & WS_VISIBLE))
            return FALSE;
    // An unknown handle never enters the loop, so it has to be told apart from a visible window
    // here.
    return FindWindowLocked(hWnd) != nullptr;
}

BOOL WINAPI IsWindowEnabled(HWND hWnd) {
    std::lock_guard guard(WindowLock());
    Window *w = FindWindowLocked(hWnd);
    return w && !(w->Style & WS_DISABLED);
}

BOOL WINAPI IsChild(HWND hWndParent, HWND hWnd) {
    std::lock_guard guard(WindowLock());
    return IsChildLocked(hWndParent, hWnd);
}

BOOL WINAPI IsIconic(HWND hWnd) {
    std::lock_guard guard(WindowLock());
    Window *w = FindWindowLocked(hWnd);
    return w && w->Minimized;
}

BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    if (!IsWindow(hWnd))
        return Fail(ERROR_INVALID_WINDOW_HANDLE);
    return static_cast<BOOL>(SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)));
}

int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    if (!IsWindow(hWnd)) {
        Fail(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A procedure that leaves WM_GETTEXT unanswered then still gives the caller an empty string.
    if (lpString && nMaxCount > 0)
        lpString[0] = 0;
    return static_cast<int>(
        SendMessageW(hWnd, WM_GETTEXT, nMaxCount, reinterpret_cast<LPARAM>(lpString)));
}

int WINAPI GetWindowTextLengthW(HWND hWnd) {
    return static_cast<int>(SendMessageW(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

HWND WINAPI GetParent(HWND hWnd) {
    std::lock_guard guard(WindowLock());
    Window *w = FindWindowLocked(hWnd);
    if (w == nullptr) {
        Fail(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return (w->Style & WS_CHILD) ? w->Parent : w->Owner;
}

HWND WINAPI GetAncestor(HWND hwnd, UINT gaFlags) {
    std::lock_guard guard(WindowLock());
    Window *w = FindWindowLocked(hwnd);
    if (w == nullptr)
        return nullptr;
    if (gaFlags == GA_PARENT)
        return (w->Style & WS_CHILD) ? w->Parent : GetDesktopWindow();
    while (w->Style & WS_CHILD)
        w = FindWindowLocked(w->Parent);
    // Goes on from the top-level window through the owners: a dialog owned by a frame gives the
    // frame, where GA_ROOT would give the dialog itself.
    if (gaFlags == GA_ROOTOWNER)
        while (Window *o = FindWindowLocked(w->Owner))
            w = o;
    return w->Handle;
}

HWND WINAPI GetWindow(HWND hWnd, UINT uCmd) {
    std::lock_guard guard(WindowLock());
    Window *w = FindWindowLocked(hWnd);
    if (w == nullptr) {
        Fail(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (uCmd == GW_OWNER)
        return w->Owner;
    if (uCmd == GW_CHILD)
        return w->Children.empty() ? nullptr : w->Children.front();
    Window *parent = FindWindowLocked(w->Parent);
    // Siblings stand in creation order, so first, last, next and previous follow that order.
    std::vector<HWND> siblings =
        (w->Style & WS_CHILD) && parent ? parent->Children : TopLevelWindowsLocked();
    auto at = std::find(siblings.begin(), siblings.end(), hWnd);
    switch (uCmd) {
        case GW_HWNDFIRST:
            return siblings.front();
        case GW_HWNDLAST:
            return siblings.back();
        case GW_HWNDNEXT:
            return at + 1 < siblings.end() ? *(at + 1) : nullptr;
        case GW_HWNDPREV:
            return at > siblings.begin() ? *(at - 1) : nullptr;
    }
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
}

HWND WINAPI GetDesktopWindow(VOID) {
    return reinterpret_cast<HWND>(0x10010 - 4);
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    std::lock_guard guard(WindowLock());
    Window *w = FindWindowLocked(hWnd);
    if (w == nullptr) {
        Fail(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (lpdwProcessId)
        *lpdwProcessId = ProcessIdOf(w->Queue);
    return w->Queue->ThreadId;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
    std::lock_guard guard(WindowLock());
    Window *w = FindWindowLocked(hWnd);
    if (w == nullptr) {
        Fail(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The three dialog values have fields of their own. On a 64-bit build they sit at 0, 8 and 16;
    // an index between them, such as 4, falls through to the test below and fails there.
    if (w->IsDialog && nIndex >= 0 && nIndex <= DWLP_USER) {
        switch (nIndex) {
            case DWLP_MSGRESULT:
                return w->DialogResult;
            case DWLP_DLGPROC:
                return reinterpret_cast<LONG_PTR>(w->DialogProc);
            case DWLP_USER:
                return w->DialogUser;
        }
    }
    if (nIndex >= 0) {
        // Indexes count bytes and must fall on a slot boundary: on a 64-bit build 8 means slot 1,
        // and with two slots 16 fails.
        size_t slot = nIndex / sizeof(LONG_PTR);
        if (nIndex % sizeof(LONG_PTR) == 0 && slot < w->Extra.size())
            return w->Extra[slot];
        Fail(ERROR_INVALID_INDEX);
        return 0;
    }
    switch (nIndex) {
        case GWL_STYLE:
            // Going through LONG extends the sign, so a style with WS_POPUP, the top bit, comes
            // back negative.
            return static_cast<LONG>(w->Style);
        case GWL_EXSTYLE:
            return static_cast<LONG>(w->ExStyle);
        case GWLP_WNDPROC:
            return reinterpret_cast<LONG_PTR>(w->Proc);
        case GWLP_HINSTANCE:
            return reinterpret_cast<LONG_PTR>(w->Instance);
        case GWLP_HWNDPARENT:
            return reinterpret_cast<LONG_PTR>((w->Style & WS_CHILD) ? w->Parent : w->Owner);
        case GWLP_ID:
            return static_cast<LONG_PTR>(w->Id);
        case GWLP_USERDATA:
            return w->UserData;
    }
    Fail(ERROR_INVALID_INDEX);
    return 0;
}

LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    std::lock_guard guard(WindowLock());
    Window *w = FindWindowLocked(hWnd);
    if (w == nullptr) {
        Fail(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Returns the old value and clears the last error. An old value of 0 can thus be told from a
    // failure, which also returns 0 but sets an error.
    auto swap = [&](auto &field, auto value) {
        LONG_PTR old = (LONG_PTR)(field);
        field = value;
        SetLastError(ERROR_SUCCESS);
        return old;
    };
    // Must route the indexes just as GetWindowLongPtrW does, or a value set would not be the one
    // read back.
    if (w->IsDialog && nIndex >= 0 && nIndex <= DWLP_USER) {
        switch (nIndex) {
            case DWLP_MSGRESULT:
                return swap(w->DialogResult, dwNewLong);
            case DWLP_DLGPROC:
                return swap(w->DialogProc, reinterpret_cast<DLGPROC>(dwNewLong));
            case DWLP_USER:
                return swap(w->DialogUser, dwNewLong);
        }
    }
    if (nIndex >= 0) {
        size_t slot = nIndex / sizeof(LONG_PTR);
        if (nIndex % sizeof(LONG_PTR) == 0 && slot < w->Extra.size())
            return swap(w->Extra[slot], dwNewLong);
        Fail(ERROR_INVALID_INDEX);
        return 0;
    }
    switch (nIndex) {
        case GWL_STYLE:
            return swap(w->Style, static_cast<DWORD>(dwNewLong));
        case GWL_EXSTYLE:
            return swap(w->ExStyle, static_cast<DWORD>(dwNewLong));
        case GWLP_WNDPROC:
            if (w->Queue != CurrentQueue()) {
                Fail(ERROR_ACCESS_DENIED); // another process's or thread's window is not subclassed
                return 0;
            }
            return swap(w->Proc, reinterpret_cast<WNDPROC>(dwNewLong));
        case GWLP_HINSTANCE:
            return swap(w->Instance, reinterpret_cast<HINSTANCE>(dwNewLong));
        case GWLP_ID:
            return swap(w->Id, static_cast<UINT_PTR>(dwNewLong));
        case GWLP_USERDATA:
            return swap(w->UserData, dwNewLong);
    }
    Fail(ERROR_INVALID_INDEX);
    return 0;
}

LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex) {
    return static_cast<LONG>(GetWindowLongPtrW(hWnd, nIndex));
}

LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
    return static_cast<LONG>(SetWindowLongPtrW(hWnd, nIndex, dwNewLong));
}

HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    std::lock_guard guard(WindowLock());
    // Windows are tried in the order they were made and the first match wins. A null argument
    // matches any window; class names ignore case, while the title must match exactly.
    for (HWND h : TopLevelWindowsLocked()) {
        Window *w = FindWindowLocked(h);
        if (lpClassName && !ClassNameMatches(*w->Class, lpClassName))
            continue;
        if (lpWindowName && w->Text != TextOf(lpWindowName))
            continue;
        return h;
    }
    SetLastError(ERROR_SUCCESS);
    return nullptr;
}

} // extern "C"
