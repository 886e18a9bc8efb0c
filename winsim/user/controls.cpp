// The system's controls (buttons, check boxes, group boxes, edit controls, statics and icons),
// and icons and cursors.
#include <user/contract/process.h>
#include "win32.h"
#include <user/contract/window.h>

#include <algorithm>
#include <list>

namespace winsim::user {

namespace {

// Icons and cursors: a handle names a picture, loaded from a module's resources or the system's.
struct Picture {
    // The instance exactly as the load call passed it, and part of the identity that PictureLocked
    // compares. LoadCursorW always passes null here.
    HMODULE Module;
    // Name and Id are alternatives: a picture asked for by number has an empty Name, one asked for
    // by string has Id 0.
    std::u16string Name;
    WORD Id;
    bool Cursor;
};

// A handle is the address of a list element, so the container must keep its elements in place as
// it grows. std::list does; a vector would move them and break the handles already given out. The
// list itself is never destroyed, so it still exists while the process exits.
std::list<Picture> &Pictures() {
    static auto *pictures = new std::list<Picture>; // guarded by the window lock
    return *pictures;
}

// Call with the window lock held. Finds or adds the picture and returns its address as the handle.
// The cursor flag is part of the match, so icon 32512 and cursor 32512 of a null module get two
// different handles.
HANDLE PictureLocked(HMODULE module, LPCWSTR name, bool cursor) {
    // A resource name is either a 16-bit number carried in the pointer value or a real string
    // pointer. The number must never be read as an address, hence the test before each use.
    WORD id = IS_INTRESOURCE(name) ? static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name)) : 0;
    std::u16string text = IS_INTRESOURCE(name) ? std::u16string() : TextOf(name);
    // Loading the same shared picture again gives the same handle, as for Windows' LR_SHARED.
    for (Picture &p : Pictures())
        if (p.Module == module && p.Id == id && p.Name == text && p.Cursor == cursor)
            return &p;
    Pictures().push_back({module, text, id, cursor});
    return &Pictures().back();
}

// Button types are numbers in the low four bits, not separate flags, so they must be masked out
// and compared whole. Style 0x50010003 gives 3, BS_AUTOCHECKBOX.
UINT ButtonType(DWORD style) {
    return style & BS_TYPEMASK;
}

// The callers have released the window lock by this point, since GetDlgCtrlID takes it and the
// parent's procedure runs during the send. The id goes in the low word and the code in the high
// one: id 5 with EN_CHANGE (0x0300) arrives as 0x03000005.
void Notify(HWND control, WORD code) {
    HWND parent = GetParent(control);
    if (parent)
        SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), code),
                     reinterpret_cast<LPARAM>(control));
}

} // namespace

