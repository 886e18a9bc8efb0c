// The application: its one object, the entry point that runs it, the message loop and the
// framework's message box.
#include "afxwin.h"
#include "wnd_map.h"

namespace {

CWinApp *g_pApp = nullptr; // the program's one application object

} // namespace

// The program's entry: the library's, as a program built with the class library has no
// wWinMain of its own. It lives beside CWinApp's constructor so every program links it.
extern "C"
#ifndef _WIN32
    __attribute__((visibility("default")))
#endif
    int WINAPI
    wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow) {
    return AfxWinMain(hInstance, hPrevInstance, lpCmdLine, nCmdShow);
}

IMPLEMENT_DYNAMIC(CWinApp, CCmdTarget)

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
ON_COMMAND(ID_APP_EXIT, &CWinApp::OnAppExit)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCWSTR lpszAppName)
    : m_pszAppName(nullptr), m_hInstance(nullptr), m_lpCmdLine(nullptr), m_nCmdShow(SW_SHOW),
      m_pMainWnd(nullptr), m_nWaitCursorCount(0), m_msgCur(), m_pDocTemplate(nullptr) {
    if (lpszAppName != nullptr) {
        m_strAppName = lpszAppName;
        m_pszAppName = m_strAppName;
    }
    g_pApp = this;
}

CWinApp::~CWinApp() {
    delete m_pDocTemplate;
    if (g_pApp == this)
        g_pApp = nullptr;
}

CWinApp *AFXAPI AfxGetApp() {
    return g_pApp;
}

CWnd *AFXAPI AfxGetMainWnd() {
    return g_pApp != nullptr ? g_pApp->m_pMainWnd : nullptr;
}

HINSTANCE AFXAPI AfxGetInstanceHandle() {
    return g_pApp != nullptr && g_pApp->m_hInstance != nullptr ? g_pApp->m_hInstance
                                                               : GetModuleHandleW(nullptr);
}

HINSTANCE AFXAPI AfxGetResourceHandle() {
    return AfxGetInstanceHandle();
}

int AFXAPI AfxWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR lpCmdLine, int nCmdShow) {
    CWinApp *pApp = AfxGetApp();
    if (pApp == nullptr)
        return -1;
    pApp->m_hInstance = hInstance;
    pApp->m_lpCmdLine = lpCmdLine;
    pApp->m_nCmdShow = nCmdShow;
    if (pApp->m_pszAppName == nullptr) {
        // The name from the resources, else the image's file name without its extension.
        if (!pApp->m_strAppName.LoadString(hInstance, AFX_IDS_APP_TITLE)) {
            WCHAR path[MAX_PATH];
            DWORD length = GetModuleFileNameW(hInstance, path, MAX_PATH);
            CString name(path, static_cast<int>(length));
            int slash = -1;
            for (int i = 0; i < name.GetLength(); ++i)
                if (name[i] == L'\\')
                    slash = i;
            name = name.Mid(slash + 1);
            int dot = -1;
            for (int i = 0; i < name.GetLength(); ++i)
                if (name[i] == L'.')
                    dot = i;
            pApp->m_strAppName = dot >= 0 ? name.Left(dot) : name;
        }
        pApp->m_pszAppName = pApp->m_strAppName;
    }
    // A start-up that fails still ends through ExitInstance.
    int nReturnCode;
    if (!pApp->InitApplication() || !pApp->InitInstance()) {
        if (pApp->m_pMainWnd != nullptr)
            pApp->m_pMainWnd->DestroyWindow();
        nReturnCode = pApp->ExitInstance();
    } else {
        nReturnCode = pApp->Run();
    }
    AfxDeleteTemporaryWindows();
    return nReturnCode;
}

BOOL CWinApp::InitApplication() {
    return TRUE;
}

BOOL CWinApp::InitInstance() {
    return TRUE;
}

int CWinApp::Run() {
    for (;;) {
        // Idle: the temporary objects of the last messages go.
        MSG peek;
        if (!PeekMessageW(&peek, nullptr, 0, 0, PM_NOREMOVE))
            AfxDeleteTemporaryWindows();
        BOOL got = GetMessageW(&m_msgCur, nullptr, 0, 0);
        if (got == -1)
            continue;
        if (!got)
            return ExitInstance();
        TranslateMessage(&m_msgCur);
        DispatchMessageW(&m_msgCur);
    }
}

int CWinApp::ExitInstance() {
    return m_msgCur.message == WM_QUIT ? static_cast<int>(m_msgCur.wParam) : 0;
}

int CWinApp::DoMessageBox(LPCWSTR lpszPrompt, UINT nType, UINT) {
    // The box belongs to the main window while that takes input.
    HWND owner = m_pMainWnd != nullptr ? m_pMainWnd->m_hWnd : nullptr;
    if (owner != nullptr && !(::IsWindowVisible(owner) && ::IsWindowEnabled(owner)))
        owner = nullptr;
    return ::MessageBoxW(owner, lpszPrompt, m_pszAppName, nType);
}

int AFXAPI AfxMessageBox(LPCWSTR lpszText, UINT nType, UINT nIDHelp) {
    CWinApp *pApp = AfxGetApp();
    if (pApp == nullptr)
        return ::MessageBoxW(nullptr, lpszText, nullptr, nType);
    return pApp->DoMessageBox(lpszText, nType, nIDHelp);
}

int AFXAPI AfxMessageBox(UINT nIDPrompt, UINT nType, UINT nIDHelp) {
    CString text;
    text.LoadString(AfxGetResourceHandle(), nIDPrompt);
    return AfxMessageBox(text, nType, nIDHelp == static_cast<UINT>(-1) ? nIDPrompt : nIDHelp);
}

void AFXAPI AfxThrowResourceException() {
    throw new CResourceException;
}

void CWinApp::OnAppExit() {
    if (m_pMainWnd != nullptr)
        m_pMainWnd->SendMessage(WM_CLOSE);
}
