// The frame: the program's main window with its menu, caption and view; the library's window
// classes.
#include "afxwin.h"
#include "wnd_map.h"

namespace {

const WCHAR kDefaultClass[] = L"AfxWnd";
const WCHAR kFrameClass[] = L"AfxFrameOrView";

// Registration of a class that exists already counts as done.
bool Register(LPCWSTR name, HICON icon) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    if (GetClassInfoExW(AfxGetInstanceHandle(), name, &wc))
        return true;
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = AfxWndProc;
    wc.hInstance = AfxGetInstanceHandle();
    wc.hIcon = icon;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = name;
    return RegisterClassExW(&wc) != 0;
}

} // namespace

LPCWSTR AfxRegisterDefaultClass() {
    return Register(kDefaultClass, nullptr) ? kDefaultClass : nullptr;
}

LPCWSTR AfxRegisterFrameClass(UINT nIDIcon) {
    HICON icon =
        nIDIcon != 0 ? LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(nIDIcon)) : nullptr;
    if (icon == nullptr)
        return Register(kFrameClass, LoadIconW(nullptr, IDI_APPLICATION)) ? kFrameClass : nullptr;
    // A frame with an icon of its own gets a class of its own.
    static WCHAR name[32];
    CString text;
    text.Format(L"%s:%u", kFrameClass, nIDIcon);
    lstrcpynW(name, text, 32);
    return Register(name, icon) ? name : nullptr;
}

IMPLEMENT_DYNCREATE(CFrameWnd, CWnd)

BEGIN_MESSAGE_MAP(CFrameWnd, CWnd)
ON_WM_CREATE()
ON_WM_CLOSE()
ON_WM_QUERYENDSESSION()
ON_WM_ENDSESSION()
END_MESSAGE_MAP()

CFrameWnd::CFrameWnd() : m_nIDHelp(0), m_pViewActive(nullptr), m_pCreatingContext(nullptr) {}

BOOL CFrameWnd::LoadFrame(UINT nIDResource, DWORD dwDefaultStyle, CWnd *pParentWnd,
                          CCreateContext *pContext) {
    m_nIDHelp = nIDResource;
    CString title;
    title.LoadString(AfxGetResourceHandle(), nIDResource);
    int lineBreak = title.Find(L'\n');
    if (lineBreak >= 0)
        title = title.Left(lineBreak);
    LPCWSTR className = AfxRegisterFrameClass(nIDResource);
    HMENU menu = LoadMenuW(AfxGetResourceHandle(), MAKEINTRESOURCEW(nIDResource));
    // Departure from Windows: the document's name is never added to the caption; the caption
    // is the resource string's first part (FWS_ADDTOTITLE is taken and ignored).
    BOOL created = CreateEx(0, className, title, dwDefaultStyle & ~FWS_ADDTOTITLE, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                            pParentWnd != nullptr ? pParentWnd->m_hWnd : nullptr, menu, pContext);
    if (!created && menu != nullptr)
        DestroyMenu(menu);
    return created;
}

BOOL CFrameWnd::PreCreateWindow(CREATESTRUCT &cs) {
    if (cs.lpszClass == nullptr)
        cs.lpszClass = AfxRegisterFrameClass(0);
    cs.dwExStyle |= WS_EX_CLIENTEDGE;
    return cs.lpszClass != nullptr;
}

int CFrameWnd::OnCreate(LPCREATESTRUCT lpCreateStruct) {
    if (CWnd::OnCreate(lpCreateStruct) == -1)
        return -1;
    auto *pContext = static_cast<CCreateContext *>(lpCreateStruct->lpCreateParams);
    if (pContext == nullptr || pContext->m_pNewViewClass == nullptr)
        return 0;
    // The view fills the frame's client area.
    CObject *pObject = pContext->m_pNewViewClass->CreateObject();
    if (pObject == nullptr || !pObject->IsKindOf(RUNTIME_CLASS(CView))) {
        delete pObject;
        return -1;
    }
    auto *pView = static_cast<CView *>(pObject);
    RECT rect{0, 0, 0, 0};
    if (!pView->Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE | WS_BORDER, rect, this,
                       AFX_IDW_PANE_FIRST, pContext))
        return -1; // the view has ended itself
    m_pViewActive = pView;
    RecalcLayout();
    return 0;
}

void CFrameWnd::SetActiveView(CView *pViewNew) {
    m_pViewActive = pViewNew;
}

void CFrameWnd::RecalcLayout(BOOL) {
    if (m_pViewActive == nullptr || m_pViewActive->m_hWnd == nullptr)
        return;
    RECT client;
    ::GetClientRect(m_hWnd, &client);
    ::MoveWindow(m_pViewActive->m_hWnd, 0, 0, client.right, client.bottom, FALSE);
}

void CFrameWnd::InitialUpdateFrame(CDocument *, BOOL bMakeVisible) {
    if (m_pViewActive != nullptr)
        m_pViewActive->OnInitialUpdate();
    if (!bMakeVisible)
        return;
    // The main frame shows itself with the application's show command, once.
    CWinApp *pApp = AfxGetApp();
    int nCmdShow = SW_SHOW;
    if (pApp->m_pMainWnd == this && pApp->m_nCmdShow != -1) {
        nCmdShow = pApp->m_nCmdShow;
        pApp->m_nCmdShow = -1;
    }
    ShowWindow(nCmdShow);
}

BOOL CFrameWnd::OnCmdMsg(UINT nID, int nCode, void *pExtra, void *pHandlerInfo) {
    if (m_pViewActive != nullptr && m_pViewActive->OnCmdMsg(nID, nCode, pExtra, pHandlerInfo))
        return TRUE;
    if (CWnd::OnCmdMsg(nID, nCode, pExtra, pHandlerInfo))
        return TRUE;
    CWinApp *pApp = AfxGetApp();
    return pApp != nullptr && pApp->OnCmdMsg(nID, nCode, pExtra, pHandlerInfo);
}

void CFrameWnd::OnClose() {
    // The main frame closes the documents first; closing them may end the frame itself.
    CWinApp *pApp = AfxGetApp();
    HWND hWnd = m_hWnd;
    if (pApp != nullptr && pApp->m_pMainWnd == this) {
        if (!pApp->SaveAllModified())
            return;
        pApp->CloseAllDocuments(FALSE);
        if (!::IsWindow(hWnd))
            return;
    }
    DestroyWindow();
}

BOOL CFrameWnd::OnQueryEndSession() {
    CWinApp *pApp = AfxGetApp();
    if (pApp != nullptr && pApp->m_pMainWnd == this)
        return pApp->SaveAllModified();
    return TRUE;
}

void CFrameWnd::OnEndSession(BOOL bEnding) {
    // The session ends with the program: its documents close and the application ends as at
    // the end of its message loop.
    CWinApp *pApp = AfxGetApp();
    if (!bEnding || pApp == nullptr || pApp->m_pMainWnd != this)
        return;
    pApp->CloseAllDocuments(TRUE);
    pApp->ExitInstance();
}

void CFrameWnd::PostNcDestroy() {
    delete this;
}
