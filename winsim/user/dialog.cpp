// Dialogs from DIALOGEX templates: creation in the order Windows sends its messages (the dialog
// window, WM_SETFONT, the controls in template order, WM_INITDIALOG, then showing), the modal
// loop, the default dialog procedure and the dialog item calls.
#include "win32.h"
#include <user/contract/window.h>

#include <winsim/departures.h>

#include <cstring>

namespace winsim::user {

namespace {

// Departure from Windows: there is no screen and no font; dialog base units are always 6 x 12
// pixels (a 9 point font at 96 dots per inch), whatever the template's font.
constexpr int kBaseX = 6, kBaseY = 12;

// Walks a packed template from front to back. P is the next unread byte and each read moves it on,
// so the calls must follow the template's field order exactly; a field nobody needs must still be
// read to get past it.
struct Reader {
    const BYTE *P;
    template <typename T> T Get() {
        T v;
        // Copied bytewise because a field need not lie at an address aligned for its type.
        std::memcpy(&v, P, sizeof v);
        P += sizeof v;
        return v;
    }
    // A name or ordinal field: 0, 0xFFFF then an ordinal, or a string.
    LPCWSTR NameOrOrdinal(std::u16string *storage, bool *present) {
        // Looked at without moving P, because this word may already be the first character of a
        // string.
        WORD first;
        std::memcpy(&first, P, 2);
        if (first == 0) {
            P += 2;
            *present = false;
            // Ordinal 0 would also come back as a null pointer, so the present flag is what tells
            // a missing field from a given one.
            return nullptr;
        }
        *present = true;
        if (first == 0xFFFF) {
            P += 2;
            // The words 0xFFFF, 0x0080 give ordinal 0x80, which Create later turns into the Button
            // class.
            return MAKEINTRESOURCEW(Get<WORD>());
        }
        *storage = Text();
        // The pointer leads into the caller's storage, which must stay alive and unchanged for as
        // long as the name is used.
        return reinterpret_cast<LPCWSTR>(storage->c_str());
    }
    std::u16string Text() {
        const auto *s = reinterpret_cast<const char16_t *>(P);
        size_t n = 0;
        while (s[n] != 0)
            ++n;
        // Two bytes for each character and two for the terminator: "OK" takes 6 bytes, an empty
        // string 2.
        P += 2 * (n + 1);
        return std::u16string(s, n);
    }
    // Alignment counts from the start of the template, not from address zero: offset 26 moves to
    // 28, offset 28 stays.
    void AlignDword(const BYTE *base) {
        while ((P - base) % 4)
            ++P;
    }
};

// Multiplying first keeps the precision: 7 units give 42 / 4 = 10 pixels, while dividing first
// would give 6.
int ToPixelsX(int units) {
    return units * kBaseX / 4;
}
// 14 units give 168 / 8 = 21 pixels.
int ToPixelsY(int units) {
    return units * kBaseY / 8;
}

// Builds the whole dialog and returns its window, or null if the template is refused, a window
// cannot be made or the dialog is destroyed while it is being set up. The modal flag only affects
// whether the dialog is shown at the end; the message loop is DialogBoxIndirectParamW's work.
HWND Create(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND parent, DLGPROC proc,
            LPARAM param, bool modal) {
    const BYTE *base = reinterpret_cast<const BYTE *>(dialogTemplate);
    Reader r{base};
    // Declarators in one declaration are evaluated from left to right, so several reads may share
    // a line. As arguments of one call their order would not be fixed.
    WORD version = r.Get<WORD>(), signature = r.Get<WORD>();
    if (version != 1 || signature != 0xFFFF) {
        Unmodelled("CreateDialogIndirectParamW", "a DIALOG template (only DIALOGEX is modelled)",
                   __builtin_return_address(0));
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    r.Get<DWORD>(); // help id
    DWORD exStyle = r.Get<DWORD>(), style = r.Get<DWORD>();
    WORD count = r.Get<WORD>();
    short x = r.Get<short>(), y = r.Get<short>(), cx = r.Get<short>(), cy = r.Get<short>();
    std::u16string menuName, className;
    bool hasMenu, hasClass;
    LPCWSTR menu = r.NameOrOrdinal(&menuName, &hasMenu);
    LPCWSTR windowClass = r.NameOrOrdinal(&className, &hasClass);
    std::u16string title = r.Text();
    // The font fields exist only when this style is set. Their values are not used, but they have
    // to be passed to reach the first control.
    if (style & DS_SETFONT) {
        r.Get<WORD>(); // point size
        r.Get<WORD>(); // weight
        r.Get<BYTE>(); // italic
        r.Get<BYTE>(); // character set
        r.Text();      // typeface
    }
    // A modal frame gives the dialog its edge; the dialog is shown only after its controls exist.
    if (style & DS_MODALFRAME)
        exStyle |= WS_EX_DLGMODALFRAME;
    HMENU menuHandle = hasMenu ? LoadMenuW(instance, menu) : nullptr;
    // The template gives the size of the client area. AdjustWindowRectEx adds the frame, caption
    // and menu, which is why the menu is loaded and the extended style completed first, and why
    // the outer size is taken as right minus left and bottom minus top.
    RECT rect{0, 0, ToPixelsX(cx), ToPixelsY(cy)};
    AdjustWindowRectEx(&rect, style, menuHandle != nullptr, exStyle);
    int left = ToPixelsX(x), top = ToPixelsY(y);
    // A dialog that is not a child is placed in screen coordinates, so the parent's corner is
    // added: x of 10 units is 15 pixels, and with the parent at 100 the dialog starts at 115. A
    // child's position is already relative to its parent.
    if (!(style & WS_CHILD) && parent) {
        RECT owner;
        if (GetWindowRect(parent, &owner))
            left += owner.left, top += owner.top;
    }
    // For a child window the menu parameter carries a control id rather than a menu, so a child
    // dialog passes null there.
    HWND dialog = CreateWindowExW(exStyle, hasClass ? windowClass : WC_DIALOG,
                                  reinterpret_cast<LPCWSTR>(title.c_str()), style & ~WS_VISIBLE,
                                  left, top, rect.right - rect.left, rect.bottom - rect.top, parent,
                                  (style & WS_CHILD) ? nullptr : menuHandle, instance, nullptr);
    if (dialog == nullptr)
        return nullptr;
    {
        // Set only after the window exists. DefDlgProcW calls the dialog procedure only once
        // IsDialog is set, so messages sent during creation get the default handling and do not
        // reach the program's procedure.
        std::lock_guard guard(WindowLock());
        Window *w = FindWindowLocked(dialog);
        w->IsDialog = true;
        w->DialogProc = proc;
    }
    if (style & DS_SETFONT)
        SendMessageW(dialog, WM_SETFONT, 0, FALSE);
    for (WORD i = 0; i < count; ++i) {
        // Each control's record starts on a four-byte boundary, whatever the length of the strings
        // before it.
        r.AlignDword(base);
        r.Get<DWORD>(); // help id
        DWORD itemExStyle = r.Get<DWORD>(), itemStyle = r.Get<DWORD>();
        short ix = r.Get<short>(), iy = r.Get<short>(), icx = r.Get<short>(), icy = r.Get<short>();
        DWORD id = r.Get<DWORD>();
        std::u16string itemClassName, itemTitleText;
        bool present;
        LPCWSTR itemClass = r.NameOrOrdinal(&itemClassName, &present);
        // Overwrites the flag set for the class, so from here on present speaks of the title.
        LPCWSTR itemTitle = r.NameOrOrdinal(&itemTitleText, &present);
        WORD extra = r.Get<WORD>();
        // Remembered before P moves past the data. The control is given a pointer into the
        // template itself, so the data lasts only as long as the template does.
        const BYTE *extraData = r.P;
        r.P += extra;
        // The template names the system's classes by their atoms.
        static const char16_t *const kAtoms[] = {u"Button",  u"Edit",      u"Static",
                                                 u"ListBox", u"ScrollBar", u"ComboBox"};
        // Atom 0x82 is index 2, "Static". A class given as a string counts as atom 0 and keeps its
        // name; a number outside 0x80 to 0x85 is passed on unchanged.
        WORD atom = IS_INTRESOURCE(itemClass) ? static_cast<WORD>(ULONG_PTR(itemClass)) : 0;
        if (atom >= 0x80 && atom <= 0x85)
            itemClass = reinterpret_cast<LPCWSTR>(kAtoms[atom - 0x80]);
        // WS_CHILD is added whatever the template says, so the menu parameter is read as the
        // control's id, which GetDlgItem later searches for.
        HWND control = CreateWindowExW(itemExStyle | WS_EX_NOPARENTNOTIFY, itemClass,
                                       present ? itemTitle : nullptr, itemStyle | WS_CHILD,
                                       ToPixelsX(ix), ToPixelsY(iy), ToPixelsX(icx), ToPixelsY(icy),
                                       dialog, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)),
                                       instance, extra ? const_cast<BYTE *>(extraData) : nullptr);
        // One failed control takes the whole dialog down, including the controls already made.
        // With DS_NOFAILCREATE it is skipped and the rest are still created.
        if (control == nullptr && !(style & DS_NOFAILCREATE)) {
            DestroyWindow(dialog);
            return nullptr;
        }
        if (control && (style & DS_SETFONT))
            SendMessageW(control, WM_SETFONT, 0, FALSE);
    }
    // Null when no control can take the focus. The program gets it as wParam of WM_INITDIALOG.
    HWND first = GetNextDlgTabItem(dialog, nullptr, FALSE);
    // A nonzero answer asks for the focus to be set here; zero means the program has placed it
    // itself. The handler may also have destroyed the dialog, hence the IsWindow tests here and
    // below.
    if (SendMessageW(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param) && first &&
        IsWindow(dialog))
        SetFocus(first);
    if (!IsWindow(dialog))
        return nullptr;
    bool ended;
    {
        std::lock_guard guard(WindowLock());
        ended = FindWindowLocked(dialog)->DialogEnded;
    }
    // A modal dialog is shown unless it ended in WM_INITDIALOG; a modeless one as its style says.
    if ((modal && !ended) || (style & WS_VISIBLE))
        ShowWindow(dialog, SW_SHOWNORMAL);
    return dialog;
}

// Call with the window lock held. Null is allowed, so the result of a failed lookup can be passed
// straight in.
bool IsTabStop(Window *w) {
    return w && (w->Style & WS_TABSTOP) && (w->Style & WS_VISIBLE) && !(w->Style & WS_DISABLED);
}

} // namespace

} // namespace winsim::user