LRESULT CALLBACK ButtonProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case BM_GETCHECK: {
            std::lock_guard guard(WindowLock());
            Window *w = FindWindowLocked(hWnd);
            return w ? w->Check : 0;
        }
        case BM_SETCHECK: {
            std::lock_guard guard(WindowLock());
            Window *w = FindWindowLocked(hWnd);
            // The types with a check state run from 2 to 9, but BS_GROUPBOX (7) and BS_USERBUTTON
            // (8) lie inside that range and have to be excluded by name. A window that no longer
            // exists counts as type 0 and is left alone.
            UINT type = w ? ButtonType(w->Style) : 0;
            // Only check boxes and radio buttons have a check state; the third state only 3-state.
            if (w && type >= BS_CHECKBOX && type <= BS_AUTORADIOBUTTON && type != BS_GROUPBOX &&
                type != BS_USERBUTTON) {
                bool threeState = type == BS_3STATE || type == BS_AUTO3STATE;
                // A value of 2 sent to a BS_AUTOCHECKBOX is stored as 1, while a BS_AUTO3STATE
                // keeps the 2.
                w->Check = wParam == BST_INDETERMINATE && !threeState ? BST_CHECKED
                                                                      : static_cast<UINT>(wParam);
                // Wakes whoever waits for the desktop to change, so that the new check state is
                // noticed.
                DesktopChanged().notify_all();
            }
            return 0;
        }
        // Answers with the check state alone; no pushed or focus bits are added.
        case BM_GETSTATE: {
            std::lock_guard guard(WindowLock());
            Window *w = FindWindowLocked(hWnd);
            return w ? w->Check : 0;
        }
        // Only the low word, which holds the button's own styles, is replaced. The window styles
        // above it survive: 0x50010003 with wParam 9 becomes 0x50010009, still visible and still a
        // tab stop.
        case BM_SETSTYLE: {
            std::lock_guard guard(WindowLock());
            if (Window *w = FindWindowLocked(hWnd))
                w->Style = (w->Style & ~0xFFFFul) | LOWORD(wParam);
            return 0;
        }
        case BM_CLICK: {
            // Copied out under the lock so that the messages below are sent after the lock is
            // released.
            DWORD style;
            {
                std::lock_guard guard(WindowLock());
                Window *w = FindWindowLocked(hWnd);
                // A click reaches only a visible, enabled button; a group box takes none.
                if (w == nullptr || (w->Style & WS_DISABLED) || !(w->Style & WS_VISIBLE) ||
                    ButtonType(w->Style) == BS_GROUPBOX)
                    return 0;
                style = w->Style;
            }
            // The automatic types change their state before the parent is told, so a BN_CLICKED
            // handler that asks for the check already gets the new one. The three-state type goes
            // 0, 1, 2 and back to 0, as (2 + 1) % 3 is 0. Types without "AUTO" keep their state
            // and leave the change to the parent.
            UINT type = ButtonType(style);
            if (type == BS_AUTOCHECKBOX)
                SendMessageW(hWnd, BM_SETCHECK, SendMessageW(hWnd, BM_GETCHECK, 0, 0) ? 0 : 1, 0);
            else if (type == BS_AUTO3STATE)
                SendMessageW(hWnd, BM_SETCHECK, (SendMessageW(hWnd, BM_GETCHECK, 0, 0) + 1) % 3, 0);
            else if (type == BS_AUTORADIOBUTTON)
                SendMessageW(hWnd, BM_SETCHECK, BST_CHECKED, 0);
            Notify(hWnd, BN_CLICKED);
            return 0;
        }
    }
    return DefWindowProcW(hWnd, message, wParam, lParam);
}

LRESULT CALLBACK EditProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case EM_SETREADONLY: {
            std::lock_guard guard(WindowLock());
            if (Window *w = FindWindowLocked(hWnd)) {
                if (wParam)
                    w->Style |= ES_READONLY;
                else
                    w->Style &= ~ES_READONLY;
            }
            return TRUE;
        }
        case EM_GETLINECOUNT: {
            std::lock_guard guard(WindowLock());
            Window *w = FindWindowLocked(hWnd);
            if (w == nullptr)
                return 0;
            if (!(w->Style & ES_MULTILINE))
                return 1;
            // Counts line feeds, so a trailing one opens another line: "a\r\nb\r\n" has 3 lines
            // and an empty text has 1. Long lines are not counted as wrapped.
            return 1 + std::count(w->Text.begin(), w->Text.end(), u'\n');
        }
        case EM_SETSEL:
        case EM_LIMITTEXT:
            return 0;
        case WM_SETTEXT: {
            // The default procedure handles the new text before the parent hears EN_CHANGE, and
            // its result is kept as the answer whatever the parent returns.
            LRESULT result = DefWindowProcW(hWnd, message, wParam, lParam);
            // A single-line edit control reports a changed text to its parent; a multi-line one
            // does not for WM_SETTEXT.
            if (!(GetWindowLongW(hWnd, GWL_STYLE) & ES_MULTILINE))
                Notify(hWnd, EN_CHANGE);
            return result;
        }
    }
    return DefWindowProcW(hWnd, message, wParam, lParam);
}

