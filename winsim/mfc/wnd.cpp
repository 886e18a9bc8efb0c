// CWnd: the objects attached to windows, the one window procedure that reaches them, and the
// dispatch of messages through message maps.
#include "afxwin.h"
#include "wnd_map.h"

#include <map>
#include <mutex>

namespace {

struct HandleMaps {
    std::mutex Lock;
    std::map<HWND, CWnd *> Permanent; // guarded by Lock
    std::map<HWND, CWnd *> Temporary; // guarded by Lock
    ~HandleMaps() {
        // A program ended from outside (at the end of the session) never destroyed its windows:
        // the image's end ends their objects, as a process's end frees its memory.
        std::map<HWND, CWnd *> left;
        left.swap(Permanent);
        for (auto &[hWnd, pWnd] : left)
            AfxEndWindowObject(pWnd);
        for (auto &[hWnd, pWnd] : Temporary) {
            pWnd->m_hWnd = nullptr;
            delete pWnd;
        }
    }
};

HandleMaps &Maps() {
    static HandleMaps maps;
    return maps;
}

// The object whose window this thread is creating: the window's first message attaches it.
thread_local CWnd *t_pWndInit = nullptr;
// The message the thread is handling, for CWnd::Default.
thread_local MSG t_lastMsg = {};

} // namespace

void AfxHookWindowCreate(CWnd *pWnd) {
    t_pWndInit = pWnd;
}

BOOL AfxUnhookWindowCreate() {
    // TRUE when the window's first message found its object.
    bool attached = t_pWndInit == nullptr;
    t_pWndInit = nullptr;
    return attached;
}

CWnd *AfxAttachCreatingWindow(HWND hWnd, WNDPROC pfnSuper) {
    CWnd *pWnd = t_pWndInit;
    if (pWnd == nullptr)
        return nullptr;
    t_pWndInit = nullptr;
    pWnd->Attach(hWnd);
    pWnd->m_pfnSuper = pfnSuper;
    return pWnd;
}

void AfxEndWindowObject(CWnd *pWnd) {
    pWnd->m_hWnd = nullptr;
    pWnd->PostNcDestroy();
}

void AfxDeleteTemporaryWindows() {
    AfxDeleteTemporaryMenus();
    std::map<HWND, CWnd *> temporary;
    {
        std::lock_guard guard(Maps().Lock);
        temporary.swap(Maps().Temporary);
    }
    for (auto &[hWnd, pWnd] : temporary) {
        pWnd->m_hWnd = nullptr;
        delete pWnd;
    }
}

IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::CWnd() : m_hWnd(nullptr), m_pfnSuper(nullptr) {}

CWnd::~CWnd() {
    // A window outliving its object goes with it.
    if (m_hWnd != nullptr && FromHandlePermanent(m_hWnd) == this) {
        HWND hWnd = Detach();
        ::DestroyWindow(hWnd);
    }
}

CWnd *PASCAL CWnd::FromHandlePermanent(HWND hWnd) {
    std::lock_guard guard(Maps().Lock);
    auto found = Maps().Permanent.find(hWnd);
    return found == Maps().Permanent.end() ? nullptr : found->second;
}

CWnd *PASCAL CWnd::FromHandle(HWND hWnd) {
    if (hWnd == nullptr)
        return nullptr;
    std::lock_guard guard(Maps().Lock);
    auto found = Maps().Permanent.find(hWnd);
    if (found != Maps().Permanent.end())
        return found->second;
    CWnd *&temporary = Maps().Temporary[hWnd];
    if (temporary == nullptr) {
        temporary = new CWnd;
        temporary->m_hWnd = hWnd;
    }
    return temporary;
}

BOOL CWnd::Attach(HWND hWndNew) {
    if (hWndNew == nullptr || m_hWnd != nullptr)
        return FALSE;
    std::lock_guard guard(Maps().Lock);
    if (!Maps().Permanent.emplace(hWndNew, this).second)
        return FALSE;
    m_hWnd = hWndNew;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND hWnd = m_hWnd;
    if (hWnd != nullptr) {
        std::lock_guard guard(Maps().Lock);
        Maps().Permanent.erase(hWnd);
    }
    m_hWnd = nullptr;
    return hWnd;
}

BOOL CWnd::PreCreateWindow(CREATESTRUCT &) {
    return TRUE;
}

