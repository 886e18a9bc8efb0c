// Window classes: registration of programs' classes and the system's, lookup by name or atom, and
// what a program reads of a class.
#include "win32.h"

#include <user/contract/window.h>

#include <text/case.h>

#include <algorithm>

namespace winsim::user {

namespace {

// Under the window lock.
struct ClassState {
    std::vector<std::shared_ptr<WindowClass>> Classes;
    ATOM NextAtom = 0xC000;
    bool SystemClasses = false;
};

ClassState &C() {
    static auto *state = new ClassState; // classes may be asked about during static teardown
    return *state;
}

} // namespace

bool ClassNameMatches(const WindowClass &c, LPCWSTR name) {
    if (IS_INTRESOURCE(name))
        return c.Atom == static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
    return text::EqualNoCase(c.Name, TextOf(name));
}

std::shared_ptr<WindowClass> FindClassLocked(LPCWSTR name, HINSTANCE instance) {
    // A program's own class comes before the system's class of the same name.
    std::shared_ptr<WindowClass> system;
    for (auto &c : C().Classes) {
        if (!ClassNameMatches(*c, name))
            continue;
        if (c->System || (c->Style & CS_GLOBALCLASS))
            system = c;
        else if (instance == nullptr || c->Instance == instance)
            return c;
    }
    return system;
}

void UnregisterClassesOf(HINSTANCE instance) {
    std::lock_guard guard(WindowLock());
    std::erase_if(C().Classes, [instance](const std::shared_ptr<WindowClass> &c) {
        return !c->System && c->Instance == instance;
    });
}

void ResetClassesLocked() {
    C().Classes.clear();
    C().SystemClasses = false;
}

namespace {

ATOM RegisterLocked(const WNDCLASSEXW &wc, bool system) {
    if (FindClassLocked(wc.lpszClassName, wc.hInstance) != nullptr) {
        auto existing = FindClassLocked(wc.lpszClassName, wc.hInstance);
        if (existing->System == system &&
            (existing->Instance == wc.hInstance || (existing->Style & CS_GLOBALCLASS))) {
            Fail(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    }
    auto c = std::make_shared<WindowClass>();
    c->Atom = IS_INTRESOURCE(wc.lpszClassName)
                  ? static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(wc.lpszClassName))
                  : C().NextAtom++;
    if (!IS_INTRESOURCE(wc.lpszClassName))
        c->Name = TextOf(wc.lpszClassName);
    c->Style = wc.style;
    c->Proc = wc.lpfnWndProc;
    c->ClassExtra = wc.cbClsExtra;
    c->WindowExtra = wc.cbWndExtra;
    c->Instance = wc.hInstance;
    c->Icon = wc.hIcon;
    c->SmallIcon = wc.hIconSm;
    c->Cursor = wc.hCursor;
    c->Background = wc.hbrBackground;
    if (IS_INTRESOURCE(wc.lpszMenuName))
        c->MenuId = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(wc.lpszMenuName));
    else
        c->MenuName = TextOf(wc.lpszMenuName);
    c->System = system;
    C().Classes.push_back(c);
    return c->Atom;
}

} // namespace

void RegisterSystemClassesLocked() {
    if (C().SystemClasses)
        return;
    C().SystemClasses = true;
    struct System {
        const char16_t *Name;
        WNDPROC Proc;
        int Extra;
        ATOM Atom;
    };
    const System kSystem[] = {{u"Button", ButtonProc, 0, 0},
                              {u"Edit", EditProc, 0, 0},
                              {u"Static", StaticProc, 0, 0},
                              {nullptr, DefDlgProcW, DLGWINDOWEXTRA, 0x8002}};
    for (const System &s : kSystem) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = s.Proc;
        wc.cbWndExtra = s.Extra;
        wc.lpszClassName = s.Name ? reinterpret_cast<LPCWSTR>(s.Name) : MAKEINTATOM(s.Atom);
        wc.style = CS_GLOBALCLASS;
        RegisterLocked(wc, true);
    }
    // The dialog class is also known by its name "#32770".
    C().Classes.back()->Name = u"#32770";
}

} // namespace winsim::user

using namespace winsim::user;

