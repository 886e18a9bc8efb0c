// A program built with the class library that reports, one line each on its standard output,
// what the library did through its handlers. Its command line picks what it does: "/dialog" a
// modal dialog with data exchange, "/frame" a single-document frame with a form view, "/box"
// message boxes ("/refuse" with "/frame": the frame's class cannot be registered); anything else
// only parses the command line. Every argument's ParseParam call
// is reported first.
#include "probe_resource.h"

#include <afxdialogex.h>
#include <afxext.h>
#include <afxwin.h>

namespace {

// "/refuse": the frame's window class cannot be registered.
bool g_bRefuseClass = false;
// "/trim": the frame trims its system menu and reads its own menu through menu objects.
bool g_bTrimMenu = false;

// Prints one line for a handler's call, which lets a test compare both the order of events and
// their values. InitInstance of theApp drives the program: it parses the command line through
// CProbeCmdLineInfo, and the mode found there picks the dialog, the boxes or the frame. The
// "/refuse" and "/trim" switches travel in globals, because the document template creates the
// frame and passes it none of the probe's own arguments. They must therefore be set before
// ProcessShellCommand runs.
void Report(LPCWSTR format, ...) {
    CString line;
    va_list args;
    va_start(args, format);
    line.FormatV(format, args);
    va_end(args);
    line += L'\n';
    DWORD written;
    // The length is in UTF-16 units without the terminator, as WriteConsoleW counts. The call
    // works only on a console handle, not on output sent to a file or pipe.
    WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(line.GetLength()),
                  &written, nullptr);
}

class CProbeCmdLineInfo : public CCommandLineInfo {
public:
    // Stays empty when no mode switch is given; with several, the last one wins.
    CString m_strMode;

    // Reports before the base class acts, so an argument shows up whether or not the library knows
    // it. The base call must stay, as it fills the shell command, file name and flags that
    // InitInstance prints.
    void ParseParam(const WCHAR *pszParam, BOOL bFlag, BOOL bLast) override {
        Report(L"ParseParam '%s' flag %d last %d", pszParam, bFlag, bLast);
        CCommandLineInfo::ParseParam(pszParam, bFlag, bLast);
        // bFlag keeps a plain argument named "frame" a file to open and not a mode.
        if (bFlag && (lstrcmpiW(pszParam, L"dialog") == 0 || lstrcmpiW(pszParam, L"frame") == 0 ||
                      lstrcmpiW(pszParam, L"box") == 0))
            m_strMode = pszParam;
        if (bFlag && lstrcmpiW(pszParam, L"refuse") == 0)
            g_bRefuseClass = true;
        if (bFlag && lstrcmpiW(pszParam, L"trim") == 0)
            g_bTrimMenu = true;
    }
};

class CProbeDialog : public CDialogEx {
public:
    CProbeDialog() : CDialogEx(IDD_PROBE) {}
    // An int, as DDX_Check needs: 0 clear, 1 checked, 2 indeterminate. It outlives the window, so
    // InitInstance can print it after DoModal.
    int m_bEnable = 1;
    CString m_strName = L"初期値";

    // Reports before passing the message on, so "WM_INITDIALOG" stands before the line
    // OnInitDialog prints while that message is handled.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_SETFONT)
            Report(L"WM_SETFONT");
        else if (message == WM_INITDIALOG)
            Report(L"WM_INITDIALOG");
        else if (message == WM_SHOWWINDOW)
            Report(L"WM_SHOWWINDOW %d", static_cast<int>(wParam));
        else if (message == WM_DESTROY)
            Report(L"WM_DESTROY");
        return CDialogEx::WindowProc(message, wParam, lParam);
    }