BOOL CWnd::CreateEx(DWORD dwExStyle, LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle,
                    int x, int y, int nWidth, int nHeight, HWND hWndParent, HMENU nIDorHMenu,
                    LPVOID lpParam) {
    CREATESTRUCT cs{};
    cs.dwExStyle = dwExStyle;
    cs.lpszClass = lpszClassName;
    cs.lpszName = lpszWindowName;
    cs.style = static_cast<LONG>(dwStyle);
    cs.x = x;
    cs.y = y;
    cs.cx = nWidth;
    cs.cy = nHeight;
    cs.hwndParent = hWndParent;
    cs.hMenu = nIDorHMenu;
    cs.hInstance = AfxGetInstanceHandle();
    cs.lpCreateParams = lpParam;
    // An object whose window never came to be ends as one whose window was destroyed.
    try {
        if (!PreCreateWindow(cs)) {
            PostNcDestroy();
            return FALSE;
        }
    } catch (CException *e) {
        e->Delete();
        PostNcDestroy();
        return FALSE;
    }
    if (cs.lpszClass == nullptr)
        cs.lpszClass = AfxRegisterDefaultClass();
    AfxHookWindowCreate(this);
    HWND hWnd = ::CreateWindowExW(cs.dwExStyle, cs.lpszClass, cs.lpszName,
                                  static_cast<DWORD>(cs.style), cs.x, cs.y, cs.cx, cs.cy,
                                  cs.hwndParent, cs.hMenu, cs.hInstance, cs.lpCreateParams);
    bool attached = AfxUnhookWindowCreate();
    if (hWnd == nullptr) {
        // A window destroyed during its creation has ended its object already.
        if (!attached)
            PostNcDestroy();
        return FALSE;
    }
    if (!attached) {
        // A window of a class the library did not register: its messages come here from now on.
        Attach(hWnd);
        m_pfnSuper = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(AfxWndProc)));
    }
    return TRUE;
}

BOOL CWnd::DestroyWindow() {
    return m_hWnd != nullptr && ::DestroyWindow(m_hWnd);
}

void CWnd::PostNcDestroy() {}

LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd *pWnd = CWnd::FromHandlePermanent(hWnd);
    if (pWnd == nullptr)
        pWnd = AfxAttachCreatingWindow(hWnd, DefWindowProcW);
    if (pWnd == nullptr)
        return DefWindowProcW(hWnd, message, wParam, lParam);
    MSG previous = t_lastMsg;
    t_lastMsg = MSG{hWnd, message, wParam, lParam, 0, {}};
    LRESULT result = pWnd->WindowProc(message, wParam, lParam);
    t_lastMsg = previous;
    if (message == WM_NCDESTROY) {
        // The main window's end ends the program's message loop.
        CWinApp *pApp = AfxGetApp();
        if (pApp != nullptr && pApp->m_pMainWnd == pWnd) {
            pApp->m_pMainWnd = nullptr;
            PostQuitMessage(0);
        }
        pWnd->Detach();
        pWnd->PostNcDestroy();
    }
    return result;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result))
        result = DefWindowProc(message, wParam, lParam);
    return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult) {
    if (message == WM_COMMAND) {
        if (!OnCommand(wParam, lParam))
            return FALSE;
        *pResult = 0;
        return TRUE;
    }
    const AFX_MSGMAP_ENTRY *e = FindMessageEntry(GetMessageMap(), message, 0, 0);
    if (e == nullptr)
        return FALSE;
    LRESULT result = 0;
    switch (e->nSig) {
        case AfxSig_vv:
            (this->*AfxMsgCast<void (CWnd::*)()>(e->pfn))();
            break;
        case AfxSig_is:
            result = (this->*AfxMsgCast<int (CWnd::*)(LPCREATESTRUCT)>(e->pfn))(
                reinterpret_cast<LPCREATESTRUCT>(lParam));
            break;
        case AfxSig_bv:
            result = (this->*AfxMsgCast<BOOL (CWnd::*)()>(e->pfn))();
            break;
        case AfxSig_vb:
            (this->*AfxMsgCast<void (CWnd::*)(BOOL)>(e->pfn))(static_cast<BOOL>(wParam));
            break;
        default:
            return FALSE;
    }
    *pResult = result;
    return TRUE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
    UINT nID = LOWORD(wParam);
    // A menu item (code 0) or an accelerator (1) is a command; a control sends its notification.
    int nCode = lParam == 0 ? CN_COMMAND : HIWORD(wParam);
    return OnCmdMsg(nID, nCode, nullptr, nullptr);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_pfnSuper != nullptr)
        return CallWindowProcW(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::Default() {
    return DefWindowProc(t_lastMsg.message, t_lastMsg.wParam, t_lastMsg.lParam);
}

int CWnd::OnCreate(LPCREATESTRUCT) {
    return static_cast<int>(Default());
}

void CWnd::OnClose() {
    Default();
}

void CWnd::OnDestroy() {
    Default();
}

BOOL CWnd::OnQueryEndSession() {
    return static_cast<BOOL>(Default());
}

void CWnd::OnEndSession(BOOL) {
    Default();
}
