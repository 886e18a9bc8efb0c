#include "main_frame.h"

#include "resource.h"

IMPLEMENT_DYNCREATE(CMainFrame, CFrameWnd)

BEGIN_MESSAGE_MAP(CMainFrame, CFrameWnd)
ON_WM_CREATE()
END_MESSAGE_MAP()

CMainFrame::CMainFrame() {}

CMainFrame::~CMainFrame() {}

BOOL CMainFrame::PreCreateWindow(CREATESTRUCT &cs) {
    if (!CFrameWnd::PreCreateWindow(cs))
        return FALSE;
    // No sizing border, no minimise or maximise box, and the caption without a document name.
    cs.dwExStyle &= ~WS_EX_CLIENTEDGE;
    cs.style = WS_CAPTION | WS_SYSMENU;

    // The framework's frame class under the name a second instance looks for.
    WNDCLASSW wc;
    if (!::GetClassInfoW(AfxGetInstanceHandle(), cs.lpszClass, &wc))
        AfxThrowResourceException();
    wc.lpszClassName = SETUP_FRAME_CLASS;
    wc.hIcon = ::LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME));
    if (!::RegisterClassW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        AfxThrowResourceException();
    cs.lpszClass = SETUP_FRAME_CLASS;
    return TRUE;
}

int CMainFrame::OnCreate(LPCREATESTRUCT lpCreateStruct) {
    if (CFrameWnd::OnCreate(lpCreateStruct) == -1)
        return -1;
    // The window is neither sized, minimised nor maximised: only Move and Close stay.
    CMenu *pSysMenu = GetSystemMenu(FALSE);
    if (pSysMenu != nullptr) {
        pSysMenu->DeleteMenu(SC_SEPARATOR, MF_BYCOMMAND);
        pSysMenu->DeleteMenu(SC_RESTORE, MF_BYCOMMAND);
        pSysMenu->DeleteMenu(SC_MAXIMIZE, MF_BYCOMMAND);
        pSysMenu->DeleteMenu(SC_MINIMIZE, MF_BYCOMMAND);
        pSysMenu->DeleteMenu(SC_SIZE, MF_BYCOMMAND);
    }
    return 0;
}