extern "C" {

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW *lpwcx) {
    if (lpwcx == nullptr || lpwcx->cbSize != sizeof(WNDCLASSEXW) ||
        lpwcx->lpszClassName == nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard guard(WindowLock());
    RegisterSystemClassesLocked();
    return RegisterLocked(*lpwcx, false);
}

ATOM WINAPI RegisterClassW(const WNDCLASSW *lpWndClass) {
    if (lpWndClass == nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WNDCLASSEXW wc{sizeof wc,
                   lpWndClass->style,
                   lpWndClass->lpfnWndProc,
                   lpWndClass->cbClsExtra,
                   lpWndClass->cbWndExtra,
                   lpWndClass->hInstance,
                   lpWndClass->hIcon,
                   lpWndClass->hCursor,
                   lpWndClass->hbrBackground,
                   lpWndClass->lpszMenuName,
                   lpWndClass->lpszClassName,
                   nullptr};
    return RegisterClassExW(&wc);
}

BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance) {
    std::lock_guard guard(WindowLock());
    auto &classes = C().Classes;
    for (auto it = classes.begin(); it != classes.end(); ++it) {
        if ((*it)->System || (*it)->Instance != hInstance || !ClassNameMatches(**it, lpClassName))
            continue;
        if (ClassHasWindowsLocked(**it))
            return Fail(ERROR_CLASS_HAS_WINDOWS);
        classes.erase(it);
        return TRUE;
    }
    return Fail(ERROR_CLASS_DOES_NOT_EXIST);
}

BOOL WINAPI GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx) {
    std::lock_guard guard(WindowLock());
    RegisterSystemClassesLocked();
    auto c = FindClassLocked(lpszClass, hInstance);
    if (c == nullptr || lpwcx == nullptr)
        return Fail(ERROR_CLASS_DOES_NOT_EXIST);
    lpwcx->style = c->Style;
    lpwcx->lpfnWndProc = c->Proc;
    lpwcx->cbClsExtra = c->ClassExtra;
    lpwcx->cbWndExtra = c->WindowExtra;
    lpwcx->hInstance = c->Instance;
    lpwcx->hIcon = c->Icon;
    lpwcx->hCursor = c->Cursor;
    lpwcx->hbrBackground = c->Background;
    lpwcx->lpszMenuName = c->MenuId             ? MAKEINTRESOURCEW(c->MenuId)
                          : c->MenuName.empty() ? nullptr
                                                : reinterpret_cast<LPCWSTR>(c->MenuName.c_str());
    lpwcx->lpszClassName = lpszClass;
    lpwcx->hIconSm = c->SmallIcon;
    return static_cast<BOOL>(c->Atom);
}

BOOL WINAPI GetClassInfoW(HINSTANCE hInstance, LPCWSTR lpClassName, LPWNDCLASSW lpWndClass) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    BOOL atom = GetClassInfoExW(hInstance, lpClassName, &wc);
    if (atom && lpWndClass)
        *lpWndClass = {wc.style,        wc.lpfnWndProc,  wc.cbClsExtra, wc.cbWndExtra,
                       wc.hInstance,    wc.hIcon,        wc.hCursor,    wc.hbrBackground,
                       wc.lpszMenuName, wc.lpszClassName};
    return atom;
}

int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
    std::lock_guard guard(WindowLock());
    Window *w = FindWindowLocked(hWnd);
    if (w == nullptr) {
        Fail(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (lpClassName == nullptr || nMaxCount <= 0)
        return 0;
    std::u16string name = w->Class->Name;
    int n = std::min<int>(static_cast<int>(name.size()), nMaxCount - 1);
    std::copy_n(name.data(), n, reinterpret_cast<char16_t *>(lpClassName));
    lpClassName[n] = 0;
    return n;
}

ULONG_PTR WINAPI GetClassLongPtrW(HWND hWnd, int nIndex) {
    std::lock_guard guard(WindowLock());
    Window *w = FindWindowLocked(hWnd);
    if (w == nullptr) {
        Fail(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (nIndex) {
        case GCLP_HICON:
            return reinterpret_cast<ULONG_PTR>(w->Class->Icon);
        case GCL_STYLE:
            return w->Class->Style;
        default:
            Fail(ERROR_INVALID_INDEX);
            return 0;
    }
}

} // extern "C"