using namespace winsim::user;

extern "C" {

HWND WINAPI CreateDialogIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW lpTemplate,
                                       HWND hWndParent, DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    if (lpTemplate == nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Create(hInstance, lpTemplate, hWndParent, lpDialogFunc, dwInitParam, false);
}

HWND WINAPI CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                               DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    HRSRC found = FindResourceW(hInstance, lpTemplateName, MAKEINTRESOURCEW(5));
    if (found == nullptr)
        return nullptr;
    auto *t = static_cast<LPCDLGTEMPLATEW>(LockResource(LoadResource(hInstance, found)));
    return CreateDialogIndirectParamW(hInstance, t, hWndParent, lpDialogFunc, dwInitParam);
}

// Runs a message loop of its own and returns only once the dialog has ended, is gone or WM_QUIT
// arrives. The result is the value given to EndDialog, or -1 if the dialog could not be created.
INT_PTR WINAPI DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW hDialogTemplate,
                                       HWND hWndParent, DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    // The owner is the parent's top-level window; it is disabled while the dialog runs.
    HWND owner = hWndParent ? GetAncestor(hWndParent, GA_ROOT) : nullptr;
    // Remembered so that an owner that was already disabled, perhaps by another dialog, is not
    // enabled when this one ends.
    bool ownerWasEnabled = owner && IsWindowEnabled(owner);
    if (ownerWasEnabled)
        EnableWindow(owner, FALSE);
    HWND dialog = hDialogTemplate
                      ? Create(hInstance, hDialogTemplate, owner, lpDialogFunc, dwInitParam, true)
                      : nullptr;
    if (dialog == nullptr) {
        // The owner was disabled before creation was tried, so a failure has to undo that.
        if (ownerWasEnabled)
            EnableWindow(owner, TRUE);
        return -1;
    }
    bool quit = false;
    int quitCode = 0;
    for (;;) {
        {
            // The state is tested before each wait, so a dialog that ended during WM_INITDIALOG
            // never waits for a message. The lock is released before GetMessageW, which may block.
            std::lock_guard guard(WindowLock());
            Window *w = FindWindowLocked(dialog);
            if (w == nullptr || w->DialogEnded)
                break;
        }
        MSG msg;
        // No window filter: the thread's other windows go on getting their messages while the
        // dialog is open.
        if (!GetMessageW(&msg, nullptr, 0, 0)) {
            // The modal loop ends and hands WM_QUIT on to the loop around it.
            quit = true;
            quitCode = static_cast<int>(msg.wParam);
            break;
        }
        // IsDialogMessageW dispatches what belongs to the dialog, so only other messages are
        // dispatched here. Doing both would deliver a message twice.
        if (!IsDialogMessageW(dialog, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // Must be read before the window is destroyed. It stays 0 if the dialog vanished without
    // EndDialog.
    INT_PTR result = 0;
    {
        std::lock_guard guard(WindowLock());
        if (Window *w = FindWindowLocked(dialog))
            result = w->EndResult;
    }
    // The owner is enabled before the dialog is destroyed, because a disabled window cannot take
    // over the activation and another window could come to the front.
    if (ownerWasEnabled)
        EnableWindow(owner, TRUE);
    if (owner)
        SetActiveWindow(owner);
    DestroyWindow(dialog);
    // Posted again only after the dialog is cleaned up, so that the outer loop ends with the same
    // exit code.
    if (quit)
        PostQuitMessage(quitCode);
    return result;
}

INT_PTR WINAPI DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                               DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    HRSRC found = FindResourceW(hInstance, lpTemplateName, MAKEINTRESOURCEW(5));
    if (found == nullptr)
        return -1;
    auto *t = static_cast<LPCDLGTEMPLATEW>(LockResource(LoadResource(hInstance, found)));
    return DialogBoxIndirectParamW(hInstance, t, hWndParent, lpDialogFunc, dwInitParam);
}

// Only marks the dialog as ended and hides it. The window lives on until the modal loop sees the
// mark, reads the result and destroys it, so a handler may still use the dialog after this call.
BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult) {
    {
        std::lock_guard guard(WindowLock());
        Window *w = FindWindowLocked(hDlg);
        if (w == nullptr || !w->IsDialog)
            return Fail(ERROR_INVALID_WINDOW_HANDLE);
        // Both fields change under one lock, so the modal loop cannot see the end without its
        // result.
        w->DialogEnded = true;
        w->EndResult = nResult;
    }
    // The dialog disappears at once; its modal loop ends at its next turn.
    ShowWindow(hDlg, SW_HIDE);
    // Wakes the modal loop if it is waiting in GetMessageW. Without a message it would not look at
    // the mark until something else arrived.
    PostMessageW(hDlg, WM_NULL, 0, 0);
    return TRUE;
}