LRESULT CALLBACK StaticProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE: {
            // An icon static takes the icon its text names from the creating module.
            auto *cs = reinterpret_cast<CREATESTRUCTW *>(lParam);
            // Static types are numbers too, so the masked value is compared whole. The
            // IS_INTRESOURCE test must come before the look at the first character, because a
            // numeric name is not a readable address.
            if ((cs->style & SS_TYPEMASK) == SS_ICON && cs->lpszName != nullptr &&
                (IS_INTRESOURCE(cs->lpszName) || cs->lpszName[0] != 0)) {
                // Loaded before the lock is taken, since LoadIconW takes the same lock. A failed
                // load gives null, and the control then has no icon.
                HICON icon = LoadIconW(cs->hInstance, cs->lpszName);
                std::lock_guard guard(WindowLock());
                if (Window *w = FindWindowLocked(hWnd)) {
                    w->Icon = icon;
                    // The text was only the icon's name; left in place it would read as the
                    // control's caption.
                    w->Text.clear();
                }
            }
            return 0;
        }
        case STM_SETICON: {
            std::lock_guard guard(WindowLock());
            Window *w = FindWindowLocked(hWnd);
            if (w == nullptr)
                return 0;
            // The previous icon goes back to the sender and nothing is freed. Sending null removes
            // the icon.
            HICON old = w->Icon;
            w->Icon = reinterpret_cast<HICON>(wParam);
            return reinterpret_cast<LRESULT>(old);
        }
        case STM_GETICON: {
            std::lock_guard guard(WindowLock());
            Window *w = FindWindowLocked(hWnd);
            return w ? reinterpret_cast<LRESULT>(w->Icon) : 0;
        }
    }
    return DefWindowProcW(hWnd, message, wParam, lParam);
}

std::u16string CursorNameOfThread(ThreadQueue *queue) {
    // The lock held.
    for (Picture &p : Pictures()) {
        // The cursor is only compared as an address and never read through, so a null or outdated
        // value is harmless here and ends at the "arrow" below the loop.
        if (&p != static_cast<void *>(queue->Cursor))
            continue;
        if (p.Module == nullptr && p.Id == 32514)
            return u"wait";
        if (p.Module == nullptr && p.Id == 32512)
            return u"arrow";
        return u"other";
    }
    return u"arrow";
}

void ResetPictures() {
    std::lock_guard guard(WindowLock());
    // Frees every picture, so handles given out earlier no longer name anything, and a picture
    // loaded later may get an old address again.
    Pictures().clear();
}

} // namespace winsim::user

using namespace winsim::user;

extern "C" {

HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName) {
    if (lpIconName == nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (hInstance != nullptr || !IS_INTRESOURCE(lpIconName)) {
        // A module's icon is its RT_GROUP_ICON resource.
        if (FindResourceW(hInstance, lpIconName, MAKEINTRESOURCEW(14)) == nullptr) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
    } else {
        WORD id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(lpIconName));
        // Both ends are included: 32518 gets a handle, 32519 fails. A module's icon goes through
        // the resource lookup above instead.
        if (id < 32512 || id > 32518) {
            Fail(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
    }
    std::lock_guard guard(WindowLock());
    return static_cast<HICON>(PictureLocked(hInstance, lpIconName, false));
}

HCURSOR WINAPI LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName) {
    if (lpCursorName == nullptr || hInstance != nullptr || !IS_INTRESOURCE(lpCursorName)) {
        // The programs here use the system's cursors only; a module's own is not modelled.
        Fail(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    WORD id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(lpCursorName));
    // Only the range is checked, so each number from 32512 to 32650 gets a handle of its own.
    if (id < 32512 || id > 32650) {
        Fail(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard guard(WindowLock());
    return static_cast<HCURSOR>(PictureLocked(nullptr, lpCursorName, true));
}

HCURSOR WINAPI SetCursor(HCURSOR hCursor) {
    ThreadQueue *q = CurrentQueue();
    std::lock_guard guard(WindowLock());
    // The cursor belongs to the calling thread's queue, not to the whole desktop. The old one is
    // returned so that the caller can put it back, for example after showing the wait cursor.
    HCURSOR old = q->Cursor;
    q->Cursor = hCursor;
    DesktopChanged().notify_all();
    return old;
}

HCURSOR WINAPI GetCursor(VOID) {
    ThreadQueue *q = CurrentQueue();
    std::lock_guard guard(WindowLock());
    return q->Cursor;
}

BOOL WINAPI MessageBeep(UINT) {
    return TRUE; // there is no loudspeaker
}

} // extern "C"