protected:
    // Serves both directions: UpdateData(TRUE) copies the controls into the fields,
    // UpdateData(FALSE) the fields into the controls.
    void DoDataExchange(CDataExchange *pDX) override {
        DDX_Text(pDX, IDC_NAME, m_strName);
        DDX_Check(pDX, IDC_ENABLE, m_bEnable);
    }

    BOOL OnInitDialog() override {
        // Must run first: the base call does the UpdateData(FALSE) that fills the controls read
        // below.
        CDialogEx::OnInitDialog();
        CString name;
        GetDlgItem(IDC_NAME)->GetWindowText(name);
        Report(L"OnInitDialog visible %d, OK exists %d, name '%s', check %d", IsWindowVisible(),
               GetDlgItem(IDOK) != nullptr, name.GetString(),
               static_cast<int>(GetDlgItem(IDC_ENABLE)->SendMessage(BM_GETCHECK)));
        // TRUE lets the dialog give the focus to its first control.
        return TRUE;
    }

    afx_msg void OnApply() {
        // Without this the fields would still hold the values of the last exchange, not what the
        // person typed.
        UpdateData(TRUE);
        Report(L"OnApply enable %d name '%s'", m_bEnable, m_strName.GetString());
        // The form's next state, for the desktop to read.
        m_strName += L"+";
        UpdateData(FALSE);
    }

    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CProbeDialog, CDialogEx)
ON_BN_CLICKED(IDC_APPLY, &CProbeDialog::OnApply)
END_MESSAGE_MAP()

class CProbeDoc : public CDocument {
    DECLARE_DYNCREATE(CProbeDoc)
};

// Gives the class the run-time creation that RUNTIME_CLASS hands to the document template, which
// makes the document, frame and view itself. Such a class needs a constructor without arguments.
IMPLEMENT_DYNCREATE(CProbeDoc, CDocument)

class CProbeView : public CFormView {
    DECLARE_DYNCREATE(CProbeView)
public:
    CProbeView() : CFormView(IDD_FORM) {}
    CString m_strName = L"ビュー";

protected:
    void DoDataExchange(CDataExchange *pDX) override { DDX_Text(pDX, IDC_NAME, m_strName); }

    void OnInitialUpdate() override {
        // Fills the form from m_strName, so it comes before the report.
        CFormView::OnInitialUpdate();
        // By default this only shrinks the frame to the form's size and never enlarges it.
        ResizeParentToFit();
        Report(L"view OnInitialUpdate");
    }

    afx_msg void OnApply() {
        UpdateData(TRUE);
        Report(L"view OnApply name '%s'", m_strName.GetString());
    }

    DECLARE_MESSAGE_MAP()
};

IMPLEMENT_DYNCREATE(CProbeView, CFormView)

BEGIN_MESSAGE_MAP(CProbeView, CFormView)
ON_BN_CLICKED(IDC_APPLY, &CProbeView::OnApply)
END_MESSAGE_MAP()

class CProbeFrame : public CFrameWnd {
    DECLARE_DYNCREATE(CProbeFrame)
protected:
    // The library can call this more than once while it creates one frame, so it has to bear being
    // repeated.
    BOOL PreCreateWindow(CREATESTRUCT &cs) override {
        // The base call comes first because it supplies the class name that is looked up below.
        if (!CFrameWnd::PreCreateWindow(cs))
            return FALSE;
        // A class of the program's own, copied from the library's frame class.
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        if (!GetClassInfoExW(AfxGetInstanceHandle(), cs.lpszClass, &wc))
            AfxThrowResourceException();
        // Only the name changes. The library's window procedure and the rest stay, so messages
        // still reach the message maps.
        wc.lpszClassName = L"ProbeFrameClass";
        // A class that already exists counts as success, which covers a repeated call.
        if (g_bRefuseClass ||
            (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS))
            AfxThrowResourceException();
        cs.lpszClass = L"ProbeFrameClass";
        // Replaces the whole style, which drops the sizing border and the minimise and maximise
        // boxes.
        cs.style = WS_CAPTION | WS_SYSMENU;
        return TRUE;
    }

    afx_msg int OnCreate(LPCREATESTRUCT lpCreateStruct) {
        // The base call creates the view, so it must come before GetActiveView; its result is
        // returned because -1 stops the creation.
        int result = CFrameWnd::OnCreate(lpCreateStruct);
        Report(L"frame OnCreate %d, view %d", result, GetActiveView() != nullptr);
        if (g_bTrimMenu)
            TrimMenus();
        return result;
    }