// The program's dialog procedure sees each message first. A nonzero return means it has dealt with
// it; on zero, or without a procedure, the defaults below apply.
LRESULT WINAPI DefDlgProcW(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam) {
    DLGPROC proc = nullptr;
    {
        // The pointer is copied and the lock released before the program's code runs, since that
        // code calls functions which take the lock themselves.
        std::lock_guard guard(WindowLock());
        Window *w = FindWindowLocked(hDlg);
        if (w && w->IsDialog) {
            proc = w->DialogProc;
            // Cleared for each message so that a result set for an earlier one does not carry
            // over.
            w->DialogResult = 0;
        }
    }
    if (proc) {
        INT_PTR handled = proc(hDlg, Msg, wParam, lParam);
        if (handled) {
            // These return their value directly; the others through DWLP_MSGRESULT.
            if (Msg == WM_INITDIALOG || Msg == WM_GETDLGCODE)
                return handled;
            return GetWindowLongPtrW(hDlg, DWLP_MSGRESULT);
        }
    }
    switch (Msg) {
        case WM_INITDIALOG:
            return TRUE;
        case WM_CLOSE: {
            // Closing a dialog is its Cancel command, unless the Cancel button is disabled.
            HWND cancel = GetDlgItem(hDlg, IDCANCEL);
            if (cancel == nullptr || IsWindowEnabled(cancel))
                PostMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                             reinterpret_cast<LPARAM>(cancel));
            return 0;
        }
        case WM_NEXTDLGCTL: {
            // With lParam nonzero, wParam is the control to focus. With lParam zero it is a
            // direction: zero for the next tab stop, nonzero for the previous one.
            HWND target = lParam ? reinterpret_cast<HWND>(wParam)
                                 : GetNextDlgTabItem(hDlg, GetFocus(), wParam != 0);
            if (target)
                SetFocus(target);
            return 0;
        }
        case DM_GETDEFID: {
            // The first match in child order wins. The answer packs the id below the DC_HASDEFID
            // mark, so even an id of 0 differs from the plain 0 for no default button.
            for (HWND c = GetWindow(hDlg, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
                if ((GetWindowLongW(c, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON &&
                    GetClassLongPtrW(c, GCL_STYLE) & CS_GLOBALCLASS)
                    return MAKELONG(GetDlgCtrlID(c), DC_HASDEFID);
            return 0;
        }
        case WM_ACTIVATE:
            // An activated dialog gives the focus to its first control, not to itself.
            if (LOWORD(wParam) != WA_INACTIVE) {
                // A focus already inside the dialog stays where it is.
                HWND focus = GetFocus();
                if (focus == nullptr || !IsChild(hDlg, focus))
                    if (HWND first = GetNextDlgTabItem(hDlg, nullptr, FALSE))
                        SetFocus(first);
            }
            return 0;
        case WM_COMMAND:
        case WM_SETFONT:
            return 0;
    }
    return DefWindowProcW(hDlg, Msg, wParam, lParam);
}

// TRUE means the message has been dispatched and the caller must not do it again. FALSE leaves it
// to the caller; messages for no window or for one outside the dialog end that way.
BOOL WINAPI IsDialogMessageW(HWND hDlg, LPMSG lpMsg) {
    if (lpMsg == nullptr || lpMsg->hwnd == nullptr)
        return FALSE;
    if (lpMsg->hwnd != hDlg && !IsChild(hDlg, lpMsg->hwnd))
        return FALSE;
    // Departure from Windows: no keyboard exists, so there is no navigation key (Tab, Enter,
    // Esc, mnemonics) to act on: the message is dispatched as it is.
    DispatchMessageW(lpMsg);
    return TRUE;
}

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
    std::lock_guard guard(WindowLock());
    Window *w = FindWindowLocked(hDlg);
    if (w == nullptr) {
        Fail(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Searches direct children only, in order, so the first of several controls with the same id
    // is returned.
    for (HWND c : w->Children)
        if (Window *child = FindWindowLocked(c); child && child->Id == UINT_PTR(nIDDlgItem))
            return c;
    Fail(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

int WINAPI GetDlgCtrlID(HWND hWnd) {
    std::lock_guard guard(WindowLock());
    Window *w = FindWindowLocked(hWnd);
    // Only child windows have a control id; others give 0.
    return w && (w->Style & WS_CHILD) ? static_cast<int>(w->Id) : 0;
}

BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString) {
    HWND control = GetDlgItem(hDlg, nIDDlgItem);
    return control ? SetWindowTextW(control, lpString) : FALSE;
}

UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax) {
    HWND control = GetDlgItem(hDlg, nIDDlgItem);
    if (control == nullptr) {
        // Leaves an empty string when the control is missing, so the caller does not read old
        // buffer contents.
        if (lpString && cchMax > 0)
            lpString[0] = 0;
        return 0;
    }
    return static_cast<UINT>(GetWindowTextW(control, lpString, cchMax));
}

LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam,
                                   LPARAM lParam) {
    HWND control = GetDlgItem(hDlg, nIDDlgItem);
    return control ? SendMessageW(control, Msg, wParam, lParam) : 0;
}

UINT WINAPI IsDlgButtonChecked(HWND hDlg, int nIDButton) {
    // A missing control reads as unchecked, because the send then gives 0.
    return static_cast<UINT>(SendDlgItemMessageW(hDlg, nIDButton, BM_GETCHECK, 0, 0));
}

BOOL WINAPI CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck) {
    HWND control = GetDlgItem(hDlg, nIDButton);
    if (control == nullptr)
        return FALSE;
    SendMessageW(control, BM_SETCHECK, uCheck, 0);
    // TRUE says that the control was found. ButtonProc may still have ignored the state, as it
    // does for a push button.
    return TRUE;
}

HWND WINAPI GetNextDlgTabItem(HWND hDlg, HWND hCtl, BOOL bPrevious) {
    std::lock_guard guard(WindowLock());
    Window *dialog = FindWindowLocked(hDlg);
    if (dialog == nullptr) {
        Fail(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Works on a copy, so reversing it for a backward search leaves the dialog's own order
    // untouched.
    std::vector<HWND> order = dialog->Children;
    if (bPrevious)
        std::reverse(order.begin(), order.end());
    size_t n = order.size();
    auto at = std::find(order.begin(), order.end(), hCtl);
    // A null or unknown control starts at the last index, so the first step lands on index 0: with
    // 4 children, (3 + 1) % 4 is 0. With no children n - 1 wraps round, but the loop's test of n
    // keeps it from being used.
    size_t start = at == order.end() ? n - 1 : static_cast<size_t>(at - order.begin());
    // The next tab stop after the control, round the end; the control itself when none other.
    for (size_t step = 1; n && step <= n; ++step) {
        HWND candidate = order[(start + step) % n];
        if (IsTabStop(FindWindowLocked(candidate)))
            return candidate;
    }
    // Reached when no child is a tab stop; a search that began with null therefore ends with null.
    return hCtl;
}

BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect) {
    if (!IsWindow(hDlg) || lpRect == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // Uses the same factors as dialog creation, so the results match the controls' pixels: {0, 0,
    // 50, 14} becomes {0, 0, 75, 21}.
    lpRect->left = ToPixelsX(lpRect->left);
    lpRect->right = ToPixelsX(lpRect->right);
    lpRect->top = ToPixelsY(lpRect->top);
    lpRect->bottom = ToPixelsY(lpRect->bottom);
    return TRUE;
}

} // extern "C"