    void TrimMenus() {
        // The system menu's object is a temporary one: the same until the program next waits.
        CMenu *pSysMenu = GetSystemMenu(FALSE);
        UINT before = pSysMenu->GetMenuItemCount();
        BOOL deleted = pSysMenu->DeleteMenu(SC_SIZE, MF_BYCOMMAND);
        // The same deletion again finds nothing and gives 0, so a menu of 7 items is left with 6,
        // not 5.
        BOOL again = pSysMenu->DeleteMenu(SC_SIZE, MF_BYCOMMAND);
        Report(L"system menu %u items, delete %d, again %d, now %u, same object %d", before,
               deleted, again, pSysMenu->GetMenuItemCount(), GetSystemMenu(FALSE) == pSysMenu);
        // A menu of the program's own, loaded from its resources and destroyed with its object.
        CMenu menu;
        BOOL loaded = menu.LoadMenu(IDR_MAINFRAME);
        CMenu *pFile = menu.GetSubMenu(0);
        // EnableMenuItem returns the state before the change, so "gray 0" means the item had been
        // enabled.
        Report(L"own menu %d, %u popup, items %u, second %u, gray %u", loaded,
               menu.GetMenuItemCount(), pFile->GetMenuItemCount(), pFile->GetMenuItemID(1),
               pFile->EnableMenuItem(ID_APP_EXIT, MF_BYCOMMAND | MF_GRAYED));
        // After Detach the object no longer owns the menu and would not destroy it; attaching the
        // handle again lets DestroyMenu do so.
        HMENU hMenu = menu.Detach();
        Report(L"detached %d, destroyed %d", menu.m_hMenu == nullptr,
               menu.Attach(hMenu) && menu.DestroyMenu());
    }

    // Reports first, because the base handler destroys the window and with it this object.
    afx_msg void OnClose() {
        Report(L"frame OnClose");
        CFrameWnd::OnClose();
    }

    DECLARE_MESSAGE_MAP()
};

IMPLEMENT_DYNCREATE(CProbeFrame, CFrameWnd)

BEGIN_MESSAGE_MAP(CProbeFrame, CFrameWnd)
ON_WM_CREATE()
ON_WM_CLOSE()
END_MESSAGE_MAP()

class CProbeApp : public CWinApp {
public:
    // TRUE starts the message loop, which only the frame needs. FALSE ends the program after
    // ExitInstance, which is no failure for the dialog, the boxes or a bare parse.
    BOOL InitInstance() override {
        CProbeCmdLineInfo info;
        ParseCommandLine(info);
        Report(L"shell command %d file '%s' automated %d splash %d", info.m_nShellCommand,
               info.m_strFileName.GetString(), info.m_bRunAutomated, info.m_bShowSplash);
        if (info.m_strMode == L"dialog") {
            CProbeDialog dialog;
            INT_PTR result = dialog.DoModal();
            Report(L"DoModal %d enable %d name '%s'", static_cast<int>(result), dialog.m_bEnable,
                   dialog.m_strName.GetString());
        } else if (info.m_strMode == L"box") {
            int first = AfxMessageBox(L"続けますか？", MB_YESNO | MB_ICONQUESTION);
            int second = AfxMessageBox(IDS_PROMPT, MB_OKCANCEL);
            Report(L"boxes %d %d", first, second);
        } else if (info.m_strMode == L"frame") {
            // The application owns the template from here on and deletes it, so nothing here does.
            AddDocTemplate(new CSingleDocTemplate(IDR_MAINFRAME, RUNTIME_CLASS(CProbeDoc),
                                                  RUNTIME_CLASS(CProbeFrame),
                                                  RUNTIME_CLASS(CProbeView)));
            // With no file named this makes a new document with its frame and view and sets
            // m_pMainWnd, which may be used only after success.
            if (!ProcessShellCommand(info)) {
                Report(L"ProcessShellCommand failed, main window %d", m_pMainWnd != nullptr);
                return FALSE;
            }
            m_pMainWnd->ShowWindow(SW_SHOW);
            return TRUE;
        }
        return FALSE;
    }

    int ExitInstance() override {
        Report(L"ExitInstance");
        return CWinApp::ExitInstance();
    }

    // The box is an argument of Report, so it is answered before the line is printed.
    afx_msg void OnHello() { Report(L"OnHello %d", AfxMessageBox(L"こんにちは")); }

    DECLARE_MESSAGE_MAP()
};

// A command comes here only after the view and the frame have left it unhandled.
BEGIN_MESSAGE_MAP(CProbeApp, CWinApp)
ON_COMMAND(ID_PROBE_HELLO, &CProbeApp::OnHello)
END_MESSAGE_MAP()

CProbeApp theApp;

} // namespace
